// The pool's loop shapes (input order kept, first failure reported, every thread at work, loops
// inside loops, the sort, callers at once), and the pool made from the largest setting, in a
// forked child and under an address-space limit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loop_work.hpp"
#include "support/address_space.hpp"
#include "support/parallel.hpp"
#include "support/pool.hpp"
#include "support/thread_settings.hpp"
#include "threads_taking_part.hpp"

// Set in the children that this file forks.
static bool forked_by_this_test = false;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// gcc 12's AddressSanitizer takes no lock of its allocator around fork: a pool thread that is
// still starting in the parent (the sanitizer's own thread set-up allocates) leaves an allocator
// lock held for good in the child, and the leak check at the child's exit waits on it. The
// parent's leaks are still checked.
extern "C" __attribute__((used)) int __lsan_is_turned_off() { return forked_by_this_test ? 1 : 0; }
#endif

namespace kestrova {
namespace {

class ParallelTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { parallel::set_thread_count_for_testing(GetParam()); }
};

TEST_P(ParallelTest, MapKeepsInputOrder) {
  auto out = parallel::map<std::size_t>(10'000, heavy(10'000), [](std::size_t i) { return i * i; });
  ASSERT_EQ(out.size(), 10'000u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * i);
  EXPECT_EQ(parallel::thread_count(), GetParam());
}

TEST_P(ParallelTest, TryMapReportsOneMessageAndStops) {
  std::atomic<std::size_t> started{0};
  auto out = parallel::try_map<int>(100'000, heavy(100'000), [&](std::size_t i) -> Result<int> {
    started.fetch_add(1);
    if (i % 1000 == 7) return Error{"bad item"};
    return static_cast<int>(i);
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "bad item");
  EXPECT_LT(started.load(), 100'000u);
}

TEST_P(ParallelTest, TryMapSucceedsWhole) {
  auto out = parallel::try_map<int>(
      5000, heavy(5000), [](std::size_t i) -> Result<int> { return static_cast<int>(i) + 1; });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value().front(), 1);
  EXPECT_EQ(out.value().back(), 5000);
}

TEST_P(ParallelTest, WorkerExceptionReachesCaller) {
  EXPECT_THROW(parallel::for_each(1000, heavy(1000),
                                  [](std::size_t i) {
                                    if (i == 500) internal_error("broken");
                                  }),
               InternalError);
}

// Every thread of the pool runs pieces of one loop.
TEST_P(ParallelTest, EveryThreadTakesPart) {
  EXPECT_EQ(threads_taking_part(GetParam()), GetParam());
}

// The address-space budget counts each pool thread's stack as kThreadStackBytes.
TEST_P(ParallelTest, PoolThreadsHaveTheStackTheBudgetCounts) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::size_t> other_sizes{0};
  parallel::for_each(std::size_t{1} << 16, heavy(std::size_t{1} << 16), [&](std::size_t) {
    if (std::this_thread::get_id() == caller) return;
    pthread_attr_t attributes;
    std::size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &bytes);
      pthread_attr_destroy(&attributes);
    }
    if (bytes != parallel::kThreadStackBytes) other_sizes.fetch_add(1);
  });
  EXPECT_EQ(other_sizes.load(), 0u);
}

// A loop inside a piece runs in place, on the piece's thread: it never waits for other threads.
TEST_P(ParallelTest, LoopsInsideLoopsRunInPlace) {
  std::atomic<std::size_t> elsewhere{0};
  const auto sums = parallel::map<std::size_t>(64, heavy(64), [&](std::size_t i) {
    const std::thread::id outer = std::this_thread::get_id();
    const auto inner = parallel::map<std::size_t>(1000, heavy(1000), [&, i](std::size_t j) {
      if (std::this_thread::get_id() != outer) elsewhere.fetch_add(1);
      return i * j;
    });
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  for (std::size_t i = 0; i < sums.size(); ++i) ASSERT_EQ(sums[i], i * (999 * 1000 / 2));
  EXPECT_EQ(elsewhere.load(), 0u);
}

// The sort's bytes are those of std::sort for a strict total order, at every size around the
// threshold where it shares the range out, for ranges already in order either way.
TEST_P(ParallelTest, SortGivesTheSerialOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, (std::size_t{1} << 14) - 1,
                        std::size_t{1} << 14, std::size_t{100'003}}) {
    for (int shape = 0; shape < 3; ++shape) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> keys(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Scrambled; ascending; descending. Few distinct firsts, so that partitions meet runs of
        // equal ones.
        const std::size_t at = shape == 0 ? (i * 7919) % n : shape == 1 ? i : n - 1 - i;
        keys[i] = {static_cast<std::uint32_t>(at % 37), static_cast<std::uint32_t>(at)};
      }
      std::vector<std::pair<std::uint32_t, std::uint32_t>> want = keys;
      std::sort(want.begin(), want.end());
      parallel::sort(keys.begin(), keys.end(), std::less<>());
      ASSERT_EQ(keys, want) << n << " keys, shape " << shape;
    }
  }
}

// A comparison that throws, while the range is split or once its segments are sorted, ends the
// sort with that exception on its caller: no thread is left waiting for segments to come.
TEST_P(ParallelTest, SortRethrowsAFailedComparison) {
  std::vector<std::uint32_t> keys(100'003);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<std::uint32_t>((i * 7919) % keys.size());
  }
  for (std::uint64_t fail_at : {0, 1000, 300'000, 900'000}) {
    std::atomic<std::uint64_t> compared{0};
    std::vector<std::uint32_t> copy = keys;
    EXPECT_THROW(parallel::sort(copy.begin(), copy.end(),
                                [&](std::uint32_t a, std::uint32_t b) {
                                  if (compared.fetch_add(1) == fail_at) {
                                    throw std::runtime_error("comparison failed");
                                  }
                                  return a < b;
                                }),
                 std::runtime_error)
        << "failing comparison " << fail_at;
  }
}

TEST_P(ParallelTest, CallersAtOnceGetTheirOwnResults) {
  constexpr std::size_t kCallers = 4;
  std::barrier start(static_cast<std::ptrdiff_t>(kCallers));
  std::atomic<std::size_t> wrong{0};
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      start.arrive_and_wait();
      for (std::size_t round = 0; round < 50; ++round) {
        const auto out = parallel::map<std::size_t>(
            2000, heavy(2000), [&](std::size_t i) { return i * kCallers + c; });
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (out[i] != i * kCallers + c) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelTest, ::testing::Values(1u, 2u, 8u),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

class PoolFromTheEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit code 0 when a pool made from the largest possible setting has more than one thread and
// no more than the cap, and its loops run.
int pool_from_largest_setting() {
  if (setenv("KESTROVA_NUM_THREADS", "18446744073709551615", 1) != 0) return 2;
  const std::size_t threads = parallel::thread_count();
  const unsigned processors = std::thread::hardware_concurrency();
  if (threads < 2 || threads > parallel::max_threads(processors > 0 ? processors : 1)) return 3;
  const auto out =
      parallel::map<std::size_t>(100'000, heavy(100'000), [](std::size_t i) { return i + 1; });
  return out.back() == 100'000 ? 0 : 4;
}

TEST_F(PoolFromTheEnvironment, LargestSettingStopsAtTheCap) {
  EXPECT_EXIT(std::_Exit(pool_from_largest_setting()), ::testing::ExitedWithCode(0), "");
}

// The child's exit code, or -1 when it had not ended within a minute and was killed.
int wait_for_child(pid_t pid) {
  for (int tick = 0; tick < 6000; ++tick) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// In a forked child: 0 when the loops run, agree with a serial reading, and run on one thread.
int loops_in_child() {
  const auto squares =
      parallel::map<std::size_t>(5000, heavy(5000), [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < squares.size(); ++i) {
    if (squares[i] != i * i) return 4;
  }
  auto failed = parallel::try_map<int>(100, heavy(100), [](std::size_t i) -> Result<int> {
    if (i == 40) return Error{"bad item"};
    return static_cast<int>(i);
  });
  if (failed.has_value() || failed.error() != "bad item") return 5;
  return parallel::thread_count() == 1 ? 0 : 3;
}

class ForkedChild : public ::testing::TestWithParam<bool> {};

// The child exits through exit(), so static destructors run there too.
TEST_P(ForkedChild, RunsItsLoopsAloneAndExits) {
  const bool busy = GetParam();
  const std::size_t threads = parallel::thread_count();
  ASSERT_GT(threads, 1u);
  std::mutex mutex;
  std::set<std::thread::id> inside;
  std::atomic<std::size_t> holding{0};
  std::atomic<bool> stop{false};
  std::thread runner;
  if (busy) {
    // Every item holds its thread until the fork is done, and the fork waits for every thread of
    // the pool to hold one: in the child, the pool's state is that of a loop in full swing.
    runner = std::thread([&] {
      parallel::for_each(1 << 16, heavy(1 << 16), [&](std::size_t) {
        if (stop.load()) return;
        {
          std::lock_guard lock(mutex);
          inside.insert(std::this_thread::get_id());
          holding.store(inside.size());
        }
        while (!stop.load()) std::this_thread::yield();
      });
    });
    while (holding.load() < threads) std::this_thread::yield();
  }
  const pid_t pid = fork();
  if (pid == 0) {
    forked_by_this_test = true;
    std::exit(loops_in_child());
  }
  stop.store(true);
  if (runner.joinable()) runner.join();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for_child(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Pool, ForkedChild, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DuringALoop" : "Idle");
                         });

class PoolUnderLimit : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit code 0 when, under an address-space limit whose half above what is mapped holds `room_for`
// threads and not one more, a pool asked for 64 threads has room_for of its own, and with their
// heap arenas taken half of what was left is still free for the work.
int pool_with_room_for(std::size_t room_for) {
  const std::optional<std::uint64_t> mapped = parallel::mapped_bytes();
  if (!mapped) return 2;
  const std::uint64_t room = (2 * room_for + 1) * parallel::kThreadAddressSpaceBytes;
  const rlimit as{*mapped + room, *mapped + room};
  if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
  parallel::set_thread_count_for_testing(64);
  if (parallel::thread_count() != room_for + 1) return 3;
  // Each item allocates, as the work does, so every thread that runs one takes its heap arena.
  const auto out = parallel::map<std::size_t>(100'000, heavy(100'000), [](std::size_t i) {
    std::vector<std::size_t> scratch(1000, i);
    return scratch.back() + 1;
  });
  if (out.back() != 100'000) return 4;
  constexpr std::size_t kSlack = std::size_t{16} << 20;
  const std::size_t half = static_cast<std::size_t>(room / 2) - kSlack;
  void* block = mmap(nullptr, half, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block != MAP_FAILED ? 0 : 5;
}

TEST_P(PoolUnderLimit, StartsTheThreadsThatFitInHalfTheRoom) {
  EXPECT_EXIT(std::_Exit(pool_with_room_for(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Room, PoolUnderLimit, ::testing::Values(0u, 1u, 3u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "For" + std::to_string(info.param) + "Threads";
                         });

TEST(InternalErrorReport, NamesTheSource) {
  try {
    check(false, "slot outside the row");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_NE(e.report().find("slot outside the row, at "), std::string::npos);
    EXPECT_NE(e.report().find("test_parallel.cpp"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova
