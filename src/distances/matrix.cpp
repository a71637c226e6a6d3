// Matrix drivers: the upper triangle in parallel chunks of whole rows, one progress addition per
// chunk, and the lower triangle mirrored by the task that computed its upper twins.
#include "distances/matrix.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/abort.hpp"
#include "support/pages.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

constexpr std::uint64_t kWeightedChunkRows = 8;

// The estimated cost of one pair of trees in a kernel: a fixed part (the cell, the sparse
// columns the pair shares) and one per dense word or length the pair compares, as measured on
// posterior samples and random trees.
constexpr std::uint64_t kNanosPerRfPair = 4;
constexpr std::uint64_t kDenseWordsPerNano = 4;
constexpr std::uint64_t kNanosPerWeightedPair = 8;
constexpr std::uint64_t kDenseLengthsPerNano = 8;
constexpr std::uint64_t kCacheLineBytes = 64;
// Pages are at least this large; a smaller one would only leave some pages for the kernels.
constexpr std::uint64_t kPageBytes = 4096;
// Faulting a fresh page in, its clearing by the kernel included: 10 to 15 microseconds a page
// with eight threads faulting at once, as measured on a 2.5 GB matrix.
constexpr std::uint64_t kNanosPerPage = 10'000;

// Writes one cell of every page of a fresh matrix, in pieces of whole huge-page regions, so that
// its pages fault in side by side and no two threads wait on the fault of one huge page. Else
// the first rows' mirror, which writes into every later row, would fault nearly all of them in
// one after another on one thread while the others wait on the same pages. Every cell is written
// again later (the upper triangle zeroed by its chunk, the lower one by its mirror), so the bytes
// do not depend on it.
template <class Cell>
void fault_in_pages(std::span<Cell> cells) {
  static_assert(kPageBytes % sizeof(Cell) == 0);
  constexpr std::uint64_t page_cells = kPageBytes / sizeof(Cell);
  const std::uint64_t pages = cells.size() / page_cells + (cells.size() % page_cells != 0 ? 1 : 0);
  // Region r is the r-th huge page from the one that holds the first cell: its first page is the
  // first whose start lies in it.
  const std::uint64_t offset = reinterpret_cast<std::uintptr_t>(cells.data()) % pages::kHugeBytes;
  const std::uint64_t regions =
      pages == 0 ? 0 : (offset + (pages - 1) * kPageBytes) / pages::kHugeBytes + 1;
  const auto first_page = [&](std::uint64_t region) {
    const std::uint64_t at = region * pages::kHugeBytes;
    return at <= offset ? 0 : std::min(pages, (at - offset + kPageBytes - 1) / kPageBytes);
  };
  parallel::for_each(regions, parallel::Work::of(pages, kNanosPerPage), [&](std::size_t region) {
    for (std::uint64_t page = first_page(region); page < first_page(region + 1); ++page) {
      cells[page * page_cells] = Cell{0};
    }
  });
}

// Writes the lower cells (t, r) of the rows r in [g, g_end), for every t > r, from their upper
// twins (r, t). Those upper cells were written by this group's own chunks a moment ago and are
// still in cache; for each later row t the copies form one run of contiguous cells. No other
// task writes these cells (the chunks write only the cells from the diagonal on), so the bytes
// are the same for any split among the workers.
template <class Cell>
void mirror_rows(Cell* cells, std::uint64_t n, std::uint64_t g, std::uint64_t g_end) {
  for (std::uint64_t t = g + 1; t < n; ++t) {
    Cell* lower = cells + t * n;
    const std::uint64_t r_end = std::min(g_end, t);
    for (std::uint64_t r = g; r < r_end; ++r) lower[r] = cells[r * n + t];
  }
}

// The pieces of work that the pool hands out: chunk c's cells of trees [from, to), in blocks of
// at most block_trees trees from the chunk's first row on. Each chunk has at least one block, and
// item numbers run chunk after chunk.
class ChunkBlocks {
 public:
  ChunkBlocks(std::uint64_t n, std::uint64_t chunk_rows, std::uint64_t block_trees)
      : n_(n), chunk_rows_(chunk_rows), block_trees_(block_trees) {
    const std::uint64_t chunks = n / chunk_rows + (n % chunk_rows != 0 ? 1 : 0);
    first_item_.reserve(chunks + 1);
    first_item_.push_back(0);
    for (std::uint64_t c = 0; c < chunks; ++c)
      first_item_.push_back(first_item_.back() + blocks(c));
  }
  std::uint64_t chunks() const { return first_item_.size() - 1; }
  std::uint64_t items() const { return first_item_.back(); }
  std::uint64_t blocks(std::uint64_t chunk) const {
    const std::uint64_t trees = n_ - chunk * chunk_rows_;
    return std::max<std::uint64_t>(1, trees / block_trees_ + (trees % block_trees_ != 0 ? 1 : 0));
  }
  // The chunk that item belongs to.
  std::uint64_t chunk_of(std::uint64_t item) const {
    const auto next = std::upper_bound(first_item_.begin(), first_item_.end(), item);
    return static_cast<std::uint64_t>(next - first_item_.begin()) - 1;
  }
  std::uint64_t first_item(std::uint64_t chunk) const { return first_item_[chunk]; }
  std::uint64_t block_trees() const { return block_trees_; }

 private:
  std::uint64_t n_;
  std::uint64_t chunk_rows_;
  std::uint64_t block_trees_;
  std::vector<std::uint64_t> first_item_;
};

// Runs kernel(h, rows, chunk cells, from, to) for the trees [from, to) of every chunk of
// rows_per_chunk rows, in parallel, adding each chunk's pairs to the counter once all its cells
// are written, and mirrors the upper triangle into the lower one. The pool hands out blocks of a
// chunk's trees, at most block_trees of them, and pair_nanos estimates a pair's cost, so that no
// piece holds a thread for long. The mirror goes by groups of whole chunks that span at least a
// cache line of cells (16 Robinson-Foulds rows, one weighted chunk of 8): the thread that ends a
// group's last block mirrors its rows, mostly reading upper cells that it has just written and
// that are still in its cache, and no two threads write the same line of a lower row.
template <class Cell, class Kernel>
void fill_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
                 std::span<Cell> cells, std::uint64_t pair_nanos, std::uint64_t block_trees,
                 Kernel&& kernel) {
  check_matrix_cells(n, cells.size());
  if (n == 0) return;
  check(rows_per_chunk >= 1, "matrix chunks of no rows");
  check(block_trees >= 1, "matrix blocks of no trees");
  fault_in_pages(cells);
  Cell* matrix = cells.data();
  // A chunk is rows_per_chunk whole rows (all n rows when it asks for more); the last chunk may
  // hold fewer.
  const std::uint64_t chunk_rows = std::min(rows_per_chunk, n);
  const ChunkBlocks blocks(n, chunk_rows, block_trees);
  const std::uint64_t chunks = blocks.chunks();
  const std::uint64_t line_cells = kCacheLineBytes / sizeof(Cell);
  const std::uint64_t group_chunks = (line_cells + chunk_rows - 1) / chunk_rows;
  const std::uint64_t group_rows = chunk_rows * group_chunks;
  const std::uint64_t groups = chunks / group_chunks + (chunks % group_chunks != 0 ? 1 : 0);
  // Blocks of each chunk and chunks of each group still to end.
  std::unique_ptr<std::atomic<std::uint64_t>[]> chunk_left(new std::atomic<std::uint64_t>[chunks]);
  for (std::uint64_t c = 0; c < chunks; ++c) {
    chunk_left[c].store(blocks.blocks(c), std::memory_order_relaxed);
  }
  std::unique_ptr<std::atomic<std::uint32_t>[]> group_left(new std::atomic<std::uint32_t>[groups]);
  for (std::uint64_t group = 0; group < groups; ++group) {
    const std::uint64_t first = group * group_chunks;
    group_left[group].store(static_cast<std::uint32_t>(std::min(group_chunks, chunks - first)),
                            std::memory_order_relaxed);
  }
  // One block of a chunk: its cells of trees [from, to).
  const auto run_block = [&](std::uint64_t chunk, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t h = chunk * chunk_rows;
    const std::uint64_t rows = std::min(chunk_rows, n - h);
    // The kernels add into the cells after the diagonal and never touch those before it.
    for (std::uint64_t r = h; r < h + rows; ++r) {
      std::fill(matrix + r * n + std::max(r, from), matrix + r * n + std::max(r, to), Cell{0});
    }
    kernel(h, rows, std::span<Cell>(matrix + h * n, rows * n), from, to);
    // The last block of a chunk to end sees the cells its chunk's other blocks wrote, and the
    // last chunk of a group those of the group's other chunks.
    if (chunk_left[chunk].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (progress != nullptr) {
      progress->fetch_add(chunk_pair_count(n, h, rows), std::memory_order_relaxed);
    }
    const std::uint64_t group = chunk / group_chunks;
    if (group_left[group].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::uint64_t g = group * group_rows;
      mirror_rows(matrix, n, g, std::min(g + group_rows, n));
    }
  };
  const parallel::Work work = parallel::Work::of(chunk_pair_count(n, 0, n), pair_nanos);
  // Where a whole group of whole chunks fits in about a millisecond, the pool hands out groups:
  // a group's mirror then reads only cells its own thread wrote.
  const std::uint64_t group_nanos =
      parallel::Work::of(parallel::Work::of(group_rows, n).nanos, pair_nanos).nanos;
  if (blocks.items() == chunks && group_nanos <= 2 * parallel::kLongestPieceNanos) {
    parallel::for_each(groups, work, [&](std::size_t group) {
      const std::uint64_t first = group * group_chunks;
      for (std::uint64_t chunk = first; chunk < std::min(first + group_chunks, chunks); ++chunk) {
        run_block(chunk, chunk * chunk_rows, n);
      }
    });
    return;
  }
  parallel::for_ranges(blocks.items(), work, [&](std::size_t begin, std::size_t end) {
    std::uint64_t chunk = blocks.chunk_of(begin);
    for (std::uint64_t item = begin; item < end; ++item) {
      if (item == blocks.first_item(chunk + 1)) ++chunk;
      const std::uint64_t from =
          chunk * chunk_rows + (item - blocks.first_item(chunk)) * blocks.block_trees();
      run_block(chunk, from, std::min(n, from + blocks.block_trees()));
    }
  });
}

// The trees of a weighted block: about a fifth of a longest piece, and no fewer than a few
// groups of strips' worth, so that a block's fixed costs stay small.
std::uint64_t weighted_block_trees(std::uint64_t n, std::uint64_t pair_nanos) {
  constexpr std::uint64_t kLeastBlockTrees = 256;
  const std::uint64_t per_tree = kWeightedChunkRows * std::max<std::uint64_t>(1, pair_nanos);
  return std::min(n, std::max(kLeastBlockTrees, parallel::kLongestPieceNanos / 5 / per_tree));
}

using WeightedRows = void (*)(const WeightedKernelContext&, std::uint64_t, std::span<double>,
                              std::uint64_t, std::uint64_t);

// KF and WRF differ only in their kernel.
void weighted_matrix(std::uint64_t n, std::uint64_t rows_per_chunk, PairCounter* progress,
                     const WeightedKernelContext& context, std::span<double> cells,
                     WeightedRows rows_of) {
  check(rows_per_chunk <= kWeightedChunkRows, "weighted chunks of more than 8 rows");
  check(context.n == n, "weighted kernel context for another tree count");
  const std::uint64_t pair_nanos =
      kNanosPerWeightedPair +
      (context.dense != nullptr ? context.dense->width / kDenseLengthsPerNano : 0);
  fill_matrix(n, rows_per_chunk, progress, cells, pair_nanos, weighted_block_trees(n, pair_nanos),
              [&](std::uint64_t h, std::uint64_t, std::span<double> chunk, std::uint64_t from,
                  std::uint64_t to) { rows_of(context, h, chunk, from, to); });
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
  const std::uint64_t pair_nanos =
      kNanosPerRfPair +
      (context.bitsets != nullptr ? context.bitsets->words_per_row / kDenseWordsPerNano : 0);
  // A row is one block: a Robinson-Foulds row of even 100,000 trees is well within a piece.
  fill_matrix(n, rows_per_chunk, progress, cells, pair_nanos, n,
              [&](std::uint64_t h, std::uint64_t rows, std::span<std::uint32_t> chunk,
                  std::uint64_t, std::uint64_t) {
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

}  // namespace kestrova
