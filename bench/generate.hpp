// Seeded tree sets for the benchmarks: posterior-like samples around one tree, or uniformly
// random trees, written as Newick text with taxon names t0 .. t{L-1}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::bench {

enum class TreeSetKind {
  // One random tree; every sample applies a Poisson(2) number of nearest-neighbour interchanges
  // and sometimes one local subtree prune and regraft, and jitters every branch length by a
  // log-normal factor. Many splits are shared, at every support.
  posterior,
  // Uniformly random topologies with exponential branch lengths: almost every split is unique.
  uniform,
};

struct TreeSetShape {
  TreeSetKind kind = TreeSetKind::posterior;
  std::uint64_t trees = 0;
  std::uint64_t leaves = 0;
  std::uint64_t seed = 0;
};

// "posterior" or "uniform".
std::optional<TreeSetKind> parse_tree_set_kind(std::string_view text);

// One Newick text per tree, each ending in ';'. The same shape gives the same texts.
std::vector<std::string> generate_newick_trees(const TreeSetShape& shape);

}  // namespace kestrova::bench
