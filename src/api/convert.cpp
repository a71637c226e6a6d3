// Result conversion into Python objects; the interpreter failing to make one aborts the call.
#include "api/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "support/abort.hpp"
#include "support/parallel.hpp"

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

// Large buffers are written in parallel pieces: the first touch of fresh pages dominates the
// cost of a copy, and it scales with the threads that take the faults. Small ones stay serial.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

template <class Body>
void for_byte_pieces(std::size_t bytes, Body&& body) {
  const std::size_t pieces = (bytes + kPieceBytes - 1) / kPieceBytes;
  if (pieces <= 1) {
    if (bytes != 0) body(0, bytes);
    return;
  }
  parallel::for_each(pieces, [&](std::size_t piece) {
    const std::size_t begin = piece * kPieceBytes;
    body(begin, std::min(bytes, begin + kPieceBytes));
  });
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
  // Row-major cells are consecutive, so the matrix is one run of cells; pieces hold whole cells.
  for_byte_pieces(out.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin / 4; k < end / 4; ++k) store_le(matrix[k], out.data() + 4 * k);
  });
}

void f64_values_to_le_bytes(std::span<const double> values, std::span<std::uint8_t> out) {
  check(out.size() == values.size() * 8, "float byte buffer of the wrong size");
  for_byte_pieces(out.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin / 8; k < end / 8; ++k) {
      store_le(std::bit_cast<std::uint64_t>(values[k]), out.data() + 8 * k);
    }
  });
}

PyRef bytes_from_buffer(std::span<const std::uint8_t> buffer) {
  std::uint8_t* data = nullptr;
  PyRef bytes = new_bytes(buffer.size(), &data);
  for_byte_pieces(buffer.size(), [&](std::size_t begin, std::size_t end) {
    std::memcpy(data + begin, buffer.data() + begin, end - begin);
  });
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
