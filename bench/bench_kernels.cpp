// The per-pair cost of the kernels' dense passes on one thread: RF over 64 to 512 dense splits,
// KF and WRF over rows of 64 to 256 lengths, with no sparse column; KF and WRF also on near
// copies of one row, where every pair is summed directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "distances/rf.hpp"
#include "distances/weighted.hpp"

namespace kestrova {
namespace {

// 4096 trees in blocks of 1 << 5 = 32, so there are 128 full blocks.
constexpr std::uint64_t kTrees = 4096;
constexpr std::uint32_t kShift = 5;

// Postings of n trees without a sparse column, so that the kernels see only dense work.
Postings empty_postings(std::uint64_t n, bool weighted) {
  Postings postings(std::vector<std::uint32_t>{}, ColumnLayout{}, n, kShift, weighted);
  // One block of 32 empty entry lists is pushed per 32 trees; the last push is cut to the trees
  // left.
  const std::vector<std::vector<SparseEntry>> block(std::uint64_t{1} << kShift);
  for (std::uint64_t start = 0; start < n; start += block.size()) {
    postings.push_block(std::span(block).first(std::min<std::uint64_t>(block.size(), n - start)));
  }
  postings.release_cursor();
  return postings;
}

void set_pair_counters(benchmark::State& state, std::uint64_t n) {
  // 4096 trees give 4096 * 4095 / 2 = 8,386,560 pairs per iteration.
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["s/pair"] = benchmark::Counter(
      pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_rf_rows_dense(benchmark::State& state) {
  const auto dense_splits = static_cast<std::uint64_t>(state.range(0));
  // Words per row are the dense splits rounded up to 64-bit words: 64 gives 1 and 512 gives 8.
  const std::uint64_t words = (dense_splits + 63) / 64;
  std::mt19937_64 rng(1);
  DenseBitsets bitsets;
  bitsets.words_per_row = words;
  bitsets.words.resize(kTrees * words);
  // ANDing two draws sets each bit with chance one quarter.
  for (auto& w : bitsets.words) w = rng() & rng();
  // Every tree gets the same span {0, words}, and every count below is a fixed 40.
  bitsets.spans.assign(kTrees, {0, words});
  std::vector<std::uint32_t> counts(kTrees, 40);
  const Postings postings = empty_postings(kTrees, false);
  const RfKernelContext context{&postings, &bitsets, counts};
  // One row of kTrees cells is reused by every rf_rows call.
  std::vector<std::uint32_t> cells(kTrees, 0);
  for (auto _ : state) {
    // The timed work is rf_rows over every row.
    for (std::uint64_t r = 0; r < kTrees; ++r) rf_rows(context, r, cells);
    benchmark::DoNotOptimize(cells.data());
  }
  set_pair_counters(state, kTrees);
}

template <bool Kf, bool Near>
void BM_weighted_rows_dense(benchmark::State& state) {
  const auto width = static_cast<std::uint64_t>(state.range(0));
  std::mt19937_64 rng(2);
  // Lengths are drawn uniformly in [0, 0.2).
  std::uniform_real_distribution<double> length(0.0, 0.2);
  std::vector<double> first(width);
  for (double& v : first) v = length(rng);
  DenseLengths dense;
  dense.shift = kShift;
  dense.width = width;
  // Only Near rows overwrite these with their real sums; random rows keep half the width.
  std::vector<double> norms(kTrees, 0.5 * static_cast<double>(width));
  const std::uint64_t block = std::uint64_t{1} << kShift;
  // Rows are stored in blocks of 32 trees, matching kShift; each block holds k * width doubles.
  for (std::uint64_t start = 0; start < kTrees; start += block) {
    const std::uint64_t k = std::min(block, kTrees - start);
    std::vector<double> rows(k * width);
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t t = start + j;
      double norm = 0.0;
      for (std::uint64_t c = 0; c < width; ++c) {
        double& v = rows[j * width + c];
        // For Near rows, cell (t, c) is first[c] scaled by 1 + 1e-12 * ((t + c) mod 997); tree 3,
        // column 5 gets 1 + 8e-12.
        v = Near ? first[c] * (1.0 + 1e-12 * static_cast<double>((t + c) % 997)) : length(rng);
        // KF sums squares and WRF sums plain values.
        norm += Kf ? v * v : v;
      }
      if (Near) norms[t] = norm;
    }
    dense.blocks.push_back(std::move(rows));
  }
  const Postings postings = empty_postings(kTrees, true);
  // Both private arrays are zero, and each tree's copy index is its own index.
  const std::vector<double> privates(kTrees, 0.0);
  std::vector<std::uint32_t> copies(kTrees);
  for (std::uint64_t t = 0; t < kTrees; ++t) copies[t] = static_cast<std::uint32_t>(t);
  const WeightedKernelContext context{kTrees, &postings, &dense, norms, privates, privates,
                                      copies, 0};
  // The buffer holds 8 rows of kTrees cells, reused for every chunk.
  std::vector<double> cells(8 * kTrees, 0.0);
  for (auto _ : state) {
    // Rows go in chunks of 8 starting at h. 4096 is a multiple of 8, so every chunk is full here;
    // the min covers other counts.
    for (std::uint64_t h = 0; h < kTrees; h += 8) {
      const std::span<double> chunk(cells.data(), std::min<std::uint64_t>(8, kTrees - h) * kTrees);
      // The kernels add the sparse terms into the cells, which the matrix drivers clear first:
      // a cell left from the last chunk would enter the cross sum.
      std::fill(chunk.begin(), chunk.end(), 0.0);
      // Only the kernel call and the clearing above it are timed per chunk.
      if (Kf) {
        kf_rows(context, h, chunk);
      } else {
        wrf_rows(context, h, chunk);
      }
    }
    benchmark::DoNotOptimize(cells.data());
  }
  set_pair_counters(state, kTrees);
}

void BM_kf_rows_dense(benchmark::State& state) { BM_weighted_rows_dense<true, false>(state); }
void BM_wrf_rows_dense(benchmark::State& state) { BM_weighted_rows_dense<false, false>(state); }
void BM_kf_rows_near(benchmark::State& state) { BM_weighted_rows_dense<true, true>(state); }
void BM_wrf_rows_near(benchmark::State& state) { BM_weighted_rows_dense<false, true>(state); }

BENCHMARK(BM_rf_rows_dense)->ArgName("dense")->Arg(64)->Arg(128)->Arg(256)->Arg(512)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kf_rows_dense)->ArgName("width")->Arg(64)->Arg(128)->Arg(256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wrf_rows_dense)->ArgName("width")->Arg(64)->Arg(128)->Arg(256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kf_rows_near)->ArgName("width")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wrf_rows_near)->ArgName("width")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova
