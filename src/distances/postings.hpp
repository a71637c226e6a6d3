// Postings: the sparse columns indexed by column (trees holding it) and by tree (its columns).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "distances/layout.hpp"
#include "distances/rows.hpp"
#include "support/abort.hpp"

namespace kestrova {

struct PostingBlock {
  std::vector<std::uint64_t> row_offsets;  // k + 1 entries, starting with 0
  std::vector<std::uint32_t> columns;
  std::vector<double> weights;  // parallel to columns when weighted
};

// Tree ids (or columns) with their lengths at the same positions; lengths empty for RF.
struct PostingRun {
  std::span<const std::uint32_t> ids;
  std::span<const double> weights;
};

class Postings {
 public:
  Postings(std::span<const std::uint32_t> support, const ColumnLayout& layout, std::uint64_t n,
           std::uint32_t shift, bool weighted);

  // Appends the next block of trees, one sorted sparse list per tree in tree order; the lists
  // stay with the caller.
  void push_block(std::span<const std::vector<SparseEntry>> rows);
  // Frees the build-time cursors once the last block is in.
  void release_cursor();

  // The lookups sit in the kernels' inner loops, so they are inline below and their checks are
  // single predictable branches.

  // Tree r's sparse columns, ascending, with its lengths when weighted.
  PostingRun sparse_row(std::uint64_t r) const;
  // The trees holding sparse column c, ascending, with their lengths when weighted.
  PostingRun column_entries(std::uint64_t c) const;
  // The part of column_entries(c) with tree ids above r.
  PostingRun trees_after(std::uint64_t c, std::uint64_t r) const;

  std::uint64_t sparse_columns() const { return offsets_.size() - 1; }
  std::uint64_t trees_done() const { return trees_done_; }
  std::uint32_t shift() const { return shift_; }
  bool weighted() const { return weighted_; }
  std::span<const std::uint64_t> offsets() const { return offsets_; }
  std::span<const PostingBlock> blocks() const { return blocks_; }

 private:
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint32_t> tree_ids_;
  std::vector<double> weights_;
  std::vector<PostingBlock> blocks_;
  std::uint32_t shift_ = 0;
  std::vector<std::uint64_t> cursor_;
  std::uint64_t trees_done_ = 0;
  bool weighted_ = false;
};

inline PostingRun Postings::sparse_row(std::uint64_t r) const {
  const std::size_t b =
      checked_index(r >> shift_, blocks_.size(), "tree outside the posting blocks");
  const PostingBlock& block = blocks_[b];
  const std::uint64_t j = r & ((std::uint64_t{1} << shift_) - 1);
  checked_index(j + 1, block.row_offsets.size(), "tree outside its posting block");
  const std::uint64_t lo = block.row_offsets[j];
  const std::uint64_t hi = block.row_offsets[j + 1];
  check(lo <= hi && hi <= block.columns.size(), "posting row offsets out of order");
  PostingRun run;
  run.ids = std::span<const std::uint32_t>(block.columns).subspan(lo, hi - lo);
  if (weighted_) {
    check(block.weights.size() == block.columns.size(), "posting block weights out of step");
    run.weights = std::span<const double>(block.weights).subspan(lo, hi - lo);
  }
  return run;
}

inline PostingRun Postings::column_entries(std::uint64_t c) const {
  checked_index(c, offsets_.size() - 1, "sparse column outside the postings");
  const std::uint64_t lo = offsets_[c];
  const std::uint64_t hi = offsets_[c + 1];
  check(lo <= hi && hi <= tree_ids_.size(), "posting column offsets out of order");
  PostingRun run;
  run.ids = std::span<const std::uint32_t>(tree_ids_).subspan(lo, hi - lo);
  if (weighted_) {
    run.weights = std::span<const double>(weights_).subspan(lo, hi - lo);
  }
  return run;
}

// An upper-bound search that halves the range without a data-dependent exit, so every lookup of
// a column takes the same number of steps.
inline PostingRun Postings::trees_after(std::uint64_t c, std::uint64_t r) const {
  PostingRun run = column_entries(c);
  const std::span<const std::uint32_t> ids = run.ids;
  std::size_t size = ids.size();
  if (size == 0) {
    return run;
  }
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    if (ids[base + half] <= r) {
      base += half;
    }
    size -= half;
  }
  const std::size_t pos = ids[base] <= r ? base + 1 : base;
  run.ids = ids.subspan(pos);
  if (!run.weights.empty()) {
    run.weights = run.weights.subspan(pos);
  }
  return run;
}

}  // namespace kestrova
