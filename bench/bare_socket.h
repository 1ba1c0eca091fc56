// Whole writes and reads with plain calls: the bare counterparts of the
// client link that the link benchmarks time against. A failed write ends
// the program; a read reports whether all bytes came.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace gx::bench {

inline void bare_write(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k <= 0) std::abort();
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

inline bool bare_read(int fd, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace gx::bench
