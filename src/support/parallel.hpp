// The parallel loop shapes the core uses, on the process-wide thread pool (one oneTBB arena).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include "support/result.hpp"

namespace kestrova::parallel {

// Threads of the pool, the calling thread included: the thread settings' count (see
// thread_settings.hpp), or fewer when the address-space budget or the system allows no more,
// down to the calling thread alone. 1 in a process forked from one that had begun making its
// pool. Creates the pool.
std::size_t thread_count();

// Replaces the process-wide pool by one of `threads` threads (fewer when the system refuses
// them; none in a forked child). Tests only: no loop may be running.
void set_thread_count_for_testing(std::size_t threads);

class Pool;

namespace detail {
// The calling thread's place in the pool for one loop. arena() is where the loop runs, or null
// when it runs on the calling thread alone: a pool of one thread, or a forked child, where the
// parent's threads do not exist. May wait for another caller's loop to end (see Pool::enter).
class LoopEntry {
 public:
  LoopEntry();
  ~LoopEntry();
  LoopEntry(const LoopEntry&) = delete;
  LoopEntry& operator=(const LoopEntry&) = delete;

  oneapi::tbb::task_arena* arena() const { return arena_; }

 private:
  oneapi::tbb::task_arena* arena_ = nullptr;
  // The pool whose caller slot this entry took, if it took one.
  Pool* taken_ = nullptr;
};
}  // namespace detail

// body(begin, end) over contiguous pieces of [0, n), on the pool; returns when all are done.
// Exceptions thrown by a body (internal errors, bad_alloc) reach the caller after the join.
template <class Body>
void for_ranges(std::size_t n, Body&& body, std::size_t grain = 1) {
  if (n == 0) return;
  detail::LoopEntry entry;
  oneapi::tbb::task_arena* arena = entry.arena();
  if (arena == nullptr) {
    body(std::size_t{0}, n);
    return;
  }
  // Isolated: a thread that waits for this loop takes only its pieces. For a loop run inside a
  // piece of another, a piece of the outer loop would hold the wait up long after its own end.
  arena->execute([&] {
    oneapi::tbb::this_task_arena::isolate([&] {
      oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                                [&](const oneapi::tbb::blocked_range<std::size_t>& piece) {
                                  body(piece.begin(), piece.end());
                                });
    });
  });
}

// Sorts [first, last) by less on the pool. The sort is not stable: for a result that does not
// depend on the thread count, less must be a strict total order on the elements.
template <class It, class Less>
void sort(It first, It last, Less less) {
  detail::LoopEntry entry;
  oneapi::tbb::task_arena* arena = entry.arena();
  if (arena == nullptr) {
    std::sort(first, last, less);
    return;
  }
  arena->execute([&] {
    oneapi::tbb::this_task_arena::isolate([&] { oneapi::tbb::parallel_sort(first, last, less); });
  });
}

// body(i) for every i in [0, n).
template <class Body>
void for_each(std::size_t n, Body&& body, std::size_t grain = 1) {
  for_ranges(
      n,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
      },
      grain);
}

// The results of f(i) for i in [0, n), each at its own position.
template <class T, class F>
std::vector<T> map(std::size_t n, F&& f, std::size_t grain = 1) {
  std::vector<T> out(n);
  for_each(
      n, [&](std::size_t i) { out[i] = f(i); }, grain);
  return out;
}

// The fallible loop: f(i) returns a Status. After the first failure no item is started and the
// first recorded message is returned; items that were running finish.
template <class F>
Status try_for_each(std::size_t n, F&& f, std::size_t grain = 1) {
  std::atomic<bool> stop{false};
  std::atomic<bool> claimed{false};
  std::string message;
  for_ranges(
      n,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (stop.load(std::memory_order_relaxed)) return;
          Status item = f(i);
          if (!item.has_value()) {
            if (!claimed.exchange(true, std::memory_order_acq_rel)) message = item.error();
            stop.store(true, std::memory_order_relaxed);
            return;
          }
        }
      },
      grain);
  if (claimed.load(std::memory_order_acquire)) return Error{std::move(message)};
  return Ok{};
}

// The fallible map: f(i) returns Result<T>. After the first failure no item is started and the
// first recorded message is returned; every partial result is released with the vector.
template <class T, class F>
Result<std::vector<T>> try_map(std::size_t n, F&& f, std::size_t grain = 1) {
  std::vector<T> out(n);
  Status done = try_for_each(
      n,
      [&](std::size_t i) -> Status {
        Result<T> item = f(i);
        if (!item.has_value()) return std::move(item).take_error();
        out[i] = std::move(item).value();
        return Ok{};
      },
      grain);
  if (!done.has_value()) return std::move(done).take_error();
  return out;
}

}  // namespace kestrova::parallel
