// The sharded split interner and the per-batch interning that numbers the columns of a tree set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "snapshot/clades.hpp"
#include "snapshot/newick.hpp"
#include "support/result.hpp"

namespace kestrova {

inline constexpr std::size_t kShardCount = 256;
// Local ids fill the upper 24 bits of a packed split id.
inline constexpr std::uint32_t kMaxSplitsPerShard = 1u << 24;

struct SplitShard;

// A record looked up in a shard: its key and split size.
struct SplitProbe {
  Key128 key;
  std::uint32_t size = 0;
};

// Hash and equality of a shard's table of local ids: the hash is the key's own hash bytes, read
// from the shard's fingerprints; ids match on all 128 key bits and the split size.
struct ShardIdHash {
  using is_transparent = void;
  const SplitShard* shard = nullptr;
  std::size_t operator()(std::uint32_t id) const;
  std::size_t operator()(const SplitProbe& probe) const;
};
struct ShardIdEq {
  using is_transparent = void;
  const SplitShard* shard = nullptr;
  bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
  bool operator()(std::uint32_t id, const SplitProbe& probe) const;
  bool operator()(const SplitProbe& probe, std::uint32_t id) const;
};

// One of the 256 shards. Its table refers to the shard itself, so a shard never moves.
struct SplitShard {
  SplitShard();
  SplitShard(const SplitShard&) = delete;
  SplitShard& operator=(const SplitShard&) = delete;

  std::vector<Key128> fingerprints;   // key of local id k
  std::vector<std::uint32_t> sizes;   // split size of local id k
  std::vector<std::uint32_t> counts;  // support of local id k
  FlatClades clades;                  // canonical side of local id k, when clades are kept
  absl::flat_hash_set<std::uint32_t, ShardIdHash, ShardIdEq> table;
};

using SplitShards = std::vector<std::unique_ptr<SplitShard>>;

SplitShards new_split_shards(std::size_t first, std::size_t end);

struct ShardIdLists {
  std::vector<std::uint32_t> ids;            // local ids, tree after tree, in record order
  std::vector<std::uint64_t> tree_offsets;   // one more than trees; tree t owns [t, t+1)
};

struct InternSettings {
  std::uint32_t n_leaves = 0;
  bool rooted = false;
  bool keep_clades = false;
  // Distinct splits a shard may hold; lowered by tests to reach the limit cheaply.
  std::uint32_t max_splits = kMaxSplitsPerShard;
};

// records[t]: the indices of tree t's records that belong to shard s, in record order.
// Fails with "Too many distinct splits for 32-bit split IDs."
Result<ShardIdLists> intern_shard(SplitShard& shard, std::uint32_t s,
                                  std::span<const ParsedTree> trees,
                                  std::span<const std::vector<std::uint32_t>> records,
                                  const InternSettings& settings);

// One tree: its non-pendant split ids (packed split ids until finish_interner, column ids
// afterwards), its lengths (pendant edges by leaf number, then one per id) when kept, and its
// pendant count (the tree holds columns 0 .. pendant-1 without listing them).
struct InternedTree {
  std::vector<std::uint32_t> ids;
  std::vector<double> lengths;
  std::uint32_t pendant = 0;
};

struct ShardPartition {
  std::vector<std::uint32_t> nonleaf;        // record indices with leaf_count != 1, ascending
  std::vector<std::uint32_t> positions;      // indices into nonleaf, grouped by shard
  std::array<std::uint32_t, kShardCount + 1> shard_offsets{};
};

ShardPartition partition_by_shard(const ParsedTree& tree);
// The same into a partition whose lists are reused.
void partition_by_shard_into(const ParsedTree& tree, ShardPartition& partition);

InternedTree map_tree_ids(std::size_t t, const ParsedTree& tree, const ShardPartition& partition,
                          std::span<const ShardIdLists> shard_ids, bool keep_lengths,
                          std::uint32_t pendant_count);

// One record of a batch as its shard reads it: the probe and where its leaves lie, copied out of
// the tree so that a shard walks its own records in one contiguous list.
struct BucketRecord {
  Key128 key;
  std::uint32_t size = 0;        // split size
  std::uint32_t tree = 0;        // position in the batch
  std::uint32_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
};

// The working lists of intern_batch. They live as long as the interner and keep their room from
// one batch to the next, so later batches write into memory the earlier ones already touched.
struct BatchWork {
  std::vector<ShardPartition> partitions;             // per tree of the batch
  std::vector<std::uint32_t> zero_position;           // per tree: position of leaf 0 in leaf_order
  std::vector<ShardIdLists> shard_ids;                // per shard; ids follow the bucket
  std::vector<std::vector<BucketRecord>> buckets;     // per shard, trees in batch order
  std::vector<std::vector<std::uint32_t>> fresh;      // per shard: bucket positions of new splits
  std::vector<std::uint64_t> fresh_leaves;            // per shard: leaf numbers of their clades
};

// The interning state that lives across the batches of one build.
struct SplitInterner {
  SplitShards shards;
  std::vector<InternedTree> trees;
  std::uint64_t n_leaves = 0;
  bool keep_lengths = false;
  bool keep_clades = false;
  bool rooted = false;
  bool pendant_columns = false;  // keep_lengths || keep_clades
  std::uint32_t max_splits = kMaxSplitsPerShard;
  // Leaf numbers that the joined clade store may hold; lowered by tests to reach the limit.
  std::uint64_t max_clade_leaves = kMaxStoredLeaves;
  std::uint64_t shard_clade_leaves = 0;  // leaf numbers the shard stores hold so far
  BatchWork work;
};

// Interns one batch (consumed) and appends its trees; on failure the tree list is unchanged.
// With clades kept, a batch whose new clades would take the joined store (the one-leaf clades
// of the pendant columns included) past max_clade_leaves leaf numbers is refused before any
// of them is stored: "Too many leaf numbers in the split table for 32-bit clade offsets."
Status intern_batch(SplitInterner& interner, std::vector<ParsedTree> batch);
// The same over trees the caller keeps (and may reuse for the next batch).
Status intern_parsed_batch(SplitInterner& interner, std::span<const ParsedTree> trees);

struct Snapshot;

// Numbers the columns (pendant columns, then shard 0 .. 255 by local id), rewrites every id,
// builds the support list and joins the clades. Refuses a tree set whose columns would not
// fit in 32 bits.
Result<Snapshot> finish_interner(SplitInterner interner, std::vector<std::string> leaf_names);

void remap_split_ids(std::vector<InternedTree>& trees,
                     const std::array<std::uint32_t, kShardCount>& shard_base);

void drop_interned_trees(std::vector<InternedTree>& trees);

}  // namespace kestrova
