// The pool's loop shapes (input order kept, first failure reported), its thread settings, and the
// pool in a forked child and under an address-space limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>

#include "support/parallel.hpp"
#include "support/thread_probe.hpp"

namespace kestrova {
namespace {

class ParallelTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { parallel::set_thread_count_for_testing(GetParam()); }
};

TEST_P(ParallelTest, MapKeepsInputOrder) {
  auto out = parallel::map<std::size_t>(10'000, [](std::size_t i) { return i * i; });
  ASSERT_EQ(out.size(), 10'000u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * i);
  EXPECT_EQ(parallel::thread_count(), GetParam());
}

TEST_P(ParallelTest, TryMapReportsOneMessageAndStops) {
  std::atomic<std::size_t> started{0};
  auto out = parallel::try_map<int>(100'000, [&](std::size_t i) -> Result<int> {
    started.fetch_add(1);
    if (i % 1000 == 7) return Error{"bad item"};
    return static_cast<int>(i);
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "bad item");
  EXPECT_LT(started.load(), 100'000u);
}

TEST_P(ParallelTest, TryMapSucceedsWhole) {
  auto out = parallel::try_map<int>(5000, [](std::size_t i) -> Result<int> {
    return static_cast<int>(i) + 1;
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value().front(), 1);
  EXPECT_EQ(out.value().back(), 5000);
}

TEST_P(ParallelTest, WorkerExceptionReachesCaller) {
  EXPECT_THROW(parallel::for_each(1000,
                                  [](std::size_t i) {
                                    if (i == 500) internal_error("broken");
                                  }),
               InternalError);
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelTest, ::testing::Values(1u, 2u, 8u),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

TEST(ThreadSetting, Parse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{nullptr, std::nullopt},     {"", std::nullopt},   {"0", 0},
                        {"-2", std::nullopt},        {"4", 4},             {"+3", 3},
                        {" 4", std::nullopt},        {"4x", std::nullopt}, {"1e3", std::nullopt},
                        {"0000000016", 16},          {"18446744073709551616", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(parallel::parse_thread_setting(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

TEST(ThreadSetting, AliasOnlyWhenPrimaryMissingOrUnparsable) {
  struct Case {
    const char* primary;
    const char* alias;
    std::size_t want;
  };
  const Case cases[] = {{"3", "5", 3},      {nullptr, "5", 5}, {"x", "5", 5},  {"0", "5", 8},
                        {nullptr, "0", 8},  {"-1", "abc", 8},  {nullptr, nullptr, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(parallel::threads_from_settings(c.primary, c.alias, 8), c.want)
        << (c.primary ? c.primary : "(unset)") << " / " << (c.alias ? c.alias : "(unset)");
  }
}

struct CapCase {
  const char* name;
  std::size_t processors;
  const char* primary;
  const char* alias;
  std::size_t want;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class ThreadCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(ThreadCap, CutsAtFourPerProcessorAndAtLeast64) {
  const CapCase& c = GetParam();
  EXPECT_EQ(parallel::threads_from_settings(c.primary, c.alias, c.processors), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ThreadCap,
    ::testing::Values(CapCase{"IntMaxOn8", 8, "2147483647", nullptr, 64},
                      CapCase{"Uint64MaxOn8", 8, "18446744073709551615", nullptr, 64},
                      CapCase{"AtCapOn8", 8, "64", nullptr, 64},
                      CapCase{"JustAboveCapOn8", 8, "65", nullptr, 64},
                      CapCase{"AliasAboveCapOn8", 8, nullptr, "1000", 64},
                      CapCase{"ZeroOn8", 8, "0", nullptr, 8},
                      CapCase{"OneProcessor", 1, "100", nullptr, 64},
                      CapCase{"BelowCapOn32", 32, "100", nullptr, 100},
                      CapCase{"AboveCapOn32", 32, "200", nullptr, 128},
                      CapCase{"ProcessorsAboveInt", std::size_t{1} << 40, nullptr, nullptr,
                              2147483644}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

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
  const auto squares = parallel::map<std::size_t>(5000, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < squares.size(); ++i) {
    if (squares[i] != i * i) return 4;
  }
  auto failed = parallel::try_map<int>(100, [](std::size_t i) -> Result<int> {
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
    // the pool to hold one: no slot of the arena is free in the child.
    runner = std::thread([&] {
      parallel::for_each(1 << 16, [&](std::size_t) {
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
  if (pid == 0) std::exit(loops_in_child());
  stop.store(true);
  if (runner.joinable()) runner.join();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for_child(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Pool, ForkedChild, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DuringALoop" : "Idle");
                         });

class PoolUnderLimit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit code 0 when a pool asked for 64 threads under an address-space limit gets fewer, and its
// loops run.
int pool_under_limit(std::uint64_t headroom) {
  const std::optional<std::uint64_t> mapped = parallel::mapped_bytes();
  if (!mapped) return 2;
  const rlimit as{*mapped + headroom, *mapped + headroom};
  if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
  parallel::set_thread_count_for_testing(64);
  const std::size_t threads = parallel::thread_count();
  if (threads < 2 || threads >= 64) return 3;
  const auto out = parallel::map<std::size_t>(100'000, [](std::size_t i) { return i + 1; });
  return out.back() == 100'000 ? 0 : 4;
}

TEST_F(PoolUnderLimit, StartsTheThreadsThatFit) {
  EXPECT_EXIT(std::_Exit(pool_under_limit(std::uint64_t{400} << 20)),
              ::testing::ExitedWithCode(0), "");
}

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
