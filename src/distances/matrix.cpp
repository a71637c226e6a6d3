// Matrix drivers: the upper triangle in parallel chunks of whole rows, one progress addition per
// chunk, then the lower triangle mirrored on the calling thread.
#include "distances/matrix.hpp"

#include <algorithm>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "support/abort.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

constexpr std::uint64_t kMirrorTile = 64;
constexpr std::uint64_t kWeightedChunkRows = 8;

// Large matrices are fresh zero pages that the workers fault in as they write. Asking for huge
// pages makes that one fault per 2 MiB instead of one per 4 KiB, which matters most where page
// faults are dear (virtual machines) and when many threads fault at once. Only a hint: the
// pages are zero either way.
void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (first < last) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

template <class Cell>
ZeroedArray<Cell> zeroed_matrix(std::uint64_t n) {
  // n * n must not wrap before ZeroedArray sees the byte size.
  if (n != 0 && n > std::numeric_limits<std::uint64_t>::max() / n) {
    internal_error("capacity overflow");
  }
  ZeroedArray<Cell> matrix(n * n);
  advise_huge_pages(matrix.data(), matrix.size() * sizeof(Cell));
  return matrix;
}

// Copies every upper cell (r, c > r) to (c, r), tile by tile so that both the rows read and the
// columns written stay in cache.
template <class Cell>
void mirror_upper_triangle(ZeroedArray<Cell>& matrix, std::uint64_t n) {
  Cell* cells = matrix.data();
  for (std::uint64_t g = 0; g < n; g += kMirrorTile) {
    const std::uint64_t g_end = std::min(g + kMirrorTile, n);
    for (std::uint64_t i = g; i < n; i += kMirrorTile) {
      const std::uint64_t i_end = std::min(i + kMirrorTile, n);
      for (std::uint64_t r = g; r < g_end; ++r) {
        const Cell* row = cells + r * n;
        for (std::uint64_t c = std::max(i, r + 1); c < i_end; ++c) cells[c * n + r] = row[c];
      }
    }
  }
}

// Runs kernel(h, rows, chunk cells) for every chunk of rows_per_chunk rows, in parallel, adding
// each chunk's pairs to the counter once its cells are written.
template <class Cell, class Kernel>
ZeroedArray<Cell> fill_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                              PairCounter* progress, Kernel&& kernel) {
  ZeroedArray<Cell> matrix = zeroed_matrix<Cell>(n);
  if (n == 0) return matrix;
  check(rows_per_chunk >= 1, "matrix chunks of no rows");
  // A chunk is rows_per_chunk whole rows (all n rows when it asks for more); the last chunk may
  // hold fewer.
  const std::uint64_t chunk_rows = std::min(rows_per_chunk, n);
  const std::uint64_t chunks = n / chunk_rows + (n % chunk_rows != 0 ? 1 : 0);
  parallel::for_ranges(chunks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t h = i * chunk_rows;
      const std::uint64_t rows = std::min(chunk_rows, n - h);
      kernel(h, rows, std::span<Cell>(matrix.data() + h * n, rows * n));
      if (progress != nullptr) {
        progress->fetch_add(chunk_pair_count(n, h, rows), std::memory_order_relaxed);
      }
    }
  });
  mirror_upper_triangle(matrix, n);
  return matrix;
}

}  // namespace

std::uint64_t chunk_pair_count(std::uint64_t n, std::uint64_t h, std::uint64_t rows) {
  if (rows == 0) return 0;
  // Sum of n-1-r over r = h .. h+rows-1. The temporaries n-h-2 (for h = n-1) and rows-2 (for
  // rows = 1) wrap, but each is then multiplied by zero.
  return (n - h - 1) + (n - h - 2) * (rows - 1) - (rows - 1) * (rows - 2) / 2;
}

ZeroedArray<std::uint32_t> rf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                                     PairCounter* progress, const RfKernelContext& context) {
  return fill_matrix<std::uint32_t>(
      n, rows_per_chunk, progress,
      [&](std::uint64_t h, std::uint64_t rows, std::span<std::uint32_t> chunk) {
        for (std::uint64_t j = 0; j < rows; ++j) rf_rows(context, h + j, chunk.subspan(j * n, n));
      });
}

ZeroedArray<double> kf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                              PairCounter* progress, const WeightedKernelContext& context) {
  check(rows_per_chunk <= kWeightedChunkRows, "weighted chunks of more than 8 rows");
  check(context.n == n, "weighted kernel context for another tree count");
  return fill_matrix<double>(
      n, rows_per_chunk, progress,
      [&](std::uint64_t h, std::uint64_t, std::span<double> chunk) { kf_rows(context, h, chunk); });
}

ZeroedArray<double> wrf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                               PairCounter* progress, const WeightedKernelContext& context) {
  check(rows_per_chunk <= kWeightedChunkRows, "weighted chunks of more than 8 rows");
  check(context.n == n, "weighted kernel context for another tree count");
  return fill_matrix<double>(n, rows_per_chunk, progress,
                             [&](std::uint64_t h, std::uint64_t, std::span<double> chunk) {
                               wrf_rows(context, h, chunk);
                             });
}

}  // namespace kestrova
