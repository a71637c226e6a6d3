// Probe threads started with the pool's own stack size, and the address-space budget for threads.
#include "support/thread_probe.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

namespace kestrova::parallel {
namespace {

// The probe threads only wait: a thread that allocated would add a heap arena of its own to what
// it leaves behind.
void* wait_for_release(void* gate) {
  auto* released = static_cast<std::atomic<bool>*>(gate);
  while (!released->load(std::memory_order_acquire)) released->wait(false);
  return nullptr;
}

}  // namespace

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

std::size_t startable_threads(std::size_t wanted, std::size_t stack_bytes) noexcept {
  if (wanted == 0) return 0;
  std::unique_ptr<pthread_t[]> threads(new (std::nothrow) pthread_t[wanted]);
  if (!threads) return 0;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  if (stack_bytes != 0 && pthread_attr_setstacksize(&attributes, stack_bytes) != 0) {
    pthread_attr_destroy(&attributes);
    return 0;
  }
  std::atomic<bool> released{false};
  std::size_t started = 0;
  while (started < wanted &&
         pthread_create(&threads[started], &attributes, wait_for_release, &released) == 0) {
    ++started;
  }
  pthread_attr_destroy(&attributes);
  released.store(true, std::memory_order_release);
  released.notify_all();
  for (std::size_t k = 0; k < started; ++k) pthread_join(threads[k], nullptr);
  return started;
}

std::size_t threads_within(std::optional<std::uint64_t> limit, std::uint64_t in_use,
                           std::uint64_t per_thread) noexcept {
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  if (!limit || per_thread == 0) return kUnbounded;
  if (*limit <= in_use) return 0;
  const std::uint64_t fit = (*limit - in_use) / 2 / per_thread;
  return fit < kUnbounded ? static_cast<std::size_t>(fit) : kUnbounded;
}

std::size_t threads_within_address_space(std::uint64_t per_thread) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return threads_within(std::nullopt, 0, per_thread);
  }
  const std::optional<std::uint64_t> in_use = mapped_bytes();
  // Without the figure, the whole limit counts as free: the probe still finds what starts.
  return threads_within(static_cast<std::uint64_t>(limit.rlim_cur), in_use.value_or(0),
                        per_thread);
}

}  // namespace kestrova::parallel
