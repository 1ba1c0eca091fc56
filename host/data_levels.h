// Levels and statistics of the loaded data set's columns, as the data
// component hands them to the engine through each variable's level record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/csv.h"
#include "platform/variable_node.h"

namespace host {

// The levels of one column read as a class variable: distinct values sorted
// (numerically for numbers, bytewise for text), the missing level first when
// the column has missing values, each with its formatted text blank-padded to
// the common width and its row count; and per row its level index.
struct ColumnLevels {
  std::vector<std::string> texts;         // formatted, padded to `width`
  std::vector<std::int64_t> values;       // the numbers when all are integers, else the indexes
  std::vector<std::int64_t> counts;       // rows per level
  std::vector<std::int32_t> row_level;    // per row
  bool has_missing_level = false;
  std::int32_t width = 1;
  // What the engine reads.
  std::vector<gx::LevelEntry> entries;
  gx::LevelRecord record{};
};

struct ColumnStats {
  gx::IntervalLevelRecord record{};  // min, max, mean, sample standard deviation
};

void build_levels(const CsvColumn& column, ColumnLevels& out);
void build_stats(const CsvColumn& column, ColumnStats& out);

}  // namespace host
