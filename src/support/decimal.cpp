// The strict decimal grammar: the text is validated here, and only accepted text is converted.
#include "support/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

#include "support/abort.hpp"

namespace kestrova {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// Where the first non-zero digit of an accepted decimal number sits, as the power of ten of its
// place (the exponent of the number in scientific form). Only its sign is needed, to tell an
// overflow from an underflow, so the exponent is saturated instead of growing without bound.
struct DecimalShape {
  bool valid = false;
  bool has_nonzero_digit = false;
  std::int64_t scientific_exponent = 0;
};

constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;

DecimalShape inspect_decimal(std::string_view body) {
  DecimalShape shape;
  std::size_t i = 0;
  std::size_t digits = 0;
  bool seen_point = false;
  // Place of the first non-zero digit counted from the point: 0 for the units digit, -1 for the
  // first digit after the point; saturated like the exponent.
  std::int64_t first_place = 0;
  std::int64_t integer_digits_after_first = 0;
  std::int64_t fraction_zeros_before_first = 0;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '.') {
      if (seen_point) return shape;
      seen_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    ++digits;
    if (shape.has_nonzero_digit) {
      if (!seen_point && integer_digits_after_first < kExponentCap) ++integer_digits_after_first;
    } else if (c != '0') {
      shape.has_nonzero_digit = true;
      first_place = seen_point ? -(fraction_zeros_before_first + 1) : 0;
    } else if (seen_point && fraction_zeros_before_first < kExponentCap) {
      ++fraction_zeros_before_first;
    }
  }
  if (digits == 0) return shape;
  std::int64_t exponent = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return shape;
    ++i;
    bool negative_exponent = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      negative_exponent = body[i] == '-';
      ++i;
    }
    std::size_t exponent_digits = 0;
    for (; i < body.size() && is_digit(body[i]); ++i) {
      ++exponent_digits;
      if (exponent < kExponentCap) exponent = exponent * 10 + (body[i] - '0');
    }
    if (exponent_digits == 0 || i != body.size()) return shape;
    if (negative_exponent) exponent = -exponent;
  }
  shape.valid = true;
  if (shape.has_nonzero_digit) {
    shape.scientific_exponent = exponent + first_place + integer_digits_after_first;
  }
  return shape;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -kInfinity : kInfinity;
  }
  if (equals_ignoring_case(body, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
  }
  DecimalShape shape = inspect_decimal(body);
  if (!shape.valid) return std::nullopt;

  // from_chars refuses a leading '+', so the sign is left to it only when it is a minus. It is
  // locale-independent and correctly rounded, and by now it sees only the plain decimal form.
  std::string_view digits = negative ? text.substr(text.size() - body.size() - 1) : body;
  double value = 0.0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                      std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // The value is left untouched then: decide from the magnitude which way it fell out.
    double magnitude = shape.has_nonzero_digit && shape.scientific_exponent > 0 ? kInfinity : 0.0;
    return negative ? -magnitude : magnitude;
  }
  check(error == std::errc{} && end == digits.data() + digits.size(),
        "from_chars refused a validated decimal number");
  return value;
}

}  // namespace kestrova
