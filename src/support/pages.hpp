// Page handling of large buffers: huge-page advice, and mappings of fresh zero pages.
#pragma once

#include <cstddef>

namespace kestrova::pages {

// Below this size a buffer is left to the allocator as it is: the advice would cover at most a
// few huge pages, and small buffers are often reused heap memory that is already faulted in.
inline constexpr std::size_t kLargeBytes = std::size_t{8} << 20;
inline constexpr std::size_t kHugeBytes = std::size_t{2} << 20;

// Asks for transparent huge pages on the 2 MiB-aligned interior of [data, data + bytes), for
// buffers of kLargeBytes and more. A fresh 4 KiB page costs one fault each (dear on virtual
// machines); a 2 MiB page one fault for 512 of them. Only a hint, and only for this range:
// the contents are unchanged, and nothing process-wide is set. Call before the first touch.
void advise_huge(void* data, std::size_t bytes) noexcept;

// A private mapping of at least `bytes` fresh zero pages, 2 MiB aligned and advised as above,
// so that its first touch happens where it is written; null when the system refuses it.
void* map_zero_pages(std::size_t bytes) noexcept;
// Returns a mapping of map_zero_pages(bytes) to the system.
void unmap_zero_pages(void* data, std::size_t bytes) noexcept;

}  // namespace kestrova::pages
