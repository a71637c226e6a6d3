// Reading a tree set into a Snapshot (parse and interning, batch by batch) and the export column
// order, on generated tree sets, at one thread and at all threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "generate.hpp"
#include "snapshot/export.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/source.hpp"
#include "support/parallel.hpp"

namespace kestrova {
namespace {

using bench::kDatasets;

// What a call collects: the plain Robinson-Foulds call, with snapshots, and a weighted call with
// snapshots.
struct Collect {
  const char* name;
  bool lengths;
  bool clades;
};

constexpr Collect kCollects[] = {{"ids", false, false},
                                 {"clades", false, true},
                                 {"lengths+clades", true, true}};

const std::vector<std::string>& texts_of(std::size_t dataset) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& slot = cache[dataset];
  if (slot.empty()) slot = bench::dataset_texts(dataset);
  return slot;
}

Snapshot build(std::size_t dataset, const Collect& collect) {
  static const TranslateMap map;
  BuildOptions options;
  options.keep_lengths = collect.lengths;
  options.keep_clades = collect.clades;
  Result<Snapshot> built = build_snapshot_from_iter(
      std::make_unique<MemorySource>(texts_of(dataset), &map), options);
  return std::move(built).value();
}

std::size_t threads_of(const benchmark::State& state, int arg) {
  const auto requested = static_cast<std::size_t>(state.range(arg));
  return requested == 0 ? std::thread::hardware_concurrency() : requested;
}

// The copy of the texts into the source is part of every iteration, as the copy out of the
// Python strings is part of every call.
void BM_build_snapshot(benchmark::State& state) {
  const auto dataset = static_cast<std::size_t>(state.range(0));
  const Collect& collect = kCollects[state.range(1)];
  texts_of(dataset);
  parallel::set_thread_count_for_testing(threads_of(state, 2));
  std::uint64_t columns = 0;
  for (auto _ : state) {
    Snapshot snapshot = build(dataset, collect);
    columns = snapshot.support.size();
    benchmark::DoNotOptimize(snapshot.trees.data());
  }
  state.counters["columns"] = static_cast<double>(columns);
  state.SetLabel(std::string(kDatasets[dataset].name) + " " + collect.name);
}

void BM_column_order(benchmark::State& state) {
  const auto dataset = static_cast<std::size_t>(state.range(0));
  parallel::set_thread_count_for_testing(threads_of(state, 1));
  static std::map<std::size_t, std::unique_ptr<Snapshot>> cache;
  auto& slot = cache[dataset];
  if (!slot) slot = std::make_unique<Snapshot>(build(dataset, kCollects[1]));
  for (auto _ : state) {
    ColumnOrder order = column_order(*slot);
    benchmark::DoNotOptimize(order.order.data());
  }
  state.counters["columns"] = static_cast<double>(slot->support.size());
  state.SetLabel(kDatasets[dataset].name);
}

void sets_collects_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"set", "collect", "threads"});
  for (std::int64_t d = 0; d < static_cast<std::int64_t>(std::size(kDatasets)); ++d) {
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(std::size(kCollects)); ++c) {
      for (std::int64_t t : {1, 0}) b->Args({d, c, t});
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

void sets_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"set", "threads"});
  for (std::int64_t d = 0; d < static_cast<std::int64_t>(std::size(kDatasets)); ++d) {
    for (std::int64_t t : {1, 0}) b->Args({d, t});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

BENCHMARK(BM_build_snapshot)->Apply(sets_collects_threads);
BENCHMARK(BM_column_order)->Apply(sets_threads);

}  // namespace
}  // namespace kestrova
