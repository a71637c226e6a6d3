// The thread count the environment asks the pool for, and the cap on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrova::parallel {

// The largest thread count a setting can ask for: 4 per logical processor, and at least 64.
std::size_t max_threads(std::size_t processors);

// The unsigned integer a thread setting holds ("8", "+8", "0", "007"), the largest 64-bit value
// for one that does not fit in 64 bits, or nothing when the variable is missing or holds anything
// else.
std::optional<std::uint64_t> parse_thread_setting(const char* text);

// The thread count from the two settings: a positive primary wins; a primary of 0 means one
// thread per processor (the alias is consulted only when the primary is missing or unparsable);
// then a positive alias; else the processor count. A count above max_threads(), however many
// digits it has, is cut to it.
std::size_t threads_from_settings(const char* primary, const char* alias, std::size_t processors);

// The logical processors this process may run on: those of its affinity mask.
std::size_t available_processors();

// threads_from_settings() for KESTROVA_NUM_THREADS, KESTROVA_THREADS (the older name) and the
// processors this process may run on.
std::size_t configured_threads();

}  // namespace kestrova::parallel
