// Levels and statistics of the loaded data set's columns, as the data
// component hands them to the engine through each variable's level record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/csv.h"
#include "platform/variable_node.h"

namespace host {

// The widest formatted level an engine takes: every level of a column no
// wider than this is blank-padded to the column's width, as the engine reads
// level texts (and text cells) of that width. A wider column's levels are the
// column's own texts, unpadded: the engine refuses such a variable before it
// reads a level, and padding every level to one long value would cost the
// width for every level.
inline constexpr std::int32_t kPaddedLevelWidth = 200;

// The levels of one column read as a class variable, the missing level first
// when the column has missing values. Text columns: their distinct texts in
// bytewise order; the missing level is blank. Numeric columns: the numbers
// grouped by their label (the number formatted in 12 characters, as the
// engine tells levels apart), in numeric order; the missing level is ".".
// Every level text ends with a zero byte; reading the record's formatted width
// from any of them stays inside memory that the levels or the column own.
struct ColumnLevels {
  std::vector<std::int64_t> values;     // the numbers when all are integers, else the indexes
  std::vector<std::int64_t> counts;     // rows per level
  std::vector<std::int32_t> row_level;  // numeric columns: each row's level
  bool has_missing_level = false;
  bool text_column = false;
  std::int32_t width = 1;               // the longest level text (at least 1)
  std::vector<char> padded;             // the level texts, when padded
  // What the engine reads.
  std::vector<gx::LevelEntry> entries;
  gx::LevelRecord record{};

  std::int32_t level_count() const { return static_cast<std::int32_t>(entries.size()); }
  // A level's text without trailing blanks ("" for the missing level of a
  // text column).
  std::string_view text(std::int32_t level) const;
  // The level of a row.
  std::int32_t level_of(const CsvColumn& column, std::int64_t row) const {
    if (!text_column) return row_level[static_cast<std::size_t>(row)];
    const std::int32_t code = column.code(row);
    return code < 0 ? 0 : code + (has_missing_level ? 1 : 0);
  }
};

struct ColumnStats {
  // min, max, mean, sample standard deviation; the missing value for what
  // the column's values cannot give (all four without a value, the standard
  // deviation with one).
  gx::IntervalLevelRecord record{};
  std::int64_t count = 0;  // values that are not missing
};

// `file_numbers`: for a numeric column that holds a share of a file's rows,
// the whole file's distinct numbers (number_key bits), so that every share
// has the file's levels.
void build_levels(const CsvColumn& column, ColumnLevels& out, std::span<const std::uint64_t> file_numbers = {});
// The levels that distinct numbers (their number_key bits, 0 and -0 as
// one) make as a class variable: those of one label are one level.
std::int64_t number_level_count(std::span<const std::uint64_t> keys);
// The text of the level a number is in.
std::string number_level_label(double v);
void build_stats(const CsvColumn& column, ColumnStats& out);

}  // namespace host
