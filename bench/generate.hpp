// Seeded tree sets for the benchmarks: posterior-like samples around one tree, or uniformly
// random trees, written as Newick text with taxon names t0 .. t{L-1}.
#pragma once

#include <cstddef>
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

// The tree sets the benchmarks run on, by index.
struct Dataset {
  const char* name;
  TreeSetKind kind;
  std::uint64_t trees;
  std::uint64_t leaves;
};

inline constexpr Dataset kDatasets[] = {
    {"posterior_10000x50", TreeSetKind::posterior, 10000, 50},
    {"posterior_2000x200", TreeSetKind::posterior, 2000, 200},
    {"uniform_1000x500", TreeSetKind::uniform, 1000, 500},
};

// The texts of kDatasets[index], seeded by the index.
inline std::vector<std::string> dataset_texts(std::size_t index) {
  const Dataset& d = kDatasets[index];
  return generate_newick_trees({d.kind, d.trees, d.leaves, 20260101 + index});
}

}  // namespace kestrova::bench
