// printf-style formatting of UTF-16 formats, and the one double format.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "host/internal.h"

namespace host {

std::size_t widen_into(std::string_view text, char16_t* out, std::size_t capacity) {
  // UTF-8 to UTF-16; invalid bytes are taken as Latin-1. Returns the units
  // the whole text needs; at most `capacity` of them are written.
  std::size_t units = 0;
  // Counts every unit but stores only those within capacity, so a null buffer with capacity 0 just
  // measures the text.
  auto put = [&](std::uint32_t unit) {
    if (units < capacity) out[units] = static_cast<char16_t>(unit);
    ++units;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      put(c);
      ++i;
      continue;
    }
    std::uint32_t code = c;
    std::size_t extra = 0;
    // Bytes that cannot start a sequence (stray continuation bytes, 0xC0, 0xC1, and 0xF5 upwards)
    // match no range, keep extra at 0 and so count as invalid.
    if (c >= 0xF0 && c < 0xF5) {
      code = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0 && c < 0xF0) {
      code = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC2 && c < 0xE0) {
      code = c & 0x1F;
      extra = 1;
    }
    bool valid = extra > 0;
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        valid = false;
      } else {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
    }
    // Only the first byte is consumed, and the next is examined afresh: C3 41 gives U+00C3 and
    // then "A".
    if (!valid) {
      put(c);
      ++i;
      continue;
    }
    // Above U+FFFF the code is split into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
    // upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
    i += 1 + extra;
  }
  return units;
}

std::u16string widen(std::string_view text) {
  // The first pass measures and the second fills, so the string is allocated once at its exact
  // size.
  std::u16string out(widen_into(text, nullptr, 0), u'\0');
  widen_into(text, out.data(), out.size());
  return out;
}

namespace {

// UTF-16 to UTF-8; a surrogate without its partner is written as its own
// three bytes, or as U+FFFD when `replace` is set.
std::string utf8_of(std::u16string_view text, bool replace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    // Only a high surrogate directly followed by a low one is joined; D83D DE00 becomes U+1F600
    // again. The extra step of i below consumes the low half.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (replace && c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string narrow(std::u16string_view text) { return utf8_of(text, false); }

std::string utf8_replacing(std::u16string_view text) { return utf8_of(text, true); }

namespace {

std::size_t wide_strlen(const char16_t* s) {
  std::size_t n = 0;
  while (s[n] != 0) {
    ++n;
  }
  return n;
}

// Width counts UTF-16 units and is a minimum: longer text is not cut. Padding is always blanks,
// and a width of -1 (none given) pads nothing.
void pad_and_append(std::u16string& out, std::u16string piece, int width, bool left) {
  if (width > 0 && static_cast<int>(piece.size()) < width) {
    std::u16string pad(static_cast<std::size_t>(width) - piece.size(), u' ');
    piece = left ? piece + pad : pad + piece;
  }
  out += piece;
}

}  // namespace

namespace {

// Formats, and when `collected` is given also keeps every argument read.
std::u16string format_impl(const char16_t* format, std::int64_t length, va_list args_in,
                           std::vector<PostArgument>* collected) {
  std::u16string out;
  if (format == nullptr) {
    return out;
  }
  va_list args;
  // Reading goes through a copy, so this function does not advance the caller's list.
  va_copy(args, args_in);
  // Any length of 0 or below means the format is zero-terminated.
  const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : wide_strlen(format);
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = format[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    // %[flags][width][.precision][length]conversion
    std::string spec = "%";
    bool left = false;
    std::size_t j = i + 1;
    // A leading 0 is taken here as a flag, not as part of the width: "%05d" leaves "%0" in spec
    // and reads 5 as the width.
    while (j < n && std::u16string_view(u"-+ #0").find(format[j]) != std::u16string_view::npos) {
      left |= format[j] == u'-';
      spec.push_back(static_cast<char>(format[j++]));
    }
    int width = -1;
    if (j < n && format[j] == u'*') {
      width = va_arg(args, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++j;
    } else {
      while (j < n && format[j] >= u'0' && format[j] <= u'9') {
        // The -1 that stands for no width counts as 0 at the first digit. Capping after each digit
        // keeps a long run of digits from overflowing the int.
        width = (width < 0 ? 0 : width) * 10 + (format[j++] - u'0');
        if (width > 4096) {
          width = 4096;
        }
      }
    }
    // -1 means no precision, while a dot without digits means 0. A negative value from * stays
    // negative, and the tests for >= 0 below then treat it as none.
    int precision = -1;
    if (j < n && format[j] == u'.') {
      ++j;
      precision = 0;
      if (j < n && format[j] == u'*') {
        precision = va_arg(args, int);
        ++j;
      } else {
        while (j < n && format[j] >= u'0' && format[j] <= u'9') {
          precision = precision * 10 + (format[j++] - u'0');
          if (precision > 4096) {
            precision = 4096;
          }
        }
      }
    }
    std::string lenmod;
    while (j < n && std::u16string_view(u"hljztL").find(format[j]) != std::u16string_view::npos) {
      lenmod.push_back(static_cast<char>(format[j++]));
    }
    // The format ended inside a conversion: what was read of it is dropped, and the text formed so
    // far is returned.
    if (j >= n) {
      break;
    }
    const char16_t conv = format[j];
    // Moves to the conversion character, which the loop's own increment then steps past.
    i = j;
    char buf[512];
    // Called once per converted argument, in format order. Widths and precisions read through *
    // are consumed but not kept.
    auto keep = [&](PostArgument a) {
      if (collected != nullptr) {
        collected->push_back(std::move(a));
      }
    };
    // Rebuilds an 8-bit format for snprintf with any * already replaced by its value: "%0*lld"
    // with a width of 8 becomes "%08lld". The C++ type of value selects the kind kept, so callers
    // must pass the type that mod and the conversion expect.
    auto numeric = [&](auto value, const char* mod) {
      using V = decltype(value);
      if constexpr (std::is_floating_point_v<V>) {
        keep({'d', 0, 0, static_cast<double>(value), {}});
      } else if constexpr (std::is_signed_v<V>) {
        keep({'i', static_cast<std::int64_t>(value), 0, 0.0, {}});
      } else {
        keep({'u', 0, static_cast<std::uint64_t>(value), 0.0, {}});
      }
      std::string f = spec;
      if (width >= 0) {
        f += std::to_string(width);
      }
      if (precision >= 0) {
        f += "." + std::to_string(precision);
      }
      f += mod;
      f.push_back(static_cast<char>(conv));
      std::snprintf(buf, sizeof buf, f.c_str(), value);
      out += widen(buf);
    };
    switch (conv) {
      case u'%':
        out.push_back(u'%');
        break;
      case u'd':
      case u'i':
        // These modifiers all read 64 bits and are passed on as "ll". Arguments for h and hh
        // arrive promoted to int, so they take the other branch.
        if (lenmod == "ll" || lenmod == "j" || lenmod == "l" || lenmod == "z" || lenmod == "t") {
          numeric(va_arg(args, long long), "ll");
        } else {
          numeric(va_arg(args, int), "");
        }
        break;
      case u'u':
      case u'o':
      case u'x':
      case u'X':
        if (lenmod == "ll" || lenmod == "j" || lenmod == "l" || lenmod == "z" || lenmod == "t") {
          numeric(va_arg(args, unsigned long long), "ll");
        } else {
          numeric(va_arg(args, unsigned int), "");
        }
        break;
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
        if (lenmod == "L") {
          // Must be read as long double to keep the argument list in step, then is narrowed to
          // double, the only floating type a PostArgument holds.
          numeric(static_cast<double>(va_arg(args, long double)), "");
        } else {
          numeric(va_arg(args, double), "");
        }
        break;
      case u'c': {
        const int c = va_arg(args, int);
        keep({'u', 0, static_cast<std::uint64_t>(c), 0.0, {}});
        pad_and_append(out, std::u16string(1, static_cast<char16_t>(c)), width, left);
        break;
      }
      case u'p': {
        void* p = va_arg(args, void*);
        keep({'p', 0, reinterpret_cast<std::uintptr_t>(p), 0.0, {}});
        std::snprintf(buf, sizeof buf, "%p", p);
        pad_and_append(out, widen(buf), width, left);
        break;
      }
      case u's':
      case u'S': {
        // In UTF-16 formats %s, %ls and %S take UTF-16 text; %hs takes 8-bit text.
        if (conv == u's' && lenmod == "h") {
          const char* s = va_arg(args, const char*);
          // A null 8-bit text prints as "(null)", whereas a null UTF-16 text below prints as
          // nothing.
          std::string_view v = s == nullptr ? "(null)" : s;
          // Here precision counts bytes, before widening; for UTF-16 text it counts units.
          if (precision >= 0 && static_cast<std::size_t>(precision) < v.size()) {
            v = v.substr(0, static_cast<std::size_t>(precision));
          }
          keep({'t', 0, 0, 0.0, widen(v)});
          pad_and_append(out, widen(v), width, left);
          break;
        }
        const char16_t* s = va_arg(args, const char16_t*);
        std::u16string piece;
        if (s != nullptr) {
          std::size_t len = 0;
          // The precision is tested before the unit is read, so text without a terminator is valid
          // when a precision bounds it.
          while ((precision < 0 || len < static_cast<std::size_t>(precision)) && s[len] != 0) {
            ++len;
          }
          piece.assign(s, len);
        }
        // The kept text is already cut to the precision but not padded to the width.
        keep({'t', 0, 0, 0.0, piece});
        pad_and_append(out, piece, width, left);
        break;
      }
      default:
        // Unknown conversion: keep it as written.
        out.push_back(u'%');
        // Flags, width and modifiers are not repeated: "%5y" comes out as "%y". No argument is
        // read for the conversion itself, since its type is unknown.
        out.push_back(conv);
        break;
    }
  }
  va_end(args);
  return out;
}

}  // namespace

std::u16string format_wide(const char16_t* format, std::int64_t length, va_list args) {
  return format_impl(format, length, args, nullptr);
}

std::vector<PostArgument> format_arguments(const char16_t* format, std::int64_t length,
                                           va_list args) {
  // Runs the full formatter and discards its text, so arguments are read with the same types and
  // in the same order as when the format is printed.
  std::vector<PostArgument> collected;
  format_impl(format, length, args, &collected);
  return collected;
}

// Writes no terminator, and out_length receives the units written, not the units needed. Six units
// into a capacity of 4 write 4, report 4 and answer GX_TEXT_CUT. A null buffer reports 0 and
// answers GX_TEXT_CUT unless the text is empty; a negative capacity counts as 0.
GxStatus write_text(const std::u16string& text, char16_t* buffer, std::int64_t capacity,
                    std::int64_t* out_length) {
  const std::int64_t room = capacity < 0 ? 0 : capacity;
  const auto size = static_cast<std::int64_t>(text.size());
  const std::int64_t n = size < room ? size : room;
  if (buffer != nullptr && n > 0) {
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(n) * sizeof(char16_t));
  }
  if (out_length != nullptr) {
    *out_length = buffer == nullptr ? 0 : n;
  }
  return size > room || buffer == nullptr ? (size == 0 ? GX_OK : GX_TEXT_CUT) : GX_OK;
}

// Returns the length and writes no terminator. The buffer needs kDoubleTextBytes whatever the
// width, because candidates are written to it in full before their length is compared with the
// width.
std::size_t format_double_into(double value, int width, char* out) {
  width = std::clamp(width, 1, 32);
  auto copy = [out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
  };
  if (std::isnan(value)) {
    return copy(".");
  }
  if (std::isinf(value)) {
    return copy(value > 0 ? "Inf" : "-Inf");
  }
  // The shortest text that reads back as the same double, when it fits the
  // width; otherwise the most significant digits that fit.
  const auto result = std::to_chars(out, out + kDoubleTextBytes, value);
  if (result.ptr - out <= width) {
    return static_cast<std::size_t>(result.ptr - out);
  }
  // to_chars with a precision writes what "%.*g" writes, without the
  // locale and stream machinery of printf. A text that fits the width has
  // at most `width` significant digits, and rounding to that many gives the
  // same text as any larger precision that fits, so the search starts there.
  for (int digits = std::min(16, width); digits >= 1; --digits) {
    const auto cut = std::to_chars(out, out + kDoubleTextBytes, value,
                                   std::chars_format::general, digits);
    if (cut.ptr - out <= width) {
      return static_cast<std::size_t>(cut.ptr - out);
    }
  }
  // Not even one digit fits, as for -5 at width 1, so the field is filled with asterisks rather
  // than showing a wrong number.
  std::memset(out, '*', static_cast<std::size_t>(width));
  return static_cast<std::size_t>(width);
}

std::string format_double(double value, int width) {
  char text[kDoubleTextBytes];
  // The length must be passed along, since the buffer holds no terminator.
  return std::string(text, format_double_into(value, width, text));
}

}  // namespace host
