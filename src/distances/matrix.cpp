// Matrix drivers: the upper triangle in parallel chunks of whole rows, one progress addition per
// chunk, then the lower triangle mirrored in parallel bands of rows.
#include "distances/matrix.hpp"

#include <algorithm>

#include "support/abort.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

constexpr std::uint64_t kMirrorTile = 64;
constexpr std::uint64_t kWeightedChunkRows = 8;

// Writes every lower cell (c, r < c) from its upper twin (r, c). Each task owns a band of 64
// lower rows, which no other task writes; it reads only upper cells, final once the chunks
// are done, so the bytes are the same for any split. Inside a band the copy goes tile by tile
// (64 x 64), so that both the upper rows read and the band rows written stay in cache.
template <class Cell>
void mirror_upper_triangle(Cell* cells, std::uint64_t n) {
  const std::uint64_t bands = (n + kMirrorTile - 1) / kMirrorTile;
  parallel::for_each(bands, [&](std::size_t band) {
    const std::uint64_t c_begin = band * kMirrorTile;
    const std::uint64_t c_end = std::min(c_begin + kMirrorTile, n);
    for (std::uint64_t g = 0; g < c_end; g += kMirrorTile) {
      const std::uint64_t g_end = std::min(g + kMirrorTile, c_end);
      for (std::uint64_t r = g; r < g_end; ++r) {
        const Cell* row = cells + r * n;
        for (std::uint64_t c = std::max(c_begin, r + 1); c < c_end; ++c) cells[c * n + r] = row[c];
      }
    }
  });
}

// Runs kernel(h, rows, chunk cells) for every chunk of rows_per_chunk rows, in parallel, adding
// each chunk's pairs to the counter once its cells are written.
template <class Cell, class Kernel>
void fill_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
                 std::span<Cell> cells, Kernel&& kernel) {
  check(n == 0 || (n <= UINT64_MAX / n && cells.size() == n * n),
        "matrix destination of the wrong size");
  if (n == 0) return;
  check(rows_per_chunk >= 1, "matrix chunks of no rows");
  Cell* matrix = cells.data();
  // A chunk is rows_per_chunk whole rows (all n rows when it asks for more); the last chunk may
  // hold fewer.
  const std::uint64_t chunk_rows = std::min(rows_per_chunk, n);
  const std::uint64_t chunks = n / chunk_rows + (n % chunk_rows != 0 ? 1 : 0);
  parallel::for_ranges(chunks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t h = i * chunk_rows;
      const std::uint64_t rows = std::min(chunk_rows, n - h);
      // The kernels add into the cells after the diagonal and never touch those before it.
      for (std::uint64_t r = h; r < h + rows; ++r) {
        std::fill(matrix + r * n + r, matrix + (r + 1) * n, Cell{0});
      }
      kernel(h, rows, std::span<Cell>(matrix + h * n, rows * n));
      if (progress != nullptr) {
        progress->fetch_add(chunk_pair_count(n, h, rows), std::memory_order_relaxed);
      }
    }
  });
  mirror_upper_triangle(matrix, n);
}

template <class Cell, class Fill>
ZeroedArray<Cell> own_matrix(std::uint64_t n, Fill&& fill) {
  ZeroedArray<Cell> matrix = zeroed_matrix<Cell>(n);
  fill(matrix.span());
  return matrix;
}

using WeightedRows = void (*)(const WeightedKernelContext&, std::uint64_t, std::span<double>);

// KF and WRF differ only in their kernel.
void weighted_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
                     const WeightedKernelContext& context, std::span<double> cells,
                     WeightedRows rows_of) {
  check(rows_per_chunk <= kWeightedChunkRows, "weighted chunks of more than 8 rows");
  check(context.n == n, "weighted kernel context for another tree count");
  fill_matrix(n, rows_per_chunk, progress, cells,
              [&](std::uint64_t h, std::uint64_t, std::span<double> chunk) {
                rows_of(context, h, chunk);
              });
}

}  // namespace

std::uint64_t chunk_pair_count(std::uint64_t n, std::uint64_t h, std::uint64_t rows) {
  if (rows == 0) return 0;
  // Sum of n-1-r over r = h .. h+rows-1. The temporaries n-h-2 (for h = n-1) and rows-2 (for
  // rows = 1) wrap, but each is then multiplied by zero.
  return (n - h - 1) + (n - h - 2) * (rows - 1) - (rows - 1) * (rows - 2) / 2;
}

void rf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
               const RfKernelContext& context, std::span<std::uint32_t> cells) {
  fill_matrix(n, rows_per_chunk, progress, cells,
              [&](std::uint64_t h, std::uint64_t rows, std::span<std::uint32_t> chunk) {
                for (std::uint64_t j = 0; j < rows; ++j) {
                  rf_rows(context, h + j, chunk.subspan(j * n, n));
                }
              });
}

void kf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
               const WeightedKernelContext& context, std::span<double> cells) {
  weighted_matrix(n, rows_per_chunk, progress, context, cells, &kf_rows);
}

void wrf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
                const WeightedKernelContext& context, std::span<double> cells) {
  weighted_matrix(n, rows_per_chunk, progress, context, cells, &wrf_rows);
}

ZeroedArray<std::uint32_t> rf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                                     PairCounter* progress, const RfKernelContext& context) {
  return own_matrix<std::uint32_t>(n, [&](std::span<std::uint32_t> cells) {
    rf_matrix(n, rows_per_chunk, progress, context, cells);
  });
}

ZeroedArray<double> kf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                              PairCounter* progress, const WeightedKernelContext& context) {
  return own_matrix<double>(
      n, [&](std::span<double> cells) { kf_matrix(n, rows_per_chunk, progress, context, cells); });
}

ZeroedArray<double> wrf_matrix(std::uint64_t n, std::uint64_t rows_per_chunk,
                               PairCounter* progress, const WeightedKernelContext& context) {
  return own_matrix<double>(
      n, [&](std::span<double> cells) { wrf_matrix(n, rows_per_chunk, progress, context, cells); });
}

}  // namespace kestrova
