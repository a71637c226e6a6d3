// Column layout: which split columns get a slot, in which order, and which slots are dense.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrova {

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

struct ColumnLayout {
  std::vector<std::uint32_t> slot_of;  // per column id: its slot or kNoSlot
  std::uint64_t dense = 0;             // slots 0 .. dense-1 are dense
  std::uint64_t slots = 0;             // slots dense .. slots-1 are sparse
};

// Dense thresholds m: a slotted column of support >= m is stored densely. RF uses m = 2 below
// 256 trees and ignores the share there, so its caller asks rf_dense_share() only when n >= 256
// (smaller computations must never read the variable); RF caps m at n, the weighted metrics do
// not, so there a share above 1 can put m above n and leave no column dense.
std::uint32_t rf_dense_threshold(std::uint64_t n, double share);
std::uint32_t weighted_dense_threshold(std::uint64_t n, double share);

// Counting-sort slot assignment: the histogram comes in holding, per support v, the number of
// slotted columns of greater support, and is advanced as slots are handed out (descending
// support, ascending column id). A support outside the histogram aborts the call.
std::vector<std::uint32_t> assign_support_slots_rf(std::span<const std::uint32_t> support,
                                                   std::uint64_t n,
                                                   std::vector<std::uint32_t>& histogram);
std::vector<std::uint32_t> assign_support_slots_weighted(std::span<const std::uint32_t> support,
                                                         std::vector<std::uint32_t>& histogram);

struct RfLayout {
  ColumnLayout layout;
  std::uint32_t all_count = 0;      // columns held by every tree
  std::uint64_t words_per_row = 0;  // ceil(dense / 64)
};

// Slotted columns: 2 <= support < n; a support above n (only colliding keys make one) is left
// without a slot.
RfLayout build_rf_layout(std::span<const std::uint32_t> support, std::uint64_t n, std::uint32_t m);
// Slotted columns: support >= 2; a support above n aborts the call.
ColumnLayout build_weighted_layout(std::span<const std::uint32_t> support, std::uint64_t n,
                                   std::uint32_t m);

}  // namespace kestrova
