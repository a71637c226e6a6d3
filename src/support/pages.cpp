// Huge-page advice and aligned zero-page mappings (Linux); elsewhere plain calloc and no advice.
#include "support/pages.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrova::pages {
namespace {

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

void advise_huge(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < kLargeBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugeBytes - 1) & ~std::uintptr_t{kHugeBytes - 1};
  const std::uintptr_t last = (begin + bytes) & ~std::uintptr_t{kHugeBytes - 1};
  // A refusal (no transparent huge pages in this kernel) leaves ordinary pages: nothing to do.
  if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void* map_zero_pages(std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MAP_ANONYMOUS)
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugeBytes) return nullptr;
  const std::size_t size = round_up(bytes, kHugeBytes);
  // Over-reserve by one huge page and cut the unaligned head and the tail off, so that every
  // page of the buffer can be a huge one.
  const std::size_t reserved = size + kHugeBytes;
  void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kHugeBytes - 1) & ~std::uintptr_t{kHugeBytes - 1};
  if (aligned > begin) (void)munmap(raw, aligned - begin);
  const std::uintptr_t tail = aligned + size;
  if (tail < begin + reserved) (void)munmap(reinterpret_cast<void*>(tail), begin + reserved - tail);
  void* data = reinterpret_cast<void*>(aligned);
  advise_huge(data, size);
  return data;
#else
  return std::calloc(bytes, 1);
#endif
}

void unmap_zero_pages(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
#if defined(__linux__) && defined(MAP_ANONYMOUS)
  (void)munmap(data, round_up(bytes, kHugeBytes));
#else
  (void)bytes;
  std::free(data);
#endif
}

}  // namespace kestrova::pages
