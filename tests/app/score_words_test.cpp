// Names and levels that are words of the scoring language: the code a run
// writes for a numeric or class input named so, or for levels that are such
// words, is code that gxgrove score runs, and it scores the training file
// to the very values of the run's scored.csv. And a code file with a
// statement the language has but this program does not run is refused in
// the language's words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace score_words_test {
namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_score_words_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

// Every keyword, function, format and %-call of the code that gxgrove score
// reads.
const std::vector<std::string> kWords = {"LABEL", "LENGTH", "DROP", "ZQNORMIP", "IF",   "THEN",
                                         "DO",    "ELSE",   "END",  "LEFT",     "TRIM", "PUT",
                                         "BEST12", "OR",    "AND",  "NOT",      "MISSING", "IN"};

std::string write_file(const std::string& name, const std::string& text) {
  return program_test::write_in(test_dir(), name, text);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// The columns of a CSV file of plain fields, by name.
std::map<std::string, std::vector<std::string>> columns_of(const std::string& path) {
  const std::vector<std::string> lines = lines_of(path);
  std::map<std::string, std::vector<std::string>> columns;
  if (lines.empty()) return columns;
  const std::vector<std::string> names = fields_of(lines[0]);
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::vector<std::string> fields = fields_of(lines[r]);
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) columns[names[i]].push_back(fields[i]);
  }
  return columns;
}

// Runs the tree of `target` over `inputs` on the file, scores the file with
// its code and holds the new variables of both outputs to each other.
void expect_round_trip(const std::string& name, const std::string& text, const std::string& target,
                       const std::string& inputs) {
  SCOPED_TRACE(name);
  const std::string file = write_file(name + ".csv", text);
  const fs::path dir = test_dir() / name;
  const Outcome grown = run("run " + file + " --target " + target + " --inputs " + inputs +
                            " --min-branch-weight 0 --workers 2 --code --score --out " + dir.string());
  ASSERT_EQ(grown.code, 0) << grown.out;
  const std::string out = (test_dir() / (name + "_scored.csv")).string();
  const Outcome scored = run("score " + (dir / "score.code").string() + " " + file + " --out " + out);
  ASSERT_EQ(scored.code, 0) << scored.out << "\n" << std::ifstream(dir / "score.code").rdbuf();
  const auto expected = columns_of((dir / "scored.csv").string());
  const auto got = columns_of(out);
  ASSERT_TRUE(expected.contains("_Node_"));
  // The tree splits: the word's variable or levels are in the code.
  std::set<std::string> nodes(expected.at("_Node_").begin(), expected.at("_Node_").end());
  EXPECT_GT(nodes.size(), 1u);
  for (const auto& [column, values] : expected) {
    if (column == target) continue;
    ASSERT_TRUE(got.contains(column)) << column;
    EXPECT_EQ(got.at(column), values) << column;
  }
}

// A number that tells y, with a missing value: the code tests MISSING of the
// input and compares it.
std::string numeric_rows(const std::string& name) {
  std::string text = name + ",y\n";
  for (int i = 0; i < 24; ++i) {
    text += (i == 5 ? std::string() : std::to_string(i)) + "," + (i < 12 ? "a" : "b") + "\n";
  }
  return text;
}

// Texts that tell y, with a missing one.
std::string class_rows(const std::string& name, const std::vector<std::string>& levels) {
  std::string text = name + ",y\n";
  for (int i = 0; i < 24; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % levels.size();
    text += (i == 7 ? std::string() : levels[k]) + "," + (k % 2 == 0 ? "a" : "b") + "\n";
  }
  return text;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

TEST(ScoreWords, NumericInputsNamedAsWordsRoundTrip) {
  for (const std::string& word : kWords) {
    for (const std::string& name : {word, lower(word)}) {
      expect_round_trip("number_" + name, numeric_rows(name), "y", name);
    }
  }
}

TEST(ScoreWords, ClassInputsNamedAsWordsRoundTrip) {
  for (const std::string& word : kWords) {
    for (const std::string& name : {word, lower(word)}) {
      expect_round_trip("class_" + name, class_rows(name, {"p", "q", "r", "s"}), "y", name);
    }
  }
}

TEST(ScoreWords, LevelsThatAreWordsRoundTrip) {
  std::vector<std::string> levels = kWords;
  for (const std::string& word : kWords) levels.push_back(lower(word));
  expect_round_trip("levels", class_rows("c", levels), "y", "c");
  // A target whose levels are the words.
  std::string text = "x,t\n";
  for (std::size_t i = 0; i < 3 * kWords.size(); ++i) {
    text += std::to_string(i % kWords.size()) + "," + kWords[i % kWords.size()] + "\n";
  }
  expect_round_trip("target_levels", text, "t", "x");
}

// Levels that make the same P_ name are told apart by a number; the run's
// printout says which level each such name holds, and the code labels
// them alike.
TEST(ScoreWords, CollidingProbabilityNamesAreTold) {
  std::string text = "x,y\n";
  const std::vector<std::string> levels = {"a b", "a-b", "a_b", "c"};
  for (int i = 0; i < 16; ++i) text += std::to_string(i) + "," + levels[static_cast<std::size_t>(i % 4)] + "\n";
  const std::string file = write_file("colliding.csv", text);
  const fs::path dir = test_dir() / "colliding";
  const Outcome r = run("run " + file + " --target y --min-branch-weight 0 --workers 2 --code --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("note: levels of y make the same name, told apart by a number: P_ya_b is y=\"a b\", "
                       "P_ya_b_2 is y=\"a-b\", P_ya_b_3 is y=\"a_b\"\n"),
            std::string::npos)
      << r.out;
  std::ifstream in(dir / "score.code");
  std::stringstream code;
  code << in.rdbuf();
  for (const char* label : {"LABEL P_ya_b = 'Predicted: y=a b';", "LABEL P_ya_b_2 = 'Predicted: y=a-b';",
                            "LABEL P_ya_b_3 = 'Predicted: y=a_b';", "LABEL P_yc = 'Predicted: y=c';"}) {
    EXPECT_NE(code.str().find(label), std::string::npos) << label;
  }
  // Levels that make names of their own get no line.
  const Outcome plain = run("run " + write_file("plain.csv", "x,y\n1,a\n2,b\n3,a\n4,b\n") +
                            " --target y --min-branch-weight 0 --code --out " + (test_dir() / "plain").string());
  ASSERT_EQ(plain.code, 0) << plain.out;
  EXPECT_EQ(plain.out.find("make the same name"), std::string::npos) << plain.out;
}

// The one %-call the program runs is %ZQNORMIP: another is a macro call,
// which is no scoring code this program runs.
TEST(ScoreWords, AMacroCallIsRefusedInTheLanguagesWords) {
  const std::string code = write_file("macro.code", "_Node_ = 1;\n%foo;\n");
  const std::string rows = write_file("macro.csv", "x\n1\n");
  const Outcome r = run("score " + code + " " + rows + " --out " + (test_dir() / "macro_scored.csv").string());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "gxgrove score: " + code +
                       ": not scoring code this program can run: statement 2 (%foo): %foo calls a macro, and a "
                       "macro is not scoring code this program runs (see gxgrove score --help)\n");
}

}  // namespace
}  // namespace score_words_test
