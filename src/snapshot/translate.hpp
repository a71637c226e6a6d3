// TranslateMap: leaf label as written in the Newick text to taxon name.
#pragma once

#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

namespace kestrova {

// The map's strings are hashed with Abseil's per-process salted hash, so labels chosen by an
// outsider cannot be lined up to collide.
class TranslateMap {
 public:
  TranslateMap() = default;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // A later entry for the same label replaces the earlier one, as in the Python dict.
  void insert(std::string label, std::string name) {
    entries_.insert_or_assign(std::move(label), std::move(name));
  }

  // The taxon name of a label (exact byte equality), or nullptr.
  const std::string* find(std::string_view label) const {
    auto it = entries_.find(absl::string_view(label.data(), label.size()));
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  absl::flat_hash_map<std::string, std::string> entries_;
};

}  // namespace kestrova
