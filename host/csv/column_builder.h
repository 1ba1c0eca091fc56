// The column builder: how the reader fills the private parts of a column
// (its cells, its row count and its sorted texts), which the column's users
// only read. The column's accessors are defined here too.
#pragma once

#include "host/csv.h"
#include "host/csv/column_part.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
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
  // The column's texts become `texts` (sorted, none longer than the
  // column's width), and each cell's index i becomes map[i].
  static void replace_texts(CsvColumn& c, std::span<const std::string> texts,
                            std::span<const std::uint32_t> map);
  // A column of numbers becomes the same rows read as text: `from` (of as
  // many rows) gives its texts, width, counts and every cell's code.
  static void take_texts(CsvColumn& into, const CsvColumn& from);
  // Per distinct text of a text column: whether it reads as a number.
  static std::vector<bool> texts_that_are_numbers(const CsvColumn& c);
  // The cells of a text column whose text reads as a number.
  static std::int64_t count_number_cells(const CsvColumn& c);
  // Each text cell's code becomes new_code(code); missing cells stay so.
  template <typename NewCode>
  static void remap_codes(CsvColumn& c, const NewCode& new_code) {
    CsvCells& cells = c.cells_;
    const std::int64_t step = cells.block_rows();
    for (std::int64_t first = 0; first < c.rows_; first += step) {
      std::uint64_t* cell = cells.block(cells.index(first));
      const std::int64_t count = std::min(step, c.rows_ - first);
      for (std::int64_t i = 0; i < count; ++i) {
        const auto code = static_cast<std::uint32_t>(cell[i]);
        if (code != CsvColumn::kMissingCode) cell[i] = new_code(code);
      }
    }
  }

 private:
  // The column's texts: text_at(k) for k < n, in order.
  template <typename TextAt>
  static void set_arena(CsvColumn& c, std::size_t n, const TextAt& text_at);
};

}  // namespace host
