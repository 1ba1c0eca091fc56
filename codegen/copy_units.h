// Copies of the short texts that generated code is made of (names, level
// texts, numbers, a few words): most are 4 to 16 units, too short for a
// call of memcpy to pay and long enough that a unit-by-unit loop costs more
// than the text is worth. Fixed-size moves, the last one overlapping the one
// before, read and write exactly the n units.
#pragma once

#include <cstddef>
#include <cstring>

namespace gx {

// g++ also checks the branches that a known short length never takes, and
// reports their moves as reading past a literal.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

// The two ranges must not overlap.
inline char16_t* copy_units(char16_t* out, const char16_t* in, std::size_t n) {
  if (n >= 8) {
    if (n > 32) {
      std::memcpy(out, in, n * sizeof(char16_t));
      return out + n;
    }
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(out + i, in + i, 16);
    std::memcpy(out + n - 8, in + n - 8, 16);
  } else if (n >= 4) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 4, in + n - 4, 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
  return out + n;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace gx
