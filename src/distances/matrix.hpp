// Matrix drivers: upper triangle in parallel chunks of rows, progress per chunk, mirror per group.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "distances/rf.hpp"
#include "distances/weighted.hpp"
#include "support/zeroed.hpp"

namespace kestrova {

using PairCounter = std::atomic<std::uint64_t>;

// Pairs (r, t > r) of rows h .. h + rows - 1.
std::uint64_t chunk_pair_count(std::uint64_t n, std::uint64_t h, std::uint64_t rows);

// n x n zero cells; more than 2^63 - 1 bytes aborts the call ("capacity overflow").
template <class Cell>
ZeroedArray<Cell> zeroed_matrix(std::uint64_t n) {
  // n * n must not wrap before ZeroedArray sees the byte size.
  if (n != 0 && n > UINT64_MAX / n) internal_error("capacity overflow");
  return ZeroedArray<Cell>(n * n);
}

inline void check_matrix_cells(std::uint64_t n, std::size_t cells) {
  check(n == 0 || (n <= UINT64_MAX / n && cells == n * n), "matrix destination of the wrong size");
}

// The drivers write the whole matrix into `cells` (n * n cells, row-major), whatever the cells
// held before: each chunk clears its rows' upper cells right before its kernel adds into them,
// and the mirror writes every lower cell, so a destination needs no zero fill of its own and
// is first touched by the workers that write it.
void rf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
               const RfKernelContext& context, std::span<std::uint32_t> cells);
void kf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
               const WeightedKernelContext& context, std::span<double> cells);
void wrf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
                const WeightedKernelContext& context, std::span<double> cells);

}  // namespace kestrova
