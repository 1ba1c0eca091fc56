// Files as their writers meant them: R's write.csv (a bare NA is a missing
// value, a quoted "NA" a text), pandas' to_csv (its index column, dates,
// categories, integers with missing values, a country code NA written
// bare), a spreadsheet's tab-separated export, compressed files, numbers
// with a few cells of text, texts too long for a level or a field, and the
// event level of a class target. Each case: the program's own line, the
// exit status and the levels the instance received.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program.h"

// Named, as the program tests are compiled a batch at a time.
namespace writers_test {
namespace {

namespace fs = std::filesystem;
using program_test::Case;
using program_test::expect_case;
using program_test::Outcome;
using program_test::read_file;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_writers_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

std::string write_file(const std::string& name, const std::string& text) {
  return program_test::write_in(test_dir(), name, text);
}

// The lines of a text, without their line ends (CRLF or LF).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Rows of a file whose columns each row's function writes, after a header.
template <typename Row>
std::string table(const std::string& header, int rows, const Row& row) {
  std::string text = header + "\n";
  for (int i = 0; i < rows; ++i) text += row(i) + "\n";
  return text;
}

// As R's write.csv writes a data frame: texts quoted, a missing value a
// bare NA in a column of texts and one of numbers; Country holds the real
// level NA (Namibia), which R quotes.
const std::string kRFile = table("\"Sex\",\"Country\",\"Smoke\",\"Pulse\",\"Height\"", 60, [](int i) {
  const std::string sex = i % 17 == 3 ? "NA" : i % 2 != 0 ? "\"Female\"" : "\"Male\"";
  const std::string country = i % 3 == 0 ? "\"NA\"" : "\"DE\"";
  const std::string smoke = i % 19 == 5 ? "NA" : (i * 7) % 5 < 2 ? "\"yes\"" : "\"no\"";
  const std::string pulse = i == 7 ? "NA" : std::to_string(60 + i % 30);
  return sex + "," + country + "," + smoke + "," + pulse + "," + std::to_string(150 + i % 40);
});

// As pandas' to_csv writes a frame with its index (a first column without
// a name), a datetime64 column, a category, an Int64 column with missing
// values (written empty) and a country code NA, which pandas writes bare.
std::string pandas_file(bool index, bool quote_texts) {
  const std::string q = quote_texts ? "\"" : "";
  return table(std::string(index ? "," : "") + "when,kind,count,country,y", 80, [&](int i) {
    const std::string when = "2024-" + std::string(i / 28 < 9 ? "0" : "") + std::to_string(1 + i / 28) + "-" +
                             (i % 28 < 9 ? "0" : "") + std::to_string(1 + i % 28) + " 00:00:00";
    const std::string kind = i % 3 == 0 ? "small" : i % 3 == 1 ? "medium" : "large";
    const std::string count = i % 11 == 4 ? "" : std::to_string(i % 7);
    const std::string country = i % 4 == 0 ? "NA" : "ZA";
    const std::string y = i % 5 < 2 ? "yes" : "no";
    return (index ? std::to_string(i) + "," : std::string()) + q + when + q + "," + q + kind + q + "," + count +
           "," + q + country + q + "," + q + y + q;
  });
}

// A file of numbers x (1 to 12, a grade) and a target y, whose x cell on
// row `at` (0-based) is `cell`.
std::string grades(int at, const std::string& cell) {
  return table("x,y", 48, [&](int i) {
    return (i == at ? cell : std::to_string(1 + i % 12)) + "," + (i % 12 < 5 ? "low" : "high");
  });
}


TEST(Writers, RAndPandasFilesReadAsTheirWritersMeantThem) {
  const std::string r = write_file("r.csv", kRFile);
  const std::string indexed = write_file("indexed.csv", pandas_file(true, false));
  const std::string pandas = write_file("pandas.csv", pandas_file(false, false));
  const std::string quoted = write_file("quoted.csv", pandas_file(false, true));
  const Case cases[] = {
      {"R: a bare NA in a text column is missing, a quoted one a level",
       "describe " + r + " --target Smoke --inputs Sex,Country,Pulse --workers 3",
       0,
       {"gxgrove describe: note: " + r + ": column Sex: 4 cells of NA read as missing\n",
        "gxgrove describe: note: " + r + ": column Smoke: 3 cells of NA read as missing\n",
        "gxgrove describe: note: " + r + ": column Pulse: 1 cell of NA read as missing\n",
        "Smoke            target    class    text   missing 3\n    (missing)                3\n    no   ",
        "Sex              input     class    text   missing 4\n    (missing)                4\n    Female   ",
        "Country          input     class    text   missing 0\n    DE                       40\n"
        "    NA                       20\n"},
       {"column Country"}},
      {"R: a class target's bare NA is no class",
       "run " + r + " --target Smoke --inputs Sex,Pulse,Height --max-depth 2",
       0,
       {"gxgrove run: note: " + r + ": column Sex: 4 cells of NA read as missing\n", "event level: no"},
       {"Smoke = NA", "column Smoke:"}},
      {"pandas' index column",
       "run " + indexed + " --target y",
       2,
       {"gxgrove run: " + indexed +
        ":1: column 1 has no name: it looks like the row names R's write.csv writes or the row index of "
        "pandas' to_csv (write the file with row.names = FALSE in R, index=False in pandas)\n"},
       {}},
      {"pandas: a date of its own on every row, a category, an Int64 with missing values, a bare NA",
       "describe " + pandas + " --target y --inputs when,kind,count,country",
       0,
       {"gxgrove describe: note: " + pandas +
        ": the input when has 80 levels in 80 values: an identifier, a date or free text? It stays an input",
        "gxgrove describe: note: " + pandas + ": column country: 20 cells of NA read as missing\n",
        "kind             input     class    text   missing 0\n    large                    26\n",
        "count            input     interval number missing 7\n",
        "country          input     class    text   missing 20\n    (missing)                20\n    ZA   "},
       {"the input kind", "the input country", "read as text"}},
      {"pandas with QUOTE_NONNUMERIC: a country code NA is a level",
       "describe " + quoted + " --target y --inputs kind,country",
       0,
       {"country          input     class    text   missing 0\n    NA                       20\n"},
       {"read as missing", "the input kind"}},
  };
  for (const Case& c : cases) expect_case(c);
  // The rows scored keep the level NA quoted and a bare NA bare, as the
  // file has them: read back, each is what it was.
  const fs::path out = test_dir() / "r_out";
  ASSERT_EQ(run("run " + r + " --target Smoke --inputs Sex,Country --max-depth 1 --out " + out.string()).code, 0);
  const fs::path scored = test_dir() / "r_scored.csv";
  const Outcome s = run("score " + (out / "score.code").string() + " " + r + " --out " + scored.string());
  ASSERT_EQ(s.code, 0) << s.out;
  const std::vector<std::string> rows = lines_of(read_file(scored));
  ASSERT_EQ(rows.size(), 61u);
  EXPECT_TRUE(rows[1].starts_with("Male,\"NA\",yes,60,150,")) << rows[1];
  EXPECT_TRUE(rows[4].starts_with("NA,\"NA\",yes,63,153,")) << rows[4];
}

TEST(Writers, OtherShapesOfFileAreToldForWhatTheyLookLike) {
  const std::string tabs = write_file("sheet.txt", table("sepal_len\tsepal_wid\tspecies", 20, [](int i) {
    return std::to_string(4 + i % 3) + "\t" + std::to_string(2 + i % 2) + "\t" + (i % 2 != 0 ? "setosa" : "virginica");
  }));
  const std::string gz = write_file("data.csv.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                                                       std::string("\x4b\x4c\x02\x00\x00\x00\x00", 7));
  const std::string zip = write_file("data.zip", std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10));
  const fs::path out = test_dir() / "packed_out";
  const Case cases[] = {
      {"a spreadsheet's tab-separated export",
       "run " + tabs + " --target species",
       2,
       {"the file looks separated by tabs (a spreadsheet's tab-delimited text), but only commas separate "
        "fields: save it as CSV"},
       {}},
      {"a gzip-compressed CSV file",
       "run " + gz + " --target y --out " + out.string(),
       2,
       {"gxgrove run: " + gz + ": the file is gzip-compressed, not CSV text: unpack it first\n"},
       {"NUL byte"}},
      {"a zip archive", "describe " + zip + " --target y --inputs x", 2,
       {"gxgrove describe: " + zip + ": the file is a zip archive, not CSV text: unpack it first\n"}, {}},
  };
  for (const Case& c : cases) expect_case(c);
  EXPECT_FALSE(fs::exists(out / "manifest.txt"));
  EXPECT_FALSE(fs::exists(out / "scored.csv"));
}

// A column of numbers that a few cells turn to text is told, naming the
// first such cell, wherever it lies: on the first row too.
TEST(Writers, NumbersWithAFewCellsOfTextAreTold) {
  const std::pair<int, std::string> cells[] = {
      {0, "?"}, {0, "n/a"}, {1, "-"}, {0, "\"1,234\""}, {30, "$5"}, {0, "N.A."}};
  for (const auto& [at, cell] : cells) {
    SCOPED_TRACE(cell);
    const std::string file = write_file("grades.csv", grades(at, cell));
    const std::string shown = cell == "\"1,234\"" ? "1,234" : cell;
    expect_case({"a cell of text among numbers",
                 "run " + file + " --target y --ordinal x --max-depth 1",
                 0,
                 {"gxgrove run: note: " + file + ":" + std::to_string(at + 2) + ": column x is read as text: \"" +
                  shown + "\" is not a number\n"},
                 {}});
  }
  // A column of texts with a few numbers among them is no such column.
  const std::string texts = write_file("texts.csv", table("x,y", 40, [](int i) {
    return (i == 3 ? std::string("7") : "t" + std::to_string(i % 5)) + "," + (i % 2 != 0 ? "a" : "b");
  }));
  expect_case({"texts", "run " + texts + " --target y --max-depth 1", 0, {}, {"read as text"}});
}

// The levels and fields a model cannot take: refused before any work in
// one line naming the column, the row and the limit, only when the
// column is used; columns without values, and a target of one value.
TEST(Writers, ColumnsNoModelCanTakeAreRefusedOnlyWhenUsed) {
  std::string cjk;
  for (int k = 0; k < 80; ++k) cjk += "\xe6\x96\x87";  // 80 characters, 240 bytes
  const std::string wide = write_file("comment.csv", table("x,comment,y", 30, [&](int i) {
    return std::to_string(i % 4) + "," + (i == 6 ? cjk : std::string(200, 'c')) + "," + (i % 2 != 0 ? "a" : "b");
  }));
  const std::string field(33 * 1024, 'f');
  const std::string longer = write_file("field.csv", table("x,notes,y", 30, [&](int i) {
    return std::to_string(i % 4) + "," + (i == 9 ? "\"" + field + "\"" : "n") + "," + (i % 2 != 0 ? "a" : "b");
  }));
  const std::string empty = write_file("empty.csv", table("x,blank,y,z", 30, [](int i) {
    return std::to_string(i % 4) + ",NA," + (i % 2 != 0 ? "a" : "b") + "," + (i == 12 ? "3.5" : "NA");
  }));
  const Case cases[] = {
      {"a level of 240 bytes", "run " + wide + " --target y --max-depth 1", 2,
       {"gxgrove run: the input comment holds a text of 240 bytes in row 7: a level may be at most 200 bytes "
        "long (leave it out with --inputs)"},
       {"failed"}},
      {"the same column not used", "run " + wide + " --target y --inputs x --max-depth 1", 0, {"MiscRate"}, {}},
      {"a field over 32 KiB", "run " + longer + " --target y --max-depth 1", 2,
       {"gxgrove run: " + longer + ":11: column notes: a field longer than 32 KiB, the most a field of a column "
        "read may hold (or a quote that is not closed)\n"},
       {"(column"}},
      {"the same column not used", "run " + longer + " --target y --inputs x --max-depth 1", 0, {"MiscRate"}, {}},
      {"an input all NA", "run " + empty + " --target y --inputs x,blank", 2,
       {"gxgrove run: the input blank has no values: each of its 30 cells is empty or missing"}, {}},
      {"a target all NA", "run " + empty + " --target blank --inputs x", 2,
       {"gxgrove run: the target blank has no values: each of its cells is empty or missing"}, {}},
      {"a target all missing but one", "cv " + empty + " --target z --inputs x", 2,
       {"gxgrove cv: the target z has one value: each of its other 29 cells is empty or missing"}, {}},
  };
  for (const Case& c : cases) expect_case(c);
}

// The ROC points of table 20 as (specificity, sensitivity) of one target
// and event, from the peer's fixture.
std::set<std::pair<double, double>> peer_points(const std::string& target, const std::string& event) {
  std::set<std::pair<double, double>> points;
  for (const std::string& line : lines_of(read_file(GX_SOURCE_DIR "/tests/app/data/event_roc_peer.csv"))) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    if (f.size() == 4 && f[0] == target && f[1] == event) points.emplace(std::stod(f[2]), std::stod(f[3]));
  }
  return points;
}

std::set<std::pair<double, double>> roc_points(const fs::path& file) {
  const std::vector<std::string> lines = lines_of(read_file(file));
  std::set<std::pair<double, double>> points;
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return points;
  EXPECT_EQ(lines[0], "Specificity,Sensitivity");
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::size_t comma = lines[k].find(',');
    points.emplace(std::stod(lines[k].substr(0, comma)), std::stod(lines[k].substr(comma + 1)));
  }
  return points;
}

// Points alike to the last bits or so (the peer computes its rates in its
// own order).
bool same_points(const std::set<std::pair<double, double>>& a, const std::set<std::pair<double, double>>& b) {
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    if (std::abs(i->first - j->first) > 1e-12 || std::abs(i->second - j->second) > 1e-12) return false;
  }
  return true;
}

// --event chooses the event level of a yes/no and a 0/1 target, the run
// prints it, and table 20 is the ROC of that level: scikit-learn's
// roc_curve of the tree's event shares on the training rows.
TEST(Writers, TheEventLevelIsSaidAndChosen) {
  const std::string data = GX_SOURCE_DIR "/tests/app/data/event_roc.csv";
  struct EventCase {
    std::string target;
    std::string event;  // empty: the default
    std::string expected;
    std::string extra;
  };
  const EventCase cases[] = {{"y", "", "no", ""},     {"y", "yes", "yes", ""},
                             {"y01", "", "0", " --class y01"}, {"y01", "1", "1", " --class y01"}};
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.target + " " + c.event);
    const fs::path out = test_dir() / ("roc_" + c.target + c.event);
    const Outcome r = run("run " + data + " --target " + c.target + " --inputs a,b --max-depth 2 --workers 2" +
                          c.extra + (c.event.empty() ? "" : " --event " + c.event) + " --out " + out.string());
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("event level: " + c.expected + " (ROC, sensitivity and lift count its rows as events"),
              std::string::npos)
        << r.out;
    const auto ours = roc_points(out / "tables" / "20-roc.csv");
    const auto peer = peer_points(c.target, c.expected);
    ASSERT_EQ(peer.size(), 5u);
    EXPECT_TRUE(same_points(ours, peer)) << read_file(out / "tables" / "20-roc.csv");
  }
  const Case refused[] = {
      {"not a level", "cv " + data + " --target y --inputs a,b --event maybe", 2,
       {"gxgrove cv: --event: maybe is not a level of the target y (its levels: no, yes)"}, {}},
      {"an interval target", "run " + data + " --target y01 --inputs a,b --event 1", 2,
       {"gxgrove run: --event names the event level of a class target; the target is an interval target"}, {}},
  };
  for (const Case& c : refused) expect_case(c);
}

TEST(Writers, HelpSaysHowLevelsAreOrderedAndWhichIsTheEvent) {
  const Outcome r = run("run --help");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("ordered by their\n                            text, byte by byte"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--event LEVEL"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace writers_test
