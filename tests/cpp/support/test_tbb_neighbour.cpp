// The pool beside another user of oneTBB in the same process, as any extension module linking
// oneTBB would be: each runs at full strength, and neither takes the other's settings.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "loop_work.hpp"
#include "support/parallel.hpp"
#include "threads_taking_part.hpp"

namespace kestrova {
namespace {

namespace tbb = oneapi::tbb;

// Each case runs in a fresh process, so that the order of first uses is the case's own.
class Neighbour : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit code 0 when, with oneTBB set up first by other code, every thread of a pool of 4 runs
// pieces of a loop.
int pool_after_tbb() {
  tbb::task_arena(2).execute([] {});
  parallel::set_thread_count_for_testing(4);
  return threads_taking_part(4) == 4 ? 0 : 3;
}

TEST_F(Neighbour, PoolThreadsWorkWhenOneTbbCameFirst) {
  EXPECT_EXIT(std::_Exit(pool_after_tbb()), ::testing::ExitedWithCode(0), "");
}

// Recurses through about 2 MiB of frames, as a task of a library that needs deep stacks.
[[gnu::noinline]] std::size_t deep(std::size_t depth) {
  volatile char frame[16 << 10];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return deep(depth - 1) + frame[0];
}

// Exit code 0 when oneTBB workers started after a kestrova loop, for code that asks oneTBB for
// 8 MiB stacks, get them and can use 2 MiB of them.
int tbb_after_pool() {
  parallel::set_thread_count_for_testing(4);
  const auto out =
      parallel::map<std::size_t>(10'000, heavy(10'000), [](std::size_t i) { return i; });
  if (out.back() != 9'999) return 2;
  const tbb::global_control stack(tbb::global_control::thread_stack_size, std::size_t{8} << 20);
  const pthread_t caller = pthread_self();
  std::atomic<int> small_stacks{0};
  std::atomic<std::size_t> sum{0};
  tbb::task_arena(4).execute([&] {
    tbb::parallel_for(0, 64, [&](int) {
      sum.fetch_add(deep(128));
      if (pthread_equal(pthread_self(), caller) != 0) return;
      pthread_attr_t attributes;
      std::size_t bytes = 0;
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &bytes);
        pthread_attr_destroy(&attributes);
      }
      if (bytes < (std::size_t{8} << 20)) small_stacks.fetch_add(1);
    });
  });
  return small_stacks.load() == 0 && sum.load() > 0 ? 0 : 3;
}

TEST_F(Neighbour, OneTbbAfterThePoolKeepsItsOwnStackSize) {
  EXPECT_EXIT(std::_Exit(tbb_after_pool()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrova
