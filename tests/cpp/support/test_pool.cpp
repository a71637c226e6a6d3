// One pool on its own: callers at once each run their own loop, a failing loop stops and
// rethrows once its pieces have ended, pieces tile the range, and the pool's threads sleep
// between loops.
#include <gtest/gtest.h>
#include <sched.h>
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
#include "support/thread_settings.hpp"

namespace kestrova {
namespace {

using std::chrono::steady_clock;

// Items that each cost a longest piece, unless told otherwise: one item a piece.
template <class Body>
void run(parallel::Pool& pool, std::size_t n, Body body,
         parallel::Work work = parallel::Work{~std::uint64_t{0}}) {
  pool.run(
      n, work,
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
// every piece that had begun has ended: the caller may then free what the pieces use. The loop
// is too long to run out while its failure goes unnoticed, however long the failing thread is
// held up on its way: it ends only if the failure stops it.
TEST(Pool, AFailedLoopRethrowsOnceItsPiecesHaveEnded) {
  const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(4);
  constexpr std::size_t kEndless = std::size_t{1} << 60;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> running{0};
    std::atomic<std::size_t> started{0};
    try {
      run(*pool, kEndless, [&](std::size_t begin, std::size_t) {
        running.fetch_add(1);
        started.fetch_add(1);
        if (begin == 0) {
          running.fetch_sub(1);
          throw std::runtime_error("failed piece");
        }
        running.fetch_sub(1);
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed piece");
      EXPECT_EQ(running.load(), 0) << "round " << round;
    }
    EXPECT_GE(started.load(), 1u) << "round " << round;
  }
}

struct Tiling {
  std::size_t n;
  std::uint64_t nanos;
};

class PoolPieces : public ::testing::TestWithParam<Tiling> {};

// The pieces tile [0, n) once, in contiguous ranges within the bounds of the loop's work; a loop
// with room for no second piece runs as one piece on its caller.
TEST_P(PoolPieces, TileTheRangeOnceWithinTheBounds) {
  const auto [n, nanos] = GetParam();
  // The pool cuts the loop for threads awake or for a wake, as it finds them; the least piece is
  // the same unless the loop is all its caller's.
  const parallel::PieceBounds awake = parallel::piece_bounds(n, parallel::Work{nanos}, false);
  const parallel::PieceBounds waking = parallel::piece_bounds(n, parallel::Work{nanos}, true);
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
        parallel::Work{nanos});
    std::sort(pieces.begin(), pieces.end());
    std::size_t next = 0;
    for (const auto& [begin, end] : pieces) {
      EXPECT_EQ(begin, next) << "round " << round;
      EXPECT_GE(end - begin, std::min(n, awake.least)) << "round " << round;
      EXPECT_LT(end - begin, std::max(awake.most + awake.least, waking.most + waking.least))
          << "round " << round;
      next = end;
    }
    EXPECT_EQ(next, n) << "round " << round;
    if (n < 2 * awake.least) {
      EXPECT_EQ(pieces.size(), 1u);
      EXPECT_EQ(threads, std::set<long>{caller});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tilings, PoolPieces,
    ::testing::Values(Tiling{1, ~std::uint64_t{0}}, Tiling{2, ~std::uint64_t{0}},
                      Tiling{100, parallel::kLeastLoopNanos}, Tiling{100, 100'000},
                      Tiling{1000, 7'000'000}, Tiling{100'000, ~std::uint64_t{0}},
                      Tiling{100'000, 2'000'000}, Tiling{100'000, 100'000'000}),
    [](const auto& info) {
      return "n" + std::to_string(info.param.n) + "_ns" + std::to_string(info.param.nanos);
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

// A loop opened while another one keeps every pool thread busy gets a helper as soon as one of
// them ends its current piece, which the first loop's work bounds: not once its share of the
// first loop is done. The count is of the first loop's items that helpers run meanwhile, so it
// holds however the threads are scheduled: each helper ends at most the piece it is in and one
// it may have begun as the second loop opened.
TEST(Pool, ALoopOpenedBesideALongOneGetsAHelperWithinAPiece) {
  const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(3);
  ASSERT_EQ(pool->threads(), 3u);
  // A hundred items to the longest piece, ten thousand times as many in all.
  constexpr std::size_t kItems = 1'000'000;
  const parallel::Work long_work = parallel::Work::of(kItems, parallel::kLongestPieceNanos / 100);
  const parallel::PieceBounds bounds = parallel::piece_bounds(kItems, long_work, true);
  ASSERT_EQ(bounds.most, 100u);

  std::mutex mutex;
  std::set<long> long_helpers;
  std::atomic<bool> second_open{false};
  std::atomic<bool> second_helped{false};
  std::atomic<std::size_t> items_meanwhile{0};
  long first_caller = 0;
  std::thread first([&] {
    first_caller = syscall(SYS_gettid);
    run(
        *pool, kItems,
        [&](std::size_t begin, std::size_t end) {
          const bool helper = syscall(SYS_gettid) != first_caller;
          if (helper) {
            std::lock_guard lock(mutex);
            long_helpers.insert(syscall(SYS_gettid));
          }
          // Until the second loop has its helper, every item takes a little while.
          for (std::size_t i = begin; i < end && !second_helped.load(); ++i) {
            if (helper && second_open.load()) items_meanwhile.fetch_add(1);
            const auto until = steady_clock::now() + std::chrono::microseconds(2);
            while (steady_clock::now() < until) {
            }
          }
        },
        long_work);
  });
  ASSERT_TRUE(await([&] {
    std::lock_guard lock(mutex);
    return long_helpers.size() == 2;
  }));
  std::thread second([&] {
    const long caller = syscall(SYS_gettid);
    second_open.store(true);
    run(*pool, 64, [&](std::size_t, std::size_t) {
      if (syscall(SYS_gettid) != caller) second_helped.store(true);
      await([&] { return second_helped.load(); });
    });
  });
  second.join();
  first.join();
  EXPECT_TRUE(second_helped.load());
  EXPECT_LE(items_meanwhile.load(), 2 * 2 * (bounds.most + bounds.least));
}

// The calling thread's affinity mask, as the processors it names.
std::set<int> own_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> processors;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.insert(cpu);
  }
  return processors;
}

// A thread pinned to one processor that makes the pool (as a caller pinned by itself or by an
// OpenMP runtime makes it on its first call) counts the processors of the whole process, and
// the pool's threads start on all of them rather than on its one.
TEST(Pool, APinnedMakerNeitherShrinksNorConfinesIt) {
  const std::set<int> process = own_processors();
  if (process.size() < 2) GTEST_SKIP() << "needs two processors";
  std::size_t counted = 0;
  std::set<std::set<int>> helper_masks;
  std::thread maker([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*process.begin(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    counted = parallel::available_processors();
    const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(3);
    ASSERT_EQ(pool->threads(), 3u);
    std::mutex mutex;
    std::atomic<std::size_t> holding{0};
    const long caller = syscall(SYS_gettid);
    run(*pool, 1 << 12, [&](std::size_t, std::size_t) {
      // Each piece waits for two held by helpers, so both helpers run one.
      if (syscall(SYS_gettid) != caller) {
        {
          std::lock_guard lock(mutex);
          helper_masks.insert(own_processors());
        }
        holding.fetch_add(1);
      }
      await([&] { return holding.load() >= 2; });
    });
  });
  maker.join();
  EXPECT_EQ(counted, process.size());
  EXPECT_EQ(helper_masks, std::set<std::set<int>>{process});
}

}  // namespace
}  // namespace kestrova
