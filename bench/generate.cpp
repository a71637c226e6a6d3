// Seeded tree sets for the benchmarks: random binary trees, local rearrangements, Newick output.
#include "generate.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <random>

namespace kestrova::bench {
namespace {

// A rooted binary tree: nodes 0 .. leaves-1 are the leaves, the others internal.
struct Tree {
  // Nodes 0 .. leaves-1 are leaves; internal nodes follow, and -1 marks no node.
  int leaves = 0;
  int root = -1;
  std::vector<int> parent;
  std::vector<std::array<int, 2>> child;
  std::vector<double> length;  // of the edge above each node; the root's is unused

  bool is_leaf(int v) const { return v < leaves; }
  void replace_child(int p, int old_child, int new_child) {
    // If child 0 is not old_child, slot 1 is overwritten, so old_child must be a child of p.
    child[p][child[p][0] == old_child ? 0 : 1] = new_child;
  }
  // v must not be the root, whose parent is -1.
  int sibling(int v) const {
    const int p = parent[v];
    return child[p][0] == v ? child[p][1] : child[p][0];
  }
};

double exponential_length(std::mt19937_64& rng) {
  return std::exponential_distribution<double>(10.0)(rng);  // mean 0.1
}

// Stepwise addition on a uniformly chosen edge (or above the root) gives every rooted, and so
// every unrooted, labelled binary topology the same chance.
Tree uniform_tree(int leaves, std::mt19937_64& rng) {
  Tree tree;
  tree.leaves = leaves;
  // L leaves and L-1 internal nodes give 2L-1 nodes; one leaf is a lone node.
  const int nodes = leaves < 2 ? leaves : 2 * leaves - 1;
  tree.parent.assign(nodes, -1);
  tree.child.assign(nodes, {-1, -1});
  tree.length.assign(nodes, 0.0);
  if (leaves == 1) {
    tree.root = 0;
    return tree;
  }
  // Internal nodes are numbered upward from leaves, and the first one is the initial root over
  // leaves 0 and 1.
  int next = leaves;
  tree.root = next++;
  tree.child[tree.root] = {0, 1};
  tree.parent[0] = tree.parent[1] = tree.root;
  // present holds every placed node; picking y picks the edge above it, or above the root.
  std::vector<int> present = {0, 1, tree.root};
  // New parent p is inserted above y and takes y and leaf k. With 3 leaves, present is {0, 1, 3};
  // choosing y = 3 makes node 4 the root with children {3, 2}.
  for (int k = 2; k < leaves; ++k) {
    const int y = present[std::uniform_int_distribution<std::size_t>(0, present.size() - 1)(rng)];
    const int p = next++;
    const int gy = tree.parent[y];
    tree.parent[p] = gy;
    if (gy < 0) {
      tree.root = p;
    } else {
      tree.replace_child(gy, y, p);
    }
    tree.child[p] = {y, k};
    tree.parent[y] = p;
    tree.parent[k] = p;
    present.push_back(k);
    present.push_back(p);
  }
  // Every node gets a length, the root's included.
  for (int v = 0; v < nodes; ++v) tree.length[v] = exponential_length(rng);
  return tree;
}

// Swaps a child of a random internal edge's lower node with that node's sibling.
void nni(Tree& tree, std::mt19937_64& rng) {
  std::vector<int> candidates;
  // Non-root internal nodes are the lower ends of internal edges.
  for (int v = tree.leaves; v < static_cast<int>(tree.parent.size()); ++v) {
    if (v != tree.root) candidates.push_back(v);
  }
  // Fewer than three leaves leave no candidate.
  if (candidates.empty()) return;
  const int u = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(rng)];
  const int p = tree.parent[u];
  const int s = tree.sibling(u);
  // One child c of u trades places with u's sibling s: c moves under p and s moves under u. Each
  // node keeps its own length.
  const int c = tree.child[u][std::uniform_int_distribution<int>(0, 1)(rng)];
  tree.replace_child(u, c, s);
  tree.parent[s] = u;
  tree.replace_child(p, s, c);
  tree.parent[c] = p;
}

// Prunes a random subtree and regrafts it on an edge at most three steps from where it was.
void local_spr(Tree& tree, std::mt19937_64& rng) {
  const int nodes = static_cast<int>(tree.parent.size());
  // Fewer than four leaves are left unchanged.
  if (tree.leaves < 4) return;
  int x = -1;
  while (x < 0 || x == tree.root) x = std::uniform_int_distribution<int>(0, nodes - 1)(rng);
  const int p = tree.parent[x];
  const int s = tree.sibling(x);
  const int gp = tree.parent[p];
  // p is removed. If it was the root, s becomes root; otherwise s hangs from gp, and its edge
  // absorbs p's, keeping the path length.
  if (gp < 0) {
    tree.root = s;
    tree.parent[s] = -1;
  } else {
    tree.replace_child(gp, p, s);
    tree.parent[s] = gp;
    tree.length[s] += tree.length[p];
  }
  // The walk takes 1 to 3 random steps over neighbours in the pruned tree; x's subtree is
  // detached, so it cannot be reached.
  int y = s;
  const int steps = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int step = 0; step < steps; ++step) {
    std::vector<int> next;
    if (tree.parent[y] >= 0) next.push_back(tree.parent[y]);
    if (!tree.is_leaf(y)) {
      next.push_back(tree.child[y][0]);
      next.push_back(tree.child[y][1]);
    }
    if (next.empty()) break;  // s is a lone leaf left at the root
    y = next[std::uniform_int_distribution<std::size_t>(0, next.size() - 1)(rng)];
  }
  // p is regrafted above y. On an inner edge y's length is halved and p takes the other half;
  // above the root, y gets a fresh length.
  const int gy = tree.parent[y];
  tree.parent[p] = gy;
  if (gy < 0) {
    tree.root = p;
    tree.length[y] = exponential_length(rng);
  } else {
    tree.replace_child(gy, y, p);
    tree.length[y] /= 2;
  }
  tree.length[p] = tree.length[y];
  tree.child[p] = {y, x};
  tree.parent[y] = p;
  tree.parent[x] = p;
}

void jitter_lengths(Tree& tree, std::mt19937_64& rng) {
  // Each length is scaled by exp(N(0, 0.2)); a draw of 0.2 multiplies it by about 1.22.
  std::normal_distribution<double> log_factor(0.0, 0.2);
  for (double& l : tree.length) l *= std::exp(log_factor(rng));
}

// Leaves print as t followed by their index; recursion depth equals the tree's height.
void write_node(const Tree& tree, int v, std::string& out) {
  if (tree.is_leaf(v)) {
    out += 't';
    out += std::to_string(v);
  } else {
    out += '(';
    write_node(tree, tree.child[v][0], out);
    out += ',';
    write_node(tree, tree.child[v][1], out);
    out += ')';
  }
  if (v != tree.root) {
    char buffer[32];
    // Eight significant digits; the root prints no length.
    std::snprintf(buffer, sizeof buffer, ":%.8g", tree.length[v]);
    out += buffer;
  }
}

std::string newick(const Tree& tree) {
  std::string out;
  // A tree with no root yields just ";".
  if (tree.root >= 0) write_node(tree, tree.root, out);
  out += ';';
  return out;
}

}  // namespace

std::optional<TreeSetKind> parse_tree_set_kind(std::string_view text) {
  if (text == "posterior") return TreeSetKind::posterior;
  if (text == "uniform") return TreeSetKind::uniform;
  return std::nullopt;
}

std::vector<std::string> generate_newick_trees(const TreeSetShape& shape) {
  // One generator makes every draw in a fixed order, so the same shape gives the same texts.
  std::mt19937_64 rng(shape.seed);
  const int leaves = static_cast<int>(shape.leaves);
  std::vector<std::string> texts;
  texts.reserve(shape.trees);
  // Zero leaves gives no texts, whatever the tree count.
  if (leaves == 0) return texts;
  // The base tree is drawn for both kinds, so uniform trees start after its draws.
  const Tree base = uniform_tree(leaves, rng);
  for (std::uint64_t i = 0; i < shape.trees; ++i) {
    if (shape.kind == TreeSetKind::uniform) {
      texts.push_back(newick(uniform_tree(leaves, rng)));
      continue;
    }
    // Each sample starts from a copy of the base, not from the previous sample.
    Tree sample = base;
    // The number of NNI moves is Poisson with mean 2, and one SPR follows with chance 0.3.
    const int moves = std::poisson_distribution<int>(2.0)(rng);
    for (int k = 0; k < moves; ++k) nni(sample, rng);
    if (std::bernoulli_distribution(0.3)(rng)) local_spr(sample, rng);
    jitter_lengths(sample, rng);
    texts.push_back(newick(sample));
  }
  return texts;
}

}  // namespace kestrova::bench
