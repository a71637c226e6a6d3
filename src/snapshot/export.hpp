// The export buffers of a Snapshot built with clades: presence, branch lengths, clade bitsets.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "snapshot/snapshot.hpp"
#include "support/zeroed.hpp"

namespace kestrova {

struct ColumnOrder {
  std::vector<std::uint64_t> rank;   // export position of column c
  std::vector<std::uint64_t> order;  // column id at export position e
};

ColumnOrder column_order(const Snapshot& snapshot);

// trees x columns bytes, 1 where the tree holds the column; and the export order.
std::pair<ZeroedArray<std::uint8_t>, std::vector<std::uint64_t>> build_presence_bytes(
    const Snapshot& snapshot);

// trees x columns little-endian doubles, +0.0 where the tree lacks the column.
std::pair<ZeroedArray<std::uint8_t>, std::vector<std::uint64_t>> build_branch_length_bytes(
    const Snapshot& snapshot);

// columns x ceil(n_leaves / 8) bytes, leaf v at bit v mod 8 of byte v / 8.
ZeroedArray<std::uint8_t> build_bipartition_clade_bytes(const Snapshot& snapshot,
                                                        std::span<const std::uint64_t> order);

}  // namespace kestrova
