// The Newick reader: tokens, branch lengths, leaf resolution, and the split records of one tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/leaves.hpp"
#include "snapshot/translate.hpp"
#include "support/result.hpp"

namespace kestrova {

// What every parse of a call shares, read-only, once tree 0's leaf names are known.
struct ParseContext {
  const std::vector<Key128>* leaf_keys = nullptr;
  std::uint64_t n_leaves = 0;
  Key128 total_key;
  const LeafIndex* leaf_index = nullptr;
  bool rooted = false;
};

// One open node on the reader's stack.
struct ParseFrame {
  Key128 key;                     // XOR of the keys of the elements attached so far
  std::uint32_t leaf_start = 0;   // length of leaf_order when the node opened
  std::uint32_t child_count = 0;  // elements attached so far
};

// One split record: the edge above one leaf or one closed node.
struct CladeEntry {
  Key128 key;                    // raw key (rooted, pendant) or canonical key (unrooted split)
  double length = 0.0;           // as written, or the sum of merged and transferred lengths
  std::uint32_t leaf_start = 0;  // first position in leaf_order of the leaves below the edge
  std::uint32_t leaf_count = 0;  // leaves below the edge; 1 marks a pendant record
};

struct ParsedTree {
  std::vector<CladeEntry> entries;        // record order
  std::vector<std::uint32_t> leaf_order;  // leaf numbers in text order
};

// A label token: a view of the text unless white space or quotes forced a rebuild.
struct LabelToken {
  std::string_view view;
  std::string rebuilt;
  bool is_rebuilt = false;
  std::size_t end = 0;  // first byte after the token: a delimiter or the end of the text
  std::string_view value() const { return is_rebuilt ? std::string_view(rebuilt) : view; }
};

// Reads the label or length token that starts at `start`. Double quotes open and close quoted
// runs in which delimiters are ordinary bytes; outside them the token ends at the first delimiter
// or at the end of the text. Trailing white space is trimmed; white space elsewhere outside
// quotes is dropped, which forces a rebuilt copy; the quotes themselves stay. Never fails.
LabelToken read_label_token(std::string_view text, std::size_t start);

// Tree 0's translated leaf names in text order (repeats kept), or the reading message.
Result<std::vector<std::string>> collect_first_tree_leaf_names(std::string_view text,
                                                              const TranslateMap& map);

// One tree's split records, or the reading or leaf-set message naming tree_index.
Result<ParsedTree> parse_tree_splits(std::string_view text, const TranslateMap& map,
                                     std::uint64_t tree_index, const ParseContext& context);
// The same into `tree`, whose lists are reused; after a failure `tree` holds no valid tree.
Status parse_tree_splits_into(std::string_view text, const TranslateMap& map,
                              std::uint64_t tree_index, const ParseContext& context,
                              ParsedTree& tree);

// Removes every record of exactly `size` leaves, keeping the order of the others.
void remove_clades_of_size(std::vector<CladeEntry>& entries, std::uint32_t size);

// Every run of adjacent equal keys becomes its first record, lengths summed in run order.
void merge_duplicate_clades(std::vector<CladeEntry>& entries);

}  // namespace kestrova
