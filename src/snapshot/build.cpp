// The canonical side of a split record: the one side of a split that the clade store keeps.
#include "snapshot/build.hpp"

#include <algorithm>
#include <cstddef>

namespace kestrova {

// An unrooted bipartition may be written from either side; storing the side without leaf 0
// gives both writings one clade, and fixes the bipartition by the stored clade alone.
Status push_canonical_clade(const ParsedTree& tree, const CladeEntry& record, bool rooted,
                            FlatClades& store) {
  const std::span<const std::uint32_t> order(tree.leaf_order);
  const std::uint64_t start = record.leaf_start;
  const std::uint64_t end = start + record.leaf_count;
  check(end <= order.size(), "split record whose leaf range lies outside its tree's leaf order");
  const std::span<const std::uint32_t> range = order.subspan(start, record.leaf_count);

  if (!rooted && record.leaf_count >= 2 &&
      std::find(range.begin(), range.end(), std::uint32_t{0}) != range.end()) {
    return push_complement_clade(store, order.first(start), order.subspan(end));
  }
  return push_clade(store, range);
}

}  // namespace kestrova
