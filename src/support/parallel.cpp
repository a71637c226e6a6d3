// The process-wide pool: made on first use from the thread settings, left alone in a forked
// child, replaced by tests, and never destroyed.
#include "support/parallel.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>

#include "support/fork.hpp"
#include "support/pool.hpp"
#include "support/thread_settings.hpp"

namespace kestrova::parallel {
namespace {

std::mutex pool_mutex;
// Owns the pool once made, and is never destroyed: a forked child that exits must not stop the
// parent's threads (they are not in the child, and joining them would wait for good), and in
// the parent the threads end with the process anyway. Hence a plain pointer, filled from
// Pool::start(...).release().
std::atomic<Pool*> pool_ptr{nullptr};

// The pool, made on first use; null in a forked child.
Pool* current_pool() {
  if (in_forked_child()) return nullptr;
  if (Pool* pool = pool_ptr.load(std::memory_order_acquire)) return pool;
  note_pool_begun();
  std::lock_guard lock(pool_mutex);
  if (pool_ptr.load(std::memory_order_relaxed) == nullptr) {
    pool_ptr.store(Pool::start(configured_threads()).release(), std::memory_order_release);
  }
  return pool_ptr.load(std::memory_order_relaxed);
}

// Below this many elements a sort is not worth sharing out among the pool's threads.
constexpr std::size_t kParallelSortMin = std::size_t{1} << 14;
// Segments per thread, so that segments of unequal size even out; the fewest elements of one.
constexpr std::size_t kSegmentsPerThread = 8;
constexpr std::size_t kSortSegmentMin = std::size_t{1} << 12;
// A comparison of two column keys with the moves around it, measured on the sort of the export
// order.
constexpr std::uint64_t kNanosPerComparison = 10;

}  // namespace

namespace detail {

void run_pieces(std::size_t n, Work work, void (*run)(void*, std::size_t, std::size_t),
                void* body) {
  Pool* pool = current_pool();
  if (pool == nullptr) {
    run(body, 0, n);
    return;
  }
  pool->run(n, work, run, body);
}

std::size_t sort_segments(std::size_t n) {
  if (n < kParallelSortMin) return 1;
  return std::min(thread_count() * kSegmentsPerThread, n / kSortSegmentMin);
}

Work sort_work(std::size_t n) {
  return Work::of(Work::of(n, std::bit_width(n)).nanos, kNanosPerComparison);
}

bool SortQueue::pop(Segment& segment) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || !waiting_.empty() || held_ == 0; });
  if (failed_ || waiting_.empty()) return false;
  segment = waiting_.back();
  waiting_.pop_back();
  ++held_;
  return true;
}

void SortQueue::push(Segment segment) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(segment);
  }
  changed_.notify_one();
}

void SortQueue::done() {
  bool last;
  {
    std::lock_guard lock(mutex_);
    last = --held_ == 0 && waiting_.empty();
  }
  if (last) changed_.notify_all();
}

void SortQueue::fail() {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  changed_.notify_all();
}

}  // namespace detail

std::size_t thread_count() {
  const Pool* pool = current_pool();
  return pool != nullptr ? pool->threads() : 1;
}

void set_thread_count_for_testing(std::size_t threads) {
  if (in_forked_child()) return;
  note_pool_begun();
  std::lock_guard lock(pool_mutex);
  std::unique_ptr<Pool>(pool_ptr.exchange(nullptr, std::memory_order_acq_rel)).reset();
  pool_ptr.store(Pool::start(threads == 0 ? 1 : threads).release(), std::memory_order_release);
}

}  // namespace kestrova::parallel
