// Starting the pool's threads, calling them into the arena for each loop, and stopping them.
#include "support/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_group.h>

#include "support/address_space.hpp"

namespace kestrova::parallel {
namespace {

namespace tbb = oneapi::tbb;

// How long a member that has helped with a loop stays awake for the next one before it sleeps:
// a call's loops often follow each other within a few hundred microseconds, and a thread woken
// from sleep joins its loop some 100 microseconds late. About as long as oneTBB's own workers
// stay.
constexpr std::chrono::microseconds kAwakeAfterLoop{200};

// Whether a loop begun on this thread runs in place: on a pool's own thread, which runs loops
// only inside its arena, and on a caller for as long as it holds a caller slot.
thread_local bool in_arena = false;

// oneTBB lets a thread steal pieces only while its stack has room left, and it reckons the room
// of an external thread from the stack size of its own workers, not from the thread's real
// stack: with oneTBB's default 4 MiB, a 1 MiB thread would never steal. The setting is fixed
// when oneTBB sets up its thread management, so it is made before the first arena and kept for
// the life of the process; a larger size asked for elsewhere in the process is matched.
std::size_t thread_stack_bytes() {
  [[maybe_unused]] static const tbb::global_control* const stack_size =
      new tbb::global_control(tbb::global_control::thread_stack_size, kThreadStackBytes);
  return std::max(kThreadStackBytes,
                  tbb::global_control::active_value(tbb::global_control::thread_stack_size));
}

}  // namespace

struct Pool::Member {
  Pool* pool = nullptr;
  pthread_t thread{};
  std::mutex mutex;
  // The one task of the member's group while it helps with a loop, never run: the member waits
  // in the arena for as long as it exists.
  tbb::task_handle hold;

  // Ends the member's wait in the arena, if it waits there.
  void release() {
    tbb::task_handle last;
    std::lock_guard lock(mutex);
    last = std::move(hold);
  }
};

std::unique_ptr<Pool> Pool::start(std::size_t threads) {
  std::unique_ptr<Pool> pool(new Pool);
  const std::size_t wanted = std::min(threads > 1 ? threads - 1 : 0,
                                      threads_within_address_space(kThreadAddressSpaceBytes));
  // Should making the arena fail, the pool's destructor sends the started members away.
  if (wanted > 0) pool->start_members(wanted);
  return pool;
}

void Pool::start_members(std::size_t wanted) {
  const std::size_t stack_bytes = thread_stack_bytes();
  members_ = std::make_unique<Member[]>(wanted);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, stack_bytes) == 0) {
    while (started_ < wanted) {
      Member& member = members_[started_];
      member.pool = this;
      if (pthread_create(&member.thread, &attributes, serve, &member) != 0) break;
      ++started_;
    }
  }
  pthread_attr_destroy(&attributes);
  if (started_ > 0) {
    // Every slot is reserved for external threads: oneTBB is asked for no worker.
    const int slots = static_cast<int>(started_ + kCallerSlots);
    auto arena = std::make_unique<tbb::task_arena>(slots, slots);
    arena->initialize();
    arena_ = std::move(arena);
  }
}

Pool::~Pool() {
  stopping_.store(true, std::memory_order_release);
  loops_begun_.fetch_add(1, std::memory_order_release);
  loops_begun_.notify_all();
  for (std::size_t k = 0; k < started_; ++k) pthread_join(members_[k].thread, nullptr);
}

// Between loops the members sleep outside the arena: inside it, a oneTBB external thread with no
// piece to run spins for milliseconds before it sleeps, after every loop.
void* Pool::serve(void* opaque) noexcept {
  Member& member = *static_cast<Member*>(opaque);
  Pool& pool = *member.pool;
  in_arena = true;
  std::uint64_t seen = 0;
  for (;;) {
    const auto awake_until = std::chrono::steady_clock::now() + kAwakeAfterLoop;
    while (pool.loops_begun_.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < awake_until) {
      std::this_thread::yield();
    }
    pool.loops_begun_.wait(seen, std::memory_order_acquire);
    seen = pool.loops_begun_.load(std::memory_order_acquire);
    if (pool.stopping_.load(std::memory_order_acquire)) return nullptr;
    try {
      pool.arena_->execute([&] { pool.help(member, seen); });
    } catch (const std::bad_alloc&) {
      // A member whose oneTBB state could not be allocated leaves this loop to the others.
    }
  }
}

void Pool::help(Member& member, std::uint64_t loop) {
  tbb::task_group group;
  {
    std::lock_guard lock(member.mutex);
    if (open_loop_.load(std::memory_order_acquire) != loop) return;
    member.hold = group.defer([] {});
  }
  // While it waits, the member runs pieces of the loop.
  group.wait();
}

bool Pool::enter() {
  if (in_arena) return false;
  callers_.acquire();
  in_arena = true;
  // Only the holder of the caller slot begins loops.
  const std::uint64_t loop = loops_begun_.load(std::memory_order_relaxed) + 1;
  open_loop_.store(loop, std::memory_order_release);
  loops_begun_.store(loop, std::memory_order_release);
  loops_begun_.notify_all();
  return true;
}

void Pool::leave() {
  // A member that has not reached the loop yet sees it closed and makes no wait of its own.
  open_loop_.store(0, std::memory_order_release);
  for (std::size_t k = 0; k < started_; ++k) members_[k].release();
  in_arena = false;
  callers_.release();
}

}  // namespace kestrova::parallel
