// A file read without a record per column: of a header and at most one
// row, it tells what the reader tells of the same bytes (its refusal, word
// for word, or the row's cells as numbers, missing values and texts); of
// more rows, whether the reader reads them all and how many; and it leaves
// to the reader every header the reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/csv.h"
#include "host/csv/few_rows.h"
#include "host/csv/sources.h"

namespace {

using host::csv::FewRows;
using host::csv::FewRowsRead;

FewRowsRead read_few(const std::string& text, const host::CsvReadOptions& options, FewRows& file,
                     host::CsvError& error, bool every_row = false) {
  host::csv::MemorySource source(text);
  return host::csv::read_few_rows(source, "t.csv", options, file, error, every_row);
}

// The cell the reader's column holds for its one row, as FewRows tells it.
std::uint32_t reader_cell(const host::CsvColumn& c) {
  if (!c.numeric) return static_cast<std::uint32_t>(c.text(0).size());
  return c.is_missing(0) ? FewRows::kMissing : FewRows::kNumber;
}

// Each text read both ways: where this reading tells, it tells what the
// reader tells; it leaves the files it should leave. A file of more rows
// is told as such (two or more), and read to its end on request: its rows
// counted when the reader reads them all, else left to the reader.
TEST(CsvFewRows, TellsWhatTheReaderTells) {
  // kWholeLeft: two rows or more, whose whole reading is left to the reader
  // (a blank line, which a file of one column reads as a missing value).
  enum Expect { kRead, kMany, kWholeLeft, kFailed, kLeft };
  struct Case {
    const char* text;
    Expect expect;
  };
  const std::string long_text(40000, 'x');
  const std::string long_row = "a,b,y\n1," + long_text + ",3\n";
  const std::string long_quoted = "a,b,y\n1,\"" + long_text + "\",3\n";
  const std::string long_extra = "a,b,y\n1,2,3," + long_text + "\n";
  const std::string wide_text = "a,b,y\n1,\"" + std::string(300, 'w') + "\",3\n";
  const Case cases[] = {
      {"a,b,y\n", kFailed},
      {"a,b,y", kFailed},
      {"a,b,y\n\n\r\n", kFailed},
      {"a,b,y\n1,2,3\n", kRead},
      {"a,b,y\n1,2,3", kRead},
      {"a,b,y\r\n1,2,3\r\n", kRead},
      {"a,b,y\r1,2,3\r", kRead},
      {"a,b,y\n1,2,3\n\n\n", kRead},
      {"\xEF\xBB\xBF" "a,b,y\n1,2,3\n", kRead},
      {"a,\"b\nc\",y\n1,2,3\n", kRead},
      {"a,b,y\n1, 2 ,+3\n", kRead},
      {"a,b,y\n,.,NA\n", kRead},
      {"a,b,y\nN/A,null,NULL\n", kRead},
      {"a,b,y\ninf,-inf,nan\n", kRead},
      {"a,b,y\n1e999,1e-999,\"NA\"\n", kRead},
      {"a,b,y\n\"1\", abc ,\"x\ny\"\n", kRead},
      {"a,b,y\n1,\"x\"\"y\",3\n", kRead},
      {wide_text.c_str(), kRead},
      {"a,b,y\n1,2\n", kFailed},
      {"a,b,y\n1,2,3,4\n", kFailed},
      {"a;b;y\n1,2;3\n", kFailed},
      {"a\tb\ty\n1,2\n", kFailed},
      {"a,b,y\n  \n", kFailed},
      {"a,b,y\n1,x\"y,3\n", kFailed},
      {"a,b,y\n1,\"xy,3\n", kFailed},
      {"a,b,y\n1,\"xy\"z,3\n", kFailed},
      {"a,b,y\n1,\xff\xfe,3\n", kFailed},
      {"a,b,y\n1,2,x\xff\n", kFailed},
      {"a,\"b\nc\",y\n1,2,x\xff\n", kFailed},
      {"a,b,y\n1,2,\"\n\n\"\xff\n", kFailed},
      {long_row.c_str(), kFailed},
      {long_quoted.c_str(), kFailed},
      {long_extra.c_str(), kFailed},
      {"a,b,y\n1,2,3\n4,5,6\n", kMany},
      {"a,b,y\r\n1,2,3\r\n4,5,6", kMany},
      {"a,b,y\n1,2,3\n4,5,6\n7,8,9\n\n", kMany},
      {"a,b,y\n1,\"x\ny\",3\n4,\"5\",6\n", kMany},
      {"a,b,y\n1,2,3\n\n4,5,6\n", kMany},
      {"a,b,y\n1,2,3\n4,5\n", kMany},
      {"a,b,y\n1,2\n4,5,6\n", kMany},
      {"a,b,y\n1,2,3\n4,\xff,6\n", kMany},
      {"a,b,y\n1,2,3\n4,x\"y,6\n", kMany},
      {"a,b,y\n1,2,3\n \n", kMany},
      {"y\n1\n\n2\n", kWholeLeft},
      {"a,b,y\n\n1,2,3\n", kLeft},
      {"", kLeft},
      {"\n\n", kLeft},
      {"\na,b,y\n1,2,3\n", kLeft},
      {"a,,y\n1,2,3\n", kLeft},
      {"a,a,y\n1,2,3\n", kLeft},
      {"a,\xff,y\n1,2,3\n", kLeft},
      {"a,b\"c,y\n1,2,3\n", kLeft},
      {"\x1f\x8b\x08\n1\n", kLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("file: ") + c.text);
    host::CsvReadOptions options;
    FewRows file;
    host::CsvError error;
    const FewRowsRead got = read_few(c.text, options, file, error);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expect <= kWholeLeft ? FewRowsRead::Read
                                                      : c.expect == kFailed  ? FewRowsRead::Failed
                                                                             : FewRowsRead::Left));
    host::CsvTable table;
    host::CsvError reader_error;
    const bool read = host::parse_csv(c.text, "t.csv", options, table, reader_error);
    if (got == FewRowsRead::Failed) {
      EXPECT_FALSE(read);
      EXPECT_EQ(error.message, reader_error.message);
    } else if (got == FewRowsRead::Read && file.rows() > 1) {
      EXPECT_TRUE(c.expect == kMany || c.expect == kWholeLeft);
      EXPECT_EQ(file.rows(), 2);
      FewRows whole;
      const FewRowsRead every = read_few(c.text, options, whole, error, true);
      if (c.expect == kWholeLeft) {
        EXPECT_TRUE(read) << reader_error.message;
        EXPECT_EQ(every, FewRowsRead::Left);
      } else if (read) {
        ASSERT_EQ(every, FewRowsRead::Read);
        EXPECT_EQ(whole.rows(), table.rows);
        EXPECT_EQ(whole.columns(), table.header.size());
      } else {
        EXPECT_EQ(every, FewRowsRead::Left) << reader_error.message;
      }
    } else if (got == FewRowsRead::Read) {
      ASSERT_TRUE(read) << reader_error.message;
      ASSERT_EQ(table.rows, 1);
      ASSERT_EQ(file.rows(), 1);
      ASSERT_EQ(file.columns(), table.header.size());
      for (std::size_t j = 0; j < file.columns(); ++j) {
        EXPECT_EQ(file.name(j), table.header[j]);
        EXPECT_EQ(file.find(table.header[j]), j);
        EXPECT_EQ(file.cell(j), reader_cell(table.columns[j])) << table.header[j];
      }
      EXPECT_EQ(file.find("z"), FewRows::npos);
    } else if (read) {
      EXPECT_GE(table.rows, 2);
    }
  }
}

// The columns the options name are read, the others stepped over as the
// reader steps over them: a field of another column is not checked for
// its bytes or its length.
TEST(CsvFewRows, ColumnsNotReadAreSteppedOver) {
  const std::string long_field(40000, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> columns;
    FewRowsRead expect;
  };
  const Case cases[] = {
      {"a,b,y\n1,\xff,3\n", {"y", "a"}, FewRowsRead::Read},
      {"a,b,y\n1,\xff,3\n", {"y", "b"}, FewRowsRead::Failed},
      {"a,b,y\n1," + long_field + ",3\n", {"y"}, FewRowsRead::Read},
      {"a,b,y\n1," + long_field + ",3\n", {"b"}, FewRowsRead::Failed},
      {"a,b,y\n1,2\n", {"y"}, FewRowsRead::Failed},
      // A name spelled otherwise than the header: the reader's rule for it
      // is its own.
      {"a,b,y\n1,2,3\n", {"Y"}, FewRowsRead::Left},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " " + c.columns[0]);
    host::CsvReadOptions options;
    options.columns = c.columns;
    FewRows file;
    host::CsvError error;
    ASSERT_EQ(static_cast<int>(read_few(c.text, options, file, error)), static_cast<int>(c.expect));
    host::CsvTable table;
    host::CsvError reader_error;
    const bool read = host::parse_csv(c.text, "t.csv", options, table, reader_error);
    if (c.expect == FewRowsRead::Failed) {
      EXPECT_FALSE(read);
      EXPECT_EQ(error.message, reader_error.message);
    } else if (c.expect == FewRowsRead::Read) {
      ASSERT_TRUE(read) << reader_error.message;
      for (const host::CsvColumn& column : table.columns) {
        EXPECT_EQ(file.cell(file.find(column.name)), reader_cell(column)) << column.name;
      }
    }
  }
}

// Every row of a file longer than the room a header and a row take (the
// bytes slide through it): counted, and a fault in its last row leaves the
// file to the reader.
TEST(CsvFewRows, EveryRowOfALongFile) {
  std::string text = "a,b,y\n";
  const std::string row = "1234567," + std::string(1000, 'x') + ",3\n";
  constexpr int kRows = 40000;  // about 40 MB
  for (int r = 0; r < kRows; ++r) text += row;
  FewRows file;
  host::CsvError error;
  ASSERT_EQ(read_few(text, {}, file, error, true), FewRowsRead::Read);
  EXPECT_EQ(file.rows(), kRows);
  text += "1,2\n";
  EXPECT_EQ(read_few(text, {}, file, error, true), FewRowsRead::Left);
}

// Texts read as text by request, and a range of the file's rows, are the
// reader's alone.
TEST(CsvFewRows, RequestsOfTheReaderAloneAreLeftToIt) {
  FewRows file;
  host::CsvError error;
  host::CsvReadOptions as_text;
  as_text.text_columns = {"a"};
  EXPECT_EQ(read_few("a,b,y\n1,2,3\n", as_text, file, error), FewRowsRead::Left);
  host::CsvReadOptions range;
  range.range = host::CsvRowRange{6, 6, 12, 1};
  EXPECT_EQ(read_few("a,b,y\n1,2,3\n", range, file, error), FewRowsRead::Left);
}

// A header of many names that differ in case alone, or only after their
// first thousand characters, is read (names are unique as spelled); a
// name found is the one spelled exactly so.
TEST(CsvFewRows, NamesAlikeAreDistinct) {
  std::string header, row;
  std::vector<std::string> names;
  for (int i = 0; i < 512; ++i) {
    std::string name = "n";
    for (int bit = 0; bit < 9; ++bit) name += (i >> bit & 1) ? 'Q' : 'q';
    names.push_back(name);
    names.push_back(std::string(1000, 'x') + std::to_string(i));
  }
  for (const std::string& n : names) {
    header += n + ",";
    row += "1,";
  }
  FewRows file;
  host::CsvError error;
  ASSERT_EQ(read_few(header + "y\n" + row + "\n", {}, file, error), FewRowsRead::Read) << error.message;
  ASSERT_EQ(file.columns(), names.size() + 1);
  for (std::size_t j = 0; j < names.size(); ++j) EXPECT_EQ(file.find(names[j]), j);
  EXPECT_EQ(file.cell(names.size()), FewRows::kMissing);  // y's empty cell
}

}  // namespace
