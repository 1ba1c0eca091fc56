/*
 * Holds the rarer paths of reading a field: quoted text, and the errors of an unquoted field.
 * read_field calls both and returns their result, so false means that the error is filled and
 * reading stops. read_quoted moves the cursor's line count as it passes line ends, and its
 * position once it has found the closing quote.
 */
#include "host/csv/records.h"

namespace host::csv {
namespace {

std::string nul_message(std::int64_t column) {
  return "a NUL byte at column " + std::to_string(column) + ": the file is binary or UTF-16 text, not CSV";
}

}  // namespace

[[gnu::noinline]] bool read_quoted(Cursor& c, std::int64_t index, Field& f, ErrorAt& error, std::size_t limit) {
  const char* data = c.data;
  const std::size_t n = c.n;
  const std::size_t start = c.p;
  // Kept because new_line changes the cursor's line and column base, while an unbalanced or
  // overlong field is reported where it opened.
  const std::int64_t open_line = c.line;
  const std::int64_t open_column = c.column_at(start);
  std::size_t q = start + 1;
  std::size_t piece = q;  // start of the text not yet copied to scratch
  bool escaped = false;
  std::size_t length = 0;
  for (;;) {
    if (q >= n) {
      error = {open_line, open_column, "unbalanced quote at column " + std::to_string(open_column)};
      return false;
    }
    const char ch = data[q];
    if (ch == '"') {
      if (q + 1 < n && data[q + 1] == '"') {
        if (!escaped) c.scratch.clear();
        escaped = true;
        // Copies up to and including the first quote of the pair and skips the second. For "a""b"
        // this appends a" and the b follows after the loop, giving a"b. Fields without doubled
        // quotes are never copied.
        c.scratch.append(data + piece, q + 1 - piece);
        q += 2;
        piece = q;
        ++length;
        continue;
      }
      break;
    }
    if (ch == '\n') {
      c.new_line(q + 1);
    } else if (ch == '\r' && (q + 1 >= n || data[q + 1] != '\n')) {
      // A CR before an LF is left for the LF to count, so a CR LF is one line.
      c.new_line(q + 1);
    } else if (ch == '\0') {
      error = {c.line, c.column_at(q), nul_message(c.column_at(q))};
      return false;
    }
    ++q;
    if (++length > limit) {
      error = {open_line, open_column,
               "field " + std::to_string(index) + " is longer than 32 KiB, or its quote is unbalanced", false,
               true};
      return false;
    }
  }
  if (escaped) {
    c.scratch.append(data + piece, q - piece);
    f.text = c.scratch;
  } else {
    f.text = std::string_view(data + start + 1, q - start - 1);
  }
  f.quoted = true;
  c.p = q + 1;
  // After the closing quote may come a comma, a line end or the end of the data; anything else is
  // refused.
  if (c.p < n && data[c.p] != ',' && !is_line_end(data[c.p])) {
    const std::int64_t column = c.column_at(c.p);
    error = {c.line, column,
             data[c.p] == '\0' ? nul_message(column)
                               : "text after a closing quote in field " + std::to_string(index) +
                                     " at column " + std::to_string(column)};
    return false;
  }
  return true;
}


[[gnu::noinline]] bool unquoted_error(const Cursor& c, std::int64_t index, std::size_t q, ErrorAt& error) {
  // A stop byte at q is tested first, so a field that is both too long and stopped by a quote or
  // NUL gets the error of that byte.
  if (q < c.n && c.data[q] == '"') {
    error = {c.line, c.column_at(q),
             "quote inside an unquoted field " + std::to_string(index) + " at column " +
                 std::to_string(c.column_at(q))};
  } else if (q < c.n && c.data[q] == '\0') {
    error = {c.line, c.column_at(q), nul_message(c.column_at(q))};
  } else {
    error = {c.line, c.column_at(c.p), "field " + std::to_string(index) + " is longer than 32 KiB", false, true};
  }
  return false;
}


}  // namespace host::csv
