// The thread probe and the address-space budget that size the pool before it starts a worker.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "support/thread_probe.hpp"

namespace kestrova {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

struct BudgetCase {
  const char* name;
  std::optional<std::uint64_t> limit;
  std::uint64_t in_use;
  std::uint64_t per_thread;
  std::size_t want;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class AddressSpaceBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(AddressSpaceBudget, HalfOfWhatIsLeft) {
  const BudgetCase& c = GetParam();
  EXPECT_EQ(parallel::threads_within(c.limit, c.in_use, c.per_thread), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AddressSpaceBudget,
    ::testing::Values(BudgetCase{"NoLimit", std::nullopt, 500 * kMiB, 65 * kMiB, kUnbounded},
                      BudgetCase{"NothingPerThread", 1024 * kMiB, 0, 0, kUnbounded},
                      BudgetCase{"LimitBelowUse", 100 * kMiB, 200 * kMiB, 65 * kMiB, 0},
                      BudgetCase{"LimitAtUse", 200 * kMiB, 200 * kMiB, 65 * kMiB, 0},
                      BudgetCase{"OneGiB", 1024 * kMiB, 37 * kMiB, 65 * kMiB, 7},
                      BudgetCase{"FourThreadsLeaveTwo", 300 * kMiB, 40 * kMiB, 65 * kMiB, 2},
                      BudgetCase{"JustShortOfOne", 200 * kMiB, 71 * kMiB, 65 * kMiB, 0},
                      BudgetCase{"NoRoomWithTwoGiBHeld", 2048 * kMiB, 2040 * kMiB, 65 * kMiB,
                                 0}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST(ThreadProbe, StartsWhatIsAsked) {
  EXPECT_EQ(parallel::startable_threads(0, kMiB), 0u);
  EXPECT_EQ(parallel::startable_threads(8, kMiB), 8u);
  EXPECT_EQ(parallel::startable_threads(3, 0), 3u);
}

TEST(ThreadProbe, ImpossibleStackStartsNone) {
  EXPECT_EQ(parallel::startable_threads(4, std::size_t{1} << 62), 0u);
}

// Exit code 0 when, with `headroom` bytes of address space left, the probe starts some but not
// all of 64 threads with 16 MiB stacks, and the budget sees the limit.
int probe_under_limit(std::uint64_t headroom) {
  const std::optional<std::uint64_t> mapped = parallel::mapped_bytes();
  if (!mapped) return 2;
  const rlimit as{*mapped + headroom, *mapped + headroom};
  if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
  const std::size_t started = parallel::startable_threads(64, 16 * kMiB);
  if (started == 0 || started >= 64) return 3;
  if (parallel::threads_within_address_space(65 * kMiB) > 1) return 4;
  // The probe gave back what it took: as many start again.
  return parallel::startable_threads(64, 16 * kMiB) == started ? 0 : 5;
}

class ThreadProbeLimit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadProbeLimit, RefusedStartEndsTheProbe) {
  EXPECT_EXIT(std::_Exit(probe_under_limit(160 * kMiB)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrova
