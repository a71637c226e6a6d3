// The parallel loop shapes the core uses, on the process-wide thread pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "support/work.hpp"

namespace kestrova::parallel {

// Threads of the pool, the calling thread included: the thread settings' count (see
// thread_settings.hpp), or fewer when the address-space budget or the system allows no more,
// down to the calling thread alone. 1 in a process forked from one that had begun making its
// pool. Creates the pool.
std::size_t thread_count();

// Replaces the process-wide pool by one of `threads` threads (fewer when the system refuses
// them; none in a forked child). Tests only: no loop may be running.
void set_thread_count_for_testing(std::size_t threads);

namespace detail {
// Runs run(body, begin, end) over pieces of [0, n) on the process-wide pool (see Pool::run), or
// as one piece on the calling thread where there is no pool: a forked child, whose parent's
// threads do not exist.
void run_pieces(std::size_t n, Work work, void (*run)(void*, std::size_t, std::size_t), void* body);

// How many segments a parallel sort of n elements partitions the range into before it sorts
// each: a few per thread, each of some thousands of elements; 1 sorts on the calling thread.
std::size_t sort_segments(std::size_t n);

// The estimated work of sorting n elements: about n log2 n comparisons.
Work sort_work(std::size_t n);

// The segments of a parallel sort that are still to be split or sorted, shared by the threads
// that take part in it.
class SortQueue {
 public:
  struct Segment {
    std::size_t begin;
    std::size_t end;
    std::size_t splits;  // how many partitions made it
  };
  explicit SortQueue(Segment whole) : waiting_{whole} {}
  // Takes a segment, and waits for one while other threads hold segments (those they may still
  // split and those they are sorting); false once every segment is sorted, or the sort has
  // failed.
  bool pop(Segment& segment);
  // A part split off the segment this thread holds.
  void push(Segment segment);
  // The segment this thread took is sorted.
  void done();
  // This thread's segment threw: every waiting thread gives up.
  void fail();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Segment> waiting_;
  std::size_t held_ = 0;  // segments taken and not yet done
  bool failed_ = false;
};
}  // namespace detail

// body(begin, end) over contiguous pieces of [0, n), on the pool, cut by the loop's estimated
// work (work.hpp); returns when all are done. The first exception a body throws (internal
// errors, bad_alloc) stops the loop from starting further pieces and reaches the caller once the
// running ones end.
template <class Body>
void for_ranges(std::size_t n, Work work, Body&& body) {
  if (n == 0) return;
  using Plain = std::remove_reference_t<Body>;
  detail::run_pieces(
      n, work,
      [](void* opaque, std::size_t begin, std::size_t end) {
        (*static_cast<Plain*>(opaque))(begin, end);
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// Sorts [first, last) by less on the pool, in place. Each thread taking part takes a segment
// from a shared queue (at first the whole range), partitions it around the median of its first,
// middle and last elements, hands the upper part back to the queue and goes on with the lower
// one, until its segment is small (about n / sort_segments(n)) and it sorts that on its own. No
// thread waits for a round to end: a thread that finds the queue empty waits only while others
// still hold segments, which they may yet split. The sort is not stable: for a result that does not
// depend on the thread count, less must be a strict total order on the elements; then the sorted
// range is the only possible result.
template <std::contiguous_iterator It, class Less>
void sort(It first, It last, Less less) {
  using T = std::iter_value_t<It>;
  using Segment = detail::SortQueue::Segment;
  const std::size_t n = static_cast<std::size_t>(last - first);
  const std::size_t wanted = detail::sort_segments(n);
  if (wanted <= 1) {
    std::sort(first, last, less);
    return;
  }
  T* data = std::to_address(first);
  const std::size_t smallest = n / wanted;
  // Enough splits for the segments wanted, and a few more for pivots that split badly; after
  // them a segment is sorted whole, so skewed keys cost time, never the bound n log n.
  std::size_t most_splits = 4;
  for (std::size_t s = 1; s < wanted; s *= 2) most_splits += 2;
  detail::SortQueue queue(Segment{0, n, 0});
  // One piece for each thread that takes part; a piece runs until the queue is done.
  for_ranges(thread_count(), detail::sort_work(n), [&](std::size_t, std::size_t) {
    Segment segment{};
    while (queue.pop(segment)) {
      try {
        while (segment.end - segment.begin >= 2 * smallest && segment.splits < most_splits) {
          T* lo = data + segment.begin;
          T* hi = data + segment.end;
          const T& a = lo[0];
          const T& b = lo[(segment.end - segment.begin) / 2];
          const T& c = hi[-1];
          const T pivot = less(a, b) ? (less(b, c) ? b : less(a, c) ? c : a)
                                     : (less(a, c) ? a : less(b, c) ? c : b);
          const auto cut = static_cast<std::size_t>(
              std::partition(lo, hi, [&](const T& x) { return less(x, pivot); }) - data);
          ++segment.splits;
          if (cut > segment.begin && cut < segment.end) {
            queue.push(Segment{cut, segment.end, segment.splits});
            segment.end = cut;
          }
        }
        std::sort(data + segment.begin, data + segment.end, less);
      } catch (...) {
        queue.fail();
        throw;
      }
      queue.done();
    }
  });
}

// body(i) for every i in [0, n).
template <class Body>
void for_each(std::size_t n, Work work, Body&& body) {
  for_ranges(n, work, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// The results of f(i) for i in [0, n), each at its own position.
template <class T, class F>
std::vector<T> map(std::size_t n, Work work, F&& f) {
  std::vector<T> out(n);
  for_each(n, work, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

// The fallible loop: f(i) returns a Status. After the first failure no item is started and the
// first recorded message is returned; items that were running finish.
template <class F>
Status try_for_each(std::size_t n, Work work, F&& f) {
  std::atomic<bool> stop{false};
  std::atomic<bool> claimed{false};
  std::string message;
  for_ranges(n, work, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      Status item = f(i);
      if (!item.has_value()) {
        if (!claimed.exchange(true, std::memory_order_acq_rel)) message = item.error();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (claimed.load(std::memory_order_acquire)) return Error{std::move(message)};
  return Ok{};
}

// The fallible map: f(i) returns Result<T>. After the first failure no item is started and the
// first recorded message is returned; every partial result is released with the vector.
template <class T, class F>
Result<std::vector<T>> try_map(std::size_t n, Work work, F&& f) {
  std::vector<T> out(n);
  Status done = try_for_each(n, work, [&](std::size_t i) -> Status {
    Result<T> item = f(i);
    if (!item.has_value()) return std::move(item).take_error();
    out[i] = std::move(item).value();
    return Ok{};
  });
  if (!done.has_value()) return std::move(done).take_error();
  return out;
}

}  // namespace kestrova::parallel
