// The thread settings: what a value reads as, when the older name counts, and the cap per
// processor count.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "support/thread_settings.hpp"

namespace kestrova {
namespace {

// The value every count beyond 64 bits reads as: a setting of 2^64 or more gives this, not
// nullopt.
constexpr std::uint64_t kLargest64 = std::numeric_limits<std::uint64_t>::max();

// Forty zeros, more digits than any 64-bit value has, so a parse that counted digits instead of
// value would call "+" + kZeros an overflow; here it must read as 0, and "1" + kZeros, 41 digits,
// must saturate.
const std::string kZeros(40, '0');

// The cases show what a setting accepts: decimal digits alone, with at most one leading '+'. Any
// '-' (even "-0"), space, hex prefix, exponent or trailing character gives nullopt.
TEST(ThreadSetting, Parse) {
  struct Case {
    // nullopt stands for an unset variable and reaches parse_thread_setting as nullptr, which is
    // separate from "" (set but empty); both give nullopt.
    std::optional<std::string> text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0", 0},
      {"-2", std::nullopt},
      {"-0", std::nullopt},
      {"4", 4},
      {"+3", 3},
      {"++3", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4x", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"0000000016", 16},
      {"+" + kZeros, 0},
      {kZeros + "7", 7},
      {"18446744073709551615", kLargest64},
      // Beyond 64 bits a count stays at the largest value; a stray character still spoils it.
      {"18446744073709551616", kLargest64},
      {"1" + kZeros, kLargest64},
      {"+99999999999999999999999999", kLargest64},
      {"1" + kZeros + "x", std::nullopt},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing case, since the loop's EXPECT_EQ line is shared by all
    // of them.
    EXPECT_EQ(parallel::parse_thread_setting(c.text ? c.text->c_str() : nullptr), c.want)
        << (c.text ? *c.text : "(unset)");
  }
}

// One call of threads_from_settings: the primary setting, the alias read only when primary gives
// no number, the processor count, and the count wanted.
struct SettingCase {
  const char* name;
  std::optional<std::string> primary;
  std::optional<std::string> alias;
  std::size_t processors;
  std::size_t want;
};

// Lets gtest print a case by its name instead of its bytes in a failure message.
std::ostream& operator<<(std::ostream& out, const SettingCase& c) { return out << c.name; }

class ThreadSettings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(ThreadSettings, GiveTheCount) {
  const SettingCase& c = GetParam();
  // Each unset optional is passed as nullptr, as for an unset environment value.
  EXPECT_EQ(parallel::threads_from_settings(c.primary ? c.primary->c_str() : nullptr,
                                            c.alias ? c.alias->c_str() : nullptr, c.processors),
            c.want);
}

// With 8 processors the cap is 64; with 2^40 it is the largest multiple of 4 an int holds.
INSTANTIATE_TEST_SUITE_P(
    Values, ThreadSettings,
    ::testing::Values(
        SettingCase{"PrimaryWins", "3", "5", 8, 3},
        SettingCase{"PrimaryAboveProcessors", "20", std::nullopt, 8, 20},
        SettingCase{"PrimaryWithSignAndZeros", "+0007", "5", 8, 7},
        SettingCase{"AliasWhenPrimaryMissing", std::nullopt, "5", 8, 5},
        SettingCase{"AliasWhenPrimaryUnparsable", "x", "5", 8, 5},
        SettingCase{"AliasWhenPrimaryEmpty", "", "5", 8, 5},
        SettingCase{"AliasWhenPrimaryNegative", "-3", "5", 8, 5},
        // 0 is a number: it asks for one thread per processor, and the alias is not read.
        SettingCase{"PrimaryZeroIgnoresAlias", "0", "3", 8, 8},
        SettingCase{"PrimaryLongZeroIgnoresAlias", "+" + kZeros, "3", 8, 8},
        SettingCase{"AliasZero", std::nullopt, "0", 8, 8},
        SettingCase{"NeitherParses", "-1", "abc", 8, 8},
        SettingCase{"NeitherSet", std::nullopt, std::nullopt, 8, 8},
        SettingCase{"PrimaryAtCap", "64", std::nullopt, 8, 64},
        SettingCase{"PrimaryOverCap", "65", std::nullopt, 8, 64},
        SettingCase{"PrimaryBeyondInt", "2147483648", std::nullopt, 8, 64},
        SettingCase{"PrimaryLargest64", "18446744073709551615", std::nullopt, 8, 64},
        SettingCase{"PrimaryBeyond64Bits", "18446744073709551616", "3", 8, 64},
        SettingCase{"PrimaryOfFortyDigits", "1" + kZeros, std::nullopt, 8, 64},
        SettingCase{"PrimaryBeyond64BitsZeroPadded", "+" + kZeros + "18446744073709551616",
                    std::nullopt, 8, 64},
        SettingCase{"AliasBeyond64Bits", std::nullopt, "18446744073709551616", 8, 64},
        SettingCase{"AliasBeyond64BitsAfterBadPrimary", "many", "9" + kZeros, 8, 64},
        SettingCase{"AliasOverCap", std::nullopt, "100", 8, 64},
        SettingCase{"ManyProcessorsDefault", std::nullopt, std::nullopt, 100, 100},
        SettingCase{"ManyProcessorsPrimaryOverCap", "401", std::nullopt, 100, 400},
        SettingCase{"HugeMachineDefault", std::nullopt, std::nullopt, std::size_t{1} << 40,
                    2147483644},
        SettingCase{"HugeMachineBeyond64Bits", "18446744073709551616", std::nullopt,
                    std::size_t{1} << 40, 2147483644}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

// A processor count and the most threads allowed for it.
struct CapCase {
  std::size_t processors;
  std::size_t cap;
};

std::ostream& operator<<(std::ostream& out, const CapCase& c) { return out << c.processors; }

class ThreadCap : public ::testing::TestWithParam<CapCase> {};

// The cap is four threads per processor, never below 64, and each setting clamps to it. For 17
// processors: 4 * 17 = 68 > 64, so the cap is 68; a primary of "68" gives 68, and "69" gives 68
// from either the primary or the alias.
TEST_P(ThreadCap, IsFourPerProcessorAndAtLeast64) {
  const auto [processors, cap] = GetParam();
  EXPECT_EQ(parallel::max_threads(processors), cap);
  // One past the cap, to show clamping rather than acceptance of a value at the cap.
  const std::string above = std::to_string(cap + 1);
  EXPECT_EQ(parallel::threads_from_settings(std::to_string(cap).c_str(), nullptr, processors), cap);
  EXPECT_EQ(parallel::threads_from_settings(above.c_str(), nullptr, processors), cap);
  EXPECT_EQ(parallel::threads_from_settings(nullptr, above.c_str(), processors), cap);
}

// 536870911 * 4 = 2147483644 fits an int. 536870912 * 4 = 2^31 does not, so from there up, 2^40
// included, the cap holds at 2147483644, the largest multiple of 4 not above INT_MAX (2147483647).
INSTANTIATE_TEST_SUITE_P(
    Processors, ThreadCap,
    ::testing::Values(CapCase{1, 64}, CapCase{8, 64}, CapCase{16, 64}, CapCase{17, 68},
                      CapCase{32, 128}, CapCase{100, 400},
                      // The arena's slot count is an int: the cap stops below 2^31.
                      CapCase{536870911, 2147483644}, CapCase{536870912, 2147483644},
                      CapCase{std::size_t{1} << 40, 2147483644}),
    [](const ::testing::TestParamInfo<CapCase>& info) {
      // gtest parameter names allow only letters, digits and underscores, so the count becomes
      // e.g. "17_processors".
      return std::to_string(info.param.processors) + "_processors";
    });

}  // namespace
}  // namespace kestrova
