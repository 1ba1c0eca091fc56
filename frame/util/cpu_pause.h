// A pause of the processor for a spin-wait: it tells the processor that the
// loop waits on another thread, so that it does not flood the memory
// system with reads nor starve a sibling hardware thread while it spins.
#pragma once

namespace gx {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace gx
