// The missing value: a double whose top 16 bits are all ones. Tests look at
// the bit pattern, never at NaN-ness, since other NaNs are not missing.
#pragma once

#include <bit>
#include <cstdint>

namespace gx {

inline constexpr std::uint64_t kMissingBits = 0xffffd10000000000ull;
inline constexpr double kMissing = std::bit_cast<double>(kMissingBits);

constexpr bool is_missing(double value) {
  return (std::bit_cast<std::uint64_t>(value) >> 48) == 0xffffu;
}

}  // namespace gx
