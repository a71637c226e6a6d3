// The address space this process maps, against its limit.
#include "support/address_space.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

namespace kestrova::parallel {

std::optional<std::uint64_t> mapped_bytes() noexcept {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long pages = 0;
  const bool read = std::fscanf(file, "%llu", &pages) == 1;
  std::fclose(file);
  const long page = sysconf(_SC_PAGESIZE);
  if (!read || page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::size_t threads_within_address_space(std::uint64_t per_thread) noexcept {
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  rlimit limit{};
  if (per_thread == 0 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kUnbounded;
  }
  // Without the figure, the whole limit counts as free: a start that does not fit is refused,
  // and the pool keeps the threads it got.
  const std::uint64_t in_use = mapped_bytes().value_or(0);
  const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
  if (cap <= in_use) return 0;
  const std::uint64_t fit = (cap - in_use) / 2 / per_thread;
  return fit < kUnbounded ? static_cast<std::size_t>(fit) : kUnbounded;
}

}  // namespace kestrova::parallel
