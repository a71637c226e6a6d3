// The snapshot builder: tree indices in messages, when reading stops, and a Snapshot that does
// not depend on the thread count or the batch size.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "snapshot/snapshot.hpp"
#include "pool_test.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

// Lets a test watch a source that the builder takes over and releases.
class WatchedSource final : public TreeSource {
 public:
  // Holds the inner source by reference and forwards pull and has_parked_error to it. The pull
  // count stays readable on the inner source after the builder has destroyed this wrapper.
  WatchedSource(MemorySource& inner, bool& released) : inner_(inner), released_(released) {}
  // Setting the flag in the destructor is how a test sees that the builder let go of the source it
  // was handed.
  ~WatchedSource() override { released_ = true; }
  bool pull(SourceItem& into) override { return inner_.pull(into); }
  bool has_parked_error() const override { return inner_.has_parked_error(); }

 private:
  MemorySource& inner_;
  bool& released_;
};

// What one build reports: the result, how many pulls reached the source, and whether the source
// was destroyed.
struct BuildRun {
  Result<Snapshot> result;
  std::size_t pulls;
  bool released;
};

BuildRun run_build(std::vector<std::string> texts, BuildOptions options = {},
                   std::optional<std::size_t> error_at = std::nullopt,
                   const TranslateMap* map = nullptr) {
  // Used when no map is given, so the source always gets a map to read labels through.
  static const TranslateMap no_translation;
  MemorySource source(std::move(texts), map != nullptr ? map : &no_translation, error_at);
  bool released = false;
  Result<Snapshot> result =
      build_snapshot_from_iter(std::make_unique<WatchedSource>(source, released), options);
  // source lives in this frame and the wrapper only refers to it, so its pull count is still valid
  // after build_snapshot_from_iter has returned.
  return {std::move(result), source.pulls(), released};
}

// An empty snapshot still has one clade end, 0, so ends is compared with {0} rather than tested
// for emptiness.
bool is_empty_snapshot(const Snapshot& s) {
  return s.trees.empty() && s.clades.items.empty() &&
         s.clades.ends == std::vector<std::uint32_t>{0} && s.support.empty() &&
         s.leaf_names.empty();
}

// Random binary trees over leaves L0 .. L{n-1}, written with lengths k/4 so that sums are exact.
std::vector<std::string> random_trees(std::size_t count, std::size_t n_leaves, unsigned seed) {
  // A fixed seed gives the same texts on every call with the same arguments, which later tests
  // rely on when they build parts of one set twice.
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < n_leaves; ++i) {
      // Each leaf length is a whole number plus .25, for example L3:7.25, and inner lengths end in
      // .5. Both are exact in binary, so sums do not depend on their order.
      parts.push_back("L" + std::to_string(i) + ":" + std::to_string(rng() % 16) + ".25");
    }
    // Joins two random parts into a pair until three remain, which become a three-way root. For
    // example, 5 leaves need two joins to reach 3 parts.
    while (parts.size() > 3) {
      std::size_t a = rng() % parts.size();
      std::string first = std::move(parts[a]);
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(a));
      // b indexes the list after the erase, so the part taken out is never paired with itself.
      std::size_t b = rng() % parts.size();
      parts[b] = "(" + first + "," + parts[b] + "):" + std::to_string(rng() % 8) + ".5";
    }
    std::string text = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "," : "") + parts[i];
    texts.push_back(text + ");");
  }
  return texts;
}

using BuilderTest = PoolTest;

// Tree k of ten is faulty; whatever the batch size the message names k, and the builder stops
// after the batch that holds it: batches start at tree 1, so that is 1 + min((j+1)B, n) pulls.
TEST_F(BuilderTest, ReadingErrorNamesTreeIndexAndStopsAfterItsBatch) {
  // In message, the {} placeholder is replaced by the faulty tree's index before the comparison.
  struct Fault {
    std::string text;
    std::string message;  // {} for the tree index
  };
  const std::vector<Fault> faults = {
      {"((L0,L1),L2,(L3,L4)", "Failed to parse newick at index {}: the tree does not end in ';'"},
      {"((L0,L1),L2,L3);", "Tree {} has a different leaf set than tree 0. All trees must share "
                           "the same taxa."},
      {"((L0,L1),,L2,(L3,L4));", "Tree {} has an unnamed leaf. All leaves must be named."},
  };
  const std::size_t n = 10;
  for (const Fault& fault : faults) {
    for (std::uint64_t batch : {1u, 3u, 1000u}) {
      for (std::size_t k : {1u, 2u, 4u, 9u}) {
        std::vector<std::string> texts = random_trees(n, 5, 7);
        texts[k] = fault.text;
        BuildOptions options;
        options.batch_size = batch;
        BuildRun run = run_build(texts, options);
        SCOPED_TRACE(fault.text + " batch " + std::to_string(batch) + " k " + std::to_string(k));
        ASSERT_FALSE(run.result.has_value());
        std::string expected = fault.message;
        expected.replace(expected.find("{}"), 2, std::to_string(k));
        EXPECT_EQ(run.result.error(), expected);
        // Tree 0 is read alone, so batches start at tree 1. For batch 3 and k 4: (4 - 1) / 3 = 1,
        // the second batch covers trees 4 to 6, and pulls = 1 + min(6, 10) = 7. With batch 1000 it
        // is 1 + 10 = 11, the last pull being the one that finds the source empty.
        const std::size_t batch_index = (k - 1) / batch;
        EXPECT_EQ(run.pulls, 1 + std::min<std::size_t>((batch_index + 1) * batch, n));
        EXPECT_TRUE(run.released);
      }
    }
  }
}

// A parked error ends reading at once: the empty Snapshot, no pull after it, and it outranks a
// faulty tree pulled before it in the same batch.
TEST_F(BuilderTest, ParkedErrorEndsReadingWithTheEmptySnapshot) {
  struct Case {
    std::size_t error_at;
    std::optional<std::size_t> bad_tree;
    std::uint64_t batch;
    bool expect_message;
  };
  // error_at 0 parks the error on the very first pull, so tree 0 is never parsed. With batch 1000,
  // tree 1 and the parked error fall in the same batch and the parked error wins. With batch 1,
  // tree 1 fails on its own before pull 2.
  const Case cases[] = {
      {0, std::nullopt, 0, false}, {1, std::nullopt, 1, false}, {5, std::nullopt, 3, false},
      {5, std::nullopt, 0, false}, {2, 1, 1000, false},
      {2, 1, 1, true},  // tree 1 is parsed in a batch of its own before tree 2 is pulled
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts = random_trees(8, 6, 3);
    if (c.bad_tree) texts[*c.bad_tree] = "((L0,L1)";
    BuildOptions options;
    options.batch_size = c.batch;
    BuildRun run = run_build(texts, options, c.error_at);
    SCOPED_TRACE("error at " + std::to_string(c.error_at) + " batch " + std::to_string(c.batch));
    EXPECT_TRUE(run.released);
    if (c.expect_message) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(), "Failed to parse newick at index 1: the tree does not end in ';'");
      EXPECT_EQ(run.pulls, 2u);
      continue;
    }
    // A parked error ends the build with a value, the empty snapshot, not with an error. Reading
    // stops at the pull that reported it.
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_TRUE(is_empty_snapshot(run.result.value()));
    EXPECT_EQ(run.pulls, c.error_at + 1);
  }
}

TEST_F(BuilderTest, TreeZeroOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::optional<std::string> message;
    std::size_t trees;
    std::size_t pulls;
  };
  // The empty source takes one pull and one tree takes two, the extra pull finding the end. An
  // error in tree 0 stops after the first pull, so tree 1 is never read.
  const std::vector<Case> cases = {
      {"empty source", {}, std::nullopt, 0, 1},
      {"one tree", {"((A,B),C,(D,E));"}, std::nullopt, 1, 2},
      {"syntax error in tree 0",
       {"((A,B),C", "(A,B,C);"},
       "Failed to parse newick at index 0: the tree does not end in ';'",
       0,
       1},
      {"duplicate names in tree 0",
       {"((A,B),A,C);", "(A,B,C);"},
       "Tree 0 has duplicate leaf names. All leaf names must be unique.",
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions options;
    options.keep_clades = true;
    BuildRun run = run_build(c.texts, options);
    EXPECT_TRUE(run.released);
    EXPECT_EQ(run.pulls, c.pulls);
    if (c.message) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(), *c.message);
      continue;
    }
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    const Snapshot& s = run.result.value();
    EXPECT_EQ(s.trees.size(), c.trees);
    if (c.trees == 0) {
      EXPECT_TRUE(is_empty_snapshot(s));
    }
  }
}

TEST_F(BuilderTest, OneTreeSnapshotWithTranslatedNames) {
  TranslateMap map;
  // Maps labels 1 to 5 to t1 to t5 through the source's translation.
  for (const char* label : {"1", "2", "3", "4", "5"}) map.insert(label, std::string("t") + label);
  BuildOptions options;
  options.keep_clades = true;
  BuildRun run = run_build({"((5,1),3,(2,4));"}, options, std::nullopt, &map);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  const Snapshot& s = run.result.value();
  // The tree lists leaf 5 first, yet the names come out as t1 to t5, so the leaf numbering does
  // not follow the order leaves appear in tree 0.
  EXPECT_EQ(s.leaf_names, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  ASSERT_EQ(s.trees.size(), 1u);
  // The five leaves are counted as pendant, and the two inner pairs (5,1) and (2,4) are the tree's
  // two ids. Support then holds seven splits, each held by the one tree once.
  EXPECT_EQ(s.trees[0].pendant, 5u);
  EXPECT_EQ(s.trees[0].ids.size(), 2u);
  EXPECT_EQ(s.support, (std::vector<std::uint32_t>(7, 1)));
  EXPECT_EQ(s.clades.clade_count(), 7u);
}

// A 40-leaf tree has far more than one split, so the limit is passed early. With batches of 2 the
// build ends before all twelve trees are pulled.
TEST_F(BuilderTest, TooManySplitsEndsTheBuild) {
  BuildOptions options;
  options.max_splits = 1;
  options.batch_size = 2;
  BuildRun run = run_build(random_trees(12, 40, 5), options);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "Too many distinct splits for 32-bit split IDs.");
  EXPECT_TRUE(run.released);
  EXPECT_LT(run.pulls, 12u);
}

// The clade stores' limit on leaf numbers, lowered to the totals of a small tree set: a build
// that passes it is refused as soon as a batch would take the stores past it, before a later
// batch is read (a broken tree there never gets its say).
struct CladeLimitCase {
  const char* name;
  bool rooted;
  // The limit is the whole set's leaf numbers minus this value, and -1 selects one below tree 0's
  // own count.
  std::int64_t below_total;  // limit = the whole set's leaf numbers minus this; -1: tree 0's
  bool refused;
  bool broken_last;  // the last tree does not parse (it is in the last batch)
};

void PrintTo(const CladeLimitCase& c, std::ostream* os) { *os << c.name; }

class CladeLimit : public PoolTest, public ::testing::WithParamInterface<CladeLimitCase> {};

TEST_P(CladeLimit, RefusesTheBatchThatPassesIt) {
  const CladeLimitCase& c = GetParam();
  std::vector<std::string> texts = random_trees(20, 30, 3);
  BuildOptions options;
  options.rooted = c.rooted;
  options.keep_clades = true;
  options.batch_size = 4;
  // The totals come from separate builds with the default limit, counting the leaf numbers in the
  // clade store.
  auto leaf_numbers = [&](std::vector<std::string> part) {
    BuildRun run = run_build(std::move(part), options);
    EXPECT_TRUE(run.result.has_value());
    return run.result.has_value() ? run.result.value().clades.items.size() : 0;
  };
  const std::uint64_t tree_zero = leaf_numbers({texts[0]});
  const std::uint64_t total = leaf_numbers(texts);
  ASSERT_LT(tree_zero, total);
  // For example, below_total 0 sets the limit to total and passes, so reaching the limit exactly
  // is allowed. below_total 1 sets total - 1 and is refused.
  options.max_clade_leaves =
      c.below_total < 0 ? tree_zero - 1 : total - static_cast<std::uint64_t>(c.below_total);
  // A broken last tree shows the refusal comes first. Had its batch been parsed, the error would
  // be a parse message instead of the limit message.
  if (c.broken_last) texts.back() = "((L0,L1),";
  // The same outcome is required with one thread and with eight.
  for (std::size_t threads : {1u, 8u}) {
    parallel::set_thread_count_for_testing(threads);
    BuildRun run = run_build(texts, options);
    EXPECT_TRUE(run.released);
    if (!c.refused) {
      ASSERT_TRUE(run.result.has_value()) << run.result.error();
      EXPECT_EQ(run.result.value().clades.items.size(), total);
      continue;
    }
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              "Too many leaf numbers in the split table for 32-bit clade offsets.");
    if (c.broken_last) {
      // Fewer pulls than trees means the broken last tree was never pulled.
      EXPECT_LT(run.pulls, texts.size());
    }
    if (c.below_total < 0) {
      // With the limit below tree 0's own count, the build stops after the single pull of tree 0.
      EXPECT_EQ(run.pulls, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CladeLimit,
    ::testing::Values(CladeLimitCase{"unrooted_at_the_total", false, 0, false, false},
                      CladeLimitCase{"rooted_at_the_total", true, 0, false, false},
                      CladeLimitCase{"unrooted_one_below", false, 1, true, false},
                      CladeLimitCase{"rooted_half_way_before_a_broken_tree", true, 2000, true,
                                     true},
                      CladeLimitCase{"tree_zero_alone_past_it", false, -1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares bit patterns, so 0.0 and -0.0 differ here although == holds. Equal NaNs match only when
// their bits match.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

void expect_same_snapshot(const Snapshot& a, const Snapshot& b) {
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (std::size_t t = 0; t < a.trees.size(); ++t) {
    EXPECT_EQ(a.trees[t].ids, b.trees[t].ids) << "tree " << t;
    EXPECT_TRUE(same_bits(a.trees[t].lengths, b.trees[t].lengths)) << "tree " << t;
    EXPECT_EQ(a.trees[t].pendant, b.trees[t].pendant) << "tree " << t;
  }
  EXPECT_EQ(a.support, b.support);
  EXPECT_EQ(a.clades.items, b.clades.items);
  EXPECT_EQ(a.clades.ends, b.clades.ends);
  EXPECT_EQ(a.leaf_names, b.leaf_names);
}

// The reference is one thread with batch 1. Every other thread count and batch size, 0 included,
// must give a bit-identical snapshot for each flag set.
TEST_F(BuilderTest, SameSnapshotForEveryThreadCountAndBatchSize) {
  const std::vector<std::string> texts = random_trees(60, 70, 11);
  struct Flags {
    bool rooted, keep_lengths, keep_clades;
  };
  for (Flags flags : {Flags{false, true, true}, Flags{true, false, true}, Flags{false, false, false}}) {
    BuildOptions options;
    options.rooted = flags.rooted;
    options.keep_lengths = flags.keep_lengths;
    options.keep_clades = flags.keep_clades;
    parallel::set_thread_count_for_testing(1);
    options.batch_size = 1;
    BuildRun reference = run_build(texts, options);
    ASSERT_TRUE(reference.result.has_value()) << reference.result.error();
    ASSERT_EQ(reference.result.value().trees.size(), texts.size());
    for (std::size_t threads : {1u, 2u, 8u}) {
      parallel::set_thread_count_for_testing(threads);
      for (std::uint64_t batch : {1u, 2u, 7u, 0u}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + " batch " + std::to_string(batch) +
                     " rooted " + std::to_string(flags.rooted));
        options.batch_size = batch;
        BuildRun run = run_build(texts, options);
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        expect_same_snapshot(run.result.value(), reference.result.value());
      }
    }
  }
}

TEST(ParseBatchSize, FollowsTreeZerosSizeAndTheThreadCount) {
  struct Case {
    std::uint64_t threads, bytes, records, leaves, batch;
  };
  // The expected batch is the thread count times a per-thread count: 8 × 487 = 3896 in the first
  // case and 8 × 512 = 4096 at the cap. The last three cases never go below one tree per thread.
  const Case cases[] = {
      {8, 1000, 97, 50, 3896},      // b0 4304: 16 MiB / 34432 = 487 per thread
      {8, 200, 17, 10, 4096},       // capped at 4096 / 8 = 512 per thread
      {1, 39'000'000, 0, 0, 1},     // one tree already passes 16 MiB
      {0, 0, 0, 0, 4096},           // no threads reported counts as one; b0 0 counts as 1
      {5000, 10, 0, 0, 5000},       // more threads than 4096: one tree each
      {3, 16'777'216, 0, 0, 3},     // T above the limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_batch_size(c.threads, c.bytes, c.records, c.leaves), c.batch)
        << c.threads << " threads, " << c.bytes << " bytes";
  }
}

TEST_F(BuilderTest, DistanceInputOwnsOrBorrowsTheTreesAndSupport) {
  BuildOptions options;
  options.keep_clades = true;
  options.keep_lengths = true;
  BuildRun run = run_build(random_trees(9, 8, 2), options);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  Snapshot snapshot = std::move(run.result).value();

  // The lent input points into the snapshot's own vectors, so the snapshot must outlive it.
  DistanceInput lent = lend_distance_input(snapshot);
  EXPECT_FALSE(lent.trees.is_owned());
  EXPECT_FALSE(lent.support.is_owned());
  EXPECT_EQ(lent.trees.view().data(), snapshot.trees.data());
  EXPECT_EQ(lent.support.view().data(), snapshot.support.data());

  // Copies are taken before the move, since snapshot is left moved-from afterwards.
  const std::vector<std::uint32_t> support = snapshot.support;
  const std::vector<std::uint32_t> ids_of_last = snapshot.trees.back().ids;
  DistanceInput owned = snapshot_into_distance_input(std::move(snapshot));
  EXPECT_TRUE(owned.trees.is_owned());
  EXPECT_TRUE(owned.support.is_owned());
  ASSERT_EQ(owned.trees.size(), 9u);
  EXPECT_EQ(owned.trees.view().back().ids, ids_of_last);
  EXPECT_EQ(std::vector<std::uint32_t>(owned.support.view().begin(), owned.support.view().end()),
            support);
}

TEST_F(BuilderTest, DropSnapshotReleasesEveryList) {
  BuildOptions options;
  options.keep_clades = true;
  BuildRun run = run_build(random_trees(4, 6, 9), options);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  Snapshot snapshot = std::move(run.result).value();
  drop_snapshot(snapshot);
  EXPECT_TRUE(snapshot.trees.empty());
  // Zero capacity shows the memory was freed, not just cleared.
  EXPECT_EQ(snapshot.trees.capacity(), 0u);
  EXPECT_EQ(snapshot.clades.items.capacity(), 0u);
  EXPECT_EQ(snapshot.support.capacity(), 0u);
  EXPECT_EQ(snapshot.leaf_names.capacity(), 0u);
}

}  // namespace
}  // namespace kestrova
