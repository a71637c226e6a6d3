// Result bytes made ahead of their computation, and the conversion of result records into
// Python objects; the interpreter failing to make a record's object aborts the call.
#include "api/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "api/errors.hpp"
#include "support/abort.hpp"
#include "support/pages.hpp"
#include "support/parallel.hpp"

namespace kestrova::api {

namespace {

// In place, least significant byte first: nothing to do where that is the host's own order.
template <class Cell, class Word>
void cells_to_le_in_place(std::span<Cell> cells) {
  static_assert(sizeof(Cell) == sizeof(Word));
  (void)cells;
  if constexpr (std::endian::native != std::endian::little) {
    parallel::for_ranges(
        cells.size(),
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t k = begin; k < end; ++k) {
            const Word word = std::bit_cast<Word>(cells[k]);
            auto* out = reinterpret_cast<std::uint8_t*>(&cells[k]);
            for (std::size_t b = 0; b < sizeof(Word); ++b) {
              out[b] = static_cast<std::uint8_t>(word >> (8 * b));
            }
          }
        },
        std::size_t{1} << 16);
  }
}

PyRef list_of_strings(std::vector<std::string> strings) {
  PyRef list = result_object(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  for (std::size_t k = 0; k < strings.size(); ++k) {
    const std::string& text = strings[k];
    PyObject* item = result_object(PyUnicode_FromStringAndSize(
                                       text.data(), static_cast<Py_ssize_t>(text.size())))
                         .release();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
  }
  std::vector<std::string>().swap(strings);
  return list;
}

}  // namespace

PyRef result_object(PyObject* made) {
  if (made == nullptr) {
    PyErr_Clear();
    internal_error("the interpreter could not create a result object");
  }
  return PyRef::steal(made);
}

ResultBytes new_result_bytes(std::uint64_t size) {
  // Beyond what a bytes object can hold is beyond what memory can hold.
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64) {
    PyErr_NoMemory();
    throw_python_error();
  }
  PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (made == nullptr) throw_python_error();
  ResultBytes bytes{PyRef::steal(made), {}};
  bytes.payload = {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(made)),
                   static_cast<std::size_t>(size)};
  pages::advise_huge(bytes.payload.data(), bytes.payload.size());
  return bytes;
}

ResultBytes new_matrix_bytes(std::uint64_t n, std::uint64_t cell_bytes) {
  std::uint64_t cells = 0;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(n, n, &cells) || __builtin_mul_overflow(cells, cell_bytes, &size)) {
    PyErr_NoMemory();
    throw_python_error();
  }
  return new_result_bytes(size);
}

void u32_matrix_to_le_bytes(std::span<std::uint32_t> cells) {
  cells_to_le_in_place<std::uint32_t, std::uint32_t>(cells);
}

void f64_values_to_le_bytes(std::span<double> values) {
  cells_to_le_in_place<double, std::uint64_t>(values);
}

PyRef rf_bytes_result_into_py(RfResult result) {
  PyRef names = list_of_strings(std::move(result.tree_names));
  return result_object(PyTuple_Pack(2, names.get(), result.rf_matrix_bytes.get()));
}

PyRef distance_list_result_into_py(DistanceListResult result) {
  PyRef names = list_of_strings(std::move(result.tree_names));
  const ZeroedArray<double>& values = result.distance_values;
  PyRef list = result_object(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t k = 0; k < values.size(); ++k) {
    PyObject* item = result_object(PyFloat_FromDouble(values[k])).release();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
  }
  result.distance_values.reset();
  return result_object(PyTuple_Pack(2, names.get(), list.get()));
}

PyRef snapshot_result_into_py(SnapshotResult result) {
  PyRef tree_names = list_of_strings(std::move(result.tree_names));
  PyRef leaf_names = list_of_strings(std::move(result.leaf_names));
  PyRef n_bipartitions = result_object(PyLong_FromUnsignedLongLong(result.n_bipartitions));
  return result_object(PyTuple_Pack(6, tree_names.get(), result.matrix_bytes.get(),
                                    leaf_names.get(), n_bipartitions.get(),
                                    result.column_bytes.get(),
                                    result.bipartition_clade_bytes.get()));
}

}  // namespace kestrova::api
