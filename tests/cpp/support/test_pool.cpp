// One pool on its own: callers at once each run their own loop, a failing loop stops and
// rethrows once its pieces have ended, pieces tile the range, and the pool's threads sleep
// between loops.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pool.hpp"

namespace kestrova {
namespace {

using std::chrono::steady_clock;

template <class Body>
void run(parallel::Pool& pool, std::size_t n, Body body, std::size_t grain = 1) {
  pool.run(
      n, grain,
      [](void* opaque, std::size_t begin, std::size_t end) {
        (*static_cast<Body*>(opaque))(begin, end);
      },
      &body);
}

// Waits until done() holds or a minute has passed; returns done().
template <class Done>
bool await(Done done) {
  const auto give_up = steady_clock::now() + std::chrono::minutes(1);
  while (!done() && steady_clock::now() < give_up) std::this_thread::yield();
  return done();
}

// A second caller runs its loop to the end while the first caller's loop holds every thread of
// the pool, its own included: it takes its pieces itself and waits for no one.
TEST(Pool, ACallerNeverWaitsForAnotherCallersLoop) {
  const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(4);
  ASSERT_EQ(pool->threads(), 4u);
  std::atomic<std::size_t> holding{0};
  std::atomic<bool> release{false};
  std::thread first([&] {
    run(*pool, 4, [&](std::size_t, std::size_t) {
      holding.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  });
  ASSERT_TRUE(await([&] { return holding.load() == 4; }));
  std::atomic<bool> second_done{false};
  std::size_t sum = 0;
  std::thread second([&] {
    std::mutex mutex;
    run(*pool, 1000, [&](std::size_t begin, std::size_t end) {
      std::lock_guard lock(mutex);
      for (std::size_t i = begin; i < end; ++i) sum += i;
    });
    second_done.store(true);
  });
  const bool finished_alone = await([&] { return second_done.load(); });
  release.store(true);
  first.join();
  second.join();
  EXPECT_TRUE(finished_alone);
  EXPECT_EQ(sum, 999u * 1000 / 2);
}

// The first exception stops the loop from handing out pieces, and reaches the caller only once
// every piece that had begun has ended: the caller may then free what the pieces use.
TEST(Pool, AFailedLoopRethrowsOnceItsPiecesHaveEnded) {
  const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(4);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> running{0};
    std::atomic<std::size_t> started{0};
    try {
      run(*pool, 10'000, [&](std::size_t begin, std::size_t) {
        running.fetch_add(1);
        started.fetch_add(1);
        if (begin == 0) {
          running.fetch_sub(1);
          throw std::runtime_error("first piece");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running.fetch_sub(1);
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first piece");
      EXPECT_EQ(running.load(), 0) << "round " << round;
    }
    EXPECT_LT(started.load(), 4u * 16) << "round " << round;
  }
}

struct Tiling {
  std::size_t n;
  std::size_t grain;
};

class PoolPieces : public ::testing::TestWithParam<Tiling> {};

// The pieces tile [0, n) once, in contiguous ranges of at least the grain; a loop with room for
// no second piece runs as one piece on its caller, as does every piece of a small call.
TEST_P(PoolPieces, TileTheRangeOnceEachOfAtLeastTheGrain) {
  const auto [n, grain] = GetParam();
  const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(4);
  const long caller = syscall(SYS_gettid);
  for (int round = 0; round < 20; ++round) {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::set<long> threads;
    run(
        *pool, n,
        [&](std::size_t begin, std::size_t end) {
          std::lock_guard lock(mutex);
          pieces.emplace_back(begin, end);
          threads.insert(syscall(SYS_gettid));
        },
        grain);
    std::sort(pieces.begin(), pieces.end());
    std::size_t next = 0;
    for (const auto& [begin, end] : pieces) {
      EXPECT_EQ(begin, next) << "round " << round;
      EXPECT_GE(end - begin, std::min(n, grain)) << "round " << round;
      next = end;
    }
    EXPECT_EQ(next, n) << "round " << round;
    if (n < 2 * grain) {
      EXPECT_EQ(pieces.size(), 1u);
      EXPECT_EQ(threads, std::set<long>{caller});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tilings, PoolPieces,
                         ::testing::Values(Tiling{1, 1}, Tiling{2, 1}, Tiling{7, 4},
                                           Tiling{8, 4}, Tiling{9, 4}, Tiling{100, 1},
                                           Tiling{1000, 7}, Tiling{100'000, 1},
                                           Tiling{100'000, 3'000}),
                         [](const auto& info) {
                           return "n" + std::to_string(info.param.n) + "_grain" +
                                  std::to_string(info.param.grain);
                         });

// The threads that ran pieces of a loop, by their kernel thread ids.
std::set<long> piece_threads(parallel::Pool& pool) {
  std::mutex mutex;
  std::set<long> seen;
  std::atomic<std::size_t> holding{0};
  run(pool, 1 << 12, [&](std::size_t, std::size_t) {
    {
      std::lock_guard lock(mutex);
      if (seen.insert(syscall(SYS_gettid)).second) holding.store(seen.size());
    }
    await([&] { return holding.load() >= pool.threads(); });
  });
  return seen;
}

// Whether the kernel reports thread `tid` of this process as sleeping.
bool sleeping(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

// A thread left spinning after its loop would take a processor from the caller's own work
// between its loops, and from every other program.
TEST(Pool, ThreadsSleepBetweenLoops) {
  const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(4);
  for (int loop = 0; loop < 3; ++loop) {
    std::set<long> threads = piece_threads(*pool);
    ASSERT_EQ(threads.size(), 4u) << "loop " << loop;
    threads.erase(syscall(SYS_gettid));
    EXPECT_TRUE(await([&] {
      for (long tid : threads) {
        if (!sleeping(tid)) return false;
      }
      return true;
    })) << "loop " << loop;
  }
}

}  // namespace
}  // namespace kestrova
