// The Newick reader: one left-to-right pass with an explicit stack, shared by the name pass over
// tree 0 and by the parse that turns every tree into its split records.
#include "snapshot/newick.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "support/abort.hpp"
#include "support/decimal.hpp"

namespace kestrova {
namespace {

// Only these five bytes are white space; vertical tab and every non-ASCII byte belong to labels.
constexpr bool is_blank(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

constexpr bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '[' || c == ']';
}

// ---- messages -------------------------------------------------------------------------------

Error wrapped(std::uint64_t tree_index, std::string_view message) {
  std::string text = "Failed to parse newick at index ";
  text += std::to_string(tree_index);
  text += ": ";
  text += message;
  return Error{std::move(text)};
}

Error unnamed_leaf(std::uint64_t tree_index) {
  return Error{"Tree " + std::to_string(tree_index) +
               " has an unnamed leaf. All leaves must be named."};
}

Error different_leaf_set(std::uint64_t tree_index) {
  return Error{"Tree " + std::to_string(tree_index) +
               " has a different leaf set than tree 0. All trees must share the same taxa."};
}

Error repeated_leaf(std::uint64_t tree_index, std::string_view name) {
  std::string text = "Tree " + std::to_string(tree_index) + " repeats the leaf name ";
  text += name;
  text += ". All leaf names must be unique.";
  return Error{std::move(text)};
}

// ---- tokens ---------------------------------------------------------------------------------

struct TokenView {
  std::string_view value;  // a view of the text, or of the scratch string when rebuilt
  std::size_t end = 0;
  bool rebuilt = false;
};

// The token rule, with the rebuilt form written into a scratch string that the caller reuses,
// so that a reading pass allocates for rebuilt tokens at most as often as its longest one grows.
TokenView scan_token(std::string_view text, std::size_t start, std::string& scratch) {
  check(start <= text.size(), "a token start past the end of the text");
  std::size_t i = start;
  bool in_quotes = false;
  bool saw_quote = false;
  std::size_t first_blank = std::string_view::npos;
  std::size_t trimmed_end = start;  // one past the last byte that is not white space
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_quotes = !in_quotes;
      saw_quote = true;
    } else if (!in_quotes && is_delimiter(c)) {
      break;
    }
    if (is_blank(c)) {
      if (first_blank == std::string_view::npos) first_blank = i;
    } else {
      trimmed_end = i + 1;
    }
  }
  const std::size_t end = i;
  const bool inner_blank = first_blank != std::string_view::npos && first_blank < trimmed_end;
  if (!saw_quote && !inner_blank) {
    return TokenView{text.substr(start, trimmed_end - start), end, false};
  }
  // Rebuilt from the whole token: white space trimmed above may sit inside a quoted run that
  // never closes, and is kept there.
  scratch.clear();
  bool inside = false;
  for (std::size_t j = start; j < end; ++j) {
    const char c = text[j];
    if (c == '"') {
      inside = !inside;
    } else if (!inside && is_blank(c)) {
      continue;
    }
    scratch.push_back(c);
  }
  return TokenView{scratch, end, true};
}

// Skips white space and comments from pos. A comment runs from "[" to the first "]" after it,
// so a "[" inside a comment is an ordinary byte. False when a comment is never closed.
bool skip_blanks_and_comments(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_blank(c)) {
      ++pos;
    } else if (c == '[') {
      const std::size_t close = text.find(']', pos + 1);
      if (close == std::string_view::npos) return false;
      pos = close + 1;
    } else {
      break;
    }
  }
  return true;
}

// ---- the reading loop -----------------------------------------------------------------------

// The loop knows only the syntax; what a pass keeps is left to its sink:
//   void open();                          a "(" opened a node
//   void attach(bool closes);             "," or ")" attached the current element
//   Status leaf(std::string_view name);   a leaf label resolved to its taxon name
//   void length(double value);            a branch length for the current element
//   Result<Output> finish();              ";" completed the tree
template <class Sink>
auto read_newick(std::string_view text, const TranslateMap& map, std::uint64_t tree_index,
                 Sink& sink) -> Result<typename Sink::Output> {
  std::size_t pos = 0;
  std::uint64_t open_nodes = 0;
  bool finished = false;
  std::string scratch;
  while (true) {
    if (pos >= text.size()) return wrapped(tree_index, "the tree does not end in ';'");
    const char c = text[pos];
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case ']':
        ++pos;
        break;
      case '[':
        if (!skip_blanks_and_comments(text, pos)) {
          return wrapped(tree_index, "a '[' comment is never closed");
        }
        break;
      case '(':
        if (finished) return wrapped(tree_index, "'(' after a finished subtree");
        sink.open();
        ++open_nodes;
        finished = false;
        ++pos;
        break;
      case ',':
      case ')':
        if (open_nodes == 0) {
          return wrapped(tree_index,
                         c == ',' ? "',' outside any subtree" : "')' outside any subtree");
        }
        if (!finished) return unnamed_leaf(tree_index);
        sink.attach(c == ')');
        if (c == ')') {
          --open_nodes;
        } else {
          finished = false;
        }
        ++pos;
        break;
      case ':': {
        if (!finished) return unnamed_leaf(tree_index);
        ++pos;
        if (!skip_blanks_and_comments(text, pos)) {
          return wrapped(tree_index, "a '[' comment is never closed");
        }
        const TokenView token = scan_token(text, pos, scratch);
        pos = token.end;
        if (token.value.empty()) break;
        const std::optional<double> value = parse_decimal(token.value);
        if (!value) {
          std::string message = "invalid branch length ";
          message += token.value;
          message += ": invalid float literal";
          return wrapped(tree_index, message);
        }
        sink.length(*value);
        break;
      }
      case ';':
        if (open_nodes != 0) return wrapped(tree_index, "a '(' is never closed");
        if (!finished) return wrapped(tree_index, "the tree is empty");
        return sink.finish();
      default: {
        const TokenView token = scan_token(text, pos, scratch);
        // The byte at pos is neither a delimiter nor white space, so the token is not empty and
        // the loop moves on.
        check(token.end > pos && !token.value.empty(), "a label token that read nothing");
        pos = token.end;
        // A label after a finished element names a closed node or the root: it is not looked up.
        if (finished) break;
        std::string_view name = token.value;
        if (!map.empty()) {
          const std::string* translated = map.find(token.value);
          if (translated == nullptr) return unnamed_leaf(tree_index);
          name = *translated;
        }
        Status resolved = sink.leaf(name);
        if (!resolved) return std::move(resolved).take_error();
        finished = true;
        break;
      }
    }
  }
}

// ---- the name pass --------------------------------------------------------------------------

class NameSink {
 public:
  using Output = std::vector<std::string>;

  void open() {}
  void attach(bool) {}
  void length(double) {}
  Status leaf(std::string_view name) {
    names_.emplace_back(name);
    return Ok{};
  }
  Result<Output> finish() { return std::move(names_); }

 private:
  Output names_;
};

// ---- the split records ----------------------------------------------------------------------

// What the element read or closed last is, until "," or ")" attaches it to its parent.
struct Element {
  Key128 key;
  std::uint32_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  double length = 0.0;
};

struct RootSlot {
  bool recorded = false;
  std::size_t index = 0;
};

constexpr std::size_t kInsertionSortLimit = 20;

// Ascending by key as unsigned 128-bit numbers; records with equal keys keep record order, so
// the merged lengths sum in the order the records were made.
void sort_records_by_key(std::vector<CladeEntry>& entries) {
  auto by_key = [](const CladeEntry& a, const CladeEntry& b) { return a.key < b.key; };
  if (entries.size() > kInsertionSortLimit) {
    std::stable_sort(entries.begin(), entries.end(), by_key);
    return;
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const CladeEntry moving = entries[i];
    std::size_t j = i;
    for (; j > 0 && by_key(moving, entries[j - 1]); --j) entries[j] = entries[j - 1];
    entries[j] = moving;
  }
}

// Builds the records into a tree the caller owns, whose lists keep their room from the tree it
// held before.
class SplitSink {
 public:
  using Output = Ok;

  SplitSink(const ParseContext& context, std::uint64_t tree_index, ParsedTree& tree)
      : context_(context), tree_index_(tree_index), tree_(tree) {
    check(context.leaf_keys != nullptr && context.leaf_index != nullptr,
          "a parse context without leaf keys or leaf index");
    check(context.leaf_keys->size() == context.n_leaves, "leaf keys not one per leaf");
    // Leaf positions and counts are 32-bit throughout the records.
    check(context.n_leaves <= std::numeric_limits<std::uint32_t>::max(),
          "more leaves than 32-bit leaf numbers");
    n_leaves_ = static_cast<std::uint32_t>(context.n_leaves);
    tree_.entries.clear();
    tree_.leaf_order.clear();
    // A tree without single-child nodes has at most 2 n - 2 records, so it never regrows these.
    tree_.entries.reserve(2 * std::size_t{n_leaves_});
    tree_.leaf_order.reserve(n_leaves_);
    seen_.assign(n_leaves_, 0);
  }

  void open() { stack_.push_back(ParseFrame{Key128{}, leaf_order_size(), 0}); }

  Status leaf(std::string_view name) {
    const auto found = context_.leaf_index->find(name);
    if (found == context_.leaf_index->end()) return different_leaf_set(tree_index_);
    const std::size_t leaf = checked_index(found->second, n_leaves_, "leaf number out of range");
    if (seen_[leaf] != 0) return repeated_leaf(tree_index_, name);
    seen_[leaf] = 1;
    current_ = Element{(*context_.leaf_keys)[leaf], leaf_order_size(), 1, 0.0};
    tree_.leaf_order.push_back(static_cast<std::uint32_t>(leaf));
    return Ok{};
  }

  void length(double value) { current_.length = value; }

  void attach(bool closes) {
    check(!stack_.empty(), "an element attached with no open node");
    ParseFrame& parent = stack_.back();
    parent.key ^= current_.key;
    check(parent.child_count < std::numeric_limits<std::uint32_t>::max(),
          "more children than 32-bit counts");
    ++parent.child_count;
    const std::size_t index = tree_.entries.size();
    const bool recorded = record(current_);
    if (stack_.size() == 1 && parent.child_count <= 2) {
      root_slots_[parent.child_count - 1] = RootSlot{recorded, index};
    }
    if (closes) {
      const ParseFrame closed = stack_.back();
      stack_.pop_back();
      current_ = Element{closed.key, closed.leaf_start, leaf_order_size() - closed.leaf_start, 0.0};
      if (closed.child_count == 1) unary_seen_ = true;
      if (stack_.empty()) root_degree_ = closed.child_count;
    }
    current_.length = 0.0;
  }

  Result<Output> finish() {
    finish_records();
    if (tree_.leaf_order.size() != n_leaves_) return different_leaf_set(tree_index_);
    transfer_unrecorded_lengths();
    return Ok{};
  }

 private:
  std::uint32_t leaf_order_size() const {
    // Bounded by n_leaves, which fits 32 bits: every leaf number enters once.
    return static_cast<std::uint32_t>(tree_.leaf_order.size());
  }

  // Appends the record of an attached element, or leaves it out: unrooted clades of all leaves
  // are no split, and those of all leaves but one are the pendant edge of the remaining leaf.
  bool record(const Element& e) {
    if (context_.rooted || e.leaf_count == 1) {
      tree_.entries.push_back(CladeEntry{e.key, e.length, e.leaf_start, e.leaf_count});
      return true;
    }
    if (e.leaf_count >= n_leaves_ - 1) {
      if (e.leaf_count == n_leaves_ - 1) keep_unrecorded(e);
      return false;
    }
    tree_.entries.push_back(
        CladeEntry{canonical_key(e.key, context_.total_key), e.length, e.leaf_start, e.leaf_count});
    return true;
  }

  // Two leaf ranges of n - 1 leaves in one tree would overlap without nesting unless equal, so
  // every such clade of a tree covers the same range and leaves out the same leaf.
  void keep_unrecorded(const Element& e) {
    if (unrecorded_lengths_.empty()) {
      unrecorded_start_ = e.leaf_start;
    } else {
      check(unrecorded_start_ == e.leaf_start, "clades of all leaves but one that differ");
    }
    unrecorded_lengths_.push_back(e.length);
  }

  void finish_records() {
    std::vector<CladeEntry>& entries = tree_.entries;
    if (unary_seen_) {
      if (context_.rooted) {
        // A single child holding every leaf repeats the clade of all leaves; nothing else can.
        remove_clades_of_size(entries, n_leaves_);
      } else {
        // Equal canonical keys need not be neighbours here (the two sides of the root, for one).
        sort_records_by_key(entries);
      }
      merge_duplicate_clades(entries);
      return;
    }
    // The two edges at a root of degree two are one split of the unrooted tree.
    if (!context_.rooted && root_degree_ == 2 && root_slots_[0].recorded &&
        root_slots_[1].recorded) {
      const std::size_t first = checked_index(root_slots_[0].index, entries.size(), "root slot");
      const std::size_t second = checked_index(root_slots_[1].index, entries.size(), "root slot");
      if (entries[first].key == entries[second].key) {
        entries[first].length = entries[second].length + entries[first].length;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(second));
      }
    }
  }

  // Runs after the leaf-set check, so leaf_order holds all n leaves and the leaf outside a
  // clade of n - 1 leaves is at whichever end of leaf_order the clade's range leaves free.
  void transfer_unrecorded_lengths() {
    if (unrecorded_lengths_.empty()) return;
    check(n_leaves_ >= 3 && unrecorded_start_ <= 1, "a clade of all leaves but one out of place");
    const std::uint32_t outside = tree_.leaf_order[unrecorded_start_ == 0 ? n_leaves_ - 1 : 0];
    CladeEntry* pendant = nullptr;
    for (CladeEntry& entry : tree_.entries) {
      if (entry.leaf_count == 1 &&
          tree_.leaf_order[checked_index(entry.leaf_start, tree_.leaf_order.size(),
                                         "pendant record position")] == outside) {
        pendant = &entry;
        break;
      }
    }
    // Only merged colliding keys could have swallowed it.
    check(pendant != nullptr, "no pendant record for the leaf outside a clade of n - 1 leaves");
    for (double length : unrecorded_lengths_) pendant->length = pendant->length + length;
  }

  const ParseContext& context_;
  std::uint64_t tree_index_;
  std::uint32_t n_leaves_ = 0;
  ParsedTree& tree_;
  std::vector<unsigned char> seen_;
  std::vector<ParseFrame> stack_;
  Element current_;
  std::array<RootSlot, 2> root_slots_{};
  bool unary_seen_ = false;
  std::uint32_t root_degree_ = 0;
  std::uint32_t unrecorded_start_ = 0;
  std::vector<double> unrecorded_lengths_;
};

}  // namespace

LabelToken read_label_token(std::string_view text, std::size_t start) {
  LabelToken token;
  const TokenView view = scan_token(text, start, token.rebuilt);
  token.end = view.end;
  token.is_rebuilt = view.rebuilt;
  if (!view.rebuilt) token.view = view.value;
  return token;
}

Result<std::vector<std::string>> collect_first_tree_leaf_names(std::string_view text,
                                                               const TranslateMap& map) {
  NameSink sink;
  return read_newick(text, map, 0, sink);
}

Result<ParsedTree> parse_tree_splits(std::string_view text, const TranslateMap& map,
                                     std::uint64_t tree_index, const ParseContext& context) {
  ParsedTree tree;
  Status parsed = parse_tree_splits_into(text, map, tree_index, context, tree);
  if (!parsed.has_value()) return std::move(parsed).take_error();
  return tree;
}

Status parse_tree_splits_into(std::string_view text, const TranslateMap& map,
                              std::uint64_t tree_index, const ParseContext& context,
                              ParsedTree& tree) {
  SplitSink sink(context, tree_index, tree);
  return read_newick(text, map, tree_index, sink);
}

void remove_clades_of_size(std::vector<CladeEntry>& entries, std::uint32_t size) {
  std::erase_if(entries, [size](const CladeEntry& e) { return e.leaf_count == size; });
}

void merge_duplicate_clades(std::vector<CladeEntry>& entries) {
  if (entries.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].key == entries[kept].key) {
      entries[kept].length = entries[i].length + entries[kept].length;
    } else {
      entries[++kept] = entries[i];
    }
  }
  entries.resize(kept + 1);
}

}  // namespace kestrova
