// The column names a user types: a list option reads its value as CSV
// reads a record, so that a name with a comma, quotes or blanks at its ends
// can be given in double quotes; an option of one name takes it quoted or
// as it is; a quote left open, or text after a closing one, is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/names.h"

namespace {

TEST(Names, AListIsReadAsACsvRecord) {
  const struct {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {" a , b ,c ", {"a", "b", "c"}},
      {"a,,b,", {"a", "b"}},
      {"", {}},
      {R"("visits, last yr",age)", {"visits, last yr", "age"}},
      {R"( "lwt < 120" , "race " ,THEN)", {"lwt < 120", "race ", "THEN"}},
      {R"("mother's ""age""")", {"mother's \"age\""}},
      {R"("",a)", {"", "a"}},
      {R"(it's,a"b)", {"it's", "a\"b"}},
      {"\"two\nlines\",x", {"two\nlines", "x"}},
      {R"("a\,b")", {"a\\,b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> names{"left over"};
    std::string why;
    EXPECT_TRUE(app::split_names(c.text, names, why)) << why;
    EXPECT_EQ(names, c.names);
  }
  for (const std::string bad : {R"("visits, last yr)", R"(a,"b"")", R"("a"b,c)", R"("a" "b")"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> names;
    std::string why;
    EXPECT_FALSE(app::split_names(bad, names, why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(Names, OneNameIsTakenQuotedOrAsItIs) {
  const struct {
    std::string text;
    std::string name;
  } cases[] = {
      {"age", "age"},
      {"visits, last yr", "visits, last yr"},
      {" race ", " race "},
      {R"("visits, last yr")", "visits, last yr"},
      {R"( "race " )", "race "},
      {R"("say ""hi""")", "say \"hi\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string name, why;
    EXPECT_TRUE(app::one_name(c.text, name, why)) << why;
    EXPECT_EQ(name, c.name);
  }
  for (const std::string bad : {R"("open)", R"("a",b)", R"("a",)", R"("a"b)"}) {
    SCOPED_TRACE(bad);
    std::string name, why;
    EXPECT_FALSE(app::one_name(bad, name, why));
    EXPECT_FALSE(why.empty());
  }
}

// A name in a message's list reads back as a list option takes it.
TEST(Names, AListedNameReadsBackAsItIs) {
  for (const std::string name : {"age", "city name", "visits, last yr", "say \"hi\"", "race ", " x", ""}) {
    SCOPED_TRACE(name);
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(app::split_names(app::listed_name(name) + ",other", names, why)) << why;
    EXPECT_EQ(names, (std::vector<std::string>{name, "other"}));
  }
  EXPECT_EQ(app::listed_name("visits, last yr"), "\"visits, last yr\"");
  EXPECT_EQ(app::listed_name("city name"), "city name");
}

// A name in a message is one line: its control characters are written as
// the outline writes them; every other byte stays as it is.
TEST(Names, AShownNameIsOneLine) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"age", "age"},
      {"city name", "city name"},
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 letters as they are
      {"weight\nkg", "weight\\nkg"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"bell\x07", "bell\\x07"},
      {"del\x7F", "del\\x7F"},
      {"next\xC2\x85line", "next\\x85line"},  // U+0085, a C1 control
      {"line\xE2\x80\xA8sep", "line\\u2028sep"},
      {"para\xE2\x80\xA9sep", "para\\u2029sep"},
      {"cut\xC2", "cut\xC2"},  // a lead byte at the end stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::shown_name(c.name), c.shown);
  }
  EXPECT_EQ(app::listed_name("a,\nb"), "\"a,\\nb\"");
  EXPECT_EQ(app::nearest_names(std::vector<std::string>{"x", "weight\nkg"}, "weightkg", 1), "weight\\nkg");
}

}  // namespace
