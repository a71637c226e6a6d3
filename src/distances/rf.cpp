// The Robinson-Foulds kernel: shared sparse columns from the postings, shared dense columns by
// counting the common bits of two rows, then the symmetric difference from the split counts.
#include "distances/rf.hpp"

#include "distances/kernel_isa.hpp"
#include "support/abort.hpp"

namespace kestrova {
namespace {

// Cells r+1 .. n-1 from the shared sparse counts already in the cells. Compiled twice: with the
// processor's population count instruction where it exists, and for the baseline, which counts
// bits without it. Both are exact, so the cells are the same whichever runs.
inline __attribute__((always_inline)) void dense_pass_body(
    const std::uint64_t* words, std::uint64_t words_per_row, const WordSpan* spans,
    const std::uint32_t* counts, std::uint64_t r, std::uint64_t n, std::uint32_t* cells) {
  const std::uint64_t r_start = spans[r].first;
  const std::uint64_t r_end = spans[r].second;
  const std::uint64_t* a = words + r * words_per_row;
  const std::uint32_t count_r = counts[r];
  for (std::uint64_t t = r + 1; t < n; ++t) {
    const std::uint64_t t_start = spans[t].first;
    const std::uint64_t t_end = spans[t].second;
    const std::uint64_t lo = r_start > t_start ? r_start : t_start;
    const std::uint64_t hi = r_end < t_end ? r_end : t_end;
    const std::uint64_t* b = words + t * words_per_row;
    std::uint32_t shared = 0;
    std::uint64_t w = lo;
    // Four words per step keeps four independent counts in flight.
    for (; w + 4 <= hi; w += 4) {
      shared += static_cast<std::uint32_t>(
          __builtin_popcountll(a[w] & b[w]) + __builtin_popcountll(a[w + 1] & b[w + 1]) +
          __builtin_popcountll(a[w + 2] & b[w + 2]) + __builtin_popcountll(a[w + 3] & b[w + 3]));
    }
    for (; w < hi; ++w) {
      shared += static_cast<std::uint32_t>(__builtin_popcountll(a[w] & b[w]));
    }
    // Modulo 2^32 throughout: the difference may wrap when the pair shares more than half of
    // counts[r]; adding counts[t] brings it back to the exact distance.
    cells[t] = (count_r - 2u * (shared + cells[t])) + counts[t];
  }
}

void dense_pass_baseline(const std::uint64_t* words, std::uint64_t words_per_row,
                         const WordSpan* spans, const std::uint32_t* counts, std::uint64_t r,
                         std::uint64_t n, std::uint32_t* cells) {
  dense_pass_body(words, words_per_row, spans, counts, r, n, cells);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) void dense_pass_popcnt(
    const std::uint64_t* words, std::uint64_t words_per_row, const WordSpan* spans,
    const std::uint32_t* counts, std::uint64_t r, std::uint64_t n, std::uint32_t* cells) {
  dense_pass_body(words, words_per_row, spans, counts, r, n, cells);
}
#endif

void dense_pass(const std::uint64_t* words, std::uint64_t words_per_row, const WordSpan* spans,
                const std::uint32_t* counts, std::uint64_t r, std::uint64_t n,
                std::uint32_t* cells) {
#if defined(__x86_64__) || defined(__i386__)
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

}  // namespace kestrova
