// Postings: the sparse columns indexed by column (trees holding it) and by tree (its columns).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "distances/layout.hpp"
#include "distances/rows.hpp"

namespace kestrova {

struct PostingBlock {
  std::vector<std::uint64_t> row_offsets;  // k + 1 entries, starting with 0
  std::vector<std::uint32_t> columns;
  std::vector<double> weights;             // parallel to columns when weighted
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

  void push_block(std::span<const std::vector<SparseEntry>> rows);
  void release_cursor();

  PostingRun sparse_row(std::uint64_t r) const;
  PostingRun column_entries(std::uint64_t c) const;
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

}  // namespace kestrova
