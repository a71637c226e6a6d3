// Tree rows: dense bits or lengths, sorted sparse entries, and the RF count or weighted norm.
#include "distances/rows.hpp"

#include <algorithm>
#include <array>

#include "distances/carried_sum.hpp"
#include "support/abort.hpp"

namespace kestrova {

namespace {

// The k-th column a tree holds: its pendant columns first, then its listed ids.
std::uint32_t visited_column(const InternedTree& tree, std::size_t k) {
  return k < tree.pendant ? static_cast<std::uint32_t>(k) : tree.ids[k - tree.pendant];
}

std::uint32_t slot_of_column(const ColumnLayout& layout, std::uint32_t column) {
  return layout
      .slot_of[checked_index(column, layout.slot_of.size(), "column id outside the layout")];
}

void sort_sparse(std::vector<SparseEntry>& sparse) {
  std::sort(sparse.begin(), sparse.end(),
            [](const SparseEntry& a, const SparseEntry& b) { return a.column < b.column; });
}

struct SquareTerm {
  double operator()(double x) const { return x * x; }
};
struct LengthTerm {
  double operator()(double x) const { return x; }
};

// The norm in the one order the weighted kernels mirror: dense columns in eight lanes by
// column mod 8 (each lane ascending), the lanes reduced from 0 to 7, then the sparse entries in
// column order, and private + (dense + sparse). The core is built with -ffp-contract=off, so a
// product is rounded before it is added; a fused multiply-add here would change the last bits
// of KF cells.
template <class Term>
double tree_norm(std::span<const double> row, std::uint64_t dense,
                 const std::vector<SparseEntry>& sparse, double private_sum, Term term) {
  std::array<double, 8> lanes{};
  std::uint64_t c = 0;
  for (; c + 8 <= dense; c += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      lanes[k] = lanes[k] + term(row[c + k]);
    }
  }
  for (std::size_t k = 0; c + k < dense; ++k) {
    lanes[k] = lanes[k] + term(row[c + k]);
  }
  double dense_part = lanes[0];
  for (std::size_t k = 1; k < 8; ++k) {
    dense_part = dense_part + lanes[k];
  }
  double sparse_part = 0.0;
  for (const SparseEntry& entry : sparse) {
    sparse_part = sparse_part + term(entry.weight);
  }
  return private_sum + (dense_part + sparse_part);
}

// Pairs the k-th visited column with lengths[k], stopping when either runs out. Columns of no
// slot are held by this tree alone and go into the private sum; lengths enter as they are.
template <class Term>
WeightedTreeRow weighted_tree_row(std::span<double> row, const InternedTree& tree,
                                  const ColumnLayout& layout, Term term) {
  check(row.size() >= layout.dense, "weighted row narrower than the dense slots");
  WeightedTreeRow out;
  const std::size_t columns = std::size_t{tree.pendant} + tree.ids.size();
  const std::size_t visited = std::min(columns, tree.lengths.size());
  Carried<double> private_part{0.0, 0.0};
  for (std::size_t k = 0; k < visited; ++k) {
    const double len = tree.lengths[k];
    const std::uint32_t slot = slot_of_column(layout, visited_column(tree, k));
    if (slot == kNoSlot) {
      carried_add(private_part, term(len));
      ++out.private_count;
    } else if (slot < layout.dense) {
      row[slot] = len;
    } else {
      out.sparse.push_back(SparseEntry{static_cast<std::uint32_t>(slot - layout.dense), len});
    }
  }
  sort_sparse(out.sparse);
  out.private_sum = private_part.sum;
  out.private_carry = private_part.carry;
  out.norm = tree_norm(std::span<const double>(row.data(), layout.dense), layout.dense, out.sparse,
                       private_part.sum, term);
  return out;
}

}  // namespace

RfTreeRow rf_tree_row(std::span<std::uint64_t> row, const InternedTree& tree,
                      const ColumnLayout& layout, std::uint64_t words_per_row, std::uint32_t all) {
  check(row.size() >= words_per_row, "bit row shorter than its words per row");
  RfTreeRow out;
  const std::size_t columns = std::size_t{tree.pendant} + tree.ids.size();
  for (std::size_t k = 0; k < columns; ++k) {
    const std::uint32_t slot = slot_of_column(layout, visited_column(tree, k));
    if (slot == kNoSlot) {
      continue;
    }
    if (slot < layout.dense) {
      const std::size_t word =
          checked_index(slot >> 6, words_per_row, "dense slot outside the bit row");
      row[word] |= std::uint64_t{1} << (slot & 63);
    } else {
      out.sparse.push_back(SparseEntry{static_cast<std::uint32_t>(slot - layout.dense), 0.0});
    }
  }
  sort_sparse(out.sparse);
  // Columns every tree holds (pendant columns among them) cancel through the all count; the
  // arithmetic is modulo 2^32 so crafted supports cannot make it undefined.
  out.count = static_cast<std::uint32_t>(tree.ids.size()) + tree.pendant - all;
  return out;
}

WeightedTreeRow kf_tree_row(std::span<double> row, const InternedTree& tree,
                            const ColumnLayout& layout) {
  return weighted_tree_row(row, tree, layout, SquareTerm{});
}

WeightedTreeRow wrf_tree_row(std::span<double> row, const InternedTree& tree,
                             const ColumnLayout& layout) {
  return weighted_tree_row(row, tree, layout, LengthTerm{});
}

std::vector<WordSpan> row_word_spans(std::span<const std::uint64_t> words,
                                     std::uint64_t words_per_row, std::uint64_t first_row,
                                     std::uint64_t end_row) {
  check(first_row <= end_row, "row range runs backwards");
  std::vector<WordSpan> spans;
  spans.reserve(end_row - first_row);
  for (std::uint64_t r = first_row; r < end_row; ++r) {
    if (words_per_row == 0) {
      spans.emplace_back(0, 0);
      continue;
    }
    check(r < words.size() / words_per_row, "span row outside the bit rows");
    const std::span<const std::uint64_t> row = words.subspan(r * words_per_row, words_per_row);
    std::uint64_t start = 0;
    while (start < words_per_row && row[start] == 0) {
      ++start;
    }
    if (start == words_per_row) {
      spans.emplace_back(0, 0);
      continue;
    }
    std::uint64_t end = words_per_row;
    while (row[end - 1] == 0) {
      --end;
    }
    spans.emplace_back(start, end);
  }
  return spans;
}

}  // namespace kestrova
