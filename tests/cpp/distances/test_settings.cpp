// Tests for the dense-share settings: the strict parse of a variable and the once-per-process read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "distances/settings.hpp"

namespace kestrova {
namespace {

// A fallback that no case parses to, so a rejected text is told apart from an accepted one.
constexpr double kFallback = 0.75;

struct ParseCase {
  std::string name;
  std::string raw;
  std::optional<double> value;  // nothing: the fallback
};
// Failure output and test lists show the case by its name, not as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ShareSetting : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ShareSetting, ParsesOrFallsBack) {
  const ParseCase& c = GetParam();
  const double got = parse_share_setting(c.raw.c_str(), kFallback);
  const double want = c.value.value_or(kFallback);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::signbit(got), std::signbit(want));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ShareSetting,
    ::testing::Values(
        ParseCase{"Plain", "0.5", 0.5},
        ParseCase{"SpacesBothEnds", " 0.5 ", 0.5},
        ParseCase{"TrailingLineFeed", "0.5\n", 0.5},
        ParseCase{"LeadingNoBreakSpace", "\xC2\xA0" "0.5", 0.5},
        ParseCase{"IdeographicAndLineSeparator", "\xE3\x80\x80" "0.5\xE2\x80\xA8", 0.5},
        ParseCase{"NextLineAndTabs", "\t\xC2\x85" "0.5\v\r", 0.5},
        ParseCase{"Exponent", "1e-2", 0.01},
        ParseCase{"PlusSign", "+0.1", 0.1},
        ParseCase{"TrailingPoint", "5.", 5.0},
        ParseCase{"LeadingPoint", ".5", 0.5},
        ParseCase{"AboveOne", "2", 2.0},
        ParseCase{"Zero", "0", 0.0},
        ParseCase{"NegativeZero", "-0", -0.0},
        ParseCase{"UnderflowToZero", "1e-400", 0.0},
        ParseCase{"NegativeUnderflowToNegativeZero", "-1e-400", -0.0},
        ParseCase{"Negative", "-0.1", std::nullopt},
        ParseCase{"Inf", "inf", std::nullopt},
        ParseCase{"Infinity", "Infinity", std::nullopt},
        ParseCase{"NaN", "NaN", std::nullopt},
        ParseCase{"Overflow", "1e400", std::nullopt},
        ParseCase{"TwoNumbers", "1 2", std::nullopt},
        ParseCase{"InnerNoBreakSpace", "0.\xC2\xA0" "5", std::nullopt},
        ParseCase{"ThousandsSeparator", "1,5", std::nullopt},
        ParseCase{"HexFloat", "0x1p3", std::nullopt},
        ParseCase{"Percent", "3%", std::nullopt},
        ParseCase{"LonePoint", ".", std::nullopt},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"OnlySpaces", "   ", std::nullopt},
        ParseCase{"OnlyUnicodeSpace", "\xE2\x80\x83", std::nullopt},
        // Zero-width space is not White_Space, so it is not trimmed.
        ParseCase{"ZeroWidthSpaceIsNotTrimmed", "\xE2\x80\x8B" "0.5", std::nullopt},
        ParseCase{"InvalidByte", "0.5\xFF", std::nullopt},
        ParseCase{"OverlongSpace", "\xC0\xA0" "0.5", std::nullopt},
        ParseCase{"Surrogate", "\xED\xA0\x80" "0.5", std::nullopt},
        ParseCase{"TruncatedSequence", "0.5\xE2\x80", std::nullopt},
        ParseCase{"StrayContinuation", "\x80" "0.5", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(Settings, UnsetVariableGivesFallback) {
  EXPECT_EQ(parse_share_setting(nullptr, kFallback), kFallback);
}

// Each cell is read once per process, so the read runs in a freshly started child: it sets
// the variable, reads, changes the variable and reads again. The child exits 0 only when both
// reads give the first value.
int read_twice(const char* variable, double (*read)(), const char* first, const char* second,
               double expected) {
  setenv(variable, first, 1);
  const double a = read();
  setenv(variable, second, 1);
  const double b = read();
  return a == expected && b == expected ? 0 : 1;
}

class SettingsOnce : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SettingsOnce, RfShareIsReadOnce) {
  EXPECT_EXIT(
      std::_Exit(read_twice("KESTROVA_RF_DENSE_SHARE", rf_dense_share, " 0.5 ", "0.7", 0.5)),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SettingsOnce, WeightedShareIsReadOnce) {
  EXPECT_EXIT(std::_Exit(read_twice("KESTROVA_WEIGHTED_DENSE_SHARE", weighted_dense_share, "0.125",
                                    "0.7", 0.125)),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(SettingsOnce, RejectedValueStaysAtTheDefault) {
  EXPECT_EXIT(std::_Exit(read_twice("KESTROVA_RF_DENSE_SHARE", rf_dense_share, "-1", "0.7",
                                    kDefaultRfDenseShare)),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(read_twice("KESTROVA_WEIGHTED_DENSE_SHARE", weighted_dense_share, "nan",
                                    "0.7", kDefaultWeightedDenseShare)),
              ::testing::ExitedWithCode(0), "");
}

// The families have separate cells: reading one leaves the other to its own variable.
TEST_F(SettingsOnce, FamiliesAreIndependent) {
  EXPECT_EXIT(
      {
        setenv("KESTROVA_RF_DENSE_SHARE", "0.5", 1);
        setenv("KESTROVA_WEIGHTED_DENSE_SHARE", "0.625", 1);
        const double rf = rf_dense_share();
        setenv("KESTROVA_RF_DENSE_SHARE", "0.9", 1);
        std::_Exit(rf == 0.5 && weighted_dense_share() == 0.625 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrova
