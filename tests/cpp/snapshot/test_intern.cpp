// Sharded interning and column numbering: local ids, counts, clades, limits, and crafted keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "snapshot/intern.hpp"
#include "snapshot/snapshot.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

using Leaves = std::vector<std::uint32_t>;

// Leaf keys made as the reader makes them, so that hand-built trees carry realistic split keys.
struct Keys {
  std::vector<Key128> leaf;
  Key128 total;
};

// make_keys draws from the same SplitMix64 stream, hi then lo, that test_leaves checks
// generate_leaf_keys against, so key i here matches the reader's key i. Key i takes draws 2i+1 and
// 2i+2. keys.total XORs in every key; with n = 0 it stays as default-constructed.
Keys make_keys(std::uint32_t n) {
  std::uint64_t s = 0x243F6A8885A308D3ULL;
  auto draw = [&s] {
    s += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  Keys keys;
  for (std::uint32_t i = 0; i < n; ++i) {
    Key128 k;
    k.hi = draw();
    k.lo = draw();
    keys.leaf.push_back(k);
    // The total is what canonical_key compares a side against, so both sides of a split map to one
    // key.
    keys.total ^= k;
  }
  return keys;
}

// One record: leaf_order positions start to start+count-1, with the branch length stored for that
// clade.
struct Rec {
  std::uint32_t start;
  std::uint32_t count;
  double length;
};

// Records over a leaf order; each key is the XOR of its range's leaf keys, canonical for an
// unrooted split of two or more leaves.
ParsedTree make_tree(const Keys& keys, Leaves order, const std::vector<Rec>& recs, bool rooted) {
  ParsedTree tree;
  tree.leaf_order = std::move(order);
  for (const Rec& r : recs) {
    Key128 key;
    // The range walks positions, not leaf numbers. For example, with order {2, 0, 1, 3, 4}, start
    // 1 and count 2 XOR the keys of leaves 0 and 1.
    for (std::uint32_t i = r.start; i < r.start + r.count; ++i) key ^= keys.leaf[tree.leaf_order[i]];
    // Pendant records keep the raw leaf key even when unrooted. Rooted trees keep raw XORs,
    // because a clade and its complement differ there.
    if (!rooted && r.count != 1) key = canonical_key(key, keys.total);
    tree.entries.push_back(CladeEntry{key, r.length, r.start, r.count});
  }
  return tree;
}

// A random binary tree laid over one of a few leaf orders, so that trees share many splits.
struct TreeMaker {
  const Keys& keys;
  std::uint32_t n;
  bool rooted;
  std::uint64_t state = 99;

  // A 64-bit linear congruential step that returns the top 31 bits of the state. A TreeMaker built
  // with the same state yields the same trees.
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }

  void split(std::uint32_t lo, std::uint32_t hi, std::vector<Rec>& recs) {
    if (hi - lo > 1) {
      // mid falls in [lo+1, hi-1], so both halves get at least one leaf. For example, lo = 0 and
      // hi = 5 give mid 1 to 4.
      const std::uint32_t mid = lo + 1 + static_cast<std::uint32_t>(next() % (hi - lo - 1));
      split(lo, mid, recs);
      split(mid, hi, recs);
    }
    const std::uint32_t count = hi - lo;
    const bool root = count == n;
    // The whole set is never a record. Unrooted trees also drop any non-leaf clade of n-1 leaves.
    // With n = 24, a 23-leaf child of the root is skipped because its split is the 24th leaf's
    // pendant edge.
    if (root || (!rooted && count != 1 && count >= n - 1)) return;
    // Records come out in post-order, children before parents. Lengths are multiples of 0.25 from
    // 0 to 3.75.
    recs.push_back(Rec{lo, count, static_cast<double>(next() % 16) / 4.0});
  }

  ParsedTree make() {
    Leaves order(n);
    std::iota(order.begin(), order.end(), 0u);
    // variant picks 0, 1 or 2 shuffle passes. The swap positions depend only on i and v, so every
    // tree uses one of just three leaf orders, which makes splits recur across trees.
    const std::uint64_t variant = next() % 3;
    for (std::uint64_t v = 0; v < variant; ++v) {
      for (std::uint32_t i = n - 1; i > 0; --i) std::swap(order[i], order[(i * 7 + v) % (i + 1)]);
    }
    std::vector<Rec> recs;
    split(0, n, recs);
    ParsedTree tree = make_tree(keys, order, recs, rooted);
    // The two sides of an unrooted root are one split: keep the first record of a key.
    std::vector<CladeEntry> kept;
    // This linear search is fine for test sizes. Only an unrooted root with two children of two or
    // more leaves each yields two records with one canonical key.
    for (const CladeEntry& e : tree.entries) {
      auto same = std::find_if(kept.begin(), kept.end(),
                               [&](const CladeEntry& k) { return k.key == e.key; });
      if (same == kept.end()) {
        kept.push_back(e);
      } else {
        // The merged record's length is the sum of both root-side edges. For example, root
        // children of 2 and 22 leaves with lengths 0.5 and 1.25 become one record of length 1.75.
        same->length = e.length + same->length;
      }
    }
    tree.entries = kept;
    return tree;
  }
};

// The split limit is set after construction, so a test can make a shard full after a few splits.
SplitInterner make_interner(std::uint32_t n_leaves, InternFlags flags,
                            std::uint32_t max_splits = kMaxSplitsPerShard) {
  SplitInterner interner = new_split_interner(n_leaves, flags);
  interner.max_splits = max_splits;
  return interner;
}

void intern_in_batches(SplitInterner& interner, std::span<const ParsedTree> trees,
                       std::size_t batch) {
  // Trees go in consecutive spans of at most batch trees, and the last span may be short. For
  // example, 30 trees with batch 4 give seven batches of 4 and one of 2.
  for (std::size_t first = 0; first < trees.size(); first += batch) {
    const std::size_t count = std::min(trees.size() - first, batch);
    // A failed ASSERT here returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(intern_batch(interner, trees.subspan(first, count)).has_value());
  }
}

// What a shard holds before finish_interner consumes it.
struct ShardState {
  // Per shard: split keys by local id, clade sizes, tree counts, and the packed clade leaves with
  // their end offsets.
  std::vector<Key128> fingerprints;
  Leaves sizes, counts, clade_items, clade_ends;
  bool operator==(const ShardState&) const = default;
};

// Copies are taken so they can be compared after finish_interner consumes the interner.
std::vector<ShardState> shard_states(const SplitInterner& interner) {
  std::vector<ShardState> out;
  for (const auto& shard : interner.shards) {
    out.push_back({shard->fingerprints, shard->sizes, shard->counts, shard->clades.items,
                   shard->clades.ends});
  }
  return out;
}

Snapshot finish(SplitInterner interner) {
  // The empty braces pass default finishing options.
  Result<Snapshot> snapshot = finish_interner(std::move(interner), {});
  EXPECT_TRUE(snapshot.has_value());
  return std::move(snapshot).value();
}

void expect_same_snapshot(const Snapshot& a, const Snapshot& b) {
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (std::size_t t = 0; t < a.trees.size(); ++t) {
    // Ids, lengths and pendant count must match per tree, plus support and every clade, for two
    // snapshots to count as the same.
    EXPECT_EQ(a.trees[t].ids, b.trees[t].ids) << "tree " << t;
    EXPECT_EQ(a.trees[t].lengths, b.trees[t].lengths) << "tree " << t;
    EXPECT_EQ(a.trees[t].pendant, b.trees[t].pendant) << "tree " << t;
  }
  EXPECT_EQ(a.support, b.support);
  EXPECT_EQ(a.clades.items, b.clades.items);
  EXPECT_EQ(a.clades.ends, b.clades.ends);
}

TEST(Intern, SplitOfEveryTreeCountsEveryTreeWhateverTheBatch) {
  const Keys keys = make_keys(5);
  std::vector<ParsedTree> trees;
  for (std::uint32_t t = 0; t < 5; ++t) {
    // {0, 1} in every tree, written in different places; a second split that varies.
    const Leaves order = t % 2 ? Leaves{2, 0, 1, 3, 4} : Leaves{0, 1, 4, 3, 2};
    const std::uint32_t at = t % 2 ? 1 : 0;
    trees.push_back(make_tree(keys, order, {{at, 2, 1.0}, {t % 2 ? 0u : 2u, 3, 1.0}}, true));
  }
  // Batch sizes 1, 2 and 5 give 5 single batches, batches of 2, 2 and 1, or one batch. The count
  // must not depend on how trees meet in a batch.
  for (std::size_t batch : {1, 2, 5}) {
    // The flags are rooted, lengths not kept, clades kept, so raw XOR keys are compared.
    SplitInterner interner = make_interner(5, {true, false, true});
    intern_in_batches(interner, trees, batch);
    const Snapshot snapshot = finish(std::move(interner));
    std::size_t found = 0;
    for (std::size_t c = 0; c < snapshot.clades.clade_count(); ++c) {
      const auto clade = snapshot.clades.clade(c);
      if (Leaves(clade.begin(), clade.end()) == Leaves{0, 1}) {
        EXPECT_EQ(snapshot.support[c], 5u) << "batch " << batch;
        ++found;
      }
    }
    // Exactly one column holds {0, 1}, so the split was added once and counted in all five trees.
    EXPECT_EQ(found, 1u) << "batch " << batch;
  }
}

TEST(Intern, EitherSideOfABipartitionIsOneSplit) {
  const Keys keys = make_keys(5);
  std::vector<ParsedTree> trees;
  // Tree 0 writes the split as {0, 1}, length 7. Tree 1, over order {2, 3, 4, 0, 1}, writes it as
  // {2, 3, 4}, length 8. Both canonicalize to one key.
  trees.push_back(make_tree(keys, {0, 1, 2, 3, 4},
                            {{0, 1, 1}, {1, 1, 1}, {0, 2, 7}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}},
                            false));
  trees.push_back(make_tree(keys, {2, 3, 4, 0, 1},
                            {{0, 3, 8}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}},
                            false));
  SplitInterner interner = make_interner(5, {false, true, true});
  intern_in_batches(interner, trees, 2);
  const Snapshot snapshot = finish(std::move(interner));
  // Five pendant columns, one per leaf, then the one shared split, each in both trees.
  EXPECT_EQ(snapshot.support, (Leaves{2, 2, 2, 2, 2, 2}));
  ASSERT_EQ(snapshot.clades.clade_count(), 6u);
  const auto clade = snapshot.clades.clade(5);
  // The test expects the side without leaf 0, even though tree 0 wrote {0, 1}.
  EXPECT_EQ(Leaves(clade.begin(), clade.end()), (Leaves{2, 3, 4}));
  EXPECT_EQ(snapshot.trees[0].ids, Leaves{5});
  EXPECT_EQ(snapshot.trees[1].ids, Leaves{5});
  // Pendant lengths come first, indexed by leaf number, then the split's length from each tree's
  // own record.
  EXPECT_EQ(snapshot.trees[0].lengths, (std::vector<double>{1, 1, 1, 1, 1, 7}));
  EXPECT_EQ(snapshot.trees[1].lengths, (std::vector<double>{1, 1, 1, 1, 1, 8}));
}

class DeterminismTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeterminismTest, SameResultForEveryBatchSizeAndThreadCount) {
  const bool rooted = GetParam();
  const Keys keys = make_keys(24);
  // n = 24 with 30 trees from the default state 99, built once so that every configuration interns
  // identical input.
  TreeMaker maker{keys, 24, rooted};
  std::vector<ParsedTree> trees;
  for (int t = 0; t < 30; ++t) trees.push_back(maker.make());

  std::vector<ShardState> reference_shards;
  Snapshot reference;
  bool first = true;
  for (std::size_t threads : {1, 8}) {
    // Thread counts 1 and 8 times batch sizes 1, 4 and 30 give six runs.
    parallel::set_thread_count_for_testing(threads);
    for (std::size_t batch : {1, 4, 30}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", batch " + std::to_string(batch));
      SplitInterner interner = make_interner(24, {rooted, true, true});
      intern_in_batches(interner, trees, batch);
      std::vector<ShardState> shards = shard_states(interner);
      Snapshot snapshot = finish(std::move(interner));
      // The first run, 1 thread with batch 1, is the reference for the other five.
      if (first) {
        reference_shards = std::move(shards);
        reference = std::move(snapshot);
        first = false;
        continue;
      }
      // Shard contents must match too, so local ids, counts and clades cannot depend on arrival
      // order across threads or batches.
      EXPECT_TRUE(shards == reference_shards);
      expect_same_snapshot(snapshot, reference);
    }
  }
  // The trees share splits, and some shard holds more than one.
  EXPECT_LT(reference.support.size(), 24 + 30 * 22u);
  // Columns from 24 on are shard splits. A support above 1 there is a split seen in more than one
  // tree.
  EXPECT_TRUE(std::any_of(reference.support.begin() + 24, reference.support.end(),
                          [](std::uint32_t s) { return s > 1; }));
  EXPECT_TRUE(std::any_of(reference_shards.begin(), reference_shards.end(),
                          [](const ShardState& s) { return s.fingerprints.size() > 1; }));
}

INSTANTIATE_TEST_SUITE_P(Trees, DeterminismTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rooted" : "unrooted"; });

struct FlagCase {
  const char* name;
  bool keep_lengths;
  bool keep_clades;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class ColumnNumbering : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ColumnNumbering, PendantColumnsThenShardsByLocalId) {
  const FlagCase& c = GetParam();
  const std::uint32_t n = 12;
  const Keys keys = make_keys(n);
  // Seed 7 gives trees other than the determinism test's, and all are unrooted.
  TreeMaker maker{keys, n, false, 7};
  std::vector<ParsedTree> trees;
  for (int t = 0; t < 9; ++t) trees.push_back(maker.make());
  // A star tree: no split but its pendant edges, its leaves written out of order.
  Leaves star_order{5, 0, 11, 3, 1, 2, 4, 6, 7, 8, 9, 10};
  std::vector<Rec> star;
  for (std::uint32_t i = 0; i < n; ++i) star.push_back({i, 1, 1.0 + i});
  trees.push_back(make_tree(keys, star_order, star, false));

  // The flags are unrooted, then this case's length and clade flags.
  SplitInterner interner = make_interner(n, {false, c.keep_lengths, c.keep_clades});
  intern_in_batches(interner, trees, 4);
  const std::vector<ShardState> shards = shard_states(interner);
  std::vector<Leaves> packed;
  // Packed ids are read before finish_interner rewrites them into columns.
  for (const InternedTree& tree : interner.trees) packed.push_back(tree.ids);
  Snapshot snapshot = finish(std::move(interner));

  // Pendant columns exist only when lengths or clades are kept. With plain_rf they drop out and
  // splits start at column 0.
  const std::uint32_t pendant = c.keep_lengths || c.keep_clades ? n : 0;
  std::vector<std::uint32_t> base(kShardCount);
  std::uint32_t columns = pendant;
  for (std::size_t s = 0; s < kShardCount; ++s) {
    // A shard's base is the pendant count plus the sizes of all lower shards. For example, 12
    // pendant columns, shard 0 holding 3 splits and shard 1 holding 2 give bases 12, 15 and 17.
    base[s] = columns;
    columns += static_cast<std::uint32_t>(shards[s].fingerprints.size());
    if (!c.keep_clades) {
      // Without kept clades, a shard's offsets stay at the single leading 0.
      EXPECT_EQ(shards[s].clade_ends, Leaves{0}) << "shard " << s;
    }
  }

  ASSERT_EQ(snapshot.support.size(), columns);
  // Every tree, the star included, has one record for every leaf, so each pendant column's support
  // is the tree count, 10.
  for (std::uint32_t p = 0; p < pendant; ++p) EXPECT_EQ(snapshot.support[p], trees.size());
  for (std::size_t s = 0; s < kShardCount; ++s) {
    for (std::size_t k = 0; k < shards[s].counts.size(); ++k) {
      EXPECT_EQ(snapshot.support[base[s] + k], shards[s].counts[k]);
    }
  }

  std::uint32_t lowest = UINT32_MAX;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const InternedTree& tree = snapshot.trees[t];
    const ParsedTree& parsed = trees[t];
    EXPECT_EQ(tree.pendant, pendant);
    std::vector<std::uint32_t> nonleaf;
    for (std::uint32_t r = 0; r < parsed.entries.size(); ++r) {
      // Ids exist only for non-leaf records, in record order, so tree.ids[k] belongs to the k-th
      // non-leaf record.
      if (parsed.entries[r].leaf_count != 1) nonleaf.push_back(r);
    }
    ASSERT_EQ(tree.ids.size(), nonleaf.size());
    for (std::size_t k = 0; k < nonleaf.size(); ++k) {
      // The id of record nonleaf[k] is its split's column: its shard's base plus its local id.
      const CladeEntry& record = parsed.entries[nonleaf[k]];
      const std::uint32_t s = shard_byte(record.key);
      // A packed id keeps the shard in its low byte and the local id above it. For example, local
      // 2 in shard 3 packs to 515, and with base[3] = 40 it becomes column 42.
      EXPECT_EQ(packed[t][k] & 0xFF, s);
      const std::uint32_t local = packed[t][k] >> 8;
      EXPECT_EQ(tree.ids[k], base[s] + local);
      EXPECT_EQ(shards[s].fingerprints.at(local), record.key);
      lowest = std::min(lowest, tree.ids[k]);
    }
    if (!c.keep_lengths) {
      EXPECT_TRUE(tree.lengths.empty());
      continue;
    }
    ASSERT_EQ(tree.lengths.size(), pendant + nonleaf.size());
    for (const CladeEntry& record : parsed.entries) {
      if (record.leaf_count == 1) {
        // Pendant lengths are stored by leaf number, looked up through the position the record
        // names.
        EXPECT_EQ(tree.lengths[parsed.leaf_order[record.leaf_start]], record.length);
      }
    }
    for (std::size_t k = 0; k < nonleaf.size(); ++k) {
      // Split lengths follow the pendant block in the same order as tree.ids.
      EXPECT_EQ(tree.lengths[pendant + k], parsed.entries[nonleaf[k]].length);
    }
  }
  EXPECT_EQ(lowest, pendant);  // the first split of the lowest shard that holds any

  const InternedTree& star_tree = snapshot.trees.back();
  EXPECT_TRUE(star_tree.ids.empty());
  if (c.keep_lengths) {
    // In star_order, position i holds length 1 + i. Leaf 0 is at position 1 and gets 2, leaf 5 is
    // at position 0 and gets 1, and leaf 11 is at position 2 and gets 3.
    EXPECT_EQ(star_tree.lengths,
              (std::vector<double>{2, 5, 6, 4, 7, 1, 8, 9, 10, 11, 12, 3}));
  }

  if (!c.keep_clades) {
    // Without kept clades the snapshot's clade table holds only its leading 0 offset.
    EXPECT_EQ(snapshot.clades.ends, Leaves{0});
    EXPECT_TRUE(snapshot.clades.items.empty());
    return;
  }
  // With clades kept there is one clade per column: each pendant column's single leaf, then each
  // shard's clades in local-id order.
  ASSERT_EQ(snapshot.clades.clade_count(), columns);
  for (std::uint32_t p = 0; p < pendant; ++p) {
    const auto clade = snapshot.clades.clade(p);
    EXPECT_EQ(Leaves(clade.begin(), clade.end()), Leaves{p});
  }
  for (std::size_t s = 0; s < kShardCount; ++s) {
    // clade_ends has one more entry than there are clades, so clade k spans ends[k] to ends[k+1].
    for (std::size_t k = 0; k + 1 < shards[s].clade_ends.size(); ++k) {
      const auto clade = snapshot.clades.clade(base[s] + k);
      const Leaves expected(shards[s].clade_items.begin() + shards[s].clade_ends[k],
                            shards[s].clade_items.begin() + shards[s].clade_ends[k + 1]);
      EXPECT_EQ(Leaves(clade.begin(), clade.end()), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, ColumnNumbering,
                         ::testing::Values(FlagCase{"plain_rf", false, false},
                                           FlagCase{"clades_only", false, true},
                                           FlagCase{"lengths_only", true, false},
                                           FlagCase{"lengths_and_clades", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys in one shard that the test picks itself, so a handful of splits fills a shard.
ParsedTree keyed_tree(std::vector<std::uint64_t> ids, std::uint64_t shard = 0) {
  ParsedTree tree;
  tree.leaf_order = {0, 1, 2, 3};
  for (std::uint64_t id : ids) {
    // hi puts the shard in the low byte, which shard_byte reads, and the id above it. Distinct ids
    // give distinct keys within one shard.
    tree.entries.push_back(CladeEntry{{id << 8 | shard, 0x1234 + id}, 1.0, 0, 2});
  }
  return tree;
}

// A refused batch leaves the shards holding part of it, so the interner takes no further use.
void expect_refuses_further_use(SplitInterner& interner, std::span<const ParsedTree> batch) {
  // Both the next batch and finishing must throw InternalError, not return an error status.
  EXPECT_THROW((void)intern_batch(interner, batch), InternalError);
  EXPECT_THROW((void)finish_interner(std::move(interner), {}), InternalError);
}

// The id lists of a shard are reused from batch to batch; a batch without a record in the shard
// must leave it as it was and give its trees no id from it.
TEST(Intern, ShardWithoutRecordsOfABatchIsUnchanged) {
  SplitInterner interner = make_interner(4, {true, false, true});
  // The first batch gives shard 0 ids 1 and 2 at local ids 0 and 1.
  ASSERT_TRUE(intern_batch(interner, std::vector{keyed_tree({1, 2})}).has_value());
  const std::vector<ShardState> before = shard_states(interner);

  // Three trees each hold only id 1 in shard 1, so shard 0 sees no record in this batch.
  ASSERT_TRUE(intern_batch(interner, std::vector(3, keyed_tree({1}, 1))).has_value());
  EXPECT_EQ(shard_states(interner)[0], before[0]);
  EXPECT_EQ(interner.shards[0]->table.size(), 2u);
  EXPECT_TRUE(interner.work.shard_ids[0].ids.empty());
  // There is one offset per tree of the batch plus a leading one, and all are 0 because no tree
  // has an id in shard 0.
  EXPECT_EQ(interner.work.shard_ids[0].tree_offsets, (std::vector<std::uint64_t>{0, 0, 0, 0}));
  ASSERT_EQ(interner.trees.size(), 4u);
  // Tree 0's ids are shard 0, locals 0 and 1. Each later tree holds shard 1, local 0.
  EXPECT_EQ(interner.trees[0].ids, (Leaves{0 << 8, 1 << 8}));
  for (std::size_t t = 1; t < 4; ++t) EXPECT_EQ(interner.trees[t].ids, Leaves{0 << 8 | 1});
}

TEST(Intern, FullShardCountsKnownSplitsAndRefusesNewOnes) {
  // A limit of 3 splits per shard fills shard 0 with the first tree's three ids.
  SplitInterner interner = make_interner(4, {true, false, true}, 3);
  ASSERT_TRUE(intern_batch(interner, std::vector{keyed_tree({1, 2, 3})}).has_value());
  ASSERT_TRUE(
      intern_batch(interner, std::vector{keyed_tree({1, 3}), keyed_tree({3})}).has_value());
  // Local ids 0, 1 and 2 are ids 1, 2 and 3. Their counts are 1+1, 1+0 and 1+1+1, so known splits
  // are still counted in a full shard.
  EXPECT_EQ(interner.shards[0]->counts, (Leaves{2, 1, 3}));

  const std::vector<ParsedTree> third{keyed_tree({2}), keyed_tree({1, 4})};
  // Id 2 is known, but id 4 in the second tree would be a fourth split, so the whole batch fails.
  Status status = intern_batch(interner, third);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Too many distinct splits for 32-bit split IDs.");
  // Neither tree of the refused batch is added, and the shard keeps its three splits and clades.
  EXPECT_EQ(interner.trees.size(), 3u);
  EXPECT_EQ(interner.shards[0]->fingerprints.size(), 3u);
  EXPECT_EQ(interner.shards[0]->clades.clade_count(), 3u);
  expect_refuses_further_use(interner, third);
}

// The limit counts the one-leaf clades of the pendant columns and every shard's clades. A batch
// that would pass it stores none of its clades and leaves the tree list as it was; one that
// reaches it exactly is taken.
struct CladeLimitCase {
  const char* name;
  // The full set's total is 24 pendant leaf numbers plus every shard clade leaf of all eight
  // trees.
  std::uint64_t below_total;  // the limit: the whole set's leaf numbers minus this
};

void PrintTo(const CladeLimitCase& c, std::ostream* os) { *os << c.name; }

class BatchCladeLimit : public ::testing::TestWithParam<CladeLimitCase> {};

TEST_P(BatchCladeLimit, RefusesTheBatchBeforeStoringItsClades) {
  const Keys keys = make_keys(24);
  TreeMaker maker{keys, 24, false};
  std::vector<ParsedTree> trees;
  for (int t = 0; t < 8; ++t) trees.push_back(maker.make());
  const std::span<const ParsedTree> first_half = std::span(trees).first(4);
  const std::span<const ParsedTree> second_half = std::span(trees).subspan(4);
  SplitInterner reference = make_interner(24, {false, false, true});
  intern_in_batches(reference, first_half, 4);
  // shard_clade_leaves is the running count of leaf numbers stored in shard clades, read after
  // each half.
  const std::uint64_t first = reference.shard_clade_leaves;
  intern_in_batches(reference, second_half, 4);
  const std::uint64_t both = reference.shard_clade_leaves;
  ASSERT_LT(first, both);

  SplitInterner interner = make_interner(24, {false, false, true});
  // The limit adds 24 for the pendant one-leaf clades, which are counted even though they are kept
  // in no shard.
  interner.max_clade_leaves = 24 + both - GetParam().below_total;
  intern_in_batches(interner, first_half, 4);
  const std::vector<ShardState> before = shard_states(interner);
  Status status = intern_batch(interner, second_half);
  // A limit equal to the total is met exactly and accepted, with all eight trees added.
  if (GetParam().below_total == 0) {
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(interner.shard_clade_leaves, both);
    EXPECT_EQ(interner.trees.size(), 8u);
    return;
  }
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Too many leaf numbers in the split table for 32-bit clade offsets.");
  // On refusal, the tree list, the leaf count and every shard's clade storage stay at their
  // first-half values.
  EXPECT_EQ(interner.trees.size(), 4u);
  EXPECT_EQ(interner.shard_clade_leaves, first);
  const std::vector<ShardState> after = shard_states(interner);
  for (std::size_t s = 0; s < kShardCount; ++s) {
    EXPECT_EQ(after[s].clade_items, before[s].clade_items) << "shard " << s;
    EXPECT_EQ(after[s].clade_ends, before[s].clade_ends) << "shard " << s;
  }
  expect_refuses_further_use(interner, second_half);
}

INSTANTIATE_TEST_SUITE_P(Limits, BatchCladeLimit,
                         ::testing::Values(CladeLimitCase{"one_below_the_total", 1},
                                           CladeLimitCase{"at_the_total", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Intern, PerIdListsGrowByHalfTheirLengthAtLeastSixteen) {
  std::vector<std::uint64_t> ids(50);
  std::iota(ids.begin(), ids.end(), 1u);
  // Rooted, with no lengths or clades kept, so only the per-split lists grow here.
  SplitInterner interner = make_interner(4, {true, false, false});
  ASSERT_TRUE(intern_batch(interner, std::vector{keyed_tree(ids)}).has_value());
  const SplitShard& shard = *interner.shards[0];
  // 16, then 16 + 16, 32 + 16, 48 + 24.
  EXPECT_EQ(shard.fingerprints.size(), 50u);
  // Growth stops at 72 because 72 holds all 50 splits. The sizes and counts lists grow in step
  // with the keys.
  EXPECT_EQ(shard.fingerprints.capacity(), 72u);
  EXPECT_EQ(shard.sizes.capacity(), 72u);
  EXPECT_EQ(shard.counts.capacity(), 72u);
}

TEST(Intern, CraftedCollidingKeysStayInBounds) {
  const Keys keys = make_keys(5);
  const Key128 shared{0xABCDEF00ULL, 77};
  // with_key overwrites the key of record r only, leaving its leaf range and size as built.
  auto with_key = [&](ParsedTree tree, std::size_t r) {
    tree.entries.at(r).key = shared;
    return tree;
  };
  // The five pendant records take indices 0 to 4, so added splits are records 5 and 6.
  const std::vector<Rec> pendants{{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}};
  auto tree_with = [&](std::vector<Rec> splits) {
    std::vector<Rec> recs = pendants;
    recs.insert(recs.end(), splits.begin(), splits.end());
    return make_tree(keys, {0, 1, 2, 3, 4}, recs, false);
  };
  std::vector<ParsedTree> trees;
  // One tree with two records of one key and size; the next tree's different leaf set shares
  // that key and size; then the same key with another size.
  trees.push_back(with_key(with_key(tree_with({{0, 2, 1}, {2, 2, 1}}), 5), 6));
  trees.push_back(with_key(tree_with({{3, 2, 1}}), 5));
  // {0, 1, 2, 3} has size 4 under the same key, and it ends up in a separate column.
  trees.push_back(with_key(tree_with({{0, 4, 1}}), 5));
  for (std::size_t batch : {1, 3}) {
    SplitInterner interner = make_interner(5, {false, true, true});
    intern_in_batches(interner, trees, batch);
    const Snapshot snapshot = finish(std::move(interner));
    // Five pendant columns plus two split columns: the shared key at size 2 and at size 4.
    ASSERT_EQ(snapshot.support.size(), 7u);
    // Both records of tree 0 map to column 5, so that tree counts it twice.
    EXPECT_EQ(snapshot.trees[0].ids, (Leaves{5, 5}));
    EXPECT_EQ(snapshot.trees[1].ids, Leaves{5});
    EXPECT_EQ(snapshot.trees[2].ids, Leaves{6});
    EXPECT_EQ(snapshot.support[5], 3u);  // more than the tree count: left to the distance checks
    const auto clade = snapshot.clades.clade(5);
    // The first record is {0, 1}. The stored clade is its complement, {2, 3, 4}, and the later
    // leaf sets {2, 3} and {3, 4} are ignored.
    EXPECT_EQ(Leaves(clade.begin(), clade.end()), (Leaves{2, 3, 4}));  // from the first record
  }
}

struct BrokenCase {
  const char* name;
  InternFlags flags;
  ParsedTree tree;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenRecords : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenRecords, AbortTheCall) {
  SplitInterner interner = make_interner(4, GetParam().flags);
  // Each case is a single tree with one bad record, over four leaves.
  const std::vector<ParsedTree> batch{GetParam().tree};
  EXPECT_THROW((void)intern_batch(interner, batch), InternalError);
  // The call throws before any tree is added.
  EXPECT_TRUE(interner.trees.empty());
  expect_refuses_further_use(interner, batch);
}

ParsedTree broken(Leaves order, std::vector<CladeEntry> entries) {
  ParsedTree tree;
  tree.leaf_order = std::move(order);
  tree.entries = std::move(entries);
  return tree;
}

// The four cases are: a range from position 3 of length 2 running past four positions, a clade of
// 5 leaves in a 4-leaf set, a pendant at position 4, and a pendant whose leaf 9 lies past the four
// pendant columns. The last two keep lengths, so pendant records are checked.
INSTANTIATE_TEST_SUITE_P(
    Records, BrokenRecords,
    ::testing::Values(
        BrokenCase{"range_past_leaf_order", {false, false, true},
                   broken({0, 1, 2, 3}, {{{0x100, 1}, 0.0, 3, 2}})},
        BrokenCase{"more_leaves_than_the_set", {true, false, false},
                   broken({0, 1, 2, 3}, {{{0x100, 1}, 0.0, 0, 5}})},
        BrokenCase{"pendant_past_leaf_order", {false, true, false},
                   broken({0, 1, 2, 3}, {{{0x100, 1}, 0.0, 4, 1}})},
        BrokenCase{"pendant_leaf_past_the_columns", {false, true, false},
                   broken({0, 1, 2, 9}, {{{0x100, 1}, 0.0, 3, 1}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DropInternedTrees, ReleasesEverything) {
  std::vector<InternedTree> trees(3);
  trees[1].ids = {1, 2, 3};
  trees[2].lengths = {1.0};
  // Besides removing the trees, their storage must be given back, so capacity drops to 0.
  drop_interned_trees(trees);
  EXPECT_TRUE(trees.empty());
  EXPECT_EQ(trees.capacity(), 0u);
}

}  // namespace
}  // namespace kestrova
