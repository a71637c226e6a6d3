// The pool's loop shapes: input order kept, first failure reported, thread settings parsed.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "support/parallel.hpp"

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
