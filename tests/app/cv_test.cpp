// gxgrove cv as a new user meets it: the survey example judged and searched,
// the same bytes twice, and every bad setting refused by name; gxgrove run
// --folds writes the cross-validation tables the run made and prunes with
// the value its search chose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace {

using program_test::Outcome;
using program_test::run;

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";
// Without its folds, which some cases set themselves (an option is given
// once).
const std::string kSurveyCvBase = "cv " GX_SOURCE_DIR
                                  "/examples/survey.csv --target Exer --inputs Sex,Pulse,Smoke,Height "
                                  "--workers 3";
const std::string kSurveyCv = kSurveyCvBase + " --folds 5";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The rows are CSV records, each ended by CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::size_t fields(const std::string& line) {
  std::size_t n = 1;
  for (char c : line) n += c == ',' ? 1 : 0;
  return n;
}

// A search over five candidates and the assessment of the chosen one: the
// rows as CSV under the row table's column names, five folds a row.
TEST(ProgramCv, SearchesThePruneValueOfTheSurvey) {
  const Outcome r = run(kSurveyCv + " --search 0.1:0.5:0.1 --assess");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0].rfind("AdjType,Selected,Step,PruningParameter,NLeaves,NLeavesMedian,", 0), 0u)
      << lines[0];
  const std::size_t width = fields(lines[0]);
  EXPECT_EQ(width, 25u + 3u * 5u);
  std::size_t selected = 0;
  for (std::size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(fields(lines[i]), width) << lines[i];
    if (lines[i].find(",1,") == lines[i].find(',')) ++selected;
  }
  EXPECT_EQ(selected, 1u) << r.out;
  EXPECT_EQ(lines[6], "");
  EXPECT_NE(r.out.find("\nchosen prune value: 0."), std::string::npos) << r.out;
  // The same data, seed and workers print the same bytes.
  EXPECT_EQ(run(kSurveyCv + " --search 0.1:0.5:0.1 --assess").out, r.out);
}

TEST(ProgramCv, JudgesThePruneValueWithoutASearch) {
  const Outcome r = run(kSurveyCv + " --prune-value 0.3");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NLeaves,NLeavesMedian"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("judged prune value: 0.3\n"), std::string::npos) << r.out;
}

TEST(ProgramCv, PruningByErrorSearchesItsOwnCandidates) {
  const Outcome r = run(kSurveyCv + " --prune error --measure error");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("AdjType,Selected,Step,PruningParameter"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("chosen prune value: "), std::string::npos) << r.out;
}

TEST(ProgramCv, RefusesABadSettingByName) {
  const char* cases[][2] = {
      {"--folds 1", "--folds"},
      {"--folds 1001", "--folds"},
      {"--folds x", "--folds"},
      {"--search 0.1:0.5", "--search"},
      {"--search a:b:c", "--search"},
      {"--search 0.1:0.5:0", "--search"},
      {"--search 0.5:0.1:0.1", "--search"},
      {"--search 0:1/0", "--search"},
      {"--search 0:1e9:1e-9", "--search"},
      {"--search 0:nan:0.1", "--search"},
      {"--out /tmp", "--out"},
      {"--score", "--score"},
      {"--assess --folds 1", "--folds"},
      {"--seed -1", "--seed"},
      {"--prune error --search 0.1:0.5:0.1", "--search"},
      {"--criterion entropy,gini", "one criterion"},
  };
  for (const auto& c : cases) {
    const std::string base = std::string(c[0]).find("--folds") != std::string::npos ? kSurveyCvBase : kSurveyCv;
    const Outcome r = run(base + " " + c[0]);
    EXPECT_EQ(r.code, 2) << c[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(c[1]), std::string::npos) << c[0] << "\n" << r.out;
  }
  // More folds than training rows is the engine's refusal.
  const Outcome r = run(kSurveyCvBase + " --folds 1000");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("0x867fd8aa"), std::string::npos) << r.out;
}

TEST(ProgramCv, HelpSaysWhatARunRepeatsFor) {
  const Outcome r = run("cv --help");
  EXPECT_EQ(r.code, 0);
  for (const char* s : {"--folds", "--search", "--assess", "--seed", "--workers"}) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  }
  EXPECT_NE(r.out.find("a\nrun repeats for the same data, --seed and --workers"), std::string::npos) << r.out;
}

// This process's own directory for the files of its runs.
std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_cv_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tables of a cross-validation are those it made: a search's rows (17
// and 18), an assessment's row (19) with a class target's summed matrix
// (27); each other one gets its skip line.
TEST(ProgramRunFolds, WritesTheTablesOfTheCrossValidationItMade) {
  struct Case {
    const char* args;
    std::vector<const char*> written;
    std::vector<const char*> skipped;
  };
  const std::vector<Case> cases = {
      {"--target Exer --folds 5 --prune pessimistic",
       {"19-cv-summary", "27-confusion-stored"},
       {"17-cv-best-steps", "18-cv-results", "22-confusion-valid", "23-confusion-test"}},
      {"--target Exer --folds 5 --prune pessimistic --search 0.1:0.5:0.1",
       {"17-cv-best-steps", "18-cv-results"},
       {"19-cv-summary", "22-confusion-valid", "23-confusion-test", "27-confusion-stored"}},
      {"--target Exer --folds 5 --prune pessimistic --search 0.1:0.5/4 --assess",
       {"17-cv-best-steps", "18-cv-results", "19-cv-summary", "27-confusion-stored"},
       {"22-confusion-valid", "23-confusion-test"}},
      {"--target Height --folds 4 --prune error --measure error --assess",
       {"17-cv-best-steps", "18-cv-results", "19-cv-summary"},
       {"20-roc", "21-confusion-train", "22-confusion-valid", "23-confusion-test", "25-confusion-merged",
        "27-confusion-stored"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto dir = test_dir() / ("tables" + std::to_string(n++));
    const Outcome r = run("run " + kSurvey + " " + c.args + " --tables --out " + dir.string());
    ASSERT_EQ(r.code, 0) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find("cross-validation on "), std::string::npos) << r.out;
    for (const char* stem : c.written) {
      for (const char* kind : {".csv", ".json"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / "tables" / (std::string(stem) + kind)))
            << c.args << ": " << stem << kind << "\n" << r.out;
      }
    }
    // Every table it cannot have, in one line.
    EXPECT_EQ(program_test::skipped_tables(r.out), std::vector<std::string>(c.skipped.begin(), c.skipped.end()))
        << c.args << "\n" << r.out;
  }
}

// The value the search chooses prunes the model's tree: the node rules are
// those of a run given that value, and not those of the default value.
TEST(ProgramRunFolds, PrunesWithTheChosenValue) {
  const std::string base = "run " + kSurvey + " --target Exer --prune pessimistic --code --out ";
  const auto searched = test_dir() / "searched";
  const Outcome r = run(base + searched.string() + " --folds 5 --search 0.0001:0.0004/3");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string marker = "chosen prune value ";
  const std::size_t at = r.out.find(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string value = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
  const auto given = test_dir() / "given";
  ASSERT_EQ(run(base + given.string() + " --prune-value " + value).code, 0);
  const auto plain = test_dir() / "plain";
  ASSERT_EQ(run(base + plain.string()).code, 0);
  const std::string rules = read_file(searched / "rules.txt");
  EXPECT_FALSE(rules.empty());
  EXPECT_EQ(rules, read_file(given / "rules.txt")) << value;
  EXPECT_NE(rules, read_file(plain / "rules.txt")) << value;
}

// A table as CSV text (a row a line, no quoted fields): its rows by column
// name.
std::vector<std::map<std::string, std::string>> rows_by_name(const std::vector<std::string>& lines) {
  std::vector<std::map<std::string, std::string>> rows;
  auto cells = [](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
  };
  if (lines.empty()) return rows;
  const std::vector<std::string> header = cells(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> values = cells(lines[i]);
    std::map<std::string, std::string> row;
    for (std::size_t c = 0; c < header.size() && c < values.size(); ++c) row[header[c]] = values[c];
    rows.push_back(std::move(row));
  }
  return rows;
}

// gxgrove run --folds does what gxgrove cv does: with the same arguments
// (no --prune: the same default pruning) its files hold cv's rows, each
// column the file has (the short form of the tables) the same text, and it
// prunes the tree it grows with that pruning.
TEST(ProgramRunFolds, WritesTheRowsThatCvPrints) {
  struct Case {
    std::string args;
    std::vector<const char*> tables;  // in the order cv prints them
    const char* value;                // "judged" or "chosen"
  };
  const std::vector<Case> cases = {
      {"--target Exer --inputs Sex,Pulse,Smoke,Height --folds 5", {"19-cv-summary"}, "judged"},
      {"--target Height --inputs Sex,Pulse,Smoke,Age --folds 4", {"18-cv-results"}, "chosen"},
      {"--target Exer --inputs Sex,Pulse,Smoke,Height --folds 5 --search 0.1:0.5/4 --assess",
       {"18-cv-results", "19-cv-summary"},
       "chosen"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string args = kSurvey + " --workers 3 " + c.args;
    const Outcome cv = run("cv " + args);
    ASSERT_EQ(cv.code, 0) << cv.out;
    const auto dir = test_dir() / ("same" + std::to_string(n++));
    const Outcome r = run("run " + args + " --tables --out " + dir.string());
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("trees pruned (final subtrees): 1\npruned: "), std::string::npos) << r.out;
    // cv's tables, one block of lines each, then the value.
    std::vector<std::vector<std::string>> blocks(1);
    for (const std::string& line : lines_of(cv.out)) {
      if (line.empty()) {
        blocks.emplace_back();
      } else {
        blocks.back().push_back(line);
      }
    }
    ASSERT_EQ(blocks.size(), c.tables.size() + 1) << cv.out;
    const std::string value = blocks.back()[0].substr(blocks.back()[0].find(": ") + 2);
    EXPECT_NE(r.out.find(std::string("folds: ") + c.value + " prune value " + value + "\n"), std::string::npos)
        << value << "\n" << r.out;
    for (std::size_t t = 0; t < c.tables.size(); ++t) {
      const auto printed = rows_by_name(blocks[t]);
      const auto written = rows_by_name(lines_of(read_file(dir / "tables" / (std::string(c.tables[t]) + ".csv"))));
      ASSERT_EQ(written.size(), printed.size()) << c.tables[t];
      ASSERT_FALSE(written.empty()) << c.tables[t];
      for (std::size_t row = 0; row < written.size(); ++row) {
        for (const auto& [name, text] : written[row]) {
          ASSERT_TRUE(printed[row].contains(name)) << c.tables[t] << " " << name;
          EXPECT_EQ(printed[row].at(name), text) << c.tables[t] << " row " << row << " " << name;
        }
      }
    }
  }
}

// A search whose candidates all score alike (here: a measure that keeps
// every tree as grown) says so in one line, in cv and in run --folds; a
// search whose candidates differ does not.
TEST(ProgramRunFolds, ASearchOfCandidatesAllAlikeSaysSo) {
  const std::string args = kSurvey + " --target Height --inputs Sex,Age,Wr.Hnd --workers 3 --folds 4 --prune ase";
  const std::string tie = "all 6 candidates were judged alike (mean average squared error ";
  const Outcome cv = run("cv " + args + " --measure none --search 0:50/5");
  ASSERT_EQ(cv.code, 0) << cv.out;
  EXPECT_NE(cv.out.find("\nchosen prune value: 0\n" + tie), std::string::npos) << cv.out;
  EXPECT_TRUE(cv.out.ends_with("): the first is chosen\n")) << cv.out;
  const Outcome r = run("run " + args + " --measure none --search 0:50/5");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("cross-validation on 4 folds: chosen prune value 0\n" + tie), std::string::npos) << r.out;
  const Outcome differ = run("run " + args + " --search 0:50/5");
  ASSERT_EQ(differ.code, 0) << differ.out;
  EXPECT_EQ(differ.out.find("judged alike"), std::string::npos) << differ.out;
}

TEST(ProgramRunFolds, RefusesCrossValidationSettingsByName) {
  const char* cases[][2] = {
      {"--search 0.1:0.5:0.1", "need --folds"},
      {"--assess", "need --folds"},
      {"--folds 5 --criterion entropy,gini", "one criterion"},
      {"--folds 5 --prune error --search 0.1:0.5:0.1", "--search"},
      {"--folds 0", "--folds"},
      {"--folds 5 --folds 4", "--folds is given twice"},
  };
  for (const auto& c : cases) {
    const std::string prune = std::string(c[0]).find("--prune") != std::string::npos ? "" : "--prune pessimistic ";
    const Outcome r = run("run " + kSurvey + " --target Exer " + prune + c[0]);
    EXPECT_EQ(r.code, 2) << c[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(c[1]), std::string::npos) << c[0] << "\n" << r.out;
  }
}

}  // namespace
