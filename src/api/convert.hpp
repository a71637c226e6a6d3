// Result conversion: the two matrix byte formats, the three result records, and the tuples the
// pairwise functions return.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/pyref.hpp"
#include "support/zeroed.hpp"

namespace kestrova::api {

// n x n unsigned 32-bit cells, row-major, as 4 n^2 little-endian bytes written into out.
void u32_matrix_to_le_bytes(std::span<const std::uint32_t> matrix, std::uint64_t n,
                            std::span<std::uint8_t> out);
// Every value's IEEE 754 bit pattern as 8 little-endian bytes, in list order, into out.
void f64_values_to_le_bytes(std::span<const double> values, std::span<std::uint8_t> out);

// A bytes object holding the buffer, or the matrix in its byte format. The bytes are written
// straight into the object, so no second native copy of a matrix exists. An object the
// interpreter cannot create aborts the call (the panic exception).
PyRef bytes_from_buffer(std::span<const std::uint8_t> buffer);
PyRef u32_matrix_bytes(std::span<const std::uint32_t> matrix, std::uint64_t n);
PyRef f64_matrix_bytes(std::span<const double> values);

struct RfResult {
  std::vector<std::string> tree_names;
  PyRef rf_matrix_bytes;
};

struct DistanceListResult {
  std::vector<std::string> tree_names;
  ZeroedArray<double> distance_values;
};

struct SnapshotResult {
  std::vector<std::string> tree_names;
  std::vector<std::string> leaf_names;
  PyRef matrix_bytes;
  PyRef column_bytes;
  std::uint64_t n_bipartitions = 0;
  PyRef bipartition_clade_bytes;
};

// (tree_names, rf_matrix_bytes)
PyRef rf_bytes_result_into_py(RfResult result);
// (tree_names, distance_matrix) with the matrix as one flat list of n * n floats
PyRef distance_list_result_into_py(DistanceListResult result);
// (tree_names, matrix_bytes, leaf_names, n_bipartitions, column_bytes, bipartition_clade_bytes)
PyRef snapshot_result_into_py(SnapshotResult result);

// Aborts the call when the interpreter could not create a result object.
PyRef result_object(PyObject* made);

}  // namespace kestrova::api
