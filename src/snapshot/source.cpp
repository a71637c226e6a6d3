// Batch pulls over any tree source, and the in-memory source used by native callers and tests.
#include "snapshot/source.hpp"

#include <utility>

namespace kestrova {

// The batch ends at the first pull that yields nothing, so a source that has run dry or parked
// an error is asked exactly once more, and never more than max_items times.
std::size_t TreeSource::pull_batch(std::vector<SourceItem>& items, std::size_t max_items) {
  std::size_t count = 0;
  while (count < max_items) {
    if (count == items.size()) items.emplace_back();
    if (!pull(items[count])) break;
    ++count;
  }
  return count;
}

MemorySource::MemorySource(std::vector<std::string> texts, const TranslateMap* map,
                           std::optional<std::size_t> error_at)
    : texts_(std::move(texts)), map_(map), error_at_(error_at) {}

// Like the Python-backed source, it keeps no memory of having run dry: every pull counts, and
// the pull of item error_at parks the error in place of yielding the item. Pulls after a parked
// error yield nothing, so a test can tell from pulls() whether the builder kept asking.
bool MemorySource::pull(SourceItem& into) {
  ++pulls_;
  if (parked_ || position_ >= texts_.size()) return false;
  std::size_t k = position_++;
  if (error_at_ && *error_at_ == k) {
    parked_ = true;
    return false;
  }
  into.text = std::move(texts_[k]);
  into.map = map_;
  return true;
}

}  // namespace kestrova
