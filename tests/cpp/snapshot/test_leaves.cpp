// Leaf numbering, leaf keys and the pieces of a split key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "snapshot/leaves.hpp"

namespace kestrova {
namespace {

TEST(NumberLeaves, SortsByUnsignedBytesWhateverTheTextOrder) {
  // "\xc3\xa9" is e-acute in UTF-8 and "\x80" a lone continuation byte: both sort after ASCII,
  // which a comparison of signed chars would get backwards.
  const std::vector<std::string> sorted = {"A", "AB", "B", "a", "z", "\x7f", "\x80", "\xc3\xa9"};
  std::vector<std::string> shuffled = sorted;
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    Result<std::vector<std::string>> numbered = number_leaves(shuffled);
    ASSERT_TRUE(numbered.has_value());
    EXPECT_EQ(numbered.value(), sorted);
  }
}

TEST(NumberLeaves, DuplicatesFailAnywhereInTheList) {
  for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{
           {"A", "A"}, {"B", "A", "C", "A"}, {"x", "y", "z", "z"}, {"\xc3\xa9", "a", "\xc3\xa9"}}) {
    Result<std::vector<std::string>> numbered = number_leaves(names);
    ASSERT_FALSE(numbered.has_value());
    EXPECT_EQ(numbered.error(), "Tree 0 has duplicate leaf names. All leaf names must be unique.");
  }
}

TEST(LeafKeys, FollowSplitMix64HiThenLo) {
  // The SplitMix64 stream from 0x243F6A8885A308D3, draws 1 to 6, worked out independently.
  const std::vector<Key128> keys = generate_leaf_keys(3);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].hi, 0x2cb0f69f4abea221ULL);
  EXPECT_EQ(keys[0].lo, 0x9417034723148989ULL);
  EXPECT_EQ(keys[1].hi, 0xdd555950609dfe03ULL);
  EXPECT_EQ(keys[1].lo, 0xdbafb150deb12800ULL);
  EXPECT_EQ(keys[2].hi, 0x7e789b2e6c442cb6ULL);
  EXPECT_EQ(keys[2].lo, 0xf41e5636c7e4f8c4ULL);
  // Key i depends on i alone.
  const std::vector<Key128> more = generate_leaf_keys(50);
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), more.begin()));
  EXPECT_TRUE(generate_leaf_keys(0).empty());
}

TEST(LeafKeys, SingleLeafTotalIsItsKey) {
  const std::vector<Key128> keys = generate_leaf_keys(1);
  EXPECT_EQ(total_key(keys), keys[0]);
  EXPECT_EQ(total_key({}), Key128{});
}

TEST(LeafKeys, BothSidesOfASplitShareTheCanonicalKey) {
  constexpr std::size_t n = 12;
  const std::vector<Key128> keys = generate_leaf_keys(n);
  const Key128 total = total_key(keys);
  for (std::uint32_t mask = 0; mask < (1u << n); mask += 37) {
    Key128 side, other;
    for (std::size_t i = 0; i < n; ++i) ((mask >> i) & 1 ? side : other) ^= keys[i];
    EXPECT_EQ(side ^ other, total);
    EXPECT_EQ(canonical_key(side, total), canonical_key(other, total));
    EXPECT_EQ(canonical_key(side, total), std::min(side, other));
  }
}

TEST(LeafKeys, OrderShardAndHashBytes) {
  const Key128 key{0x1122334455667788ULL, 0x99AABBCCDDEEFFABULL};
  EXPECT_EQ(shard_byte(key), 0x88u);
  EXPECT_EQ(hash_bytes(key), 0xAB11223344556677ULL);
  // Unsigned 128-bit order: the hi word decides first, and its top bit is not a sign.
  EXPECT_LT((Key128{~0ULL, 1}), (Key128{0, 2}));
  EXPECT_LT((Key128{0, 0x7FFFFFFFFFFFFFFFULL}), (Key128{0, 0x8000000000000000ULL}));
  EXPECT_LT((Key128{1, 5}), (Key128{2, 5}));
}

TEST(LeafIndex, MapsEveryNameToItsPositionThroughViews) {
  const std::vector<std::string> names = {"A", "B", "a", "long name that is not inlined at all"};
  const LeafIndex index = build_leaf_index(names);
  ASSERT_EQ(index.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto found = index.find(std::string_view(names[i]));
    ASSERT_NE(found, index.end());
    EXPECT_EQ(found->second, i);
    EXPECT_EQ(found->first.data(), names[i].data());
  }
  EXPECT_EQ(index.find(std::string_view("b")), index.end());
}

}  // namespace
}  // namespace kestrova
