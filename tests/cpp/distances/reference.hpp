// Brute-force distances for the engine's tests: every pair of trees compared split set against
// split set, plus random trees written as Newick with their split sets taken from the structure.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "snapshot/intern.hpp"

namespace kestrova::test {

// A tree as the splits it holds, each with its branch length (0.0 when none is kept).
template <class Key>
using SplitSet = std::map<Key, double>;

// The columns an interned tree holds: its pendant columns, then its listed ids.
inline SplitSet<std::uint32_t> column_set(const InternedTree& tree) {
  SplitSet<std::uint32_t> set;
  const bool has_lengths = !tree.lengths.empty();
  for (std::uint32_t c = 0; c < tree.pendant; ++c) set[c] = has_lengths ? tree.lengths[c] : 0.0;
  for (std::size_t k = 0; k < tree.ids.size(); ++k) {
    set[tree.ids[k]] = has_lengths ? tree.lengths[tree.pendant + k] : 0.0;
  }
  return set;
}

inline std::vector<SplitSet<std::uint32_t>> column_sets(const std::vector<InternedTree>& trees) {
  std::vector<SplitSet<std::uint32_t>> sets;
  for (const InternedTree& tree : trees) sets.push_back(column_set(tree));
  return sets;
}

// Calls f(x, y) for every split of either set, a missing split counting as length 0.0.
template <class Key, class F>
void for_union(const SplitSet<Key>& a, const SplitSet<Key>& b, F&& f) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      f(i->second, 0.0, true, false);
      ++i;
    } else if (i == a.end() || j->first < i->first) {
      f(0.0, j->second, false, true);
      ++j;
    } else {
      f(i->second, j->second, true, true);
      ++i;
      ++j;
    }
  }
}

struct ReferenceMatrices {
  std::vector<std::uint32_t> rf;  // splits held by exactly one tree
  std::vector<double> wrf;        // sum of |x - y|
  std::vector<double> kf;         // sqrt of the sum of (x - y)^2
  std::vector<double> norm_wrf;   // sum of x + sum of y: the scale of the rounding error
  std::vector<double> norm_kf;    // sum of x^2 + sum of y^2
};

template <class Key>
ReferenceMatrices reference_matrices(const std::vector<SplitSet<Key>>& sets) {
  const std::size_t n = sets.size();
  ReferenceMatrices out{std::vector<std::uint32_t>(n * n), std::vector<double>(n * n),
                        std::vector<double>(n * n), std::vector<double>(n * n),
                        std::vector<double>(n * n)};
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t t = 0; t < n; ++t) {
      std::uint32_t rf = 0;
      double wrf = 0.0, kf = 0.0, norm_wrf = 0.0, norm_kf = 0.0;
      for_union(sets[r], sets[t], [&](double x, double y, bool in_a, bool in_b) {
        if (in_a != in_b) ++rf;
        wrf += std::fabs(x - y);
        kf += (x - y) * (x - y);
        norm_wrf += std::fabs(x) + std::fabs(y);
        norm_kf += x * x + y * y;
      });
      out.rf[r * n + t] = rf;
      out.wrf[r * n + t] = wrf;
      out.kf[r * n + t] = std::sqrt(kf);
      out.norm_wrf[r * n + t] = norm_wrf;
      out.norm_kf[r * n + t] = norm_kf;
    }
  }
  return out;
}

// The engine computes norms minus twice a cross sum, so its error scales with the norms; KF is
// compared squared because the square root magnifies the error of a small difference.
inline bool weighted_close(double got, double want, double norm, bool squared) {
  const double tolerance = 64 * 2.220446049250313e-16 * norm + 1e-300;
  if (squared) return std::fabs(got * got - want * want) <= tolerance;
  return std::fabs(got - want) <= tolerance;
}

// A random binary tree over leaves 0 .. n_leaves-1: node i < n_leaves is leaf i.
struct RandomTree {
  struct Node {
    std::vector<std::size_t> children;
    double length = 0.0;
  };
  std::vector<Node> nodes;
  std::size_t root = 0;
  std::size_t n_leaves = 0;
};

// Lengths are multiples of 1/64, so the Newick text holds them exactly.
inline double random_length(std::mt19937_64& rng) {
  return static_cast<double>(std::uniform_int_distribution<int>(0, 255)(rng)) / 64.0;
}

// Joins random pairs of subtrees until root_degree remain, which become the root's children.
inline RandomTree random_tree(std::size_t n_leaves, std::size_t root_degree, std::mt19937_64& rng) {
  RandomTree tree;
  tree.n_leaves = n_leaves;
  tree.nodes.resize(n_leaves);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < n_leaves; ++i) {
    tree.nodes[i].length = random_length(rng);
    open.push_back(i);
  }
  while (open.size() > root_degree) {
    const std::size_t a = std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(rng);
    std::swap(open[a], open.back());
    const std::size_t x = open.back();
    open.pop_back();
    const std::size_t b = std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(rng);
    std::swap(open[b], open.back());
    const std::size_t y = open.back();
    open.pop_back();
    tree.nodes.push_back({{x, y}, random_length(rng)});
    open.push_back(tree.nodes.size() - 1);
  }
  tree.nodes.push_back({open, 0.0});
  tree.root = tree.nodes.size() - 1;
  return tree;
}

// Swaps the labels of random leaf pairs: a nearby tree that keeps most of the splits.
inline RandomTree perturbed(RandomTree tree, std::size_t swaps, std::mt19937_64& rng) {
  std::vector<std::size_t> label(tree.n_leaves);
  for (std::size_t i = 0; i < tree.n_leaves; ++i) label[i] = i;
  for (std::size_t s = 0; s < swaps; ++s) {
    std::uniform_int_distribution<std::size_t> pick(0, tree.n_leaves - 1);
    std::swap(label[pick(rng)], label[pick(rng)]);
  }
  RandomTree out = tree;
  for (std::size_t i = tree.n_leaves; i < tree.nodes.size(); ++i) {
    for (std::size_t& child : out.nodes[i].children) {
      if (child < tree.n_leaves) child = label[child];
    }
  }
  for (std::size_t i = 0; i < out.nodes.size(); ++i) {
    if (i != out.root) out.nodes[i].length = random_length(rng);
  }
  return out;
}

// Names sort like their numbers, so leaf number i is "L" + i in three digits.
inline std::string leaf_name(std::size_t i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "L%03zu", i);
  return buffer;
}

inline void write_newick(const RandomTree& tree, std::size_t node, std::string& out) {
  const RandomTree::Node& v = tree.nodes[node];
  if (node < tree.n_leaves) {
    out += leaf_name(node);
  } else {
    out += '(';
    for (std::size_t k = 0; k < v.children.size(); ++k) {
      if (k != 0) out += ',';
      write_newick(tree, v.children[k], out);
    }
    out += ')';
  }
  if (node != tree.root) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, ":%.17g", v.length);
    out += buffer;
  }
}

inline std::string newick(const RandomTree& tree) {
  std::string out;
  write_newick(tree, tree.root, out);
  out += ';';
  return out;
}

// The splits of the tree as leaf sets: rooted, the clade below every edge; unrooted, the side
// without leaf 0, lengths of edges that induce the same bipartition added up.
inline SplitSet<std::vector<bool>> leaf_set_splits(const RandomTree& tree, bool rooted) {
  SplitSet<std::vector<bool>> splits;
  std::vector<std::vector<bool>> below(tree.nodes.size());
  // Children come before their parents in the node list.
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    below[i].assign(tree.n_leaves, false);
    if (i < tree.n_leaves) below[i][i] = true;
    for (std::size_t child : tree.nodes[i].children) {
      for (std::size_t l = 0; l < tree.n_leaves; ++l) {
        if (below[child][l]) below[i][l] = true;
      }
    }
    if (i == tree.root) continue;
    std::size_t size = 0;
    for (bool b : below[i]) size += b ? 1 : 0;
    if (size == tree.n_leaves) continue;
    std::vector<bool> side = below[i];
    if (!rooted && side[0]) side.flip();
    splits[side] += tree.nodes[i].length;
  }
  return splits;
}

}  // namespace kestrova::test
