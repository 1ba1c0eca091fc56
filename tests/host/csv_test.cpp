// The CSV reader: quoting, line ends, missing tokens, type inference, errors,
// and the same table whatever the chunk size and the worker count.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <initializer_list>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "host/csv.h"
#include "host/csv/field.h"
#include "host/csv/memory.h"
#include "host/csv/reader.h"
#include "host/csv/records.h"
#include "host/host.h"

namespace {

using namespace std::string_literals;

host::CsvTable parse(std::string_view text, host::CsvReadOptions options = {}) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::parse_csv(text, "t.csv", options, table, error)) << error.message;
  return table;
}

std::string parse_error(std::string_view text, host::CsvReadOptions options = {}) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_FALSE(host::parse_csv(text, "t.csv", options, table, error)) << text;
  return error.message;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(Csv, QuotesLineBreaksCrlfAndByteOrderMark) {
  const auto t = parse(
      "\xEF\xBB\xBF"
      "name,note,x\r\n"
      "\"Smith, J\",\"said \"\"hi\"\"\",1.5\r\n"
      "\"two\nlines\",plain,-2e3\r\n");
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].name, "name");  // the byte-order mark is not part of it
  EXPECT_EQ(t.rows, 2);
  const auto& name = t.columns[0];
  EXPECT_FALSE(name.numeric);
  EXPECT_EQ(name.width, 9u);
  EXPECT_EQ(name.text(0), "Smith, J");
  EXPECT_EQ(name.text(1), "two\nlines");
  EXPECT_EQ(t.columns[1].text(0), "said \"hi\"");
  ASSERT_TRUE(t.columns[2].numeric);
  EXPECT_EQ(t.columns[2].number(0), 1.5);
  EXPECT_EQ(t.columns[2].number(1), -2000.0);
}

TEST(Csv, LoneCarriageReturnsEndRecordsAndBlankLinesAtTheEndAreNoRows) {
  const auto t = parse("a,b\r1,x\r2,y\r\r\n\n");
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.columns[1].text(1), "y");
  // In a one-column file a blank line before more rows is a missing value.
  const auto one = parse("a\n1\n\n2\n\n\n");
  EXPECT_EQ(one.rows, 3);
  EXPECT_EQ(one.columns[0].missing_count, 1);
  EXPECT_TRUE(one.columns[0].is_missing(1));
}

TEST(Csv, MissingTokensBlanksAndTypeInference) {
  const auto t = parse(
      "a,b,c,d,e\n"
      "1,x,,.,\"  \"\n"
      ".,,3,,   \n"
      "2,\".\",inf,,\n"
      "  ,   ,4, . ,\n");
  const auto& a = t.columns[0];
  ASSERT_TRUE(a.numeric);  // blanks are missing, not text
  EXPECT_EQ(a.missing_count, 2);
  EXPECT_TRUE(a.is_missing(1));
  EXPECT_EQ(bits(a.number(1)), 0xffffd10000000000ull);
  const auto& b = t.columns[1];
  EXPECT_FALSE(b.numeric);
  EXPECT_EQ(b.missing_count, 2);  // empty and blank; a quoted "." is a value
  EXPECT_EQ(b.text(2), ".");
  EXPECT_EQ(b.distinct_count(), 2);  // ".", "x": blanks are no level of their own
  ASSERT_TRUE(t.columns[2].numeric);  // "inf" is a missing number, counted apart
  EXPECT_EQ(t.columns[2].missing_count, 2);
  EXPECT_EQ(t.columns[2].non_finite_count, 1);
  EXPECT_TRUE(t.columns[2].is_missing(2));
  EXPECT_EQ(t.columns[2].number(3), 4);
  const auto& d = t.columns[3];
  EXPECT_TRUE(d.numeric);  // every field missing
  EXPECT_EQ(d.missing_count, 4);
  EXPECT_TRUE(t.columns[4].numeric);
  EXPECT_EQ(t.columns[4].missing_count, 4);
}

TEST(Csv, NumbersAndTextsAsTheEngineReadsThem) {
  struct Case {
    const char* field;
    bool number;
    double value;
  };
  const Case cases[] = {
      {"+-5", false, 0}, {"--5", false, 0},    {"1e", false, 0},        {"0x10", false, 0},
      {"\"1,5\"", false, 0}, {"1e400", false, 0}, {"-1e400", false, 0}, {"infinite", false, 0},
      {"nano", false, 0},    {"+", false, 0},     {"++5", false, 0},     {"5 5", false, 0},
      {" 5 ", true, 5},      {"+5", true, 5},     {"5.", true, 5},       {".5", true, 0.5},
      {"\"5\"", true, 5},    {"1e-400", true, 0}, {"-1e-400", true, 0},  {"4.9e-324", true, 4.9e-324},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"0.1", true, 0.1},    {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"-0.000123456789", true, -0.000123456789},
      {"9007199254740993", true, 9007199254740992.0},
      {"1e22", true, 1e22},  {"1e23", true, 1e23},  {"3.14159265358979323846", true, 3.141592653589793},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const auto t = parse(std::string("x\n1\n") + c.field + "\n");
    ASSERT_EQ(t.columns.size(), 1u);
    EXPECT_EQ(t.columns[0].numeric, c.number);
    if (c.number) {
      EXPECT_EQ(t.columns[0].number(1), c.value);
    } else {
      ASSERT_TRUE(t.columns[0].text_reason);
      EXPECT_EQ(t.columns[0].text_reason->line, 3);
    }
  }
}

// Reads `text` in chunks of each size of `chunks` (whole, and 17 bytes, by
// default), on 3 workers, and checks the table each read gives (and, where
// the check takes it, the chunk size).
template <typename Check>
void parse_chunked(const std::string& text, Check check,
                   std::initializer_list<std::size_t> chunks = {std::size_t{4} << 20, std::size_t{17}}) {
  for (const std::size_t chunk : chunks) {
    SCOPED_TRACE(chunk);
    host::CsvReadOptions options;
    options.chunk_bytes = chunk;
    options.workers = 3;
    host::CsvTable t;
    host::CsvError error;
    ASSERT_TRUE(host::parse_csv(text, "t.csv", options, t, error)) << error.message;
    if constexpr (std::is_invocable_v<Check, const host::CsvTable&, std::size_t>) {
      check(t, chunk);
    } else {
      check(t);
    }
  }
}

// A file of many columns, few of them texts: each text column keeps its
// texts whatever the chunks and workers (one of them turns text in its last
// row, one is asked for as text and holds no text at all), and the number
// columns beside them read as numbers.
TEST(Csv, AFewTextColumnsAmongManyNumberColumns) {
  constexpr int kColumns = 2000;
  std::string text;
  for (int j = 0; j < kColumns; ++j) text += (j > 0 ? ",c" : "c") + std::to_string(j);
  text += "\n";
  const std::vector<std::vector<std::string>> special = {
      {"a", "b", "a"}, {"1", "2", "x"}, {"", "", ""}};  // c7, c1500, c1999
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < kColumns; ++j) {
      if (j > 0) text += ",";
      if (j == 7) text += special[0][static_cast<std::size_t>(r)];
      else if (j == 1500) text += special[1][static_cast<std::size_t>(r)];
      else if (j != 1999) text += std::to_string(j + r);
    }
    text += "\n";
  }
  for (const std::size_t chunk : {std::size_t{4} << 20, std::size_t{1000}}) {
    SCOPED_TRACE(chunk);
    host::CsvReadOptions options;
    options.chunk_bytes = chunk;
    options.workers = 3;
    options.text_columns = {"c1999"};
    host::CsvTable t;
    host::CsvError error;
    ASSERT_TRUE(host::parse_csv(text, "t.csv", options, t, error)) << error.message;
    ASSERT_EQ(t.columns.size(), static_cast<std::size_t>(kColumns));
    ASSERT_EQ(t.rows, 3);
    for (int j = 0; j < kColumns; ++j) {
      const host::CsvColumn& c = t.columns[static_cast<std::size_t>(j)];
      SCOPED_TRACE(c.name);
      const bool texts = j == 7 || j == 1500 || j == 1999;
      ASSERT_EQ(c.numeric, !texts);
      for (int r = 0; r < 3 && !texts; ++r) EXPECT_EQ(c.number(r), j + r);
    }
    EXPECT_EQ(t.columns[7].text(0), "a");
    EXPECT_EQ(t.columns[7].text(1), "b");
    EXPECT_EQ(t.columns[7].distinct_count(), 2);
    EXPECT_EQ(t.columns[1500].text(0), "1");
    EXPECT_EQ(t.columns[1500].text(2), "x");
    for (int r = 0; r < 3; ++r) EXPECT_TRUE(t.columns[1999].is_missing(r));
    EXPECT_EQ(t.columns[1999].distinct_count(), 0);
  }
}

// A wide file whose first rows promise few rows (long numbers) and whose
// later rows are short: its cells lie in groups of the few rows promised,
// and the groups that the later rows need are made as they come; every
// cell, and every column's missing cells, read as written.
TEST(Csv, AWideFileOfFewRowsPromisedAndManyMore) {
  constexpr int kColumns = 1100;
  constexpr int kRows = 120;
  std::string text;
  for (int j = 0; j < kColumns; ++j) text += (j > 0 ? ",c" : "c") + std::to_string(j);
  text += "\n";
  const std::string long_zeros(10, '0');
  auto cell = [](int r, int j) { return (r * 7 + j) % 13; };
  for (int r = 0; r < kRows; ++r) {
    for (int j = 0; j < kColumns; ++j) {
      if (j > 0) text += ",";
      if (r % 50 == 3 && j % 3 == 0) continue;  // missing
      text += (r < 5 ? long_zeros : std::string()) + std::to_string(cell(r, j));
    }
    text += "\n";
  }
  parse_chunked(
      text,
      [&](const host::CsvTable& t, std::size_t chunk) {
        ASSERT_EQ(t.rows, kRows);
        ASSERT_NE(t.arena, nullptr);
        // A first read of the default size holds the long rows alone.
        if (chunk == host::kDefaultCsvChunkBytes) {
          EXPECT_LT(t.arena->group_rows(), 64);
        }
        for (int j = 0; j < kColumns; ++j) {
          const host::CsvColumn& c = t.columns[static_cast<std::size_t>(j)];
          SCOPED_TRACE(c.name);
          ASSERT_TRUE(c.numeric);
          EXPECT_EQ(c.missing_count, j % 3 == 0 ? 3 : 0);
          for (int r = 0; r < kRows; ++r) {
            if (r % 50 == 3 && j % 3 == 0) {
              ASSERT_TRUE(c.is_missing(r)) << r;
            } else {
              ASSERT_EQ(c.number(r), cell(r, j)) << r;
            }
          }
        }
      },
      {host::kDefaultCsvChunkBytes, std::size_t{5000}});
}

// inf, -inf and nan (any case, blanks around, a sign) in a column of
// numbers are missing values, counted apart, whatever the chunks and
// workers; among texts they are texts like any other.
TEST(Csv, NonFiniteCellsOfANumberColumnAreMissing) {
  std::string text = "x,y\n";
  std::int64_t non_finite = 0;
  for (int r = 0; r < 400; ++r) {
    const char* odd[] = {"inf", "-inf", "NaN", " +INF ", "-nan", "Infinity"};
    if (r % 7 == 3) {
      text += std::string(odd[r % 6]) + "," + (r == 199 ? "word" : odd[r % 6]) + "\n";
      ++non_finite;
    } else {
      text += std::to_string(r) + ".5," + std::to_string(r) + "\n";
    }
  }
  parse_chunked(text, [&](const host::CsvTable& t) {
    const auto& x = t.columns[0];
    ASSERT_TRUE(x.numeric);
    EXPECT_EQ(x.non_finite_count, non_finite);
    EXPECT_EQ(x.missing_count, non_finite);
    EXPECT_TRUE(x.is_missing(3));
    EXPECT_EQ(x.number(4), 4.5);
    const auto& y = t.columns[1];  // "word" makes it text: inf is a text there
    ASSERT_FALSE(y.numeric);
    EXPECT_EQ(y.non_finite_count, 0);
    EXPECT_EQ(y.missing_count, 0);
    EXPECT_EQ(y.text(10), "-nan");
  });
}

// Numbers too small for a double read as 0 of their sign, as the kernel
// reads them, and are counted apart (subnormal numbers are numbers like any
// other), whatever the chunks and workers; among texts they are texts.
TEST(Csv, NumbersTooSmallForADoubleReadAsZeroAndAreCounted) {
  std::string text = "x,y\n";
  std::int64_t too_small = 0;
  for (int r = 0; r < 400; ++r) {
    const char* tiny[] = {"1e-400", "-2.5e-330", "151e-330", "0.1e-323"};
    if (r % 5 == 2) {
      text += std::string(tiny[r % 4]) + "," + (r == 202 ? "word" : tiny[r % 4]) + "\n";
      ++too_small;
    } else {
      text += (r % 5 == 4 ? "151e-320," : std::to_string(r) + ",") + std::to_string(r) + "\n";
    }
  }
  parse_chunked(text, [&](const host::CsvTable& t) {
    const auto& x = t.columns[0];
    ASSERT_TRUE(x.numeric);
    EXPECT_EQ(x.too_small_count, too_small);
    EXPECT_EQ(x.missing_count, 0);
    EXPECT_EQ(bits(x.number(2)), bits(0.0));    // 151e-330
    EXPECT_EQ(bits(x.number(12)), bits(0.0));   // 1e-400
    EXPECT_EQ(bits(x.number(17)), bits(-0.0));  // -2.5e-330
    EXPECT_EQ(x.number(4), 151e-320);           // a subnormal number
    const auto& y = t.columns[1];
    ASSERT_FALSE(y.numeric);
    EXPECT_EQ(y.too_small_count, 0);
    EXPECT_EQ(y.text(12), "1e-400");
  });
}

// A column asked for as text keeps every field's own text, numbers too.
TEST(Csv, AColumnAskedForAsTextKeepsItsTexts) {
  host::CsvReadOptions options;
  options.text_columns = {"ZIP"};
  host::CsvTable t;
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv("zip,n\n0101,1\n2.50,2\n,3\n", "t.csv", options, t, error)) << error.message;
  ASSERT_FALSE(t.columns[0].numeric);
  EXPECT_EQ(t.columns[0].text(0), "0101");
  EXPECT_EQ(t.columns[0].text(1), "2.50");
  EXPECT_TRUE(t.columns[0].is_missing(2));
  EXPECT_FALSE(t.columns[0].text_reason);
  EXPECT_TRUE(t.columns[1].numeric);
}

// A level's text drops the blanks at either end, as the kernel's programs
// left-align and trim a formatted value: " a", "a " and "a" are one text.
// Blanks inside a text, other characters at its ends (a tab), and letters
// beyond ASCII stay; a field of blanks alone is missing.
TEST(Csv, TextsDropTheBlanksAtEitherEnd) {
  const auto t = parse("lev,n\n a,1\na ,2\na,3\n\"  a  \",4\n   ,5\nb c,6\n\"\tb\",7\n\xc3\xa9 ,8\n");
  const host::CsvColumn& lev = t.columns[0];
  ASSERT_FALSE(lev.numeric);
  const std::vector<std::string> texts = {"a", "a", "a", "a", "", "b c", "\tb", "\xc3\xa9"};
  for (std::size_t r = 0; r < texts.size(); ++r) EXPECT_EQ(lev.text(static_cast<std::int64_t>(r)), texts[r]) << r;
  EXPECT_EQ(lev.distinct_count(), 4);  // "\tb", "a", "b c", "\xc3\xa9"
  EXPECT_EQ(lev.missing_count, 1);
  EXPECT_EQ(lev.width, 3u);
}

// UTF-8 as the reader takes it: every character of one to four bytes, and
// none of the byte runs that are no character.
TEST(Csv, Utf8TextsAndTheBytesThatAreNone) {
  for (const std::string& valid : {""s, "abc"s, "\xc3\xa9"s, "\xe2\x82\xac"s, "\xf0\x9d\x84\x9e"s,
                                   "\xf4\x8f\xbf\xbf"s, "\xed\x9f\xbf"s, "0123456789abcdef\xc3\xa9"s}) {
    EXPECT_EQ(host::csv::invalid_utf8_at(valid), std::string::npos) << host::csv::excerpt(valid);
  }
  const struct {
    std::string bytes;
    std::size_t at;
    const char* shown;
  } invalid[] = {
      {"\x80", 0, "\\x80"},                          // a continuation byte alone
      {"a\xc0\xaf", 1, "a\\xc0\\xaf"},                // an overlong "/"
      {"\xe0\x80\xaf", 0, "\\xe0\\x80\\xaf"},          // overlong again
      {"\xed\xa0\x80", 0, "\\xed\\xa0\\x80"},          // a surrogate
      {"\xf4\x90\x80\x80", 0, "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, "\\xf5\\x80\\x80\\x80"},
      {"x\xe2\x82", 1, "x\\xe2\\x82"},                // cut short
      {"abcdefghij\xff", 10, "abcdefghij\\xff"},
      {"\xc3\xa9\xff\xc3\xa9", 2, "\xc3\xa9\\xff\xc3\xa9"},
  };
  for (const auto& c : invalid) {
    EXPECT_EQ(host::csv::invalid_utf8_at(c.bytes), c.at) << c.shown;
    EXPECT_EQ(host::csv::excerpt(c.bytes), c.shown);
  }
}

TEST(Csv, BadInputNamesTheFileLineAndColumn) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "t.csv: the file is empty"},
      {"\n\r\n", "t.csv: the file is empty"},
      {"a,b\n", "t.csv: the file has a header but no rows"},
      {"a,b\n1,\"open\n2,3\n", "t.csv:2: unbalanced quote at column 3"},
      {"a,b\n1,2\n3\n", "t.csv:3: 1 fields, the header has 2"},
      {"a,b\n1,2\n3,4,5\n", "t.csv:3: 3 fields, the header has 2"},
      {"a,a\n1,2\n", "t.csv:1: duplicate column name 'a'"},
      {"a,\n1,2\n", "t.csv:1: column 2 has no name"},
      {"a,b\n1,x\"y\n", "t.csv:2: quote inside an unquoted field 2 at column 4"},
      {"a,b\n1,\"x\"y\n", "t.csv:2: text after a closing quote in field 2 at column 6"},
      {"a,b\n1,2\n\"3\n4\",ab\0c\n"s, "t.csv:4: a NUL byte at column 6: the file is binary or UTF-16 text, not CSV"},
      {"a\0,b\n"s, "t.csv:1: a NUL byte at column 2: the file is binary or UTF-16 text, not CSV"},
      {"a,b\n\"x\0\",2\n"s, "t.csv:2: a NUL byte at column 3: the file is binary or UTF-16 text, not CSV"},
      {"a\n" + std::string(32 * 1024 + 1, 'x') + "\n",
       "t.csv:2: column a: a field longer than 32 KiB, the most a field of a column read may hold"},
      {"a,b\n1,\"" + std::string(32 * 1024 + 1, 'x') + "\"\n",
       "t.csv:2: column b: a field longer than 32 KiB, the most a field of a column read may hold (or a quote "
       "that is not closed)"},
      {std::string(32 * 1024 + 1, 'x') + "\n1\n", "t.csv:1: field 1 is longer than 32 KiB"},
      {"a,b\n1,2,\"" + std::string(32 * 1024 + 1, 'x') + "\"\n",
       "t.csv:2: field 3 is longer than 32 KiB, or its quote is unbalanced"},
      // R's write.csv writes its row names first, and pandas' to_csv its
      // index, under an empty name; gzip and zip files are told as such.
      {",a\n0,1\n",
       "t.csv:1: column 1 has no name: it looks like the row names R's write.csv writes or the row index of "
       "pandas' to_csv (write the file with row.names = FALSE in R, index=False in pandas)"},
      {"\"\",\"a\"\n\"1\",1\n",
       "t.csv:1: column 1 has no name: it looks like the row names R's write.csv writes or the row index of "
       "pandas' to_csv (write the file with row.names = FALSE in R, index=False in pandas)"},
      {"\x1f\x8b\x08\x00\x00\n"s, "t.csv: the file is gzip-compressed, not CSV text: unpack it first"},
      {"PK\x03\x04\x14\x00,\n"s, "t.csv: the file is a zip archive, not CSV text: unpack it first"},
      // The file is read as UTF-8: a name or a text that is not is refused
      // with its bytes written out.
      {"x\xff,y\n1,2\n", "t.csv:1: the name of column 1 is not UTF-8 text: 'x\\xff' (the file is read as UTF-8)"},
      {"lev,y\na,1\nb\xc3(,2\n", "t.csv:3: column lev: \"b\\xc3(\" is not UTF-8 text (the file is read as UTF-8)"},
      {"a\n1\n2\xe9\n", "t.csv:3: column a: \"2\\xe9\" is not UTF-8 text (the file is read as UTF-8)"},
      {"a\n\"caf\xc3\xa9\"\n\"\xed\xa0\x80\"\n",
       "t.csv:3: column a: \"\\xed\\xa0\\x80\" is not UTF-8 text (the file is read as UTF-8)"},
      // The first error of the file is the one told, wherever the chunks
      // end: a column that turns to text checks its texts in a second
      // pass, which an error on a later line must not skip.
      {"a,b\n1,2\n3,x\xff\n4\n", "t.csv:3: column b: \"x\\xff\" is not UTF-8 text (the file is read as UTF-8)"},
      {"a,b\r1,2\r3,x\xff\r\r\n\n\xca\xca\r", "t.csv:3: column b: \"x\\xff\" is not UTF-8 text (the file is read as UTF-8)"},
      {"a,b\n1,2\n3,x\xff,z\n", "t.csv:3: column b: \"x\\xff\" is not UTF-8 text (the file is read as UTF-8)"},
      {"a,b\n1,2\n3,x\n4,y,z\n5,\xff\n", "t.csv:4: 3 fields, the header has 2"},
      // A column turned to text by an earlier line checks each later text as
      // it reads it: before the field count of the text's own line, and
      // before an error on a later line.
      {"a,b\n1,2\n3,x\n4,\xff,z\n", "t.csv:4: column b: \"\\xff\" is not UTF-8 text (the file is read as UTF-8)"},
      {"a,b\n1,2\n3,x\n4,y\xff\n5,\"u\n", "t.csv:4: column b: \"y\\xff\" is not UTF-8 text (the file is read as UTF-8)"},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{4} << 20, std::size_t{3}}) {
      host::CsvReadOptions options;
      options.chunk_bytes = chunk;
      options.workers = chunk == 3 ? 3 : 1;
      EXPECT_EQ(parse_error(c.text, options), c.message) << "chunk " << chunk;
    }
  }
}

TEST(Csv, AnUnbalancedQuoteInALargeFileEndsWithALineAndNoRunaway) {
  std::string text = "a,b\n";
  for (int r = 0; r < 2000; ++r) text += std::to_string(r) + ",x\n";
  text += "1,\"never closed\n";
  for (int r = 0; r < 20000; ++r) text += std::to_string(r) + ",y\n";
  host::CsvReadOptions options;
  options.chunk_bytes = 4096;
  options.workers = 4;
  EXPECT_EQ(parse_error(text, options),
            "t.csv:2002: column b: a field longer than 32 KiB, the most a field of a column read may hold (or a "
            "quote that is not closed)");
}

TEST(Csv, FilesThatAreNoRegularFilesAreRefusedAtOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("gx_csv_kinds_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.string(), dir.string() + ": is a directory, not a CSV file"},
      {"/dev/zero", "/dev/zero: is a device, not a CSV file"},
      {fifo, fifo + ": is a FIFO (a named pipe), not a CSV file"},
      {"/nonexistent/none.csv", "/nonexistent/none.csv: cannot open the file (No such file or directory)"},
  };
  for (const Case& c : cases) {
    host::CsvTable table;
    host::CsvError error;
    EXPECT_FALSE(host::read_csv_file(c.path, table, error));
    EXPECT_EQ(error.message, c.message);
  }
  std::filesystem::remove_all(dir);
}

// A file that becomes shorter while it is read (another program rewrites
// it) is an error, never the rows of the part that was read: a read that
// comes back short of the size the file had when it was opened may end
// inside a record, or at a record's end with the rest of the rows lost.
TEST(Csv, AFileThatShrinksWhileItIsReadIsAnError) {
  const auto path = std::filesystem::temp_directory_path() / ("gx_csv_shrinks_" + std::to_string(::getpid()) + ".csv");
  std::string text = "a,b,c\n";
  for (int r = 0; r < 3000; ++r) text += std::to_string(r) + ",\"x\ny\"," + (r == 2000 ? "late text" : "1.5") + "\n";
  std::ofstream(path, std::ios::binary) << text;
  for (const std::int32_t workers : {1, 4}) {
    host::CsvReadOptions options;
    options.workers = workers;
    options.chunk_bytes = 1000;
    host::CsvTable table;
    host::CsvError error;
    ASSERT_TRUE(host::read_csv_file(path.string(), options, table, error)) << error.message;
    EXPECT_EQ(table.rows, 3000);
    // The first read takes the header, the next 42 the chunks; the last
    // ones read again the chunks of the column that turned to text.
    host::faults().file_read.arm(1000000);
    ASSERT_TRUE(host::read_csv_file(path.string(), options, table, error)) << error.message;
    EXPECT_GT(host::faults().file_read.calls(), 60);
    host::reset_faults();
    for (const std::int64_t nth : {1, 2, 7, 40, 60}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + " read " + std::to_string(nth));
      host::faults().file_read.arm(nth);
      EXPECT_FALSE(host::read_csv_file(path.string(), options, table, error));
      EXPECT_EQ(error.message.substr(0, path.string().size() + 1), path.string() + ":") << error.message;
      EXPECT_NE(error.message.find(": the file changed while it was read"), std::string::npos) << error.message;
      host::reset_faults();
    }
  }
  std::filesystem::remove(path);
}

TEST(Csv, OnlyTheColumnsAskedForAreRead) {
  host::CsvReadOptions options;
  options.columns = {"B", "d", "none"};
  const auto t = parse("a,b,c,d\n1,x,2,3\n4,y,5,6\n", options);
  EXPECT_EQ(t.header, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "b");
  EXPECT_EQ(t.columns[1].name, "d");
  EXPECT_EQ(t.columns[1].number(1), 6);
  EXPECT_EQ(t.find("a"), nullptr);
  // A column that is not read is still checked for its shape, but its
  // fields have no limit but the record's.
  EXPECT_EQ(parse_error("a,b\n1,2\n\"3,4\n", options), "t.csv:3: unbalanced quote at column 1");
  const std::string wide(40 * 1024, 'w');
  for (const std::string& field : {wide, "\"" + wide + "\"\"" + wide + "\""}) {
    const auto long_fields = parse("a,b,c,d\n" + field + ",x,2,3\n4,y," + field + ",6\n", options);
    ASSERT_EQ(long_fields.columns.size(), 2u);
    EXPECT_EQ(long_fields.rows, 2);
    EXPECT_EQ(long_fields.columns[0].text(1), "y");
  }
  // Names alike but for case are distinct columns: a name finds the one
  // spelled so, else every one that differs from it in case alone.
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> text_columns;
    std::vector<std::string> read;
    std::vector<bool> numeric;
  };
  const Case cases[] = {
      {{"AA"}, {}, {"AA"}, {true}},
      {{"aa"}, {"aa"}, {"aa"}, {false}},
      {{"B", "aa"}, {}, {"aa", "b"}, {true, true}},
      {{"Aa"}, {}, {"aa", "AA"}, {true, true}},  // the caller tells which it means
      {{}, {"AA"}, {"aa", "AA", "b"}, {true, false, true}},
  };
  for (const Case& c : cases) {
    host::CsvReadOptions alike;
    alike.columns = c.columns;
    alike.text_columns = c.text_columns;
    const auto read = parse("aa,AA,b\n1,2,3\n5,6,7\n", alike);
    std::vector<std::string> names;
    std::vector<bool> numeric;
    for (const auto& column : read.columns) {
      names.push_back(column.name);
      numeric.push_back(column.numeric);
    }
    EXPECT_EQ(names, c.read);
    EXPECT_EQ(numeric, c.numeric);
  }
}

TEST(Csv, ColumnsThatCannotBeHeldFailWithAMessage) {
  std::string text = "a,b\n";
  for (int r = 0; r < 300000; ++r) text += "1,2\n";
  host::CsvReadOptions options;
  options.memory_limit = 4 << 20;  // two 2 MiB blocks: one for each column
  options.chunk_bytes = 64 << 10;
  options.workers = 2;
  const std::string message = parse_error(text, options);
  EXPECT_EQ(message.substr(0, 6), "t.csv:");
  EXPECT_NE(message.find(": the columns need more than the 4 MiB of memory available"), std::string::npos)
      << message;
  options.memory_limit = 8 << 20;
  EXPECT_EQ(parse(text, options).rows, 300000);
}

TEST(Csv, SurveyShipsWithTheProject) {
  host::CsvTable table;
  host::CsvError error;
  ASSERT_TRUE(host::read_csv_file(GX_SOURCE_DIR "/examples/survey.csv", table, error))
      << error.message;
  EXPECT_EQ(table.rows, 237);
  EXPECT_EQ(table.columns.size(), 12u);
  const host::CsvColumn* pulse = table.find("Pulse");
  ASSERT_NE(pulse, nullptr);
  EXPECT_TRUE(pulse->numeric);
  EXPECT_EQ(pulse->missing_count, 45);
  EXPECT_FALSE(table.find("Exer")->numeric);
}

// A file with every kind of field: quoted line breaks (LF and CR LF),
// doubled quotes, blanks, missing values, CR LF line ends, and a numeric
// column that turns to text late.
std::string varied_file(int rows, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string text = "id,num,word,late,note\r\n";
  const char* words[] = {"alpha", "beta", "\"gam\nma\"", "\"del\r\nta\"", "\"say \"\"hi\"\"\"", "  ", ".", "x y"};
  for (int r = 0; r < rows; ++r) {
    text += std::to_string(r) + ",";
    text += gen() % 7 == 0 ? "" : std::to_string(static_cast<int>(gen() % 1000) - 500) + ".25";
    text += ",";
    text += words[gen() % 8];
    text += ",";
    text += r == rows - 3 ? "late text" : std::to_string(gen() % 100);
    text += ",\"line one\nline two, " + std::to_string(r) + "\"";
    text += gen() % 2 == 0 ? "\r\n" : "\n";
  }
  return text + "\n\r\n";
}

// Everything a table holds, as text, to compare two reads.
std::string dump(const host::CsvTable& t) {
  std::string out = "rows " + std::to_string(t.rows) + "\n";
  for (const auto& c : t.columns) {
    out += c.name + (c.numeric ? " number" : " text") + " missing " + std::to_string(c.missing_count) +
           " width " + std::to_string(c.width) + "\n";
    if (c.text_reason) out += "  reason line " + std::to_string(c.text_reason->line) + " " + c.text_reason->describe() + "\n";
    for (std::int64_t r = 0; r < t.rows; ++r) {
      if (c.is_missing(r)) {
        out += " .";
      } else if (c.numeric) {
        out += " " + std::to_string(bits(c.number(r)));
      } else {
        out += " [" + std::string(c.text(r)) + "]";
      }
    }
    out += "\n";
  }
  return out;
}

// Plain files (no quotes, no CR) take a shortcut past the quote-aware scan.
TEST(Csv, PlainFilesDoNotDependOnChunksOrWorkers) {
  std::string two = "a,b\n", one = "a\n";
  for (int r = 0; r < 500; ++r) {
    two += std::to_string(r * 7 % 13) + "," + (r % 9 == 0 ? "" : "w" + std::to_string(r % 5)) + "\n";
    one += r % 10 == 3 ? "\n\n" : std::to_string(r) + "\n";  // blank lines in a one-column file are missing
  }
  two += "\n\n\n";
  for (const std::string& text : {two, one, one + "x\n\n"}) {
    const std::string reference = dump(parse(text));
    for (const std::size_t chunk : {1, 2, 3, 8, 64, 333}) {
      for (const std::int32_t workers : {1, 3}) {
        host::CsvReadOptions options;
        options.chunk_bytes = chunk;
        options.workers = workers;
        EXPECT_EQ(dump(parse(text, options)), reference) << "chunk " << chunk << " workers " << workers;
      }
    }
  }
  EXPECT_EQ(parse(one).columns[0].missing_count, 100);
  EXPECT_EQ(parse(one).rows, 550);
}

TEST(Csv, TheTableDoesNotDependOnChunksOrWorkers) {
  const std::string text = varied_file(400, 5);
  const std::string reference = dump(parse(text));
  EXPECT_NE(reference.find("late text missing 0 width"), std::string::npos) << reference.substr(0, 300);
  const auto whole = parse(text);
  EXPECT_EQ(whole.rows, 400);
  ASSERT_FALSE(whole.columns[3].numeric);
  const std::size_t late = text.find("late text");
  EXPECT_EQ(whole.columns[3].text_reason->line, 1 + std::count(text.begin(), text.begin() + late, '\n'));
  for (const std::size_t chunk : {1, 2, 3, 5, 7, 16, 61, 100, 257, 1000, 4096}) {
    for (const std::int32_t workers : {1, 3, 8}) {
      host::CsvReadOptions options;
      options.chunk_bytes = chunk;
      options.workers = workers;
      EXPECT_EQ(dump(parse(text, options)), reference) << "chunk " << chunk << " workers " << workers;
    }
  }
}

// Worker threads that cannot start (the first, the second, or every one):
// fewer threads read the file, the first among them this one, and the
// table is the same; columns that cannot be held, or memory that runs out,
// are told as memory.
TEST(Csv, TheTableNeedsNoThreadOfItsOwn) {
  const std::string text = varied_file(400, 5);
  const std::string reference = dump(parse(text));
  for (const auto& [first, every] : {std::pair{1, true}, std::pair{1, false}, std::pair{2, false}}) {
    host::faults().thread_create.arm(first, {}, every);
    host::CsvReadOptions options;
    options.chunk_bytes = 7;
    options.workers = 4;
    EXPECT_EQ(dump(parse(text, options)), reference) << "thread " << first << (every ? " on" : " alone");
    EXPECT_GE(host::faults().thread_create.calls(), first);
    host::reset_faults();
  }
  host::clear_out_of_memory();
  std::string big = "a,b\n";
  for (int r = 0; r < 300000; ++r) big += "1,2\n";
  host::CsvReadOptions small;
  small.memory_limit = 1 << 20;
  host::CsvTable table;
  host::CsvError error;
  EXPECT_FALSE(host::parse_csv(big, "t.csv", small, table, error));
  EXPECT_TRUE(error.out_of_memory);
  EXPECT_TRUE(host::memory_ran_out());
  EXPECT_EQ(std::string(host::out_of_memory_where()), error.message);
  host::clear_out_of_memory();
}

// Bytes in memory whose first read after the header's is held back until a
// read `ahead` chunks further on has begun (or, should that never come, a
// minute has passed). With as many chunks ahead as there are workers, only
// workers that go on reading past the one held can begin that read: workers
// that each wait for the turn before theirs hold at most one chunk each.
class HeldFirstRead final : public host::csv::ByteSource {
 public:
  HeldFirstRead(std::string_view text, std::size_t chunk, std::int64_t ahead)
      : memory_(text), chunk_(chunk), ahead_(ahead) {}
  std::int64_t size() const override { return memory_.size(); }
  std::int64_t read(std::int64_t offset, char* out, std::size_t n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_;
    if (reads_ == 2) {
      held_at_ = offset;
      went_on_ = moved_.wait_for(lock, std::chrono::minutes(1), [&] { return later_; });
    } else if (held_at_ >= 0 && offset >= held_at_ + ahead_ * static_cast<std::int64_t>(chunk_)) {
      later_ = true;
      moved_.notify_all();
    }
    lock.unlock();
    return memory_.read(offset, out, n);
  }
  bool went_on() const { return went_on_; }

 private:
  host::csv::MemorySource memory_;
  std::size_t chunk_;
  std::int64_t ahead_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::int64_t reads_ = 0;
  std::int64_t held_at_ = -1;
  bool later_ = false;
  bool went_on_ = false;
};

TEST(Csv, AWorkerHeldInItsReadHoldsNoOtherWorker) {
  const std::string text = varied_file(400, 5);
  const std::string reference = dump(parse(text));
  for (const std::int32_t workers : {2, 4}) {
    host::CsvReadOptions options;
    options.chunk_bytes = 97;
    options.workers = workers;
    HeldFirstRead source(text, options.chunk_bytes, workers);
    host::CsvTable table;
    host::CsvError error;
    ASSERT_TRUE(host::csv::read_csv_source(source, "held.csv", options, table, error)) << error.message;
    EXPECT_TRUE(source.went_on()) << workers << " workers";
    EXPECT_EQ(dump(table), reference) << workers << " workers";
  }
}

// Fields that are plain numbers take a shortcut past the general reading of
// a field. Every field shape, ended by every byte that may follow a field
// (and some that may not), with room after it for the eight-byte steps and
// without: where the shortcut takes a field, it ends where the general
// reading ends it and holds the very bits read_number gives; the plain
// shapes it must take.
TEST(CsvPlainNumbers, TheShortcutReadsWhatTheGeneralReadingReads) {
  struct Case {
    const char* field;
    bool plain;  // the shortcut takes it
  };
  const Case cases[] = {
      {"0", true}, {"-0", true}, {"5", true}, {"-5", true}, {"5.", true}, {".5", true}, {"-.5", true},
      {"0.853729069", true}, {"-3.45378804", true}, {"853.729069", true}, {"-0.000853729069", true},
      {"1234567", true}, {"12345678", true}, {"123456789.5", true}, {"0.12345678", true},
      {"0.1234567890123456", true}, {"0.000123456789012345", true}, {"-.0001234567890123456", true},
      {"1.234567890123456789", false}, {"-.1234567890123456789", false},
      {"9007199254740992", true}, {"900719925474099.2", true}, {"0000000000000000001", true},
      {"1e5", false}, {"1E-3", false}, {"1.5e3", false}, {"-2e+2", false},
      {"9007199254740993", false}, {"1234567890123456789", false}, {"12345678901234567890", false},
      {"0.12345678901234567890", false}, {"00000000000000000001", false}, {"18446744073709551616", false},
      {"+5", false}, {" 5", false}, {"5 ", false}, {"\"5\"", false}, {"", false}, {".", false}, {"-", false},
      {"-.", false}, {"--5", false}, {"-+5", false}, {"1.2.3", false}, {"5a", false}, {"0x10", false},
      {"inf", false}, {"-inf", false}, {"nan", false}, {"abc", false}, {"1\"", false},
  };
  const std::string ends[] = {",", "\n", "\r\n", "\r", "", " ", "\"", std::string(1, '\0'), "x"};
  // Bytes before the field, and after it, that the reading may look at.
  const std::string befores[] = {"", "1234567890123456789,", "-9876543210.987654,1234567890123456789,"};
  for (const Case& c : cases) {
    for (const std::string& end : ends) {
      for (const std::string& before : befores) {
        for (const std::size_t room : {std::size_t{0}, std::size_t{40}}) {
          const std::string field = c.field;
          const std::string text = before + field + end + std::string(end.empty() ? 0 : room, '7');
          SCOPED_TRACE("field [" + field + "] end " + std::to_string(end.empty() ? -1 : end[0]) + " before " +
                       std::to_string(before.size()) + " room " + std::to_string(room));
          const char* at = text.data() + before.size();
          double fast = -1;
          const char* stop = host::csv::read_plain_number(text.data(), at, text.data() + text.size(), fast);
          const bool ends_field = end.empty() || end[0] == ',' || end[0] == '\n' || end[0] == '\r';
          if (c.plain && ends_field) {
            EXPECT_NE(stop, nullptr);
          }
          if (stop == nullptr) continue;
          EXPECT_TRUE(ends_field);
          EXPECT_EQ(stop, at + field.size());
          double general = -2;
          ASSERT_EQ(host::csv::read_number(field, false, general), host::csv::NumberRead::Number);
          EXPECT_EQ(bits(fast), bits(general));
        }
      }
    }
  }
}

// Random plain decimals of every length up to 19 digits and every place of
// the point, at every distance from the end of the input: the shortcut
// takes each and reads the bits read_number reads.
TEST(CsvPlainNumbers, EveryDigitCountAndPointAgreeWithTheGeneralReading) {
  std::mt19937_64 gen(17);
  int taken_count = 0;
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(gen() % 19);
    std::string field = gen() % 2 == 0 ? "-" : "";
    const int point = static_cast<int>(gen() % static_cast<std::uint64_t>(digits + 2)) - 1;  // -1: none
    for (int d = 0; d < digits; ++d) {
      if (d == point) field += '.';
      field += static_cast<char>('0' + gen() % 10);
    }
    if (point == digits) field += '.';
    const std::string before = "-9876543210.987654,1234567890,";
    const std::string text = before + field + "\n1234567890123456789012345678901234567890";
    double general = 0;
    ASSERT_EQ(host::csv::read_number(field, false, general), host::csv::NumberRead::Number) << field;
    // Every form takes the field, or none does (past 2^53 it is the
    // general reading's).
    std::optional<bool> taken;
    for (const std::size_t skip : {before.size(), std::size_t{0}}) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{17}, std::size_t{40}}) {
        const char* at = text.data() + before.size();
        const char* end = at + field.size() + std::min(after, text.size() - before.size() - field.size());
        double fast = 0;
        const char* stop = host::csv::read_plain_number(text.data() + skip, at, end, fast);
        if (!taken) taken = stop != nullptr;
        ASSERT_EQ(*taken, stop != nullptr) << field << " after " << after;
        if (stop == nullptr) continue;
        ASSERT_EQ(stop, at + field.size()) << field;
        ASSERT_EQ(bits(fast), bits(general)) << field << " after " << after;
      }
    }
    taken_count += *taken ? 1 : 0;
  }
  EXPECT_GT(taken_count, 15000);  // most have at most 15 digits
}

// Random strings of the bytes a number is made of, and of some that end or
// spoil one: wherever the shortcut takes a field, the general reading ends
// the field at the same byte and reads the same bits.
TEST(CsvPlainNumbers, AnyBytesTheShortcutTakesReadAsTheGeneralReadingReadsThem) {
  static constexpr char kBytes[] = "0123456789012345678901234567890123456789..--+e ,\n\r\"x";
  std::mt19937_64 gen(29);
  int taken = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string before = gen() % 2 == 0 ? "1234567890123456," : "1234567890123456,-98765.4321012345,";
    std::string text = before;
    const std::size_t length = 1 + gen() % 24;
    for (std::size_t k = 0; k < length; ++k) text += kBytes[gen() % (sizeof kBytes - 1)];
    text += std::string(gen() % 2 == 0 ? 40 : 0, ',');
    const char* at = text.data() + before.size();
    double fast = 0;
    const char* stop = host::csv::read_plain_number(text.data(), at, text.data() + text.size(), fast);
    if (stop == nullptr) continue;
    ++taken;
    const std::string_view field(at, host::csv::unquoted_end(text.data(), before.size(), text.size()) - before.size());
    ASSERT_EQ(stop, field.data() + field.size()) << text;
    double general = 0;
    ASSERT_EQ(host::csv::read_number(field, false, general), host::csv::NumberRead::Number) << text;
    ASSERT_EQ(bits(fast), bits(general)) << text;
  }
  EXPECT_GT(taken, 10000);
}

// The value std::from_chars reads from a number's text (a '+' before it
// dropped, as the reader allows it): a correctly rounded conversion the
// reader's own readings are held to.
double standard_value(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_EQ(ec, std::errc()) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return v;
}

// Numbers of more digits than 2^53 holds: doubles written in full (16 to 19
// significant digits, as writers that keep every bit write them), the
// decimals nearest the points halfway between two doubles (where a reading
// that rounds twice goes wrong), and random digit strings with points and
// exponents. The general reading and the shortcut read the bits
// std::from_chars reads; the shortcut takes nearly every plain one.
TEST(CsvPlainNumbers, NumbersOfEveryDigitReadAsTheStandardConversionReadsThem) {
  std::mt19937_64 gen(41);
  // Each field, and whether it is one of the decimals by a halfway point.
  std::vector<std::pair<std::string, bool>> fields;
  char buf[64];
  for (int i = 0; i < 40000; ++i) {
    // Magnitudes from 2^-70 to 2^70.
    const double d = std::ldexp(0.5 + static_cast<double>(gen() >> 11) * 0x1p-54, static_cast<int>(gen() % 141) - 70);
    const double neighbour = std::nextafter(d, 2 * d);
    for (const int digits : {16, 17, 18, 19}) {
      std::snprintf(buf, sizeof buf, "%.*g", digits, gen() % 2 == 0 ? d : -d);
      fields.emplace_back(buf, false);
    }
    // The decimals of 18 and 19 digits nearest the halfway point, and the
    // next ones up and down.
    const long double halfway = (static_cast<long double>(d) + static_cast<long double>(neighbour)) / 2;
    for (const int digits : {18, 19}) {
      std::snprintf(buf, sizeof buf, "%.*Lg", digits, halfway);
      fields.emplace_back(buf, true);
      std::snprintf(buf, sizeof buf, "%.*Le", digits - 1, halfway);
      fields.emplace_back(buf, true);
    }
  }
  for (int i = 0; i < 40000; ++i) {
    const int digits = 1 + static_cast<int>(gen() % 19);
    const int point = static_cast<int>(gen() % static_cast<std::uint64_t>(digits + 2)) - 1;  // -1: none
    std::string field = gen() % 2 == 0 ? "-" : "";
    for (int k = 0; k < digits; ++k) {
      if (k == point) field += '.';
      field += static_cast<char>('0' + (k == 0 ? 1 + gen() % 9 : gen() % 10));
    }
    if (point == digits) field += '.';
    if (gen() % 3 == 0) field += "e" + std::to_string(static_cast<int>(gen() % 71) - 35);
    fields.emplace_back(field, false);
  }
  // The plain fields of at most 19 digits (not by a halfway point), and
  // those of them the shortcut took.
  int plain = 0, taken = 0;
  for (const auto& [field, by_halfway] : fields) {
    SCOPED_TRACE(field);
    const double expected = standard_value(field);
    double general = 0;
    const host::csv::NumberRead kind = host::csv::read_number(field, false, general);
    if (kind == host::csv::NumberRead::TooSmall || kind == host::csv::NumberRead::TooLarge) continue;
    ASSERT_EQ(kind, host::csv::NumberRead::Number);
    ASSERT_EQ(bits(general), bits(expected));
    if (field.find_first_of("eE") != std::string::npos) continue;
    const bool counted = !by_halfway && std::count_if(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }) <= 19;
    plain += counted ? 1 : 0;
    const std::string before = "-9876543210.987654,1234567890,";
    const std::string text = before + field + "\n" + std::string(40, '7');
    const char* at = text.data() + before.size();
    double fast = 0;
    const char* stop = host::csv::read_plain_number(text.data(), at, text.data() + text.size(), fast);
    if (stop == nullptr) continue;
    taken += counted ? 1 : 0;
    ASSERT_EQ(stop, at + field.size());
    ASSERT_EQ(bits(fast), bits(expected));
  }
  // The shortcut takes every field of at most 19 digits.
  EXPECT_GT(plain, 50000);
  EXPECT_EQ(taken, plain);
}

// Files of such numbers in every shape a field takes (blanks around, a
// plus sign, quotes, exponents), among empty cells, NA and non-finite
// texts, with LF and CR LF ends and the last line without one, read in
// chunks that cut them at every byte and on one or several workers: every
// cell holds the bits std::from_chars reads from its field, and the
// shortcut's table is the general reading's.
TEST(CsvPlainNumbers, FilesOfNumbersInFullReadAsTheStandardConversionReadsThem) {
  std::mt19937_64 gen(43);
  std::normal_distribution<double> normal;
  const int rows = 120, columns = 4;
  std::string text = "a,b,c,d\n";
  // Per row and column: the field's number text, or empty where the cell
  // is missing.
  std::vector<std::vector<std::string>> numbers(static_cast<std::size_t>(rows));
  char buf[64];
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < columns; ++j) {
      const double v = normal(gen) * std::pow(10.0, static_cast<double>(gen() % 9) - 4);
      std::snprintf(buf, sizeof buf, "%.*g", 16 + static_cast<int>(gen() % 4), v);
      std::string number = buf, field = buf;
      switch (gen() % 12) {
        case 0: field = "  " + field + " "; break;
        case 1: field = "\"" + field + "\""; break;
        case 2: if (field[0] != '-') field = "+" + field; number = field; break;
        case 3: std::snprintf(buf, sizeof buf, "%.17e", v); field = number = buf; break;
        case 4: field = number = ""; break;
        case 5: field = "NA"; number = ""; break;
        case 6: field = gen() % 2 == 0 ? "inf" : "-nan"; number = ""; break;
        default: break;
      }
      numbers[static_cast<std::size_t>(r)].push_back(number);
      text += (j > 0 ? "," : "") + field;
    }
    if (r + 1 < rows) text += gen() % 2 == 0 ? "\r\n" : "\n";
  }
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{33}, std::size_t{500}, std::size_t{4} << 20}) {
    for (const std::int32_t workers : {1, 3}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " workers " + std::to_string(workers));
      host::CsvReadOptions options;
      options.chunk_bytes = chunk;
      options.workers = workers;
      const host::CsvTable table = parse(text, options);
      ASSERT_EQ(table.rows, rows);
      for (int j = 0; j < columns; ++j) {
        const host::CsvColumn& column = table.columns[static_cast<std::size_t>(j)];
        ASSERT_TRUE(column.numeric);
        for (int r = 0; r < rows; ++r) {
          const std::string& number = numbers[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)];
          ASSERT_EQ(column.is_missing(r), number.empty()) << r << " " << j;
          if (!number.empty()) {
            ASSERT_EQ(bits(column.number(r)), bits(standard_value(number))) << number;
          }
        }
      }
      host::CsvTable general;
      host::CsvError error;
      ASSERT_TRUE(host::csv::parse_csv_general(text, "t.csv", options, general, error)) << error.message;
      EXPECT_EQ(dump(table), dump(general));
    }
  }
}

// Whole files through the reader with the shortcut and without it: the same
// table (every cell's bits, every count, every reason a column holds text)
// or the same message, whatever the chunks and the workers.
TEST(CsvPlainNumbers, FilesReadTheSameWithAndWithoutTheShortcut) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> columns = {};
    std::vector<std::string> text_columns = {};
  };
  const std::string wide = "0.853729069,-3.45378804,853.729069,-0.000853729069,12345678.25";
  std::string many = "a,b,c,d,e\n";
  for (int r = 0; r < 300; ++r) many += wide + "\n";
  const Case cases[] = {
      {"plain", many},
      {"signs and points", "a,b,c\n-1,+2,.5\n-.5,5.,-0\n0,-0.0,1.25\n"},
      {"exponents", "a,b\n1e5,2\n3,-4.5E-3\n1.5e+300,6\n"},
      {"long digits", "a,b\n1234567890123456789,1\n12345678901234567890,0.12345678901234567890\n"
                      "9007199254740993,9007199254740992\n00000000000000000001,2\n"},
      {"doubles in full", "a,b,c\n1.2099692931429571,-0.56315124795772453,6.2385941747225413\r\n"
                          "-0.1761762396538569, 0.36511464863359339 ,\"-1.8557763676907999\"\n"
                          "9999999999999999999,-0.9999999999999999999,1.7976931348623157e308\n"
                          "+0.12345678901234567,1.2345678901234567e-21,NA\n,0.99999999999999994449,\n"
                          "0.30000000000000004,1e23,8.2616500000000000001"},
      {"blanks around", "a,b\n 1,2 \n  3.5  ,4\n5,   \n"},
      {"quotes", "a,b\n\"1\",2\n3,\"4.5\"\n\"\",\".\"\n"},
      {"crlf and lone cr", "a,b\r\n1,2\r\n3.5,4\r5,6\r\n\r\n"},
      {"empty fields and dots", "a,b,c\n,1,\n.,2,.\n3,,4\n"},
      {"non-finite", "a,b\ninf,1\n2,-nan\nINF,3\n"},
      {"a column turns to text late", many + "0.1,0.2,0.3,x0.4,0.5\n" + many},
      {"a column turns to text at once", "a,b\nx,1\n2,3\n4.5,6\n"},
      {"too large", "a,b\n1,2\n1e400,3\n"},
      {"a field too many", "a,b\n1,2\n3,4,5\n"},
      {"a field too few", "a,b\n1,2\n3\n4,5\n"},
      {"a field too few at the end", "a,b\n1,2\n3.25"},
      {"no line end at the end", "a,b\n1,2\n3.25,4.75"},
      {"a quote inside a field", "a,b\n1,2\n3,4\"5\n"},
      {"a NUL byte", std::string("a,b\n1,2\n3,4") + '\0' + "5\n"},
      {"some columns", many, {"b", "d"}},
      {"a column read as text", many, {}, {"c"}},
      {"one column", "a\n1\n\n2.5\n-3\n"},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}, std::size_t{4} << 20}) {
      for (const std::int32_t workers : {1, 3}) {
        SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk) + " workers " + std::to_string(workers));
        host::CsvReadOptions options;
        options.chunk_bytes = chunk;
        options.workers = workers;
        options.columns = c.columns;
        options.text_columns = c.text_columns;
        host::CsvTable fast_table, general_table;
        host::CsvError fast_error, general_error;
        const bool fast = host::parse_csv(c.text, "t.csv", options, fast_table, fast_error);
        const bool general = host::csv::parse_csv_general(c.text, "t.csv", options, general_table, general_error);
        ASSERT_EQ(fast, general);
        EXPECT_EQ(fast_error.message, general_error.message);
        if (fast) {
          EXPECT_EQ(dump(fast_table), dump(general_table));
        }
      }
    }
  }
}

}  // namespace

namespace {

// Distinct texts come out in bytewise order (bytes read unsigned), also where
// they share their first eight bytes or one is the start of another, and each
// row's code names its own text, whatever the chunks and the workers.
TEST(Csv, DistinctTextsAreInBytewiseOrderAndRowsKeepTheirTexts) {
  const std::vector<std::string> values = {
      "abcdefgh",  "abcdefghi", "abcdefgha", "abcdefgg~", "abcdefg",  "abcdefgh\x7f",
      "abcdefgh\xc3\xa9", "Z", "z", "\xc3\xa9t\xc3\xa9", "a b", "a", "ab", "abcdefghijklmnop",
      "abcdefghijklmnoo", "0", "-", "~~~~~~~~~", "~~~~~~~~"};
  std::mt19937 gen(3);
  std::string text = "t\n";
  std::vector<std::string> rows;
  for (int r = 0; r < 600; ++r) {
    rows.push_back(values[gen() % values.size()]);
    text += "x" + rows.back() + "\n";  // a leading letter keeps every value text
  }
  std::vector<std::string> expected;
  for (const std::string& r : rows) expected.push_back("x" + r);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  for (const std::size_t chunk : {std::size_t{5}, std::size_t{97}, std::size_t{4} << 20}) {
    for (const std::int32_t workers : {1, 4}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " workers " + std::to_string(workers));
      host::CsvReadOptions options;
      options.chunk_bytes = chunk;
      options.workers = workers;
      const auto t = parse(text, options);
      ASSERT_EQ(t.rows, 600);
      const host::CsvColumn& c = t.columns[0];
      ASSERT_FALSE(c.numeric);
      ASSERT_EQ(c.distinct_count(), static_cast<std::int32_t>(expected.size()));
      for (std::int32_t i = 0; i < c.distinct_count(); ++i) {
        EXPECT_EQ(c.distinct_view(i), expected[static_cast<std::size_t>(i)]);
      }
      for (std::int64_t r = 0; r < t.rows; ++r) {
        ASSERT_EQ(c.text(r), "x" + rows[static_cast<std::size_t>(r)]) << "row " << r;
      }
    }
  }
}

// A worker's read buffer has pages of its own: when it grows or goes, its
// pages go back to the system at once (mincore finds them unmapped), not
// into an allocator's free memory, where a buffer of huge pages stayed
// resident beside the row blocks for the whole run.
TEST(CsvReadBuffer, PagesGoBackToTheSystem) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> residency(host::csv::kHugePage * 4 / page + 1);
  auto mapped = [&](const void* p, std::size_t bytes) {
    return ::mincore(const_cast<void*>(p), bytes, residency.data()) == 0;
  };
  for (const std::size_t first : {std::size_t{100}, host::csv::kHugePage + 1}) {
    SCOPED_TRACE(first);
    const char* small = nullptr;
    const char* grown = nullptr;
    std::size_t grown_size = 0;
    {
      host::csv::Bytes buffer;
      buffer.reserve(first);
      small = buffer.data();
      std::fill_n(buffer.data(), first, 'x');
      ASSERT_TRUE(mapped(small, first));
      buffer.reserve(first / 2);  // enough already: kept
      EXPECT_EQ(buffer.data(), small);
      buffer.reserve(3 * host::csv::kHugePage);
      grown = buffer.data();
      grown_size = buffer.size();
      std::fill_n(buffer.data(), grown_size, 'y');
      EXPECT_TRUE(mapped(grown, grown_size));
      // (The new pages may take the old ones' addresses.)
      if (small + first <= grown || small >= grown + grown_size) {
        EXPECT_FALSE(mapped(small, first)) << "the smaller buffer's pages stayed";
      }
      host::csv::Bytes other;
      other.swap(buffer);
      EXPECT_EQ(other.data(), grown);
      EXPECT_EQ(buffer.data(), nullptr);
    }
    EXPECT_FALSE(mapped(grown, grown_size)) << "the buffer's pages stayed";
  }
}

// A table of many rows keeps its cells in an arena of huge pages, a group
// of rows of every column together; the pages past its last row hold no
// row and are given back when the read ends (in the last group each
// column's pages after its last row, and the rest of the last huge page),
// so that no column keeps its share of a group of zeros beside its rows.
TEST(CsvReadBuffer, PagesPastTheLastRowGoBack) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::int64_t kRows = (std::int64_t{1} << 17) + 1000;  // large: an arena
  std::string text = "a,b\n";
  for (std::int64_t r = 0; r < kRows; ++r) text += std::to_string(r) + ",0.5\n";
  host::CsvReadOptions options;
  options.workers = 2;
  const host::CsvTable table = parse(text, options);
  ASSERT_EQ(table.rows, kRows);
  ASSERT_NE(table.arena, nullptr);
  const std::int64_t group_rows = table.arena->group_rows();
  const std::int64_t last_group_first = (kRows - 1) / group_rows * group_rows;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const host::CsvColumn& column = table.columns[c];
    EXPECT_EQ(column.number(kRows - 1), column.name == "a" ? static_cast<double>(kRows - 1) : 0.5);
    // From the page after the last row's to the end of the column's block
    // in the last group (for the last column, to the end of its huge page).
    const auto last = reinterpret_cast<std::uintptr_t>(column.cell_address(kRows - 1));
    const std::uintptr_t from = (last / page + 1) * page;
    std::uintptr_t to = reinterpret_cast<std::uintptr_t>(column.cell_address(last_group_first)) +
                        8 * static_cast<std::uintptr_t>(group_rows);
    if (c + 1 == table.columns.size()) to = (to + host::csv::kHugePage - 1) / host::csv::kHugePage * host::csv::kHugePage;
    if (from >= to) continue;
    std::vector<unsigned char> residency((to - from) / page);
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(from), to - from, residency.data()), 0);
    std::size_t resident = 0;
    for (const unsigned char r : residency) resident += r & 1;
    EXPECT_EQ(resident, 0u) << column.name;
  }
}

// The cells of a large table lie in its arena a group of rows at a time:
// for each group, the block of every column, one after the other, so that
// the groups a reader is done with are whole pages. Every cell reads back
// as written (numbers, missing cells, texts, whose codes are rewritten a
// block at a time after the read), across the groups' boundaries and
// whatever the chunks and the workers.
TEST(CsvArena, GroupsOfRowsHoldEveryColumnAndEveryCellReadsBack) {
  EXPECT_EQ(host::CsvArena::shift_for(1), 18);
  EXPECT_EQ(host::CsvArena::shift_for(3), 16);
  EXPECT_EQ(host::CsvArena::shift_for(29), 13);
  EXPECT_EQ(host::CsvArena::shift_for(100), 12);
  EXPECT_EQ(host::CsvArena::shift_for(5000), 12);
  constexpr std::int64_t kRows = 200000;
  std::string text = "n,t,m\n";
  for (std::int64_t r = 0; r < kRows; ++r) {
    text += std::to_string(r) + ",";
    text += r % 13 == 0 ? "" : "w" + std::to_string(r % 50);
    text += "," + (r % 7 == 0 ? std::string() : std::to_string(r % 1000) + ".5") + "\n";
  }
  for (const std::int32_t workers : {1, 4}) {
    for (const std::size_t chunk : {std::size_t{4096}, host::kDefaultCsvChunkBytes}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + " chunk " + std::to_string(chunk));
      host::CsvReadOptions options;
      options.workers = workers;
      options.chunk_bytes = chunk;
      const host::CsvTable table = parse(text, options);
      ASSERT_EQ(table.rows, kRows);
      ASSERT_NE(table.arena, nullptr);
      const std::int64_t g = table.arena->group_rows();
      EXPECT_EQ(g, std::int64_t{1} << 16);
      EXPECT_EQ(table.arena->used_groups(), (kRows + g - 1) / g);
      ASSERT_FALSE(table.columns[1].numeric);
      for (std::int64_t first = 0; first < kRows; first += g) {
        const auto* n = static_cast<const char*>(table.columns[0].cell_address(first));
        EXPECT_EQ(static_cast<const char*>(table.columns[2].cell_address(first)), n + 2 * 8 * g);
        EXPECT_EQ(static_cast<std::size_t>(n - static_cast<const char*>(table.columns[0].cell_address(0))),
                  static_cast<std::size_t>(first / g) * table.arena->stride() * 8);
      }
      for (std::int64_t r = 0; r < kRows; ++r) {
        ASSERT_EQ(table.columns[0].number(r), static_cast<double>(r)) << r;
        ASSERT_EQ(table.columns[1].text(r), r % 13 == 0 ? "" : "w" + std::to_string(r % 50)) << r;
        if (r % 7 == 0) {
          ASSERT_TRUE(table.columns[2].is_missing(r)) << r;
        } else {
          ASSERT_EQ(table.columns[2].number(r), static_cast<double>(r % 1000) + 0.5) << r;
        }
      }
      EXPECT_EQ(table.columns[1].missing_count, (kRows + 12) / 13);
      EXPECT_EQ(table.columns[2].missing_count, (kRows + 6) / 7);
    }
  }
}

}  // namespace
