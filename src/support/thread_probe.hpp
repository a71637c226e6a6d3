// How many threads the system lets the pool start, asked on the calling thread when it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrova::parallel {

// Starts up to `wanted` threads with stacks of `stack_bytes` (0: the system's default), holds them
// all at once, then lets them end and joins them; returns how many started. A refused start ends
// the probe, so the count is what the system grants before it refuses, never an error.
std::size_t startable_threads(std::size_t wanted, std::size_t stack_bytes) noexcept;

// How many threads of `per_thread` bytes of address space fit in half of what the limit leaves
// above `in_use`: the other half stays for the memory the work itself takes. No limit, no bound.
std::size_t threads_within(std::optional<std::uint64_t> limit, std::uint64_t in_use,
                           std::uint64_t per_thread) noexcept;

// The bytes of address space this process maps now, or nothing when the kernel does not say.
std::optional<std::uint64_t> mapped_bytes() noexcept;

// threads_within() for this process: its address-space limit and the address space it maps now.
std::size_t threads_within_address_space(std::uint64_t per_thread) noexcept;

}  // namespace kestrova::parallel
