// Fuzzes the CSV reader. The first byte of the input chooses the chunk size
// (1 to 64 bytes) and whether the first column is left out; the rest is the
// file. Every file is read three times, in small chunks and whole, and
// whole with every field read the general way (no shortcut for plain
// numbers): the reads must agree (the same table or the same error). A table read must keep its
// invariants: every column as long as the table, missing counts that count
// the missing cells, text indexes inside the distinct texts (sorted, each
// once), level counts that sum to the rows, level indexes inside the levels,
// min <= max. The file's records counted in blocks are the table's rows
// and the header, and two shares of them read apart hold the table's rows.
// The same bytes taken as a share's facts from another process, or as a
// file's summary from a grid's root, are read or refused, never more.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/csv.h"
#include "host/csv/reader.h"
#include "host/csv/record_index.h"
#include "host/csv/share_facts.h"
#include "host/csv/share_summary.h"
#include "host/csv/sources.h"
#include "host/data_levels.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A column's cells [first, end): numbers by their bits, texts as written.
std::string cells(const host::CsvColumn& c, std::int64_t first, std::int64_t end) {
  std::string out;
  for (std::int64_t r = first; r < end; ++r) {
    if (c.numeric) {
      const double v = c.number(r);
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    } else {
      out += "," + std::string(c.text(r));
    }
  }
  return out;
}

std::string dump(const host::CsvTable& t) {
  std::string out = std::to_string(t.rows);
  for (const auto& c : t.columns) {
    out += "|" + c.name + (c.numeric ? "#" : "$") + std::to_string(c.missing_count) + "/" +
           std::to_string(c.non_finite_count) + cells(c, 0, t.rows);
    if (c.text_reason) {
      out += "|" + std::to_string(c.text_reason->line) + (c.text_reason->after_numbers ? "+" : "-") +
             c.text_reason->describe();
    }
  }
  return out;
}

void check_table(const host::CsvTable& t) {
  check(t.rows > 0);
  for (const host::CsvColumn& c : t.columns) {
    check(c.rows() == t.rows);
    std::int64_t missing = 0;
    for (std::int64_t r = 0; r < t.rows; ++r) {
      if (c.is_missing(r)) {
        ++missing;
        continue;
      }
      if (c.numeric) {
        check(std::isfinite(c.number(r)));
      } else {
        check(c.code(r) >= 0 && c.code(r) < c.distinct_count());
        check(!c.text(r).empty() && c.text(r).back() != ' ' && c.text(r).size() <= c.width);
      }
    }
    check(missing == c.missing_count);
    if (!c.numeric) {
      check(c.text_reason.has_value());
      for (std::int32_t i = 1; i < c.distinct_count(); ++i) check(c.distinct_view(i - 1) < c.distinct_view(i));
    }
    host::ColumnLevels levels;
    host::build_levels(c, levels);
    check(levels.record.level_count == levels.level_count());
    check(static_cast<std::size_t>(levels.level_count()) == levels.counts.size());
    check(static_cast<std::size_t>(levels.level_count()) == levels.values.size());
    std::int64_t total = 0;
    for (std::int64_t n : levels.counts) total += n;
    check(total == t.rows);
    for (std::int64_t r = 0; r < t.rows; ++r) {
      const std::int32_t level = levels.level_of(c, r);
      check(level >= 0 && level < levels.level_count());
    }
    for (std::int32_t i = 0; i < levels.level_count(); ++i) {
      const char* text = levels.entries[static_cast<std::size_t>(i)].text;
      volatile char last = text[levels.width - 1];  // readable to the formatted width
      (void)last;
    }
    if (c.numeric) {
      host::ColumnStats stats;
      host::build_stats(c, stats);
      check(stats.count + c.missing_count == t.rows);
      if (stats.count > 0) check(stats.record.stats[0] <= stats.record.stats[1]);
      if (stats.count > 0) check(stats.record.stats[2] >= stats.record.stats[0] && stats.record.stats[2] <= stats.record.stats[1]);
    }
  }
}

// The rows [first, end) of a table as dump() shows them.
std::string dump_rows(const host::CsvTable& t, std::int64_t first, std::int64_t end) {
  std::string out;
  for (const auto& c : t.columns) out += cells(c, first, end);
  return out;
}

void check_shares(std::string_view text, const host::CsvReadOptions& options, const host::CsvTable& t) {
  host::csv::MemorySource source(text);
  std::vector<host::csv::BlockCounts> blocks;
  check(host::csv::count_blocks(source, 0, host::csv::index_block_count(source.size()), 1, blocks));
  host::csv::RecordIndex index;
  check(index.build(source, blocks));
  check(index.records() == t.rows + 1);
  const std::int64_t half = t.rows / 2;
  for (const auto& [first, end] : {std::pair{std::int64_t{0}, half}, std::pair{half, t.rows}}) {
    host::CsvReadOptions share = options;
    share.range.emplace();
    check(index.row_range(source, first, end, *share.range));
    host::CsvTable part;
    host::CsvError error;
    check(host::parse_csv(text, "f", share, part, error));
    check(part.rows == end - first);
    // A column's kind may differ in a share: only the text of its cells is
    // compared where both read it alike.
    bool alike = part.columns.size() == t.columns.size();
    for (std::size_t j = 0; alike && j < t.columns.size(); ++j) alike = part.columns[j].numeric == t.columns[j].numeric;
    if (alike) check(dump_rows(part, 0, part.rows) == dump_rows(t, first, end));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  host::ShareFacts facts;
  if (host::decode_share(text, facts)) check(host::decode_share(host::encode_share(facts), facts));
  // And as the summary of a file a grid's root tells its client: what is
  // taken encodes back to the same bytes.
  host::FileSummary summary;
  if (host::decode_summary(text, summary)) check(host::encode_summary(summary) == text);
  host::CsvReadOptions small;
  small.chunk_bytes = 1 + (data[0] & 63u);
  small.memory_limit = std::int64_t{256} << 20;
  host::CsvTable header_only;
  host::CsvError unused;
  if ((data[0] & 64u) != 0 && host::parse_csv(text, "f", small, header_only, unused) &&
      header_only.header.size() > 1) {
    small.columns.assign(header_only.header.begin() + 1, header_only.header.end());
  }
  host::CsvReadOptions whole = small;
  whole.chunk_bytes = std::size_t{4} << 20;
  host::CsvTable a, b, c;
  host::CsvError ea, eb, ec;
  const bool read_a = host::parse_csv(text, "f", small, a, ea);
  const bool read_b = host::parse_csv(text, "f", whole, b, eb);
  const bool read_c = host::csv::parse_csv_general(text, "f", whole, c, ec);
  check(read_a == read_b && read_b == read_c);
  if (!read_a) {
    check(ea.message == eb.message && eb.message == ec.message);
    return 0;
  }
  check(dump(a) == dump(b));
  check(dump(b) == dump(c));
  check_table(a);
  check_shares(text, small, a);
  return 0;
}
