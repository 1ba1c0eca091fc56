// The missing value: a double whose top 16 bits are all ones. Tests look at
// the bit pattern, never at NaN-ness, since other NaNs are not missing.
// Besides the ordinary missing value there are special missing values named
// by a character ('_', '-', and the letters).
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace gx {

inline constexpr std::uint64_t kMissingBits = 0xffffd10000000000ull;
inline constexpr double kMissing = std::bit_cast<double>(kMissingBits);

// Special missing value of '_' and '-'.
inline constexpr std::uint64_t kMissingDashBits = 0xffffd20000000000ull;
// Special missing value of 'A' (or 'a'); each later letter is one less in
// the third-highest byte, down to 'Z' at 0xffffa50000000000.
inline constexpr std::uint64_t kMissingLetterABits = 0xffffbe0000000000ull;

constexpr bool is_missing(double value) {
  return (std::bit_cast<std::uint64_t>(value) >> 48) == 0xffffu;
}

// A computed result that carries no value: the missing value, or any other
// NaN that arithmetic produced (0/0, inf - inf, a NaN input passed through).
// Scores, worths, distances and p-values are compared through this, so that
// a stray NaN can never win or block a comparison. Every missing value is a
// NaN (its exponent bits are all ones and its fraction is not 0), so one
// comparison tells both.
constexpr bool is_no_value(double value) { return value != value; }

// The special missing value that a character names: '-' and '_' their own,
// a letter (either case) its lettered value, any other character the
// ordinary missing value.
constexpr double missing_value_for(char16_t c) {
  if (c == u'-' || c == u'_') {
    return std::bit_cast<double>(kMissingDashBits);
  }
  std::uint64_t letter = 26;
  if (c >= u'A' && c <= u'Z') {
    letter = static_cast<std::uint64_t>(c - u'A');
  } else if (c >= u'a' && c <= u'z') {
    letter = static_cast<std::uint64_t>(c - u'a');
  }
  if (letter < 26) {
    return std::bit_cast<double>(kMissingLetterABits - (letter << 40));
  }
  return kMissing;
}

// 1 when any of the values is missing.
constexpr std::int32_t any_missing(std::span<const double> values) {
  for (double v : values) {
    if (is_missing(v)) {
      return 1;
    }
  }
  return 0;
}

// Pointer form of any_missing; a null array or a count of 0 or below has none.
constexpr std::int32_t any_missing(const double* values, std::int64_t count) {
  if (values == nullptr || count <= 0) {
    return 0;
  }
  return any_missing(std::span<const double>(values, static_cast<std::size_t>(count)));
}

}  // namespace gx
