// gxgrove cv as a new user meets it: the survey example judged and searched,
// the same bytes twice, and every bad setting refused by name; gxgrove run
// --folds writes the cross-validation tables the run made and prunes with
// the value its search chose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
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
    // The rows of a CSV file are records each ended by CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The aligned rows cv prints: per block (a blank line ends one) its header's
// titles and its rows' cells, lines of other text aside.
struct Block {
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> rows;
};
std::vector<Block> blocks_of(const std::string& out) {
  std::vector<Block> blocks;
  bool open = false;
  for (const std::string& line : lines_of(out)) {
    if (line.empty()) {
      open = false;
    } else if (line.starts_with("Step ") || line.starts_with("Fold ")) {
      blocks.push_back({words_of(line), {}});
      open = true;
    } else if (open) {
      blocks.back().rows.push_back(words_of(line));
    }
  }
  return blocks;
}

// A search over five candidates and the assessment of the chosen one:
// aligned rows a user reads, a row per candidate (one of them chosen), then
// a row per fold and their means.
TEST(ProgramCv, SearchesThePruneValueOfTheSurvey) {
  const Outcome r = run(kSurveyCv + " --search 0.1:0.5:0.1 --assess");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<Block> blocks = blocks_of(r.out);
  ASSERT_EQ(blocks.size(), 2u) << r.out;
  EXPECT_EQ(blocks[0].titles, (std::vector<std::string>{"Step", "PruneValue", "Leaves", "ASE", "MiscRate"}));
  ASSERT_EQ(blocks[0].rows.size(), 5u) << r.out;
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::vector<std::string>& row = blocks[0].rows[i];
    EXPECT_EQ(row[0], std::to_string(i));
    EXPECT_NEAR(std::stod(row[1]), 0.1 * static_cast<double>(i + 1), 1e-12) << row[1];
    chosen += row.size() == 6 && row[5] == "chosen" ? 1 : 0;
  }
  EXPECT_EQ(chosen, 1u) << r.out;
  EXPECT_EQ(blocks[1].titles, (std::vector<std::string>{"Fold", "Leaves", "ASE", "MiscRate"}));
  ASSERT_EQ(blocks[1].rows.size(), 6u) << r.out;
  EXPECT_EQ(blocks[1].rows[5][0], "mean");
  EXPECT_NE(r.out.find("\nthe chosen value on each fold:\nFold "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nchosen prune value: 0."), std::string::npos) << r.out;
  // The same data, seed and workers print the same bytes.
  EXPECT_EQ(run(kSurveyCv + " --search 0.1:0.5:0.1 --assess").out, r.out);
}

TEST(ProgramCv, JudgesThePruneValueWithoutASearch) {
  const Outcome r = run(kSurveyCv + " --prune-value 0.3");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<Block> blocks = blocks_of(r.out);
  ASSERT_EQ(blocks.size(), 1u) << r.out;
  ASSERT_EQ(blocks[0].rows.size(), 6u) << r.out;  // five folds and their means
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(blocks[0].rows[i][0], std::to_string(i + 1));
  EXPECT_NE(r.out.find("judged prune value: 0.3\n"), std::string::npos) << r.out;
  // No row holds the table's dozens of columns.
  for (const std::string& line : lines_of(r.out)) EXPECT_LT(line.size(), 80u) << line;
}

// An interval target has no misclassification rate to show.
TEST(ProgramCv, PruningByErrorSearchesItsOwnCandidates) {
  const Outcome r = run(kSurveyCv + " --prune error --measure error");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Step       PruneValue         Leaves            ASE       MiscRate\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("chosen prune value: "), std::string::npos) << r.out;
  const Outcome interval = run("cv " + kSurvey + " --target Height --inputs Sex,Pulse,Smoke,Age --workers 3 --folds 4");
  ASSERT_EQ(interval.code, 0) << interval.out;
  EXPECT_NE(interval.out.find("Step       PruneValue         Leaves            ASE\n"), std::string::npos)
      << interval.out;
  EXPECT_NE(interval.out.find("  chosen\n"), std::string::npos) << interval.out;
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
  // More folds than rows that can train is refused before the model is made.
  const Outcome r = run(kSurveyCvBase + " --folds 1000");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("--folds 1000: only 237 rows can train, and every fold needs one"), std::string::npos)
      << r.out;
}

TEST(ProgramCv, HelpSaysWhatARunRepeatsFor) {
  const Outcome r = run("cv --help");
  EXPECT_EQ(r.code, 0);
  for (const char* s : {"--folds", "--search", "--assess", "--seed", "--workers"}) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  }
  EXPECT_NE(r.out.find("A row's fold follows from --seed and its place in the file alone: the same\n"
                       "command draws the same folds at any --workers and --grid."),
            std::string::npos)
      << r.out;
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

// The number a cell of cv's rows shows (8 characters of digits) against
// the file's full value.
void expect_shown(const std::string& shown, const std::string& full, const std::string& what) {
  const double f = std::stod(full);
  EXPECT_NEAR(std::stod(shown), f, 1e-5 * std::max(1.0, std::fabs(f))) << what << ": " << shown << " for " << full;
}

// gxgrove run --folds does what gxgrove cv does: with the same arguments
// (no --prune: the same default pruning) its files hold the rows whose
// figures cv prints (a candidate's prune value, its mean errors over the
// folds and whether it was chosen; the folds' leaves and errors within the
// files' least and greatest), and it prunes the tree it grows with that
// pruning.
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
    const bool interval = c.args.find("Height --inputs") != std::string::npos;
    const std::string args = kSurvey + " --workers 3 " + c.args;
    const Outcome cv = run("cv " + args);
    ASSERT_EQ(cv.code, 0) << cv.out;
    const auto dir = test_dir() / ("same" + std::to_string(n++));
    const Outcome r = run("run " + args + " --tables --out " + dir.string());
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("trees pruned (final subtrees): 1\npruned: "), std::string::npos) << r.out;
    const std::string marker = std::string("\n") + c.value + " prune value: ";
    const std::size_t at = cv.out.find(marker);
    ASSERT_NE(at, std::string::npos) << cv.out;
    const std::string value = cv.out.substr(at + marker.size(), cv.out.find('\n', at + 1) - at - marker.size());
    EXPECT_NE(r.out.find(std::string("folds: ") + c.value + " prune value " + value + "\n"), std::string::npos)
        << value << "\n" << r.out;
    const std::vector<Block> blocks = blocks_of(cv.out);
    ASSERT_EQ(blocks.size(), c.tables.size()) << cv.out;
    for (std::size_t t = 0; t < c.tables.size(); ++t) {
      const auto written = rows_by_name(lines_of(read_file(dir / "tables" / (std::string(c.tables[t]) + ".csv"))));
      ASSERT_FALSE(written.empty()) << c.tables[t];
      const Block& printed = blocks[t];
      const std::size_t errors = interval ? 1 : 2;
      if (printed.titles[0] == "Step") {
        // A row per candidate.
        ASSERT_EQ(printed.rows.size(), written.size()) << c.tables[t];
        for (std::size_t row = 0; row < written.size(); ++row) {
          const std::vector<std::string>& cells = printed.rows[row];
          const auto& w = written[row];
          ASSERT_GE(cells.size(), 3 + errors) << cv.out;
          expect_shown(cells[1], w.at("PruningParameter"), "prune value");
          EXPECT_GE(std::stod(cells[2]), std::stod(w.at("NLeavesMin")));
          EXPECT_LE(std::stod(cells[2]), std::stod(w.at("NLeavesMax")));
          expect_shown(cells[3], w.at("ASEAverage"), "ASE");
          if (!interval) expect_shown(cells[4], w.at("MiscAverage"), "misclassification");
          EXPECT_EQ(cells.size() == 3 + errors + 1, w.at("Selected") == "1") << "row " << row;
        }
      } else {
        // A row per fold of the one value, then their means.
        ASSERT_EQ(written.size(), 1u) << c.tables[t];
        const auto& w = written[0];
        ASSERT_EQ(printed.rows.size(), 6u) << cv.out;
        double sum = 0.0;
        for (std::size_t fold = 0; fold < 5; ++fold) {
          const std::vector<std::string>& cells = printed.rows[fold];
          EXPECT_EQ(cells[0], std::to_string(fold + 1));
          EXPECT_GE(std::stod(cells[1]), std::stod(w.at("NLeavesMin")));
          EXPECT_LE(std::stod(cells[1]), std::stod(w.at("NLeavesMax")));
          EXPECT_GE(std::stod(cells[2]), std::stod(w.at("ASEMin")) - 1e-6);
          EXPECT_LE(std::stod(cells[2]), std::stod(w.at("ASEMax")) + 1e-6);
          sum += std::stod(cells[2]);
        }
        EXPECT_EQ(printed.rows[5][0], "mean");
        expect_shown(printed.rows[5][2], w.at("ASEAverage"), "mean ASE");
        EXPECT_NEAR(sum / 5, std::stod(w.at("ASEAverage")), 1e-5);
        if (!interval) expect_shown(printed.rows[5][3], w.at("MiscAverage"), "mean misclassification");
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

// The misclassification rate of a confusion table's counts (rows the
// actual levels, the columns Predicted1.. the predicted ones in the same
// order): the share of rows off its diagonal.
double misclassification(const std::vector<std::string>& lines) {
  double all = 0.0;
  double right = 0.0;
  for (std::size_t r = 1; r < lines.size(); ++r) {
    std::istringstream in(lines[r]);
    std::string cell;
    std::getline(in, cell, ',');  // the actual level
    for (std::size_t c = 0; std::getline(in, cell, ','); ++c) {
      const double n = std::stod(cell);
      all += n;
      if (c + 1 == r) right += n;
    }
  }
  return (all - right) / all;
}

// With validation and test rows, a run that cross-validates its pruning
// tells the final tree on them as a run without --folds does, between its
// training row and the cross-validation's: in table 08 and on the terminal.
// Their misclassification is that of the confusion tables 22 and 23, and
// every row but the cross-validation's is that of the same tree pruned
// without --folds. A model without such rows keeps its two rows.
TEST(ProgramRunFolds, TellsTheFinalTreeOnItsValidationAndTestRows) {
  const std::string base = "run " + kSurvey + " --target Exer --validation 0.3 --test 0.2 --tables --out ";
  const auto folds = test_dir() / "held_folds";
  const Outcome r = run(base + folds.string() + " --folds 4");
  ASSERT_EQ(r.code, 0) << r.out;
  const auto plain = test_dir() / "held_plain";
  ASSERT_EQ(run(base + plain.string() + " --prune pessimistic").code, 0);
  const std::vector<std::string> summary = lines_of(read_file(folds / "tables" / "08-sequence-summary.csv"));
  ASSERT_EQ(summary.size(), 5u) << read_file(folds / "tables" / "08-sequence-summary.csv");
  const std::vector<std::string> alone = lines_of(read_file(plain / "tables" / "08-sequence-summary.csv"));
  ASSERT_EQ(alone.size(), 4u);
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(summary[i], alone[i]);
  EXPECT_TRUE(summary[4].starts_with("Cross-Validation,")) << summary[4];
  const auto rows = rows_by_name(summary);
  EXPECT_EQ(rows[1].at("DataSet"), "Validation");
  EXPECT_EQ(rows[2].at("DataSet"), "Test");
  EXPECT_NEAR(std::stod(rows[1].at("MiscRate")),
              misclassification(lines_of(read_file(folds / "tables" / "22-confusion-valid.csv"))), 1e-12);
  EXPECT_NEAR(std::stod(rows[2].at("MiscRate")),
              misclassification(lines_of(read_file(folds / "tables" / "23-confusion-test.csv"))), 1e-12);
  // The terminal's rows, in the table's order.
  const std::size_t training = r.out.find("\n1      training ");
  const std::size_t validation = r.out.find("\n1      validation ");
  const std::size_t test = r.out.find("\n1      test ");
  const std::size_t cv = r.out.find("\n1      cv ");
  EXPECT_TRUE(training < validation && validation < test && test < cv && cv != std::string::npos) << r.out;

  const auto all = test_dir() / "all_folds";
  ASSERT_EQ(run("run " + kSurvey + " --target Exer --folds 4 --tables --out " + all.string()).code, 0);
  const std::vector<std::string> two = lines_of(read_file(all / "tables" / "08-sequence-summary.csv"));
  ASSERT_EQ(two.size(), 3u);
  EXPECT_TRUE(two[1].starts_with("All Data,")) << two[1];
  EXPECT_TRUE(two[2].starts_with("Cross-Validation,")) << two[2];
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
