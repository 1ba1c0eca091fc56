/*
 * Cuts a byte source into records through a sliding window, and writes single fields back out with
 * quotes where needed. For each record, next tries the cheap line cut of take_plain, then the full
 * parse, and reads more bytes only when both decline. Neither moves pos_ until it succeeds, so a
 * record cut by the window's end is tried again from its start. Plain text points into the window
 * and parsed values into values_, so both last only until the next call.
 */
#include "host/csv/record_fields.h"

#include <algorithm>
#include <cstring>

namespace host::csv {
namespace {

// Bytes read from the source at a time.
constexpr std::size_t kWindowBytes = std::size_t{1} << 20;

}  // namespace

// A value that was quoted and trims to a dot or a missing word keeps its quotes, while the same
// text unquoted stays bare.
bool value_needs_quotes(std::string_view value, bool was_quoted) {
  if (value.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  if (!was_quoted) return false;
  const std::string_view t = trim_blanks(value);
  return t == "." || missing_word(t) >= 0;
}

// The caller provides the room, at most twice the value's size plus two: a"b becomes "a""b", six
// bytes from three.
char* write_field(char* out, std::string_view value, bool was_quoted) {
  if (!value_needs_quotes(value, was_quoted)) {
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    return out + value.size();
  }
  *out++ = '"';
  for (const char c : value) {
    *out++ = c;
    if (c == '"') *out++ = '"';
  }
  *out++ = '"';
  return out;
}

std::string not_utf8_message(std::string_view name, std::string_view value) {
  return "column " + excerpt(name) + ": \"" + excerpt(value) + "\" is not UTF-8 text (the file is read as UTF-8)";
}

// Empty fields are kept: "a,,b" gives three, "a," gives two, and an empty record gives one.
void split_plain(std::string_view record, std::vector<RecordField>& fields) {
  fields.clear();
  for (std::size_t at = 0;;) {
    const std::size_t comma = record.find(',', at);
    fields.push_back({record.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at), false});
    if (comma == std::string_view::npos) return;
    at = comma + 1;
  }
}

void RecordFields::start_at(std::int64_t begin, std::int64_t line) {
  offset_ = begin;
  line_ = line;
  pos_ = 0;
  have_ = 0;
}

bool RecordFields::next(Record& record, std::vector<RecordField>& fields, bool plain_fields) {
  for (;;) {
    if (pos_ < have_ && take_plain(record, fields, plain_fields)) {
      record.line = line_++;
      return true;
    }
    std::int64_t lines = 0;
    if (pos_ < have_ && parse(record, fields, lines)) {
      record.line = line_;
      line_ += lines;
      return true;
    }
    // False covers both the source's end and a failed read; unconsumed bytes stay at pos_.
    if (!read_more()) return false;
  }
}

bool RecordFields::take_plain(Record& record, std::vector<RecordField>& fields, bool plain_fields) {
  const char* start = window_.data() + pos_;
  const void* lf = std::memchr(start, '\n', have_ - pos_);
  // A last line without a line feed is left to parse.
  if (lf == nullptr) return false;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
  const std::size_t n = end > 0 && start[end - 1] == '\r' ? end - 1 : end;  // a CR LF ends it
  if (std::memchr(start, '"', n) != nullptr || std::memchr(start, '\r', n) != nullptr) return false;
  record.text = std::string_view(start, n);
  record.plain = true;
  pos_ += end + 1;
  fields.clear();
  if (plain_fields) split_plain(record.text, fields);
  return true;
}

bool RecordFields::read_more() {
  const std::int64_t size = source_.size();
  if (offset_ >= size) return false;
  // The start of a record the window cut goes to the front.
  if (pos_ > 0) {
    std::memmove(window_.data(), window_.data() + pos_, have_ - pos_);
    have_ -= pos_;
    pos_ = 0;
  }
  // Only a record that fills the whole window makes it grow, from 1 MiB to 2 MiB and so on.
  if (have_ == window_.size()) window_.resize(std::max(kWindowBytes, 2 * window_.size()));
  const auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(window_.size() - have_), size - offset_));
  if (!read_exact(source_, offset_, window_.data() + have_, want)) return false;
  have_ += want;
  offset_ += static_cast<std::int64_t>(want);
  return true;
}

bool RecordFields::parse(Record& record, std::vector<RecordField>& fields, std::int64_t& lines) {
  const bool at_end = offset_ >= source_.size();
  Cursor& c = cursor_;
  c.data = window_.data();
  c.n = have_;
  c.p = pos_;
  c.line = 0;
  c.line_start = pos_;
  values_.clear();
  fields.clear();
  std::vector<std::size_t>& ends = ends_;
  ends.clear();
  for (std::int64_t index = 1;; ++index) {
    Field f;
    ErrorAt error;
    if (!read_field(c, index, f, error)) return false;  // cut by the window's end, or no field
    values_ += f.text;
    ends.push_back(values_.size());
    fields.push_back({{}, f.quoted});
    if (c.p >= have_) {
      if (!at_end) return false;  // the field may go on
      break;
    }
    if (window_[c.p] == ',') {
      ++c.p;
      continue;
    }
    // Ending the record here would leave a following line feed to start the next one.
    if (window_[c.p] == '\r' && c.p + 1 >= have_ && !at_end) return false;  // perhaps half of a CR LF
    next_in_record(c);
    break;
  }
  std::size_t from = 0;
  // The views are set only now because appending to values_ can move its bytes; ends of 2, 2 and 5
  // give lengths 2, 0 and 3.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].value = std::string_view(values_).substr(from, ends[i] - from);
    from = ends[i];
  }
  lines = c.line;
  record.text = {};
  record.plain = false;
  pos_ = c.p;
  return true;
}

}  // namespace host::csv
