// Starting, running and stopping the pool's threads inside their arena.
#include "support/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_group.h>

#include "support/address_space.hpp"

namespace kestrova::parallel {
namespace {

namespace tbb = oneapi::tbb;

// Whether this thread has a slot of a pool's arena: for life on a pool thread, for one loop on
// a caller.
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
  bool stopping = false;
  // The one task of the member's group, never run: the member waits in the arena for as long
  // as it exists.
  tbb::task_handle hold;

  void stop() {
    tbb::task_handle last;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      last = std::move(hold);
    }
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
  open();
}

void Pool::open() noexcept {
  opened_.store(true, std::memory_order_release);
  opened_.notify_all();
}

Pool::~Pool() {
  open();
  for (std::size_t k = 0; k < started_; ++k) members_[k].stop();
  for (std::size_t k = 0; k < started_; ++k) pthread_join(members_[k].thread, nullptr);
}

void* Pool::serve(void* opaque) noexcept {
  Member& member = *static_cast<Member*>(opaque);
  const Pool& pool = *member.pool;
  pool.opened_.wait(false, std::memory_order_acquire);
  tbb::task_arena* arena = pool.arena_.get();
  if (arena == nullptr) return nullptr;
  in_arena = true;
  try {
    arena->execute([&member] {
      tbb::task_group group;
      {
        std::lock_guard lock(member.mutex);
        if (!member.stopping) member.hold = group.defer([] {});
      }
      // While it waits, the thread runs pieces of every loop in the arena, and it sleeps when
      // there are none.
      group.wait();
    });
  } catch (const std::bad_alloc&) {
    // A thread whose oneTBB state could not be allocated leaves the loops to the others.
  }
  return nullptr;
}

bool Pool::enter() {
  if (in_arena) return false;
  callers_.acquire();
  in_arena = true;
  return true;
}

void Pool::leave() {
  in_arena = false;
  callers_.release();
}

}  // namespace kestrova::parallel
