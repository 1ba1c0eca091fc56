// The fields of a run of a file's records as they stand in it: each field's
// value after CSV unquoting (doubled quotes read as one, blanks and line
// breaks kept) and whether it was quoted, for a program that copies them
// as they were. The records are read from the source a window at a time,
// so that a run of any length takes the memory of its longest records.
#pragma once

#include "host/csv/records.h"
#include "host/csv/row_bounds.h"
#include "host/csv/sources.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::csv {

struct RecordField {
  std::string_view value;
  bool quoted = false;
};

// A field value that a CSV writer must quote to keep it: one holding a
// comma, a quote, CR or LF; and one read from quotes that the reader takes
// for a missing value unquoted (".", NA, null, ...), so that it reads back
// as the text it was.
bool value_needs_quotes(std::string_view value, bool was_quoted);

// The most bytes write_field writes for a value.
inline std::size_t field_bytes_bound(std::string_view value) { return 2 * value.size() + 2; }

// Writes the value as a CSV field at `out` (room for field_bytes_bound):
// quoted, with its quotes doubled, when value_needs_quotes. The end of it.
char* write_field(char* out, std::string_view value, bool was_quoted);

// The refusal of a field that is not UTF-8 text, in column `name`.
std::string not_utf8_message(std::string_view name, std::string_view value);

// The fields of a plain record (see RecordFields::Record): its bytes
// between commas.
void split_plain(std::string_view record, std::vector<RecordField>& fields);

class RecordFields {
 public:
  explicit RecordFields(ByteSource& source) : source_(source) {}
  // Reads the records that start at byte `begin` of the source, which lies
  // on line `line` of the file, from here on (the window's memory stays).
  void start_at(std::int64_t begin, std::int64_t line);

  // A record: whether it is plain (no quote, no CR), so that its fields are
  // its bytes between commas, each its own value, none needing quotes; and
  // then its bytes without the line end (empty when it is not plain).
  struct Record {
    std::string_view text;
    bool plain = false;
    std::int64_t line = 0;  // of the file, where it starts
  };

  // The next record (valid until the next call) and, unless it is plain
  // and `plain_fields` is false, its fields; false when there is none whole
  // or the source cannot be read.
  bool next(Record& record, std::vector<RecordField>& fields, bool plain_fields = true);

 private:
  // Reads more of the source behind the bytes not yet taken; false at its
  // end or when it cannot be read.
  bool read_more();
  // Takes the record at pos_ when it is plain and its line end lies in the
  // window; false otherwise.
  bool take_plain(Record& record, std::vector<RecordField>& fields, bool plain_fields);
  // Parses the record at pos_ into fields; false when the window ends in
  // it (or it is no record).
  bool parse(Record& record, std::vector<RecordField>& fields, std::int64_t& lines);

  ByteSource& source_;
  std::int64_t offset_ = 0;  // of the byte after the window's bytes
  std::int64_t line_ = 1;
  std::vector<char> window_;
  std::size_t pos_ = 0;   // the next record's first byte in the window
  std::size_t have_ = 0;  // bytes in the window
  std::string values_;    // the current record's values, one after the other
  std::vector<std::size_t> ends_;  // where each of them ends in values_
  Cursor cursor_{nullptr, 0};
};

}  // namespace host::csv
