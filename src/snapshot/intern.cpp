// Interning a tree set batch by batch into the 256 split shards, and the column numbering of the
// finished set.
#include "snapshot/intern.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "snapshot/snapshot.hpp"
#include "support/parallel.hpp"

namespace kestrova {

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

constexpr const char* kTooManyColumns = "Too many split columns for 32-bit column IDs.";

// What a batch's loops cost, by what each handles, as measured on posterior samples (splits
// mostly seen before) and random trees (mostly new): a record partitioned by shard or copied to
// its bucket; one looked up in its shard, which costs many times as much when the split is new;
// a tree's records mapped to ids, or given room in their buckets; a shard's look at one tree's
// offsets; a leaf of a new clade stored. A small batch is interned on its caller alone.
constexpr std::uint64_t kNanosPerRecord = 10;
constexpr std::uint64_t kNanosPerLookup = 25;
constexpr std::uint64_t kNanosPerMappedRecord = 20;
constexpr std::uint64_t kNanosPerShardTree = 5;
constexpr std::uint64_t kNanosPerCladeLeaf = 10;
// Rewriting one id of a finished tree.
constexpr std::uint64_t kNanosPerId = 2;

// The records of a batch, and its trees.
struct BatchSize {
  std::uint64_t records;
  std::uint64_t trees;
  parallel::Work per_record(std::uint64_t nanos) const {
    return parallel::Work::of(records, nanos);
  }
};

// Record r of tree t as its shard reads it. Records that do not fit their tree abort here, before
// any shard looks at them.
BucketRecord bucket_record(const ParsedTree& tree, std::size_t t, std::uint32_t r,
                           const InternSettings& settings) {
  const CladeEntry& record =
      tree.entries[checked_index(r, tree.entries.size(), "record index beyond its tree")];
  const std::uint32_t c = record.leaf_count;
  check(c <= settings.n_leaves, "split record with more leaves than the tree set");
  if (settings.keep_clades) {
    check(std::uint64_t{record.leaf_start} + c <= tree.leaf_order.size(),
          "split record whose leaf range lies outside its tree's leaf order");
  }
  return BucketRecord{record.key, std::min(c, settings.n_leaves - c),
                      static_cast<std::uint32_t>(t), record.leaf_start, c};
}

// The order's length when leaf 0 is missing.
std::uint32_t zero_position(const ParsedTree& tree) {
  const auto& order = tree.leaf_order;
  return static_cast<std::uint32_t>(std::find(order.begin(), order.end(), 0u) - order.begin());
}

template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

// A stable counting sort over the shard bytes: within a shard the positions keep record order.
// Writes into `partition`, whose lists keep their room for the next tree that uses them.
void partition_by_shard_into(const ParsedTree& tree, ShardPartition& partition) {
  check(tree.entries.size() <= kMax32, "tree with more records than 32-bit record indices");
  auto& nonleaf = partition.nonleaf;
  nonleaf.clear();
  for (std::size_t r = 0; r < tree.entries.size(); ++r) {
    if (tree.entries[r].leaf_count != 1) nonleaf.push_back(static_cast<std::uint32_t>(r));
  }

  std::array<std::uint32_t, kShardCount> cursor{};
  for (std::uint32_t r : nonleaf) ++cursor[shard_byte(tree.entries[r].key)];
  partition.shard_offsets[0] = 0;
  for (std::size_t s = 0; s < kShardCount; ++s) {
    partition.shard_offsets[s + 1] = partition.shard_offsets[s] + cursor[s];
    cursor[s] = partition.shard_offsets[s];
  }
  partition.positions.resize(nonleaf.size());
  for (std::size_t k = 0; k < nonleaf.size(); ++k) {
    const std::uint32_t s = shard_byte(tree.entries[nonleaf[k]].key);
    partition.positions[cursor[s]++] = static_cast<std::uint32_t>(k);
  }
}

InternedTree map_tree_ids(std::size_t t, const ParsedTree& tree, const ShardPartition& partition,
                          std::span<const ShardIdLists> shard_ids, bool keep_lengths,
                          std::uint32_t pendant_count) {
  check(shard_ids.size() == kShardCount, "id lists of other than 256 shards");
  check(partition.positions.size() == partition.nonleaf.size(),
        "partition whose positions do not match its records");
  InternedTree out;
  out.ids.resize(partition.nonleaf.size());

  for (std::size_t s = 0; s < kShardCount; ++s) {
    const ShardIdLists& lists = shard_ids[s];
    checked_index(t + 1, lists.tree_offsets.size(), "tree beyond its shard's id lists");
    const std::uint64_t a = lists.tree_offsets[t];
    const std::uint64_t b = lists.tree_offsets[t + 1];
    check(a <= b && b <= lists.ids.size(), "tree offsets that do not fit the shard's ids");
    const std::uint32_t p = partition.shard_offsets[s];
    const std::uint32_t q = partition.shard_offsets[s + 1];
    check(p <= q && q <= partition.positions.size(), "shard offsets that do not fit the partition");
    check(b - a == q - p, "a shard returned other than one id per record of the tree");
    for (std::uint32_t j = 0; j < q - p; ++j) {
      const std::uint32_t local = lists.ids[a + j];
      check(local < kMaxSplitsPerShard, "local id beyond 24 bits");
      const std::size_t at = checked_index(partition.positions[p + j], out.ids.size(),
                                           "position beyond the tree's ids");
      out.ids[at] = local << 8 | static_cast<std::uint32_t>(s);
    }
  }

  if (keep_lengths) {
    out.lengths.assign(std::size_t{pendant_count} + out.ids.size(), 0.0);
    for (const CladeEntry& record : tree.entries) {
      if (record.leaf_count != 1) continue;
      const std::uint32_t leaf = tree.leaf_order[checked_index(
          record.leaf_start, tree.leaf_order.size(), "pendant record beyond its leaf order")];
      out.lengths[checked_index(leaf, pendant_count, "pendant leaf beyond the pendant columns")] =
          record.length;
    }
    for (std::size_t k = 0; k < partition.nonleaf.size(); ++k) {
      const std::size_t r =
          checked_index(partition.nonleaf[k], tree.entries.size(), "record index beyond its tree");
      out.lengths[pendant_count + k] = tree.entries[r].length;
    }
  }
  out.pendant = pendant_count;
  return out;
}

// Each task rewrites whole trees, so no two tasks touch one id list.
void remap_split_ids(std::vector<InternedTree>& trees,
                     const std::array<std::uint32_t, kShardCount>& shard_base) {
  std::uint64_t ids = 0;
  for (const InternedTree& tree : trees) ids += tree.ids.size();
  parallel::for_each(trees.size(), parallel::Work::of(ids, kNanosPerId), [&](std::size_t t) {
    for (std::uint32_t& id : trees[t].ids) {
      const std::uint64_t column = std::uint64_t{id >> 8} + shard_base[id & 0xFF];
      check(column <= kMax32, "column id beyond 32 bits");
      id = static_cast<std::uint32_t>(column);
    }
  });
}

// Three parallel loops: each tree is partitioned by shard; each shard works out where its records
// of each tree begin in its bucket; each tree copies its records into the buckets. A shard then
// reads its records in one contiguous list rather than across every tree of the batch.
void fill_buckets(BatchWork& work, std::span<const ParsedTree> trees,
                  const InternSettings& settings, BatchSize batch) {
  const std::size_t n = trees.size();
  // Lists are only ever grown, so their elements keep their room from batch to batch.
  if (work.partitions.size() < n) work.partitions.resize(n);
  work.zero_position.resize(n);
  work.shard_ids.resize(kShardCount);
  work.buckets.resize(kShardCount);
  work.fresh.resize(kShardCount);
  work.fresh_leaves.assign(kShardCount, 0);

  parallel::for_each(n, batch.per_record(kNanosPerRecord), [&](std::size_t t) {
    partition_by_shard_into(trees[t], work.partitions[t]);
    if (settings.keep_clades) work.zero_position[t] = zero_position(trees[t]);
  });
  const parallel::Work offsets_work =
      parallel::Work::of(kShardCount * batch.trees, kNanosPerShardTree) +
      batch.per_record(kNanosPerMappedRecord);
  parallel::for_each(kShardCount, offsets_work, [&](std::size_t s) {
    std::vector<std::uint64_t>& offsets = work.shard_ids[s].tree_offsets;
    offsets.resize(n + 1);
    offsets[0] = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const auto& bounds = work.partitions[t].shard_offsets;
      offsets[t + 1] = offsets[t] + (bounds[s + 1] - bounds[s]);
    }
    work.buckets[s].resize(static_cast<std::size_t>(offsets[n]));
  });
  parallel::for_each(n, batch.per_record(kNanosPerRecord), [&](std::size_t t) {
    const ParsedTree& tree = trees[t];
    std::array<std::uint64_t, kShardCount> cursor;
    for (std::size_t s = 0; s < kShardCount; ++s) cursor[s] = work.shard_ids[s].tree_offsets[t];
    for (std::uint32_t r : work.partitions[t].nonleaf) {
      const std::uint32_t s = shard_byte(tree.entries[r].key);
      std::vector<BucketRecord>& bucket = work.buckets[s];
      const std::size_t at = checked_index(static_cast<std::size_t>(cursor[s]++), bucket.size(),
                                           "record beyond its shard's bucket");
      bucket[at] = bucket_record(tree, t, r, settings);
    }
  });
}

// The new clades of every shard are counted first and the batch is refused past the joined
// store's limit before any is stored, so a refused batch costs no clade memory.
Status store_new_clades(SplitInterner& interner, std::span<const ParsedTree> trees,
                        BatchSize batch) {
  BatchWork& work = interner.work;
  parallel::for_each(kShardCount, batch.per_record(1), [&](std::size_t s) {
    work.fresh_leaves[s] = fresh_clade_leaves(work.buckets[s], work.fresh[s], trees,
                                              work.zero_position, interner.rooted);
  });
  // The joined store holds the one-leaf clades of the pendant columns and every shard's.
  std::uint64_t fresh = 0;
  for (std::uint64_t leaves : work.fresh_leaves) fresh += leaves;
  const std::uint64_t total = interner.n_leaves + interner.shard_clade_leaves + fresh;
  if (total > interner.max_clade_leaves) return too_many_leaf_numbers();
  const parallel::Work store_work =
      parallel::Work::of(fresh, kNanosPerCladeLeaf) + batch.per_record(kNanosPerRecord);
  parallel::for_each(kShardCount, store_work, [&](std::size_t s) {
    const Status stored = store_fresh_clades(*interner.shards[s], work.buckets[s], work.fresh[s],
                                             trees, work.fresh_leaves[s], interner.rooted);
    check(stored.has_value(), "a shard's clades past the limit of the joined store");
  });
  interner.shard_clade_leaves = total - interner.n_leaves;
  return Ok{};
}

}  // namespace

SplitInterner new_split_interner(std::uint64_t n_leaves, InternFlags flags) {
  SplitInterner interner;
  interner.shards = new_split_shards(0, kShardCount);
  interner.n_leaves = n_leaves;
  interner.keep_lengths = flags.keep_lengths;
  interner.keep_clades = flags.keep_clades;
  interner.rooted = flags.rooted;
  interner.pendant_columns = flags.keep_lengths || flags.keep_clades;
  return interner;
}

Status intern_batch(SplitInterner& interner, std::span<const ParsedTree> trees) {
  check(interner.intact, "interner used again after a batch that failed");
  check(interner.shards.size() == kShardCount, "interner without its 256 shards");
  check(interner.n_leaves <= kMax32, "leaf count beyond 32 bits");
  check(trees.size() <= kMax32, "a batch of more trees than 32-bit positions");
  const InternSettings settings{static_cast<std::uint32_t>(interner.n_leaves), interner.rooted,
                                interner.keep_clades, interner.max_splits};
  const std::uint32_t pendant = interner.pendant_columns ? settings.n_leaves : 0;
  BatchWork& work = interner.work;
  interner.intact = false;

  std::uint64_t records = 0;
  for (const ParsedTree& tree : trees) records += tree.entries.size();
  const BatchSize batch{records, trees.size()};
  fill_buckets(work, trees, settings, batch);
  Status interned =
      parallel::try_for_each(kShardCount, batch.per_record(kNanosPerLookup), [&](std::size_t s) {
        SplitShard* shard = interner.shards[s].get();
        check(shard != nullptr, "interner with a missing shard");
        return intern_bucket(*shard, work.buckets[s], work.shard_ids[s].ids, work.fresh[s],
                             settings);
      });
  if (!interned.has_value()) return interned;
  if (settings.keep_clades) {
    Status stored = store_new_clades(interner, trees, batch);
    if (!stored.has_value()) return stored;
  }

  const std::span<const ShardIdLists> lists(work.shard_ids);
  std::vector<InternedTree> mapped = parallel::map<InternedTree>(
      trees.size(), batch.per_record(kNanosPerMappedRecord), [&](std::size_t t) {
        return map_tree_ids(t, trees[t], work.partitions[t], lists, interner.keep_lengths, pendant);
      });
  interner.trees.insert(interner.trees.end(), std::make_move_iterator(mapped.begin()),
                        std::make_move_iterator(mapped.end()));
  interner.intact = true;
  return Ok{};
}

Result<Snapshot> finish_interner(SplitInterner interner, std::vector<std::string> leaf_names) {
  check(interner.intact, "interner finished after a batch that failed");
  check(interner.shards.size() == kShardCount, "interner without its 256 shards");
  check(interner.n_leaves <= kMax32, "leaf count beyond 32 bits");
  const auto n_leaves = static_cast<std::uint32_t>(interner.n_leaves);
  const std::uint32_t pendant = interner.pendant_columns ? n_leaves : 0;
  interner.work = BatchWork{};

  // 256 full shards already hold 2^32 splits, so the column count is summed wide and refused
  // when it would not fit the 32-bit column ids.
  std::array<std::uint32_t, kShardCount> shard_base{};
  std::uint64_t columns = pendant;
  for (std::size_t s = 0; s < kShardCount; ++s) {
    const SplitShard* shard = interner.shards[s].get();
    check(shard != nullptr, "interner with a missing shard");
    const std::size_t length = shard->fingerprints.size();
    check(shard->sizes.size() == length && shard->counts.size() == length,
          "shard whose per-id lists differ in length");
    check(shard->clades.clade_count() == (interner.keep_clades ? length : 0),
          "shard whose clades do not match its splits");
    shard_base[s] = static_cast<std::uint32_t>(columns);
    columns += length;
    if (columns > kMax32) return Error{kTooManyColumns};
  }

  remap_split_ids(interner.trees, shard_base);

  std::vector<std::uint32_t> support;
  support.reserve(static_cast<std::size_t>(columns));
  support.assign(pendant, static_cast<std::uint32_t>(interner.trees.size()));

  std::vector<FlatClades> parts;
  parts.reserve(kShardCount + 1);
  if (interner.keep_clades) parts.push_back(singleton_clades(n_leaves));
  for (std::unique_ptr<SplitShard>& shard : interner.shards) {
    support.insert(support.end(), shard->counts.begin(), shard->counts.end());
    parts.push_back(std::move(shard->clades));
    shard.reset();
  }
  release(interner.shards);

  // The batches refused every clade past the limit, so the join always fits.
  Result<FlatClades> clades = concat_flat_clades(std::move(parts));
  check(clades.has_value(), "joined clades past the limit that the batches checked");

  Snapshot snapshot;
  snapshot.trees = std::move(interner.trees);
  snapshot.clades = std::move(clades).value();
  snapshot.support = std::move(support);
  snapshot.leaf_names = std::move(leaf_names);
  return snapshot;
}

void drop_interned_trees(std::vector<InternedTree>& trees) {
  for (InternedTree& tree : trees) {
    release(tree.ids);
    release(tree.lengths);
  }
  release(trees);
}

}  // namespace kestrova
