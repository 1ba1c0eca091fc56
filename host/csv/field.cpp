#include "host/csv/field.h"

#include <algorithm>

namespace host::csv {
namespace {

constexpr std::size_t kExcerptBytes = 40;

}  // namespace

std::string excerpt(std::string_view s) {
  std::size_t n = s.size();
  if (n > kExcerptBytes) {
    n = kExcerptBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20u || c == 0x7Fu) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15u];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (n < s.size()) out += "...";
  return out;
}

bool underflows(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1 << 30);
    if (negative) exponent = -exponent;
  }
  // The decimal exponent of the first digit that is not zero.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
    if (mantissa[i] >= '1' && mantissa[i] <= '9') {
      lead = i < point ? static_cast<std::int64_t>(point - i) - 1 : static_cast<std::int64_t>(point) - static_cast<std::int64_t>(i);
      found = true;
    }
  }
  return lead + exponent < 0;
}


}  // namespace host::csv
