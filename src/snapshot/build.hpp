// The canonical side of a split record, as the clade store keeps it.
#pragma once

#include "snapshot/clades.hpp"
#include "snapshot/newick.hpp"

namespace kestrova {

// Rooted: the clade itself. Unrooted: a single leaf as it is, a split of two or more leaves as
// its side without leaf 0, so both sides of a bipartition store one clade.
Status push_canonical_clade(const ParsedTree& tree, const CladeEntry& record, bool rooted,
                            FlatClades& store);

}  // namespace kestrova
