// FlatClades: the leaf sets of many splits in two flat lists; and the bitset order of clades.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace kestrova {

struct FlatClades {
  std::vector<std::uint32_t> items;      // leaf numbers, clade after clade, ascending per clade
  std::vector<std::uint32_t> ends{0};    // one more than clades; begins with 0

  std::size_t clade_count() const { return ends.empty() ? 0 : ends.size() - 1; }
  // Clade k; an index or offsets that do not fit the lists abort the call.
  std::span<const std::uint32_t> clade(std::size_t k) const;
};

FlatClades flat_clades_with_capacity(std::uint64_t clades, std::uint64_t leaves);
FlatClades singleton_clades(std::uint32_t n);

// A store holds at most 2^32 - 1 leaf numbers in all.
inline constexpr std::uint64_t kMaxStoredLeaves = 0xFFFFFFFFu;
// "Too many leaf numbers in the split table for 32-bit clade offsets."
Error too_many_leaf_numbers();

// A store holds at most 2^32 - 1 leaf numbers in all (32-bit offsets); an append past that is
// refused with an error message instead of wrapping.
Status push_clade(FlatClades& store, std::span<const std::uint32_t> leaves);
Status push_complement_clade(FlatClades& store, std::span<const std::uint32_t> before,
                             std::span<const std::uint32_t> after);
Result<FlatClades> concat_flat_clades(std::vector<FlatClades> parts);

enum class CladeOrder { less, equal, greater };

// The order of the clades' bitsets compared word by word from word 0, each word as an unsigned
// 64-bit number. Works on the ascending leaf lists; builds no bitset.
CladeOrder compare_clades(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);
bool clade_index_less(const FlatClades& clades, std::uint64_t i, std::uint64_t j);

// Column ids 0 .. clade_count()-1 sorted by ascending clade. A clade whose leaf numbers do not
// strictly ascend aborts the call: the order is a total order on sets only.
std::vector<std::uint64_t> sorted_column_ids(const FlatClades& clades);

}  // namespace kestrova
