// The column builder: how the reader fills the private parts of a column
// (its cells, its row count and its sorted texts), which the column's users
// only read. The column's accessors are defined here too.
#pragma once

#include "host/csv.h"
#include "host/csv/column_part.h"

#include <cstdint>
#include <span>
#include <vector>

namespace host {

// Fills a column's private parts once its cells are read.
class CsvColumnBuilder {
 public:
  static CsvCells& cells(CsvColumn& c) { return c.cells_; }
  static void set_rows(CsvColumn& c, std::int64_t rows) { c.rows_ = rows; }
  // The distinct texts, sorted, into the column; the cells' codes (given in
  // the order of `texts`) become indexes of the sorted texts.
  // The shards' codes are read as (code in the shard << kShardBits) | shard;
  // ranks[shard][code] is the text's index among the sorted texts.
  static bool set_texts(CsvColumn& c, std::span<const csv::TextDict> shards,
                        std::span<std::vector<std::uint32_t>> ranks);
};

}  // namespace host
