// One shard of the split interner: local ids in first-seen order, supports, and the clades of
// new splits.
#include "snapshot/split_shard.hpp"

#include <algorithm>
#include <limits>

#include "snapshot/build.hpp"

namespace kestrova {

namespace {

// A size_t narrower than 64 bits would drop hash bits that the table uses.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "a shard's table takes the 64 hash bits of a split key as its hash");

// Upper bound for bucket positions and for clade list sizes, which are kept as 32-bit values.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

constexpr const char* kTooManySplits = "Too many distinct splits for 32-bit split IDs.";

// The per-id lists grow by half their length (at least 16) at once, all three alike.
void append_split_fields(SplitShard& shard, const SplitProbe& probe) {
  const std::size_t length = shard.fingerprints.size();
  if (length == shard.fingerprints.capacity()) {
    // Growth happens when the fingerprints list is full, and all three lists are reserved together
    // so they keep the same capacity. For example, length 40 at capacity 40 reserves 40 + max(16,
    // 20) = 60, and an empty shard reserves 16.
    const std::size_t capacity = length + std::max<std::size_t>(16, length / 2);
    shard.fingerprints.reserve(capacity);
    shard.sizes.reserve(capacity);
    shard.counts.reserve(capacity);
  }
  shard.fingerprints.push_back(probe.key);
  shard.sizes.push_back(probe.size);
  shard.counts.push_back(1);
}

}  // namespace

std::size_t ShardIdHash::operator()(std::uint32_t id) const {
  const auto& keys = shard->fingerprints;
  // checked_index turns the hashing of an id whose key is not yet appended into an InternalError
  // instead of an out-of-range read.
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
  // Same test with the arguments swapped, so lookups work with either argument order.
  return (*this)(id, probe);
}

SplitShard::SplitShard() : table(0, ShardIdHash{this}, ShardIdEq{this}) {}

SplitShards new_split_shards(std::size_t first, std::size_t end) {
  check(first <= end, "shard range that ends before it starts");
  SplitShards shards;
  shards.reserve(end - first);
  // Each shard sits behind a unique_ptr, so it keeps its address when the vector grows; its table
  // holds that address. An empty range yields an empty vector.
  for (std::size_t s = first; s < end; ++s) shards.push_back(std::make_unique<SplitShard>());
  return shards;
}

Status intern_bucket(SplitShard& shard, std::span<const BucketRecord> bucket,
                     std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& fresh,
                     const InternSettings& settings) {
  check(settings.max_splits <= kMaxSplitsPerShard, "split limit beyond 24-bit local ids");
  check(bucket.size() <= kMax32, "more records in a shard than 32-bit positions");
  // Every slot of ids is overwritten below, and fresh lists only this call's new splits. If the
  // call fails partway, ids is left partly filled.
  ids.resize(bucket.size());
  fresh.clear();
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    const SplitProbe probe{bucket[i].key, bucket[i].size};
    // A new split takes the next free local id. A shard holding 5 splits gives its next new one id
    // 5.
    const auto length = static_cast<std::uint32_t>(shard.fingerprints.size());
    std::uint32_t q = 0;
    bool created = false;
    // Below the limit, a single lazy_emplace either finds the split or inserts it. At the limit,
    // known splits are still found and counted, but an unknown one fails the whole bucket.
    if (length < settings.max_splits) {
      // One probe, whether the split is known or new.
      const auto it = shard.table.lazy_emplace(probe, [&](const auto& construct) {
        construct(length);
        created = true;
      });
      q = *it;
    } else if (const auto it = shard.table.find(probe); it != shard.table.end()) {
      q = *it;
    } else {
      return Error{kTooManySplits};
    }
    if (created) {
      append_split_fields(shard, probe);
      // fresh records the bucket position i, not the id. Ids are handed out in this same order, so
      // clades stored in fresh order line up with their local ids.
      if (settings.keep_clades) fresh.push_back(static_cast<std::uint32_t>(i));
    } else {
      ++shard.counts[checked_index(q, shard.counts.size(), "local id beyond its shard")];
    }
    ids[i] = q;
  }
  return Ok{};
}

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
    // The canonical side of an unrooted split whose range holds leaf 0 is its complement.
    const bool complement = !rooted && record.leaf_count >= 2 && zero >= record.leaf_start &&
                            zero - record.leaf_start < record.leaf_count;
    leaves += complement ? trees[t].leaf_order.size() - record.leaf_count : record.leaf_count;
  }
  return leaves;
}

Status store_fresh_clades(SplitShard& shard, std::span<const BucketRecord> bucket,
                          std::span<const std::uint32_t> fresh, std::span<const ParsedTree> trees,
                          std::uint64_t leaves, bool rooted) {
  FlatClades& clades = shard.clades;
  auto grow = [](auto& list, std::uint64_t more) {
    const std::uint64_t needed = list.size() + more;
    // This reserves at most once per list: either to exactly what is needed or to 1.5 times the
    // capacity, whichever is larger. With size 100, capacity 120 and 50 more, it reserves 180. It
    // does not reserve when the total already fits or goes beyond 2^32.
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
    // The first failure is returned; clades pushed before it stay in the store.
    if (!pushed.has_value()) return pushed;
  }
  return Ok{};
}

}  // namespace kestrova
