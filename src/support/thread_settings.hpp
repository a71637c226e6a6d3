// The thread count the environment asks the pool for, and the cap on it.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The processors this process may run on: the union of the affinity masks of all its threads,
// as the kernel bounds them (`taskset`, a cgroup's CPU set). One thread pinned to a few of them
// (by itself, or by a library that binds its own threads, as OpenMP runtimes do) does not narrow
// the set. Empty (no set) when the kernel tells nothing.
class ProcessorSet {
 public:
  static ProcessorSet of_process();

  // The processors in the set; 0 when there is no set.
  std::size_t count() const;
  // The set as sched_setaffinity and pthread_attr_setaffinity_np take it; null when there is none.
  const cpu_set_t* data() const { return set_.get(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Free {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  std::unique_ptr<cpu_set_t, Free> set_;
  std::size_t bytes_ = 0;
};

// The logical processors this process may run on: those of ProcessorSet::of_process(), or the
// processors the system has when the kernel does not say.
std::size_t available_processors();

// threads_from_settings() for KESTROVA_NUM_THREADS, KESTROVA_THREADS (the older name) and the
// processors this process may run on.
std::size_t configured_threads();

}  // namespace kestrova::parallel
