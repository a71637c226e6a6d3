// The two dense-share settings: strict parsing of the variables and their once-per-process cells.
#include "distances/settings.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/decimal.hpp"

namespace kestrova {

namespace {

struct CodePoint {
  char32_t value = 0;
  std::size_t begin = 0;  // byte offset of its first byte
  std::size_t end = 0;    // byte offset just after its last byte
};

// Decodes well-formed UTF-8 only: overlong forms, surrogates, values above U+10FFFF and broken
// sequences make the whole text unusable, as a variable that is not Unicode text is.
std::optional<std::vector<CodePoint>> decode_utf8(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
      len = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1F;
      min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0F;
      min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07;
      min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < len) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0) != 0x80) {
        return std::nullopt;
      }
      cp = (cp << 6) | (byte & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(CodePoint{cp, i, i + len});
    i += len;
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Stored values are +0.0, -0.0 or finite positive: -0.0 >= 0 holds, NaN fails every comparison.
bool usable_share(double x) { return std::isfinite(x) && x >= 0.0; }

double init_rf_dense_share() {
  return parse_share_setting(std::getenv("KESTROVA_RF_DENSE_SHARE"), kDefaultRfDenseShare);
}

double init_weighted_dense_share() {
  return parse_share_setting(std::getenv("KESTROVA_WEIGHTED_DENSE_SHARE"),
                             kDefaultWeightedDenseShare);
}

}  // namespace

double parse_share_setting(const char* raw, double fallback) {
  if (raw == nullptr) {
    return fallback;
  }
  const std::string_view text(raw);
  const auto points = decode_utf8(text);
  if (!points) {
    return fallback;
  }
  std::size_t first = 0;
  std::size_t last = points->size();
  while (first < last && is_white_space((*points)[first].value)) {
    ++first;
  }
  while (last > first && is_white_space((*points)[last - 1].value)) {
    --last;
  }
  if (first == last) {
    return fallback;
  }
  const std::size_t begin = (*points)[first].begin;
  const std::size_t end = (*points)[last - 1].end;
  const std::optional<double> value = parse_decimal(text.substr(begin, end - begin));
  if (!value || !usable_share(*value)) {
    return fallback;
  }
  return *value;
}

// Function-local statics give the one-time guard: the first caller runs the initialiser while
// concurrent callers wait, and later changes of the variable are never seen.
double rf_dense_share() {
  static const double share = init_rf_dense_share();
  return share;
}

double weighted_dense_share() {
  static const double share = init_weighted_dense_share();
  return share;
}

}  // namespace kestrova
