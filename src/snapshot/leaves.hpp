// Leaf numbering of a call (from tree 0's names), 128-bit leaf keys, and the pieces of a split key.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "support/result.hpp"

namespace kestrova {

// An unsigned 128-bit split key as two words; byte j of the key is byte j of its 16-byte
// little-endian form (lo first). Ordered as an unsigned number: hi first, then lo.
struct Key128 {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;

  friend constexpr Key128 operator^(Key128 a, Key128 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
  constexpr Key128& operator^=(Key128 b) {
    lo ^= b.lo;
    hi ^= b.hi;
    return *this;
  }
  friend constexpr bool operator==(Key128 a, Key128 b) = default;
  friend constexpr std::strong_ordering operator<=>(Key128 a, Key128 b) {
    if (a.hi != b.hi) return a.hi <=> b.hi;
    return a.lo <=> b.lo;
  }
};

// Both sides of a bipartition give the same canonical key.
constexpr Key128 canonical_key(Key128 side, Key128 total) {
  Key128 other = side ^ total;
  return other < side ? other : side;
}

// Byte 0 of the key picks the interner shard.
constexpr std::uint32_t shard_byte(Key128 key) { return static_cast<std::uint32_t>(key.lo & 0xFF); }

// Key bits 8 to 71: the split's hash inside its shard. The shard byte is left out so that the
// splits of one shard do not all share the low bits of their hash.
constexpr std::uint64_t hash_bytes(Key128 key) { return (key.lo >> 8) | (key.hi << 56); }

// Name to leaf number. The keys are views of the sorted leaf-name list, which must outlive it.
using LeafIndex = absl::flat_hash_map<std::string_view, std::uint64_t>;

// Sorts tree 0's names byte-wise; any duplicate fails the call with
// "Tree 0 has duplicate leaf names. All leaf names must be unique."
Result<std::vector<std::string>> number_leaves(std::vector<std::string> names);

// SplitMix64 from 0x243F6A8885A308D3; key i takes draw 2i+1 as hi and draw 2i+2 as lo.
std::vector<Key128> generate_leaf_keys(std::uint64_t n_leaves);

LeafIndex build_leaf_index(const std::vector<std::string>& sorted_names);

Key128 total_key(std::span<const Key128> leaf_keys);

}  // namespace kestrova
