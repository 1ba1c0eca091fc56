// A pause of the processor for a spin-wait: it tells the processor that the
// loop waits on another thread, so that it does not flood the memory
// system with reads nor starve a sibling hardware thread while it spins.
#pragma once

#include <cstdint>

namespace gx {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// The processor's cycle counter, which runs at a constant rate on current
// processors; 0 where there is none.
inline std::uint64_t cycle_ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
  std::uint64_t t;
  asm volatile("mrs %0, cntvct_el0" : "=r"(t));
  return t;
#else
  return 0;
#endif
}

}  // namespace gx
