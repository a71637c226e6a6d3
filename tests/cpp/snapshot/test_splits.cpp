// The split records of one tree: recording rule, single-child nodes, root merge, length transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reader_setup.hpp"
#include "snapshot/newick.hpp"

namespace kestrova {
namespace {

using testing::ReaderSetup;

// Leaves are one letter each; a record is written as the letters of its leaf set and its length.
struct Expected {
  // The letters of the record's leaves in leaf_order order across its range.
  std::string leaves;
  // Compared exactly; every expected value is a small integer, which a double holds exactly.
  double length;
};

struct RecordCase {
  const char* name;
  std::string text;
  // Passed to ReaderSetup as well, so the keys match the reading mode.
  bool rooted;
  std::string taxa;               // tree 0's leaves, one letter each
  std::vector<Expected> records;  // in record order, or any order when by_key
  bool by_key = false;            // records come out sorted by key (single-child nodes)
  std::vector<std::uint32_t> leaf_order = {};  // checked when given
};

// Unrooted, the root's two sides are one bipartition: in UnrootedMergesTheTwoSidesOfTheRoot, AB
// gets 3 + 6 = 9 and CD gets no record. A clade of all but one leaf joins that leaf's pendant:
// ABC's 4 gives D 5 + 4 = 9. In SingleChildPendantMergedThenTransferred, C gets 4 + 5 = 9 from its
// single-child node, then AB's 3 makes 12.
const std::vector<RecordCase> kRecordCases = {
    {"RootedKeepsEveryClade",
     "((A:1,B:2):3,(C:4,D:5):6);",
     true,
     "ABCD",
     {{"A", 1}, {"B", 2}, {"AB", 3}, {"C", 4}, {"D", 5}, {"CD", 6}}},
    {"UnrootedMergesTheTwoSidesOfTheRoot",
     "((A:1,B:2):3,(C:4,D:5):6);",
     false,
     "ABCD",
     {{"A", 1}, {"B", 2}, {"AB", 9}, {"C", 4}, {"D", 5}}},
    {"UnrootedRootOfThreeMergesNothing",
     "((A:1,B:2):3,C:4,D:5);",
     false,
     "ABCD",
     {{"A", 1}, {"B", 2}, {"AB", 3}, {"C", 4}, {"D", 5}}},
    {"AllButOneCladeJoinsThePendant",
     "((A:1,B:2,C:3):4,D:5);",
     false,
     "ABCD",
     {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 9}}},
    {"AllButOneCladeFirstAtTheRoot",
     "(A:1,(B:2,(C:3,D:4):5):6);",
     false,
     "ABCD",
     {{"A", 7}, {"B", 2}, {"C", 3}, {"D", 4}, {"CD", 5}}},
    {"ThreeLeaves", "((A:1,B:2):3,C:4);", false, "ABC", {{"A", 1}, {"B", 2}, {"C", 7}}},
    {"ThreeLeafStar", "(A:1,B:2,C:3);", false, "ABC", {{"A", 1}, {"B", 2}, {"C", 3}}},
    {"TwoLeavesUnrooted", "(A:1,B:2);", false, "AB", {{"A", 1}, {"B", 2}}},
    {"TwoLeavesRooted", "(A:1,B:2);", true, "AB", {{"A", 1}, {"B", 2}}},
    {"StarUnrooted", "(A:1,B:2,C:3,D:4);", false, "ABCD", {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}},
    {"StarRooted",
     "(A:1,B:2,C:3,D:4)root:9;",
     true,
     "ABCD",
     {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}},
    {"RootedSingleChildMergesIntoItsChild",
     "(((A:1,B:2):3):4,C:5);",
     true,
     "ABC",
     {{"A", 1}, {"B", 2}, {"AB", 7}, {"C", 5}}},
    {"RootedCladeOfAllLeavesIsRemoved", "((A:1,B:2):3);", true, "AB", {{"A", 1}, {"B", 2}}},
    {"RootedSingleChildRoot", "((A:1,B:2,C:3):4);", true, "ABC", {{"A", 1}, {"B", 2}, {"C", 3}}},
    {"UnrootedSingleChildSortsAndMerges",
     "(((A:1,B:2):3):4,(C:5,D:6):7);",
     false,
     "ABCD",
     {{"A", 1}, {"B", 2}, {"C", 5}, {"D", 6}, {"AB", 14}},
     true},
    {"UnrootedSingleChildOverAllButOne",
     "(((A:1,B:2,C:3):4):5,D:6);",
     false,
     "ABCD",
     {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 15}},
     true},
    {"SingleChildPendantMergedThenTransferred",
     "((A:1,B:2):3,(C:4):5);",
     false,
     "ABC",
     {{"A", 1}, {"B", 2}, {"C", 12}},
     true},
    {"TwoLeavesSingleChildPendant", "((A:1):2,B:3);", false, "AB", {{"A", 3}, {"B", 3}}, true},
    {"RootLengthDroppedUnrooted",
     "((A,B):1,(C,D):2):7;",
     false,
     "ABCD",
     {{"A", 0}, {"B", 0}, {"AB", 3}, {"C", 0}, {"D", 0}}},
    {"NoRootLengthUnrooted",
     "((A,B):1,(C,D):2);",
     false,
     "ABCD",
     {{"A", 0}, {"B", 0}, {"AB", 3}, {"C", 0}, {"D", 0}}},
    {"RootLengthDroppedRooted",
     "((A,B):1,(C,D):2)r:7;",
     true,
     "ABCD",
     {{"A", 0}, {"B", 0}, {"AB", 1}, {"C", 0}, {"D", 0}, {"CD", 2}}},
    {"OneLeafUnrooted", "A;", false, "A", {}, false, {0}},
    {"OneLeafRooted", "A:5;", true, "A", {}, false, {0}},
    {"LeafOrderFollowsTheText",
     "((C,A),(D,B));",
     true,
     "ABCD",
     {{"C", 0}, {"A", 0}, {"CA", 0}, {"D", 0}, {"B", 0}, {"DB", 0}},
     false,
     {2, 0, 3, 1}},
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class RecordTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTable, GivesTheRecords) {
  const RecordCase& c = GetParam();
  std::vector<std::string> taxa;
  // One string per letter, so leaf number i is the i-th letter of taxa.
  for (char letter : c.taxa) taxa.emplace_back(1, letter);
  ReaderSetup setup(taxa, c.rooted);
  Result<ParsedTree> parsed = parse_tree_splits(c.text, TranslateMap{}, 0, setup.context);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const ParsedTree& tree = parsed.value();

  if (!c.leaf_order.empty()) {
    EXPECT_EQ(tree.leaf_order, c.leaf_order);
  }
  // Builds the expected key from the letters: rooted records and single leaves keep the raw XOR,
  // and other unrooted records are reduced with canonical_key.
  auto key_of = [&](const std::string& leaves) {
    Key128 key;
    for (char letter : leaves) key ^= setup.keys[setup.index.at(std::string(1, letter))];
    return (c.rooted || leaves.size() == 1) ? key : canonical_key(key, setup.context.total_key);
  };
  std::vector<Expected> expected = c.records;
  // Records from trees with single-child nodes come out in key order, so the expected list is
  // sorted the same way; the stable sort keeps ties in the listed order.
  if (c.by_key) {
    std::stable_sort(expected.begin(), expected.end(), [&](const Expected& a, const Expected& b) {
      return key_of(a.leaves) < key_of(b.leaves);
    });
  }
  ASSERT_EQ(tree.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CladeEntry& entry = tree.entries[i];
    // The range must lie inside leaf_order before it is read.
    ASSERT_LE(std::size_t{entry.leaf_start} + entry.leaf_count, tree.leaf_order.size());
    std::string leaves;
    for (std::uint32_t p = entry.leaf_start; p < entry.leaf_start + entry.leaf_count; ++p) {
      leaves += setup.names[tree.leaf_order[p]];
    }
    EXPECT_EQ(leaves, expected[i].leaves) << "record " << i;
    EXPECT_EQ(entry.length, expected[i].length) << "record " << i;
    EXPECT_EQ(entry.key, key_of(expected[i].leaves)) << "record " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, RecordTable, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitRecords, MissingLeavesFailTheLeafSetCheck) {
  ReaderSetup setup({"A", "B", "C", "D"});
  for (bool rooted : {false, true}) {
    ParseContext context = setup.context;
    context.rooted = rooted;
    // Leaf D is missing, so both modes fail with the leaf-set message for the given index 12.
    Result<ParsedTree> parsed = parse_tree_splits("(A,(B,C));", TranslateMap{}, 12, context);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(),
              "Tree 12 has a different leaf set than tree 0. All trees must share the same taxa.");
  }
}

CladeEntry record(std::uint64_t key, double length, std::uint32_t count) {
  // Only the key's low word is set; leaf_start is 0 and the leaf count is given.
  return CladeEntry{Key128{key, 0}, length, 0, count};
}

TEST(SplitRecords, MergeSumsARunInOrderAndKeepsTheFirstRecord) {
  // Chosen so that (a + b) + c and a + (b + c) round differently.
  const double a = 1e16, b = 1.0, c = 1.0;
  // Doubles near 1e16 are 2 apart, so each +1 rounds back and (a + b) + c stays 1e16, while a + (b
  // + c) is 1e16 + 2; the assert confirms the difference the order check relies on.
  ASSERT_NE((a + b) + c, a + (b + c));
  std::vector<CladeEntry> entries = {record(1, 5, 1), record(2, a, 2), record(2, b, 3),
                                     record(2, c, 4), record(3, 7, 1), record(2, 9, 2)};
  // The adjacent run with key 2 (a, b, c) is summed left to right into its first record, which
  // keeps leaf count 2.
  merge_duplicate_clades(entries);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].key.lo, 2u);
  EXPECT_EQ(entries[1].length, (a + b) + c);
  EXPECT_EQ(entries[1].leaf_count, 2u);
  EXPECT_EQ(entries[3].length, 9.0);  // not adjacent to the run, so not merged
  std::vector<CladeEntry> none;
  // Empty input is accepted and stays empty.
  merge_duplicate_clades(none);
  EXPECT_TRUE(none.empty());
}

TEST(SplitRecords, RemoveCladesOfSizeKeepsTheOrderOfTheOthers) {
  std::vector<CladeEntry> entries = {record(1, 1, 4), record(2, 2, 1), record(3, 3, 4),
                                     record(4, 4, 2), record(5, 5, 4)};
  // Drops the records with leaf count 4 (keys 1, 3 and 5), leaving keys 2 then 4.
  remove_clades_of_size(entries, 4);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key.lo, 2u);
  EXPECT_EQ(entries[1].key.lo, 4u);
}

TEST(SplitRecords, ContextsBeyond32BitLeafNumbersAbort) {
  std::vector<Key128> keys;
  LeafIndex index;
  // Fields are the keys, the leaf count, the total key, the index and the rooted flag. A leaf
  // count of 2^32 makes the call throw InternalError instead of returning an error result.
  ParseContext context{&keys, std::uint64_t{1} << 32, Key128{}, &index, false};
  EXPECT_THROW((void)parse_tree_splits("(A,B);", TranslateMap{}, 0, context), InternalError);
}

// Leaf keys can be chosen so that a split's canonical key equals a pendant key; then the merge
// of a single-child tree swallows that pendant record. Such input must abort the call cleanly.
TEST(SplitRecords, CraftedKeyCollisionAbortsInsteadOfReadingOutOfRange) {
  std::vector<std::string> names = {"A", "B", "C", "D"};
  std::vector<Key128> keys = {{1, 0}, {2, 0}, {4, 0}, {3, 0}};  // canonical(k(AB)) == k(D)
  LeafIndex index = build_leaf_index(names);
  ParseContext context{&keys, 4, total_key(keys), &index, false};
  // Confirms the crafted collision holds before the test relies on it.
  ASSERT_EQ(canonical_key(keys[0] ^ keys[1], context.total_key), keys[3]);
  EXPECT_THROW((void)parse_tree_splits("(((A,B),C),(D));", TranslateMap{}, 0, context),
               InternalError);
  // Without the clade of three leaves nothing needs the lost pendant record.
  EXPECT_TRUE(parse_tree_splits("((A,B),C,(D));", TranslateMap{}, 0, context).has_value());
}

// ---- random trees against a set-based reference ---------------------------------------------

struct RandomNode {
  std::vector<std::size_t> children;  // empty for a leaf
  // Set only for leaves; written into the text as "L" followed by 100 + leaf.
  std::uint32_t leaf = 0;
  int length = -1;         // -1: none written
  std::uint64_t mask = 0;  // leaves below, bit i for leaf number i
};

struct RandomTree {
  std::vector<RandomNode> nodes;        // children before their parents; the root last
  std::vector<std::size_t> post_order;  // the nodes as the text closes them
  std::string text;
  // Set when a node wraps a single child; records then come out in key order, so the edge-order
  // check is skipped.
  bool has_single_child = false;
};

RandomTree make_random_tree(std::mt19937_64& rng, std::uint32_t n_leaves) {
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  RandomTree tree;
  std::vector<std::size_t> open;  // subtrees not yet attached, in text order
  // Leaf masks use bit number leaf, so n_leaves must stay below 64.
  for (std::uint32_t leaf = 0; leaf < n_leaves; ++leaf) {
    RandomNode node;
    node.leaf = leaf;
    node.mask = std::uint64_t{1} << leaf;
    open.push_back(tree.nodes.size());
    tree.nodes.push_back(node);
  }
  std::shuffle(open.begin(), open.end(), rng);
  // Stops at one open subtree, but while fewer than 40 nodes exist a one-in-three chance wraps the
  // lone root again.
  while (open.size() > 1 || (pick(3) == 0 && tree.nodes.size() < 40)) {
    // Takes 1 to 3 subtrees when more than two are open, otherwise 1 or 2, clamped to the number
    // open.
    const std::size_t take = std::min<std::size_t>(open.size(), 1 + pick(open.size() > 2 ? 3 : 2));
    const std::size_t at = pick(open.size() - take + 1);
    RandomNode node;
    for (std::size_t i = 0; i < take; ++i) {
      node.children.push_back(open[at + i]);
      node.mask |= tree.nodes[open[at + i]].mask;
    }
    tree.has_single_child |= take == 1;
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(at),
               open.begin() + static_cast<std::ptrdiff_t>(at + take));
    // The new node's index is nodes.size() before the push, and it replaces its children in place,
    // so leaf text order is kept.
    open.insert(open.begin() + static_cast<std::ptrdiff_t>(at), tree.nodes.size());
    tree.nodes.push_back(node);
  }
  // One length in four is left out (-1); the others are 0 to 49. The root gets one too, which the
  // reference never counts.
  for (RandomNode& node : tree.nodes) node.length = pick(4) == 0 ? -1 : static_cast<int>(pick(50));
  // Written from the root down with an explicit stack of (node, next child).
  std::vector<std::pair<std::size_t, std::size_t>> stack = {{tree.nodes.size() - 1, 0}};
  while (!stack.empty()) {
    // next is incremented while the arguments of emplace_back are evaluated, before the push can
    // reallocate the stack and invalidate this reference.
    auto& [index, next] = stack.back();
    const RandomNode& node = tree.nodes[index];
    // A node is written when it is a leaf or its last child is done; its length follows, and it
    // joins post_order, the order in which the reader closes nodes.
    if (node.children.empty() || next == node.children.size()) {
      if (node.children.empty()) {
        tree.text += "L" + std::to_string(100 + node.leaf);
      } else {
        tree.text += ")";
      }
      if (node.length >= 0) tree.text += ":" + std::to_string(node.length);
      tree.post_order.push_back(index);
      stack.pop_back();
      continue;
    }
    // "(" before the first child and "," before each later one.
    tree.text += next == 0 ? "(" : ",";
    stack.emplace_back(node.children[next++], 0);
  }
  tree.text += ";";
  return tree;
}

// The meaning of the records: every edge but the root's gives a split (a clade when rooted; else
// a pendant edge by its leaf or a bipartition by its side without leaf 0), edges of all leaves
// give none, and a split's length is the sum over its edges.
using SplitId = std::pair<int, std::uint64_t>;  // 0: clade, 1: pendant edge, 2: bipartition

// Maps a leaf mask to the split its edge stands for. Rooted keeps the mask as a clade. Unrooted,
// one leaf or n - 1 leaves give the lone leaf's pendant; other masks give the side without leaf 0,
// so both sides share one id. With n = 4, mask 0b0011 becomes 0b1100.
SplitId reference_split(std::uint64_t mask, std::uint32_t n, bool rooted) {
  const std::uint64_t all = (std::uint64_t{1} << n) - 1;
  const int count = std::popcount(mask);
  if (rooted) return {0, mask};
  if (count == 1) return {1, mask};
  if (count == static_cast<int>(n) - 1) return {1, all & ~mask};
  return {2, (mask & 1) ? (all & ~mask) : mask};
}

TEST(SplitRecords, RandomTreesMatchTheSetBasedReference) {
  std::mt19937_64 rng(4021);
  for (int round = 0; round < 3000; ++round) {
    // Between 2 and 10 leaves, well within the 64-bit masks; rounds alternate rooted and unrooted.
    const std::uint32_t n = 2 + static_cast<std::uint32_t>(rng() % 9);
    const bool rooted = round % 2 == 0;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < n; ++i) names.push_back("L" + std::to_string(100 + i));
    ReaderSetup setup(names, rooted);
    const RandomTree tree = make_random_tree(rng, n);

    std::map<SplitId, double> expected;
    std::vector<SplitId> edge_order;
    const std::uint64_t all = (std::uint64_t{1} << n) - 1;
    // i + 1 < size skips the last node in post order, the root, whose edge gives no split; masks
    // holding all leaves are skipped too.
    for (std::size_t i = 0; i + 1 < tree.post_order.size(); ++i) {
      const RandomNode& node = tree.nodes[tree.post_order[i]];
      if (node.mask == all) continue;
      const SplitId id = reference_split(node.mask, n, rooted);
      // A missing length counts as 0, and edges naming the same split add their lengths.
      expected[id] += node.length < 0 ? 0.0 : node.length;
      edge_order.push_back(id);
    }

    Result<ParsedTree> parsed = parse_tree_splits(tree.text, TranslateMap{}, 0, setup.context);
    ASSERT_TRUE(parsed.has_value()) << tree.text << ": " << parsed.error();
    std::map<SplitId, double> got;
    std::vector<SplitId> record_order;
    for (const CladeEntry& entry : parsed.value().entries) {
      std::uint64_t mask = 0;
      for (std::uint32_t p = entry.leaf_start; p < entry.leaf_start + entry.leaf_count; ++p) {
        // at() throws on a leaf number outside leaf_order instead of reading past it.
        mask |= std::uint64_t{1} << parsed.value().leaf_order.at(p);
      }
      const SplitId id = reference_split(mask, n, rooted);
      // emplace fails when the id is already present, so each split may appear in only one record.
      EXPECT_TRUE(got.emplace(id, entry.length).second) << "split recorded twice: " << tree.text;
      record_order.push_back(id);
    }
    EXPECT_EQ(got, expected) << tree.text;
    // Without single-child nodes the records keep the order of their edges.
    if (!tree.has_single_child) {
      // The record ids must appear in edge_order as a subsequence, each found by searching forward
      // from the previous match.
      auto next = edge_order.begin();
      for (const SplitId& id : record_order) {
        next = std::find(next, edge_order.end(), id);
        ASSERT_NE(next, edge_order.end()) << "record out of edge order: " << tree.text;
      }
    }
    // Stops after the first failing round so one bad tree does not flood the output.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kestrova
