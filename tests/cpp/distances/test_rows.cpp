// Tests for the tree rows: RF bits and counts, weighted rows and the fixed order of the norm.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "distances/rows.hpp"
#include "support/abort.hpp"

namespace kestrova {
namespace {

constexpr std::uint32_t N = kNoSlot;

std::vector<std::uint32_t> columns_of(const std::vector<SparseEntry>& sparse) {
  std::vector<std::uint32_t> out;
  for (const SparseEntry& e : sparse) {
    out.push_back(e.column);
  }
  return out;
}

// Three pendant columns held by every tree, two dense slots in word 0 (slots 0 and 63), one in
// word 1 (slot 70), a support-1 column and two sparse columns (slots 71, 72).
ColumnLayout rf_layout() {
  ColumnLayout layout;
  layout.slot_of = {N, N, N, 0, N, 70, 72, 71, 63};
  layout.dense = 71;
  layout.slots = 73;
  return layout;
}

TEST(RfTreeRow, SetsBitsSortsSparseAndCancelsColumnsOfEveryTree) {
  const ColumnLayout layout = rf_layout();
  struct Case {
    std::string name;
    std::uint32_t pendant;
    std::uint32_t all;
  };
  // With pendant columns (the export variant) the count is the same as without them.
  for (const Case& c : {Case{"pendant", 3, 3}, Case{"no pendant", 0, 0}}) {
    SCOPED_TRACE(c.name);
    const InternedTree tree{{6, 5, 4, 3, 7, 8}, {}, c.pendant};
    std::vector<std::uint64_t> row(2, 0);
    const RfTreeRow out = rf_tree_row(row, tree, layout, 2, c.all);
    EXPECT_EQ(row, (std::vector<std::uint64_t>{1 | (std::uint64_t{1} << 63), 1u << 6}));
    EXPECT_EQ(columns_of(out.sparse), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(out.sparse[0].weight, 0.0);
    EXPECT_EQ(out.count, 6u);
  }
}

TEST(RfTreeRow, TreeOfOnlyCommonColumns) {
  const InternedTree tree{{}, {}, 3};
  std::vector<std::uint64_t> row(2, 0);
  const RfTreeRow out = rf_tree_row(row, tree, rf_layout(), 2, 3);
  EXPECT_EQ(out.count, 0u);
  EXPECT_TRUE(out.sparse.empty());
  EXPECT_EQ(row, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(row_word_spans(row, 2, 0, 1), (std::vector<WordSpan>{{0, 0}}));
}

TEST(RfTreeRow, InconsistenciesAbort) {
  const ColumnLayout layout = rf_layout();
  std::vector<std::uint64_t> row(2, 0);
  EXPECT_THROW(rf_tree_row(row, InternedTree{{9}, {}, 0}, layout, 2, 0), InternalError);
  // Slot 70 lies in word 1, beyond a one-word row.
  EXPECT_THROW(rf_tree_row(row, InternedTree{{5}, {}, 0}, layout, 1, 0), InternalError);
  std::vector<std::uint64_t> short_row(1, 0);
  EXPECT_THROW(rf_tree_row(short_row, InternedTree{{3}, {}, 0}, layout, 2, 0), InternalError);
}

// Ten dense columns (0 .. 9), a support-1 column (10) and two sparse columns (11, 12).
ColumnLayout weighted_layout() {
  ColumnLayout layout;
  layout.slot_of = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, N, 10, 11};
  layout.dense = 10;
  layout.slots = 12;
  return layout;
}

// The dense part exactly as the kernels mirror it: lane c mod 8, each lane ascending, lanes
// reduced from 0 to 7.
double lane_reference(const std::vector<double>& terms) {
  std::array<double, 8> lanes{};
  for (std::size_t c = 0; c < terms.size(); ++c) {
    lanes[c % 8] = lanes[c % 8] + terms[c];
  }
  double sum = lanes[0];
  for (std::size_t k = 1; k < 8; ++k) {
    sum = sum + lanes[k];
  }
  return sum;
}

// With ten dense columns lanes 0 and 1 take two columns each. The values cancel differently
// in every other summation order, so only the exact lane order gives the expected norm.
TEST(WeightedTreeRow, DenseLanesInTheirFixedOrder) {
  const std::vector<double> lengths = {1, 1e16, 1, -1e16, 1, 0, 1, -1e16, 1, 1e16};
  double sequential = 0.0;
  for (const double x : lengths) {
    sequential = sequential + x;
  }
  const double reference = lane_reference(lengths);
  ASSERT_NE(reference, sequential);

  // Visited from column 9 down, to show that the lanes follow columns, not the visiting order.
  InternedTree tree;
  for (std::uint32_t c = 10; c-- > 0;) {
    tree.ids.push_back(c);
    tree.lengths.push_back(lengths[c]);
  }
  std::vector<double> row(10, 0.0);
  const WeightedTreeRow out = wrf_tree_row(row, tree, weighted_layout());
  EXPECT_EQ(row, lengths);
  EXPECT_TRUE(out.sparse.empty());
  EXPECT_EQ(out.norm, reference);
}

TEST(WeightedTreeRow, KfSquaresInTheSameLanes) {
  InternedTree tree;
  std::vector<double> squares;
  for (std::uint32_t c = 0; c < 10; ++c) {
    const double x = 0.1 * (c + 1);
    tree.ids.push_back(c);
    tree.lengths.push_back(x);
    squares.push_back(x * x);
  }
  std::vector<double> row(10, 0.0);
  EXPECT_EQ(kf_tree_row(row, tree, weighted_layout()).norm, lane_reference(squares));
}

// norm = private + (dense + sparse); here the other grouping rounds to a different value.
TEST(WeightedTreeRow, NormGroupsPrivateLast) {
  const InternedTree tree{{12, 10, 0}, {1e16, 2.0, 1.0}, 0};
  std::vector<double> row(10, 0.0);
  const WeightedTreeRow out = wrf_tree_row(row, tree, weighted_layout());
  const double expected = 2.0 + (1.0 + 1e16);
  ASSERT_NE(expected, (2.0 + 1.0) + 1e16);
  EXPECT_EQ(out.norm, expected);
  ASSERT_EQ(out.sparse.size(), 1u);
  EXPECT_EQ(out.sparse[0].column, 1u);
  EXPECT_EQ(out.sparse[0].weight, 1e16);
}

// The private part of the norm and its number of columns stay apart: the direct sum of a
// near-equal pair needs the one, the bound of its rounding error the other.
TEST(WeightedTreeRow, KeepsThePrivatePartOfItsNorm) {
  ColumnLayout layout = weighted_layout();
  layout.slot_of.push_back(N);
  const InternedTree tree{{12, 10, 3, 13}, {2.0, 3.0, 1.0, 0.5}, 0};
  std::vector<double> row(10, 0.0);
  const WeightedTreeRow kf = kf_tree_row(row, tree, layout);
  EXPECT_EQ(kf.private_sum, 9.0 + 0.25);
  EXPECT_EQ(kf.private_count, 2u);
  EXPECT_EQ(kf.norm, 9.25 + (1.0 + 4.0));
  std::vector<double> other(10, 0.0);
  const WeightedTreeRow wrf = wrf_tree_row(other, tree, layout);
  EXPECT_EQ(wrf.private_sum, 3.5);
  EXPECT_EQ(wrf.private_count, 2u);
}

TEST(WeightedTreeRow, SparseSortedWithTheirLengths) {
  const InternedTree tree{{12, 11}, {0.5, 0.25}, 0};
  std::vector<double> row(10, 0.0);
  const WeightedTreeRow out = kf_tree_row(row, tree, weighted_layout());
  EXPECT_EQ(columns_of(out.sparse), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(out.sparse[0].weight, 0.25);
  EXPECT_EQ(out.sparse[1].weight, 0.5);
  EXPECT_EQ(out.norm, 0.0 + (0.0 + (0.25 * 0.25 + 0.5 * 0.5)));
  EXPECT_EQ(row, std::vector<double>(10, 0.0));
}

// Pendant lengths come first, and the pairing stops when the columns or the lengths run out.
TEST(WeightedTreeRow, PendantLengthsFirstAndPairingStops) {
  std::vector<double> row(10, 0.0);
  const WeightedTreeRow shorter =
      wrf_tree_row(row, InternedTree{{11, 10}, {0.5, 0.25, 7.0}, 2}, weighted_layout());
  EXPECT_EQ(row[0], 0.5);
  EXPECT_EQ(row[1], 0.25);
  EXPECT_EQ(columns_of(shorter.sparse), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(shorter.norm, 0.0 + ((0.5 + 0.25) + 7.0));

  std::vector<double> other(10, 0.0);
  const WeightedTreeRow longer =
      wrf_tree_row(other, InternedTree{{}, {1.0, 2.0, 3.0}, 1}, weighted_layout());
  EXPECT_EQ(other[0], 1.0);
  EXPECT_EQ(other[1], 0.0);
  EXPECT_EQ(longer.norm, 1.0);
}

// No dense slot: column 0 has no slot, columns 1 and 2 are sparse.
TEST(WeightedTreeRow, NoDenseSlot) {
  ColumnLayout layout;
  layout.slot_of = {N, 0, 1};
  layout.slots = 2;
  const InternedTree tree{{2, 0, 1}, {0.5, 3.0, 0.25}, 0};
  const WeightedTreeRow out = wrf_tree_row(std::span<double>(), tree, layout);
  EXPECT_EQ(out.norm, 3.0 + (0.0 + (0.25 + 0.5)));
}

// Lengths enter as they are: negative support-1 lengths lower a WRF norm.
TEST(WeightedTreeRow, NegativeLengthsOnPrivateColumns) {
  ColumnLayout layout;
  layout.slot_of = {N, N};
  const InternedTree tree{{0, 1}, {-1.5, -2.5}, 0};
  EXPECT_EQ(wrf_tree_row(std::span<double>(), tree, layout).norm, -4.0);
  EXPECT_EQ(kf_tree_row(std::span<double>(), tree, layout).norm, 8.5);
}

TEST(WeightedTreeRow, NanLengthMakesTheNormNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string kind;
    std::uint32_t column;
  };
  for (const Case& c : {Case{"private", 10}, Case{"dense", 3}, Case{"sparse", 12}}) {
    SCOPED_TRACE(c.kind);
    const InternedTree tree{{0, c.column}, {1.0, nan}, 0};
    std::vector<double> row(10, 0.0);
    EXPECT_TRUE(std::isnan(wrf_tree_row(row, tree, weighted_layout()).norm));
    std::fill(row.begin(), row.end(), 0.0);
    EXPECT_TRUE(std::isnan(kf_tree_row(row, tree, weighted_layout()).norm));
  }
}

TEST(WeightedTreeRow, InconsistenciesAbort) {
  const ColumnLayout layout = weighted_layout();
  std::vector<double> row(10, 0.0);
  EXPECT_THROW(wrf_tree_row(row, InternedTree{{13}, {1.0}, 0}, layout), InternalError);
  // Pendant columns beyond the layout.
  EXPECT_THROW(kf_tree_row(row, InternedTree{{}, std::vector<double>(14, 1.0), 14}, layout),
               InternalError);
  std::vector<double> short_row(9, 0.0);
  EXPECT_THROW(kf_tree_row(short_row, InternedTree{{0}, {1.0}, 0}, layout), InternalError);
}

TEST(RowWordSpans, FirstToLastNonZeroWord) {
  const std::vector<std::uint64_t> words = {
      0, 0, 0,  // all zero
      0, 5, 0,  // one word
      1, 0, 4,  // first and last
      0, 0, 8,  // last only
      7, 0, 0,  // first only
  };
  EXPECT_EQ(row_word_spans(words, 3, 0, 5),
            (std::vector<WordSpan>{{0, 0}, {1, 2}, {0, 3}, {2, 3}, {0, 1}}));
  EXPECT_EQ(row_word_spans(words, 3, 2, 4), (std::vector<WordSpan>{{0, 3}, {2, 3}}));
  EXPECT_THROW(row_word_spans(words, 3, 4, 6), InternalError);
}

TEST(RowWordSpans, NoWordsPerRow) {
  EXPECT_EQ(row_word_spans({}, 0, 0, 3), (std::vector<WordSpan>{{0, 0}, {0, 0}, {0, 0}}));
}

TEST(DenseLengths, RowOfTreeInItsBlock) {
  DenseLengths dense;
  dense.shift = 1;
  dense.width = 2;
  dense.blocks = {{0, 1, 2, 3}, {4, 5}};
  const std::span<const double> row = dense.row(2);
  EXPECT_EQ(std::vector<double>(row.begin(), row.end()), (std::vector<double>{4, 5}));
  EXPECT_EQ(dense.row(1)[1], 3.0);
  EXPECT_THROW(dense.row(3), InternalError);  // the last block holds one tree
  EXPECT_THROW(dense.row(4), InternalError);

  DenseLengths empty;
  empty.shift = 1;
  empty.blocks = {{}, {}};
  EXPECT_TRUE(empty.row(3).empty());
  EXPECT_THROW(empty.row(4), InternalError);
}

}  // namespace
}  // namespace kestrova
