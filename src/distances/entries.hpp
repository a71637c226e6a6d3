// The distance engine's entries: a DistanceInput in, the full n x n matrix out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "distances/layout.hpp"
#include "distances/matrix.hpp"
#include "distances/postings.hpp"
#include "snapshot/snapshot.hpp"

namespace kestrova {

// floor(log2(4 * max(1, threads))): the trees per block are 1 << block_shift.
std::uint32_t block_shift(std::uint64_t threads);

// The matrix goes into `cells`, n * n cells for the n trees of the input, whose content on entry
// does not matter (the caller's result buffer: no second copy of the matrix exists).
void compute_rf_distances(DistanceInput input, PairCounter& progress,
                          std::span<std::uint32_t> cells);
void compute_kf_distances(DistanceInput input, PairCounter& progress, std::span<double> cells);
void compute_wrf_distances(DistanceInput input, PairCounter& progress, std::span<double> cells);

// The same computations with the dense threshold m given instead of read from the settings
// (the entries above compute m and call these).
void rf_distances_with_threshold(DistanceInput input, PairCounter& progress, std::uint32_t m,
                                 std::span<std::uint32_t> cells);
void kf_distances_with_threshold(DistanceInput input, PairCounter& progress, std::uint32_t m,
                                 std::span<double> cells);
void wrf_distances_with_threshold(DistanceInput input, PairCounter& progress, std::uint32_t m,
                                  std::span<double> cells);

// What the weighted kernels keep of a tree besides its dense row and sparse entries.
struct WeightedTreeSums {
  double norm = 0.0;
  double private_sum = 0.0;
  double private_carry = 0.0;
  std::uint64_t longest_run = 0;  // its sparse entries or its private columns, the more
};

// What one block step reads and fills: Scalar is the per-tree count (RF) or sums (KF, WRF),
// Element the dense row element (64-bit words or lengths).
template <class Scalar, class Element>
struct BlockStepContext {
  std::uint64_t row_width = 1;   // max(1, raw_width): each tree's share of a block buffer
  std::uint32_t all_count = 0;   // RF only: columns held by every tree
  const ColumnLayout* layout = nullptr;
  std::uint64_t raw_width = 0;   // RF words per row, or the dense slot count
  Postings* postings = nullptr;
  std::vector<Scalar>* scalars = nullptr;
  std::vector<std::vector<Element>>* block_rows = nullptr;
  // The cost of every block's rows together, in the unit of block_rows_cost().
  std::uint64_t all_blocks_cost = 0;
};

// The cost of building the rows of some trees: their splits, and their share of a block buffer
// of rows of row_width, zeroed already.
std::uint64_t block_rows_cost(std::span<const InternedTree> trees, std::uint64_t row_width);

using RfBlockStepContext = BlockStepContext<std::uint32_t, std::uint64_t>;
using WeightedBlockStepContext = BlockStepContext<WeightedTreeSums, double>;

// One block of k >= 1 consecutive trees: rows built in parallel, sparse entries pushed to the
// postings, scalars and the dense block buffer appended.
void prepare_block_rf(const RfBlockStepContext& context, std::span<const InternedTree> block);
void prepare_block_kf(const WeightedBlockStepContext& context,
                      std::span<const InternedTree> block);
void prepare_block_wrf(const WeightedBlockStepContext& context,
                       std::span<const InternedTree> block);

}  // namespace kestrova
