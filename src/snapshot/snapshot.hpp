// Snapshot of a tree set, the input the distance engine takes from it, and the builder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "snapshot/clades.hpp"
#include "snapshot/intern.hpp"
#include "snapshot/source.hpp"
#include "support/result.hpp"

namespace kestrova {

struct Snapshot {
  std::vector<InternedTree> trees;       // reading order
  FlatClades clades;                     // clade k of column k when clades are kept
  std::vector<std::uint32_t> support;    // trees holding each column
  std::vector<std::string> leaf_names;   // sorted byte-wise
};

// A list that is either owned (and may be consumed) or lent (a view the lender keeps).
template <class T>
class OwnedOrLent {
 public:
  static OwnedOrLent owned(std::vector<T> list) {
    OwnedOrLent o;
    o.owned_ = std::move(list);
    o.is_owned_ = true;
    return o;
  }
  static OwnedOrLent lent(std::span<const T> view) {
    OwnedOrLent o;
    o.lent_ = view;
    return o;
  }
  bool is_owned() const noexcept { return is_owned_; }
  std::span<const T> view() const noexcept {
    return is_owned_ ? std::span<const T>(owned_) : lent_;
  }
  std::size_t size() const noexcept { return view().size(); }
  // The owned list, for a consumer that releases it piece by piece.
  std::vector<T>& owned_list() {
    check(is_owned_, "owned_list() of a lent list");
    return owned_;
  }
  // Frees an owned list; a lent one is left to its owner.
  void release() {
    std::vector<T>().swap(owned_);
    lent_ = {};
  }

 private:
  std::vector<T> owned_;
  std::span<const T> lent_;
  bool is_owned_ = false;
};

struct DistanceInput {
  OwnedOrLent<InternedTree> trees;
  OwnedOrLent<std::uint32_t> support;
};

// Frees the clades and leaf names at once and hands over the trees and supports.
DistanceInput snapshot_into_distance_input(Snapshot snapshot);
// A view over the snapshot's trees and supports; the snapshot must outlive it.
DistanceInput lend_distance_input(const Snapshot& snapshot);
void drop_snapshot(Snapshot& snapshot);

// Trees per parse batch, from the pool's thread count and tree 0's size estimate.
std::uint64_t parse_batch_size(std::uint64_t threads, std::uint64_t text_bytes,
                               std::uint64_t records, std::uint64_t leaves);

struct BuildOptions {
  bool rooted = false;
  bool keep_lengths = false;
  bool keep_clades = false;
  std::uint32_t max_splits = kMaxSplitsPerShard;  // lowered by tests only
  std::uint64_t max_clade_leaves = kMaxStoredLeaves;  // lowered by tests only
  std::uint64_t batch_size = 0;                   // 0: parse_batch_size(); tests may force one
};

// Reads every tree of the source. A parked error of the source gives the empty Snapshot (the
// caller raises the error). The source is released before the call returns, whatever happens.
Result<Snapshot> build_snapshot_from_iter(std::unique_ptr<TreeSource> source,
                                          const BuildOptions& options);

}  // namespace kestrova
