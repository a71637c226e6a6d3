// Allocating conveniences for tests over the core's forms that fill a caller's buffer: each makes
// a result of its own and has the core write it, as production writes into its result objects.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "distances/entries.hpp"
#include "distances/matrix.hpp"
#include "snapshot/export.hpp"
#include "support/zeroed.hpp"

namespace kestrova::test {

// Allocates a zeroed n-by-n style matrix through zeroed_matrix<Cell>(n), hands its span to fill
// and returns the array. Only fill writes cells, so any cell the core leaves unwritten stays zero
// in the result.
template <class Cell, class Fill>
ZeroedArray<Cell> own_matrix(std::uint64_t n, Fill&& fill) {
  ZeroedArray<Cell> matrix = zeroed_matrix<Cell>(n);
  fill(matrix.span());
  return matrix;
}

// input.trees.size() is an argument to own_matrix, so it is read before the lambda runs. The move
// of input into the core happens only when own_matrix calls fill, so the size is taken from the
// input as given.
inline ZeroedArray<std::uint32_t> rf_distances(DistanceInput input, PairCounter& progress) {
  return own_matrix<std::uint32_t>(input.trees.size(), [&](std::span<std::uint32_t> cells) {
    compute_rf_distances(std::move(input), progress, cells);
  });
}

// Same path as rf_distances, with double cells for the KF core. The input is moved only inside the
// callback.
inline ZeroedArray<double> kf_distances(DistanceInput input, PairCounter& progress) {
  return own_matrix<double>(input.trees.size(), [&](std::span<double> cells) {
    compute_kf_distances(std::move(input), progress, cells);
  });
}

// Same path as kf_distances, with the WRF core writing the double cells.
inline ZeroedArray<double> wrf_distances(DistanceInput input, PairCounter& progress) {
  return own_matrix<double>(input.trees.size(), [&](std::span<double> cells) {
    compute_wrf_distances(std::move(input), progress, cells);
  });
}

// With the dense threshold m given instead of read from the settings.
inline ZeroedArray<std::uint32_t> rf_distances_at(DistanceInput input, PairCounter& progress,
                                                  std::uint32_t m) {
  // The threshold m is forwarded unchanged, so a test can pick the dense cutoff that the settings
  // would otherwise supply.
  return own_matrix<std::uint32_t>(input.trees.size(), [&](std::span<std::uint32_t> cells) {
    rf_distances_with_threshold(std::move(input), progress, m, cells);
  });
}

inline ZeroedArray<double> kf_distances_at(DistanceInput input, PairCounter& progress,
                                           std::uint32_t m) {
  // KF counterpart of rf_distances_at, writing double cells.
  return own_matrix<double>(input.trees.size(), [&](std::span<double> cells) {
    kf_distances_with_threshold(std::move(input), progress, m, cells);
  });
}

inline ZeroedArray<double> wrf_distances_at(DistanceInput input, PairCounter& progress,
                                            std::uint32_t m) {
  // WRF counterpart of rf_distances_at, writing double cells.
  return own_matrix<double>(input.trees.size(), [&](std::span<double> cells) {
    wrf_distances_with_threshold(std::move(input), progress, m, cells);
  });
}

// Runs the kernel directly on a prepared context. n is given by the caller rather than taken from
// trees, and rows_per_chunk and progress pass through untouched.
inline ZeroedArray<std::uint32_t> rf_matrix_of(std::uint64_t n, std::uint64_t rows_per_chunk,
                                               PairCounter* progress,
                                               const RfKernelContext& context) {
  return own_matrix<std::uint32_t>(n, [&](std::span<std::uint32_t> cells) {
    rf_matrix(n, rows_per_chunk, progress, context, cells);
  });
}

inline ZeroedArray<double> kf_matrix_of(std::uint64_t n, std::uint64_t rows_per_chunk,
                                        PairCounter* progress,
                                        const WeightedKernelContext& context) {
  // KF kernel form of rf_matrix_of over a weighted context.
  return own_matrix<double>(
      n, [&](std::span<double> cells) { kf_matrix(n, rows_per_chunk, progress, context, cells); });
}

inline ZeroedArray<double> wrf_matrix_of(std::uint64_t n, std::uint64_t rows_per_chunk,
                                         PairCounter* progress,
                                         const WeightedKernelContext& context) {
  // WRF kernel form of rf_matrix_of over a weighted context.
  return own_matrix<double>(n, [&](std::span<double> cells) {
    wrf_matrix(n, rows_per_chunk, progress, context, cells);
  });
}

// The export buffers, the first two with the export order they were built in.
inline std::pair<ZeroedArray<std::uint8_t>, std::vector<std::uint64_t>> presence_bytes(
    const Snapshot& snapshot) {
  // One column order both lays out the bytes and is returned, so a test checks the bytes against
  // exactly the order they were built in. Its order list is moved out only after the build has
  // finished using it.
  ColumnOrder columns = column_order(snapshot);
  // The buffer size comes from the snapshot alone, not from the column order.
  ZeroedArray<std::uint8_t> bytes(presence_bytes_size(snapshot));
  build_presence_bytes(snapshot, columns, bytes.span());
  return {std::move(bytes), std::move(columns.order)};
}

inline std::pair<ZeroedArray<std::uint8_t>, std::vector<std::uint64_t>> branch_length_bytes(
    const Snapshot& snapshot) {
  ColumnOrder columns = column_order(snapshot);
  // Same pairing as presence_bytes, for the branch-length bytes.
  ZeroedArray<std::uint8_t> bytes(branch_length_bytes_size(snapshot));
  build_branch_length_bytes(snapshot, columns, bytes.span());
  return {std::move(bytes), std::move(columns.order)};
}

// Sized by the order given, so that a test can hand it an order that does not fit the snapshot.
inline ZeroedArray<std::uint8_t> bipartition_clade_bytes(const Snapshot& snapshot,
                                                         std::span<const std::uint64_t> order) {
  // Each entry of the order takes the leaf count rounded up to whole bytes. For example, 5 leaves
  // take 1 byte per entry and 9 leaves take 2, so 3 entries over 9 leaves give 6 bytes.
  ZeroedArray<std::uint8_t> bytes(order.size() * ((snapshot.leaf_names.size() + 7) / 8));
  build_bipartition_clade_bytes(snapshot, order, bytes.span());
  return bytes;
}

}  // namespace kestrova::test
