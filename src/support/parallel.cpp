// The process-wide arena: created once, sized from the environment.
#include "support/parallel.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

namespace kestrova::parallel {
namespace {

struct Pool {
  explicit Pool(std::size_t threads)
      : control(oneapi::tbb::global_control::max_allowed_parallelism, threads),
        arena(static_cast<int>(threads)) {
    arena.initialize();
  }
  // Lets an explicit setting above the processor count have all of its threads.
  oneapi::tbb::global_control control;
  oneapi::tbb::task_arena arena;
};

std::mutex pool_mutex;
std::unique_ptr<Pool> pool;
std::atomic<Pool*> pool_ptr{nullptr};

std::size_t configured_threads() {
  int processors = oneapi::tbb::info::default_concurrency();
  return threads_from_settings(std::getenv("KESTROVA_NUM_THREADS"), std::getenv("KESTROVA_THREADS"),
                               processors > 0 ? static_cast<std::size_t>(processors) : 1);
}

Pool& the_pool() {
  if (Pool* p = pool_ptr.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(pool_mutex);
  if (!pool) {
    pool = std::make_unique<Pool>(configured_threads());
    pool_ptr.store(pool.get(), std::memory_order_release);
  }
  return *pool;
}

}  // namespace

oneapi::tbb::task_arena& arena() { return the_pool().arena; }

std::size_t thread_count() {
  int n = the_pool().arena.max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::optional<std::uint64_t> parse_thread_setting(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t threads_from_settings(const char* primary, const char* alias, std::size_t processors) {
  // The arena takes an int; a larger request is as many threads as it can have.
  auto usable = [](std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<int>::max()));
  };
  if (auto n = parse_thread_setting(primary)) return *n > 0 ? usable(*n) : processors;
  if (auto n = parse_thread_setting(alias); n && *n > 0) return usable(*n);
  return processors;
}

void set_thread_count_for_testing(std::size_t threads) {
  std::lock_guard lock(pool_mutex);
  pool_ptr.store(nullptr, std::memory_order_release);
  pool.reset();
  pool = std::make_unique<Pool>(threads == 0 ? 1 : threads);
  pool_ptr.store(pool.get(), std::memory_order_release);
}

}  // namespace kestrova::parallel
