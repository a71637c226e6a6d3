// Reading the thread settings: the primary variable, its older alias, and the cap.
#include "support/thread_settings.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>

namespace kestrova::parallel {

std::size_t max_threads(std::size_t processors) {
  // Within an int whatever the processor count, as thread counts are passed about.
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

std::size_t available_processors() {
  // The mask may name more processors than a cpu_set_t holds: grow the set until it fits.
  for (std::size_t count = 1024; count <= (std::size_t{1} << 22); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(count);
    const int got = sched_getaffinity(0, bytes, set);
    const int processors = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return processors > 0 ? static_cast<std::size_t>(processors) : 1;
    if (errno != EINVAL) break;
  }
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
}

std::size_t configured_threads() {
  return threads_from_settings(std::getenv("KESTROVA_NUM_THREADS"), std::getenv("KESTROVA_THREADS"),
                               available_processors());
}

}  // namespace kestrova::parallel
