// Result objects made ahead of their computation, and the matrix byte formats written into them.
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

// The interpreter fails to make one of these objects only when it runs out of memory; any other
// failure means that the result's content broke an invariant (a name that is not UTF-8).
PyRef made(PyObject* object) {
  if (object != nullptr) return PyRef::steal(object);
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
  PyErr_Clear();
  internal_error("the interpreter could not create a result object");
}

[[noreturn]] void raise_no_memory() {
  PyErr_NoMemory();
  throw_python_error();
}

}  // namespace

ResultBytes new_result_bytes(std::uint64_t size) {
  // Beyond what a bytes object can hold is beyond what memory can hold.
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64) raise_no_memory();
  PyRef object = made(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object.get()));
  ResultBytes bytes{std::move(object), {data, static_cast<std::size_t>(size)}};
  pages::advise_huge(bytes.payload.data(), bytes.payload.size());
  return bytes;
}

ResultBytes new_matrix_bytes(std::uint64_t n, std::uint64_t cell_bytes) {
  std::uint64_t cells = 0;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(n, n, &cells) || __builtin_mul_overflow(cells, cell_bytes, &size)) {
    raise_no_memory();
  }
  return new_result_bytes(size);
}

ResultFloats new_result_floats(std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) raise_no_memory();
  const auto size = static_cast<Py_ssize_t>(count);
  ResultFloats floats{made(PyList_New(size))};
  PyObject_GC_UnTrack(floats.list.get());
  for (Py_ssize_t k = 0; k < size; ++k) {
    PyList_SET_ITEM(floats.list.get(), k, made(PyFloat_FromDouble(0.0)).release());
  }
  return floats;
}

void ResultFloats::set_values(std::span<const double> values) const {
  check(static_cast<std::uint64_t>(PyList_GET_SIZE(list.get())) == values.size(),
        "a result float list of another length than its values");
  for (std::size_t k = 0; k < values.size(); ++k) {
    PyObject* item = PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(k));
    check(Py_REFCNT(item) == 1, "a result float that something else holds");
    reinterpret_cast<PyFloatObject*>(item)->ob_fval = values[k];
  }
  PyObject_GC_Track(list.get());
}

PyRef new_string_list(std::vector<std::string> strings) {
  PyRef list = made(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  for (std::size_t k = 0; k < strings.size(); ++k) {
    const std::string& text = strings[k];
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                    made(PyUnicode_FromStringAndSize(text.data(),
                                                     static_cast<Py_ssize_t>(text.size())))
                        .release());
  }
  return list;
}

PyRef new_result_int(std::uint64_t value) { return made(PyLong_FromUnsignedLongLong(value)); }

PyRef new_result_tuple(std::initializer_list<PyObject*> items) {
  PyRef tuple = made(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  PyObject_GC_UnTrack(tuple.get());
  Py_ssize_t k = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), k++, Py_NewRef(item));
  return tuple;
}

PyRef hand_over(PyRef result) {
  PyObject_GC_Track(result.get());
  return result;
}

void u32_matrix_to_le_bytes(std::span<std::uint32_t> cells) {
  cells_to_le_in_place<std::uint32_t, std::uint32_t>(cells);
}

void f64_values_to_le_bytes(std::span<double> values) {
  cells_to_le_in_place<double, std::uint64_t>(values);
}

}  // namespace kestrova::api
