/*
 * Turns one rank's view of a data file into a summary, carries it as bytes, and rebuilds a table
 * without rows from it. summarize_share fills the summary, and frame_summary puts a head before
 * the body that encode_summary writes. On the other side summary_body_length reads the head,
 * decode_summary the body, and summary_table makes the table. No field carries a tag, so encoder
 * and decoder must name the same fields in the same order and with the same types: a change to one
 * needs the same change to the other.
 */
#include "host/csv/share_summary.h"

#include "host/csv/field.h"
#include "host/csv/share_facts.h"
#include "host/data_levels.h"
#include "host/csv/share_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace host {
namespace {

// A column takes at least its name's length, a flag, four counts, the
// reason's flag, its range, two counts, the words, a count, a flag, its
// levels and the length of its one level.
constexpr std::size_t kMinColumnBytes = 8 + 1 + 6 * 8 + 4 + 1 + 2 * 8 + 1 + 8 + 8;
constexpr std::int32_t kRoleBits = kEveryRole;

// `sorted` must be in ascending order of its keys, as the search halves it. The number is compared
// by its key, not as a double.
bool has_number(const std::vector<std::uint64_t>& sorted, double v) {
  return std::binary_search(sorted.begin(), sorted.end(), number_key(v));
}

}  // namespace

std::string encode_summary(const FileSummary& summary) {
  csv::WireWriter w;
  w.flag(summary.ok);
  // Cut to the length decode_summary accepts; a longer reason would get the whole message refused.
  w.text(summary.error.substr(0, kMaxSummaryError));
  w.put(summary.digest.size);
  w.put(summary.digest.sum);
  w.put(summary.rows);
  w.put(summary.role_source);
  w.flag(summary.tallied);
  // Comes after the row count because the reader checks these counts against it.
  if (summary.tallied) put_row_reasons(w, summary.rows_left_out);
  w.put(static_cast<std::uint64_t>(summary.columns.size()));
  for (const SummaryColumn& c : summary.columns) {
    w.text(c.name);
    w.flag(c.numeric);
    w.put(c.width);
    w.put(c.missing);
    w.put(c.non_finite);
    w.put(c.too_small);
    csv::put_reason(w, c.reason);
    w.put(c.low);
    w.put(c.high);
    w.put(c.missing_words);
    w.put(c.words);
    w.put(c.number_cells);
    w.flag(c.bounds_only);
    w.put(c.levels);
    w.text(c.only_level);
  }
  return w.take();
}

// The tests stop at the first that fails, which leaves `summary` partly filled: its contents count
// only when the result is true.
bool decode_summary(std::string_view bytes, FileSummary& summary) {
  summary = FileSummary{};
  csv::WireReader r(bytes);
  std::uint64_t columns = 0;
  if (!r.flag(summary.ok) || !r.text(summary.error) || summary.error.size() > kMaxSummaryError ||
      !r.get(summary.digest.size) || !r.get(summary.digest.sum) || !r.get(summary.rows) || summary.rows < 0 ||
      !r.get(summary.role_source) || summary.role_source < 0 || summary.role_source > kRoleBits ||
      !r.flag(summary.tallied) ||
      (summary.tallied && !get_row_reasons(r, summary.rows, summary.rows_left_out)) ||
      !r.count(columns, kMinColumnBytes)) {
    return false;
  }
  // The count was held against the bytes left, at 95 or more a column, so 950 bytes allow at most
  // 10 columns and a false count cannot ask for a huge allocation.
  summary.columns.resize(static_cast<std::size_t>(columns));
  for (SummaryColumn& c : summary.columns) {
    if (!r.text(c.name) || c.name.empty() || c.name.size() > kCsvMaxField || !r.flag(c.numeric) ||
        !r.get(c.width) || !r.get(c.missing) || !r.get(c.non_finite) || !r.get(c.too_small) ||
        !csv::get_reason(r, c.reason) || !r.get(c.low) || !r.get(c.high) || !r.get(c.missing_words) ||
        !r.get(c.words) || !r.get(c.number_cells) || !r.flag(c.bounds_only) || !r.get(c.levels) ||
        !r.text(c.only_level) || c.only_level.size() > kCsvMaxField) {
      return false;
    }
    // A column's counts are within the file's rows; a text column's width
    // is that of a field.
    if (c.missing < 0 || c.missing > summary.rows || c.non_finite < 0 || c.missing_words < 0 ||
        c.non_finite + c.missing_words > c.missing || (c.words >> csv::kMissingWordCount) != 0 ||
        c.too_small < 0 || c.too_small > summary.rows || c.number_cells < 0 ||
        c.number_cells > summary.rows - c.missing || c.levels < -1 || c.levels > summary.rows ||
        (c.numeric ? c.width != 8 : c.width < 1 || c.width > kCsvMaxField)) {
      // Reached, for example, with 10 rows, 3 of them missing and 8 number cells, as only 7 cells
      // are left to hold numbers.
      return false;
    }
  }
  // Bytes left after the last column mean the two sides disagree on the layout.
  return r.done();
}

// The head is 4 bytes of mark and 8 of length, the 12 of kSummaryHeadBytes; the length leaves the
// head out.
std::string frame_summary(const FileSummary& summary) {
  const std::string body = encode_summary(summary);
  csv::WireWriter w;
  w.put(kSummaryMark);
  w.put(static_cast<std::uint64_t>(body.size()));
  return w.take() + body;
}

// `length` is set even when the result is false, so test the result before using it.
bool summary_body_length(std::span<const std::uint8_t, kSummaryHeadBytes> head, std::uint64_t& length) {
  std::uint32_t mark = 0;
  std::memcpy(&mark, head.data(), sizeof mark);
  std::memcpy(&length, head.data() + sizeof mark, sizeof length);
  return mark == kSummaryMark && length <= kMaxSummaryBytes;
}

FileSummary summarize_share(const CsvTable& share_table, const DataShare& share, const FileDigest& digest,
                            std::int32_t role_column) {
  FileSummary s;
  s.ok = true;
  s.digest = digest;
  s.rows = share.file_rows;
  s.tallied = share.tallied;
  s.rows_left_out = share.rows_left_out;
  for (std::size_t j = 0; j < share_table.columns.size(); ++j) {
    const CsvColumn& column = share_table.columns[j];
    // Filled by position, so this follows the order of SummaryColumn's first seven members. A
    // numeric column's width is set to 8, the one width decode_summary accepts for it.
    SummaryColumn c{column.name, column.numeric, column.numeric ? 8 : column.width, column.missing_count,
                    column.non_finite_count, column.too_small_count, column.text_reason};
    c.missing_words = column.missing_word_count;
    c.words = column.missing_words;
    c.number_cells = column.number_cells;
    // The whole file's range, as the ranks agreed on it.
    if (j < share.stats.size()) {
      c.low = share.stats[j][0];
      c.high = share.stats[j][1];
    }
    if (j < share.bounds_only.size()) c.bounds_only = column.numeric && share.bounds_only[j];
    // The texts are the whole file's by now.
    if (!column.numeric) c.levels = column.distinct_count();
    // A numeric column without agreed numbers keeps levels at -1, since this rank's own numbers
    // would not speak for the whole file.
    const bool agreed = column.numeric && j < share.numbers_agreed.size() && share.numbers_agreed[j];
    if (agreed) c.levels = number_level_count(share.numbers[j]);
    if (c.levels == 1) {
      c.only_level = agreed ? number_level_label(std::bit_cast<double>(share.numbers[j][0]))
                            : std::string(column.distinct_view(0));
    }
    s.columns.push_back(std::move(c));
  }
  const auto role = static_cast<std::size_t>(role_column);
  if (role_column >= 0 && role < share.numbers.size()) {
    // Roles 0 and 2 without a 1 give 1 + 8 + 4 = 13.
    s.role_source = 1;
    if (has_number(share.numbers[role], 0.0)) s.role_source |= kSomeRowTrains;
    if (has_number(share.numbers[role], 1.0)) s.role_source |= 2;
    if (has_number(share.numbers[role], 2.0)) s.role_source |= 4;
  }
  return s;
}

// Replaces whatever the table held. Ranges, levels and roles are not carried over and must be read
// from the summary.
void summary_table(const FileSummary& summary, CsvTable& table) {
  table = CsvTable{};
  table.columns.resize(summary.columns.size());
  for (std::size_t j = 0; j < summary.columns.size(); ++j) {
    const SummaryColumn& c = summary.columns[j];
    CsvColumn& column = table.columns[j];
    table.header.push_back(c.name);
    column.name = c.name;
    column.numeric = c.numeric;
    column.width = static_cast<std::size_t>(c.width);
    column.missing_count = c.missing;
    column.non_finite_count = c.non_finite;
    column.missing_word_count = c.missing_words;
    column.missing_words = c.words;
    column.number_cells = c.number_cells;
    column.too_small_count = c.too_small;
    column.text_reason = c.reason;
  }
}

}  // namespace host
