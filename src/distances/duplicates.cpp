// Copies among the weighted tree rows, found by a hash of each row and confirmed bit for bit.
#include "distances/duplicates.hpp"

#include <absl/container/flat_hash_map.h>

#include <bit>
#include <cstring>
#include <limits>
#include <span>

#include "support/abort.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Four independent lanes of xor-and-multiply, one word each in turn, mixed at the end: about a
// word per cycle, so that finding the copies costs little beside the matrix. Each step is a
// bijection of one word, so rows that differ in one word never share a hash; rarer collisions
// cost only the shortcut, never a wrong cell.
class RowHasher {
 public:
  void add(std::uint64_t word) {
    lanes_[next_] = (lanes_[next_] ^ word) * kOdd[next_];
    next_ = (next_ + 1) & 3;
  }
  // The same as add() for each length in turn, four at a time while the lanes line up.
  void add_lengths(std::span<const double> lengths) {
    std::size_t k = 0;
    if (next_ == 0) {
      for (; k + 4 <= lengths.size(); k += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
          lanes_[j] = (lanes_[j] ^ std::bit_cast<std::uint64_t>(lengths[k + j])) * kOdd[j];
        }
      }
    }
    for (; k < lengths.size(); ++k) add(std::bit_cast<std::uint64_t>(lengths[k]));
  }
  std::uint64_t finish(std::uint64_t words) const {
    std::uint64_t h = mix(words);
    for (const std::uint64_t lane : lanes_) h = mix(h ^ lane);
    return h;
  }

 private:
  static constexpr std::uint64_t kOdd[4] = {0x9e3779b97f4a7c15, 0xc2b2ae3d27d4eb4f,
                                            0x165667b19e3779f9, 0xd6e8feb86659fd93};
  std::uint64_t lanes_[4] = {1, 2, 3, 4};
  std::size_t next_ = 0;
};

std::uint64_t row_hash(const DenseLengths& dense, const Postings& postings, std::uint64_t t) {
  RowHasher hasher;
  const std::span<const double> row = dense.row(t);
  hasher.add_lengths(row);
  const PostingRun sparse = postings.sparse_row(t);
  check(sparse.weights.size() == sparse.ids.size(), "sparse row without lengths");
  for (std::size_t k = 0; k < sparse.ids.size(); ++k) {
    hasher.add(sparse.ids[k]);
    hasher.add(std::bit_cast<std::uint64_t>(sparse.weights[k]));
  }
  return hasher.finish(row.size() + 2 * sparse.ids.size());
}

template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_rows(const DenseLengths& dense, const Postings& postings, std::uint64_t a,
               std::uint64_t b) {
  const PostingRun sa = postings.sparse_row(a);
  const PostingRun sb = postings.sparse_row(b);
  return same_bits(dense.row(a), dense.row(b)) && same_bits(sa.ids, sb.ids) &&
         same_bits(sa.weights, sb.weights);
}

}  // namespace

std::vector<std::uint32_t> first_copies(const DenseLengths& dense, const Postings& postings,
                                        std::uint64_t n) {
  check(n <= std::numeric_limits<std::uint32_t>::max(), "more trees than 32-bit tree ids hold");
  // A row's hash reads its dense lengths and its sparse entries, about a nanosecond each.
  const std::span<const std::uint64_t> offsets = postings.offsets();
  const std::uint64_t sparse = offsets.empty() ? 0 : offsets.back();
  const parallel::Work work =
      parallel::Work::of(n, dense.width + 1) + parallel::Work::of(sparse, 2);
  const std::vector<std::uint64_t> hashes = parallel::map<std::uint64_t>(
      n, work, [&](std::size_t t) { return row_hash(dense, postings, t); });
  std::vector<std::uint32_t> copies(n);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> first_with_hash;
  first_with_hash.reserve(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    const auto [it, inserted] =
        first_with_hash.try_emplace(hashes[t], static_cast<std::uint32_t>(t));
    // A tree whose hash collides with a different row keeps itself: it loses only the shortcut.
    copies[t] = !inserted && same_rows(dense, postings, it->second, t)
                    ? it->second
                    : static_cast<std::uint32_t>(t);
  }
  return copies;
}

}  // namespace kestrova
