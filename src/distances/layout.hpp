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

// Dense thresholds m. RF reads its share only from 256 trees on and caps m at n.
std::uint32_t rf_dense_threshold(std::uint64_t n, double share);
std::uint32_t weighted_dense_threshold(std::uint64_t n, double share);

std::vector<std::uint32_t> assign_support_slots_rf(std::span<const std::uint32_t> support,
                                                   std::uint64_t n,
                                                   std::vector<std::uint32_t>& histogram);
std::vector<std::uint32_t> assign_support_slots_weighted(std::span<const std::uint32_t> support,
                                                         std::vector<std::uint32_t>& histogram);

struct RfLayout {
  ColumnLayout layout;
  std::uint32_t all_count = 0;        // columns held by every tree
  std::uint64_t words_per_row = 0;    // ceil(dense / 64)
};

// Slotted columns: 2 <= support < n.
RfLayout build_rf_layout(std::span<const std::uint32_t> support, std::uint64_t n, std::uint32_t m);
// Slotted columns: support >= 2.
ColumnLayout build_weighted_layout(std::span<const std::uint32_t> support, std::uint64_t n,
                                   std::uint32_t m);

}  // namespace kestrova
