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
#include "support/abort.hpp"
#include "support/zeroed.hpp"

namespace kestrova::api {

// A result bytes object made before its content is computed, and its payload, which the
// computation then fills in place (its content is undefined until then). Made with the
// interpreter lock held; the payload may be written without it, since nothing else can see the
// object yet, but the object itself is only touched with the lock.
struct ResultBytes {
  PyRef object;
  std::span<std::uint8_t> payload;

  // The payload as cells of a matrix, in the host's byte order until converted.
  template <class Cell>
  std::span<Cell> cells() const {
    check(payload.size() % sizeof(Cell) == 0 &&
              reinterpret_cast<std::uintptr_t>(payload.data()) % alignof(Cell) == 0,
          "result bytes that do not hold whole cells");
    return {reinterpret_cast<Cell*>(payload.data()), payload.size() / sizeof(Cell)};
  }
};

// A bytes object of `size` bytes, its large payload advised for huge pages before anything
// touches it. One the interpreter cannot make raises MemoryError (as a Python error), so a call
// whose result does not fit in memory fails before its computation starts.
ResultBytes new_result_bytes(std::uint64_t size);
// The bytes of an n x n matrix of cells of cell_bytes bytes each.
ResultBytes new_matrix_bytes(std::uint64_t n, std::uint64_t cell_bytes);

// A matrix computed in place in a result's payload, turned into its byte format in place: the
// unsigned 32-bit cells, or the IEEE 754 bit patterns, least significant byte first. Nothing to
// do on a little-endian host; elsewhere every cell's bytes are swapped.
void u32_matrix_to_le_bytes(std::span<std::uint32_t> cells);
void f64_values_to_le_bytes(std::span<double> values);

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
