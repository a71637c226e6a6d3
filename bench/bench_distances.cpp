// Whole distance computations (layout, rows, matrix) on prebuilt snapshots of generated tree
// sets, at one thread and at all threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "distances/entries.hpp"
#include "distances/layout.hpp"
#include "distances/settings.hpp"
#include "generate.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/source.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

using bench::kDatasets;

// Snapshots are built once per dataset and flag set, outside every timing.
const Snapshot& snapshot_of(std::size_t dataset, bool lengths) {
  // Each (dataset, lengths) pair is built once and kept for the whole program, so the returned
  // reference stays valid across benchmarks.
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Snapshot>> cache;
  // operator[] inserts an empty pointer on the first lookup; the check below fills it.
  auto& slot = cache[{dataset, lengths}];
  if (!slot) {
    // MemorySource keeps the map's address, so it is static and outlives every build.
    static const TranslateMap map;
    BuildOptions options;
    options.keep_lengths = lengths;
    auto texts = bench::dataset_texts(dataset);
    Result<Snapshot> built =
        build_snapshot_from_iter(std::make_unique<MemorySource>(std::move(texts), &map), options);
    slot = std::make_unique<Snapshot>(std::move(built).value());
    // Only snapshots with lengths are nudged. Tree t's first length is scaled by 1 + 1e-12 * (t
    // mod 997): tree 3 gets 1 + 3e-12, while trees 0 and 997 are unchanged. Repeated texts then
    // differ only in their last digits.
    if (kDatasets[dataset].nudged && lengths) {
      for (std::size_t t = 0; t < slot->trees.size(); ++t) {
        slot->trees[t].lengths.at(0) *= 1.0 + 1e-12 * static_cast<double>(t % 997);
      }
    }
  }
  return *slot;
}

// range(1) is the thread argument, and 0 asks for every hardware thread.
std::size_t threads_of(const benchmark::State& state) {
  const auto requested = static_cast<std::size_t>(state.range(1));
  return requested == 0 ? std::thread::hardware_concurrency() : requested;
}

void report(benchmark::State& state, std::uint64_t n, std::uint64_t dense, std::uint64_t columns) {
  // There are n(n-1)/2 unordered pairs; 10000 trees give 49,995,000. The rate counter divides
  // pairs times iterations by time, and kInvert turns it into seconds per pair.
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["s/pair"] = benchmark::Counter(
      pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["dense"] = static_cast<double>(dense);
  state.counters["columns"] = static_cast<double>(columns);
  state.SetLabel(kDatasets[state.range(0)].name);
}

void BM_compute_rf_distances(benchmark::State& state) {
  // RF reads no branch lengths, so its snapshot is built without them.
  const Snapshot& snapshot = snapshot_of(static_cast<std::size_t>(state.range(0)), false);
  // The thread count is a global setting, so every benchmark sets its own before timing.
  parallel::set_thread_count_for_testing(threads_of(state));
  const std::uint64_t n = snapshot.trees.size();
  for (auto _ : state) {
    // A fresh counter and zeroed matrix in each iteration put allocation and zeroing inside the
    // timing.
    PairCounter progress{0};
    auto matrix = zeroed_matrix<std::uint32_t>(n);
    compute_rf_distances(lend_distance_input(snapshot), progress, matrix.span());
    benchmark::DoNotOptimize(matrix.data());
  }
  // The layout is rebuilt after timing only to report its dense count. Below 256 trees the share
  // is kDefaultRfDenseShare rather than rf_dense_share().
  const std::uint32_t m = rf_dense_threshold(n, n >= 256 ? rf_dense_share() : kDefaultRfDenseShare);
  report(state, n, build_rf_layout(snapshot.support, n, m).layout.dense, snapshot.support.size());
}

template <bool Kf>
void BM_weighted(benchmark::State& state) {
  // KF and WRF read lengths, so this snapshot keeps them, and nudged sets are nudged.
  const Snapshot& snapshot = snapshot_of(static_cast<std::size_t>(state.range(0)), true);
  parallel::set_thread_count_for_testing(threads_of(state));
  const std::uint64_t n = snapshot.trees.size();
  for (auto _ : state) {
    PairCounter progress{0};
    auto matrix = zeroed_matrix<double>(n);
    // Kf is a template argument, so each instantiation times one kernel only.
    if (Kf) {
      compute_kf_distances(lend_distance_input(snapshot), progress, matrix.span());
    } else {
      compute_wrf_distances(lend_distance_input(snapshot), progress, matrix.span());
    }
    benchmark::DoNotOptimize(matrix.data());
  }
  const std::uint32_t m = weighted_dense_threshold(n, weighted_dense_share());
  report(state, n, build_weighted_layout(snapshot.support, n, m).dense, snapshot.support.size());
}

void BM_compute_kf_distances(benchmark::State& state) { BM_weighted<true>(state); }
void BM_compute_wrf_distances(benchmark::State& state) { BM_weighted<false>(state); }

// Datasets by index; threads 1 and 0 (all).
void datasets_and_threads(benchmark::internal::Benchmark* b) {
  // Every dataset gets two cases: one thread, then 0 for all threads.
  b->ArgNames({"set", "threads"});
  for (std::int64_t d = 0; d < static_cast<std::int64_t>(std::size(kDatasets)); ++d) {
    for (std::int64_t t : {1, 0}) b->Args({d, t});
  }
  // Wall-clock time is used, because the main thread's CPU time would miss work done on other
  // threads; each case runs at least 0.5 s.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

BENCHMARK(BM_compute_rf_distances)->Apply(datasets_and_threads);
BENCHMARK(BM_compute_kf_distances)->Apply(datasets_and_threads);
BENCHMARK(BM_compute_wrf_distances)->Apply(datasets_and_threads);

}  // namespace
}  // namespace kestrova
