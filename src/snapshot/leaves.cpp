// Leaf numbering of a call: byte-wise sorted names, their SplitMix64 keys and the name index.
#include "snapshot/leaves.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrova {
namespace {

// Names order by unsigned bytes, so that UTF-8 sorts after ASCII: memcmp's order, spelled out here
// so that it never hangs on whether char is signed.
bool bytes_less(const std::string& a, const std::string& b) {
  std::size_t common = std::min(a.size(), b.size());
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

constexpr std::uint64_t kKeySeed = 0x243F6A8885A308D3ULL;

std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

Result<std::vector<std::string>> number_leaves(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), bytes_less);
  auto duplicates = std::unique(names.begin(), names.end());
  if (duplicates != names.end()) {
    return Error{"Tree 0 has duplicate leaf names. All leaf names must be unique."};
  }
  return names;
}

std::vector<Key128> generate_leaf_keys(std::uint64_t n_leaves) {
  std::vector<Key128> keys;
  keys.reserve(n_leaves);
  std::uint64_t state = kKeySeed;
  for (std::uint64_t i = 0; i < n_leaves; ++i) {
    Key128 key;
    key.hi = splitmix64_next(state);
    key.lo = splitmix64_next(state);
    keys.push_back(key);
  }
  return keys;
}

LeafIndex build_leaf_index(const std::vector<std::string>& sorted_names) {
  LeafIndex index;
  index.reserve(sorted_names.size());
  for (std::size_t i = 0; i < sorted_names.size(); ++i) {
    bool inserted = index.try_emplace(std::string_view(sorted_names[i]), i).second;
    check(inserted, "leaf names given to the leaf index are not distinct");
  }
  return index;
}

Key128 total_key(std::span<const Key128> leaf_keys) {
  Key128 total;
  for (Key128 key : leaf_keys) total ^= key;
  return total;
}

}  // namespace kestrova
