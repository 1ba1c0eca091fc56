// Record parsing: a cursor over whole records that reads one field at a
// time and steps from field to field and record to record, counting lines.
// A field is quoted (doubled quotes inside stand for one, line ends inside
// are part of it) or unquoted (no quote, no line end, no NUL byte); either
// holds at most 32 KiB in a column read. A field that breaks these rules stops the reading
// with an error that names the field, its line and its column. Reading an
// unquoted field and stepping on run once a cell, so they are inline here;
// the quoted field and the errors are out of line.
#pragma once

#include "host/csv.h"
#include "host/csv/field.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host::csv {

// What is wrong with a record, and where.
struct ErrorAt {
  std::int64_t line = 0;    // from the start of the chunk, 0 for its first line
  std::int64_t column = 0;  // 1-based byte in the line; 0 when not told
  std::string message;
  bool out_of_memory = false;  // the columns needed more memory than there was
  bool too_long = false;       // a field longer than its limit
};

// The limit of a field of a column that is not read: none but the record's.
inline constexpr std::size_t kNoFieldLimit = static_cast<std::size_t>(-1);

// A cursor over whole records, counting line ends (LF, CR LF, a lone CR).
struct Cursor {
  const char* data;
  std::size_t n;
  std::size_t p = 0;
  std::int64_t line = 0;
  std::size_t line_start = 0;
  std::string scratch;

  std::int64_t column_at(std::size_t pos) const { return static_cast<std::int64_t>(pos - line_start) + 1; }
  void new_line(std::size_t next) {
    ++line;
    line_start = next;
  }
};

// One field as read: its text lies in the input, or in the cursor's scratch
// when it held doubled quotes (valid until the next quoted field).
struct Field {
  std::string_view text;
  bool quoted = false;
  std::int64_t line = 0;  // the line the field starts on
};

// The bytes that end an unquoted field or are not allowed in one.
constexpr std::array<bool, 256> make_stops() {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>('\n')] = true;
  t[static_cast<unsigned char>('\r')] = true;
  t[static_cast<unsigned char>('"')] = true;
  t[0] = true;
  return t;
}
inline constexpr std::array<bool, 256> kStops = make_stops();

// A quoted field at the cursor (see read_field).
[[gnu::noinline]] bool read_quoted(Cursor& c, std::int64_t index, Field& f, ErrorAt& error, std::size_t limit);

// The error of an unquoted field that holds a quote or a NUL byte at q, or
// is longer than its limit.
[[gnu::noinline]] bool unquoted_error(const Cursor& c, std::int64_t index, std::size_t q, ErrorAt& error);

// The first byte at or after q that ends an unquoted field or is not
// allowed in one (comma, line end, quote, NUL), or n.
inline std::size_t unquoted_end(const char* data, std::size_t q, std::size_t n) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i nul = _mm_setzero_si128();
  for (; q + 16 <= n; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, quote)),
                                  _mm_cmpeq_epi8(v, nul)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return q + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  while (q < n && !kStops[static_cast<unsigned char>(data[q])]) ++q;
  return q;
}

// Reads the field at the cursor (number `index`, 1-based) of at most
// `limit` bytes (a field of a column not read has none but the record's);
// false with the error filled. Leaves the cursor on the byte after the
// field.
inline bool read_field(Cursor& c, std::int64_t index, Field& f, ErrorAt& error,
                       std::size_t limit = kCsvMaxField) {
  f.line = c.line;
  const std::size_t start = c.p;
  const char* data = c.data;
  if (start < c.n && data[start] == '"') return read_quoted(c, index, f, error, limit);
  const std::size_t q = unquoted_end(data, start, c.n);
  if ((q < c.n && (data[q] == '"' || data[q] == '\0')) || q - start > limit) {
    return unquoted_error(c, index, q, error);
  }
  f.text = std::string_view(data + start, q - start);
  f.quoted = false;
  c.p = q;
  return true;
}

// After a field: true when another field of the record follows (the comma
// is passed); else the record's line end (if any) is passed.
inline bool next_in_record(Cursor& c) {
  if (c.p < c.n && c.data[c.p] == ',') {
    ++c.p;
    return true;
  }
  if (c.p < c.n) {
    c.p += c.data[c.p] == '\r' && c.p + 1 < c.n && c.data[c.p + 1] == '\n' ? 2 : 1;
    c.new_line(c.p);
  }
  return false;
}

}  // namespace host::csv
