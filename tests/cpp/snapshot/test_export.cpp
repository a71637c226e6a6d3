// The export buffers: column order by clade, presence and branch-length rows, clade bitsets.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "owned_results.hpp"
#include "pool_test.hpp"
#include "snapshot/export.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

// Builds a snapshot with clades kept from in-memory tree texts. result.error() is read only when
// the build failed. The map is static, so the pointer handed to the source stays valid after this
// call returns.
Snapshot build(std::vector<std::string> texts, bool keep_lengths, std::uint64_t batch_size = 0,
               bool rooted = false) {
  static const TranslateMap no_translation;
  BuildOptions options;
  options.rooted = rooted;
  options.keep_lengths = keep_lengths;
  options.keep_clades = true;
  options.batch_size = batch_size;
  Result<Snapshot> result = build_snapshot_from_iter(
      std::make_unique<MemorySource>(std::move(texts), &no_translation), options);
  check(result.has_value(), result.has_value() ? "" : result.error());
  return std::move(result).value();
}

// Copies an export buffer into a vector so gtest can compare and print it.
std::vector<std::uint8_t> bytes_of(const ZeroedArray<std::uint8_t>& a) {
  return {a.begin(), a.end()};
}

// Reads each 8-byte cell with its first byte as the least significant. The loop goes from byte 7
// down to 0, shifting earlier bits up, and the 64 bits are then reinterpreted as a double.
// Trailing bytes short of a full cell are ignored.
std::vector<double> doubles_of(const ZeroedArray<std::uint8_t>& a) {
  std::vector<double> out(a.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t bits = 0;
    for (std::size_t b = 8; b-- > 0;) bits = bits << 8 | a[8 * i + b];
    out[i] = std::bit_cast<double>(bits);
  }
  return out;
}

// Lists the leaves of each column in export order, so the order can be checked as clades.
std::vector<std::vector<std::uint32_t>> clades_in_order(const Snapshot& s,
                                                        const std::vector<std::uint64_t>& order) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::uint64_t c : order) {
    auto clade = s.clades.clade(c);
    out.emplace_back(clade.begin(), clade.end());
  }
  return out;
}

using ExportTest = PoolTest;

TEST_F(ExportTest, FiveLeafExample) {
  // In the unrooted build, (A,B) and (A,C) contain leaf 0 and are stored as {2,3,4} and {1,3,4}.
  // With the single leaves and {3,4}, that makes eight columns whose bitsets 1, 2, 4, 8, 16, 24,
  // 26, 28 fix the order.
  Snapshot s = build({"((A:1,B:2):3,C:4,(D:5,E:6):7);", "((A,C),B,(D,E));"}, true);
  ASSERT_EQ(s.leaf_names, (std::vector<std::string>{"A", "B", "C", "D", "E"}));

  auto [presence, order] = test::presence_bytes(s);
  EXPECT_EQ(clades_in_order(s, order),
            (std::vector<std::vector<std::uint32_t>>{
                {0}, {1}, {2}, {3}, {4}, {3, 4}, {1, 3, 4}, {2, 3, 4}}));
  // Presence rows are one byte per column per tree: tree 0 lacks {1,3,4} at position 6, and tree 1
  // lacks {2,3,4} at position 7.
  EXPECT_EQ(bytes_of(presence), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 0, 1,  //
                                                           1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(bytes_of(test::bipartition_clade_bytes(s, order)),
            (std::vector<std::uint8_t>{0x01, 0x02, 0x04, 0x08, 0x10, 0x18, 0x1A, 0x1C}));

  auto [lengths, same_order] = test::branch_length_bytes(s);
  // Both exports must use one column order.
  EXPECT_EQ(same_order, order);
  std::vector<double> values = doubles_of(lengths);
  ASSERT_EQ(values.size(), 16u);
  // Tree 0's row holds leaf lengths 1, 2, 4, 5, 6, then 7 for {3,4}, 0 for the absent column, and
  // 3, the length on (A,B), under its stored side {2,3,4}. The second tree's row is not checked.
  EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 8),
            (std::vector<double>{1, 2, 4, 5, 6, 7, 0.0, 3}));

  ColumnOrder columns = column_order(s);
  // rank is the inverse of order: the column at export position e has rank e.
  for (std::size_t e = 0; e < columns.order.size(); ++e) EXPECT_EQ(columns.rank[columns.order[e]], e);
}

// Random binary trees over 70 leaves, so that clades cross the 64-leaf block boundary.
std::vector<std::string> random_trees(std::size_t count, std::size_t n_leaves, unsigned seed) {
  // Each leaf starts as its own part. A random part is removed and joined with another random part
  // under a new pair until two remain, so every tree is binary with a random shape and lengths,
  // reproducible from the seed.
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < n_leaves; ++i) {
      parts.push_back("x" + std::to_string(i) + ":" + std::to_string(rng() % 9) + ".125");
    }
    while (parts.size() > 2) {
      std::size_t a = rng() % parts.size();
      std::string first = std::move(parts[a]);
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(a));
      std::size_t b = rng() % parts.size();
      parts[b] = "(" + first + "," + parts[b] + "):" + std::to_string(rng() % 5) + ".75";
    }
    texts.push_back("(" + parts[0] + "," + parts[1] + ");");
  }
  return texts;
}

// The export order is a function of the clades alone: other thread counts, batch sizes and tree
// orders give the same clade bytes, and each tree keeps its own row.
TEST_F(ExportTest, BuffersDependOnlyOnTheTreeSet) {
  for (bool rooted : {false, true}) {
    const std::vector<std::string> texts = random_trees(40, 70, rooted ? 21 : 12);
    parallel::set_thread_count_for_testing(1);
    // The expected buffers come from a build at one thread with batch size 1. Each run changes the
    // thread count, batch size or input order, and must give the same columns, with rows permuted
    // only as the trees are.
    Snapshot reference = build(texts, true, 1, rooted);
    auto [ref_presence, ref_order] = test::presence_bytes(reference);
    auto [ref_lengths, ref_order2] = test::branch_length_bytes(reference);
    const auto ref_clades = bytes_of(test::bipartition_clade_bytes(reference, ref_order));
    const std::size_t n_cols = ref_order.size();

    std::vector<std::size_t> reversed(texts.size());
    // Filling through reverse iterators writes 0 at the end, so reversed[t] is count - 1 - t. With
    // 40 trees, row 0 of the reversed input matches expected row 39.
    std::iota(reversed.rbegin(), reversed.rend(), std::size_t{0});
    struct Run {
      std::size_t threads;
      std::uint64_t batch;
      bool reverse;
    };
    for (Run run : {Run{8, 0, false}, Run{8, 3, false}, Run{2, 1, true}, Run{8, 7, true}}) {
      SCOPED_TRACE("threads " + std::to_string(run.threads) + " batch " +
                   std::to_string(run.batch) + (run.reverse ? " reversed" : ""));
      parallel::set_thread_count_for_testing(run.threads);
      std::vector<std::string> input = texts;
      if (run.reverse) std::reverse(input.begin(), input.end());
      Snapshot s = build(input, true, run.batch, rooted);
      auto [presence, order] = test::presence_bytes(s);
      auto [lengths, order2] = test::branch_length_bytes(s);
      EXPECT_EQ(bytes_of(test::bipartition_clade_bytes(s, order)), ref_clades);
      ASSERT_EQ(order.size(), n_cols);
      for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::size_t from = run.reverse ? reversed[t] : t;
        // Presence rows are n_cols bytes each, and length rows are 8 bytes per column.
        ASSERT_TRUE(std::equal(presence.begin() + t * n_cols, presence.begin() + (t + 1) * n_cols,
                               ref_presence.begin() + from * n_cols))
            << "presence row " << t;
        ASSERT_TRUE(std::equal(lengths.begin() + 8 * t * n_cols,
                               lengths.begin() + 8 * (t + 1) * n_cols,
                               ref_lengths.begin() + 8 * from * n_cols))
            << "length row " << t;
      }
    }
  }
}

// The builders that fill a caller's buffer (a result object's payload) clear every row they
// fill: into buffers of garbage they write the same bytes as into zeroed buffers of their own,
// at one thread and at eight.
TEST_F(ExportTest, GivenBuffersOfGarbageGetTheSameBytes) {
  for (bool rooted : {false, true}) {
    const Snapshot s = build(random_trees(30, 70, rooted ? 5 : 6), true, 0, rooted);
    auto [want_presence, order] = test::presence_bytes(s);
    auto [want_lengths, order2] = test::branch_length_bytes(s);
    const std::vector<std::uint8_t> want_clades = bytes_of(test::bipartition_clade_bytes(s, order));
    for (std::size_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << (rooted ? "rooted, " : "unrooted, ") << threads);
      parallel::set_thread_count_for_testing(threads);
      // Every byte starts as 0xA5, so any cell the builders skip would differ from the zeroed
      // buffers made by the test helpers.
      std::vector<std::uint8_t> presence(presence_bytes_size(s), 0xA5);
      std::vector<std::uint8_t> lengths(branch_length_bytes_size(s), 0xA5);
      std::vector<std::uint8_t> clades(bipartition_clade_bytes_size(s), 0xA5);
      // Mirrors a caller: compute the column order once, then hand it and a buffer of the reported
      // size to each builder.
      const ColumnOrder columns = column_order(s);
      EXPECT_EQ(columns.order, order);
      build_presence_bytes(s, columns, presence);
      build_branch_length_bytes(s, columns, lengths);
      build_bipartition_clade_bytes(s, columns.order, clades);
      EXPECT_EQ(presence, bytes_of(want_presence));
      EXPECT_EQ(lengths, bytes_of(want_lengths));
      EXPECT_EQ(clades, want_clades);
    }
  }
}

TEST_F(ExportTest, NineLeavesTakeTwoBytesPerRow) {
  Snapshot s = build({"((a,b),(c,d),((e,f),(g,(h,i))));", "(a,(b,(c,(d,(e,(f,(g,(h,i))))))));"},
                     false);
  auto [presence, order] = test::presence_bytes(s);
  const std::vector<std::uint8_t> clades = bytes_of(test::bipartition_clade_bytes(s, order));
  // Nine leaves need bits 0..8, so each clade row takes two bytes, low byte first, and leaf 8 is
  // bit 0 of the second byte.
  ASSERT_EQ(clades.size(), 2 * order.size());
  bool saw_leaf_8 = false;
  for (std::size_t e = 0; e < order.size(); ++e) {
    auto clade = s.clades.clade(order[e]);
    std::uint16_t expected = 0;
    // The expected 16-bit bitset of the clade, split below into its low and high byte.
    for (std::uint32_t v : clade) expected = static_cast<std::uint16_t>(expected | 1u << v);
    EXPECT_EQ(clades[2 * e], expected & 0xFF) << "row " << e;
    EXPECT_EQ(clades[2 * e + 1], expected >> 8) << "row " << e;
    if (clade.size() == 1 && clade[0] == 8) {
      saw_leaf_8 = true;
      EXPECT_EQ(clades[2 * e], 0x00);
      EXPECT_EQ(clades[2 * e + 1], 0x01);
    }
  }
  // Confirms that the singleton row for leaf 8 was seen, since its bit is the only one here that
  // lands in the second byte.
  EXPECT_TRUE(saw_leaf_8);
}

std::uint64_t bits_of(double d) { return std::bit_cast<std::uint64_t>(d); }

// Made by hand, so that column ids and export positions differ: four columns over three
// leaves, and length lists of odd values, one too short and one too long.
Snapshot hand_snapshot() {
  Snapshot s;
  s.leaf_names = {"p", "q", "r"};
  s.clades.items = {2, 0, 1, 2, 1};  // columns 0: {2}, 1: {0}, 2: {1, 2}, 3: {1}
  s.clades.ends = {0, 1, 2, 4, 5};
  s.support = {3, 3, 1, 3};
  // A NaN with nonzero low payload bits, which the export must copy bit for bit.
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF80000DEADBEEF});
  // Tree 0 gives -0.0 to column 0, the NaN to column 1 and infinity to column 2, and has no column
  // for 2.5. Tree 1 has no length for column 1.
  s.trees = {
      {{2}, {-0.0, nan_payload, std::numeric_limits<double>::infinity(), 2.5}, 2},
      {{}, {1.0}, 2},                  // shorter than its columns
      {{3}, {1.0, 2.0, 3.0, 99.0}, 2},  // longer: the surplus is ignored
  };
  return s;
}

TEST_F(ExportTest, HandMadeSnapshotExportsLengthsBitForBit) {
  Snapshot s = hand_snapshot();
  auto [presence, order] = test::presence_bytes(s);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 0, 2}));  // {0} {1} {2} {1,2}
  // Columns 1 and 0 are present in every row here. Column 2 is present only in tree 0 and column 3
  // only in tree 2, the trees whose ids name them.
  EXPECT_EQ(bytes_of(presence), (std::vector<std::uint8_t>{1, 0, 1, 1,  //
                                                           1, 0, 1, 0,  //
                                                           1, 1, 1, 0}));
  auto [lengths, order2] = test::branch_length_bytes(s);
  ASSERT_EQ(lengths.size(), 3u * 4u * 8u);
  // Export positions hold columns 1, 3, 0, 2; tree t's lengths follow 0, 1, then its ids.
  const std::uint64_t nan_bits = 0x7FF80000DEADBEEF;
  // Absent columns, and columns past a short length list, hold 0; tree 1 fills only column 0, with
  // 1.0.
  const std::uint64_t expected[3][4] = {
      {nan_bits, 0, bits_of(-0.0), bits_of(std::numeric_limits<double>::infinity())},
      {0, 0, bits_of(1.0), 0},
      {bits_of(2.0), bits_of(3.0), bits_of(1.0), 0},
  };
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t e = 0; e < 4; ++e) {
      std::uint64_t got = 0;
      for (std::size_t b = 8; b-- > 0;) got = got << 8 | lengths[8 * (t * 4 + e) + b];
      EXPECT_EQ(got, expected[t][e]) << "tree " << t << " position " << e;
    }
  }
  // Least significant byte first: the NaN's low payload byte leads its cell, and -0.0 is only
  // its sign bit in the last byte.
  EXPECT_EQ(lengths[0], 0xEF);
  EXPECT_EQ(lengths[7], 0x7F);
  // Position 2 of row 0 holds column 0, the -0.0.
  EXPECT_EQ(lengths[8 * 2 + 7], 0x80);
  // Three leaves fit one byte, so {1,2} is 0x06.
  EXPECT_EQ(bytes_of(test::bipartition_clade_bytes(s, order)),
            (std::vector<std::uint8_t>{0x01, 0x02, 0x04, 0x06}));
}

TEST_F(ExportTest, EmptyColumnsOrTrees) {
  Snapshot no_columns;
  no_columns.leaf_names = {"a", "b"};
  no_columns.trees.resize(3);
  // With trees but no columns, every buffer and the order come out empty.
  EXPECT_TRUE(column_order(no_columns).order.empty());
  EXPECT_TRUE(column_order(no_columns).rank.empty());
  auto [presence, order] = test::presence_bytes(no_columns);
  auto [lengths, order2] = test::branch_length_bytes(no_columns);
  EXPECT_TRUE(presence.empty());
  EXPECT_TRUE(lengths.empty());
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(test::bipartition_clade_bytes(no_columns, order).empty());

  Snapshot no_trees = hand_snapshot();
  no_trees.trees.clear();
  auto [presence0, order0] = test::presence_bytes(no_trees);
  auto [lengths0, order02] = test::branch_length_bytes(no_trees);
  EXPECT_TRUE(presence0.empty());
  EXPECT_TRUE(lengths0.empty());
  // With columns but no trees, there are no presence or length rows, yet there is still one clade
  // byte per column.
  EXPECT_EQ(test::bipartition_clade_bytes(no_trees, order0).size(), 4u);
}

TEST_F(ExportTest, InconsistentSnapshotsAbort) {
  Snapshot unranked = hand_snapshot();
  // Tree ids must name existing columns, and 4 is past the last of columns 0..3.
  unranked.trees[0].ids = {4};
  EXPECT_THROW((void)test::presence_bytes(unranked), InternalError);
  EXPECT_THROW((void)test::branch_length_bytes(unranked), InternalError);

  Snapshot wide_leaf = hand_snapshot();
  wide_leaf.clades.items[4] = 8;  // one byte holds leaves 0 .. 7 only
  auto [presence, order] = test::presence_bytes(wide_leaf);
  // Leaf 8 does not fit the one-byte rows that three leaf names give.
  EXPECT_THROW((void)test::bipartition_clade_bytes(wide_leaf, order), InternalError);

  // An order naming column 9, which the store lacks, is rejected.
  const std::uint64_t missing[] = {0, 9};
  EXPECT_THROW((void)test::bipartition_clade_bytes(hand_snapshot(), missing), InternalError);
}

}  // namespace
}  // namespace kestrova
