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

}  // namespace
