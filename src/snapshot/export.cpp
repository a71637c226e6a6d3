// The export buffers of a Snapshot: column order by clade, presence and branch-length rows per
// tree, and one clade bitset per column.
#include "snapshot/export.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "snapshot/clades.hpp"
#include "support/abort.hpp"
#include "support/parallel.hpp"

namespace kestrova {

namespace {

constexpr std::uint64_t kNoRank = std::numeric_limits<std::uint64_t>::max();

// Clearing bytes of a fresh row (its pages faulting in), marking one column of a tree's row (a
// rank lookup and a write somewhere in the row), and one leaf of a clade's bitset, as measured.
constexpr std::uint64_t kBytesClearedPerNano = 4;
constexpr std::uint64_t kNanosPerMark = 2;
constexpr std::uint64_t kNanosPerLeafBit = 12;

parallel::Work clearing(std::uint64_t rows, std::uint64_t row_bytes) {
  return parallel::Work::of(rows, row_bytes / kBytesClearedPerNano + 1);
}

std::size_t checked_product(std::size_t a, std::size_t b, std::string_view what) {
  check(a == 0 || b <= std::numeric_limits<std::size_t>::max() / a, what);
  return a * b;
}

std::size_t rank_of(const std::vector<std::uint64_t>& rank, std::uint64_t column) {
  return static_cast<std::size_t>(rank[checked_index(column, rank.size(), "column id without a rank")]);
}

std::size_t clade_row_bytes(const Snapshot& snapshot) {
  return (snapshot.leaf_names.size() + 7) / 8;
}

// Least significant byte first whatever the machine's own byte order, every bit kept (a NaN's
// payload, the sign of zero).
void store_le_double(std::uint8_t* out, double value) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  for (int b = 0; b < 8; ++b) out[b] = static_cast<std::uint8_t>(bits >> (8 * b));
}

// An order made for another snapshot would send lengths and marks to the wrong columns.
void check_order_of(const Snapshot& snapshot, const ColumnOrder& columns) {
  check(columns.order.size() == snapshot.clades.clade_count() &&
            columns.rank.size() == columns.order.size(),
        "an export order of another snapshot");
}

// Every tree writes only its own row of row_bytes, so the rows can be filled in any split among
// workers; the task that clears a row fills it while it is in cache. fill(tree, row) marks the
// tree's columns in its cleared row.
template <class Fill>
void fill_tree_rows(const Snapshot& snapshot, const ColumnOrder& columns,
                    std::span<std::uint8_t> out, std::size_t row_bytes, Fill fill) {
  check_order_of(snapshot, columns);
  if (columns.order.empty()) return;
  std::uint8_t* data = out.data();
  std::uint64_t marks = 0;
  for (const InternedTree& tree : snapshot.trees) marks += tree.pendant + tree.ids.size();
  const parallel::Work work =
      clearing(snapshot.trees.size(), row_bytes) + parallel::Work::of(marks, kNanosPerMark);
  parallel::for_ranges(snapshot.trees.size(), work, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      std::uint8_t* row = data + t * row_bytes;
      std::fill(row, row + row_bytes, std::uint8_t{0});
      fill(snapshot.trees[t], row);
    }
  });
}

}  // namespace

ColumnOrder column_order(const Snapshot& snapshot) {
  const std::size_t n_cols = snapshot.clades.clade_count();
  ColumnOrder result;
  if (n_cols == 0) return result;
  result.order = sorted_column_ids(snapshot.clades);
  check(result.order.size() == n_cols, "the column sort lost or added columns");
  result.rank.assign(n_cols, kNoRank);
  for (std::size_t e = 0; e < n_cols; ++e) {
    std::uint64_t& slot =
        result.rank[checked_index(result.order[e], n_cols, "sorted column id out of range")];
    check(slot == kNoRank, "a column id listed twice in the export order");
    slot = e;
  }
  return result;
}

std::size_t presence_bytes_size(const Snapshot& snapshot) {
  return checked_product(snapshot.trees.size(), snapshot.clades.clade_count(),
                         "presence buffer size");
}

std::size_t branch_length_bytes_size(const Snapshot& snapshot) {
  return checked_product(presence_bytes_size(snapshot), 8, "branch-length buffer size");
}

std::size_t bipartition_clade_bytes_size(const Snapshot& snapshot) {
  return checked_product(snapshot.clades.clade_count(), clade_row_bytes(snapshot),
                         "clade buffer size");
}

void build_presence_bytes(const Snapshot& snapshot, const ColumnOrder& columns,
                          std::span<std::uint8_t> out) {
  check(out.size() == presence_bytes_size(snapshot), "presence buffer of the wrong size");
  const std::vector<std::uint64_t>& rank = columns.rank;
  fill_tree_rows(snapshot, columns, out, columns.order.size(),
                 [&](const InternedTree& tree, std::uint8_t* row) {
                   for (std::uint32_t c = 0; c < tree.pendant; ++c) row[rank_of(rank, c)] = 1;
                   for (std::uint32_t id : tree.ids) row[rank_of(rank, id)] = 1;
                 });
}

// lengths[k] belongs to the k-th column of 0 .. pendant-1, ids...; a list shorter than that
// leaves +0.0 behind, a longer one has its surplus ignored.
void build_branch_length_bytes(const Snapshot& snapshot, const ColumnOrder& columns,
                               std::span<std::uint8_t> out) {
  const std::size_t row_bytes =
      checked_product(columns.order.size(), 8, "branch-length buffer size");
  check(out.size() == branch_length_bytes_size(snapshot), "branch-length buffer of the wrong size");
  const std::vector<std::uint64_t>& rank = columns.rank;
  fill_tree_rows(snapshot, columns, out, row_bytes,
                 [&](const InternedTree& tree, std::uint8_t* row) {
                   const std::size_t listed = std::size_t{tree.pendant} + tree.ids.size();
                   const std::size_t count = std::min(listed, tree.lengths.size());
                   for (std::size_t k = 0; k < count; ++k) {
                     const std::uint64_t column =
                         k < tree.pendant ? k : tree.ids[k - tree.pendant];
                     store_le_double(row + 8 * rank_of(rank, column), tree.lengths[k]);
                   }
                 });
}

// Each export position writes only its own row, so the rows are filled in parallel.
void build_bipartition_clade_bytes(const Snapshot& snapshot, std::span<const std::uint64_t> order,
                                   std::span<std::uint8_t> out) {
  const std::size_t width = clade_row_bytes(snapshot);
  check(out.size() == checked_product(order.size(), width, "clade buffer size"),
        "clade buffer of the wrong size");
  const std::size_t n_clades = snapshot.clades.clade_count();
  const parallel::Work work = clearing(order.size(), width) +
                              parallel::Work::of(snapshot.clades.items.size(), kNanosPerLeafBit);
  parallel::for_ranges(order.size(), work, [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) {
      std::span<const std::uint32_t> clade = snapshot.clades.clade(
          checked_index(order[e], n_clades, "exported column id without a clade"));
      std::uint8_t* row = out.data() + e * width;
      std::fill(row, row + width, std::uint8_t{0});
      for (std::uint32_t v : clade) {
        row[checked_index(v / 8, width, "clade leaf beyond the leaf names")] |=
            static_cast<std::uint8_t>(1u << (v % 8));
      }
    }
  });
}

}  // namespace kestrova
