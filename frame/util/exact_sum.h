// A running sum of doubles kept exactly: values may be added and taken out
// again in any order, and the sum read at any time is the exact sum of the
// values it holds, rounded once to the nearest double (ties to even).
//
// A sequence table's leaf sums change by a few leaves per row (a split adds
// its children and takes out the leaf it replaced, a collapse the other way
// round): kept exactly, a row costs the leaves that changed instead of a
// walk over every leaf, and a value taken out leaves no trace behind (a tree
// of pure leaves sums to 0, not to the rounding left by the leaves it once
// had).
//
// Every finite double is an integer number of units of 2^-1074 below
// 2^2098; the sum is that integer in two's complement over kExactWords
// 64-bit words, which leaves 60 bits of room for the count of values. NaNs
// and infinities are counted apart: a sum holding a NaN reads as that NaN,
// one holding both infinities as a NaN, one holding one infinity as it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace gx {

inline constexpr std::int32_t kExactWords = 34;

class ExactSum {
 public:
  // 64-bit integers that carry a sum between processes (to_pieces): its
  // words in 32-bit halves, then its NaN and infinity counts. The pieces of
  // many sums add up, as integers, to the pieces of their sum (up to 2^31
  // sums), which from_pieces takes back.
  static constexpr std::int32_t kPieces = 2 * kExactWords + 3;

  void clear() { *this = ExactSum{}; }
  void add(double x) { put(x, false); }
  void sub(double x) { put(x, true); }

  // Adds the values another sum holds.
  void add(const ExactSum& other) {
    std::uint64_t carry = 0;
    for (std::int32_t i = 0; i < kExactWords; ++i) {
      const std::uint64_t a = words_[i];
      const std::uint64_t b = other.words_[i] + carry;
      carry = b < carry ? 1 : 0;
      words_[i] = a + b;
      carry += words_[i] < a ? 1 : 0;
    }
    nan_count_ += other.nan_count_;
    up_count_ += other.up_count_;
    down_count_ += other.down_count_;
    if (other.nan_count_ > 0) nan_bits_ = other.nan_bits_;
  }

  void to_pieces(std::int64_t* out) const {
    for (std::int32_t i = 0; i < kExactWords; ++i) {
      out[2 * i] = static_cast<std::int64_t>(words_[i] & 0xffffffffu);
      out[2 * i + 1] = static_cast<std::int64_t>(words_[i] >> 32);
    }
    out[2 * kExactWords] = nan_count_;
    out[2 * kExactWords + 1] = up_count_;
    out[2 * kExactWords + 2] = down_count_;
  }

  // The sum whose pieces (or the sum of several sums' pieces) are `in`. A
  // NaN counted elsewhere reads as a quiet NaN.
  void from_pieces(const std::int64_t* in) {
    std::uint64_t carry = 0;
    for (std::int32_t i = 0; i < kExactWords; ++i) {
      std::uint64_t halves[2];
      for (std::int32_t h = 0; h < 2; ++h) {
        const std::uint64_t v = static_cast<std::uint64_t>(in[2 * i + h]) + carry;
        halves[h] = v & 0xffffffffu;
        carry = v >> 32;
      }
      words_[i] = halves[0] | (halves[1] << 32);
    }
    const bool had_nan = nan_count_ > 0;
    nan_count_ = in[2 * kExactWords];
    up_count_ = in[2 * kExactWords + 1];
    down_count_ = in[2 * kExactWords + 2];
    if (nan_count_ > 0 && !had_nan) nan_bits_ = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  }

  double value() const {
    if (nan_count_ > 0) return std::bit_cast<double>(nan_bits_);
    if (up_count_ > 0 && down_count_ > 0) return std::numeric_limits<double>::quiet_NaN();
    if (up_count_ > 0) return std::numeric_limits<double>::infinity();
    if (down_count_ > 0) return -std::numeric_limits<double>::infinity();
    std::uint64_t m[kExactWords];
    const bool negative = (words_[kExactWords - 1] >> 63) != 0;
    std::uint64_t borrow = negative ? 1 : 0;
    for (std::int32_t i = 0; i < kExactWords; ++i) {
      // The magnitude: the words as they are, or negated (~w + 1).
      const std::uint64_t w = negative ? ~words_[i] : words_[i];
      m[i] = w + borrow;
      borrow = borrow != 0 && m[i] == 0 ? 1 : 0;
    }
    std::int32_t top = kExactWords - 1;
    while (top >= 0 && m[top] == 0) --top;
    if (top < 0) return 0.0;
    const std::int32_t lead = std::countl_zero(m[top]);
    const std::uint64_t below = top > 0 ? m[top - 1] : 0;
    // The 64 bits from the leading one down, and whether anything lies
    // under them.
    const std::uint64_t head = lead == 0 ? m[top] : (m[top] << lead) | (below >> (64 - lead));
    bool sticky = (lead == 0 ? below : below << lead) != 0;
    for (std::int32_t i = top - 2; i >= 0 && !sticky; --i) sticky = m[i] != 0;
    std::uint64_t mantissa = head >> 11;
    const std::uint64_t rest = head & 0x7ff;
    if (rest > 0x400 || (rest == 0x400 && (sticky || (mantissa & 1) != 0))) ++mantissa;
    // The leading one's place in units of 2^-1074; under 2^-1022 the value
    // has no more than 52 bits and no rounding took place.
    const std::int32_t place = 64 * top + 63 - lead;
    const double d = std::ldexp(static_cast<double>(mantissa), place - 52 - 1074);
    return negative ? -d : d;
  }

 private:
  void put(double x, bool take) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto exponent = static_cast<std::int32_t>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const bool minus = ((bits >> 63) != 0) != take;
    if (exponent == 0x7ff) {
      const std::int32_t step = take ? -1 : 1;
      if (fraction != 0) {
        nan_count_ += step;
        if (!take) nan_bits_ = bits;
      } else if ((bits >> 63) != 0) {
        down_count_ += step;
      } else {
        up_count_ += step;
      }
      return;
    }
    const std::uint64_t mantissa = exponent == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    if (mantissa == 0) return;
    const std::int32_t place = exponent == 0 ? 0 : exponent - 1;
    const std::int32_t word = place / 64;
    const std::int32_t shift = place % 64;
    const std::uint64_t lo = mantissa << shift;
    const std::uint64_t hi = shift == 0 ? 0 : mantissa >> (64 - shift);
    if (minus) {
      subtract(word, lo, hi);
    } else {
      add_at(word, lo, hi);
    }
  }

  void add_at(std::int32_t word, std::uint64_t lo, std::uint64_t hi) {
    std::uint64_t& a = words_[word];
    a += lo;
    std::uint64_t carry = a < lo ? 1 : 0;
    std::uint64_t& b = words_[word + 1];
    const std::uint64_t before = b;
    b += hi + carry;  // hi is below 2^53: hi + carry does not wrap
    carry = b < before ? 1 : 0;
    for (std::int32_t i = word + 2; carry != 0 && i < kExactWords; ++i) {
      ++words_[i];
      carry = words_[i] == 0 ? 1 : 0;
    }
  }

  void subtract(std::int32_t word, std::uint64_t lo, std::uint64_t hi) {
    std::uint64_t& a = words_[word];
    std::uint64_t borrow = a < lo ? 1 : 0;
    a -= lo;
    std::uint64_t& b = words_[word + 1];
    const std::uint64_t before = b;
    const std::uint64_t taken = hi + borrow;
    b -= taken;
    borrow = before < taken ? 1 : 0;
    for (std::int32_t i = word + 2; borrow != 0 && i < kExactWords; ++i) {
      borrow = words_[i] == 0 ? 1 : 0;
      --words_[i];
    }
  }

  std::uint64_t words_[kExactWords] = {};
  std::int64_t nan_count_ = 0;
  std::int64_t up_count_ = 0;
  std::int64_t down_count_ = 0;
  std::uint64_t nan_bits_ = 0;
};

}  // namespace gx
