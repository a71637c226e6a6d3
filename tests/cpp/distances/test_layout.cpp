// Tests for the column layout: dense thresholds, slot order and the RF/weighted slotting rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "distances/layout.hpp"
#include "support/abort.hpp"

namespace kestrova {
namespace {

constexpr std::uint32_t N = kNoSlot;

enum class Family { kRf, kWeighted };

struct ThresholdCase {
  std::string name;
  Family family;
  std::uint64_t n;
  double share;
  std::uint32_t m;
};
// Failure output and test lists show the case by its name, not as raw bytes.
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class DenseThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(DenseThreshold, MatchesTable) {
  const ThresholdCase& c = GetParam();
  const std::uint32_t m = c.family == Family::kRf ? rf_dense_threshold(c.n, c.share)
                                                  : weighted_dense_threshold(c.n, c.share);
  EXPECT_EQ(m, c.m);
}

const double kHuge = 1e300;
const double kNegZero = -0.0;

INSTANTIATE_TEST_SUITE_P(
    Layout, DenseThreshold,
    ::testing::Values(
        ThresholdCase{"RfAt256", Family::kRf, 256, 0.03, 8},
        ThresholdCase{"RfIntegralProductNotRaised", Family::kRf, 300, 0.03, 9},
        ThresholdCase{"RfAt1024", Family::kRf, 1024, 0.03, 31},
        ThresholdCase{"RfBelow256IgnoresShare", Family::kRf, 255, 0.9, 2},
        ThresholdCase{"RfShareZero", Family::kRf, 1000, 0.0, 2},
        ThresholdCase{"RfShareNegativeZero", Family::kRf, 1000, kNegZero, 2},
        ThresholdCase{"RfShareOneCapsAtN", Family::kRf, 300, 1.0, 300},
        ThresholdCase{"RfShareAboveOneCapsAtN", Family::kRf, 300, 4.0, 300},
        ThresholdCase{"RfHugeProductCapsAtN", Family::kRf, 300, kHuge, 300},
        ThresholdCase{"RfTwoTrees", Family::kRf, 2, 0.03, 2},
        ThresholdCase{"RfOneTree", Family::kRf, 1, 0.03, 1},
        ThresholdCase{"WeightedIntegral", Family::kWeighted, 8, 0.25, 2},
        ThresholdCase{"WeightedRoundsUp", Family::kWeighted, 9, 0.25, 3},
        ThresholdCase{"WeightedThousand", Family::kWeighted, 1000, 0.25, 250},
        ThresholdCase{"WeightedShareZero", Family::kWeighted, 1000, 0.0, 2},
        ThresholdCase{"WeightedShareNegativeZero", Family::kWeighted, 1000, kNegZero, 2},
        ThresholdCase{"WeightedShareOneIsN", Family::kWeighted, 10, 1.0, 10},
        ThresholdCase{"WeightedShareAboveOneExceedsN", Family::kWeighted, 10, 1.5, 15},
        ThresholdCase{"WeightedHugeProductSaturates", Family::kWeighted, 10, kHuge, 4294967295u},
        ThresholdCase{"WeightedSmallN", Family::kWeighted, 3, 0.25, 2}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

// Columns 7, 3 and 5 share support 10 below one column of support 12: ties go by column id.
const std::vector<std::uint32_t> kTieSupports = {1, 12, 1, 10, 0, 10, 1, 10, 1};
const std::vector<std::uint32_t> kTieSlots = {N, 0, N, 1, N, 2, N, 3, N};

TEST(Layout, SlotsDescendBySupportThenAscendByColumn) {
  const ColumnLayout weighted = build_weighted_layout(kTieSupports, 20, 2);
  EXPECT_EQ(weighted.slot_of, kTieSlots);
  EXPECT_EQ(weighted.slots, 4u);
  EXPECT_EQ(weighted.dense, 4u);

  const RfLayout rf = build_rf_layout(kTieSupports, 20, 2);
  EXPECT_EQ(rf.layout.slot_of, kTieSlots);
  EXPECT_EQ(rf.layout.slots, 4u);
}

TEST(Layout, DenseSlotsAreThoseAtOrAboveTheThreshold) {
  struct Case {
    std::uint32_t m;
    std::uint64_t dense;
  };
  for (const Case c : {Case{2, 4}, Case{10, 4}, Case{11, 1}, Case{12, 1}, Case{13, 0}}) {
    SCOPED_TRACE(c.m);
    EXPECT_EQ(build_weighted_layout(kTieSupports, 20, c.m).dense, c.dense);
    EXPECT_EQ(build_rf_layout(kTieSupports, 20, c.m).layout.dense, c.dense);
  }
}

// The two families differ on columns held by every tree: RF folds them into the all count,
// the weighted metrics give them the first slots. A column of one tree is slotted by neither.
TEST(Layout, ColumnsHeldByEveryTree) {
  const std::vector<std::uint32_t> support = {5, 5, 2, 1, 5, 3};
  const RfLayout rf = build_rf_layout(support, 5, 2);
  EXPECT_EQ(rf.layout.slot_of, (std::vector<std::uint32_t>{N, N, 1, N, N, 0}));
  EXPECT_EQ(rf.layout.slots, 2u);
  EXPECT_EQ(rf.layout.dense, 2u);
  EXPECT_EQ(rf.all_count, 3u);
  EXPECT_EQ(rf.words_per_row, 1u);

  const ColumnLayout weighted = build_weighted_layout(support, 5, 3);
  EXPECT_EQ(weighted.slot_of, (std::vector<std::uint32_t>{0, 1, 4, N, 2, 3}));
  EXPECT_EQ(weighted.slots, 5u);
  EXPECT_EQ(weighted.dense, 4u);
}

TEST(Layout, RfWithOneTreeSlotsNothing) {
  const std::uint32_t m = rf_dense_threshold(1, 0.03);
  const RfLayout rf = build_rf_layout(std::vector<std::uint32_t>{1, 1, 1}, 1, m);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(rf.layout.slot_of, (std::vector<std::uint32_t>{N, N, N}));
  EXPECT_EQ(rf.layout.slots, 0u);
  EXPECT_EQ(rf.layout.dense, 0u);
  EXPECT_EQ(rf.words_per_row, 0u);
  EXPECT_EQ(rf.all_count, 3u);
}

TEST(Layout, RfWordsPerRow) {
  struct Case {
    std::size_t dense;
    std::uint64_t words;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{64, 1}, Case{65, 2}, Case{128, 2}}) {
    SCOPED_TRACE(c.dense);
    const RfLayout rf = build_rf_layout(std::vector<std::uint32_t>(c.dense, 2), 3, 2);
    EXPECT_EQ(rf.layout.dense, c.dense);
    EXPECT_EQ(rf.words_per_row, c.words);
  }
}

// Colliding split keys can merge supports past n. RF simply leaves such a column unslotted; the
// weighted histogram has no room for it, so the call must abort instead of writing past it.
TEST(Layout, SupportAboveTreeCount) {
  const std::vector<std::uint32_t> support = {2, 7, 3};
  const RfLayout rf = build_rf_layout(support, 4, 2);
  EXPECT_EQ(rf.layout.slot_of, (std::vector<std::uint32_t>{1, N, 0}));
  EXPECT_EQ(rf.all_count, 0u);
  EXPECT_THROW(build_weighted_layout(support, 4, 2), InternalError);

  std::vector<std::uint32_t> histogram(5, 0);
  EXPECT_THROW(assign_support_slots_weighted(support, histogram), InternalError);
}

}  // namespace
}  // namespace kestrova
