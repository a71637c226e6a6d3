// A pool whose thread starts are refused, as a per-user process limit refuses them, while it is
// made and while it works: it keeps the threads it got, all of them at work, and no loop asks for
// a thread start.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdlib>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loop_work.hpp"
#include "support/parallel.hpp"
#include "thread_start_shim.hpp"
#include "threads_taking_part.hpp"

namespace kestrova {
namespace {

// 0 when the loop shapes give what a serial reading gives.
int loop_faults() {
  int faults = 0;
  const auto squares =
      parallel::map<std::size_t>(20'000, heavy(20'000), [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < squares.size(); ++i) faults += squares[i] != i * i;
  const auto failed =
      parallel::try_map<int>(20'000, heavy(20'000), [](std::size_t i) -> Result<int> {
        if (i == 12'345) return Error{"bad item"};
        return static_cast<int>(i);
      });
  faults += failed.has_value() || failed.error() != "bad item";
  std::vector<std::size_t> keys(50'000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = (i * 7919) % keys.size();
  parallel::sort(keys.begin(), keys.end(), std::less<>());
  for (std::size_t i = 0; i < keys.size(); ++i) faults += keys[i] != i;
  const auto sums = parallel::map<std::size_t>(32, heavy(32), [](std::size_t i) {
    const auto inner =
        parallel::map<std::size_t>(500, heavy(500), [i](std::size_t j) { return i + j; });
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  for (std::size_t i = 0; i < sums.size(); ++i) faults += sums[i] != 500 * i + 499 * 500 / 2;
  return faults;
}

enum class Refusal { kAfterSome, kOffTheMakingThread };

struct RefusalCase {
  const char* name;
  Refusal refusal;
  std::size_t granted;
  std::size_t threads;  // the pool's count, of 8 asked for
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Each case runs in a fresh process of its own, where the pool is made for the first time, as in
// production.
class FreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

class RefusedStarts : public FreshProcess, public ::testing::WithParamInterface<RefusalCase> {};

// Exit code 0 when the process's first pool, asked for 8 threads while starts are refused as the
// case says, has the case's count of threads, all of them at work, and its loops, run while
// every start is refused, ask for none.
int first_pool_under(const RefusalCase& c) {
  if (setenv("KESTROVA_NUM_THREADS", "8", 1) != 0) return 2;
  if (c.refusal == Refusal::kAfterSome) shim::refuse_after(c.granted);
  if (c.refusal == Refusal::kOffTheMakingThread) shim::refuse_off(pthread_self());
  if (parallel::thread_count() != c.threads) return 3;
  shim::refuse_after(0);
  if (threads_taking_part(c.threads) != c.threads) return 4;
  if (loop_faults() != 0) return 5;
  return shim::starts_asked() == 0 ? 0 : 6;
}

TEST_P(RefusedStarts, FirstPoolKeepsTheThreadsItGot) {
  EXPECT_EXIT(std::_Exit(first_pool_under(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RefusedStarts,
    ::testing::Values(RefusalCase{"EveryStartRefused", Refusal::kAfterSome, 0, 1},
                      RefusalCase{"ThreeStartsGranted", Refusal::kAfterSome, 3, 4},
                      // A pool whose threads started one another would get none.
                      RefusalCase{"StartsOffTheMakingThreadRefused", Refusal::kOffTheMakingThread,
                                  0, 8}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

using RefusedStartsWhileWorking = FreshProcess;

// Exit code 0 when callers at once, more of them than the pool has threads, get their results
// and ask for no thread start.
int callers_at_once() {
  if (setenv("KESTROVA_NUM_THREADS", "4", 1) != 0) return 2;
  if (parallel::thread_count() != 4) return 3;
  constexpr std::size_t kCallers = 6;
  std::barrier start(static_cast<std::ptrdiff_t>(kCallers + 1));
  std::atomic<int> faults{0};
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) faults.fetch_add(loop_faults());
    });
  }
  shim::refuse_after(0);
  start.arrive_and_wait();
  for (std::thread& caller : callers) caller.join();
  if (faults.load() != 0) return 4;
  return shim::starts_asked() == 0 ? 0 : 5;
}

TEST_F(RefusedStartsWhileWorking, CallersAtOnceAskForNoStart) {
  EXPECT_EXIT(std::_Exit(callers_at_once()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrova
