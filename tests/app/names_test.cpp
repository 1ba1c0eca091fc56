// The column names a user types: a list option reads its value as CSV
// reads a record, so that a name with a comma, quotes or blanks at its ends
// can be given in double quotes; an option of one name takes it quoted or
// as it is; a quote left open, or text after a closing one, is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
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

// The edits between two names, by the textbook table of every prefix pair
// (letters compared alike but for case).
std::size_t plain_edits(const std::string& a, const std::string& b) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (up(a[i - 1]) == up(b[j - 1]) ? 0 : 1)});
    }
  }
  return d[a.size()][b.size()];
}

// A distance counted only up to a limit is the whole distance where that is
// within the limit, and limit + 1 where it is not, whatever the names share.
TEST(Names, EditsCountedUpToALimit) {
  std::mt19937 rng(7);
  const std::string letters = "abAB";
  auto word = [&](std::size_t most) {
    std::string w(rng() % (most + 1), 'a');
    for (char& c : w) c = letters[rng() % letters.size()];
    return w;
  };
  for (int k = 0; k < 3000; ++k) {
    const std::string stem = word(4);
    const std::string a = stem + word(7) + stem;
    const std::string b = stem + word(7) + (k % 2 == 0 ? stem : word(3));
    const std::size_t whole = plain_edits(a, b);
    SCOPED_TRACE(a + " / " + b);
    ASSERT_EQ(app::edit_distance(a, b), whole);
    for (std::size_t limit = 0; limit <= 12; ++limit) {
      ASSERT_EQ(app::edit_distance_within(a, b, limit), whole <= limit ? whole : limit + 1) << limit;
    }
  }
}

// The nearest names are the fewest edits away, ties in the list's order,
// as a ranking of every name by its whole distance gives them.
TEST(Names, NearestNamesAreTheFewestEditsAway) {
  std::mt19937 rng(11);
  for (int k = 0; k < 300; ++k) {
    std::vector<std::string> names(1 + rng() % 30);
    for (std::string& n : names) {
      n.assign(rng() % 9, 'x');
      for (char& c : n) c = "xyzXY"[rng() % 5];
    }
    std::string name(rng() % 9, 'x');
    for (char& c : name) c = "xyz"[rng() % 3];
    const std::size_t count = 1 + rng() % 4;
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return plain_edits(name, names[x]) < plain_edits(name, names[y]);
    });
    std::string expected;
    for (std::size_t i = 0; i < order.size() && i < count; ++i) {
      expected += (expected.empty() ? "" : ", ") + app::listed_name(names[order[i]]);
    }
    ASSERT_EQ(app::nearest_names(names, name, count), expected) << name;
  }
}

// A mistyped name among very many long names alike but for their ends.
TEST(Names, NearestAmongManyLongNames) {
  const std::string stem(1200, 'g');
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) names.push_back(stem + "_" + std::to_string(i));
  EXPECT_EQ(app::nearest_names(names, stem + "_7777x", 2), names[7777] + ", " + names[77770]);
}

}  // namespace
