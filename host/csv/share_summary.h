// What the program that is a grid's client learns of a data file from the
// grid's root instead of reading the file itself: the whole file's facts the
// ranks agreed on (host/csv/share_facts.h) that the program's checks and
// the instance's dictionary need (the columns' names, kinds, widths,
// missing, non-finite and missing-word counts, why a column is text, the
// cells that hold numbers, the levels of a class column, the data roles a
// role column holds), and the digest of the file as the ranks counted it.
// The summary travels as one message on the client link: a mark, the
// length of the body, then the body. decode checks every count and length
// against the bytes it has, since they come from another process.
#pragma once

#include "host/csv.h"
#include "host/csv/row_reasons.h"
#include "host/family.h"
#include "host/file_digest.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct SummaryColumn {
  std::string name;
  bool numeric = true;
  std::uint64_t width = 8;
  std::int64_t missing = 0;
  std::int64_t non_finite = 0;
  std::int64_t too_small = 0;
  std::optional<CsvTextReason> reason;
  // A numeric column's smallest and largest number (the missing value when
  // it holds none), and whether every number is one of them.
  double low = 0;
  double high = 0;
  bool bounds_only = false;
  std::int64_t missing_words = 0;  // CsvColumn::missing_word_count
  std::uint32_t words = 0;         // CsvColumn::missing_words
  std::int64_t number_cells = 0;   // CsvColumn::number_cells
  // The levels of the column as a class variable, its missing values
  // aside: a text column's distinct texts, or the levels of the numbers of
  // a column whose numbers the ranks agreed on; -1 for other columns.
  std::int64_t levels = -1;
  std::string only_level;  // the level's text when the column has one level
};

// The bit of FileSummary.role_source (and of the program's own count of
// the roles) that says some row of the role column trains: the program's
// alone, never the engine's; every role at once.
inline constexpr std::int32_t kSomeRowTrains = 8;
inline constexpr std::int32_t kEveryRole = 15;

struct FileSummary {
  bool ok = false;
  // When not ok: the root's own reason, or empty when another rank failed.
  std::string error;
  FileDigest digest;  // the file as the ranks counted it
  std::int64_t rows = 0;
  // With a role column: 1, with bit 2 when some row is a validation row (1),
  // bit 4 when some row is a test row (2) and kSomeRowTrains when some row
  // is a training row (0); else 0.
  std::int32_t role_source = 0;
  // The rows a model leaves out and keeps, when the ranks counted them
  // (host/csv/row_reasons.h).
  bool tallied = false;
  RowReasons rows_left_out;
  std::vector<SummaryColumn> columns;  // every column of the file, in file order
};

// The message's first bytes: the mark, then the body's length.
inline constexpr std::uint32_t kSummaryMark = 0x47585355;  // "GXSU"
inline constexpr std::size_t kSummaryHeadBytes = 12;
// The longest body taken: a header of a million columns of long names.
inline constexpr std::uint64_t kMaxSummaryBytes = std::uint64_t{1} << 30;
// The most characters of a reason told.
inline constexpr std::size_t kMaxSummaryError = 64 * 1024;

std::string encode_summary(const FileSummary& summary);
// False when the bytes are not a summary (nothing is read past them).
bool decode_summary(std::string_view bytes, FileSummary& summary);

// The whole message: the head, then the body.
std::string frame_summary(const FileSummary& summary);
// The body's length from the message's head; false when the head is not a
// summary's or announces more than kMaxSummaryBytes.
bool summary_body_length(std::span<const std::uint8_t, kSummaryHeadBytes> head, std::uint64_t& length);

// The summary of a file from a rank's share of it, read with the whole
// file's facts (read_share): `role_column` is the role column's index, -1
// for none, whose distinct numbers the ranks agreed on.
FileSummary summarize_share(const CsvTable& share_table, const DataShare& share, const FileDigest& digest,
                            std::int32_t role_column);

// A table of no rows that holds the summary's header and columns: what the
// program's checks and the variable lookup read of a table.
void summary_table(const FileSummary& summary, CsvTable& table);

}  // namespace host
