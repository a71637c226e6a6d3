// The export buffers of a Snapshot built with clades: presence, branch lengths, clade bitsets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "snapshot/snapshot.hpp"

namespace kestrova {

struct ColumnOrder {
  std::vector<std::uint64_t> rank;   // export position of column c
  std::vector<std::uint64_t> order;  // column id at export position e
};

ColumnOrder column_order(const Snapshot& snapshot);

// Sizes in bytes of the three buffers, known as soon as the Snapshot is.
std::size_t presence_bytes_size(const Snapshot& snapshot);
std::size_t branch_length_bytes_size(const Snapshot& snapshot);
std::size_t bipartition_clade_bytes_size(const Snapshot& snapshot);

// The builders below only write, so that a caller can find the order first, when a failure
// costs nothing yet, and fill its result buffers later. Each writes its whole buffer into `out`
// (the size above, any content on entry: every row is cleared by the task that fills it), in
// the export order `columns` found for the same Snapshot.
// trees x columns bytes, 1 where the tree holds the column.
void build_presence_bytes(const Snapshot& snapshot, const ColumnOrder& columns,
                          std::span<std::uint8_t> out);
// trees x columns little-endian doubles, +0.0 where the tree lacks the column.
void build_branch_length_bytes(const Snapshot& snapshot, const ColumnOrder& columns,
                               std::span<std::uint8_t> out);
// columns x ceil(n_leaves / 8) bytes, leaf v at bit v mod 8 of byte v / 8.
void build_bipartition_clade_bytes(const Snapshot& snapshot, std::span<const std::uint64_t> order,
                                   std::span<std::uint8_t> out);

}  // namespace kestrova
