// Reading the thread settings: the primary variable, its older alias, and the cap.
#include "support/thread_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <oneapi/tbb/info.h>

namespace kestrova::parallel {

std::size_t max_threads(std::size_t processors) {
  // The arena takes an int.
  constexpr std::size_t kLargest = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return std::max<std::size_t>(64, std::min(processors, kLargest / 4) * 4);
}

std::optional<std::uint64_t> parse_thread_setting(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A count beyond 64 bits still asks for as many threads as may be had: it stays at the
    // largest value, which every cap cuts, while the rest of the text is still checked.
    value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
  }
  return value;
}

std::size_t threads_from_settings(const char* primary, const char* alias, std::size_t processors) {
  // Every thread costs a stack and a share of the memory the call works in: a count far above
  // the processors would only exhaust the host.
  const std::size_t cap = max_threads(processors);
  auto usable = [cap](std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, cap));
  };
  if (auto n = parse_thread_setting(primary)) return *n > 0 ? usable(*n) : usable(processors);
  if (auto n = parse_thread_setting(alias); n && *n > 0) return usable(*n);
  return usable(processors);
}

std::size_t configured_threads() {
  // oneTBB's count honours the process's affinity mask and its control group's processor quota.
  const int processors = oneapi::tbb::info::default_concurrency();
  return threads_from_settings(std::getenv("KESTROVA_NUM_THREADS"), std::getenv("KESTROVA_THREADS"),
                               processors > 0 ? static_cast<std::size_t>(processors) : 1);
}

}  // namespace kestrova::parallel
