// Reading one field: the blanks around it, its value as a number (or why it
// is none) and as a level text, and its value shortened for a message. A
// field is missing when it is empty, all blanks, an unquoted "." or an
// unquoted word of missing values (NA, null, ...). A number
// may have blanks around it and a leading "+"; one too small for a double
// reads as 0, one too large or not finite is no number. A level text drops
// the blanks at either end. The conversions run once a cell, so they are inline
// here.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host::csv {

inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

inline std::string_view trim_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// A value for a message: at most 40 bytes (never cutting a UTF-8 sequence),
// control bytes and bytes of no UTF-8 character written as \xNN, so that
// the message is UTF-8 text.
std::string excerpt(std::string_view s);

// The length of the UTF-8 character at s[at] (1 to 4), or 0 when the bytes
// there are none: a stray or overlong byte, a surrogate, a code past
// U+10FFFF or a sequence cut short.
std::size_t utf8_sequence(std::string_view s, std::size_t at);
// The first byte of s that is not part of a UTF-8 character; npos when s
// is UTF-8 text.
std::size_t invalid_utf8_at(std::string_view s);

// The refusal of a field of column `column` (its name) longer than the
// field limit; `quoted`: the field starts with a quote.
std::string too_long_field(std::string_view column, bool quoted);
// The refusal of a text field of column `column` that is not UTF-8.
std::string not_utf8_field(std::string_view column, std::string_view text);

// TooSmall: a number below the smallest double in size, read as 0 of its
// sign (as the kernel reads it); the reader counts such cells.
enum class NumberRead { Number, Missing, MissingWord, NotANumber, NotFinite, TooLarge, TooSmall };

// The words that R and pandas write for a missing value, spelled as they
// write them (nan in any case is read as a number that is not finite). An
// unquoted one is a missing value, as "." is, in a column of numbers or of
// texts (R's write.csv quotes a text NA, and writes a missing one bare).
inline constexpr std::string_view kMissingWords[] = {"NA", "N/A", "NULL", "null"};
inline constexpr std::size_t kMissingWordCount = std::size(kMissingWords);

// The index of the word in kMissingWords, or -1 when it is none of them.
inline int missing_word(std::string_view s) {
  if (s.size() < 2 || s.size() > 4) return -1;
  for (std::size_t k = 0; k < kMissingWordCount; ++k) {
    if (s == kMissingWords[k]) return static_cast<int>(k);
  }
  return -1;
}

// Whether a decimal number text (sign removed) that is out of range for a
// double is too small rather than too large.
bool underflows(std::string_view s);

inline constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

__extension__ typedef unsigned __int128 WideWord;

// 5^k, its bit length b, and the 128 bits of ceil(2^(127 + b) / 5^k) (a
// number from 2^127 to 2^128): multiplied by it, a 64-bit number is
// divided by 5^k to 128 bits.
struct FivePower {
  std::uint64_t power = 1;
  int bits = 1;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

constexpr FivePower five_power(int k) {
  FivePower f;
  for (int i = 0; i < k; ++i) f.power *= 5;
  f.bits = static_cast<int>(std::bit_width(f.power));
  // Long division of 2^(127 + b) by 5^k, a bit at a time.
  WideWord q = 0;
  std::uint64_t r = 0;
  for (int i = 127 + f.bits; i >= 0; --i) {
    r = 2 * r + (i == 127 + f.bits ? 1 : 0);
    q <<= 1;
    if (r >= f.power) {
      r -= f.power;
      q |= 1;
    }
  }
  if (r != 0) ++q;
  f.high = static_cast<std::uint64_t>(q >> 64);
  f.low = static_cast<std::uint64_t>(q);
  return f;
}

// 5^0 to 5^27: 5^27 is the last below 2^63.
inline constexpr int kMostFivePower = 27;
struct FivePowers {
  FivePower at[kMostFivePower + 1];
};
constexpr FivePowers make_five_powers() {
  FivePowers t;
  for (int k = 0; k <= kMostFivePower; ++k) t.at[k] = five_power(k);
  return t;
}
inline constexpr FivePowers kFivePowers = make_five_powers();

// The double nearest top * 2^exponent, where top has its highest bit set
// and `sticky` tells whether anything lies below its last bit: the 53 bits
// at the top, rounded up when the bit after them is set and anything
// follows it or the 53 bits are odd (halfway ties go to even). Only for
// results in the range of normal doubles.
inline double round_bits(std::uint64_t top, bool sticky, int exponent) {
  std::uint64_t mantissa = top >> 11;
  const std::uint64_t guard = (top >> 10) & 1;
  const std::uint64_t below = static_cast<std::uint64_t>((top & 0x3FF) != 0) | static_cast<std::uint64_t>(sticky);
  mantissa += guard & (below | mantissa);
  const double power = std::bit_cast<double>(static_cast<std::uint64_t>(exponent + 11 + 1023) << 52);
  return static_cast<double>(static_cast<std::int64_t>(mantissa)) * power;
}

// m * 10^exponent rounded to the nearest double, for any 64-bit m and a
// power of ten of at most 27 either way: the digits of a double written in
// full (17 significant digits) or of a 19-digit number, which make an
// integer past 2^53, where a double's product or quotient would round
// twice. Upwards, m * 5^exponent is exact in 128 bits. Downwards, m (its
// top bit moved to bit 63) times the rounded-up 2^(127 + b) / 5^k is the
// exact quotient to 128 bits, too large by less than 2^64 in the last 64
// of its 192 bits: where those middle 64 bits are not 0 the top 64 bits
// are the quotient's and something follows them (the quotient is not
// exact); where they are 0 the quotient is either exact (5^k divides m,
// and m / 5^k rounds as an integer) or undecided. False (nothing decided)
// there and past the powers.
inline bool read_wide_decimal(std::uint64_t m, int exponent, double& value) {
  if (exponent < -kMostFivePower || exponent > kMostFivePower) return false;
  if (m == 0) {
    value = 0;
    return true;
  }
  if (exponent >= 0) {
    const WideWord n = static_cast<WideWord>(m) * kFivePowers.at[exponent].power;
    const auto high = static_cast<std::uint64_t>(n >> 64);
    const int lz = high != 0 ? std::countl_zero(high) : 64 + std::countl_zero(static_cast<std::uint64_t>(n));
    const WideWord normal = n << lz;
    value = round_bits(static_cast<std::uint64_t>(normal >> 64), static_cast<std::uint64_t>(normal) != 0,
                       64 - lz + exponent);
    return true;
  }
  const int k = -exponent;
  const FivePower& f = kFivePowers.at[k];
  const int lz = std::countl_zero(m);
  const std::uint64_t w = m << lz;
  const WideWord low = static_cast<WideWord>(w) * f.low;
  const WideWord high = static_cast<WideWord>(w) * f.high + static_cast<std::uint64_t>(low >> 64);
  const auto top = static_cast<std::uint64_t>(high >> 64);
  const auto middle = static_cast<std::uint64_t>(high);
  if (middle == 0) {
    if (m % f.power != 0) return false;
    value = static_cast<double>(m / f.power) * std::bit_cast<double>(static_cast<std::uint64_t>(1023 - k) << 52);
    return true;
  }
  // m / 10^k = the product * 2^-(127 + b + lz + k), its top at bit 63
  // or 62 of its top word; in the latter case the middle word's top bit
  // joins it, which is the quotient's unless the middle word is 2^63 (it
  // may stand for 2^63 - 1). Which of the two comes in no pattern a branch
  // could learn.
  const auto shift = static_cast<unsigned>(top >> 63) ^ 1u;
  if (shift != 0 && middle == std::uint64_t{1} << 63) return false;
  value = round_bits(top << shift | ((middle >> 63) & shift), true, 1 - f.bits - lz - k - static_cast<int>(shift));
  return true;
}

// The common case of a decimal number, [-]digits[.digits][e[+-]digits] of
// at most 19 digits. Where they make an integer of at most 2^53 and the
// power of ten is at most 22 either way, both are exact doubles, so that
// one multiplication or division rounds the number correctly; past them
// read_wide_decimal may decide. False (nothing decided) otherwise.
inline bool read_simple_decimal(const char* p, const char* end, double& value) {
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  const char* digits = p;
  while (p < end && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  std::ptrdiff_t count = p - digits;
  int exponent = 0;
  if (p < end && *p == '.') {
    const char* fraction = ++p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    count += p - fraction;
    exponent = -static_cast<int>(p - fraction);
  }
  if (count == 0 || count > 19) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool minus = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const char* start = p;
    int e = 0;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10 && e < 10000) e = e * 10 + (*p++ - '0');
    if (p == start) return false;
    exponent += minus ? -e : e;
  }
  if (p != end) return false;
  if (m > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
    if (!read_wide_decimal(m, exponent, value)) return false;
  } else {
    const double v = static_cast<double>(m);
    value = exponent < 0 ? v / kExactPowers[-exponent] : v * kExactPowers[exponent];
  }
  if (negative) value = -value;
  return true;
}

// 10^0 to 10^19, the powers of ten a 64-bit integer holds.
inline constexpr std::uint64_t kDigitPowers[] = {1ull,
                                                 10ull,
                                                 100ull,
                                                 1000ull,
                                                 10000ull,
                                                 100000ull,
                                                 1000000ull,
                                                 10000000ull,
                                                 100000000ull,
                                                 1000000000ull,
                                                 10000000000ull,
                                                 100000000000ull,
                                                 1000000000000ull,
                                                 10000000000000ull,
                                                 100000000000000ull,
                                                 1000000000000000ull,
                                                 10000000000000000ull,
                                                 100000000000000000ull,
                                                 1000000000000000000ull,
                                                 10000000000000000000ull};

// The decimal digits at the start of the eight bytes at p: their count
// (0 to 8) and the number they make. Eight bytes are read whatever the
// count. No branch depends on the bytes: the count of digits varies from
// field to field in a way a branch could not learn.
inline unsigned read_eight_digits(const char* p, std::uint64_t& value) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  // Digits become 0 to 9; a byte that is no digit gets its high bit set by
  // the addition or has it already (a carry out of such a byte reaches
  // only the bytes after it).
  const std::uint64_t x = word ^ 0x3030303030303030ull;
  const std::uint64_t stops = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
  // The digits' count: below the first stop bit lie 8n + 7 ones (all 64 when
  // there is none); the bytes whose low bit stays set after the shift count
  // them (8 when every byte is a digit).
  const std::uint64_t below = ((stops - 1) & ~stops) >> 7;
  const auto n = static_cast<unsigned>(((below & 0x0101010101010101ull) * 0x0101010101010101ull) >> 56);
  // The first byte is the first digit: the bytes past the digits shift
  // out, and zeros (leading zeros of the number) shift in before them; in
  // two steps, so that no digit (n = 0) shifts all 64 bits.
  const unsigned half = 4 * (8 - n);
  std::uint64_t d = (x << half) << half;
  d = d * 10 + (d >> 8);
  d = ((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
       ((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
      32;
  value = d;
  return n;
}

// A run of decimal digits at p, before end: m takes them (m * 10^count +
// their number) and count their number of digits. Stops early once count
// passes 19 (m is then of no use).
inline const char* read_digit_run(const char* p, const char* end, std::uint64_t& m, unsigned& count) {
  for (;;) {
    std::uint64_t v = 0;
    unsigned n = 0;
    if (end - p >= 8) {
      n = read_eight_digits(p, v);
    } else {
      while (p + n < end && static_cast<unsigned char>(p[n] - '0') < 10) v = v * 10 + static_cast<unsigned>(p[n++] - '0');
    }
    m = m * kDigitPowers[n] + v;
    count += n;
    p += n;
    if (n < 8 || count > 19) return p;
  }
}

// The field at p when it is a plain decimal number, [-]digits[.digits] of
// at most 19 digits (past 2^53, those read_wide_decimal decides), ended by a
// comma, a line end or the end of the input: its value (the one read_number reads)
// and the byte after it. Null for any other field, which the general
// reading then decides on: most fields of a file of numbers take this
// shorter road. This form reads the digits a run at a time, up to the end.
inline const char* read_plain_number_by_runs(const char* p, const char* end, double& value) {
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  unsigned count = 0;
  p = read_digit_run(p, end, m, count);
  unsigned fraction = 0;
  if (p < end && *p == '.') {
    std::uint64_t f = 0;
    p = read_digit_run(p + 1, end, f, fraction);
    if (fraction > 19) return nullptr;
    m = m * kDigitPowers[fraction] + f;
    count += fraction;
  }
  if (count == 0 || count > 19) return nullptr;
  if (p < end && *p != ',' && *p != '\n' && *p != '\r') return nullptr;
  if (m > (std::uint64_t{1} << 53)) {
    if (!read_wide_decimal(m, -static_cast<int>(fraction), value)) return nullptr;
  } else {
    const double v = static_cast<double>(m);
    value = fraction == 0 ? v * kExactPowers[0] : v / kExactPowers[fraction];
  }
  if (negative) value = -value;
  return p;
}

#if defined(__SSE2__)
// Sixteen zero bytes, then sixteen of all ones: the 16 bytes from k on keep
// the last k lanes of a vector.
alignas(16) inline constexpr unsigned char kLastLanes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The digits of lanes [0, 8) and [8, 16) of each vector (digit values, the
// first digit the most significant), in 32-bit lanes: those of `a` in
// lanes 0 and 1, of `b` in 2 and 3.
inline __m128i eight_digit_groups(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1);
  const __m128i hundreds = _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1);
  const __m128i ten_thousands = _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1);
  // Pairs of digits, then groups of four (at most 9999: the packs to 16
  // bits keep them), then of eight.
  const __m128i a2 = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(a, zero), tens),
                                     _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), tens));
  const __m128i b2 = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(b, zero), tens),
                                     _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), tens));
  const __m128i four = _mm_packs_epi32(_mm_madd_epi16(a2, hundreds), _mm_madd_epi16(b2, hundreds));
  return _mm_madd_epi16(four, ten_thousands);
}

// The number the n digits (at most 19) that end at e make, read with
// vectors from the 24 bytes before e: the last 16 of them, and up to 3
// before those.
struct DigitRun {
  __m128i last16;  // digit values, lanes past the run's start 0
  __m128i first8;  // lanes 0 to 7
};
inline DigitRun digit_run_before(const char* e, unsigned n) {
  const __m128i zero = _mm_set1_epi8('0');
  const unsigned low = n < 16 ? n : 16;
  const unsigned high = n - low;
  return {_mm_and_si128(_mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16)), zero),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + low))),
          _mm_and_si128(_mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(e - 24)), zero),
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLastLanes + 8 + high)))};
}

// A plain number of 16 to 32 bytes at p, or of 8 or more digits before its
// point (where 32 bytes lie after p): read as read_plain_number reads a shorter one, from
// the 32 bytes at p and the 24 before it, its digits before and after the
// point each a run of at most 19 (read_plain_number_by_runs' value and end,
// null where it gives null).
// Out of line: the reading of the shorter fields, which most files of
// numbers hold, keeps the code it had without it. Where fewer than 24
// bytes lie before p, the run-at-a-time form reads the field.
[[gnu::noinline]] inline const char* read_long_plain_number(const char* begin, const char* p, const char* end,
                                                            double& value) {
  if (p - begin < 24) return read_plain_number_by_runs(p, end, value);
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i u = _mm_sub_epi8(first, _mm_set1_epi8('0'));
  std::uint64_t digit_at =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(u, _mm_set1_epi8(9)), u)));
  std::uint64_t point_at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, _mm_set1_epi8('.'))));
  const unsigned negative = *p == '-' ? 1 : 0;
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i t = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  digit_at |= static_cast<std::uint64_t>(static_cast<unsigned>(
                  _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t))))
              << 16;
  point_at |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.')))))
              << 16;
  const auto extent = static_cast<unsigned>(std::countr_zero(~(digit_at | point_at | negative)));
  // A sign, 19 digits and a point at the most.
  if (extent > 21) return nullptr;
  const std::uint64_t digits = digit_at >> negative;
  const auto whole = static_cast<unsigned>(std::countr_zero(~digits));
  const unsigned point = static_cast<unsigned>(point_at >> (negative + whole)) & 1;
  const unsigned fraction = static_cast<unsigned>(std::countr_zero(~(digits >> (whole + 1)))) & (0u - point);
  if (negative + whole + point + fraction != extent || whole + fraction == 0 || whole + fraction > 19) return nullptr;
  const char* q = p + extent;
  if (*q != ',' && *q != '\n' && *q != '\r') return nullptr;
  const DigitRun w = digit_run_before(p + negative + whole, whole);
  const DigitRun f = digit_run_before(q, fraction);
  const __m128i low = eight_digit_groups(w.last16, f.last16);
  const __m128i high = eight_digit_groups(w.first8, f.first8);
  const auto lane = [](__m128i v, int i) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(
        i == 0 ? v : i == 1 ? _mm_shuffle_epi32(v, 1) : i == 2 ? _mm_shuffle_epi32(v, 2) : _mm_shuffle_epi32(v, 3))));
  };
  constexpr std::uint64_t kE8 = 100000000, kE16 = kE8 * kE8;
  const std::uint64_t whole_value = lane(high, 0) * kE16 + lane(low, 0) * kE8 + lane(low, 1);
  const std::uint64_t fraction_value = lane(high, 2) * kE16 + lane(low, 2) * kE8 + lane(low, 3);
  // At most 19 digits: below 2^64.
  const std::uint64_t m = whole_value * kDigitPowers[fraction] + fraction_value;
  double v = 0;
  if (m <= std::uint64_t{1} << 53) {
    v = static_cast<double>(m) / kExactPowers[fraction];
  } else if (!read_wide_decimal(m, -static_cast<int>(fraction), v)) {
    return nullptr;
  }
  value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | std::uint64_t{negative} << 63);
  return q;
}
#endif

// The same (see read_plain_number_by_runs); `begin` is the first byte of the
// input, which may be read from too. Where 16 bytes lie before the field
// and 32 after its start, a field of fewer than 8 digits before the point
// and 16 bytes in all is read with vectors: its digits and points are found
// in one compare of the 16 bytes at its start, the digits before the point
// and after it are read from the bytes that end at the point and at the
// field's end, and no branch depends on how many there are (their counts
// change from field to field in no pattern a branch could learn), nor on
// the sign. The field's end comes from the first compare alone, so that
// the next field's reading waits on little of this one's. Where 24 bytes
// lie before the field, a longer one (a double written in full) is read
// with vectors too, from 32 bytes at its start.
// The forms out of line read into a double of their own, so that the
// caller's stays in a register on the common road (through memory, its
// store may wait on a load of a constant that happens to share its place
// in a page).
inline const char* read_plain_number_out_of_line(const char* begin, const char* p, const char* end, double& value) {
  double read = 0;
#if defined(__SSE2__)
  const char* q = p - begin < 16 || end - p < 32 ? read_plain_number_by_runs(p, end, read)
                                                 : read_long_plain_number(begin, p, end, read);
#else
  (void)begin;
  const char* q = read_plain_number_by_runs(p, end, read);
#endif
  value = read;
  return q;
}

inline const char* read_plain_number(const char* begin, const char* p, const char* end, double& value) {
#if defined(__SSE2__)
  if (p - begin < 16 || end - p < 32) return read_plain_number_out_of_line(begin, p, end, value);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i t = _mm_sub_epi8(bytes, zero);
  // Bit i: byte i is a digit; a point.
  const auto digit_at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t)));
  const auto point_at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
  const unsigned negative = *p == '-' ? 1 : 0;
  // The field's bytes: a leading minus, then digits and points (16 or more
  // leave it to the longer form).
  const auto extent = static_cast<unsigned>(std::countr_zero(~(digit_at | point_at | negative)));
  // After the sign: the digits before the point, the point, the digits
  // after it.
  const unsigned digits = digit_at >> negative;
  const auto whole = static_cast<unsigned>(std::countr_zero(~digits));
  const unsigned point = (point_at >> (negative + whole)) & 1;
  const unsigned fraction = static_cast<unsigned>(std::countr_zero(~(digits >> (whole + 1)))) & (0u - point);
  if (whole >= 8 || extent >= 16) return read_plain_number_out_of_line(begin, p, end, value);
  // Anything else among the field's digits and points (a second point, a
  // sign after the first), or no digit at all: not a plain number.
  if (negative + whole + point + fraction != extent || whole + fraction == 0) return nullptr;
  const char* q = p + extent;
  if (*q != ',' && *q != '\n' && *q != '\r') return nullptr;
  const char* first = p + negative;
  const __m128i whole_digits =
      _mm_and_si128(_mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + whole - 8)), zero),
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLastLanes + 8 + whole)));
  const __m128i fraction_digits =
      _mm_and_si128(_mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 16)), zero),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + fraction)));
  const __m128i groups = eight_digit_groups(whole_digits, fraction_digits);
  const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(groups));
  const auto f_high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(groups, 2)));
  const auto f_low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(groups, 3)));
  // At most 14 digits: below 2^53.
  const std::uint64_t m = w * kDigitPowers[fraction] + f_high * std::uint64_t{100000000} + f_low;
  const double v = static_cast<double>(m) / kExactPowers[fraction];
  value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) | std::uint64_t{negative} << 63);
  return q;
#else
  return read_plain_number_out_of_line(begin, p, end, value);
#endif
}

inline NumberRead read_number(std::string_view field, bool quoted, double& value) {
  const std::string_view s = trim_blanks(field);
  if (s.empty() || (!quoted && s == ".")) return NumberRead::Missing;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return NumberRead::NotANumber;
  }
  if (read_simple_decimal(first, last, value)) return NumberRead::Number;
  if (!quoted && missing_word(s) >= 0) return NumberRead::MissingWord;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return NumberRead::NotANumber;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = *first == '-';
    if (!underflows(std::string_view(first + (negative ? 1 : 0), last))) return NumberRead::TooLarge;
    value = negative ? -0.0 : 0.0;
    return NumberRead::TooSmall;
  }
  if (ec != std::errc()) return NumberRead::NotANumber;
  return std::isfinite(value) ? NumberRead::Number : NumberRead::NotFinite;
}

// The text of a field as a level: blanks at either end dropped, as the
// kernel's programs left-align and trim a formatted value (" a", "a" and
// "a " are one level, and the scoring code's LEFT(TRIM(PUT(...))) finds
// it); false when the field is missing.
inline bool read_text(std::string_view field, bool quoted, std::string_view& text) {
  text = trim_blanks(field);
  if (text.empty()) return false;
  return quoted || text != ".";
}

}  // namespace host::csv
