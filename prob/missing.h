// The missing value of the engine: a double whose top 16 bits are all ones.
// Kept here until the helper library provides the shared definition.
#pragma once

#include <bit>
#include <cstdint>

namespace gx {

// Bit pattern written for an ordinary missing value.
inline constexpr std::uint64_t kMissingBits = 0xffffd10000000000ULL;

// The ordinary missing value as a double (a NaN pattern).
constexpr double missing_value() noexcept { return std::bit_cast<double>(kMissingBits); }

// A value is missing when its top 16 bits are all ones.
constexpr bool is_missing(double v) noexcept {
    return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xffffU;
}

}  // namespace gx
