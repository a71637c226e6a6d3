// The distance engine's entries: a DistanceInput in, the full n x n matrix out.
#pragma once

#include <cstdint>

#include "distances/matrix.hpp"
#include "snapshot/snapshot.hpp"
#include "support/zeroed.hpp"

namespace kestrova {

// floor(log2(4 * max(1, threads))).
std::uint32_t block_shift(std::uint64_t threads);

ZeroedArray<std::uint32_t> compute_rf_distances(DistanceInput input, PairCounter& progress);
ZeroedArray<double> compute_kf_distances(DistanceInput input, PairCounter& progress);
ZeroedArray<double> compute_wrf_distances(DistanceInput input, PairCounter& progress);

}  // namespace kestrova
