// The address-space budget for the pool's threads under an address-space limit (`ulimit -v`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrova::parallel {

// The bytes of address space this process maps now, or nothing when the kernel does not say.
std::optional<std::uint64_t> mapped_bytes() noexcept;

// How many threads of `per_thread` bytes of address space fit in half of what this process's
// address-space limit leaves above what it maps now: the other half stays for the memory the
// work itself takes. No limit, no bound.
std::size_t threads_within_address_space(std::uint64_t per_thread) noexcept;

}  // namespace kestrova::parallel
