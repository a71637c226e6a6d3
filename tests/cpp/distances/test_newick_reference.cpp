// Random Newick tree sets through the snapshot builder and the distance entries, against split
// sets taken straight from the generated trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "owned_results.hpp"
#include "reference.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/source.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

struct NewickCase {
  const char* name;
  bool rooted;
  std::size_t trees;
  std::size_t leaves;
  std::size_t root_degree;  // children of the root as written
};
// Failure output and test lists show the case by its name, not as raw bytes.
void PrintTo(const NewickCase& c, std::ostream* os) { *os << c.name; }

struct GeneratedSet {
  std::vector<std::string> texts;
  std::vector<test::SplitSet<std::vector<bool>>> splits;
};

// Most trees are small perturbations of one tree (so splits are shared at every support, dense
// and sparse), a few are drawn afresh (so some splits are held by one tree only).
GeneratedSet generate(const NewickCase& tc, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const test::RandomTree base = test::random_tree(tc.leaves, tc.root_degree, rng);
  GeneratedSet set;
  for (std::size_t i = 0; i < tc.trees; ++i) {
    const std::size_t kind = std::uniform_int_distribution<std::size_t>(0, 9)(rng);
    const test::RandomTree tree = kind == 0 ? test::random_tree(tc.leaves, tc.root_degree, rng)
                                            : test::perturbed(base, kind % 4, rng);
    set.texts.push_back(test::newick(tree));
    set.splits.push_back(test::leaf_set_splits(tree, tc.rooted));
  }
  return set;
}

Snapshot build(const GeneratedSet& set, bool rooted, bool lengths, bool clades,
               const TranslateMap& map) {
  BuildOptions options;
  options.rooted = rooted;
  options.keep_lengths = lengths;
  options.keep_clades = clades;
  Result<Snapshot> snapshot =
      build_snapshot_from_iter(std::make_unique<MemorySource>(set.texts, &map), options);
  if (!snapshot.has_value()) {
    ADD_FAILURE() << snapshot.error();
    return {};
  }
  return std::move(snapshot).value();
}

template <class Cell>
std::vector<std::uint8_t> bytes_of(const ZeroedArray<Cell>& matrix) {
  std::vector<std::uint8_t> bytes(matrix.size() * sizeof(Cell));
  if (!bytes.empty()) std::memcpy(bytes.data(), matrix.data(), bytes.size());
  return bytes;
}

class NewickSets : public testing::TestWithParam<NewickCase> {};

// RF from the plain and the clade-keeping builds (which adds the pendant columns), KF and WRF
// from the length-keeping builds; lent and owned input give the same bytes at 1 and 8 threads.
TEST_P(NewickSets, MatchTheSplitSetsOfTheGeneratedTrees) {
  const NewickCase& tc = GetParam();
  const GeneratedSet set = generate(tc, tc.trees * 131 + tc.leaves);
  const test::ReferenceMatrices want = test::reference_matrices(set.splits);
  const std::size_t n = tc.trees;
  const TranslateMap map;

  for (const bool clades : {false, true}) {
    SCOPED_TRACE(testing::Message() << "clades kept " << clades);
    std::vector<std::uint8_t> rf_first, kf_first, wrf_first;
    for (const std::size_t threads : {1, 8}) {
      parallel::set_thread_count_for_testing(threads);
      for (const bool owned : {false, true}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, owned " << owned);
        PairCounter progress{0};

        Snapshot rf_snapshot = build(set, tc.rooted, false, clades, map);
        ASSERT_EQ(rf_snapshot.trees.size(), n);
        const ZeroedArray<std::uint32_t> rf =
            owned ? test::rf_distances(snapshot_into_distance_input(std::move(rf_snapshot)),
                                         progress)
                  : test::rf_distances(lend_distance_input(rf_snapshot), progress);
        ASSERT_EQ(rf.size(), n * n);
        for (std::size_t i = 0; i < n * n; ++i) {
          ASSERT_EQ(rf[i], want.rf[i]) << "RF pair " << i / n << "," << i % n;
        }

        Snapshot weighted = build(set, tc.rooted, true, clades, map);
        const ZeroedArray<double> kf = test::kf_distances(lend_distance_input(weighted), progress);
        const ZeroedArray<double> wrf =
            owned ? test::wrf_distances(snapshot_into_distance_input(std::move(weighted)),
                                          progress)
                  : test::wrf_distances(lend_distance_input(weighted), progress);
        for (std::size_t i = 0; i < n * n; ++i) {
          ASSERT_TRUE(test::weighted_close(kf[i], want.kf[i], want.norm_kf[i], true))
              << "KF pair " << i / n << "," << i % n << ": " << kf[i] << " vs " << want.kf[i];
          ASSERT_TRUE(test::weighted_close(wrf[i], want.wrf[i], want.norm_wrf[i], false))
              << "WRF pair " << i / n << "," << i % n << ": " << wrf[i] << " vs " << want.wrf[i];
        }
        EXPECT_EQ(progress.load(), 3 * (n * (n - 1) / 2));

        if (rf_first.empty()) {
          rf_first = bytes_of(rf);
          kf_first = bytes_of(kf);
          wrf_first = bytes_of(wrf);
        }
        EXPECT_TRUE(bytes_of(rf) == rf_first);
        EXPECT_TRUE(bytes_of(kf) == kf_first);
        EXPECT_TRUE(bytes_of(wrf) == wrf_first);
      }
    }
  }
  parallel::set_thread_count_for_testing(8);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, NewickSets,
    testing::Values(NewickCase{"unrooted_small", false, 7, 5, 3},
                    NewickCase{"rooted_small", true, 9, 6, 2},
                    NewickCase{"unrooted_binary_root", false, 30, 9, 2},
                    NewickCase{"unrooted_sparse_columns", false, 300, 14, 3},
                    NewickCase{"rooted_sparse_columns", true, 280, 12, 2}),
    [](const testing::TestParamInfo<NewickCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
