// The forked-child mark: set in the child by a fork handler once a pool has begun to be made.
#include "support/fork.hpp"

#include <pthread.h>

#include <atomic>

namespace kestrova::parallel {
namespace {

std::atomic<bool> pool_begun{false};
std::atomic<bool> forked_child{false};

void mark_forked_child() {
  if (pool_begun.load(std::memory_order_relaxed)) {
    forked_child.store(true, std::memory_order_relaxed);
  }
}

// Registered when the module is loaded, before any pool can exist.
[[maybe_unused]] const int atfork_registered = pthread_atfork(nullptr, nullptr, mark_forked_child);

}  // namespace

void note_pool_begun() noexcept { pool_begun.store(true); }

bool in_forked_child() noexcept { return forked_child.load(std::memory_order_relaxed); }

}  // namespace kestrova::parallel
