// Copies among the weighted tree rows, found by a hash of each row and confirmed bit for bit.
#include "distances/duplicates.hpp"

#include <absl/container/flat_hash_map.h>

#include <bit>
#include <cstring>
#include <limits>

#include "support/abort.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  std::uint64_t z = h ^ v;
  z += 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

std::uint64_t row_hash(const DenseLengths& dense, const Postings& postings, std::uint64_t t) {
  std::uint64_t h = 0;
  for (const double v : dense.row(t)) h = mix(h, std::bit_cast<std::uint64_t>(v));
  const PostingRun sparse = postings.sparse_row(t);
  check(sparse.weights.size() == sparse.ids.size(), "sparse row without lengths");
  h = mix(h, sparse.ids.size());
  for (std::size_t k = 0; k < sparse.ids.size(); ++k) {
    h = mix(mix(h, sparse.ids[k]), std::bit_cast<std::uint64_t>(sparse.weights[k]));
  }
  return h;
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
  const std::vector<std::uint64_t> hashes = parallel::map<std::uint64_t>(
      n, [&](std::size_t t) { return row_hash(dense, postings, t); }, 64);
  std::vector<std::uint32_t> copies(n);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> first_with_hash;
  first_with_hash.reserve(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    const auto [it, inserted] = first_with_hash.try_emplace(hashes[t], static_cast<std::uint32_t>(t));
    // A tree whose hash collides with a different row keeps itself: it loses only the shortcut.
    copies[t] = !inserted && same_rows(dense, postings, it->second, t)
                    ? it->second
                    : static_cast<std::uint32_t>(t);
  }
  return copies;
}

}  // namespace kestrova
