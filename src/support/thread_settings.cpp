// Reading the thread settings: the primary variable, its older alias, and the cap.
#include "support/thread_settings.hpp"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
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

namespace {

// Adds the affinity mask of every thread of this process to `set`; false when a mask did not fit
// in a set of `count` processors (the kernel has more). A thread that ends while it
// is read is skipped; without /proc, the calling thread's own mask is all there is.
bool add_thread_masks(cpu_set_t* set, std::size_t count) {
  const std::size_t bytes = CPU_ALLOC_SIZE(count);
  cpu_set_t* mask = CPU_ALLOC(count);
  if (mask == nullptr) return true;
  bool fits = true;
  bool any = false;
  auto add = [&](pid_t tid) {
    if (sched_getaffinity(tid, bytes, mask) == 0) {
      CPU_OR_S(bytes, set, set, mask);
      any = true;
    } else if (errno == EINVAL) {
      fits = false;
    }
  };
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      char* end = nullptr;
      const long tid = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && tid > 0) add(static_cast<pid_t>(tid));
      if (!fits) break;
    }
    closedir(tasks);
  }
  if (fits && !any) add(0);
  CPU_FREE(mask);
  return fits;
}

}  // namespace

ProcessorSet ProcessorSet::of_process() {
  ProcessorSet result;
  // The masks may name more processors than a cpu_set_t holds: grow the set until they fit.
  for (std::size_t count = 1024; count <= (std::size_t{1} << 22); count *= 2) {
    std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(count));
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(bytes, set.get());
    if (!add_thread_masks(set.get(), count)) continue;
    if (CPU_COUNT_S(bytes, set.get()) == 0) break;
    result.set_ = std::move(set);
    result.bytes_ = bytes;
    break;
  }
  return result;
}

std::size_t ProcessorSet::count() const {
  return set_ ? static_cast<std::size_t>(CPU_COUNT_S(bytes_, set_.get())) : 0;
}

std::size_t available_processors() {
  if (const std::size_t processors = ProcessorSet::of_process().count(); processors > 0) {
    return processors;
  }
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
}

std::size_t configured_threads() {
  return threads_from_settings(std::getenv("KESTROVA_NUM_THREADS"), std::getenv("KESTROVA_THREADS"),
                               available_processors());
}

}  // namespace kestrova::parallel
