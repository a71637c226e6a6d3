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

// The records of one shard in one tree, read through the tree's partition: positions[j] indexes
// nonleaf, which holds the record index.
struct PartitionRecords {
  std::span<const std::uint32_t> nonleaf;
  std::span<const std::uint32_t> positions;

  std::size_t size() const { return positions.size(); }
  std::uint32_t operator[](std::size_t j) const {
    return nonleaf[checked_index(positions[j], nonleaf.size(), "partition position beyond nonleaf")];
  }
};

PartitionRecords shard_records(const ShardPartition& partition, std::size_t s) {
  const std::uint32_t p = partition.shard_offsets[s];
  const std::uint32_t q = partition.shard_offsets[s + 1];
  check(p <= q && q <= partition.positions.size(), "shard offsets that do not fit the partition");
  return {partition.nonleaf, std::span<const std::uint32_t>(partition.positions).subspan(p, q - p)};
}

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

// The loop of intern_shard over any per-tree record lists (a list of indices, or a partition).
template <class RecordsOf>
Result<ShardIdLists> intern_records(SplitShard& shard, std::span<const ParsedTree> trees,
                                    RecordsOf&& records_of, const InternSettings& settings) {
  check(settings.max_splits <= kMaxSplitsPerShard, "split limit beyond 24-bit local ids");
  const std::uint32_t n_leaves = settings.n_leaves;
  ShardIdLists out;
  out.tree_offsets.reserve(trees.size() + 1);

  for (std::size_t t = 0; t < trees.size(); ++t) {
    out.tree_offsets.push_back(out.ids.size());
    const ParsedTree& tree = trees[t];
    const auto records = records_of(t);
    for (std::size_t j = 0; j < records.size(); ++j) {
      const std::uint32_t r = records[j];
      const CladeEntry& record =
          tree.entries[checked_index(r, tree.entries.size(), "record index beyond its tree")];
      const std::uint32_t c = record.leaf_count;
      check(c <= n_leaves, "split record with more leaves than the tree set");
      if (settings.keep_clades) {
        check(std::uint64_t{record.leaf_start} + c <= tree.leaf_order.size(),
              "split record whose leaf range lies outside its tree's leaf order");
      }
      const SplitProbe probe{record.key, std::min(c, n_leaves - c)};
      const auto length = static_cast<std::uint32_t>(shard.fingerprints.size());

      // Near either limit a new split must be refused before anything is added, which needs a
      // lookup of its own; everywhere else one probe finds or places the id.
      const bool near_limit =
          length >= settings.max_splits ||
          (settings.keep_clades &&
           shard.clades.items.size() + tree.leaf_order.size() > kMax32);
      std::uint32_t q = 0;
      if (!near_limit) {
        bool fresh = false;
        const auto it = shard.table.lazy_emplace(probe, [&](const auto& construct) {
          construct(length);
          fresh = true;
        });
        q = *it;
        if (fresh) {
          append_split_fields(shard, probe);
          if (settings.keep_clades) {
            const Status pushed = push_canonical_clade(tree, record, settings.rooted, shard.clades);
            check(pushed.has_value(), "clade store full below its checked margin");
          }
        } else {
          ++shard.counts[checked_index(q, shard.counts.size(), "local id beyond its shard")];
        }
      } else if (const auto it = shard.table.find(probe); it != shard.table.end()) {
        q = *it;
        ++shard.counts[checked_index(q, shard.counts.size(), "local id beyond its shard")];
      } else {
        if (length >= settings.max_splits) return Error{kTooManySplits};
        if (settings.keep_clades) {
          Status pushed = push_canonical_clade(tree, record, settings.rooted, shard.clades);
          if (!pushed.has_value()) return std::move(pushed).take_error();
        }
        append_split_fields(shard, probe);
        shard.table.insert(length);
        q = length;
      }
      out.ids.push_back(q);
    }
  }
  out.tree_offsets.push_back(out.ids.size());
  return out;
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
  return intern_records(
      shard, trees,
      [records](std::size_t t) { return std::span<const std::uint32_t>(records[t]); }, settings);
}

std::vector<std::uint32_t> nonleaf_entry_indices(const ParsedTree& tree) {
  check(tree.entries.size() <= kMax32, "tree with more records than 32-bit record indices");
  const auto& entries = tree.entries;
  const auto n = static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [](const CladeEntry& e) { return e.leaf_count != 1; }));
  std::vector<std::uint32_t> nonleaf;
  nonleaf.reserve(n);
  for (std::size_t r = 0; r < entries.size(); ++r) {
    if (entries[r].leaf_count != 1) nonleaf.push_back(static_cast<std::uint32_t>(r));
  }
  return nonleaf;
}

// A stable counting sort over the shard bytes: within a shard the positions keep record order.
ShardPartition partition_by_shard(const ParsedTree& tree) {
  ShardPartition partition;
  partition.nonleaf = nonleaf_entry_indices(tree);
  const auto& nonleaf = partition.nonleaf;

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

Status intern_batch(SplitInterner& interner, std::vector<ParsedTree> batch) {
  check(interner.shards.size() == kShardCount, "interner without its 256 shards");
  check(interner.n_leaves <= kMax32, "leaf count beyond 32 bits");
  const InternSettings settings{static_cast<std::uint32_t>(interner.n_leaves), interner.rooted,
                                interner.keep_clades, interner.max_splits};
  const std::uint32_t pendant = interner.pendant_columns ? settings.n_leaves : 0;
  const bool keep_lengths = interner.keep_lengths;
  const std::span<const ParsedTree> trees(batch);

  std::vector<ShardPartition> partitions = parallel::map<ShardPartition>(
      trees.size(), [&](std::size_t t) { return partition_by_shard(trees[t]); });

  Result<std::vector<ShardIdLists>> shard_ids =
      parallel::try_map<ShardIdLists>(kShardCount, [&](std::size_t s) {
        SplitShard* shard = interner.shards[s].get();
        check(shard != nullptr, "interner with a missing shard");
        return intern_records(
            *shard, trees, [&](std::size_t t) { return shard_records(partitions[t], s); },
            settings);
      });
  if (!shard_ids.has_value()) {
    release(partitions);
    release(batch);
    return std::move(shard_ids).take_error();
  }

  const std::span<const ShardIdLists> lists(shard_ids.value());
  std::vector<InternedTree> mapped = parallel::map<InternedTree>(trees.size(), [&](std::size_t t) {
    return map_tree_ids(t, trees[t], partitions[t], lists, keep_lengths, pendant);
  });
  interner.trees.insert(interner.trees.end(), std::make_move_iterator(mapped.begin()),
                        std::make_move_iterator(mapped.end()));

  release(shard_ids.value());
  release(partitions);
  release(batch);
  return Ok{};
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

  Result<FlatClades> clades = concat_flat_clades(std::move(parts));
  if (!clades.has_value()) return std::move(clades).take_error();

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
