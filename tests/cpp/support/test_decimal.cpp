// The strict decimal grammar: accepted forms, correctly rounded values, range edges, rejections.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/decimal.hpp"

namespace kestrova {
namespace {

// Expected value for texts whose magnitude is beyond the largest double, such as "1e400", and for
// the infinity keywords.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares representations, so 0.0 and -0.0 differ where == on doubles would call them equal.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// One text that parse_decimal must accept, with the exact double it must give.
struct AcceptedCase {
  std::string_view text;
  double expected;
};

// Compared bit for bit, so the sign of a zero and the last bit of a rounding both count.
constexpr AcceptedCase kAccepted[] = {
    {"5", 5.0},
    {"5.", 5.0},
    {".5", 0.5},
    {"2.25", 2.25},
    {"+0.1", 0.1},
    {"-2.5e1", -25.0},
    {"1E+2", 100.0},
    {"1e-2", 0.01},
    {"007", 7.0},
    {"0", 0.0},
    {"-0", -0.0},
    {"-0.0e5", -0.0},
    {"0e999999999999999999999", 0.0},
    {"1e400", kInf},
    {"-1e400", -kInf},
    {"1e-400", 0.0},
    {"-1e-400", -0.0},
    {"1e99999999999999999999999", kInf},
    {"0.000001e-99999999999999999999999", 0.0},
    {"100000000000000000000e-400", 0.0},
    {"0.0000000001e320", kInf},
    {"1.7976931348623157e308", 1.7976931348623157e308},
    {"1.7976931348623159e308", kInf},
    {"4.9e-324", std::numeric_limits<double>::denorm_min()},
    {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
    {"2.4703282292062327e-324", 0.0},
    {"2.2250738585072011e-308", 2.2250738585072009e-308},
    {"9007199254740993", 9007199254740992.0},  // tie between two doubles: to even
    {"9007199254740995", 9007199254740996.0},
    {"9007199254740993.0000000000000000000001", 9007199254740994.0},
    {"inf", kInf},
    {"INF", kInf},
    {"Infinity", kInf},
    {"+iNfInItY", kInf},
    {"-inf", -kInf},
};

TEST(ParseDecimal, AcceptsTheGrammarWithCorrectRounding) {
  for (const AcceptedCase& c : kAccepted) {
    std::optional<double> got = parse_decimal(c.text);
    // ASSERT rather than EXPECT, since *got on an empty optional would be undefined; the failing
    // text is printed.
    ASSERT_TRUE(got.has_value()) << c.text;
    // On a mismatch the parsed value is printed beside the text, to show which way the rounding
    // went.
    EXPECT_EQ(bits(*got), bits(c.expected)) << c.text << " gave " << *got;
  }
}

TEST(ParseDecimal, NanIsQuietAndCarriesTheSign) {
  for (std::string_view text : {"nan", "NaN", "+NAN", "-nan"}) {
    std::optional<double> got = parse_decimal(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
    // The sign follows the text's first character, so "+NAN" and "nan" give a positive NaN and
    // "-nan" a negative one.
    EXPECT_EQ(std::signbit(*got), text.front() == '-') << text;
    // The quiet bit is the top bit of the mantissa.
    EXPECT_NE(bits(*got) & (std::uint64_t{1} << 51), 0u) << text;
  }
}

TEST(ParseDecimal, RejectsEverythingOutsideTheGrammar) {
  // Covers lone signs and points, exponents without digits, hex and grouped forms, surrounding
  // whitespace or quotes, partial or overlong keywords, NaN payloads, suffixes and a non-ASCII
  // digit.
  for (std::string_view text :
       {"",    "+",   "-",     ".",     "+.",      "-.e1",      "1e",    "1e+",    "1e-",
        "e5",  ".e5", "1.2.3", "1..2",  "0x1p3",   "0x10",      "1_000", "1,5",    " 1",
        "1 ",  "1\t", "\"1\"", "'1'",   "infinit", "infinityy", "in",    "nan(1)", "nanq",
        "++1", "+-1", "--1",   "1e5.0", "1e5e5",   "1f",        "3%",    "١"}) {
    // The quotes in the message make the whitespace cases visible.
    EXPECT_FALSE(parse_decimal(text).has_value()) << '"' << text << '"';
  }
}

TEST(ParseDecimal, RejectsEmbeddedNul) {
  // The explicit length 2 keeps the NUL inside the view, where the literal alone would end at it
  // and give just "1".
  EXPECT_FALSE(parse_decimal(std::string_view("1\0", 2)).has_value());
}

}  // namespace
}  // namespace kestrova
