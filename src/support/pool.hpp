// The pool of worker threads that every parallel loop of the core runs on.
//
// What it guarantees, and why it is built as it is:
// - Its threads are started by the pool itself, with pthread_create on the thread that makes the
//   pool, each start checked. A refused start (a process limit such as `ulimit -u`) ends the
//   starting and the pool works with the threads it got, down to the calling thread alone; no
//   loop ever asks for a thread start. A thread library that starts threads on demand ends the
//   process when such a start fails.
// - Its threads run on the processors the process may use, whichever thread made the pool: a
//   caller pinned to a few processors (by itself, or by a library such as an OpenMP runtime that
//   binds its threads) neither shrinks the pool nor confines its threads.
// - A loop's caller runs pieces of its own loop itself and returns once its last piece has
//   ended: it never waits for another caller's loop, so calls made at once from several threads
//   proceed side by side. The pool's threads help with whichever loops are open, and each comes
//   back to choose after every piece, which the loop's estimated work bounds (see work.hpp): a
//   loop opened while another runs gets helpers within about a millisecond, each joining the
//   open loop with the fewest.
// - It shares nothing with any other thread pool or threading library of the process and sets
//   nothing process-wide: another library's pool neither slows it nor gets its settings.
// - Its threads sleep on one futex between loops. A thread that has just helped with a loop stays
//   awake for the next one as long as that loop took (from 200 microseconds to 20 milliseconds),
//   since a call's loops follow each other closely; one that woke and found nothing to do goes
//   straight back to sleep. A loop whose estimated work is too small to be worth a wake runs on
//   its caller alone while the threads sleep, so a stream of small calls wakes no thread; one
//   that finds threads awake need only be worth sharing.
// - What a loop computes does not depend on the pool: pieces are contiguous index ranges, each
//   item is run exactly once (where the pieces fall depends on timing; results must not), and
//   the first exception of a loop stops it from handing out more pieces and is rethrown on its
//   caller once every piece it began has ended.
// It relies only on POSIX threads and the C++ standard library's atomics, mutexes and atomic
// wait: no behaviour of a thread library beyond what it documents.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "support/work.hpp"

namespace kestrova::parallel {

// The threads run the parser (an explicit stack, no recursion), the interner and the kernels (a
// few small fixed arrays): every test passes on 16 KiB stacks. 1 MiB keeps a wide margin over
// that and lets more threads start under an address-space limit.
inline constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

// The address space one pool thread can take: its stack, and the heap arena that glibc's malloc
// reserves for a thread that allocates (64 MiB on 64-bit systems, up to eight arenas per
// processor). Under an address-space limit the heap arenas, not the stacks, are what many
// threads run out of.
inline constexpr std::uint64_t kThreadAddressSpaceBytes =
    kThreadStackBytes + (std::uint64_t{64} << 20);

// One piece of a loop: run(body, begin, end).
using PieceRunner = void (*)(void* body, std::size_t begin, std::size_t end);

class Pool {
 public:
  // A pool of `threads` threads, the calling thread included, or of fewer: no more than fit in
  // the address-space budget, and only as many as the system lets it start, down to the calling
  // thread alone.
  static std::unique_ptr<Pool> start(std::size_t threads);

  // Stops the pool's threads and joins them; no loop may be running.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t threads() const { return started_ + 1; }

  // Runs run(body, begin, end) over contiguous pieces of [0, n), cut by piece_bounds() and
  // next_piece(), on the calling thread and any of the pool's threads that are free, and returns
  // once every piece has ended; rethrows the first exception a piece threw. A loop with no room
  // for two pieces of the least size runs as one piece on its caller, as does a loop begun
  // inside a piece, on its thread.
  void run(std::size_t n, Work work, PieceRunner run, void* body);

 private:
  struct Loop;

  Pool() = default;
  void start_members(std::size_t wanted);
  static void* serve(void* pool) noexcept;
  void serve();
  Loop* claim();
  void release(Loop& loop);

  std::size_t started_ = 0;
  std::unique_ptr<pthread_t[]> members_;

  // The open loops, newest first; the pool's threads take pieces of any of them.
  std::mutex mutex_;
  Loop* open_ = nullptr;
  // Counts loops opened (and the stop): the pool's threads sleep until it changes.
  std::atomic<std::uint32_t> opened_{0};
  // Counts loops whose last helper has left: a caller waits on it for its loop's last piece.
  std::atomic<std::uint32_t> left_{0};
  // Threads spinning for the next loop after one has ended, and threads asleep.
  std::atomic<int> awake_{0};
  std::atomic<std::size_t> asleep_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kestrova::parallel
