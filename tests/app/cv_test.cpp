// gxgrove cv as a new user meets it: the survey example judged and searched,
// the same bytes twice, and every bad setting refused by name.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace {

using program_test::Outcome;
using program_test::run;

const std::string kSurveyCv = "cv " GX_SOURCE_DIR
                              "/examples/survey.csv --target Exer --inputs Sex,Pulse,Smoke,Height "
                              "--workers 3 --folds 5";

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
    const Outcome r = run(kSurveyCv + " " + c[0]);
    EXPECT_EQ(r.code, 2) << c[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(c[1]), std::string::npos) << c[0] << "\n" << r.out;
  }
  // More folds than training rows is the engine's refusal.
  const Outcome r = run(kSurveyCv + " --folds 1000");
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

}  // namespace
