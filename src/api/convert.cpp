// Result conversion into Python objects; the interpreter failing to make one aborts the call.
#include "api/convert.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "support/abort.hpp"

namespace kestrova::api {

namespace {

// The byte writers below are plain stores on a little-endian host; elsewhere they swap.
template <class Word>
void store_le(Word word, std::uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, sizeof(Word));
  } else {
    for (std::size_t b = 0; b < sizeof(Word); ++b) {
      out[b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
}

PyRef list_of_strings(std::vector<std::string> strings) {
  PyRef list = result_object(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  for (std::size_t k = 0; k < strings.size(); ++k) {
    const std::string& text = strings[k];
    PyObject* item = PyUnicode_FromStringAndSize(text.data(),
                                                 static_cast<Py_ssize_t>(text.size()));
    result_object(item).release();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
  }
  std::vector<std::string>().swap(strings);
  return list;
}

PyRef new_bytes(std::size_t size, std::uint8_t** data) {
  check(size <= static_cast<std::size_t>(PY_SSIZE_T_MAX), "result larger than a bytes object");
  PyRef bytes = result_object(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  *data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  return bytes;
}

}  // namespace

PyRef result_object(PyObject* made) {
  if (made == nullptr) {
    PyErr_Clear();
    internal_error("the interpreter could not create a result object");
  }
  return PyRef::steal(made);
}

void u32_matrix_to_le_bytes(std::span<const std::uint32_t> matrix, std::uint64_t n,
                            std::span<std::uint8_t> out) {
  check(n < (std::uint64_t{1} << 32) && matrix.size() == n * n, "matrix is not n x n");
  check(out.size() == matrix.size() * 4, "matrix byte buffer of the wrong size");
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t c = 0; c < n; ++c) {
      store_le(matrix[r * n + c], out.data() + 4 * (r * n + c));
    }
  }
}

void f64_values_to_le_bytes(std::span<const double> values, std::span<std::uint8_t> out) {
  check(out.size() == values.size() * 8, "float byte buffer of the wrong size");
  for (std::size_t k = 0; k < values.size(); ++k) {
    store_le(std::bit_cast<std::uint64_t>(values[k]), out.data() + 8 * k);
  }
}

PyRef bytes_from_buffer(std::span<const std::uint8_t> buffer) {
  std::uint8_t* data = nullptr;
  PyRef bytes = new_bytes(buffer.size(), &data);
  if (!buffer.empty()) std::memcpy(data, buffer.data(), buffer.size());
  return bytes;
}

PyRef u32_matrix_bytes(std::span<const std::uint32_t> matrix, std::uint64_t n) {
  std::uint8_t* data = nullptr;
  PyRef bytes = new_bytes(matrix.size() * 4, &data);
  u32_matrix_to_le_bytes(matrix, n, {data, matrix.size() * 4});
  return bytes;
}

PyRef f64_matrix_bytes(std::span<const double> values) {
  std::uint8_t* data = nullptr;
  PyRef bytes = new_bytes(values.size() * 8, &data);
  f64_values_to_le_bytes(values, {data, values.size() * 8});
  return bytes;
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
    PyObject* item = PyFloat_FromDouble(values[k]);
    result_object(item).release();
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
