// The Robinson-Foulds kernel: shared sparse columns from the postings, shared dense columns by
// counting the common bits of two rows, then the symmetric difference from the split counts.
#include "distances/rf.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "distances/kernel_isa.hpp"
#include "support/abort.hpp"

namespace kestrova {
namespace {

#define KESTROVA_ALWAYS_INLINE inline __attribute__((always_inline))

KESTROVA_ALWAYS_INLINE std::uint32_t common_bits(std::uint64_t x, std::uint64_t y) {
  return static_cast<std::uint32_t>(__builtin_popcountll(x & y));
}

// The last 0 to 3 words of a span, unrolled: a loop here gets vectorised for long runs that
// never occur and costs more than it saves on the short ones.
KESTROVA_ALWAYS_INLINE std::uint32_t common_bits_tail(const std::uint64_t* a,
                                                       const std::uint64_t* b, std::uint64_t w,
                                                       std::uint64_t remaining) {
  switch (remaining) {
    case 3: return common_bits(a[w], b[w]) + common_bits(a[w + 1], b[w + 1]) +
                   common_bits(a[w + 2], b[w + 2]);
    case 2: return common_bits(a[w], b[w]) + common_bits(a[w + 1], b[w + 1]);
    case 1: return common_bits(a[w], b[w]);
    default: return 0;
  }
}

// The common bits of the whole four-word steps in [w, w + 4 * steps); four independent counts
// per step stay in flight.
struct ScalarSteps {
  KESTROVA_ALWAYS_INLINE std::uint32_t operator()(const std::uint64_t* a, const std::uint64_t* b,
                                                  std::uint64_t w, std::uint64_t steps) const {
    std::uint32_t sum = 0;
    for (; steps != 0; --steps, w += 4) {
      sum += common_bits(a[w], b[w]) + common_bits(a[w + 1], b[w + 1]) +
             common_bits(a[w + 2], b[w + 2]) + common_bits(a[w + 3], b[w + 3]);
    }
    return sum;
  }
};

// Cells r+1 .. n-1 from the shared sparse counts already in the cells. Steps counts the common
// bits of whole four-word steps; every variant is exact, so the cells are the same whichever
// runs.
template <class Steps>
KESTROVA_ALWAYS_INLINE void dense_pass_body(const std::uint64_t* words,
                                            std::uint64_t words_per_row, const WordSpan* spans,
                                            const std::uint32_t* counts, std::uint64_t r,
                                            std::uint64_t n, std::uint32_t* cells, Steps steps_count) {
  const std::uint64_t r_start = spans[r].first;
  const std::uint64_t r_end = spans[r].second;
  const std::uint64_t* a = words + r * words_per_row;
  const std::uint32_t count_r = counts[r];
  for (std::uint64_t t = r + 1; t < n; ++t) {
    const std::uint64_t t_start = spans[t].first;
    const std::uint64_t t_end = spans[t].second;
    const std::uint64_t lo = r_start > t_start ? r_start : t_start;
    const std::uint64_t hi = r_end < t_end ? r_end : t_end;
    std::uint32_t shared = 0;
    if (lo < hi) {
      const std::uint64_t* b = words + t * words_per_row;
      const std::uint64_t steps = (hi - lo) / 4;
      if (steps != 0) shared = steps_count(a, b, lo, steps);
      shared += common_bits_tail(a, b, lo + 4 * steps, (hi - lo) % 4);
    }
    // Modulo 2^32 throughout: the difference may wrap when the pair shares more than half of
    // counts[r]; adding counts[t] brings it back to the exact distance.
    cells[t] = (count_r - 2u * (shared + cells[t])) + counts[t];
  }
}

// The baseline counts bits without the population count instruction.
void dense_pass_baseline(const std::uint64_t* words, std::uint64_t words_per_row,
                         const WordSpan* spans, const std::uint32_t* counts, std::uint64_t r,
                         std::uint64_t n, std::uint32_t* cells) {
  dense_pass_body(words, words_per_row, spans, counts, r, n, cells, ScalarSteps{});
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) void dense_pass_popcnt(
    const std::uint64_t* words, std::uint64_t words_per_row, const WordSpan* spans,
    const std::uint32_t* counts, std::uint64_t r, std::uint64_t n, std::uint32_t* cells) {
  dense_pass_body(words, words_per_row, spans, counts, r, n, cells, ScalarSteps{});
}

// Four words per step in one 256-bit register: AND, per-word population count, add; the four
// sums are reduced once at the end.
struct VectorSteps {
  __attribute__((target("popcnt,avx2,avx512f,avx512vl,avx512vpopcntdq"))) inline std::uint32_t
  operator()(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t w,
             std::uint64_t steps) const {
    __m256i sum = _mm256_setzero_si256();
    for (; steps != 0; --steps, w += 4) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w));
      sum = _mm256_add_epi64(sum, _mm256_popcnt_epi64(_mm256_and_si256(x, y)));
    }
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
  }
};

__attribute__((target("popcnt,avx2,avx512f,avx512vl,avx512vpopcntdq"))) void dense_pass_vpopcnt(
    const std::uint64_t* words, std::uint64_t words_per_row, const WordSpan* spans,
    const std::uint32_t* counts, std::uint64_t r, std::uint64_t n, std::uint32_t* cells) {
  dense_pass_body(words, words_per_row, spans, counts, r, n, cells, VectorSteps{});
}
#endif

void dense_pass(const std::uint64_t* words, std::uint64_t words_per_row, const WordSpan* spans,
                const std::uint32_t* counts, std::uint64_t r, std::uint64_t n,
                std::uint32_t* cells) {
#if defined(__x86_64__) || defined(__i386__)
  if (use_vector_popcount()) {
    dense_pass_vpopcnt(words, words_per_row, spans, counts, r, n, cells);
    return;
  }
  if (use_wide_kernels()) {
    dense_pass_popcnt(words, words_per_row, spans, counts, r, n, cells);
    return;
  }
#endif
  dense_pass_baseline(words, words_per_row, spans, counts, r, n, cells);
}

}  // namespace

void rf_rows(const RfKernelContext& context, std::uint64_t r, std::span<std::uint32_t> cells) {
  const Postings& postings = *context.postings;
  const DenseBitsets& bitsets = *context.bitsets;
  const std::uint64_t n = cells.size();
  check(r < n, "RF kernel row outside the matrix");
  check(context.counts.size() >= n, "RF kernel: fewer split counts than trees");
  check(bitsets.spans.size() >= n, "RF kernel: fewer row spans than trees");
  const std::uint64_t words_per_row = bitsets.words_per_row;
  check(words_per_row == 0 || bitsets.words.size() / words_per_row >= n,
        "RF kernel: fewer dense rows than trees");
  // Every word the dense pass reads lies below the end of r's span, so checking that span
  // bounds all of them.
  const WordSpan r_span = bitsets.spans[r];
  check(r_span.first <= r_span.second && r_span.second <= words_per_row,
        "RF kernel: row span beyond the row width");

  const PostingRun own = postings.sparse_row(r);
  for (const std::uint32_t c : own.ids) {
    const PostingRun later = postings.trees_after(c, r);
    for (const std::uint32_t t : later.ids) {
      cells[checked_index(t, n, "RF kernel: posting tree id outside the matrix")] += 1;
    }
  }

  dense_pass(bitsets.words.data(), words_per_row, bitsets.spans.data(), context.counts.data(), r,
             n, cells.data());
}

#undef KESTROVA_ALWAYS_INLINE

}  // namespace kestrova
