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
};

// cells: the rows h .. h + rows - 1 of the matrix (rows = cells.size() / n, at most 8).
void kf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells);
void wrf_rows(const WeightedKernelContext& context, std::uint64_t h, std::span<double> cells);

}  // namespace kestrova
