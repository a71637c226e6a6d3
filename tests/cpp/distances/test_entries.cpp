// The distance entries on hand-made interned trees: brute-force reference, dense thresholds,
// thread counts, owned and lent input, progress, and the edge cases of the kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "distances/entries.hpp"
#include "owned_results.hpp"
#include "reference.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

enum class Metric { rf, kf, wrf };

const char* metric_name(Metric metric) {
  return metric == Metric::rf ? "RF" : metric == Metric::kf ? "KF" : "WRF";
}

struct TreeSet {
  std::vector<InternedTree> trees;
  std::vector<std::uint32_t> support;
};

// Supports counted from the trees, as the snapshot builder counts them.
std::vector<std::uint32_t> count_support(const std::vector<InternedTree>& trees,
                                         std::size_t columns) {
  std::vector<std::uint32_t> support(columns, 0);
  for (const InternedTree& tree : trees) {
    for (std::uint32_t c = 0; c < tree.pendant; ++c) ++support.at(c);
    for (std::uint32_t id : tree.ids) ++support.at(id);
  }
  return support;
}

// n trees over `pendant` pendant columns and a pool of further columns in four kinds: held by
// every tree, frequent, rare and held by one tree. Ids are listed in a random order.
TreeSet hand_made(std::size_t n, std::uint32_t pendant, std::size_t pool, bool lengths,
                  std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  TreeSet set;
  set.trees.resize(n);
  std::vector<std::vector<std::uint32_t>> held(n);
  for (std::size_t j = 0; j < pool; ++j) {
    const auto column = static_cast<std::uint32_t>(pendant + j);
    const std::size_t kind = j % 4;
    const std::size_t lone = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    const double p = kind == 1 ? 0.6 : kind == 2 ? std::min(1.0, 3.0 / static_cast<double>(n)) : 0;
    for (std::size_t t = 0; t < n; ++t) {
      const bool holds = kind == 0 || (kind == 3 && t == lone) ||
                         ((kind == 1 || kind == 2) && std::bernoulli_distribution(p)(rng));
      if (holds) held[t].push_back(column);
    }
  }
  std::uniform_real_distribution<double> length(0.0, 2.0);
  for (std::size_t t = 0; t < n; ++t) {
    std::shuffle(held[t].begin(), held[t].end(), rng);
    InternedTree& tree = set.trees[t];
    tree.pendant = pendant;
    tree.ids = held[t];
    if (lengths) {
      for (std::size_t k = 0; k < pendant + tree.ids.size(); ++k) tree.lengths.push_back(length(rng));
    }
  }
  set.support = count_support(set.trees, pendant + pool);
  return set;
}

DistanceInput input_of(const TreeSet& set, bool owned) {
  if (owned) {
    return DistanceInput{OwnedOrLent<InternedTree>::owned(set.trees),
                         OwnedOrLent<std::uint32_t>::owned(set.support)};
  }
  return DistanceInput{OwnedOrLent<InternedTree>::lent(set.trees),
                       OwnedOrLent<std::uint32_t>::lent(set.support)};
}

// The matrix of one metric as doubles (RF cells converted), with the pair count it reported.
struct Outcome {
  std::vector<std::uint8_t> bytes;
  std::vector<double> cells;
  std::uint64_t progress = 0;
};

template <class Cell>
Outcome outcome_of(const ZeroedArray<Cell>& matrix, std::uint64_t progress) {
  Outcome run;
  run.bytes.resize(matrix.size() * sizeof(Cell));
  if (!matrix.empty()) std::memcpy(run.bytes.data(), matrix.data(), run.bytes.size());
  for (Cell c : matrix) run.cells.push_back(static_cast<double>(c));
  run.progress = progress;
  return run;
}

template <class Cell>
using EntryInto = void (*)(DistanceInput, PairCounter&, std::span<Cell>);
template <class Cell>
using ThresholdInto = void (*)(DistanceInput, PairCounter&, std::uint32_t, std::span<Cell>);

// The destination forms must write every cell whatever it held: the cells start as garbage.
template <class Cell>
Outcome into_garbage(DistanceInput input, std::uint32_t m, EntryInto<Cell> entry,
                     ThresholdInto<Cell> with_threshold) {
  const std::uint64_t n = input.trees.size();
  std::vector<Cell> cells(n * n);
  if (!cells.empty()) std::memset(cells.data(), 0xA5, cells.size() * sizeof(Cell));
  PairCounter progress{0};
  if (m == 0) {
    entry(std::move(input), progress, cells);
  } else {
    with_threshold(std::move(input), progress, m, cells);
  }
  Outcome run;
  run.bytes.resize(cells.size() * sizeof(Cell));
  if (!cells.empty()) std::memcpy(run.bytes.data(), cells.data(), run.bytes.size());
  for (Cell c : cells) run.cells.push_back(static_cast<double>(c));
  run.progress = progress.load();
  return run;
}

Outcome compute_into(Metric metric, DistanceInput input, std::uint32_t m) {
  switch (metric) {
    case Metric::rf:
      return into_garbage<std::uint32_t>(std::move(input), m, &compute_rf_distances,
                                         &rf_distances_with_threshold);
    case Metric::kf:
      return into_garbage<double>(std::move(input), m, &compute_kf_distances,
                                  &kf_distances_with_threshold);
    case Metric::wrf:
      return into_garbage<double>(std::move(input), m, &compute_wrf_distances,
                                  &wrf_distances_with_threshold);
  }
  return {};
}

// m = 0 means the public entry with the thresholds of the settings.
Outcome compute(Metric metric, DistanceInput input, std::uint32_t m) {
  PairCounter progress{0};
  switch (metric) {
    case Metric::rf: {
      const auto matrix = m == 0 ? test::rf_distances(std::move(input), progress)
                                 : test::rf_distances_at(std::move(input), progress, m);
      return outcome_of(matrix, progress.load());
    }
    case Metric::kf: {
      const auto matrix = m == 0 ? test::kf_distances(std::move(input), progress)
                                 : test::kf_distances_at(std::move(input), progress, m);
      return outcome_of(matrix, progress.load());
    }
    case Metric::wrf: {
      const auto matrix = m == 0 ? test::wrf_distances(std::move(input), progress)
                                 : test::wrf_distances_at(std::move(input), progress, m);
      return outcome_of(matrix, progress.load());
    }
  }
  return {};
}

void expect_matches_reference(Metric metric, const Outcome& run,
                              const test::ReferenceMatrices& want, std::size_t n) {
  ASSERT_EQ(run.cells.size(), n * n);
  for (std::size_t i = 0; i < n * n; ++i) {
    const std::size_t r = i / n, t = i % n;
    if (metric == Metric::rf) {
      ASSERT_EQ(run.cells[i], want.rf[i]) << "pair " << r << "," << t;
    } else if (metric == Metric::wrf) {
      ASSERT_TRUE(test::weighted_close(run.cells[i], want.wrf[i], want.norm_wrf[i], false))
          << "pair " << r << "," << t << ": " << run.cells[i] << " vs " << want.wrf[i];
    } else {
      ASSERT_TRUE(test::weighted_close(run.cells[i], want.kf[i], want.norm_kf[i], true))
          << "pair " << r << "," << t << ": " << run.cells[i] << " vs " << want.kf[i];
    }
  }
}

class ThreadCountGuard {
 public:
  ~ThreadCountGuard() { parallel::set_thread_count_for_testing(8); }
};

// ---------------------------------------------------------------------------------------------

struct HandMadeCase {
  const char* name;
  std::size_t n;
  std::uint32_t pendant;
  std::size_t pool;
};

void PrintTo(const HandMadeCase& c, std::ostream* os) { *os << c.name; }

class HandMadeSets : public testing::TestWithParam<HandMadeCase> {};

// Dense thresholds from "everything slotted is dense" to "nothing is dense", each run at 1, 2
// and 8 threads with owned and with lent input, into a matrix of the entry's own and into a
// caller's buffer of garbage: every run matches the reference, and the runs of one threshold
// are byte-identical.
TEST_P(HandMadeSets, MatchReferenceAtEveryThresholdThreadCountAndOwnership) {
  const HandMadeCase& tc = GetParam();
  ThreadCountGuard guard;
  for (const Metric metric : {Metric::rf, Metric::kf, Metric::wrf}) {
    SCOPED_TRACE(metric_name(metric));
    const TreeSet set = hand_made(tc.n, tc.pendant, tc.pool, metric != Metric::rf, tc.n + tc.pool);
    const test::ReferenceMatrices want = test::reference_matrices(test::column_sets(set.trees));
    const auto n32 = static_cast<std::uint32_t>(tc.n);
    std::vector<std::uint32_t> thresholds = {0, 2, std::max(2u, n32 / 3), std::max(2u, n32)};
    if (metric != Metric::rf) thresholds.push_back(n32 + 5);
    for (const std::uint32_t m : thresholds) {
      SCOPED_TRACE(testing::Message() << "m = " << m);
      std::vector<std::uint8_t> first;
      for (const std::size_t threads : {1, 2, 8}) {
        parallel::set_thread_count_for_testing(threads);
        for (const bool owned : {true, false}) {
          for (const bool into : {false, true}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, owned " << owned
                                            << ", into a given buffer " << into);
            const Outcome run = into ? compute_into(metric, input_of(set, owned), m)
                                     : compute(metric, input_of(set, owned), m);
            expect_matches_reference(metric, run, want, tc.n);
            EXPECT_EQ(run.progress, tc.n * (tc.n - 1) / 2);
            if (first.empty()) first = run.bytes;
            EXPECT_TRUE(run.bytes == first) << "bytes differ from the first run";
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, HandMadeSets,
    testing::Values(HandMadeCase{"two_trees", 2, 0, 9}, HandMadeCase{"nine_trees", 9, 5, 30},
                    HandMadeCase{"forty_trees_wide_rows", 40, 20, 400},
                    // Mirror bands of 64 rows, the last one partial.
                    HandMadeCase{"three_hundred_trees", 300, 10, 120}),
    [](const testing::TestParamInfo<HandMadeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(Entries, LentInputIsUnchangedAfterTheCall) {
  const TreeSet set = hand_made(37, 6, 50, true, 3);
  for (const Metric metric : {Metric::rf, Metric::kf, Metric::wrf}) {
    const TreeSet before = set;
    (void)compute(metric, input_of(set, false), 0);
    ASSERT_EQ(set.support, before.support);
    for (std::size_t t = 0; t < set.trees.size(); ++t) {
      EXPECT_EQ(set.trees[t].ids, before.trees[t].ids);
      EXPECT_EQ(set.trees[t].lengths, before.trees[t].lengths);
      EXPECT_EQ(set.trees[t].pendant, before.trees[t].pendant);
    }
  }
}

TEST(Entries, NoTreesGiveAnEmptyMatrixAndOneTreeOneZeroCell) {
  for (const Metric metric : {Metric::rf, Metric::kf, Metric::wrf}) {
    for (const bool owned : {true, false}) {
      EXPECT_TRUE(compute(metric, input_of(TreeSet{}, owned), 0).cells.empty());
      const Outcome one = compute(metric, input_of(hand_made(1, 3, 4, metric != Metric::rf, 1), owned), 0);
      ASSERT_EQ(one.bytes.size(), metric == Metric::rf ? 4u : 8u);
      EXPECT_TRUE(std::all_of(one.bytes.begin(), one.bytes.end(), [](auto b) { return b == 0; }));
      EXPECT_EQ(one.progress, 0u);
    }
  }
}

TreeSet from_ids(std::vector<std::vector<std::uint32_t>> ids, std::uint32_t pendant,
                 std::size_t columns, bool lengths) {
  TreeSet set;
  for (auto& list : ids) {
    InternedTree tree;
    tree.pendant = pendant;
    tree.ids = std::move(list);
    if (lengths) {
      for (std::size_t k = 0; k < pendant + tree.ids.size(); ++k) {
        tree.lengths.push_back(0.125 * static_cast<double>(k % 7 + 1));
      }
    }
    set.trees.push_back(std::move(tree));
  }
  set.support = count_support(set.trees, columns);
  return set;
}

// Identical trees give exactly +0.0, whichever columns are dense (m = 2: all slotted, m = n + 1:
// none) and with columns that only one tree holds elsewhere in the set.
TEST(Entries, IdenticalTreesAreExactlyPositiveZero) {
  const std::vector<std::uint32_t> shared = {9, 4, 6, 11, 5, 7, 8, 10, 12, 13};
  TreeSet set = from_ids({shared, shared, {4, 14, 15}, shared}, 4, 16, true);
  for (const Metric metric : {Metric::kf, Metric::wrf}) {
    for (const std::uint32_t m : {0u, 2u, 5u}) {
      const Outcome run = compute(metric, input_of(set, true), m);
      for (const auto& [r, t] : {std::pair{0, 1}, {1, 3}, {3, 0}}) {
        const double cell = run.cells[r * 4 + t];
        EXPECT_EQ(cell, 0.0);
        EXPECT_FALSE(std::signbit(cell)) << metric_name(metric) << " m = " << m;
      }
    }
  }
}

// A pair sharing more than half of its splits makes the kernel's difference wrap below zero,
// dense (m = 2) and sparse (m = n).
TEST(Entries, RfPairSharingMostSplitsWrapsBackToTheExactDistance) {
  const std::vector<std::uint32_t> a = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::uint32_t> b = a;
  b.push_back(10);
  const TreeSet set = from_ids({a, b, {11}}, 0, 12, false);
  for (const std::uint32_t m : {2u, 3u}) {
    const Outcome run = compute(Metric::rf, input_of(set, false), m);
    EXPECT_EQ(run.cells[0 * 3 + 1], 1.0);
    EXPECT_EQ(run.cells[1 * 3 + 0], 1.0);
    EXPECT_EQ(run.cells[0 * 3 + 2], 11.0);
    EXPECT_EQ(run.cells[1 * 3 + 2], 12.0);
  }
}

// One NaN length makes its tree's norm NaN: every off-diagonal cell of its row and column is
// +0.0, whether the NaN sits on a dense, a sparse or a one-tree column; other cells are untouched.
TEST(Entries, NanLengthZeroesItsTreesRowAndColumn) {
  for (const std::size_t nan_at : {std::size_t{0}, std::size_t{7}, std::size_t{20}}) {
    TreeSet set = hand_made(12, 5, 24, true, 11);
    InternedTree& tree = set.trees[4];
    tree.lengths[std::min(nan_at, tree.lengths.size() - 1)] = std::nan("");
    for (const Metric metric : {Metric::kf, Metric::wrf}) {
      for (const std::uint32_t m : {2u, 6u, 13u}) {
        const Outcome run = compute(metric, input_of(set, false), m);
        for (std::size_t t = 0; t < 12; ++t) {
          for (const double cell : {run.cells[4 * 12 + t], run.cells[t * 12 + 4]}) {
            EXPECT_EQ(cell, 0.0);
            EXPECT_FALSE(std::signbit(cell));
          }
        }
        EXPECT_FALSE(std::isnan(run.cells[1 * 12 + 2]));
        EXPECT_GT(run.cells[1 * 12 + 2], 0.0);
      }
    }
  }
}

// A support above the trees that hold the column (what colliding split keys can produce)
// leaves its posting run short, the unfilled places out of tree order; the kernels would then
// write before the diagonal, into cells that another task mirrors. The computation aborts.
TEST(Entries, PostingRunShortOfItsSupportAborts) {
  for (const Metric metric : {Metric::rf, Metric::kf, Metric::wrf}) {
    TreeSet set = from_ids({{}, {}, {}, {0}, {}}, 0, 1, metric != Metric::rf);
    set.support = {3};  // held by tree 3 alone
    for (const bool into : {false, true}) {
      EXPECT_THROW((void)(into ? compute_into(metric, input_of(set, false), 5)
                               : compute(metric, input_of(set, false), 5)),
                   InternalError)
          << metric_name(metric);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Near-equal trees, where the norms minus twice the cross sum cancel: trees that differ in one
// column give the difference of its lengths in both weighted distances.

struct NearEqualCase {
  const char* name;
  std::vector<double> a;  // pendant lengths of tree A
  std::vector<double> b;  // and of tree B
  double lone;            // when not 0.0, each copy of B also holds a split of its own this long
  std::uint32_t m;        // dense threshold; 0: the settings
  double want;            // the KF and the WRF cell of A and B
};

constexpr std::uint32_t kNearTrees = 19;
constexpr std::uint32_t kAllSparse = kNearTrees + 1;

// A, B, A, B, ... so that the pair meets every position in the chunks, groups and blocks.
TreeSet alternating(const NearEqualCase& tc) {
  const auto pendant = static_cast<std::uint32_t>(tc.a.size());
  TreeSet set;
  for (std::uint32_t k = 0; k < kNearTrees; ++k) {
    InternedTree tree;
    tree.pendant = pendant;
    tree.lengths = k % 2 == 0 ? tc.a : tc.b;
    if (k % 2 == 1 && tc.lone != 0.0) {
      tree.ids.push_back(pendant + k);
      tree.lengths.push_back(tc.lone);
    }
    set.trees.push_back(std::move(tree));
  }
  set.support = count_support(set.trees, pendant + kNearTrees);
  return set;
}

std::vector<double> star(std::size_t leaves, std::size_t raised, double by) {
  std::vector<double> lengths(leaves, 1.0);
  lengths[raised] = 1.0 + by;
  return lengths;
}

void PrintTo(const NearEqualCase& c, std::ostream* os) { *os << c.name; }

class NearEqualPairs : public testing::TestWithParam<NearEqualCase> {};

// Within two units in the last place, exact copies +0.0, the NaN and infinity rules unchanged;
// the same bytes at 1, 2 and 8 threads with owned and with lent input, into a matrix of its own
// or a given one.
TEST_P(NearEqualPairs, ExactToRoundingAtEveryThreadCountAndOwnership) {
  const NearEqualCase& tc = GetParam();
  ThreadCountGuard guard;
  const TreeSet set = alternating(tc);
  for (const Metric metric : {Metric::kf, Metric::wrf}) {
    SCOPED_TRACE(metric_name(metric));
    std::vector<std::uint8_t> first;
    for (const std::size_t threads : {1, 2, 8}) {
      parallel::set_thread_count_for_testing(threads);
      for (const auto& [owned, into] : {std::pair{true, false}, {false, false}, {true, true}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, owned " << owned << ", into "
                                        << into);
        const Outcome run = into ? compute_into(metric, input_of(set, owned), tc.m)
                                 : compute(metric, input_of(set, owned), tc.m);
        for (std::uint32_t r = 0; r < kNearTrees; ++r) {
          for (std::uint32_t t = r + 1; t < kNearTrees; ++t) {
            const double cell = run.cells[r * kNearTrees + t];
            if ((r + t) % 2 == 1) {
              if (tc.want == 0.0 || std::isinf(tc.want)) {
                ASSERT_EQ(cell, tc.want) << "pair " << r << "," << t;
                ASSERT_FALSE(std::signbit(cell)) << "pair " << r << "," << t;
              } else {
                ASSERT_LE(std::fabs(cell - tc.want), 0x1p-51 * tc.want)
                    << "pair " << r << "," << t << ": " << cell;
              }
            } else if (r % 2 == 0 && std::isfinite(tc.a[0])) {
              ASSERT_EQ(cell, 0.0) << "copies " << r << "," << t;
              ASSERT_FALSE(std::signbit(cell)) << "copies " << r << "," << t;
            }
          }
        }
        if (first.empty()) first = run.bytes;
        EXPECT_TRUE(run.bytes == first) << "bytes differ from the first run";
      }
    }
  }
}

const double kInf = std::numeric_limits<double>::infinity();

const double kUlpAbove1e8 = std::nextafter(1e8, kInf);

INSTANTIATE_TEST_SUITE_P(
    Pairs, NearEqualPairs,
    testing::Values(
        NearEqualCase{"three_leaves_at_1e8_dense", {1e8, 1e8, 1e8}, {1e8, 1e8, 100000001.0}, 0.0,
                      2, 1.0},
        NearEqualCase{"three_leaves_at_1e8_sparse", {1e8, 1e8, 1e8}, {1e8, 1e8, 100000001.0},
                      0.0, kAllSparse, 1.0},
        NearEqualCase{"one_ulp_at_1e8_dense", {1e8, 1e8, 1e8}, {1e8, 1e8, kUlpAbove1e8}, 0.0, 2,
                      0x1p-26},
        NearEqualCase{"one_ulp_at_1e8_sparse", {1e8, 1e8, 1e8}, {1e8, 1e8, kUlpAbove1e8}, 0.0,
                      kAllSparse, 0x1p-26},
        NearEqualCase{"star_of_200_raised_by_1e-7_dense", star(200, 0, 0.0), star(200, 117, 1e-7),
                      0.0, 0, (1.0 + 1e-7) - 1.0},
        NearEqualCase{"star_of_200_raised_by_1e-7_sparse", star(200, 0, 0.0),
                      star(200, 117, 1e-7), 0.0, kAllSparse, (1.0 + 1e-7) - 1.0},
        NearEqualCase{"split_of_its_own_at_1e8", {1e8, 1e8, 1e8}, {1e8, 1e8, 1e8}, 1.0, 2, 1.0},
        NearEqualCase{"identical_dense", {1e8, 3e7, 12345.678}, {1e8, 3e7, 12345.678}, 0.0, 2,
                      0.0},
        NearEqualCase{"identical_sparse", {1e8, 3e7, 12345.678}, {1e8, 3e7, 12345.678}, 0.0,
                      kAllSparse, 0.0},
        NearEqualCase{"infinite_split_of_its_own_stays_infinite", {1.0, 1.0, 1.0},
                      {1.0, 1.0, 1.0}, kInf, 2, kInf},
        NearEqualCase{"shared_infinity_dense_is_zero", {1.0, 1.0, kInf}, {1.0, 1.0, kInf}, 0.0,
                      2, 0.0},
        NearEqualCase{"shared_infinity_sparse_is_zero", {1.0, 1.0, kInf}, {1.0, 1.0, kInf}, 0.0,
                      kAllSparse, 0.0},
        NearEqualCase{"nan_is_zero", {1.0, 1.0, 1.0}, {1.0, 1.0, std::nan("")}, 0.0, 2, 0.0}),
    [](const testing::TestParamInfo<NearEqualCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(Entries, BlockShiftIsTheLargestPowerOfTwoUpToFourTimesTheThreads) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 2}, {1, 2}, {2, 3}, {6, 4}, {8, 5}, {12, 5}, {16, 6}, {1000, 11}};
  for (const auto& [threads, shift] : cases) EXPECT_EQ(block_shift(threads), shift) << threads;
}

}  // namespace
}  // namespace kestrova
