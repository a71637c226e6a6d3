// Matrix drivers: upper triangle in parallel chunks of rows, progress per chunk, tiled mirror.
#pragma once

#include <atomic>
#include <cstdint>

#include "distances/rf.hpp"
#include "distances/weighted.hpp"
#include "support/zeroed.hpp"

namespace kestrova {

using PairCounter = std::atomic<std::uint64_t>;

// Pairs (r, t > r) of rows h .. h + rows - 1.
std::uint64_t chunk_pair_count(std::uint64_t n, std::uint64_t h, std::uint64_t rows);

ZeroedArray<std::uint32_t> rf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                                     PairCounter* progress, const RfKernelContext& context);
ZeroedArray<double> kf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                              PairCounter* progress, const WeightedKernelContext& context);
ZeroedArray<double> wrf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                               PairCounter* progress, const WeightedKernelContext& context);

}  // namespace kestrova
