// The process-wide pool: sized from the environment and from what the system grants, its workers
// started while it is made, and left alone in a forked child.
#include "support/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/partitioner.h>

#include "support/thread_probe.hpp"

namespace kestrova::parallel {
namespace {

namespace tbb = oneapi::tbb;

// Workers run the parser (an explicit stack, no recursion), the interner and the kernels (a few
// small fixed arrays) under oneTBB's own frames: every test passes on 16 KiB worker stacks. A
// quarter of oneTBB's default 4 MiB keeps a wide margin over that and lets more workers start
// under an address-space limit.
constexpr std::size_t kWorkerStackBytes = std::size_t{1} << 20;

// What glibc's malloc reserves for the heap arena of a thread that allocates (64 MiB on 64-bit
// systems), up to eight arenas per processor. Under an address-space limit this, not the stack, is
// what many threads run out of.
constexpr std::uint64_t kHeapArenaBytes = std::uint64_t{64} << 20;

// How long making the pool waits for its workers to arrive. They arrive within microseconds;
// only a machine under heavy load comes near this, and there the late ones simply arrive later.
constexpr std::chrono::seconds kWorkerStartWait{1};

struct Pool {
  std::size_t threads = 1;
  // Null when the loops run on the calling thread alone.
  tbb::task_arena* arena = nullptr;
  tbb::global_control* stack = nullptr;
  tbb::global_control* parallelism = nullptr;
};

std::mutex pool_mutex;
// Never destroyed at exit: a forked child that exits must not take down the parent's arena (its
// workers are not in the child, and tearing it down would wait for them), and in the parent the
// workers end with the process anyway.
std::atomic<Pool*> pool_ptr{nullptr};

// Set once making a pool has begun. A child forked from then on has only the thread that forked:
// the parent's workers, and any lock one of its threads held, are copies without their owners.
std::atomic<bool> pool_begun{false};
std::atomic<bool> forked_child{false};

void mark_forked_child() {
  if (pool_begun.load(std::memory_order_relaxed)) {
    forked_child.store(true, std::memory_order_relaxed);
  }
}

// Registered when the module is loaded, before any pool can exist.
[[maybe_unused]] const int atfork_registered = pthread_atfork(nullptr, nullptr, mark_forked_child);

// Brings every worker into the arena at once, so that all of them have been started here, while
// the pool is made: oneTBB starts its workers lazily, a worker starting the next, and a start that
// fails on a worker ends the process. It starts a thread only when every started one is awake and
// the allowed parallelism asks for more, so once all are started, none is started later.
void start_workers(tbb::task_arena& arena, std::size_t threads) {
  // Another global_control in the process may allow fewer threads than this pool has.
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const std::size_t expected = std::min(threads, allowed);
  if (expected < 2) return;
  std::mutex mutex;
  std::condition_variable all_here;
  std::size_t arrived = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
  arena.execute([&] {
    tbb::this_task_arena::isolate([&] {
      // Each piece holds its thread until all have arrived, so every piece needs a thread of its
      // own.
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, expected, 1),
          [&](const tbb::blocked_range<std::size_t>& piece) {
            for (std::size_t i = piece.begin(); i < piece.end(); ++i) {
              std::unique_lock lock(mutex);
              if (++arrived == expected) all_here.notify_all();
              all_here.wait_until(lock, deadline, [&] { return arrived >= expected; });
            }
          },
          tbb::simple_partitioner());
    });
  });
}

Pool* make_pool(std::size_t requested) {
  auto* pool = new Pool;
  const std::size_t wanted =
      std::min(requested > 1 ? requested - 1 : 0,
               threads_within_address_space(kWorkerStackBytes + kHeapArenaBytes));
  // The probe's stacks, once its threads are joined, are the ones the workers' starts reuse.
  std::size_t workers = startable_threads(wanted, kWorkerStackBytes);
  // A system that refuses threads is at a limit the call's own work has to live under as well:
  // keep half of what it granted for that.
  if (workers < wanted) workers /= 2;
  if (workers == 0) return pool;
  try {
    // The stack size is fixed when oneTBB makes its thread manager, at the arena's first use.
    pool->stack = new tbb::global_control(tbb::global_control::thread_stack_size,
                                          kWorkerStackBytes);
    // Lets a setting above the processor count have all of its threads.
    pool->parallelism =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers + 1);
    pool->arena = new tbb::task_arena(static_cast<int>(workers + 1));
    pool->arena->initialize();
    start_workers(*pool->arena, workers + 1);
    pool->threads = workers + 1;
  } catch (const std::exception&) {
    // A thread start that failed on this thread can leave oneTBB waiting on its own bookkeeping
    // for good, so the process stops using it; what was made is left in place, since taking it
    // down could wait as well.
    *pool = Pool{};
  }
  return pool;
}

void destroy_pool(Pool* pool) {
  delete pool->arena;
  delete pool->parallelism;
  delete pool->stack;
  delete pool;
}

std::size_t configured_threads() {
  int processors = tbb::info::default_concurrency();
  return threads_from_settings(std::getenv("KESTROVA_NUM_THREADS"), std::getenv("KESTROVA_THREADS"),
                               processors > 0 ? static_cast<std::size_t>(processors) : 1);
}

// The pool, made on first use; null in a forked child.
const Pool* current_pool() {
  if (forked_child.load(std::memory_order_relaxed)) return nullptr;
  if (const Pool* p = pool_ptr.load(std::memory_order_acquire)) return p;
  pool_begun.store(true);
  std::lock_guard lock(pool_mutex);
  if (pool_ptr.load(std::memory_order_relaxed) == nullptr) {
    pool_ptr.store(make_pool(configured_threads()), std::memory_order_release);
  }
  return pool_ptr.load(std::memory_order_relaxed);
}

}  // namespace

namespace detail {
tbb::task_arena* loop_arena() {
  const Pool* pool = current_pool();
  return pool != nullptr ? pool->arena : nullptr;
}
}  // namespace detail

std::size_t thread_count() {
  const Pool* pool = current_pool();
  return pool != nullptr ? pool->threads : 1;
}

std::size_t max_threads(std::size_t processors) {
  // The arena takes an int.
  constexpr std::size_t kLargest = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return std::max<std::size_t>(64, std::min(processors, kLargest / 4) * 4);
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
  // Every thread costs a stack and a share of the memory the call works in: a count far above
  // the processors would only exhaust the host.
  const std::size_t cap = max_threads(processors);
  auto usable = [cap](std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, cap));
  };
  if (auto n = parse_thread_setting(primary)) return *n > 0 ? usable(*n) : usable(processors);
  if (auto n = parse_thread_setting(alias); n && *n > 0) return usable(*n);
  return usable(processors);
}

void set_thread_count_for_testing(std::size_t threads) {
  if (forked_child.load(std::memory_order_relaxed)) return;
  pool_begun.store(true);
  std::lock_guard lock(pool_mutex);
  if (Pool* old = pool_ptr.exchange(nullptr, std::memory_order_acq_rel)) destroy_pool(old);
  pool_ptr.store(make_pool(threads == 0 ? 1 : threads), std::memory_order_release);
}

}  // namespace kestrova::parallel
