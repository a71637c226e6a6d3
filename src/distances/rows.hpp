// Tree rows: each tree's dense row, its sorted sparse entries and its split count or norm.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "distances/layout.hpp"
#include "snapshot/intern.hpp"
#include "support/abort.hpp"

namespace kestrova {

struct SparseEntry {
  std::uint32_t column = 0;  // slot - dense
  double weight = 0.0;       // branch length (weighted); +0.0 for RF
};

struct RfTreeRow {
  std::vector<SparseEntry> sparse;  // ascending by column
  std::uint32_t count = 0;          // splits of support below n, modulo 2^32
};

struct WeightedTreeRow {
  std::vector<SparseEntry> sparse;
  double norm = 0.0;
  // The part of the norm over the columns of no slot, in visiting order. No other tree holds
  // them, so a pair whose expanded form cancels takes them whole from each tree. private_sum
  // is the plain running sum that enters the norm; private_carry the rounding errors of its
  // additions, which only the direct sum adds back. The count is the length of that running
  // sum, which bounds the rounding error of the norm.
  double private_sum = 0.0;
  double private_carry = 0.0;
  std::uint64_t private_count = 0;
};

using WordSpan = std::pair<std::uint64_t, std::uint64_t>;  // [first, last + 1) non-zero words

struct DenseBitsets {
  std::vector<std::uint64_t> words;  // n rows of words_per_row
  std::vector<WordSpan> spans;       // per tree
  std::uint64_t words_per_row = 0;
};

struct DenseLengths {
  std::vector<std::vector<double>> blocks;  // per block of 2^shift trees, rows of width
  std::uint32_t shift = 0;
  std::uint64_t width = 0;
  // Tree t's row of width entries; a tree outside the blocks aborts the call. Inline: the
  // weighted kernels look rows up for every pair of trees.
  std::span<const double> row(std::uint64_t t) const {
    check(shift < 64, "dense block shift out of range");
    const std::size_t b = checked_index(t >> shift, blocks.size(), "tree outside the dense blocks");
    const std::vector<double>& block = blocks[b];
    const std::uint64_t j = t & ((std::uint64_t{1} << shift) - 1);
    if (width == 0) {
      return {};
    }
    check(j < block.size() / width, "tree outside its dense block");
    return std::span<const double>(block).subspan(j * width, width);
  }
};

// One tree over the layout. row comes in zero-filled (at least words_per_row words for RF, at
// least dense lengths for the weighted metrics) and receives the tree's dense bits or lengths.
// RF: count = listed ids + pendant - all, modulo 2^32, so the columns every tree holds cancel.
// KF/WRF: columns of no slot (held by this tree alone) enter only the norm, whose summation
// order the weighted kernels mirror. A column id outside the layout or a row too short for a
// dense slot aborts the call.
RfTreeRow rf_tree_row(std::span<std::uint64_t> row, const InternedTree& tree,
                      const ColumnLayout& layout, std::uint64_t words_per_row, std::uint32_t all);
WeightedTreeRow kf_tree_row(std::span<double> row, const InternedTree& tree,
                            const ColumnLayout& layout);
WeightedTreeRow wrf_tree_row(std::span<double> row, const InternedTree& tree,
                             const ColumnLayout& layout);

// Per row of [first_row, end_row): first non-zero word and one past the last, (0, 0) for an
// all-zero row and for every row when words_per_row is 0. A row outside words aborts the call.
std::vector<WordSpan> row_word_spans(std::span<const std::uint64_t> words,
                                     std::uint64_t words_per_row, std::uint64_t first_row,
                                     std::uint64_t end_row);

}  // namespace kestrova
