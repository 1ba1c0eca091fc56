// A file's records found by counting blocks (host/csv/record_index.h), and
// shares of its rows read on their own: each share holds exactly the rows a
// whole-file read gives those places, and its messages name the file's
// lines.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/csv.h"
#include "host/csv/record_index.h"
#include "host/csv/sources.h"
#include "host/data_service.h"

namespace {

using host::csv::BlockCounts;
using host::csv::kIndexBlockBytes;
using host::csv::MemorySource;
using host::csv::RecordIndex;

RecordIndex index_of(MemorySource& source, std::int32_t workers = 3) {
  std::vector<BlockCounts> blocks;
  EXPECT_TRUE(host::csv::count_blocks(source, 0, host::csv::index_block_count(source.size()), workers, blocks));
  RecordIndex index;
  EXPECT_TRUE(index.build(source, blocks));
  return index;
}

host::CsvTable read_share(std::string_view text, const RecordIndex& index, MemorySource& source,
                          std::int64_t first, std::int64_t end, std::int32_t workers = 2) {
  host::CsvReadOptions options;
  options.workers = workers;
  options.chunk_bytes = 97;  // many chunks, and records across their ends
  host::CsvRowRange range;
  EXPECT_TRUE(index.row_range(source, first, end, range));
  options.range = range;
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::parse_csv(text, "t.csv", options, table, error)) << error.message;
  return table;
}

host::CsvTable read_whole(std::string_view text) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::parse_csv(text, "t.csv", table, error)) << error.message;
  return table;
}

// The share's row i holds what the whole file's row first + i holds; a
// column may be text in the file and numbers in the share.
void expect_same_rows(const host::CsvTable& whole, const host::CsvTable& share, std::int64_t first) {
  ASSERT_EQ(share.columns.size(), whole.columns.size());
  for (std::size_t j = 0; j < whole.columns.size(); ++j) {
    const host::CsvColumn& w = whole.columns[j];
    const host::CsvColumn& s = share.columns[j];
    ASSERT_EQ(s.name, w.name);
    for (std::int64_t i = 0; i < share.rows; ++i) {
      const std::int64_t r = first + i;
      if (w.numeric) {
        ASSERT_TRUE(s.numeric) << w.name;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(s.number(i)), std::bit_cast<std::uint64_t>(w.number(r)))
            << w.name << " row " << r;
      } else if (!s.numeric) {
        EXPECT_EQ(s.text(i), w.text(r)) << w.name << " row " << r;
      } else {
        EXPECT_EQ(s.is_missing(i), w.is_missing(r)) << w.name << " row " << r;
      }
    }
  }
}

// Every rank's share of a grid of `ranks` against the whole file.
void expect_shares_match(const std::string& text, std::int32_t ranks) {
  MemorySource source(text);
  const RecordIndex index = index_of(source);
  const host::CsvTable whole = read_whole(text);
  ASSERT_EQ(index.records(), whole.rows + 1);
  for (std::int32_t r = 0; r < ranks; ++r) {
    std::int64_t first = 0, end = 0;
    host::worker_rows(whole.rows, r, ranks, first, end);
    const host::CsvTable share = read_share(text, index, source, first, end);
    ASSERT_EQ(share.rows, end - first) << "rank " << r << " of " << ranks;
    expect_same_rows(whole, share, first);
  }
}

struct ShareCase {
  const char* what;
  std::string text;
  std::int32_t ranks;
};

TEST(CsvShare, EveryShareHoldsTheRowsOfTheWholeFile) {
  const ShareCase cases[] = {
      {"a quoted line break at a share boundary", "a,b\n1,\"x\ny\"\n2,z\n3,w\n", 3},
      {"quoted CR LF and doubled quotes", "a,b\r\n1,\"x\r\n\"\"y\"\"\"\r\n2,z\r\n3,\"w,\"\r\n", 2},
      {"CR LF line ends", "a,b\r\n1,x\r\n2,y\r\n3,z\r\n", 2},
      {"lone CRs", "a,b\r1,x\r2,y\r3,z", 3},
      {"a header's lone CR before a share of blank records", "a\r1\r\n\n\n2\n", 2},
      {"a header's lone CR before an empty share", "a\r1\n", 2},
      {"fewer rows than ranks", "a\n1\n", 3},
      {"blank records at the end of a share", "a\n1\n\n\n2\n", 4},
      {"blank lines at the end of the file", "a\n1\n2\n\n\r\n\n", 2},
      {"no line end after the last row", "a,b\n1,x\n2,y", 2},
      {"a byte-order mark", "\xEF\xBB\xBF" "a,b\n1,x\n2,y\n", 2},
      {"a header with a quoted line break", "\"a\nA\",b\n1,x\n2,y\n3,z\n", 3},
      {"missing cells", "a,b\n,x\n.,\n3,\n", 2},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_shares_match(c.text, c.ranks);
  }
}

TEST(CsvShare, AHeaderOnlyFileHasNoRowsToShare) {
  const std::string text = "a,b\n";
  MemorySource source(text);
  const RecordIndex index = index_of(source);
  EXPECT_EQ(index.records(), 1);
  const host::CsvTable share = read_share(text, index, source, 0, 0);
  EXPECT_EQ(share.rows, 0);
  EXPECT_EQ(share.header, (std::vector<std::string>{"a", "b"}));
  host::CsvRowRange range;
  EXPECT_FALSE(index.row_range(source, 0, 1, range));  // no row 0
}

TEST(CsvShare, AnErrorInALaterShareNamesTheFilesLine) {
  // Lines: 1 header, 2-3 the first row (a quoted line break), 4, 5 the bad row.
  const std::string text = "a,b\n\"x\ny\",1\n2,3\n4\n5,6\n";
  host::CsvTable table;
  host::CsvError whole;
  ASSERT_FALSE(host::parse_csv(text, "t.csv", table, whole));
  MemorySource source(text);
  const RecordIndex index = index_of(source);
  ASSERT_EQ(index.records(), 5);
  host::CsvReadOptions options;
  options.range.emplace();
  ASSERT_TRUE(index.row_range(source, 2, 4, *options.range));
  host::CsvError share;
  EXPECT_FALSE(host::parse_csv(text, "t.csv", options, table, share));
  EXPECT_EQ(share.message, whole.message);
  EXPECT_EQ(share.message, "t.csv:5: 1 fields, the header has 2");
}

TEST(CsvShare, ARangeOutsideTheFileIsRefused) {
  const std::string text = "a\n1\n2\n";
  host::CsvReadOptions options;
  options.range = host::CsvRowRange{2, 4, 100, 2};
  host::CsvTable table;
  host::CsvError error;
  EXPECT_FALSE(host::parse_csv(text, "t.csv", options, table, error));
  EXPECT_EQ(error.message, "t.csv: the rows asked for lie outside the file");
}

// Rows that pad the file so that the byte after them lies at `at`.
std::string pad_to(std::string text, std::size_t at) {
  while (text.size() + 40 < at) text += "7,padding padding padding padding\n";
  const std::size_t room = at - text.size() - 3;  // "7," and "\n"
  return text + "7," + std::string(room, 'p') + "\n";
}

TEST(CsvShare, BlockBoundariesInsideQuotesAndBetweenCrAndLf) {
  const auto block = static_cast<std::size_t>(kIndexBlockBytes);
  struct BoundaryCase {
    const char* what;
    std::string text;
    char last;   // the last byte of the first block
    char first;  // the first byte of the second
  };
  const BoundaryCase cases[] = {
      {"a quoted LF ends a block", pad_to("a,b\n", block - 5) + "8,\"x\ny\"\n9,z\n", '\n', 'y'},
      {"a quoted CR LF across blocks", pad_to("a,b\n", block - 5) + "8,\"x\r\ny\"\r\n9,z\r\n", '\r', '\n'},
      {"a CR LF across blocks", pad_to("a,b\n", block - 4) + "8,x\r\n9,z\r\n", '\r', '\n'},
      {"a quote opens a block", pad_to("a,b\n", block - 2) + "8,\"x\n\"\n9,z\n", ',', '"'},
  };
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.text[block - 1], c.last);
    ASSERT_EQ(c.text[block], c.first);
    for (std::int32_t ranks : {2, 5}) expect_shares_match(c.text, ranks);
  }
}

// A file of a few blocks: quoted fields with commas, line breaks and
// doubled quotes; LF, CR LF and lone CR line ends; a level that only one
// part of the file holds; a column of numbers with one text far down.
std::string generated_file(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text = "id,x,note,late\r\n";
  const char* ends[] = {"\n", "\r\n", "\r"};
  const char* notes[] = {"plain", "\"a, b\"", "\"two\nlines\"", "\"say \"\"hi\"\"\"", "\"cr\r\nlf\"", ""};
  for (int row = 0; text.size() < 3 * static_cast<std::size_t>(kIndexBlockBytes) + 1000; ++row) {
    text += std::to_string(row) + "," + std::to_string(static_cast<int>(rng() % 2001) - 1000) + "." +
            std::to_string(rng() % 100) + ",";
    text += notes[rng() % 6];
    text += ",";
    text += row == 90000 ? "late text" : std::to_string(rng() % 7);
    text += ends[rng() % 3];
  }
  return text;
}

TEST(CsvShare, GeneratedFilesCountedInPartsGiveTheWholeFilesRecords) {
  const std::string text = generated_file(48);
  MemorySource source(text);
  const std::int64_t blocks = host::csv::index_block_count(source.size());
  ASSERT_GE(blocks, 4);
  // Counted whole, and in two runs of blocks as two processes count them.
  std::vector<BlockCounts> all, low, high;
  ASSERT_TRUE(host::csv::count_blocks(source, 0, blocks, 4, all));
  ASSERT_TRUE(host::csv::count_blocks(source, 0, 2, 1, low));
  ASSERT_TRUE(host::csv::count_blocks(source, 2, blocks, 2, high));
  low.insert(low.end(), high.begin(), high.end());
  EXPECT_EQ(low, all);
  for (std::int32_t ranks : {2, 3, 7}) {
    SCOPED_TRACE(ranks);
    expect_shares_match(text, ranks);
  }
}

}  // namespace
