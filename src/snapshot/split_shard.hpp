// One shard of the split interner: its table of local ids, and how one batch's records and the
// clades of their new splits go into it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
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

// Its table refers to the shard itself, so a shard never moves.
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

struct InternSettings {
  std::uint32_t n_leaves = 0;
  bool rooted = false;
  bool keep_clades = false;
  // Lowered by tests to reach the limit cheaply.
  std::uint32_t max_splits = kMaxSplitsPerShard;
};

// A record copied out of its tree, so that a shard walks its records of a batch in one
// contiguous list.
struct BucketRecord {
  Key128 key;
  std::uint32_t size = 0;        // split size
  std::uint32_t tree = 0;        // position in the batch
  std::uint32_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
};

// Gives every record of the bucket its local id in `ids`. With clades kept, `fresh` lists the
// bucket positions of the new splits, whose clades are stored afterwards, once the batch has
// been checked against the joined store's limit. A full shard still counts the splits it holds
// and refuses a new one: "Too many distinct splits for 32-bit split IDs."
Status intern_bucket(SplitShard& shard, std::span<const BucketRecord> bucket,
                     std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& fresh,
                     const InternSettings& settings);

// zero_positions[t]: where leaf 0 stands in tree t's leaf order.
std::uint64_t fresh_clade_leaves(std::span<const BucketRecord> bucket,
                                 std::span<const std::uint32_t> fresh,
                                 std::span<const ParsedTree> trees,
                                 std::span<const std::uint32_t> zero_positions, bool rooted);

// `leaves` is what fresh_clade_leaves counted: reserved up front, so that a batch grows the
// store at most once.
Status store_fresh_clades(SplitShard& shard, std::span<const BucketRecord> bucket,
                          std::span<const std::uint32_t> fresh, std::span<const ParsedTree> trees,
                          std::uint64_t leaves, bool rooted);

}  // namespace kestrova
