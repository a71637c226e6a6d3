// The clade store (two flat lists for the leaf sets of many splits) and the bitset order of clades.
#include "snapshot/clades.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>

#include "support/pages.hpp"
#include "support/parallel.hpp"

namespace kestrova {

namespace {

static_assert(kMaxStoredLeaves == std::numeric_limits<std::uint32_t>::max());

// Clades whose leaf numbers fit this many words of bits may be sorted through a bitmap.
constexpr std::size_t kBitmapWords = 512;

// A clade's leaf numbers are distinct, so a bitmap sorts them in one pass over the piece and
// one over its words: cheaper than a comparison sort once the piece is not much sparser than
// its range of words.
void sort_leaves(std::span<std::uint32_t> piece) {
  if (piece.size() >= 16) {
    const std::uint32_t top = *std::max_element(piece.begin(), piece.end());
    const std::size_t words = std::size_t{top} / 64 + 1;
    if (words <= kBitmapWords && words <= 2 * piece.size()) {
      std::array<std::uint64_t, kBitmapWords> bits;
      std::fill_n(bits.begin(), words, std::uint64_t{0});
      for (std::uint32_t v : piece) bits[v / 64] |= std::uint64_t{1} << (v % 64);
      std::size_t out = 0;
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
          check(out < piece.size(), "a clade longer than its piece");
          const auto bit = static_cast<std::size_t>(std::countr_zero(word));
          piece[out++] = static_cast<std::uint32_t>(64 * w + bit);
        }
      }
      check(out == piece.size(), "a clade with a repeated leaf");
      return;
    }
  }
  std::sort(piece.begin(), piece.end());
}

// Sorts the clade just appended at items[start ..] and closes it with its end offset.
void close_clade(FlatClades& store, std::size_t start) {
  if (store.items.size() - start >= 2) {
    sort_leaves(std::span<std::uint32_t>(store.items).subspan(start));
  }
  store.ends.push_back(static_cast<std::uint32_t>(store.items.size()));
}

// A large store is written once, front to back, right after it is reserved: on 2 MiB pages
// that costs a few faults instead of one per 4 KiB page.
template <class T>
void advise_huge_pages(const std::vector<T>& list) {
  pages::advise_huge(const_cast<T*>(list.data()), list.capacity() * sizeof(T));
}

bool strictly_ascending(std::span<const std::uint32_t> clade) {
  return std::adjacent_find(clade.begin(), clade.end(),
                            [](std::uint32_t a, std::uint32_t b) { return a >= b; }) ==
         clade.end();
}

}  // namespace

// Offsets are 32-bit; a store past 2^32 - 1 leaf numbers could not say where its clades end.
Error too_many_leaf_numbers() {
  return Error{"Too many leaf numbers in the split table for 32-bit clade offsets."};
}

std::span<const std::uint32_t> FlatClades::clade(std::size_t k) const {
  check(k < ends.size() && k + 1 < ends.size(), "clade index beyond the clade store");
  const std::uint32_t begin = ends[k];
  const std::uint32_t end = ends[k + 1];
  check(begin <= end && end <= items.size(), "clade offsets that do not fit the clade store");
  return std::span<const std::uint32_t>(items).subspan(begin, end - begin);
}

FlatClades flat_clades_with_capacity(std::uint64_t clades, std::uint64_t leaves) {
  check(clades <= kMaxStoredLeaves && leaves <= kMaxStoredLeaves,
        "clade store capacity beyond 32-bit offsets");
  FlatClades store;
  store.ends.reserve(static_cast<std::size_t>(clades) + 1);
  store.items.reserve(static_cast<std::size_t>(leaves));
  return store;
}

FlatClades singleton_clades(std::uint32_t n) {
  FlatClades store = flat_clades_with_capacity(n, n);
  store.items.resize(n);
  std::iota(store.items.begin(), store.items.end(), std::uint32_t{0});
  store.ends.resize(std::size_t{n} + 1);
  std::iota(store.ends.begin(), store.ends.end(), std::uint32_t{0});
  return store;
}

Status push_clade(FlatClades& store, std::span<const std::uint32_t> leaves) {
  if (store.items.size() + leaves.size() > kMaxStoredLeaves) return too_many_leaf_numbers();
  const std::size_t start = store.items.size();
  store.items.insert(store.items.end(), leaves.begin(), leaves.end());
  close_clade(store, start);
  return Ok{};
}

Status push_complement_clade(FlatClades& store, std::span<const std::uint32_t> before,
                             std::span<const std::uint32_t> after) {
  if (store.items.size() + before.size() + after.size() > kMaxStoredLeaves) {
    return too_many_leaf_numbers();
  }
  const std::size_t start = store.items.size();
  store.items.insert(store.items.end(), before.begin(), before.end());
  store.items.insert(store.items.end(), after.begin(), after.end());
  close_clade(store, start);
  return Ok{};
}

Result<FlatClades> concat_flat_clades(std::vector<FlatClades> parts) {
  std::uint64_t clade_total = 0;
  std::uint64_t leaf_total = 0;
  for (const FlatClades& part : parts) {
    check(!part.ends.empty() && part.ends.front() == 0, "clade store without its leading offset");
    check(part.ends.back() == part.items.size(), "clade store whose last offset is not its size");
    clade_total += part.ends.size() - 1;
    leaf_total += part.items.size();
  }
  if (leaf_total > kMaxStoredLeaves) return too_many_leaf_numbers();

  FlatClades joined = flat_clades_with_capacity(clade_total, leaf_total);
  advise_huge_pages(joined.items);
  advise_huge_pages(joined.ends);
  for (FlatClades& part : parts) {
    const auto base = static_cast<std::uint32_t>(joined.items.size());
    joined.items.insert(joined.items.end(), part.items.begin(), part.items.end());
    for (std::size_t k = 1; k < part.ends.size(); ++k) joined.ends.push_back(base + part.ends[k]);
    // Each part goes as soon as it is copied, so the peak is the joined store plus one part.
    std::vector<std::uint32_t>().swap(part.items);
    std::vector<std::uint32_t>().swap(part.ends);
  }
  std::vector<FlatClades>().swap(parts);
  return joined;
}

// x is the smallest leaf in exactly one list, so every bitset word below x's block is equal and
// x's block decides; inside the block the highest differing leaf is the most significant bit.
CladeOrder compare_clades(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  std::uint32_t x = 0;
  if (i == common) {
    if (a.size() == b.size()) return CladeOrder::equal;
    x = a.size() > common ? a[i] : b[i];
  } else {
    x = std::min(a[i], b[i]);
  }
  const std::uint64_t lo = x & ~std::uint64_t{63};
  const std::uint64_t hi = lo + 64;

  auto block = [lo, hi](std::span<const std::uint32_t> list) {
    auto first = std::lower_bound(list.begin(), list.end(), lo,
                                  [](std::uint32_t v, std::uint64_t bound) { return v < bound; });
    auto last = std::lower_bound(first, list.end(), hi,
                                 [](std::uint32_t v, std::uint64_t bound) { return v < bound; });
    return list.subspan(static_cast<std::size_t>(first - list.begin()),
                        static_cast<std::size_t>(last - first));
  };
  const std::span<const std::uint32_t> pa = block(a);
  const std::span<const std::uint32_t> pb = block(b);

  std::size_t ra = pa.size();
  std::size_t rb = pb.size();
  while (ra > 0 && rb > 0) {
    --ra;
    --rb;
    if (pa[ra] != pb[rb]) return pa[ra] > pb[rb] ? CladeOrder::greater : CladeOrder::less;
  }
  if (ra == 0 && rb == 0) return CladeOrder::equal;
  return ra == 0 ? CladeOrder::less : CladeOrder::greater;
}

bool clade_index_less(const FlatClades& clades, std::uint64_t i, std::uint64_t j) {
  return compare_clades(clades.clade(static_cast<std::size_t>(i)),
                        clades.clade(static_cast<std::size_t>(j))) == CladeOrder::less;
}

namespace {

// A column's key: a look at each of its clade's leaves (checking that they ascend) and the key's
// own words. Ordering a tie re-reads its clades' leaves and sorts them again, several times the
// first look. Copying an id out. As measured on random trees.
constexpr std::uint64_t kNanosPerLeaf = 1;
constexpr std::uint64_t kNanosPerKey = 10;
constexpr std::uint64_t kNanosPerTiedLeaf = 8;
constexpr std::uint64_t kNanosPerId = 3;

// The bitset order compares words from word 0 up. Over the words from some block on, a set whose
// lowest leaf there lies in a higher block has all words before it 0 and is the smaller one;
// within one block the word itself, as an unsigned number, decides. So a column's key is the
// word of its lowest leaf's block, led by that block in reverse; columns whose keys are equal
// agree on every word up to that block and are ordered by the same key of the rest of their
// clades, block by block, until the keys differ.
struct BlockKey {
  std::uint64_t word = 0;  // the word of the block of the lowest leaf (of the rest of the clade)
  std::uint32_t lead = 0;  // ~that block, so a higher block sorts first; 0 when nothing is left
};

// Two blocks at a time: the first alone leaves large ties among small clades, whose lowest leaf
// is often alone in its block.
struct ColumnKey {
  BlockKey first;
  BlockKey second;
  std::uint32_t id = 0;
};

bool block_less(const BlockKey& a, const BlockKey& b) {
  return a.lead != b.lead ? a.lead < b.lead : a.word < b.word;
}
bool same_block(const BlockKey& a, const BlockKey& b) {
  return a.lead == b.lead && a.word == b.word;
}

bool key_less(const ColumnKey& a, const ColumnKey& b) {
  if (!same_block(a.first, b.first)) return block_less(a.first, b.first);
  if (!same_block(a.second, b.second)) return block_less(a.second, b.second);
  return a.id < b.id;  // equal keys only while clades agree so far; keeps the sort a total order
}

bool same_key(const ColumnKey& a, const ColumnKey& b) {
  return same_block(a.first, b.first) && same_block(a.second, b.second);
}

// The key of the next block of clade[from ..]; `from` moves past the leaves it read.
BlockKey block_key(std::span<const std::uint32_t> clade, std::uint32_t& from) {
  BlockKey key;
  if (from >= clade.size()) return key;
  const std::uint32_t block = clade[from] / 64;
  key.lead = ~block;
  for (; from < clade.size() && clade[from] / 64 == block; ++from) {
    key.word |= std::uint64_t{1} << (clade[from] % 64);
  }
  return key;
}

ColumnKey column_key(std::span<const std::uint32_t> clade, std::uint32_t& from, std::uint32_t id) {
  ColumnKey key;
  key.first = block_key(clade, from);
  key.second = block_key(clade, from);
  key.id = id;
  return key;
}

// Spans of two or more consecutive equal keys.
template <class Emit>
void for_each_tie(std::span<ColumnKey> keys, Emit&& emit) {
  for (std::size_t e = 0; e + 1 < keys.size();) {
    std::size_t end = e + 1;
    while (end < keys.size() && same_key(keys[e], keys[end])) ++end;
    if (end - e >= 2) emit(keys.subspan(e, end - e));
    e = end;
  }
}

// Orders a tie block by block. Every step reads each member's next block once, so a tie costs
// the leaves its members share, never a comparison walk per pair.
void order_tie(std::span<ColumnKey> tie, const FlatClades& clades,
               std::vector<std::uint32_t>& from) {
  std::vector<std::span<ColumnKey>> pending{tie};
  while (!pending.empty()) {
    const std::span<ColumnKey> part = pending.back();
    pending.pop_back();
    // Equal clades: nothing is left to compare, and the ids decide.
    if (part.front().second.lead == 0) continue;
    for (ColumnKey& key : part) {
      key = column_key(clades.clade(key.id), from[key.id], key.id);
    }
    std::sort(part.begin(), part.end(), key_less);
    for_each_tie(part, [&pending](std::span<ColumnKey> next) { pending.push_back(next); });
  }
}

}  // namespace

// The bitset order is a total order only on sets; a clade with a repeated or unsorted leaf would
// break the keys, so such a store aborts before sorting.
std::vector<std::uint64_t> sorted_column_ids(const FlatClades& clades) {
  const std::size_t n_cols = clades.clade_count();
  check(n_cols <= kMaxStoredLeaves, "more clades than 32-bit column ids");
  std::vector<ColumnKey> keys(n_cols);
  std::vector<std::uint32_t> from(n_cols, 0);  // where the rest of each clade begins
  const parallel::Work leaves = parallel::Work::of(clades.items.size(), kNanosPerLeaf);
  parallel::for_ranges(n_cols, leaves + parallel::Work::of(n_cols, kNanosPerKey),
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t k = begin; k < end; ++k) {
                           const std::span<const std::uint32_t> clade = clades.clade(k);
                           check(strictly_ascending(clade),
                                 "clade whose leaf numbers do not ascend");
                           keys[k] = column_key(clade, from[k], static_cast<std::uint32_t>(k));
                         }
                       });
  parallel::sort(keys.begin(), keys.end(), key_less);

  // Ties touch disjoint keys and disjoint entries of `from`, so they are ordered in parallel.
  std::vector<std::span<ColumnKey>> ties;
  std::uint64_t tied = 0;
  for_each_tie(keys, [&](std::span<ColumnKey> tie) {
    ties.push_back(tie);
    tied += tie.size();
  });
  // A tie's clades are read again, about as many leaves per column as on average.
  const std::uint64_t leaves_per_column = n_cols == 0 ? 0 : clades.items.size() / n_cols;
  parallel::for_each(ties.size(),
                     parallel::Work::of(tied, leaves_per_column * kNanosPerTiedLeaf + kNanosPerKey),
                     [&](std::size_t t) { order_tie(ties[t], clades, from); });

  std::vector<std::uint64_t> ids(n_cols);
  parallel::for_ranges(n_cols, parallel::Work::of(n_cols, kNanosPerId),
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t e = begin; e < end; ++e) ids[e] = keys[e].id;
                       });
  return ids;
}

}  // namespace kestrova
