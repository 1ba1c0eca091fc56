/*
 * Checks text for UTF-8, tells numbers too small for a double from those too large, and words the
 * messages about fields, missing values and separators. utf8_sequence is the base: invalid_utf8_at
 * steps through a text with it, and excerpt uses it to choose between copying a character and
 * escaping a byte. The field refusals pass column names and contents through excerpt, which keeps
 * them short and printable. No state is kept between calls.
 */
#include "host/csv/field.h"

#include "host/csv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace host::csv {
namespace {

// Counts bytes taken from the input, not written: 40 control bytes become 160 characters of \xNN.
constexpr std::size_t kExcerptBytes = 40;

}  // namespace

// The caller must keep at below s.size(), as the first byte is read unchecked.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char c = byte(0);
  if (c < 0x80u) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80u, high = 0xBFu;  // the second byte's range
  if (c >= 0xC2u && c <= 0xDFu) {
    length = 2;
  } else if (c >= 0xE0u && c <= 0xEFu) {
    length = 3;
    if (c == 0xE0u) low = 0xA0u;   // no overlong form
    if (c == 0xEDu) high = 0x9Fu;  // no surrogate
  } else if (c >= 0xF0u && c <= 0xF4u) {
    length = 4;
    if (c == 0xF0u) low = 0x90u;   // no overlong form
    if (c == 0xF4u) high = 0x8Fu;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first, so that byte(1) is not read past the end: a lone 0xC3 as last
  // byte gives 0 here.
  if (s.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0u) != 0x80u) return 0;
  }
  return length;
}

std::size_t invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set high bit means some byte is not ASCII; the loop then advances one character and
      // tries eight bytes again.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string excerpt(std::string_view s) {
  std::size_t n = s.size();
  if (n > kExcerptBytes) {
    // s[n] is the first byte left out. While it is a continuation byte the cut moves back: a
    // two-byte character at bytes 39 and 40 gives n = 39.
    n = kExcerptBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;
  }
  std::string out;
  auto hex = [&out](unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15u];
  };
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t length = utf8_sequence(s.substr(0, n), i);
    if (c < 0x20u || c == 0x7Fu || length == 0) {
      hex(c);  // a control byte, or a byte of no UTF-8 character
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length;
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
    // The cap at 2^30 keeps a long exponent from overflowing; only digits may stand here.
    for (; i < s.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1 << 30);
    if (negative) exponent = -exponent;
  }
  // The decimal exponent of the first digit that is not zero.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
    if (mantissa[i] >= '1' && mantissa[i] <= '9') {
      // "123.4" has point 3 and i 0, giving 2; "0.004" has point 1 and i 4, giving -3.
      lead = i < point ? static_cast<std::int64_t>(point - i) - 1 : static_cast<std::int64_t>(point) - static_cast<std::int64_t>(i);
      found = true;
    }
  }
  // The sign suffices because the number is known to be out of range, far from 1: "0.001e-400"
  // gives -403, "12e400" gives 401.
  return lead + exponent < 0;
}

std::string too_long_field(std::string_view column, bool quoted) {
  return "column " + excerpt(column) + ": a field longer than 32 KiB, the most a field of a column " +
         "read may hold" + (quoted ? " (or a quote that is not closed)" : "");
}

std::string not_utf8_field(std::string_view column, std::string_view text) {
  return "column " + excerpt(column) + ": \"" + excerpt(text) + "\" is not UTF-8 text (the file is read as UTF-8)";
}

}  // namespace host::csv

namespace host {

std::string missing_word_list(std::uint32_t words) {
  std::vector<std::string_view> met;
  for (std::size_t k = 0; k < csv::kMissingWordCount; ++k) {
    // Bit k of words stands for kMissingWords[k], so the list follows the table's order.
    if ((words >> k & 1u) != 0) met.push_back(csv::kMissingWords[k]);
  }
  std::string list;
  for (std::size_t i = 0; i < met.size(); ++i) {
    // With words = 11 (bits 0, 1 and 3) the list reads "NA, N/A or null".
    if (i > 0) list += i + 1 == met.size() ? " or " : ", ";
    list += met[i];
  }
  return list;
}

std::string semicolon_hint(const std::vector<std::string>& header) {
  // Two or more names mean that commas did separate the header, so there is no hint.
  if (header.size() != 1) return {};
  // A spreadsheet's "text (tab delimited)" export.
  if (header[0].find('\t') != std::string::npos) {
    return "; the file looks separated by tabs (a spreadsheet's tab-delimited text), but only commas separate "
           "fields: save it as CSV";
  }
  if (header[0].find(';') == std::string::npos) return {};
  return "; the file looks separated by semicolons, but only commas separate fields (and numbers take a "
         "decimal point)";
}

}  // namespace host
