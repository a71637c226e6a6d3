// The weighted kernels (Kuhner-Felsenstein and weighted Robinson-Foulds) on chunks of 8 rows.
#pragma once

#include <cstdint>
#include <span>

#include "distances/postings.hpp"
#include "distances/rows.hpp"

namespace kestrova {

struct WeightedKernelContext {
  std::uint64_t n = 0;
  const Postings* postings = nullptr;
  const DenseLengths* dense = nullptr;
  std::span<const double> norms;
  // Per tree: the part of its norm over the columns it alone holds (its private sum), and the
  // rounding errors of that running sum, which the direct sum adds back.
  std::span<const double> privates;
  std::span<const double> private_carries;
  // Per tree: the first tree with the same dense row and sparse entries (first_copies).
  std::span<const std::uint32_t> copies;
  // The most sparse entries or private columns of any one tree: with the dense width, it bounds
  // how many roundings a term of the norms and cross sums goes through.
  std::uint64_t longest_run = 0;
};

// cells: the rows h .. h + rows - 1 of the matrix (rows = cells.size() / n, at most 8).
// A cell is the two norms minus twice the cross sum, d = (norm_r + norm_t) - 2x, clamped at +0.0
// (KF: its square root). Where d falls below L 2^-20 (KF) or L 2^-19 (WRF) of two finite norms,
// L = ceil(width / 8) + longest_run + 11, its digits may have cancelled, and the cell is summed
// directly instead: (x - y)^2 or |x - y| over the dense columns and the sparse ones both trees
// hold, x^2 or x over a sparse or private column one tree holds alone (the expanded form's value
// term by term, negative lengths included), in one fixed order, every addition carrying its
// rounding error (two-sum). The bound, as the docstrings and the README state it:
// Each distance is within 2^-33 (1.16e-10) of the exact distance of the branch lengths, relative,
// and within 2^-51 (4.44e-16) where it is summed term by term, as it is whenever it is below 2^-19
// of the sum of the two trees' lengths (Kuhner-Felsenstein: its square below 2^-20 of the sum of
// their squared lengths). This holds for finite lengths (non-negative ones for weighted
// Robinson-Foulds) on trees of fewer than 8 million splits whose lengths (Kuhner-Felsenstein:
// squared lengths) sum to less than 2e307 per tree, every Kuhner-Felsenstein length being 0 or at
// least 1e-138 in magnitude.
// Outside these conditions the squares underflow or the sums overflow: lengths of 1e-200
// against 2e-200 give 0.0 for KF, stars of lengths near 6e307 give 0.0 for WRF, and stars of
// three leaves with lengths of 4e153 against -4e153 give inf for KF (exact: 1.39e154).
void kf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells);
void wrf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells);
// The same for the cells of trees [from, to) alone, from <= to <= n, each bit for bit as above:
// a chunk's cells may be computed in ranges of trees, one after another or side by side.
void kf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells,
             std::uint64_t from, std::uint64_t to);
void wrf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells,
              std::uint64_t from, std::uint64_t to);

}  // namespace kestrova
