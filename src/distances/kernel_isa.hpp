// Which code path the distance kernels take: the baseline x86-64 one, or the one that uses the
// processor's population count and 256-bit vector instructions where it has them.
#pragma once

#include <atomic>

namespace kestrova {

// Both paths perform the same integer and IEEE operations in the same order (no fused
// multiply-add in either), so they give identical cells; tests force the baseline to check that.
inline std::atomic<bool> baseline_kernels_forced{false};

inline bool wide_kernels_available() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
  return available;
#else
  return false;
#endif
}

inline bool use_wide_kernels() {
  return wide_kernels_available() && !baseline_kernels_forced.load(std::memory_order_relaxed);
}

// 64-bit population counts of four words at once (AVX-512 VPOPCNTDQ on 256-bit registers).
inline bool vector_popcount_available() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = wide_kernels_available() &&
                                __builtin_cpu_supports("avx512f") != 0 &&
                                __builtin_cpu_supports("avx512vl") != 0 &&
                                __builtin_cpu_supports("avx512vpopcntdq") != 0;
  return available;
#else
  return false;
#endif
}

inline bool use_vector_popcount() {
  return vector_popcount_available() && !baseline_kernels_forced.load(std::memory_order_relaxed);
}

// Tests only: no computation may be running.
inline void force_baseline_kernels_for_testing(bool on) {
  baseline_kernels_forced.store(on, std::memory_order_relaxed);
}

}  // namespace kestrova
