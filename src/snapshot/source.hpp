// The source a snapshot build pulls its Newick texts from, and an in-memory one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/translate.hpp"

namespace kestrova {

struct SourceItem {
  std::string text;                    // the tree's Newick text, owned
  const TranslateMap* map = nullptr;   // outlives the build
};

// The builder knows nothing of Python: it pulls one item, pulls batches, and asks whether the
// source has parked an error (which ends reading; the caller raises it).
class TreeSource {
 public:
  virtual ~TreeSource() = default;
  // The next item into one the caller keeps, so that a source may reuse the room of its text;
  // false when the source is done or has parked an error.
  virtual bool pull(SourceItem& into) = 0;
  virtual bool has_parked_error() const = 0;
  // Up to max_items items into items[0 .. count), stopping at the first pull that yields
  // nothing; returns the count. `items` only grows, so its texts keep their room for the next
  // batch.
  std::size_t pull_batch(std::vector<SourceItem>& items, std::size_t max_items);
};

// Texts held in memory, each read with one map; optionally "parks an error" before item k.
class MemorySource final : public TreeSource {
 public:
  MemorySource(std::vector<std::string> texts, const TranslateMap* map,
               std::optional<std::size_t> error_at = std::nullopt);
  bool pull(SourceItem& into) override;
  bool has_parked_error() const override { return parked_; }
  std::size_t pulls() const { return pulls_; }  // every call of pull(), for tests

 private:
  std::vector<std::string> texts_;
  const TranslateMap* map_;
  std::optional<std::size_t> error_at_;
  std::size_t position_ = 0;
  std::size_t pulls_ = 0;
  bool parked_ = false;
};

}  // namespace kestrova
