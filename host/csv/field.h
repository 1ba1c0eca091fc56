// Reading one field: the blanks around it, its value as a number (or why it
// is none) and as a level text, and its value shortened for a message. A
// field is missing when it is empty, all blanks, or an unquoted ".". A number
// may have blanks around it and a leading "+"; one too small for a double
// reads as 0, one too large or not finite is no number. A level text drops
// its trailing blanks. The conversions run once a cell, so they are inline
// here.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace host::csv {

inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

inline std::string_view trim_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

inline std::string_view trim_trailing_blanks(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && s[e - 1] == ' ') --e;
  return s.substr(0, e);
}

// A value for a message: at most 40 bytes (never cutting a UTF-8 sequence),
// control bytes written as \xNN.
std::string excerpt(std::string_view s);

enum class NumberRead { Number, Missing, NotANumber, NotFinite, TooLarge };

// Whether a decimal number text (sign removed) that is out of range for a
// double is too small rather than too large.
bool underflows(std::string_view s);

inline constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common case of a decimal number, [-]digits[.digits][e[+-]digits] whose
// digits make an integer of at most 2^53 and whose power of ten is at most
// 22 either way: both are exact doubles, so that one multiplication or
// division rounds the number correctly. False (nothing decided) otherwise.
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
  if (p != end || m > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  const double v = static_cast<double>(m);
  value = exponent < 0 ? v / kExactPowers[-exponent] : v * kExactPowers[exponent];
  if (negative) value = -value;
  return true;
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
  const auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return NumberRead::NotANumber;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = *first == '-';
    if (!underflows(std::string_view(first + (negative ? 1 : 0), last))) return NumberRead::TooLarge;
    value = negative ? -0.0 : 0.0;
    return NumberRead::Number;
  }
  if (ec != std::errc()) return NumberRead::NotANumber;
  return std::isfinite(value) ? NumberRead::Number : NumberRead::NotFinite;
}

// The text of a field as a level: trailing blanks dropped; false when the
// field is missing.
inline bool read_text(std::string_view field, bool quoted, std::string_view& text) {
  text = trim_trailing_blanks(field);
  if (text.empty()) return false;
  return quoted || trim_blanks(text) != ".";
}

}  // namespace host::csv
