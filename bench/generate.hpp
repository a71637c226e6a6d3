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
  std::uint64_t repeats = 1;  // each generated tree read this many times in a row
  bool nudged = false;        // each copy's first length moved by a relative 1e-12 or so
};

inline constexpr Dataset kDatasets[] = {
    {"posterior_10000x50", TreeSetKind::posterior, 10000, 50},
    {"posterior_2000x200", TreeSetKind::posterior, 2000, 200},
    {"uniform_1000x500", TreeSetKind::uniform, 1000, 500},
    // A chain that often stays put: a quarter of the pairs are identical trees, then all.
    {"repeats_2000x200", TreeSetKind::posterior, 4, 200, 500},
    {"identical_2000x200", TreeSetKind::posterior, 1, 200, 2000},
    // Copies that differ in the last digits: every KF and weighted RF pair takes the direct sum.
    {"near_copies_2000x200", TreeSetKind::posterior, 1, 200, 2000, true},
};

// The texts of kDatasets[index], seeded by the index, each repeated as the set says.
inline std::vector<std::string> dataset_texts(std::size_t index) {
  const Dataset& d = kDatasets[index];
  const auto drawn = generate_newick_trees({d.kind, d.trees, d.leaves, 20260101 + index});
  std::vector<std::string> texts;
  texts.reserve(drawn.size() * d.repeats);
  for (const std::string& text : drawn) texts.insert(texts.end(), d.repeats, text);
  return texts;
}

}  // namespace kestrova::bench
