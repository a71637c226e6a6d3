// Split interning in 256 shards, batch by batch, and the column numbering of the finished tree set.
#include "snapshot/intern.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "snapshot/build.hpp"
#include "snapshot/snapshot.hpp"
#include "support/parallel.hpp"

namespace kestrova {

namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "a shard's table takes the 64 hash bits of a split key as its hash");

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

constexpr const char* kTooManySplits = "Too many distinct splits for 32-bit split IDs.";
constexpr const char* kTooManyColumns = "Too many split columns for 32-bit column IDs.";

// The per-id lists grow by half their length (at least 16) at once, all three alike.
void append_split_fields(SplitShard& shard, const SplitProbe& probe) {
  const std::size_t length = shard.fingerprints.size();
  if (length == shard.fingerprints.capacity()) {
    const std::size_t capacity = length + std::max<std::size_t>(16, length / 2);
    shard.fingerprints.reserve(capacity);
    shard.sizes.reserve(capacity);
    shard.counts.reserve(capacity);
  }
  shard.fingerprints.push_back(probe.key);
  shard.sizes.push_back(probe.size);
  shard.counts.push_back(1);
}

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

// Where leaf 0 stands in the tree's leaf order (the order's length when it is missing): a split
// whose range holds it stores its complement.
std::uint32_t zero_position(const ParsedTree& tree) {
  const auto& order = tree.leaf_order;
  return static_cast<std::uint32_t>(std::find(order.begin(), order.end(), 0u) - order.begin());
}

// One shard's records of a batch, in bucket order: every record gets its local id, and every
// new split its place in `fresh` (when clades are kept) for the clade to be stored afterwards.
Status intern_bucket(SplitShard& shard, std::span<const BucketRecord> bucket,
                     std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& fresh,
                     const InternSettings& settings) {
  check(settings.max_splits <= kMaxSplitsPerShard, "split limit beyond 24-bit local ids");
  check(bucket.size() <= kMax32, "more records in a shard than 32-bit positions");
  ids.resize(bucket.size());
  fresh.clear();
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    const SplitProbe probe{bucket[i].key, bucket[i].size};
    const auto length = static_cast<std::uint32_t>(shard.fingerprints.size());
    std::uint32_t q = 0;
    bool created = false;
    if (length < settings.max_splits) {
      // One probe finds or places the id.
      const auto it = shard.table.lazy_emplace(probe, [&](const auto& construct) {
        construct(length);
        created = true;
      });
      q = *it;
    } else if (const auto it = shard.table.find(probe); it != shard.table.end()) {
      // A full shard still counts the splits it holds; only a new one is refused.
      q = *it;
    } else {
      return Error{kTooManySplits};
    }
    if (created) {
      append_split_fields(shard, probe);
      if (settings.keep_clades) fresh.push_back(static_cast<std::uint32_t>(i));
    } else {
      ++shard.counts[checked_index(q, shard.counts.size(), "local id beyond its shard")];
    }
    ids[i] = q;
  }
  return Ok{};
}

// Leaf numbers that the clades of a shard's new splits take: a clade's canonical side.
std::uint64_t fresh_clade_leaves(std::span<const BucketRecord> bucket,
                                 std::span<const std::uint32_t> fresh,
                                 std::span<const ParsedTree> trees,
                                 std::span<const std::uint32_t> zero_positions, bool rooted) {
  std::uint64_t leaves = 0;
  for (std::uint32_t i : fresh) {
    const BucketRecord& record =
        bucket[checked_index(i, bucket.size(), "new split beyond its bucket")];
    const std::size_t t =
        checked_index(record.tree, trees.size(), "bucket record beyond the batch");
    const std::uint32_t zero =
        zero_positions[checked_index(t, zero_positions.size(), "tree without its leaf 0")];
    const bool complement = !rooted && record.leaf_count >= 2 && zero >= record.leaf_start &&
                            zero - record.leaf_start < record.leaf_count;
    leaves += complement ? trees[t].leaf_order.size() - record.leaf_count : record.leaf_count;
  }
  return leaves;
}

// Stores the clades of a shard's new splits in local-id order; `leaves` (their total) is
// reserved up front, so a batch grows the store at most once.
Status store_fresh_clades(SplitShard& shard, std::span<const BucketRecord> bucket,
                          std::span<const std::uint32_t> fresh, std::span<const ParsedTree> trees,
                          std::uint64_t leaves, bool rooted) {
  FlatClades& clades = shard.clades;
  auto grow = [](auto& list, std::uint64_t more) {
    const std::uint64_t needed = list.size() + more;
    if (needed > list.capacity() && needed <= kMax32 + 1) {
      list.reserve(static_cast<std::size_t>(
          std::max<std::uint64_t>(needed, list.capacity() + list.capacity() / 2)));
    }
  };
  grow(clades.items, leaves);
  grow(clades.ends, fresh.size());
  for (std::uint32_t i : fresh) {
    const BucketRecord& record =
        bucket[checked_index(i, bucket.size(), "new split beyond its bucket")];
    const ParsedTree& tree =
        trees[checked_index(record.tree, trees.size(), "bucket record beyond the batch")];
    const CladeEntry entry{record.key, 0.0, record.leaf_start, record.leaf_count};
    Status pushed = push_canonical_clade(tree, entry, rooted, clades);
    if (!pushed.has_value()) return pushed;
  }
  return Ok{};
}

template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

}  // namespace

std::size_t ShardIdHash::operator()(std::uint32_t id) const {
  const auto& keys = shard->fingerprints;
  return hash_bytes(keys[checked_index(id, keys.size(), "hashed local id beyond its shard")]);
}

std::size_t ShardIdHash::operator()(const SplitProbe& probe) const {
  return hash_bytes(probe.key);
}

bool ShardIdEq::operator()(std::uint32_t id, const SplitProbe& probe) const {
  const auto& keys = shard->fingerprints;
  const auto& sizes = shard->sizes;
  return keys[checked_index(id, keys.size(), "compared local id beyond its shard")] == probe.key &&
         sizes[checked_index(id, sizes.size(), "compared local id beyond its shard")] == probe.size;
}

bool ShardIdEq::operator()(const SplitProbe& probe, std::uint32_t id) const {
  return (*this)(id, probe);
}

SplitShard::SplitShard() : table(0, ShardIdHash{this}, ShardIdEq{this}) {}

SplitShards new_split_shards(std::size_t first, std::size_t end) {
  check(first <= end, "shard range that ends before it starts");
  SplitShards shards;
  shards.reserve(end - first);
  for (std::size_t s = first; s < end; ++s) shards.push_back(std::make_unique<SplitShard>());
  return shards;
}

Result<ShardIdLists> intern_shard(SplitShard& shard, std::uint32_t s,
                                  std::span<const ParsedTree> trees,
                                  std::span<const std::vector<std::uint32_t>> records,
                                  const InternSettings& settings) {
  check(s < kShardCount, "shard number beyond 255");
  check(records.size() == trees.size(), "record lists that do not match the batch's trees");
  ShardIdLists out;
  std::vector<BucketRecord> bucket;
  out.tree_offsets.reserve(trees.size() + 1);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    out.tree_offsets.push_back(bucket.size());
    for (std::uint32_t r : records[t]) bucket.push_back(bucket_record(trees[t], t, r, settings));
  }
  out.tree_offsets.push_back(bucket.size());

  std::vector<std::uint32_t> fresh;
  Status interned = intern_bucket(shard, bucket, out.ids, fresh, settings);
  if (!interned.has_value()) return std::move(interned).take_error();
  if (settings.keep_clades) {
    std::vector<std::uint32_t> zeros(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t) zeros[t] = zero_position(trees[t]);
    const std::uint64_t leaves = fresh_clade_leaves(bucket, fresh, trees, zeros, settings.rooted);
    Status stored = store_fresh_clades(shard, bucket, fresh, trees, leaves, settings.rooted);
    if (!stored.has_value()) return std::move(stored).take_error();
  }
  return out;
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

ShardPartition partition_by_shard(const ParsedTree& tree) {
  ShardPartition partition;
  partition_by_shard_into(tree, partition);
  return partition;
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
      const std::size_t at =
          checked_index(partition.positions[p + j], out.ids.size(), "position beyond the tree's ids");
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
      const std::uint32_t r = partition.nonleaf[k];
      out.lengths[pendant_count + k] =
          tree.entries[checked_index(r, tree.entries.size(), "record index beyond its tree")].length;
    }
  }
  out.pendant = pendant_count;
  return out;
}

// Four steps over the batch, each a parallel loop: trees are partitioned by shard; each shard
// works out where its records of each tree begin; each tree copies its records into the shards'
// buckets; each shard interns its bucket. Then, with clades kept, the leaf numbers of the new
// clades are added up across the shards and refused past the limit before any is stored, and
// each shard stores its own. Last, each tree gathers its ids.
Status intern_parsed_batch(SplitInterner& interner, std::span<const ParsedTree> trees) {
  check(interner.shards.size() == kShardCount, "interner without its 256 shards");
  check(interner.n_leaves <= kMax32, "leaf count beyond 32 bits");
  check(trees.size() <= kMax32, "a batch of more trees than 32-bit positions");
  const InternSettings settings{static_cast<std::uint32_t>(interner.n_leaves), interner.rooted,
                                interner.keep_clades, interner.max_splits};
  const std::uint32_t pendant = interner.pendant_columns ? settings.n_leaves : 0;
  const std::size_t n = trees.size();
  BatchWork& work = interner.work;
  // Lists are only ever grown, so their elements keep their room from batch to batch.
  if (work.partitions.size() < n) work.partitions.resize(n);
  work.zero_position.resize(n);
  work.shard_ids.resize(kShardCount);
  work.buckets.resize(kShardCount);
  work.fresh.resize(kShardCount);
  work.fresh_leaves.assign(kShardCount, 0);

  parallel::for_each(n, [&](std::size_t t) {
    partition_by_shard_into(trees[t], work.partitions[t]);
    if (settings.keep_clades) work.zero_position[t] = zero_position(trees[t]);
  });
  parallel::for_each(kShardCount, [&](std::size_t s) {
    std::vector<std::uint64_t>& offsets = work.shard_ids[s].tree_offsets;
    offsets.resize(n + 1);
    offsets[0] = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const auto& bounds = work.partitions[t].shard_offsets;
      offsets[t + 1] = offsets[t] + (bounds[s + 1] - bounds[s]);
    }
    work.buckets[s].resize(static_cast<std::size_t>(offsets[n]));
  });
  parallel::for_each(n, [&](std::size_t t) {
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

  Status interned = parallel::try_for_each(kShardCount, [&](std::size_t s) {
    SplitShard* shard = interner.shards[s].get();
    check(shard != nullptr, "interner with a missing shard");
    return intern_bucket(*shard, work.buckets[s], work.shard_ids[s].ids, work.fresh[s], settings);
  });
  if (!interned.has_value()) return interned;

  if (settings.keep_clades) {
    parallel::for_each(kShardCount, [&](std::size_t s) {
      work.fresh_leaves[s] = fresh_clade_leaves(work.buckets[s], work.fresh[s], trees,
                                                work.zero_position, settings.rooted);
    });
    // The joined store holds the one-leaf clades of the pendant columns and every shard's.
    std::uint64_t total = interner.n_leaves + interner.shard_clade_leaves;
    for (std::uint64_t leaves : work.fresh_leaves) total += leaves;
    if (total > interner.max_clade_leaves) return too_many_leaf_numbers();
    parallel::for_each(kShardCount, [&](std::size_t s) {
      const Status stored = store_fresh_clades(*interner.shards[s], work.buckets[s],
                                               work.fresh[s], trees, work.fresh_leaves[s],
                                               settings.rooted);
      check(stored.has_value(), "a shard's clades past the limit of the joined store");
    });
    interner.shard_clade_leaves = total - interner.n_leaves;
  }

  const std::span<const ShardIdLists> lists(work.shard_ids);
  std::vector<InternedTree> mapped = parallel::map<InternedTree>(n, [&](std::size_t t) {
    return map_tree_ids(t, trees[t], work.partitions[t], lists, interner.keep_lengths, pendant);
  });
  interner.trees.insert(interner.trees.end(), std::make_move_iterator(mapped.begin()),
                        std::make_move_iterator(mapped.end()));
  return Ok{};
}

Status intern_batch(SplitInterner& interner, std::vector<ParsedTree> batch) {
  Status interned = intern_parsed_batch(interner, batch);
  release(batch);
  return interned;
}

// Each task rewrites whole trees, so no two tasks touch one id list.
void remap_split_ids(std::vector<InternedTree>& trees,
                     const std::array<std::uint32_t, kShardCount>& shard_base) {
  parallel::for_each(trees.size(), [&](std::size_t t) {
    for (std::uint32_t& id : trees[t].ids) {
      const std::uint64_t column = std::uint64_t{id >> 8} + shard_base[id & 0xFF];
      check(column <= kMax32, "column id beyond 32 bits");
      id = static_cast<std::uint32_t>(column);
    }
  });
}

Result<Snapshot> finish_interner(SplitInterner interner, std::vector<std::string> leaf_names) {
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
