// The CSV reader: quoting, line ends, missing tokens, type inference, errors.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>

#include "host/csv.h"

namespace {

bool is_missing(double v) { return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xffffu; }

host::CsvTable parse(std::string_view text) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::parse_csv(text, "t.csv", table, error)) << error.message;
  return table;
}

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
  EXPECT_EQ(name.text_at(0), "Smith, J ");
  EXPECT_EQ(name.text_at(1), "two\nlines");
  EXPECT_EQ(t.columns[1].text_at(0), "said \"hi\"");
  ASSERT_TRUE(t.columns[2].numeric);
  EXPECT_EQ(t.columns[2].numbers[0], 1.5);
  EXPECT_EQ(t.columns[2].numbers[1], -2000.0);
}

TEST(Csv, MissingTokensAndTypeInference) {
  const auto t = parse(
      "a,b,c,d\n"
      "1,x,,.\n"
      ".,,3,\n"
      "2,\".\",inf,\n");
  const auto& a = t.columns[0];
  ASSERT_TRUE(a.numeric);
  EXPECT_EQ(a.missing_count, 1);
  EXPECT_TRUE(is_missing(a.numbers[1]));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.numbers[1]), 0xffffd10000000000ull);
  const auto& b = t.columns[1];
  EXPECT_FALSE(b.numeric);
  EXPECT_EQ(b.missing_count, 1);  // a quoted "." is a value
  EXPECT_EQ(b.text_at(2), ".");
  EXPECT_FALSE(t.columns[2].numeric);  // "inf" is not a finite number
  const auto& d = t.columns[3];
  EXPECT_TRUE(d.numeric);  // every field missing
  EXPECT_EQ(d.missing_count, 3);
}

TEST(Csv, BadInputNamesTheFileAndLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "t.csv: the file is empty"},
      {"a,b\n", "t.csv: the file has a header but no rows"},
      {"a,b\n1,\"open\n2,3\n", "t.csv:2: unbalanced quote"},
      {"a,b\n1,2\n3\n", "t.csv:3: 1 fields, the header has 2"},
      {"a,a\n1,2\n", "t.csv:1: duplicate column name 'a'"},
      {"a,\n1,2\n", "t.csv:1: column 2 has no name"},
  };
  for (const Case& c : cases) {
    host::CsvTable table;
    host::CsvError error;
    EXPECT_FALSE(host::parse_csv(c.text, "t.csv", table, error)) << c.text;
    EXPECT_EQ(error.message, c.message);
  }
  host::CsvTable table;
  host::CsvError error;
  const std::string long_field = "a\n" + std::string(32 * 1024 + 1, 'x') + "\n";
  EXPECT_FALSE(host::parse_csv(long_field, "t.csv", table, error));
  EXPECT_EQ(error.message, "t.csv:2: field 1 is longer than 32 KiB");
  EXPECT_FALSE(host::read_csv_file("/nonexistent/none.csv", table, error));
  EXPECT_EQ(error.message, "/nonexistent/none.csv: cannot open the file");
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

}  // namespace
