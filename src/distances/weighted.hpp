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
  // KF only: per tree, the sum of squares over the columns it alone holds (its private sum).
  std::span<const double> privates;
  // KF only: per tree, the first tree with the same dense row and sparse entries (first_copies).
  std::span<const std::uint32_t> copies;
};

// cells: the rows h .. h + rows - 1 of the matrix (rows = cells.size() / n, at most 8).
// KF takes the norms minus twice the cross sum; where that difference falls below 2^-20 of the
// two norms (finite), most of its digits have cancelled, and the cell is summed directly as
// the square root of the squared differences instead, so KF is exact to rounding.
void kf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells);
void wrf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells);

}  // namespace kestrova
