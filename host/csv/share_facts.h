// What the processes of a grid, each of which read only its share of a
// file's rows, agree on so that each holds what a read of the whole file
// would have given it: a column is text when any share met a value that is
// not a number (the first such line of the file says why), a text column's
// distinct texts are those of every share in bytewise order (each share's
// cells take their new indexes), and the widths, the missing, non-finite
// and missing-word counts, the cells that hold numbers, the statistics of
// the numbers and, for the columns asked for, the distinct numbers are the
// whole file's. Each share's facts travel as bytes
// (encode, decode); decode checks every count and length against the bytes
// it has, since they come from another process.
#pragma once

#include "host/csv.h"
#include "host/csv/row_reasons.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The statistics of a column's numbers: their count, extremes, mean and sum
// of squared deviations from the mean.
struct NumberMoments {
  std::int64_t count = 0;
  double min = 0;
  double max = 0;
  double mean = 0;
  double squares = 0;
  // Every number is the smallest or the largest (at most two distinct
  // numbers; none when count is 0).
  bool bounds_only = true;
  // The moments of the two together, this one's numbers first.
  NumberMoments joined(const NumberMoments& later) const;
  // min, max, mean and sample standard deviation, the missing value for
  // what the numbers cannot give.
  void record(double (&stats)[4]) const;
};

// What one share learned of one column.
struct ShareColumn {
  bool numeric = true;
  std::uint64_t width = 0;
  std::int64_t missing = 0;
  std::int64_t non_finite = 0;
  std::int64_t missing_words = 0;  // of the missing: words of missing values
  std::uint32_t words = 0;         // the words met (CsvColumn::missing_words)
  std::int64_t too_small = 0;
  std::int64_t numbers = 0;  // cells that held a number when first read
  std::int64_t number_cells = 0;  // CsvColumn::number_cells
  NumberMoments moments;     // numeric columns
  std::optional<CsvTextReason> reason;
  std::vector<std::string> texts;     // text columns: the distinct texts, sorted
  std::vector<std::uint64_t> values;  // numeric columns asked for: distinct numbers (bits), sorted
};

struct ShareFacts {
  bool ok = false;
  std::int64_t rows = 0;
  // The share's rows a model leaves out and keeps, when asked.
  bool tallied = false;
  RowReasons reasons;
  std::vector<ShareColumn> columns;
};

std::string encode_share(const ShareFacts& facts);
// False when the bytes are not a share's facts.
bool decode_share(std::string_view bytes, ShareFacts& facts);

// A number's bits as the levels of a class variable tell numbers apart
// (0 and -0 as one).
std::uint64_t number_key(double v);

// The facts of a share read into `table`: its texts, and the distinct
// numbers of the columns `value_columns` names (their indexes); the columns
// are taken on up to `workers` threads.
ShareFacts share_facts(const CsvTable& table, std::span<const std::size_t> value_columns, std::int32_t workers = 1);

struct AgreedColumn {
  bool numeric = true;
  std::size_t width = 8;
  std::int64_t missing = 0;
  std::int64_t non_finite = 0;
  std::int64_t missing_words = 0;
  std::uint32_t words = 0;
  std::int64_t number_cells = 0;
  std::int64_t too_small = 0;
  std::optional<CsvTextReason> reason;
  NumberMoments moments;
  std::vector<std::string> texts;                // the union, sorted
  std::vector<std::vector<std::uint32_t>> maps;  // per share: its text's index in the union
  std::vector<std::uint64_t> values;             // the union, sorted
};

struct Agreement {
  std::int64_t rows = 0;
  bool tallied = false;  // every share counted its rows: `reasons` holds the sums
  RowReasons reasons;
  std::vector<std::int64_t> first_rows;  // per share: its first row in the file
  std::vector<AgreedColumn> columns;
};

// The whole file's facts from its shares' in file order; false with the
// reason when a share failed or the shares do not fit together (another
// column count, a column text in one share and numbers in another).
bool agree_shares(std::span<const ShareFacts> shares, Agreement& out, std::string& error);

// Gives the share's table the agreed facts: the columns' kinds, widths,
// counts and reasons; a text column's texts become the union, its cells
// their indexes there.
void apply_agreement(const Agreement& agreement, std::size_t share, CsvTable& table);

}  // namespace host
