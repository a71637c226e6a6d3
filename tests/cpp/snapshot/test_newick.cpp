// The Newick reader: tokens, skipping, leaf resolution, branch lengths and every reading message.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reader_setup.hpp"
#include "snapshot/newick.hpp"

namespace kestrova {
namespace {

using testing::ReaderSetup;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Inserts each (label, name) pair in list order; an empty list gives an empty map, which the tests
// pass whenever labels are to be read as the names themselves.
TranslateMap make_map(const Entries& entries) {
  TranslateMap map;
  for (const auto& [label, name] : entries) map.insert(label, name);
  return map;
}

// Messages are written with "{}" where the tree index goes.
std::string with_index(std::string message, std::uint64_t tree_index) {
  // Only the first "{}" is replaced, and a message without one comes back unchanged; for example
  // with_index("Tree {} has ...", 7) gives "Tree 7 has ...".
  const std::size_t at = message.find("{}");
  if (at != std::string::npos) message.replace(at, 2, std::to_string(tree_index));
  return message;
}

// Prepends the fixed "Failed to parse newick at index {}: " head, whose "{}" with_index later
// fills with the tree index of whichever pass ran.
std::string wrapped(const std::string& message) {
  return "Failed to parse newick at index {}: " + message;
}

// Expected when a leaf position yields no name: the label is empty, or a non-empty map lacks it.
// It carries its own "{}" and is used without the wrapped head.
const std::string kUnnamed = "Tree {} has an unnamed leaf. All leaves must be named.";

// ---- tokens ---------------------------------------------------------------------------------

struct TokenCase {
  // The input and the offset where reading begins.
  std::string text;
  std::size_t start;
  // The expected value and the offset just past the token. Trailing blanks are consumed too: in
  // "abc \t," the end is 5, past the space and the tab, at the comma.
  std::string value;
  std::size_t end;
  // True when the value had to be assembled, with blanks dropped or a quoted run joined, rather
  // than being a view into the input.
  bool rebuilt;
};

TEST(ReadLabelToken, FollowsTheTokenRule) {
  // Covers plain tokens, skipped trailing blanks, inner blanks dropped (which forces a rebuild),
  // double quotes shielding delimiters and blanks, single quotes treated as ordinary bytes, a
  // vertical tab kept as a label byte, multi-byte UTF-8, and a delimiter or end of text giving an
  // empty token whose end equals its start.
  const TokenCase cases[] = {
      {"abc,def", 0, "abc", 3, false},
      {"abc,def", 4, "def", 7, false},
      {"abc \t,", 0, "abc", 5, false},
      {"a b\tc)", 0, "abc", 5, true},
      {"\"a b\" c:", 0, "\"a b\"c", 7, true},
      {"\"a,b;(\"x]", 0, "\"a,b;(\"x", 8, true},
      {"\"ab  ", 0, "\"ab  ", 5, true},  // an unpaired quote runs to the end, spaces and all
      {"'a b'", 0, "'ab'", 5, true},
      {"a\vb;", 0, "a\vb", 3, false},
      {"\xc3\xa9t\xc3\xa9[", 0, "\xc3\xa9t\xc3\xa9", 5, false},
      {":x", 0, "", 0, false},
      {"xy", 2, "", 2, false},
  };
  for (const TokenCase& c : cases) {
    const LabelToken token = read_label_token(c.text, c.start);
    EXPECT_EQ(token.value(), c.value) << c.text;
    EXPECT_EQ(token.end, c.end) << c.text;
    EXPECT_EQ(token.is_rebuilt, c.rebuilt) << c.text;
    // For an unchanged non-empty token, the pointer comparison shows the view points into the
    // caller's text at the start offset rather than into a separate buffer; empty tokens are not
    // checked.
    if (!token.is_rebuilt && !c.value.empty()) {
      EXPECT_EQ(token.view.data(), c.text.data() + c.start) << "a view, not a copy: " << c.text;
    }
  }
}

// ---- the reading loop -----------------------------------------------------------------------

struct ReadCase {
  // Printed by PrintTo and used as the generated test name, so it must be a valid gtest name.
  const char* name;
  std::string text;
  // Label-to-name entries; an empty list means labels are used as names.
  Entries map;
  std::vector<std::string> names;  // the name pass's result when message is empty
  // The expected error with "{}" still unfilled; empty means both passes are expected to get past
  // reading.
  std::string message = {};
};

// Each case runs through both passes in ReadTable. In CommentEndsAtFirstBracket, comments do not
// nest: "[a[b]" is one comment, "c" becomes a label, "]" is a stray bracket, and the "(" then
// follows a finished element, so it is reported. In LabelAfterFinishedElementIgnored, B after A's
// comment is dropped and only A is named.
const std::vector<ReadCase> kReadCases = {
    {"LeavesInTextOrder", "(A,B,(C,D));", {}, {"A", "B", "C", "D"}},
    {"OnlyTheFirstTreeIsRead", "(A,B);(C,D);", {}, {"A", "B"}},
    {"NothingAfterTheSemicolonIsLookedAt", "(A,B); ) [ ( x", {}, {"A", "B"}},
    {"SingleLeaf", "A;", {}, {"A"}},
    {"BlanksAroundEverything", " ( A\t, B\n)\r\f; ", {}, {"A", "B"}},
    {"LabelAfterFinishedElementIgnored", "(A [note] B,C);", {}, {"A", "C"}},
    {"InnerBlanksDropped", "(Homo sapiens,C);", {}, {"Homosapiens", "C"}},
    {"DoubleQuotesKept", "(\"Homo sapiens\",C);", {}, {"\"Homo sapiens\"", "C"}},
    {"DelimitersInsideQuotes", "(\"A,(B):1\":2,C);", {}, {"\"A,(B):1\"", "C"}},
    {"SingleQuotesAreOrdinary", "('A',B);", {}, {"'A'", "B"}},
    {"VerticalTabIsALabelByte", "(A\v,B);", {}, {"A\v", "B"}},
    {"NonAsciiLabel", "(\xc3\xa9,B);", {}, {"\xc3\xa9", "B"}},
    {"CommentsAndStrayBracket", "[before](A,B)[between] ];", {}, {"A", "B"}},
    {"NodeAndRootLabelsIgnored", "((A,B)x:1,C)y:2;", {}, {"A", "B", "C"}},
    {"RepeatsKeptByTheNamePass", "(A,A);", {}, {"A", "A"}},
    {"TranslatedNames", "(1,2);", {{"1", "A"}, {"2", "B"}}, {"A", "B"}},
    {"CommentEndsAtFirstBracket", "[a[b]c](A,B);", {}, {}, wrapped("'(' after a finished subtree")},
    {"EmptyText", "", {}, {}, wrapped("the tree does not end in ';'")},
    {"NoSemicolon", "(A,B)", {}, {}, wrapped("the tree does not end in ';'")},
    {"UnpairedQuoteRunsToTheEnd", "(\"A:1,B);", {}, {}, wrapped("the tree does not end in ';'")},
    {"OnlyASemicolon", ";", {}, {}, wrapped("the tree is empty")},
    {"CommentThenSemicolon", " [c] ;", {}, {}, wrapped("the tree is empty")},
    {"NeverClosed", "(A,B;", {}, {}, wrapped("a '(' is never closed")},
    {"CloseOutsideSubtree", "(A,B));", {}, {}, wrapped("')' outside any subtree")},
    {"CommaOutsideSubtree", "A,B;", {}, {}, wrapped("',' outside any subtree")},
    {"OpenAfterFinishedTree", "(A,B)(C,D);", {}, {}, wrapped("'(' after a finished subtree")},
    {"OpenAfterLeaf", "A(B);", {}, {}, wrapped("'(' after a finished subtree")},
    {"CommentNeverClosed", "(A,B)[note;", {}, {}, wrapped("a '[' comment is never closed")},
    {"CommentNeverClosedAfterColon", "(A:[x,B);", {}, {}, wrapped("a '[' comment is never closed")},
    {"EmptyNode", "();", {}, {}, kUnnamed},
    {"MissingFirstLeaf", "(,A);", {}, {}, kUnnamed},
    {"MissingLastLeaf", "(A,);", {}, {}, kUnnamed},
    {"LengthWithoutLeaf", "(:1,A);", {}, {}, kUnnamed},
    {"LabelMissingFromMap", "(1,3);", {{"1", "A"}, {"2", "B"}}, {}, kUnnamed},
    {"NameIsNotALabelOfTheMap", "(A,B);", {{"1", "A"}, {"2", "B"}}, {}, kUnnamed},
    {"LengthWord", "(A:x,B);", {}, {}, wrapped("invalid branch length x: invalid float literal")},
    {"LengthHex",
     "(A:0x1p3,B);",
     {},
     {},
     wrapped("invalid branch length 0x1p3: invalid float literal")},
    {"LengthSeparator",
     "(A:1_000,B);",
     {},
     {},
     wrapped("invalid branch length 1_000: invalid float literal")},
    {"LengthLoneSign",
     "(A:+,B);",
     {},
     {},
     wrapped("invalid branch length +: invalid float literal")},
    {"LengthLonePoint",
     "(A:.,B);",
     {},
     {},
     wrapped("invalid branch length .: invalid float literal")},
    {"LengthQuoted",
     "(A:\"1\",B);",
     {},
     {},
     wrapped("invalid branch length \"1\": invalid float literal")},
    {"LengthQuotedBlank",
     "(A:\" 1\",B);",
     {},
     {},
     wrapped("invalid branch length \" 1\": invalid float literal")},
};

// Makes gtest print a case by its name alone instead of dumping every field.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

// The name pass reports as tree 0; the split parse runs the same loop and, over a leaf set that
// holds every name, reports the same outcome for its own tree index.
TEST_P(ReadTable, BothPassesAgree) {
  const ReadCase& c = GetParam();
  const TranslateMap map = make_map(c.map);
  // Reads only the first tree and returns the translated names in text order, repeats included.
  // Its errors carry tree index 0.
  Result<std::vector<std::string>> names = collect_first_tree_leaf_names(c.text, map);
  if (c.message.empty()) {
    ASSERT_TRUE(names.has_value()) << names.error();
    EXPECT_EQ(names.value(), c.names);
  } else {
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error(), with_index(c.message, 0));
  }

  // The union of every name a succeeding case yields, so no succeeding case matches it exactly.
  // Each one must then fail the leaf-set or repeat check instead of parsing.
  ReaderSetup setup({"A", "B", "C", "D", "c", "Homosapiens", "\"Homo sapiens\"", "\"A,(B):1\"",
                     "'A'", "A\v", "\xc3\xa9", "\"A:1,B);"});
  // A copy, so the rooted flag can be flipped without touching setup.context.
  ParseContext context = setup.context;
  for (bool rooted : {false, true}) {
    context.rooted = rooted;
    // Index 7 is nonzero, so matching the message shows the index is filled in rather than fixed
    // at 0; messages must match for both rooted and unrooted reading.
    Result<ParsedTree> parsed = parse_tree_splits(c.text, map, 7, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), with_index(c.message, 7));
    } else if (parsed.has_value()) {
      ADD_FAILURE() << "a partial leaf set passed the leaf-set check";
    } else {
      // Every successful case names fewer leaves than the setup, or repeats one.
      EXPECT_TRUE(parsed.error().find("Tree 7 ") == 0) << parsed.error();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadTable, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LeafSetCase {
  std::string text;
  Entries map;
  std::string message;
};

TEST(ParseTreeSplits, LeafSetMessagesNameTheTreeAndTheTranslatedName) {
  // Tree 0 has leaves A, B and C; the map sends "4" to E, a name outside that set.
  ReaderSetup setup({"A", "B", "C"});
  const Entries numbers = {{"1", "A"}, {"2", "B"}, {"3", "C"}, {"4", "E"}};
  // An extra leaf, an unknown leaf, a missing leaf, a repeat, and a lower-case "a", which shows
  // names are compared byte for byte. "(A,E,C" and "(1,(2,1)" lack ';', yet the leaf message is
  // expected, so a bad leaf is reported when it is read. The repeat message names the translated
  // A, not the label 1.
  const LeafSetCase cases[] = {
      {"(A,B,C,E);",
       {},
       "Tree 5 has a different leaf set than tree 0. All trees must share the same taxa."},
      {"(A,E,C",
       {},
       "Tree 5 has a different leaf set than tree 0. All trees must share the same taxa."},
      {"(1,2,3,4);", numbers,
       "Tree 5 has a different leaf set than tree 0. All trees must share the same taxa."},
      {"(A,B);",
       {},
       "Tree 5 has a different leaf set than tree 0. All trees must share the same taxa."},
      {"(A,B,A);", {}, "Tree 5 repeats the leaf name A. All leaf names must be unique."},
      {"(1,(2,1)", numbers, "Tree 5 repeats the leaf name A. All leaf names must be unique."},
      {"(a,B,C);",
       {},
       "Tree 5 has a different leaf set than tree 0. All trees must share the same taxa."},
  };
  for (const LeafSetCase& c : cases) {
    Result<ParsedTree> parsed = parse_tree_splits(c.text, make_map(c.map), 5, setup.context);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
  // The same map with the leaves in another order succeeds, so only the set counts, not the order.
  EXPECT_TRUE(parse_tree_splits("(3,1,2);", make_map(numbers), 5, setup.context).has_value());
}

// ---- branch lengths -------------------------------------------------------------------------

struct LengthCase {
  // Parsed rooted against leaves A, B and C at index 0.
  std::string text;
  double a, b, c;  // the pendant lengths of A, B and C
};

TEST(ParseTreeSplits, BranchLengths) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Rooted, so each leaf's pendant record keeps the length written for it.
  ReaderSetup setup({"A", "B", "C"}, /*rooted=*/true);
  // A second colon replaces the first length ("A:1:2" gives 2). Blanks inside a length are dropped
  // ("1 .5" reads as 1.5). An empty or comment-only length gives 0, as does no length. "INF" is
  // accepted. 1e-400 rounds to 0 and -1e400 to minus infinity. "-0" keeps its sign, and the
  // smallest denormal survives.
  const LengthCase cases[] = {
      {"(A:1:2,B,C);", 2, 0, 0},
      {"(A:1 .5,B,C);", 1.5, 0, 0},
      {"(A:1 e5,B,C);", 1e5, 0, 0},
      {"(A:,B,C);", 0, 0, 0},
      {"(A:[note],B,C);", 0, 0, 0},
      {"(A: [n] 3 [m],B:[x]4,C);", 3, 4, 0},
      {"(A : 1,B,C);", 1, 0, 0},
      {"(A:-2.5e1,B:INF,C:-1e400);", -25, kInf, -kInf},
      {"(A:-0,B:1e-400,C:4.9e-324);", -0.0, 0, std::numeric_limits<double>::denorm_min()},
  };
  for (const LengthCase& c : cases) {
    Result<ParsedTree> parsed = parse_tree_splits(c.text, TranslateMap{}, 0, setup.context);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    const ParsedTree& tree = parsed.value();
    ASSERT_EQ(tree.entries.size(), 3u) << c.text;
    // Indexed by leaf number, since each record here is a pendant edge whose one leaf sits at
    // leaf_order[leaf_start].
    const double expected[] = {c.a, c.b, c.c};
    for (const CladeEntry& entry : tree.entries) {
      const std::uint32_t leaf = tree.leaf_order[entry.leaf_start];
      // Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(entry.length),
                std::bit_cast<std::uint64_t>(expected[leaf]))
          << c.text << " leaf " << leaf;
    }
  }
  // NaN is checked apart because it never compares equal. The first two records are A's and B's in
  // text order; "nan" must be positive and "-NaN" negative.
  Result<ParsedTree> nan = parse_tree_splits("(A:nan,B:-NaN,C);", TranslateMap{}, 0, setup.context);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan.value().entries[0].length));
  EXPECT_FALSE(std::signbit(nan.value().entries[0].length));
  EXPECT_TRUE(std::signbit(nan.value().entries[1].length));
}

// ---- random input ---------------------------------------------------------------------------

// A random tree over the given leaves, with random lengths, comments, blanks and labels.
std::string random_tree(std::mt19937_64& rng, std::vector<std::string> leaves) {
  // The vector is taken by value, so the shuffle leaves the caller's list as it was; leaves appear
  // in the text in this shuffled order.
  std::shuffle(leaves.begin(), leaves.end(), rng);
  // Draws uniformly from 0 to n - 1, so n must be at least 1.
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  // One element in three gets ":k" or ":k.5" with k below 100, one in six gets a "[c]" comment,
  // and one in six gets a trailing blank.
  auto decorate = [&](std::string s) {
    if (pick(3) == 0) s += ":" + std::to_string(pick(100)) + (pick(2) ? ".5" : "");
    if (pick(6) == 0) s += "[c]";
    if (pick(6) == 0) s += " ";
    return s;
  };
  // The pending subtrees as text, left to right.
  std::vector<std::string> parts;
  for (const std::string& leaf : leaves) parts.push_back(decorate(leaf));
  // Groups until one part remains; the one-in-four chance can also wrap a lone part again, giving
  // single-child nodes such as "((A))".
  while (parts.size() > 1 || pick(4) == 0) {
    // Takes 1 to 3 adjacent parts, clamped to the number left; at is drawn so that at + take never
    // passes the end.
    const std::size_t take = std::min<std::size_t>(parts.size(), 1 + pick(3));
    const std::size_t at = pick(parts.size() - take + 1);
    std::string node = "(";
    for (std::size_t i = 0; i < take; ++i) node += (i ? "," : "") + parts[at + i];
    node += ")";
    // One node in five gets an internal label "n", which the reader must ignore.
    if (pick(5) == 0) node += "n";
    parts.erase(parts.begin() + at, parts.begin() + at + take);
    // The new node takes its children's place, so the leaves keep their text order.
    parts.insert(parts.begin() + at, decorate(node));
    // With one part left, stop half the time; otherwise the loop condition gives one chance in
    // four to wrap it again.
    if (parts.size() == 1 && pick(2) == 0) break;
  }
  return parts[0] + ";";
}

// What a successful parse must satisfy, whatever the text.
void check_parsed(const ParsedTree& tree, const ReaderSetup& setup, bool rooted) {
  const std::size_t n = setup.names.size();
  // Every leaf of the setup must appear in leaf_order exactly once: the size is n and each number
  // is below n and not yet seen.
  ASSERT_EQ(tree.leaf_order.size(), n);
  std::vector<bool> seen(n, false);
  for (std::uint32_t leaf : tree.leaf_order) {
    ASSERT_LT(leaf, n);
    ASSERT_FALSE(seen[leaf]);
    seen[leaf] = true;
  }
  // Each record's key must be the XOR of its leaves' keys, reduced by canonical_key against the
  // total key when unrooted and not a single leaf.
  for (const CladeEntry& entry : tree.entries) {
    ASSERT_GE(entry.leaf_count, 1u);
    ASSERT_LE(std::size_t{entry.leaf_start} + entry.leaf_count, n);
    Key128 key;
    for (std::uint32_t p = entry.leaf_start; p < entry.leaf_start + entry.leaf_count; ++p) {
      key ^= setup.keys[tree.leaf_order[p]];
    }
    if (!rooted && entry.leaf_count > 1) {
      // When unrooted, a split of n - 1 leaves is expected to be stored as its single-leaf
      // pendant, so a multi-leaf record has fewer than n - 1 leaves.
      ASSERT_LT(entry.leaf_count, n - 1);
      key = canonical_key(key, setup.context.total_key);
    }
    ASSERT_EQ(entry.key, key);
  }
}

TEST(NewickReader, RandomTextNeverBreaksTheReader) {
  const std::vector<std::string> leaves = {"A", "B", "C", "D", "E", "F", "G"};
  ReaderSetup setup(leaves);
  // Brackets, commas and colons repeat so they are drawn more often; a blank, a tab, a vertical
  // tab and a 0x80 byte test the label bytes.
  const std::string alphabet = "(((()))),,,,:::;;[]0123456789.eE+-ABCDEFGabc\"' \t\v\x80";
  // A fixed seed makes any failing round reproducible.
  std::mt19937_64 rng(20261215);
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  std::size_t parsed_count = 0;
  // Even rounds use up to 39 random bytes; odd rounds take a well-formed random tree and make up
  // to three single-byte edits (erase, insert or overwrite).
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      const std::size_t length = pick(40);
      for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(alphabet.size())];
    } else {
      text = random_tree(rng, leaves);
      for (std::uint64_t edits = pick(4); edits > 0 && !text.empty(); --edits) {
        const std::size_t at = pick(text.size());
        switch (pick(3)) {
          case 0:
            text.erase(at, 1);
            break;
          case 1:
            text.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          default:
            text[at] = alphabet[pick(alphabet.size())];
            break;
        }
      }
    }
    Result<std::vector<std::string>> names = collect_first_tree_leaf_names(text, TranslateMap{});
    for (bool rooted : {false, true}) {
      ParseContext context = setup.context;
      context.rooted = rooted;
      Result<ParsedTree> parsed = parse_tree_splits(text, TranslateMap{}, 3, context);
      // A split parse that succeeds requires the name pass to succeed on the same text, and its
      // records must pass check_parsed.
      if (parsed) {
        ++parsed_count;
        ASSERT_TRUE(names.has_value()) << text;
        check_parsed(parsed.value(), setup, rooted);
        // An ASSERT inside check_parsed only leaves that helper, so HasFatalFailure stops the test
        // here and adds the text to the report.
        if (HasFatalFailure()) FAIL() << text;
      } else {
        // A failure must always carry a non-empty message.
        ASSERT_FALSE(parsed.error().empty());
      }
    }
    // Tree 0's guarantee: a name pass with distinct names means the split parse succeeds.
    if (names) {
      // Only a numbering that succeeds and is non-empty builds a setup from the text's own leaves,
      // which must then parse at index 0.
      Result<std::vector<std::string>> numbered = number_leaves(names.value());
      if (numbered && !numbered.value().empty()) {
        ReaderSetup own(numbered.value());
        EXPECT_TRUE(parse_tree_splits(text, TranslateMap{}, 0, own.context).has_value()) << text;
      }
    }
  }
  EXPECT_GT(parsed_count, 1000u);  // the mutations leave enough trees whole to test the records
}

}  // namespace
}  // namespace kestrova
