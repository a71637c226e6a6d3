// Clade store: construction, appends, joins, the canonical side of a record, and the bitset order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "snapshot/build.hpp"
#include "snapshot/clades.hpp"
#include "pool_test.hpp"

namespace kestrova {
namespace {

using Leaves = std::vector<std::uint32_t>;

// Builds a store field by field with no checks, so tests can give it offsets that break the
// store's rules, such as a missing leading 0 or an end past the items.
FlatClades store_of(Leaves items, Leaves ends) {
  FlatClades store;
  store.items = std::move(items);
  store.ends = std::move(ends);
  return store;
}

// Copies clade k into a vector so gtest can compare and print it. clade itself throws
// InternalError when k or the offsets are out of range, as the abort test below shows.
Leaves clade_at(const FlatClades& store, std::size_t k) {
  auto c = store.clade(k);
  return Leaves(c.begin(), c.end());
}

// ends holds one more entry than there are clades and starts at 0, with clade k being
// items[ends[k], ends[k+1]). So zero clades still leave ends as {0}, and n singletons give leaves
// 0..n-1 with ends 0..n.
TEST(FlatClades, Singletons) {
  FlatClades none = singleton_clades(0);
  EXPECT_EQ(none.items, Leaves{});
  EXPECT_EQ(none.ends, Leaves{0});
  FlatClades three = singleton_clades(3);
  EXPECT_EQ(three.items, (Leaves{0, 1, 2}));
  EXPECT_EQ(three.ends, (Leaves{0, 1, 2, 3}));
}

// Clades are appended in call order, but each one's leaves are sorted: {7, 2, 5} lands as 2, 5, 7
// at offsets 0..3. push_complement_clade takes two lists and stores their leaves together as one
// sorted clade, so {8, 1} and {6, 0} become 0, 1, 6, 8.
TEST(FlatClades, PushSortsEachNewClade) {
  FlatClades store = flat_clades_with_capacity(0, 0);
  const Leaves piece{7, 2, 5};
  ASSERT_TRUE(push_clade(store, piece).has_value());
  const Leaves one{9};
  ASSERT_TRUE(push_clade(store, one).has_value());
  const Leaves before{8, 1}, after{6, 0};
  ASSERT_TRUE(push_complement_clade(store, before, after).has_value());
  EXPECT_EQ(store.items, (Leaves{2, 5, 7, 9, 0, 1, 6, 8}));
  EXPECT_EQ(store.ends, (Leaves{0, 3, 4, 8}));
  EXPECT_EQ(store.clade_count(), 3u);
}

// The join shifts each part's ends by the number of items already placed and drops the part's
// leading 0. The third part's ends {0, 2} follow one item and become 1, 3, while the empty middle
// part adds nothing.
TEST(FlatClades, ConcatJoinsPartsInOrder) {
  std::vector<FlatClades> parts;
  parts.push_back(store_of({0}, {0, 1}));
  parts.push_back(flat_clades_with_capacity(0, 0));
  parts.push_back(store_of({1, 4}, {0, 2}));
  Result<FlatClades> joined = concat_flat_clades(std::move(parts));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined.value().items, (Leaves{0, 1, 4}));
  EXPECT_EQ(joined.value().ends, (Leaves{0, 1, 3}));

  // Joining no parts still yields the empty store, with ends {0}.
  Result<FlatClades> empty = concat_flat_clades({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value().items, Leaves{});
  EXPECT_EQ(empty.value().ends, Leaves{0});
}

TEST(FlatClades, InconsistentStoresAbort) {
  std::vector<FlatClades> no_leading_offset;
  // A part whose ends lacks the leading offset is rejected rather than joined.
  no_leading_offset.push_back(store_of({}, {}));
  EXPECT_THROW((void)concat_flat_clades(std::move(no_leading_offset)), InternalError);

  const FlatClades store = store_of({0, 1, 4}, {0, 1, 3});
  // With three offsets the store holds only clades 0 and 1. SIZE_MAX must be rejected too, even
  // though k + 1 would wrap to 0 in size_t arithmetic.
  EXPECT_THROW(store.clade(2), InternalError);
  EXPECT_THROW(store.clade(SIZE_MAX), InternalError);
  EXPECT_THROW(store_of({0, 1}, {0, 2, 1}).clade(1), InternalError);  // decreasing offsets
  EXPECT_THROW(store_of({0, 1}, {0, 3}).clade(0), InternalError);     // end beyond items
}

// One record case: the tree's leaf order, the record's span of it, whether the tree is rooted, and
// the sorted clade expected in the store.
struct CanonicalCase {
  const char* name;
  Leaves leaf_order;
  std::uint32_t leaf_start;
  std::uint32_t leaf_count;
  bool rooted;
  Leaves stored;
};

// Lets gtest name each instantiated case by its name field instead of dumping its bytes.
void PrintTo(const CanonicalCase& c, std::ostream* os) { *os << c.name; }

class CanonicalSide : public ::testing::TestWithParam<CanonicalCase> {};

// The record covers leaf_order[leaf_start, leaf_start + leaf_count). Each call must append exactly
// one clade, sorted, whichever side is chosen.
TEST_P(CanonicalSide, StoresTheSideWithoutLeafZeroWhenUnrooted) {
  const CanonicalCase& c = GetParam();
  ParsedTree tree;
  tree.leaf_order = c.leaf_order;
  CladeEntry record;
  record.leaf_start = c.leaf_start;
  record.leaf_count = c.leaf_count;
  FlatClades store = flat_clades_with_capacity(0, 0);
  ASSERT_TRUE(push_canonical_clade(tree, record, c.rooted, store).has_value());
  ASSERT_EQ(store.clade_count(), 1u);
  EXPECT_EQ(clade_at(store, 0), c.stored);
}

// Leaf 0 sits at position 1 of this order, so a span's start and count decide whether the record
// holds it.
const Leaves kOrder{3, 0, 4, 1, 2};

// Traced over kOrder, span 1..2 holds {0, 4}; an unrooted tree swaps it for the other side {1, 2,
// 3}, while a rooted one keeps it. Span 2..3 holds {4, 1} without leaf 0 and is kept as {1, 4}
// either way. Span 0..2 holds {3, 0, 4} and is stored unrooted as {1, 2}. A one-leaf record keeps
// its leaf even when that leaf is 0.
INSTANTIATE_TEST_SUITE_P(
    Records, CanonicalSide,
    ::testing::Values(
        CanonicalCase{"unrooted_zero_first", kOrder, 1, 2, false, {1, 2, 3}},
        CanonicalCase{"rooted_zero_first", kOrder, 1, 2, true, {0, 4}},
        CanonicalCase{"unrooted_no_zero", kOrder, 2, 2, false, {1, 4}},
        CanonicalCase{"rooted_no_zero", kOrder, 2, 2, true, {1, 4}},
        CanonicalCase{"unrooted_zero_middle", kOrder, 0, 3, false, {1, 2}},
        CanonicalCase{"unrooted_zero_last", kOrder, 0, 2, false, {1, 2, 4}},
        CanonicalCase{"rooted_zero_last", kOrder, 0, 2, true, {0, 3}},
        CanonicalCase{"unrooted_single_zero", kOrder, 1, 1, false, {0}},
        CanonicalCase{"unrooted_range_at_end", kOrder, 3, 2, false, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both trees split the same five leaves into {0, 1} and {2, 3, 4}. The first records the side with
// leaf 0 and the second records the other side, yet both store {2, 3, 4}, so one bipartition maps
// to one clade.
TEST(CanonicalSide, EitherSideOfABipartitionStoresOneClade) {
  ParsedTree first, second;
  first.leaf_order = {0, 1, 2, 3, 4};   // records {0, 1}
  second.leaf_order = {2, 3, 4, 0, 1};  // records {2, 3, 4}
  CladeEntry side;
  side.leaf_start = 0;
  side.leaf_count = 2;
  CladeEntry other;
  other.leaf_start = 0;
  other.leaf_count = 3;
  FlatClades store = flat_clades_with_capacity(0, 0);
  ASSERT_TRUE(push_canonical_clade(first, side, false, store).has_value());
  ASSERT_TRUE(push_canonical_clade(second, other, false, store).has_value());
  EXPECT_EQ(clade_at(store, 0), (Leaves{2, 3, 4}));
  EXPECT_EQ(clade_at(store, 1), (Leaves{2, 3, 4}));
}

// Start 2 with count 2 ends at 4, past three leaves. In the second record, start plus count would
// wrap to a small number in 32-bit arithmetic, and it must still be rejected rather than read.
TEST(CanonicalSide, RangeOutsideTheLeafOrderAborts) {
  ParsedTree tree;
  tree.leaf_order = {0, 1, 2};
  CladeEntry record;
  record.leaf_start = 2;
  record.leaf_count = 2;
  FlatClades store;
  EXPECT_THROW((void)push_canonical_clade(tree, record, true, store), InternalError);
  record.leaf_start = 0xFFFFFFFF;
  record.leaf_count = 0xFFFFFFFF;
  EXPECT_THROW((void)push_canonical_clade(tree, record, false, store), InternalError);
}

// A pair whose first clade must order strictly before the second.
struct OrderCase {
  Leaves smaller;
  Leaves larger;
};

TEST(CompareClades, BitsetOrderExamples) {
  // A clade's bitset puts leaf i at bit i % 64 of word i / 64. For example, {64} has word 0 equal
  // to 0 against 1 for {0}, so it comes first even though its leaf is larger. {3, 70} and {3, 9}
  // tie on bit 3, but their word 0 is 8 against 520. {0, 1, 130} and {0, 1, 129, 130} tie until
  // word 2, where they are 4 against 6.
  const std::vector<OrderCase> cases = {
      {{0}, {1}},         {{1}, {0, 1}},       {{0, 1}, {2}},  {{64}, {0}},
      {{0, 64}, {63}},    {{3, 5}, {3, 5, 9}}, {{3, 70}, {3, 9}}, {{0}, {8}},
      {{}, {0}},          {{}, {200}},         {{0, 1, 130}, {0, 1, 129, 130}},
      {{5, 65}, {5, 64, 65}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.smaller) + " < " + ::testing::PrintToString(c.larger));
    EXPECT_EQ(compare_clades(c.smaller, c.larger), CladeOrder::less);
    // Each pair is also checked reversed, so the order must be antisymmetric.
    EXPECT_EQ(compare_clades(c.larger, c.smaller), CladeOrder::greater);
  }
}

TEST(CompareClades, EqualLists) {
  // Equal lists compare equal, whether empty or spanning several words.
  EXPECT_EQ(compare_clades(Leaves{}, Leaves{}), CladeOrder::equal);
  EXPECT_EQ(compare_clades(Leaves{4, 70, 300}, Leaves{4, 70, 300}), CladeOrder::equal);
  const FlatClades store = store_of({0, 1, 4}, {0, 1, 3});
  // clade_index_less applies the same order to a store's clades by index, and it is false for an
  // index against itself. Index 2 throws because this store has only clades 0 and 1.
  EXPECT_FALSE(clade_index_less(store, 1, 1));
  EXPECT_TRUE(clade_index_less(store, 0, 1));  // {0} < {1, 4}
  EXPECT_THROW(clade_index_less(store, 0, 2), InternalError);
}

// Against an explicit bitset: words compared from word 0 as unsigned numbers.
TEST(CompareClades, AgreesWithExplicitBitsets) {
  // A fixed-seed 64-bit linear congruential step, so every run sees the same 2000 rounds. next
  // returns the top 31 bits of the state.
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  auto random_set = [&] {
    Leaves set;
    // Each leaf joins with chance density in 64, where density runs from 1 to 8, so a set over 200
    // leaves averages roughly 3 to 25 leaves.
    const std::uint64_t density = next() % 8 + 1;
    for (std::uint32_t leaf = 0; leaf < 200; ++leaf) {
      if (next() % 64 < density) set.push_back(leaf);
    }
    return set;
  };
  auto words = [](const Leaves& set) {
    // Four words cover leaves 0..255, enough for the 200 leaves drawn.
    std::vector<std::uint64_t> w(4, 0);
    for (std::uint32_t leaf : set) w[leaf / 64] |= std::uint64_t{1} << (leaf % 64);
    return w;
  };
  for (int round = 0; round < 2000; ++round) {
    Leaves a = random_set();
    // Every third round, b is a copy of a with one leaf removed, a near tie that only the removed
    // leaf's word breaks. When a is empty, b stays equal to it, which exercises the equal case.
    Leaves b = round % 3 == 0 ? a : random_set();
    if (round % 3 == 0 && !b.empty()) b.erase(b.begin() + static_cast<long>(next() % b.size()));
    const auto wa = words(a), wb = words(b);
    // Equal words give equal; otherwise the first differing word, read as an unsigned number,
    // decides.
    const CladeOrder expected = wa == wb ? CladeOrder::equal
                                : std::lexicographical_compare(wa.begin(), wa.end(), wb.begin(),
                                                               wb.end())
                                    ? CladeOrder::less
                                    : CladeOrder::greater;
    ASSERT_EQ(compare_clades(a, b), expected) << ::testing::PrintToString(a) << " vs "
                                              << ::testing::PrintToString(b);
  }
}

// Leaves 128 and 129 have zero in words 0 and 1, so they come first. Leaves 64..127 are zero only
// in word 0 and follow them. Within a word, a higher leaf is a larger power of two, so leaves
// ascend there.
TEST(SortedColumnIds, OneLeafCladesOf130Leaves) {
  const FlatClades store = singleton_clades(130);
  Leaves order;
  for (std::uint64_t id : sorted_column_ids(store)) order.push_back(static_cast<std::uint32_t>(id));
  Leaves expected{128, 129};
  for (std::uint32_t leaf = 64; leaf < 128; ++leaf) expected.push_back(leaf);
  for (std::uint32_t leaf = 0; leaf < 64; ++leaf) expected.push_back(leaf);
  EXPECT_EQ(order, expected);
}

TEST(SortedColumnIds, MixedStoreAndUnsortedClade) {
  // {0}, {1}, {2, 3}, {0, 1, 2}: words 1, 2, 12, 7.
  const FlatClades store = store_of({0, 1, 2, 3, 0, 1, 2}, {0, 1, 2, 4, 7});
  // Sorted by word, the values 1, 2, 7, 12 are clades 0, 1, 3, 2.
  EXPECT_EQ(sorted_column_ids(store), (std::vector<std::uint64_t>{0, 1, 3, 2}));
  EXPECT_EQ(sorted_column_ids(singleton_clades(0)), std::vector<std::uint64_t>{});
  // A clade whose leaves are not strictly increasing, whether out of order or repeated, is
  // rejected.
  EXPECT_THROW(sorted_column_ids(store_of({3, 1}, {0, 2})), InternalError);
  EXPECT_THROW(sorted_column_ids(store_of({1, 1}, {0, 2})), InternalError);
}


// Random stores of distinct clades, shaped to reach every path of the keyed sort: clades that
// differ in their first block, ties on the first one or two blocks that only later blocks
// break, proper prefixes of other clades, and clades far apart in size.
struct RandomStoreCase {
  const char* name;
  std::uint32_t n_leaves;
  std::size_t clades;
  std::uint32_t shared;  // leaves 0 .. shared-1 in every clade (a common prefix), 0 for none
  std::uint32_t density;  // out of 64: the chance of each further leaf
};

void PrintTo(const RandomStoreCase& c, std::ostream* os) { *os << c.name; }

FlatClades random_store(const RandomStoreCase& c, std::uint64_t seed) {
  std::uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  // The set keeps the clades distinct, so the expected order has no ties.
  std::set<Leaves> distinct;
  // The attempt cap ends the loop when few distinct clades exist, so a store may hold fewer than
  // c.clades.
  for (std::size_t attempt = 0; distinct.size() < c.clades && attempt < 20 * c.clades; ++attempt) {
    Leaves clade;
    for (std::uint32_t leaf = 0; leaf < c.shared; ++leaf) clade.push_back(leaf);
    // Sometimes a sparse clade, sometimes a run cut short: prefixes of other clades.
    const std::uint32_t stop = next() % 4 == 0 ? static_cast<std::uint32_t>(next() % c.n_leaves)
                                               : c.n_leaves;
    // Half the clades use the case's density and half use a random density from 1 to 63, which
    // spreads clade sizes widely.
    const std::uint32_t density = next() % 2 == 0 ? c.density : 1 + next() % 63;
    for (std::uint32_t leaf = c.shared; leaf < stop; ++leaf) {
      if (next() % 64 < density) clade.push_back(leaf);
    }
    // Empty clades are dropped; with shared above 0, none can arise.
    if (!clade.empty()) distinct.insert(clade);
  }
  // Stored in an order unrelated to the bitset order.
  std::vector<Leaves> shuffled(distinct.begin(), distinct.end());
  // A Fisher–Yates shuffle driven by the same generator, so the stored order is fixed for each
  // seed.
  for (std::size_t i = shuffled.size(); i > 1; --i) {
    std::swap(shuffled[i - 1], shuffled[next() % i]);
  }
  FlatClades store;
  for (const Leaves& clade : shuffled) EXPECT_TRUE(push_clade(store, clade).has_value());
  return store;
}

class KeyedColumnOrder : public PoolTest, public ::testing::WithParamInterface<RandomStoreCase> {};

// The expected order sorts ids with clade_index_less. Because the clades are distinct, this order
// is strict and total, so exactly one sorted list exists, and sorted_column_ids must produce it at
// one, two and eight threads.
TEST_P(KeyedColumnOrder, MatchesTheCladeComparisonAtEveryThreadCount) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const FlatClades store = random_store(GetParam(), seed);
    std::vector<std::uint64_t> expected(store.clade_count());
    std::iota(expected.begin(), expected.end(), std::uint64_t{0});
    std::sort(expected.begin(), expected.end(), [&store](std::uint64_t i, std::uint64_t j) {
      return clade_index_less(store, i, j);
    });
    for (std::size_t threads : {1, 2, 8}) {
      parallel::set_thread_count_for_testing(threads);
      ASSERT_EQ(sorted_column_ids(store), expected) << "seed " << seed << ", " << threads
                                                    << " threads";
    }
  }
}

// sparse_one_block keeps all 60 leaves in word 0. A shared value of 64 or 128 fills the first one
// or two words with ones in every clade, so later words decide. Sharing 600 of 700 leaves ties
// words 0..8 whole, and 130 leaves put only two leaves in the last word.
INSTANTIATE_TEST_SUITE_P(
    Stores, KeyedColumnOrder,
    ::testing::Values(RandomStoreCase{"sparse_one_block", 60, 400, 0, 4},
                      RandomStoreCase{"sparse_many_blocks", 500, 3000, 0, 1},
                      RandomStoreCase{"dense_many_blocks", 300, 2000, 0, 40},
                      RandomStoreCase{"ties_on_the_first_block", 200, 2000, 64, 2},
                      RandomStoreCase{"ties_on_two_blocks", 400, 2000, 128, 3},
                      RandomStoreCase{"ties_over_many_blocks", 700, 500, 600, 8},
                      RandomStoreCase{"ragged_last_block", 130, 1500, 0, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
