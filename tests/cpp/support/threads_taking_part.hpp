// How many threads of the pool run pieces of one loop, seen by the loop itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include "loop_work.hpp"
#include "support/parallel.hpp"

namespace kestrova {

// The distinct threads that run items of a loop whose items each hold their thread until
// `expected` threads hold one: every thread that takes part then takes a share. A pool with
// fewer threads at work gets stuck, so after a minute the items stop holding and the count
// comes out short.
inline std::size_t threads_taking_part(std::size_t expected) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<std::size_t> holding{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  parallel::for_each(std::size_t{1} << 16, heavy(std::size_t{1} << 16), [&](std::size_t) {
    {
      std::lock_guard lock(mutex);
      if (seen.insert(std::this_thread::get_id()).second) holding.store(seen.size());
    }
    while (holding.load() < expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  });
  return seen.size();
}

}  // namespace kestrova
