// Rows of fixed-layout cells written as CSV (RFC 4180, UTF-8): a header of
// the column names, then one record per row, each ended by CRLF.
//
// Cells by their ColumnType: a number (8 bytes) in the shortest text that
// reads back to the same double, a missing number (or any other NaN) as an
// empty field; 8-bit text as its bytes and UTF-16 text as UTF-8 (a lone
// surrogate as U+FFFD), both without trailing blanks. A field holding a
// comma, a quote, CR or LF is quoted, its quotes doubled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/variable_node.h"

namespace host {

// One column of a row: its name (UTF-16), ColumnType, and the byte offset
// and width of its cell; `repeats`: a number column of few values that
// recur from row to row (node numbers, predicted values), whose texts a
// writer given CsvNumberTexts keeps.
struct CsvCell {
  std::u16string name;
  std::uint32_t type = gx::COLUMN_TYPE_DOUBLE;
  std::size_t offset = 0;
  std::size_t width = 8;
  bool repeats = false;
};

// The texts of the numbers of repeating columns that one thread wrote
// lately: a value whose text is kept is copied, not formatted again. A
// fixed table of slots, each value in the one its bits name.
class CsvNumberTexts {
 public:
  // The value's text at `out` (room for 32 bytes); the end of it.
  char* write(double value, char* out);

 private:
  struct Slot {
    std::uint64_t bits = 0;
    std::uint8_t length = 0;  // 0: empty (no number's text is empty)
    char text[31] = {};
  };
  static constexpr std::size_t kSlots = 1024;  // a power of two
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// The cells of column records in the dictionary layout (name, data_type,
// width, row_offset).
std::vector<CsvCell> csv_cells_of(const gx::VariableNode* const* columns, std::size_t count);

class CsvWriter {
 public:
  explicit CsvWriter(std::vector<CsvCell> cells);

  // Whether every cell is of a known type (numbers 8 bytes wide, texts at
  // least one unit) and lies within a row of that many bytes.
  bool fits(std::size_t row_width) const;

  // The most bytes one record (header or row) can take, CRLF included.
  std::size_t max_record_bytes() const { return max_record_; }

  // Write one record at `out`, which has room for max_record_bytes(), and
  // return the end of what was written.
  char* write_header(char* out) const;
  // `texts`, when given, keeps the texts of the repeating columns.
  char* write_row(const std::uint8_t* row, char* out, CsvNumberTexts* texts = nullptr) const;

  // The same, appended to a string.
  void append_header(std::string& out) const;
  void append_row(const std::uint8_t* row, std::string& out) const;

  const std::vector<CsvCell>& cells() const { return cells_; }

 private:
  std::vector<CsvCell> cells_;
  std::vector<std::string> names_;  // each header field, quoted when it needs it
  std::size_t max_record_ = 0;
};

// A CSV file written through a buffer: the header when opened, rows as
// they come, everything flushed and the file closed by close() (or, when
// it was never called, by the destructor).
class CsvFile {
 public:
  explicit CsvFile(CsvWriter writer);
  ~CsvFile();
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  // False when the file cannot be made or the header cannot be written.
  bool open(const std::string& path);
  // `count` rows of `row_width` bytes each.
  bool write_rows(const std::uint8_t* rows, std::size_t count, std::size_t row_width);
  // Flushes and closes; false when anything written since open was lost.
  bool close();

 private:
  bool flush();

  CsvWriter writer_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace host
