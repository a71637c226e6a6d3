// The distance entries: layout, postings, tree rows block by block, dense stores, then the matrix,
// releasing every buffer as soon as its last reader is done.
#include "distances/entries.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#include "distances/duplicates.hpp"
#include "distances/rows.hpp"
#include "distances/settings.hpp"
#include "support/abort.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

// Tree ids are 32-bit throughout the engine.
void check_tree_count(std::uint64_t n) {
  check(n <= std::numeric_limits<std::uint32_t>::max(), "more trees than 32-bit tree ids hold");
}

// The kernels write only the cells after the diagonal, and the matrix drivers rely on it: the
// lower cells of a row are written meanwhile by the task that mirrors the rows above. A kernel
// takes the trees after a row from a posting run by a binary search, which stays after the row
// only while the run lists its trees in order; supports that do not match the trees (colliding
// split keys) can leave a run short, its unfilled places out of order, and must abort here.
void check_runs_in_tree_order(const Postings& postings) {
  for (std::uint64_t c = 0; c < postings.sparse_columns(); ++c) {
    const std::span<const std::uint32_t> ids = postings.column_entries(c).ids;
    check(std::is_sorted(ids.begin(), ids.end()), "posting run out of tree order");
  }
}

void release_input(DistanceInput& input) {
  input.trees.release();
  input.support.release();
}

template <class T>
void release_list(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

// After the last block step: every tree has its row and the runs are in tree order; what only
// the block steps read goes.
void finish_blocks(Postings& postings, std::uint64_t scalars, std::uint64_t n,
                   DistanceInput& input, std::vector<std::uint32_t>& slot_of) {
  check(postings.trees_done() == n && scalars == n, "blocks did not cover every tree");
  check_runs_in_tree_order(postings);
  postings.release_cursor();
  input.support.release();
  release_list(slot_of);
}

// Runs step on every block of up to block_size trees, in tree order. Lent trees are read in
// place; owned trees are moved out block by block and each block's id and length lists are
// released right after its step, so the input shrinks while the rows grow.
template <class Step>
void for_each_block(OwnedOrLent<InternedTree>& trees, std::uint64_t block_size, Step&& step) {
  const std::uint64_t n = trees.size();
  if (!trees.is_owned()) {
    const std::span<const InternedTree> all = trees.view();
    for (std::uint64_t start = 0; start < n; start += block_size) {
      step(all.subspan(start, std::min(block_size, n - start)));
    }
    return;
  }
  std::vector<InternedTree>& list = trees.owned_list();
  for (std::uint64_t start = 0; start < n; start += block_size) {
    const std::uint64_t k = std::min(block_size, n - start);
    std::vector<InternedTree> block;
    block.reserve(k);
    for (std::uint64_t j = 0; j < k; ++j) block.push_back(std::move(list[start + j]));
    step(std::span<const InternedTree>(block));
    drop_interned_trees(block);
  }
  trees.release();
}

// Placing one split of a tree in its row.
constexpr std::uint64_t kNanosPerSplit = 10;

// The common block step: a zeroed buffer of k rows, the rows in parallel, then in tree order the
// scalars (taken while each row still holds its sparse entries, which the weighted sums count),
// the postings and the buffer.
template <class Row, class Scalar, class Element, class RowFn, class ScalarOf>
void prepare_block(const BlockStepContext<Scalar, Element>& context,
                   std::span<const InternedTree> block, RowFn&& row_fn, ScalarOf&& scalar_of) {
  const std::uint64_t k = block.size();
  check(k >= 1, "a block of no trees");
  const std::uint64_t row_width = context.row_width;
  check(row_width >= 1 && row_width >= context.raw_width, "block rows narrower than the layout");
  check(row_width <= std::numeric_limits<std::uint64_t>::max() / k, "capacity overflow");
  std::vector<Element> buffer(k * row_width);

  const parallel::Work work =
      parallel::Work::of(block_rows_cost(block, row_width), kNanosPerSplit)
          .in_row(parallel::Work::of(context.all_blocks_cost, kNanosPerSplit));
  std::vector<Row> rows = parallel::map<Row>(k, work, [&](std::size_t j) {
    return row_fn(std::span<Element>(buffer.data() + j * row_width, row_width), block[j]);
  });

  for (std::uint64_t j = 0; j < k; ++j) context.scalars->push_back(scalar_of(rows[j]));
  std::vector<std::vector<SparseEntry>> sparse(k);
  for (std::uint64_t j = 0; j < k; ++j) sparse[j] = std::move(rows[j].sparse);
  context.postings->push_block(sparse);

  if (context.raw_width != 0) {
    context.block_rows->push_back(std::move(buffer));
  } else {
    // Each tree had a one-element row that it never wrote.
    context.block_rows->emplace_back();
    release_list(buffer);
  }
  release_list(sparse);
}

std::uint64_t block_count(std::uint64_t n, std::uint32_t shift) {
  return (n >> shift) + ((n & ((std::uint64_t{1} << shift) - 1)) != 0 ? 1 : 0);
}

// Every block's rows one after another: tree r's row begins at word r * words_per_row.
std::vector<std::uint64_t> join_block_rows(const std::vector<std::vector<std::uint64_t>>& blocks,
                                           std::uint64_t n, std::uint64_t words_per_row) {
  check(words_per_row == 0 || n <= std::numeric_limits<std::uint64_t>::max() / words_per_row,
        "capacity overflow");
  std::vector<std::uint64_t> words;
  words.reserve(n * words_per_row);
  for (const auto& block : blocks) words.insert(words.end(), block.begin(), block.end());
  check(words.size() == n * words_per_row, "dense block rows do not cover every tree");
  return words;
}

using WeightedMatrixFn = void (*)(std::uint64_t, std::uint64_t, PairCounter*,
                                  const WeightedKernelContext&, std::span<double>);
using WeightedBlockFn = void (*)(const WeightedBlockStepContext&, std::span<const InternedTree>);

// KF and WRF differ in their block step and their matrix driver.
void weighted_distances(DistanceInput input, PairCounter& progress, std::uint32_t m,
                        std::span<double> cells, WeightedBlockFn prepare,
                        WeightedMatrixFn matrix_of) {
  const std::uint64_t n = input.trees.size();
  check_matrix_cells(n, cells.size());
  if (n == 0) {
    release_input(input);
    return;
  }
  check_tree_count(n);

  ColumnLayout layout = build_weighted_layout(input.support.view(), n, m);
  const std::uint64_t raw_width = layout.dense;
  const std::uint32_t shift = block_shift(parallel::thread_count());

  std::vector<std::vector<double>> block_rows;
  block_rows.reserve(block_count(n, shift));
  std::optional<Postings> postings;
  postings.emplace(input.support.view(), layout, n, shift, true);
  std::vector<WeightedTreeSums> sums;
  sums.reserve(n);

  const std::uint64_t row_width = std::max<std::uint64_t>(1, raw_width);
  const WeightedBlockStepContext context{
      row_width,  0,     &layout,     raw_width,
      &*postings, &sums, &block_rows, block_rows_cost(input.trees.view(), row_width)};
  for_each_block(input.trees, std::uint64_t{1} << shift,
                 [&](std::span<const InternedTree> block) { prepare(context, block); });
  finish_blocks(*postings, sums.size(), n, input, layout.slot_of);

  std::vector<double> norms(n);
  std::vector<double> privates(n);
  std::vector<double> private_carries(n);
  std::uint64_t longest_run = 0;
  for (std::uint64_t t = 0; t < n; ++t) {
    norms[t] = sums[t].norm;
    privates[t] = sums[t].private_sum;
    private_carries[t] = sums[t].private_carry;
    longest_run = std::max(longest_run, sums[t].longest_run);
  }
  release_list(sums);

  DenseLengths dense{std::move(block_rows), shift, raw_width};
  std::vector<std::uint32_t> copies = first_copies(dense, *postings, n);
  const WeightedKernelContext kernel{n,        &*postings,      &dense, norms,
                                     privates, private_carries, copies, longest_run};
  matrix_of(n, 8, &progress, kernel, cells);

  release_list(norms);
  release_list(privates);
  release_list(private_carries);
  release_list(copies);
  postings.reset();
  for (auto& block : dense.blocks) release_list(block);
  release_list(dense.blocks);
}

WeightedTreeSums sums_of(const WeightedTreeRow& row) {
  return {row.norm, row.private_sum, row.private_carry,
          std::max<std::uint64_t>(row.sparse.size(), row.private_count)};
}

}  // namespace

std::uint64_t block_rows_cost(std::span<const InternedTree> trees, std::uint64_t row_width) {
  std::uint64_t cost = 0;
  for (const InternedTree& tree : trees) cost += tree.ids.size() + row_width / 16;
  return cost;
}

std::uint32_t block_shift(std::uint64_t threads) {
  const std::uint64_t t = std::clamp<std::uint64_t>(threads, 1, std::uint64_t{1} << 60);
  return static_cast<std::uint32_t>(std::bit_width(4 * t) - 1);
}

void prepare_block_rf(const RfBlockStepContext& context, std::span<const InternedTree> block) {
  prepare_block<RfTreeRow>(
      context, block,
      [&](std::span<std::uint64_t> row, const InternedTree& tree) {
        return rf_tree_row(row, tree, *context.layout, context.raw_width, context.all_count);
      },
      [](const RfTreeRow& row) { return row.count; });
}

void prepare_block_kf(const WeightedBlockStepContext& context,
                      std::span<const InternedTree> block) {
  prepare_block<WeightedTreeRow>(
      context, block,
      [&](std::span<double> row, const InternedTree& tree) {
        return kf_tree_row(row, tree, *context.layout);
      },
      &sums_of);
}

void prepare_block_wrf(const WeightedBlockStepContext& context,
                       std::span<const InternedTree> block) {
  prepare_block<WeightedTreeRow>(
      context, block,
      [&](std::span<double> row, const InternedTree& tree) {
        return wrf_tree_row(row, tree, *context.layout);
      },
      &sums_of);
}

void compute_rf_distances(DistanceInput input, PairCounter& progress,
                          std::span<std::uint32_t> cells) {
  const std::uint64_t n = input.trees.size();
  // Smaller computations never read the setting (the threshold is 2 below 256 trees).
  const double share = n >= 256 ? rf_dense_share() : kDefaultRfDenseShare;
  rf_distances_with_threshold(std::move(input), progress, rf_dense_threshold(n, share), cells);
}

void compute_kf_distances(DistanceInput input, PairCounter& progress, std::span<double> cells) {
  const std::uint64_t n = input.trees.size();
  kf_distances_with_threshold(std::move(input), progress,
                              weighted_dense_threshold(n, weighted_dense_share()), cells);
}

void compute_wrf_distances(DistanceInput input, PairCounter& progress, std::span<double> cells) {
  const std::uint64_t n = input.trees.size();
  wrf_distances_with_threshold(std::move(input), progress,
                               weighted_dense_threshold(n, weighted_dense_share()), cells);
}

void rf_distances_with_threshold(DistanceInput input, PairCounter& progress, std::uint32_t m,
                                 std::span<std::uint32_t> cells) {
  const std::uint64_t n = input.trees.size();
  check_matrix_cells(n, cells.size());
  if (n == 0) {
    release_input(input);
    return;
  }
  check_tree_count(n);

  RfLayout rf = build_rf_layout(input.support.view(), n, m);
  const std::uint64_t words_per_row = rf.words_per_row;
  const std::uint32_t shift = block_shift(parallel::thread_count());

  std::vector<std::vector<std::uint64_t>> block_rows;
  block_rows.reserve(block_count(n, shift));
  std::optional<Postings> postings;
  postings.emplace(input.support.view(), rf.layout, n, shift, false);
  std::vector<std::uint32_t> counts;
  counts.reserve(n);

  const std::uint64_t row_width = std::max<std::uint64_t>(1, words_per_row);
  const RfBlockStepContext context{
      row_width,  rf.all_count, &rf.layout,  words_per_row,
      &*postings, &counts,      &block_rows, block_rows_cost(input.trees.view(), row_width)};
  for_each_block(input.trees, std::uint64_t{1} << shift,
                 [&](std::span<const InternedTree> block) { prepare_block_rf(context, block); });
  finish_blocks(*postings, counts.size(), n, input, rf.layout.slot_of);

  DenseBitsets bitsets;
  bitsets.words = join_block_rows(block_rows, n, words_per_row);
  for (auto& block : block_rows) release_list(block);
  release_list(block_rows);
  bitsets.spans = row_word_spans(bitsets.words, words_per_row, 0, n);
  bitsets.words_per_row = words_per_row;

  const RfKernelContext kernel{&*postings, &bitsets, counts};
  rf_matrix(n, 1, &progress, kernel, cells);

  release_list(bitsets.words);
  release_list(bitsets.spans);
  release_list(counts);
  postings.reset();
}

void kf_distances_with_threshold(DistanceInput input, PairCounter& progress, std::uint32_t m,
                                 std::span<double> cells) {
  weighted_distances(std::move(input), progress, m, cells, &prepare_block_kf, &kf_matrix);
}

void wrf_distances_with_threshold(DistanceInput input, PairCounter& progress, std::uint32_t m,
                                  std::span<double> cells) {
  weighted_distances(std::move(input), progress, m, cells, &prepare_block_wrf, &wrf_matrix);
}

}  // namespace kestrova
