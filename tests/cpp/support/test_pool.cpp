// One pool on its own: its threads come into the arena for a loop and leave it when the loop ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "support/pool.hpp"

namespace kestrova {
namespace {

namespace tbb = oneapi::tbb;

// The threads inside one arena now.
class Occupants : public tbb::task_scheduler_observer {
 public:
  explicit Occupants(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  ~Occupants() override { observe(false); }
  void on_scheduler_entry(bool) override { inside.fetch_add(1); }
  void on_scheduler_exit(bool) override { inside.fetch_sub(1); }

  // Waits until `count` threads are inside, or a minute has passed; returns how many are.
  int await(int count) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (inside.load() != count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    return inside.load();
  }

  std::atomic<int> inside{0};
};

// A member left inside after its loop would spin there for milliseconds after every loop.
TEST(Pool, MembersComeForALoopAndLeaveWhenItEnds) {
  const std::unique_ptr<parallel::Pool> pool = parallel::Pool::start(4);
  ASSERT_EQ(pool->threads(), 4u);
  Occupants occupants(*pool->arena());
  for (int loop = 0; loop < 3; ++loop) {
    ASSERT_TRUE(pool->enter());
    std::atomic<int> short_of_all{0};
    pool->arena()->execute([&] {
      tbb::parallel_for(0, 1 << 16, [&](int) {
        if (occupants.await(4) != 4) short_of_all.fetch_add(1);
      });
    });
    pool->leave();
    EXPECT_EQ(short_of_all.load(), 0) << "loop " << loop;
    EXPECT_EQ(occupants.await(0), 0) << "loop " << loop;
  }
}

}  // namespace
}  // namespace kestrova
