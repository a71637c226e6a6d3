// Column layout: dense thresholds, the support-ordered slot assignment and the RF/weighted layouts.
#include "distances/layout.hpp"

#include <algorithm>
#include <cmath>

#include "support/abort.hpp"

namespace kestrova {

namespace {

inline constexpr std::uint32_t kMaxThreshold = 0xFFFFFFFF;

// A ceiled product as a 32-bit threshold: NaN and non-positive values give 0, anything at or
// above the 32-bit range saturates. The value is integral, so the cast is exact.
std::uint32_t saturate(double x) {
  if (std::isnan(x) || x <= 0.0) {
    return 0;
  }
  if (x >= static_cast<double>(kMaxThreshold)) {
    return kMaxThreshold;
  }
  return static_cast<std::uint32_t>(x);
}

// max(2, ceil(n * share)) with one rounded multiplication, so the threshold is the same on
// every platform and a product that is already integral is not raised.
std::uint32_t share_threshold(std::uint64_t n, double share) {
  const double x = std::ceil(static_cast<double>(n) * share);
  return std::max<std::uint32_t>(2, saturate(x));
}

bool rf_slotted(std::uint32_t v, std::uint64_t n) { return v >= 2 && v < n; }
bool weighted_slotted(std::uint32_t v) { return v >= 2; }

// Slot numbers and the slot count must stay below kNoSlot, which a 32-bit column count allows.
void check_column_count(std::span<const std::uint32_t> support) {
  check(support.size() <= kNoSlot, "more split columns than 32-bit column ids can number");
}

// Tree ids are 32-bit throughout the engine.
void check_tree_count(std::uint64_t n) {
  check(n <= 0xFFFFFFFF, "more trees than 32-bit tree ids can number");
}

// Turns per-support counts into the number of slotted columns of greater support; returns the
// slot count.
std::uint64_t exclusive_suffix_sums(std::vector<std::uint32_t>& histogram) {
  std::uint32_t running = 0;
  for (std::size_t v = histogram.size(); v-- > 0;) {
    const std::uint32_t old = histogram[v];
    histogram[v] = running;
    running += old;
  }
  return running;
}

}  // namespace

std::uint32_t rf_dense_threshold(std::uint64_t n, double share) {
  std::uint64_t m = 2;
  if (n >= 256) {
    m = share_threshold(n, share);
  }
  return static_cast<std::uint32_t>(std::min(m, n));
}

std::uint32_t weighted_dense_threshold(std::uint64_t n, double share) {
  return share_threshold(n, share);
}

std::vector<std::uint32_t> assign_support_slots_rf(std::span<const std::uint32_t> support,
                                                   std::uint64_t n,
                                                   std::vector<std::uint32_t>& histogram) {
  check_column_count(support);
  std::vector<std::uint32_t> slot_of(support.size(), kNoSlot);
  for (std::size_t c = 0; c < support.size(); ++c) {
    const std::uint32_t v = support[c];
    if (rf_slotted(v, n)) {
      slot_of[c] = histogram[checked_index(v, histogram.size(), "support outside the histogram")]++;
    }
  }
  return slot_of;
}

std::vector<std::uint32_t> assign_support_slots_weighted(std::span<const std::uint32_t> support,
                                                         std::vector<std::uint32_t>& histogram) {
  check_column_count(support);
  std::vector<std::uint32_t> slot_of(support.size(), kNoSlot);
  for (std::size_t c = 0; c < support.size(); ++c) {
    const std::uint32_t v = support[c];
    if (weighted_slotted(v)) {
      slot_of[c] = histogram[checked_index(v, histogram.size(), "support above the tree count")]++;
    }
  }
  return slot_of;
}

// A support above n is not slotted for RF (it is neither rare nor held by every tree), so no
// input can reach outside the histogram here.
RfLayout build_rf_layout(std::span<const std::uint32_t> support, std::uint64_t n, std::uint32_t m) {
  check_column_count(support);
  check_tree_count(n);
  RfLayout out;
  std::vector<std::uint32_t> histogram(n + 1, 0);
  for (const std::uint32_t v : support) {
    if (rf_slotted(v, n)) {
      ++histogram[v];
      if (v >= m) {
        ++out.layout.dense;
      }
    }
    if (v == n) {
      ++out.all_count;
    }
  }
  out.layout.slots = exclusive_suffix_sums(histogram);
  out.layout.slot_of = assign_support_slots_rf(support, n, histogram);
  out.words_per_row = (out.layout.dense + 63) / 64;
  return out;
}

// Supports come from counting the trees that hold a split, so one above n means colliding keys
// or a broken build; it must abort rather than index past the histogram.
ColumnLayout build_weighted_layout(std::span<const std::uint32_t> support, std::uint64_t n,
                                   std::uint32_t m) {
  check_column_count(support);
  check_tree_count(n);
  ColumnLayout layout;
  std::vector<std::uint32_t> histogram(n + 1, 0);
  for (const std::uint32_t v : support) {
    if (weighted_slotted(v)) {
      ++histogram[checked_index(v, histogram.size(), "support above the tree count")];
      if (v >= m) {
        ++layout.dense;
      }
    }
  }
  layout.slots = exclusive_suffix_sums(histogram);
  layout.slot_of = assign_support_slots_weighted(support, histogram);
  return layout;
}

}  // namespace kestrova
