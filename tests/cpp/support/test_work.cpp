// The pieces a loop is cut into from its estimated work: what holds whatever the constants.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/work.hpp"

namespace kestrova {
namespace {

using parallel::kLeastLoopNanos;
using parallel::kLeastPieceNanos;
using parallel::kLeastWakingLoopNanos;
using parallel::kLongestPieceNanos;
using parallel::PieceBounds;
using parallel::Work;

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct LoopCase {
  std::size_t n;
  std::uint64_t nanos;
};

class PieceBoundsTest : public ::testing::TestWithParam<LoopCase> {};

void check_bounds(const LoopCase& loop, bool wakes) {
  const auto [n, nanos] = loop;
  const PieceBounds b = parallel::piece_bounds(n, Work{nanos}, wakes);
  ASSERT_GE(b.least, 1u);
  ASSERT_LE(b.least, b.most);
  if (n == 0) return;
  ASSERT_LE(b.most, n);
  if (nanos <= (wakes ? kLeastWakingLoopNanos : kLeastLoopNanos)) {
    EXPECT_EQ(b.least, n);
    return;
  }
  // By the average item, exactly: a piece of k items costs k * nanos / n.
  const Wide whole = Wide{n};
  EXPECT_GE(Wide{b.least} * nanos, whole * kLeastPieceNanos);
  if (b.least > 1) {
    EXPECT_LT(Wide{b.least - 1} * nanos, whole * kLeastPieceNanos);
  }
  if (b.most > b.least) {
    EXPECT_LE(Wide{b.most} * nanos, whole * kLongestPieceNanos);
  }
  if (Wide{b.least} * nanos <= whole * kLongestPieceNanos && b.most < n) {
    EXPECT_GT(Wide{b.most + 1} * nanos, whole * kLongestPieceNanos);
  }
}

void check_next_piece(const LoopCase& loop, bool wakes) {
  const auto [n, nanos] = loop;
  const PieceBounds b = parallel::piece_bounds(n, Work{nanos}, wakes);
  for (std::size_t threads : {1u, 2u, 8u, 64u}) {
    for (std::size_t rest : {n, n / 2, n / 7, b.least, b.least + 1, 2 * b.least - 1, b.most,
                             b.most + b.least - 1, b.most + b.least, std::size_t{1}}) {
      if (rest == 0 || rest > n) continue;
      const std::size_t piece = parallel::next_piece(rest, b, threads);
      ASSERT_GE(piece, 1u) << rest;
      ASSERT_LE(piece, rest) << rest;
      if (piece < rest) {
        EXPECT_GE(piece, b.least) << rest;
        EXPECT_LE(piece, b.most) << rest;
        EXPECT_GE(rest - piece, b.least) << rest;
      } else {
        EXPECT_TRUE(rest <= b.most || rest - b.most < b.least) << rest;
      }
    }
  }
}

// A small loop is its caller's alone, a loop that would wake a thread sooner than one that finds
// threads awake. A larger one has pieces worth the thread that takes them (the fewest items that
// cost the least piece), and no piece longer than the longest, unless one item alone is: a
// thread comes back to choose after each.
TEST_P(PieceBoundsTest, KeepSmallLoopsOnTheCallerAndBoundEveryPiece) {
  for (const bool wakes : {false, true}) {
    SCOPED_TRACE(wakes ? "wakes a thread" : "threads awake");
    check_bounds(GetParam(), wakes);
  }
}

// A thread takes a piece within the bounds, or the whole rest when what would be left is smaller
// than a least piece; never more than is left, and never nothing while anything is.
TEST_P(PieceBoundsTest, NextPieceStaysWithinTheBoundsAndLeavesNoScrap) {
  for (const bool wakes : {false, true}) {
    SCOPED_TRACE(wakes ? "wakes a thread" : "threads awake");
    check_next_piece(GetParam(), wakes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, PieceBoundsTest,
    ::testing::Values(LoopCase{0, 0}, LoopCase{0, kMax}, LoopCase{1, kMax}, LoopCase{20, 0},
                      LoopCase{20, kLeastLoopNanos}, LoopCase{20, kLeastLoopNanos + 1},
                      LoopCase{1'000, 3 * kLeastPieceNanos - 1}, LoopCase{1'000, 1'000'000},
                      LoopCase{256, 377'600 * 10}, LoopCase{1'000'000, 1'000'000'000'000},
                      LoopCase{10, 10'000'000'000}, LoopCase{7, 7 * kLongestPieceNanos},
                      LoopCase{3, std::uint64_t{1} << 63}, LoopCase{std::size_t{1} << 62, kMax},
                      LoopCase{std::size_t{1} << 40, kLeastLoopNanos + 1},
                      LoopCase{std::numeric_limits<std::size_t>::max(), kMax}),
    [](const ::testing::TestParamInfo<LoopCase>& info) {
      return "n" + std::to_string(info.param.n) + "_ns" + std::to_string(info.param.nanos);
    });

// A loop too small for a wake of its own is shared when it begins a row of loops worth one, and
// the row changes nothing once the threads are awake or the loop alone is worth a wake.
TEST(WorkTest, ARowOfSmallLoopsIsWorthOneWake) {
  const Work small{kLeastWakingLoopNanos / 4};
  const Work row{4 * kLeastWakingLoopNanos};
  EXPECT_EQ(parallel::piece_bounds(100, small, true).least, 100u);
  const PieceBounds in_row = parallel::piece_bounds(100, small.in_row(row), true);
  EXPECT_LT(in_row.least, 100u);
  EXPECT_EQ(in_row.least, parallel::piece_bounds(100, small, false).least);
  EXPECT_EQ(in_row.most, parallel::piece_bounds(100, small, false).most);
  EXPECT_EQ(parallel::piece_bounds(100, Work{kLeastLoopNanos}.in_row(row), true).least, 100u);
}

TEST(WorkTest, SumsAndProductsSaturate) {
  EXPECT_EQ(Work::of(3, 7).nanos, 21u);
  EXPECT_EQ(Work::of(std::uint64_t{1} << 63, 2).nanos, kMax);
  EXPECT_EQ((Work{kMax - 1} + Work{2}).nanos, kMax);
  EXPECT_EQ((Work{5} + Work{6}).nanos, 11u);
}

}  // namespace
}  // namespace kestrova
