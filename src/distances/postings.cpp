// Postings: sizing the column runs from the supports and filling them block by block.
#include "distances/postings.hpp"

#include <utility>

namespace kestrova {

// Each sparse column's run is sized from its support, so the column side never grows; the
// runs are then filled in tree order, which keeps every run ascending.
Postings::Postings(std::span<const std::uint32_t> support, const ColumnLayout& layout,
                   std::uint64_t n, std::uint32_t shift, bool weighted)
    : shift_(shift), weighted_(weighted) {
  check(shift < 64, "posting block shift out of range");
  check(layout.dense <= layout.slots, "layout has more dense slots than slots");
  check(layout.slot_of.size() == support.size(), "layout and support list differ in length");
  const std::uint64_t sparse = layout.slots - layout.dense;
  offsets_.assign(sparse + 1, 0);
  for (std::size_t col = 0; col < support.size(); ++col) {
    const std::uint32_t s = layout.slot_of[col];
    if (s != kNoSlot && s >= layout.dense) {
      offsets_[checked_index(s - layout.dense, sparse, "sparse slot beyond the slot count")] =
          support[col];
    }
  }
  std::uint64_t running = 0;
  for (std::uint64_t& offset : offsets_) {
    const std::uint64_t old = offset;
    offset = running;
    running += old;
  }
  cursor_.assign(offsets_.begin(), offsets_.end() - 1);
  tree_ids_.assign(running, 0);
  if (weighted_) {
    weights_.assign(running, 0.0);
  }
  blocks_.reserve(
      static_cast<std::size_t>((n >> shift) + ((n & ((std::uint64_t{1} << shift) - 1)) != 0)));
}

// A run that is already full when another tree claims a place in it can only come from supports
// that do not match the trees (colliding split keys); it must abort, not write past the run.
void Postings::push_block(std::span<const std::vector<SparseEntry>> rows) {
  check(trees_done_ + rows.size() <= 0x100000000ull, "more trees than 32-bit tree ids can number");
  std::size_t total = 0;
  for (const std::vector<SparseEntry>& row : rows) {
    total += row.size();
  }
  PostingBlock block;
  block.row_offsets.reserve(rows.size() + 1);
  block.row_offsets.push_back(0);
  block.columns.reserve(total);
  if (weighted_) {
    block.weights.reserve(total);
  }
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const auto tree = static_cast<std::uint32_t>(trees_done_ + j);
    for (const SparseEntry& entry : rows[j]) {
      const std::size_t c =
          checked_index(entry.column, cursor_.size(), "sparse column outside the postings");
      const std::uint64_t p = cursor_[c];
      check(p < offsets_[c + 1], "sparse column run overfilled");
      tree_ids_[p] = tree;
      block.columns.push_back(entry.column);
      if (weighted_) {
        weights_[p] = entry.weight;
        block.weights.push_back(entry.weight);
      }
      cursor_[c] = p + 1;
    }
    block.row_offsets.push_back(block.columns.size());
  }
  trees_done_ += rows.size();
  blocks_.push_back(std::move(block));
}

void Postings::release_cursor() { std::vector<std::uint64_t>().swap(cursor_); }

}  // namespace kestrova
