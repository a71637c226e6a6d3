// The Robinson-Foulds kernel: the cells of one matrix row.
#pragma once

#include <cstdint>
#include <span>

#include "distances/postings.hpp"
#include "distances/rows.hpp"

namespace kestrova {

struct RfKernelContext {
  const Postings* postings = nullptr;
  const DenseBitsets* bitsets = nullptr;
  std::span<const std::uint32_t> counts;
};

// Cells r+1 .. n-1 of row r (cells holds the whole row, zero on entry).
void rf_rows(const RfKernelContext& context, std::uint64_t r, std::span<std::uint32_t> cells);

}  // namespace kestrova
