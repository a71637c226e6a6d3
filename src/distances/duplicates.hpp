// Copies among the weighted tree rows: trees whose dense and sparse lengths agree bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "distances/postings.hpp"
#include "distances/rows.hpp"

namespace kestrova {

// For each of the n trees, the lowest-numbered tree whose dense row and sparse entries (columns
// and length bits) are its own, or itself. Two such trees differ only in the columns each holds
// alone, so a weighted kernel need not sum their differences: they are all zero. A posterior
// sample that stays put holds many such pairs.
std::vector<std::uint32_t> first_copies(const DenseLengths& dense, const Postings& postings,
                                        std::uint64_t n);

}  // namespace kestrova
