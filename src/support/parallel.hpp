// The parallel loop shapes the core uses, on the process-wide thread pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

namespace detail {
// Runs run(body, begin, end) over pieces of [0, n) on the process-wide pool (see Pool::run), or
// as one piece on the calling thread where there is no pool: a forked child, whose parent's
// threads do not exist.
void run_pieces(std::size_t n, std::size_t grain, void (*run)(void*, std::size_t, std::size_t),
                void* body);

// Where part `part` of `parts` equal parts of [0, n) begins; the first n mod parts parts hold one
// item more.
inline std::size_t part_begin(std::size_t n, std::size_t parts, std::size_t part) {
  return part * (n / parts) + std::min(part, n % parts);
}

// The number of elements of a that come before out position p of merge(a, b): the merge takes a
// from a on ties, as std::merge does.
template <class T, class Less>
std::size_t merge_split(const T* a, std::size_t na, const T* b, std::size_t nb, std::size_t p,
                        Less& less) {
  std::size_t lo = p > nb ? p - nb : 0;
  std::size_t hi = std::min(p, na);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // a[mid] comes before b[p - mid - 1] unless b's is strictly less: then more of a is in.
    if (!less(b[p - mid - 1], a[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The number of sorted runs a parallel sort of n elements starts from: a power of two, at least
// the thread count, each run of some thousands of elements; 1 sorts on the calling thread.
std::size_t sort_runs(std::size_t n);
}  // namespace detail

// body(begin, end) over contiguous pieces of [0, n), each of at least `grain` items, on the pool;
// returns when all are done. The first exception a body throws (internal errors, bad_alloc)
// stops the loop from starting further pieces and reaches the caller once the running ones end.
template <class Body>
void for_ranges(std::size_t n, Body&& body, std::size_t grain = 1) {
  if (n == 0) return;
  using Plain = std::remove_reference_t<Body>;
  detail::run_pieces(
      n, grain,
      [](void* opaque, std::size_t begin, std::size_t end) {
        (*static_cast<Plain*>(opaque))(begin, end);
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// Sorts [first, last) by less on the pool: sorted runs, merged pairwise in rounds, each merge cut
// into parts that the threads share. The sort is not stable: for a result that does not depend
// on the thread count, less must be a strict total order on the elements.
template <std::contiguous_iterator It, class Less>
void sort(It first, It last, Less less) {
  using T = std::iter_value_t<It>;
  const std::size_t n = static_cast<std::size_t>(last - first);
  const std::size_t runs = detail::sort_runs(n);
  if (runs <= 1) {
    std::sort(first, last, less);
    return;
  }
  T* data = std::to_address(first);
  for_ranges(runs, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      std::sort(data + detail::part_begin(n, runs, r), data + detail::part_begin(n, runs, r + 1),
                less);
    }
  });
  std::vector<T> buffer(n);
  T* from = data;
  T* to = buffer.data();
  // Each round merges pairs of runs of `width` runs each; every merge is cut into as many parts
  // as the round has runs, so that every round keeps all threads busy.
  for (std::size_t width = 1; width < runs; width *= 2) {
    const std::size_t merges = runs / (2 * width);
    const std::size_t parts = 2 * width;
    for_ranges(merges * parts, [&](std::size_t begin, std::size_t end) {
      for (std::size_t item = begin; item < end; ++item) {
        const std::size_t m = item / parts;
        const std::size_t part = item % parts;
        const std::size_t a0 = detail::part_begin(n, runs, 2 * m * width);
        const std::size_t b0 = detail::part_begin(n, runs, (2 * m + 1) * width);
        const std::size_t b1 = detail::part_begin(n, runs, (2 * m + 2) * width);
        const std::size_t na = b0 - a0;
        const std::size_t nb = b1 - b0;
        const std::size_t p0 = detail::part_begin(na + nb, parts, part);
        const std::size_t p1 = detail::part_begin(na + nb, parts, part + 1);
        const std::size_t i0 = detail::merge_split(from + a0, na, from + b0, nb, p0, less);
        const std::size_t i1 = detail::merge_split(from + a0, na, from + b0, nb, p1, less);
        std::merge(std::make_move_iterator(from + a0 + i0), std::make_move_iterator(from + a0 + i1),
                   std::make_move_iterator(from + b0 + (p0 - i0)),
                   std::make_move_iterator(from + b0 + (p1 - i1)), to + a0 + p0, less);
      }
    });
    std::swap(from, to);
  }
  if (from != data) {
    for_ranges(
        n, [&](std::size_t begin, std::size_t end) {
          std::move(from + begin, from + end, data + begin);
        },
        std::size_t{1} << 12);
  }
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
