// The pool's own threads: started by the pool on the thread that makes it, each start checked,
// and taking part in each loop as oneTBB external threads of one arena, so that oneTBB never
// starts a thread of its own (a start that fails on one of oneTBB's threads ends the process).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>

#include <oneapi/tbb/task_arena.h>

namespace kestrova::parallel {

// The threads run the parser (an explicit stack, no recursion), the interner and the kernels (a
// few small fixed arrays) under oneTBB's own frames: every test passes on 16 KiB stacks. A
// quarter of oneTBB's default 4 MiB keeps a wide margin over that and lets more threads start
// under an address-space limit.
inline constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

// The address space one pool thread can take: its stack, and the heap arena that glibc's malloc
// reserves for a thread that allocates (64 MiB on 64-bit systems, up to eight arenas per
// processor). Under an address-space limit the heap arenas, not the stacks, are what many
// threads run out of.
inline constexpr std::uint64_t kThreadAddressSpaceBytes =
    kThreadStackBytes + (std::uint64_t{64} << 20);

class Pool {
 public:
  // A pool of `threads` threads, the calling thread included, or of fewer: no more than fit in
  // the address-space budget, and only as many as the system lets it start, down to the calling
  // thread alone. A refused start ends the starting; it is never an error.
  static std::unique_ptr<Pool> start(std::size_t threads);

  // Stops the pool's threads and joins them; no loop may be running.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t threads() const { return started_ + 1; }
  // The arena the loops run in; null when the pool has no thread of its own.
  oneapi::tbb::task_arena* arena() const { return arena_.get(); }

  // A place in the arena for the calling thread: false, with nothing taken, when it has one
  // already (a pool thread, or a loop run inside a loop); else true once it has taken a caller
  // slot, waiting for one to be free, and has called the pool's threads into the arena for its
  // loop, until leave(). A thread that found every slot of the arena taken would be handed over
  // to oneTBB as an enqueued task, and enqueued work can make oneTBB start a thread (it does where
  // it allows itself no worker, as on one processor).
  bool enter();
  void leave();

 private:
  // One caller at a time: the threads at work are then the pool's count, as the setting asks,
  // and oneTBB sizes its pieces by the arena's slots, which are the pool's threads.
  static constexpr std::ptrdiff_t kCallerSlots = 1;

  struct Member;

  Pool() = default;
  void start_members(std::size_t wanted);
  void help(Member& member, std::uint64_t loop);
  static void* serve(void* member) noexcept;

  std::size_t started_ = 0;
  std::unique_ptr<Member[]> members_;
  std::unique_ptr<oneapi::tbb::task_arena> arena_;
  std::counting_semaphore<kCallerSlots> callers_{kCallerSlots};
  // The loops begun so far, and stopping_: the members sleep until one of them changes.
  std::atomic<std::uint64_t> loops_begun_{0};
  std::atomic<bool> stopping_{false};
  // The number of the loop that the members may help with now; 0 between loops.
  std::atomic<std::uint64_t> open_loop_{0};
};

}  // namespace kestrova::parallel
