// What a run hands on carries the model exactly: gxgrove score, running the
// score.code a run wrote, gives every row of the training file the node,
// leaf and predicted values of the run's scored.csv bit for bit (class and
// interval targets, targets in small units, missing-value policies and
// surrogate rules, validation values); a level's text is what the code's
// LEFT(TRIM(PUT(...))) finds; a column named like a variable of the code,
// and a file that is not UTF-8, are refused before any work; the outline
// and the rules give every level list one reading. Every folder a run
// writes here passes tools/check_results.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/csv.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::run;

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

fs::path test_dir() { return program_test::own_dir("gxgrove_handover_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string write_file(const std::string& name, const std::string& text) {
  const fs::path path = test_dir() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

host::CsvTable read_table(const fs::path& p) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::read_csv_file(p.string(), table, error)) << error.message;
  return table;
}

// The results a run wrote read back with the standard library alone.
void expect_results_hold_together(const fs::path& dir) {
#ifdef GX_PYTHON3
  const Outcome checked = program_test::shell(std::string(GX_PYTHON3) + " " GX_SOURCE_DIR
                                              "/tools/check_results.py " + dir.string());
  EXPECT_EQ(checked.code, 0) << checked.out;
#else
  (void)dir;
#endif
}

// Whether two cells hold the same value: a number bit for bit, a text as
// it is.
bool same_cell(const host::CsvColumn& a, std::int64_t ra, const host::CsvColumn& b, std::int64_t rb) {
  if (a.numeric != b.numeric) return false;
  if (!a.numeric) return a.text(ra) == b.text(rb);
  return std::bit_cast<std::uint64_t>(a.number(ra)) == std::bit_cast<std::uint64_t>(b.number(rb));
}

// Runs the model of `args` on `data` and scores `data` with the code it
// wrote; every column of scored.csv but the target (the node, the leaf,
// the P_ and V_ values) is the same in both, row by row. The P_ columns'
// names, for the caller's checks.
std::vector<std::string> expect_score_gives_the_scored_rows(const std::string& data, const std::string& args,
                                                            const std::string& name) {
  const fs::path dir = test_dir() / name;
  const Outcome grown = run("run " + data + " " + args + " --out " + dir.string());
  EXPECT_EQ(grown.code, 0) << grown.out;
  const fs::path again = test_dir() / (name + "-again.csv");
  const Outcome scored = run("score " + (dir / "score.code").string() + " " + data + " --out " + again.string());
  EXPECT_EQ(scored.code, 0) << scored.out;
  if (grown.code != 0 || scored.code != 0) return {};
  const host::CsvTable run_rows = read_table(dir / "scored.csv");
  const host::CsvTable score_rows = read_table(again);
  EXPECT_EQ(run_rows.rows, score_rows.rows);
  std::vector<std::string> predictions;
  for (std::size_t k = 1; k < run_rows.columns.size(); ++k) {
    const host::CsvColumn& mine = run_rows.columns[k];
    if (mine.name.starts_with("P_")) predictions.push_back(mine.name);
    const host::CsvColumn* theirs = score_rows.find(mine.name);
    EXPECT_NE(theirs, nullptr) << mine.name;
    if (theirs == nullptr) continue;
    for (std::int64_t r = 0; r < run_rows.rows && r < score_rows.rows; ++r) {
      if (same_cell(mine, r, *theirs, r)) continue;
      ADD_FAILURE() << mine.name << " row " << r + 1 << ": "
                    << (mine.numeric ? std::to_string(mine.number(r)) : std::string(mine.text(r))) << " "
                    << (theirs->numeric ? std::to_string(theirs->number(r)) : std::string(theirs->text(r)));
      break;  // one row tells
    }
  }
  expect_results_hold_together(dir);
  return predictions;
}

// The survey with its Height in another unit: every value times 10^power,
// written as "173e-3".
std::string survey_height_in_units(int power) {
  std::istringstream lines(read_file(kSurvey));
  std::string out;
  std::size_t column = std::string::npos;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (column == std::string::npos) {
      column = static_cast<std::size_t>(std::find(fields.begin(), fields.end(), "\"Height\"") - fields.begin());
    } else if (column < fields.size() && !fields[column].empty() && fields[column] != "NA") {
      fields[column] += "e" + std::to_string(power);
    }
    for (std::size_t k = 0; k < fields.size(); ++k) out += (k == 0 ? "" : ",") + fields[k];
    out += "\n";
  }
  return write_file("survey_height_e" + std::to_string(-power) + ".csv", out);
}

// A model of the bit-for-bit table: its name, its file (the survey, or
// the survey with its Height times 10^-height_power) and its settings.
struct ScoredCase {
  const char* name;
  int height_power;  // 0: the survey as it is
  const char* args;
};

void PrintTo(const ScoredCase& c, std::ostream* os) { *os << c.args; }

class ScoreGivesTheScoredRows : public ::testing::TestWithParam<ScoredCase> {};

TEST_P(ScoreGivesTheScoredRows, BitForBit) {
  const ScoredCase& c = GetParam();
  const std::string data = c.height_power == 0 ? kSurvey : survey_height_in_units(-c.height_power);
  const std::vector<std::string> predictions = expect_score_gives_the_scored_rows(data, c.args, c.name);
  EXPECT_FALSE(predictions.empty());
  // The tree splits in every unit of the target: its rows reach several leaves.
  const host::CsvTable rows = read_table(test_dir() / c.name / "scored.csv");
  const host::CsvColumn* leaf = rows.find("_Leaf_");
  ASSERT_NE(leaf, nullptr);
  std::set<double> leaves;
  for (std::int64_t r = 0; r < rows.rows; ++r) leaves.insert(leaf->number(r));
  EXPECT_GT(leaves.size(), 1u);
}

// Two write every table too, so that the scored rows are read back against
// the node table; the others the code and the scored rows. The values of a
// target in small units keep every digit (x 1e-7 splits since the least
// impurity follows the target's unit).
INSTANTIATE_TEST_SUITE_P(
    Handover, ScoreGivesTheScoredRows,
    ::testing::Values(
        ScoredCase{"class_aside_surrogates_valid", 0, "--target Exer --missing aside --surrogates 2 --validation 0.3"},
        ScoredCase{"class_own", 0, "--target Exer --missing own --max-depth 8 --code --score"},
        ScoredCase{"class_largest_surrogate_gini", 0,
                   "--target Exer --missing largest --surrogates 1 --criterion gini --code --score"},
        ScoredCase{"class_best", 0, "--target Exer --missing best --max-branches 3 --code --score"},
        ScoredCase{"class_nearest", 0, "--target Exer --missing nearest --code --score"},
        ScoredCase{"interval_e3_surrogates", 3, "--target Height --surrogates 2 --max-depth 8"},
        ScoredCase{"interval_e3_own_valid", 3, "--target Height --missing own --validation 0.3 --code --score"},
        ScoredCase{"interval_e7_surrogates", 7, "--target Height --surrogates 2 --max-depth 8 --code --score"}),
    [](const ::testing::TestParamInfo<ScoredCase>& info) { return std::string(info.param.name); });

// The level table of the issue's user: the run sends " a" to the node of
// "a" (blanks at either end of a level are dropped) and so does the code.
// Texts of every kind, each through run and score: rows whose texts differ
// only in blanks at their ends reach one node; blanks alone, and an empty
// field, are missing values.
TEST(Handover, LevelTextsThroughRunAndScore) {
  const struct {
    std::vector<std::string> alike;  // texts that are one level (or all missing)
    const char* target;
  } groups[] = {
      {{" a", "a", "a ", "\"  a  \""}, "yes"},
      {{"b"}, "no"},
      {{"\xc3\xa9t\xc3\xa9", " \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9  "}, "yes"},
      {{"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87 \""}, "no"},
      {{"c d", " c d "}, "yes"},
      {{"", "   ", "\" \""}, "no"},
  };
  std::string text = "lev,n,y\n";
  std::vector<std::size_t> group_of_row;
  for (int rep = 0; rep < 20; ++rep) {
    for (std::size_t g = 0; g < std::size(groups); ++g) {
      for (const std::string& t : groups[g].alike) {
        text += t + "," + std::to_string(rep) + "," + groups[g].target + "\n";
        group_of_row.push_back(g);
      }
    }
  }
  const std::string data = write_file("levels.csv", text);
  expect_score_gives_the_scored_rows(data, "--target y --inputs lev --max-branches 6", "levels");
  const host::CsvTable scored = read_table(test_dir() / "levels" / "scored.csv");
  const host::CsvColumn* node = scored.find("_Node_");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(static_cast<std::size_t>(scored.rows), group_of_row.size());
  std::vector<double> node_of_group(std::size(groups), -1.0);
  for (std::int64_t r = 0; r < scored.rows; ++r) {
    double& seen = node_of_group[group_of_row[static_cast<std::size_t>(r)]];
    if (seen < 0) seen = node->number(r);
    EXPECT_EQ(node->number(r), seen) << "row " << r + 1;
  }
  // " a" is no level of its own (it would be quoted, ' a').
  const std::string outline = read_file(test_dir() / "levels" / "outline.txt");
  EXPECT_EQ(outline.find("' a'"), std::string::npos) << outline;
}

// A target or input named like a variable the scoring code sets is
// refused before any work, in one line naming the column and the
// variable; nothing is written.
TEST(Handover, ColumnsNamedLikeTheCodesVariablesAreRefused) {
  const struct {
    const char* column;
    const char* args;
    const char* line;  // empty: the run goes on
  } cases[] = {
      {"_Node_", "--target y", "the input _Node_ has the name of the variable _Node_"},
      {"_leaf_", "--target y", "the input _leaf_ has the name of the variable _Leaf_"},
      {"_WARN_", "--target y", "the input _WARN_ has the name of the variable _WARN_"},
      {"P_yyes", "--target y", "the input P_yyes has the name of the variable P_yyes"},
      {"p_YNO", "--target y", "the input p_YNO has the name of the variable P_yno"},
      {"V_yyes", "--target y --validation 0.3", "the input V_yyes has the name of the variable V_yyes"},
      {"V_yyes", "--target y", ""},  // no validation rows: no V_ variable
      {"P_ymaybe", "--target y", ""},
      {"_RT_1_3", "--target y", "the input _RT_1_3 has the form of the names the scoring code gives"},
      {"P_medv", "--target medv", "the input P_medv has the name of the variable P_medv"},
      {"_Node_", "--target _Node_ --inputs x", "the target _Node_ has the name of the variable _Node_"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.args);
    std::string text = std::string("x,medv,") + c.column + ",y\n";
    for (int i = 0; i < 40; ++i) {
      text += std::to_string(i % 7) + "," + std::to_string(i * 0.5) + "," + std::to_string(i % 3) + "," +
              (i % 4 == 0 ? "yes" : "no") + "\n";
    }
    const std::string data = write_file("names" + std::to_string(n) + ".csv", text);
    const fs::path dir = test_dir() / ("names" + std::to_string(n++));
    const Outcome r = run("run " + data + " " + c.args + " --out " + dir.string());
    if (std::string(c.line).empty()) {
      EXPECT_EQ(r.code, 0) << r.out;
      expect_results_hold_together(dir);
      continue;
    }
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.rfind("gxgrove run: " + std::string(c.line), 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(fs::exists(dir));
  }
}

// The file is read as UTF-8: a header or a text that is not is refused
// at read, in one line naming the line and the column, by every command.
TEST(Handover, AFileThatIsNotUtf8IsRefusedAtRead) {
  std::string rows;
  for (int i = 0; i < 30; ++i) rows += std::to_string(i) + "," + (i % 2 == 0 ? "yes" : "no") + "\n";
  const std::string bad_header = write_file("bad_header.csv", "x\xff,y\n" + rows);
  const std::string bad_level = write_file("bad_level.csv", "x,y\n" + rows + "30,n\xe9\n");
  const std::string good = write_file("good.csv", "x,y\n" + rows);
  const fs::path dir = test_dir() / "utf8";
  ASSERT_EQ(run("run " + good + " --target y --out " + dir.string()).code, 0);
  const struct {
    std::string command;
    std::string line;
  } cases[] = {
      {"run " + bad_header + " --target y",
       "gxgrove run: " + bad_header + ":1: the name of column 1 is not UTF-8 text: 'x\\xff'"},
      {"run " + bad_level + " --target y --out " + (test_dir() / "utf8-bad").string(),
       "gxgrove run: " + bad_level + ":32: column y: \"n\\xe9\" is not UTF-8 text"},
      {"describe " + bad_level + " --target y --inputs x", "gxgrove describe: " + bad_level + ":32: column y:"},
      {"score " + (dir / "score.code").string() + " " + bad_header + " --out " + (test_dir() / "s.csv").string(),
       "gxgrove score: " + bad_header + ":1: the name of column 1 is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.command);
    EXPECT_EQ(r.code, 2) << c.command << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  EXPECT_FALSE(fs::exists(test_dir() / "utf8-bad"));
}

// The outline and the rules of a run over levels that are no plain words:
// each such level quoted with its quotes doubled, and the branch of the
// missing values named, and every cut in full, as the code has it (golden
// files).
TEST(Handover, GoldenOutlineAndRulesQuoteTheLevels) {
  const std::string data = GX_SOURCE_DIR "/tests/app/data/quoted_levels.csv";
  const fs::path dir = test_dir() / "quoted";
  const Outcome r = run("run " + data + " --target y --max-branches 3 --bins 10 --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read_file(dir / "outline.txt"), read_file(GX_SOURCE_DIR "/tests/app/data/quoted_levels.outline.txt"));
  EXPECT_EQ(read_file(dir / "rules.txt"), read_file(GX_SOURCE_DIR "/tests/app/data/quoted_levels.rules.txt"));
  expect_results_hold_together(dir);
  // The code itself runs on the file, and agrees with the run.
  expect_score_gives_the_scored_rows(data, "--target y --max-branches 3 --bins 10", "quoted-again");
}

// Column names that are no plain words (a comma, quotes, a blank at the
// end, an operator, a word of the texts) and a level with a line break:
// --inputs names each, quoted as a CSV field; the outline and the rules
// quote each such name as a level is and keep every branch on one line
// (golden files); the code of a run over those columns (without the level
// that no code can hold) scores the file as the run did, bit for bit.
TEST(Handover, GoldenOutlineAndRulesQuoteOddColumnNames) {
  const std::string data = GX_SOURCE_DIR "/tests/app/data/odd_names.csv";
  // For the shell: in single quotes, the apostrophe of mother's as '\''.
  const std::string odd = R"('"visits, last yr", "lwt < 120" ,"mother'\''s ""age""","race ",THEN')";
  const std::string settings = " --target low --class low --max-depth 4 --bins 10 --workers 3";
  const fs::path dir = test_dir() / "odd-names";
  const Outcome r = run("run " + data + settings + " --inputs " + odd.substr(0, odd.size() - 1) +
                        ",history' --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string outline = read_file(dir / "outline.txt");
  EXPECT_EQ(outline, read_file(GX_SOURCE_DIR "/tests/app/data/odd_names.outline.txt"));
  EXPECT_EQ(read_file(dir / "rules.txt"), read_file(GX_SOURCE_DIR "/tests/app/data/odd_names.rules.txt"));
  EXPECT_NE(r.out.find(outline), std::string::npos) << r.out;
  expect_results_hold_together(dir);
  const std::vector<std::string> predictions =
      expect_score_gives_the_scored_rows(data, settings + " --inputs " + odd, "odd-names-again");
  EXPECT_EQ(predictions, (std::vector<std::string>{"P_low0", "P_low1"}));
}

}  // namespace
