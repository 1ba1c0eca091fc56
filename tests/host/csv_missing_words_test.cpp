// The words that R and pandas write for a missing value (NA, N/A, NULL,
// null) unquoted are missing cells, in a column of numbers or of texts,
// counted apart with the words met; quoted or in another case they are
// texts. A text
// column counts the cells whose text reads as a number. The same whatever
// the chunks and workers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/csv.h"

namespace {

host::CsvTable parse(const std::string& text, std::size_t chunk = host::kDefaultCsvChunkBytes, int workers = 1) {
  host::CsvReadOptions options;
  options.chunk_bytes = chunk;
  options.workers = workers;
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::parse_csv(text, "t.csv", options, table, error)) << error.message;
  return table;
}

TEST(CsvMissingWords, EachWordAsWrittenIsAMissingNumber) {
  struct Case {
    const char* field;
    bool numeric;          // the column stays numeric
    std::uint32_t words;   // the words met
  };
  const Case cases[] = {
      {"NA", true, 1},       {"N/A", true, 2},      {"NULL", true, 4},   {"null", true, 8},
      {" NA ", true, 1},     {"NaN", true, 0},      {"nan", true, 0},    {"\"NA\"", false, 0},
      {"na", false, 0},      {"Na", false, 0},      {"n/a", false, 0},   {"Null", false, 0},
      {"NAN0", false, 0},    {"NA NA", false, 0},   {"NAs", false, 0},   {"None", false, 0},
      {"+NA", false, 0},     {"-NA", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const host::CsvTable t = parse(std::string("x,y\n1.5,a\n") + c.field + ",b\n3,c\n");
    const host::CsvColumn& x = t.columns[0];
    ASSERT_EQ(x.numeric, c.numeric);
    EXPECT_EQ(x.missing_words, c.words);
    if (c.numeric) {
      EXPECT_TRUE(x.is_missing(1));
      EXPECT_EQ(x.missing_count, 1);
      EXPECT_EQ(x.missing_word_count, c.words != 0 ? 1 : 0);
      EXPECT_EQ(x.non_finite_count, c.words != 0 ? 0 : 1);
      EXPECT_EQ(x.number_cells, 2);
    } else {
      // Read as text, the column keeps the word as a text; its numbers
      // are counted.
      EXPECT_EQ(x.missing_word_count, 0);
      ASSERT_TRUE(x.text_reason);
      EXPECT_EQ(x.text_reason->line, 3);
      EXPECT_EQ(x.number_cells, 2);
    }
  }
}

// Unquoted, the words are missing values in a column of texts too (a
// column of texts, and one turned to text by another word), counted with
// the words met; quoted, "NA" is the text a writer meant. A column of
// nothing but words and blanks is a numeric column without values, as one
// of blanks alone is.
TEST(CsvMissingWords, UnquotedWordsAreMissingAmongTextsQuotedOnesAreTexts) {
  for (const int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    const host::CsvTable t = parse(
        "late,word,only\n"
        "1,yes,NA\n"
        "NA,NA,\n"
        "2,\"NA\",null\n"
        "abc,null,NA\n"
        "\"null\", N/A ,NULL\n",
        4, workers);
    const host::CsvColumn& late = t.columns[0];
    ASSERT_FALSE(late.numeric);
    EXPECT_TRUE(late.is_missing(1));
    EXPECT_EQ(late.text(4), "null");
    EXPECT_EQ(late.missing_count, 1);
    EXPECT_EQ(late.missing_word_count, 1);
    EXPECT_EQ(late.missing_words, 1u);
    EXPECT_EQ(late.number_cells, 2);
    ASSERT_TRUE(late.text_reason);
    EXPECT_EQ(late.text_reason->value, "abc");  // the words are no reason
    const host::CsvColumn& word = t.columns[1];
    ASSERT_FALSE(word.numeric);
    EXPECT_TRUE(word.is_missing(1));
    EXPECT_EQ(word.text(2), "NA");
    EXPECT_TRUE(word.is_missing(3));
    EXPECT_TRUE(word.is_missing(4));
    EXPECT_EQ(word.missing_count, 3);
    EXPECT_EQ(word.missing_word_count, 3);
    EXPECT_EQ(word.missing_words, 1u | 2u | 8u);
    EXPECT_EQ(word.distinct_count(), 2);  // NA and yes
    EXPECT_EQ(word.number_cells, 0);
    const host::CsvColumn& only = t.columns[2];
    ASSERT_TRUE(only.numeric);
    EXPECT_EQ(only.missing_count, 5);
    EXPECT_EQ(only.missing_word_count, 4);
    EXPECT_EQ(only.missing_words, 1u | 4u | 8u);
    EXPECT_EQ(only.number_cells, 0);
  }
  EXPECT_EQ(host::missing_word_list(1u | 8u), "NA or null");
  EXPECT_EQ(host::missing_word_list(15), "NA, N/A, NULL or null");
  // A column read as text whatever its values (--class) takes them so too.
  host::CsvReadOptions options;
  options.text_columns = {"x"};
  host::CsvTable t;
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv("x\n1\nNA\n\"NA\"\n", "t.csv", options, t, error)) << error.message;
  EXPECT_TRUE(t.columns[0].is_missing(1));
  EXPECT_EQ(t.columns[0].text(2), "NA");
  EXPECT_EQ(t.columns[0].missing_word_count, 1);
}

// Counted alike whatever the chunks and the workers, the words spread over
// the file and the column turned to text only near its end.
TEST(CsvMissingWords, CountsDoNotDependOnChunksOrWorkers) {
  std::string text = "x,late\n";
  std::int64_t words = 0;
  for (int r = 0; r < 3000; ++r) {
    const bool word = r % 7 == 3;
    words += word ? 1 : 0;
    text += (word ? std::string(r % 2 == 0 ? "NA" : "null") : std::to_string(r)) + "," +
            (r == 2900 ? "later" : word ? "N/A" : std::to_string(r % 5)) + "\n";
  }
  for (const std::size_t chunk : {host::kDefaultCsvChunkBytes, std::size_t{97}}) {
    for (const int workers : {1, 4}) {
      SCOPED_TRACE(std::to_string(chunk) + " bytes, " + std::to_string(workers) + " workers");
      const host::CsvTable t = parse(text, chunk, workers);
      const host::CsvColumn& x = t.columns[0];
      ASSERT_TRUE(x.numeric);
      EXPECT_EQ(x.missing_word_count, words);
      EXPECT_EQ(x.missing_count, words);
      EXPECT_EQ(x.missing_words, 1u | 8u);
      EXPECT_EQ(x.number_cells, 3000 - words);
      const host::CsvColumn& late = t.columns[1];
      ASSERT_FALSE(late.numeric);
      EXPECT_EQ(late.missing_word_count, words);  // its N/A cells
      EXPECT_EQ(late.missing_words, 2u);
      EXPECT_EQ(late.number_cells, 3000 - words - 1);
      ASSERT_TRUE(late.text_reason);
      EXPECT_EQ(late.text_reason->line, 2902);
    }
  }
}

// A header of one name that holds semicolons: what the reader and the
// program add to a message that fields or names do not fit.
TEST(CsvMissingWords, AHeaderOfSemicolonsGetsAHint) {
  EXPECT_NE(host::semicolon_hint({"a;b;c"}).find("separated by semicolons"), std::string::npos);
  EXPECT_NE(host::semicolon_hint({"a\tb;c"}).find("separated by tabs"), std::string::npos);
  EXPECT_EQ(host::semicolon_hint({"a;b", "c"}), "");
  EXPECT_EQ(host::semicolon_hint({"abc"}), "");
  host::CsvTable table;
  host::CsvError error;
  EXPECT_FALSE(host::parse_csv("a;b;c\n1;2,5;3\n", "semi.csv", table, error));
  EXPECT_EQ(error.message, "semi.csv:2: 2 fields, the header has 1" + host::semicolon_hint({"a;b;c"}));
}

}  // namespace
