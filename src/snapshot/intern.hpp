// Interning a tree set batch by batch into the 256 split shards, and the column numbering of
// the finished set.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "snapshot/clades.hpp"
#include "snapshot/newick.hpp"
#include "snapshot/split_shard.hpp"
#include "support/result.hpp"

namespace kestrova {

struct ShardIdLists {
  std::vector<std::uint32_t> ids;            // local ids, tree after tree, in record order
  std::vector<std::uint64_t> tree_offsets;   // one more than trees; tree t owns [t, t+1)
};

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
  // Cleared while a batch is interned and set again when it succeeds. A batch that fails leaves
  // the shards holding part of it (new splits without their clades, supports of trees never
  // appended), so an interner that is not intact may only be released.
  bool intact = true;
  BatchWork work;
};

struct InternFlags {
  bool rooted = false;
  bool keep_lengths = false;
  bool keep_clades = false;
};

// An interner with its 256 empty shards and no tree; the limits stay at their defaults.
SplitInterner new_split_interner(std::uint64_t n_leaves, InternFlags flags);

// Interns one batch and appends its trees; on failure the tree list is unchanged and the
// interner is no longer intact. The caller keeps the trees (and may reuse them for the next
// batch). With clades kept, a batch whose new clades would take the joined store (the one-leaf
// clades of the pendant columns included) past max_clade_leaves leaf numbers is refused before
// any of them is stored: "Too many leaf numbers in the split table for 32-bit clade offsets."
Status intern_batch(SplitInterner& interner, std::span<const ParsedTree> trees);

struct Snapshot;

// Numbers the columns (pendant columns, then shard 0 .. 255 by local id), rewrites every id,
// builds the support list and joins the clades. Refuses a tree set whose columns would not
// fit in 32 bits.
Result<Snapshot> finish_interner(SplitInterner interner, std::vector<std::string> leaf_names);

void drop_interned_trees(std::vector<InternedTree>& trees);

}  // namespace kestrova
