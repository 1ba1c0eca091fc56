// A file read without a record per column: the header's names in one
// buffer and, for a file of one row, what each cell of it holds; for a file
// of more rows, on request, whether the reader reads every one of them
// without a refusal. A program refuses a file of one row (no tree grows on
// it), and a request whose names it refuses, and needs no more than this to
// say why: a file of a million columns and one row then takes a few times
// its size instead of the reader's few hundred bytes a column. The reading
// keeps the reader's rules and its order of checks for what it tells (the
// row's fields, their count, a file with no row); a file whose reading it
// does not tell as the reader would (a header the reader refuses, a row of
// many that it refuses, text read as text by request, a record or a file
// longer than it looks at) is left to the reader.
#pragma once

#include "host/csv.h"
#include "host/csv/sources.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::csv {

class FewRows {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // A cell of the row: a number, a missing value (empty, ".", a word of
  // missing values, inf or nan), or else a text of that many bytes (its
  // blanks at either end dropped; at most the field limit).
  static constexpr std::uint32_t kNumber = 0xFFFFFFFFu;
  static constexpr std::uint32_t kMissing = 0xFFFFFFFEu;

  std::size_t columns() const { return ends_.size(); }
  std::string_view name(std::size_t j) const {
    const std::size_t begin = j == 0 ? 0 : ends_[j - 1];
    return std::string_view(names_).substr(begin, ends_[j] - begin);
  }
  // The column spelled exactly so, or npos.
  std::size_t find(std::string_view name) const;
  // The rows: 1; for a file of more, 2 (two or more), or their count when
  // every row was read.
  std::int64_t rows() const { return rows_; }
  // Column j's cell of the row (a column read; kNumber for another).
  std::uint32_t cell(std::size_t j) const { return cells_.empty() ? kNumber : cells_[j]; }

 private:
  friend class FewRowsReader;
  std::string names_;               // every name, one after the other
  std::vector<std::uint32_t> ends_;  // per column: where its name ends in names_
  std::vector<std::uint32_t> by_name_;  // the columns in bytewise order of their names
  std::vector<std::uint32_t> cells_;
  std::int64_t rows_ = 0;
};

enum class FewRowsRead {
  Read,    // a header and one row, or more (see FewRows::rows)
  Failed,  // the reader would refuse the file: `error` says what it says
  Left,    // two rows or more, or a file left to the reader
};

// Reads the source as the reader would with these options (the columns it
// names read, the others stepped over): its header, and its row when it
// holds one; `every_row`: every row of a file of more, each checked as the
// reader reads it (Left for one it refuses).
FewRowsRead read_few_rows(ByteSource& source, std::string_view name, const CsvReadOptions& options, FewRows& file,
                          CsvError& error, bool every_row = false);
// The same of the file at `path`.
FewRowsRead read_few_rows(const std::string& path, const CsvReadOptions& options, FewRows& file, CsvError& error,
                          bool every_row = false);

}  // namespace host::csv
