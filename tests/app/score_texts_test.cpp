// New texts that the scoring code cannot tell apart: score.code keeps as
// many characters of a text input as its widest training level has and
// names in its conditions the levels of every branch but the one of the
// missing values, as its form fixes it. gxgrove score scores such texts as
// the code does, and says so in one note per input: how many rows hold a
// text the code cuts, or names in none of its conditions, and the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::read_file;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_score_texts_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

std::string write_file(const std::string& name, const std::string& text) {
  return program_test::write_in(test_dir(), name, text);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> notes_of(const std::string& out) {
  std::vector<std::string> notes;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("gxgrove score: note: ")) notes.push_back(line);
  }
  return notes;
}

// The code of a tree of Sex over Clap (whose widest level, Neither, has 7
// characters) and Height.
std::string code_of(const std::string& name, const std::string& settings) {
  const fs::path dir = test_dir() / name;
  const Outcome r = run("run " + kSurvey + " --target Sex --inputs Clap,Height --bins 10 --workers 2" + settings +
                        " --code --out " + dir.string());
  EXPECT_EQ(r.code, 0) << r.out;
  return (dir / "score.code").string();
}

TEST(ScoreTexts, NewTextsTheCodeCannotTellApartAreNoted) {
  const std::string code = code_of("aside", "");
  // A text longer than the widest level (with a line break, and one cut to
  // the level Neither), a text never seen, a level, a missing text.
  const std::string rows = write_file(
      "new.csv", "Clap,Height\n\"two\nlines\",170\nNeither hand,170\nBoth,180\nLeft,165\n,160\nNeither,170\n");
  const std::string out = (test_dir() / "new_scored.csv").string();
  const Outcome r = run("score " + code + " " + rows + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(notes_of(r.out),
            (std::vector<std::string>{"gxgrove score: note: " + rows +
                                      ": 3 rows hold a text of Clap that the code cuts to its 7 characters (2) or "
                                      "names in none of its conditions (1; never seen in training): it is scored as the text it is cut to, "
                                      "or goes down the branch of the missing values (first: \"two\\nlines\", row 1)"}));
  // Neither hand is scored as Neither: the rows' new values are the same.
  std::vector<std::string> scored;
  {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) scored.push_back(line);
  }
  ASSERT_EQ(scored.size(), 8u);  // the header, a row of two lines, five more
  const auto values = [](const std::string& line) { return line.substr(line.find(",170,") + 5); };
  EXPECT_EQ(values(scored[3]), values(scored[7])) << scored[3] << "\n" << scored[7];

  // A text of a single kind gets its own words.
  const Outcome cut = run("score " + code + " " + write_file("cut.csv", "Clap,Height\nNeither hand,170\n") +
                          " --out " + out);
  ASSERT_EQ(cut.code, 0) << cut.out;
  ASSERT_EQ(notes_of(cut.out).size(), 1u) << cut.out;
  EXPECT_NE(notes_of(cut.out)[0].find("1 row holds a text of Clap that the code cuts to its 7 characters, scored as "
                                      "the text it is cut to (first: \"Neither hand\", row 1)"),
            std::string::npos)
      << cut.out;
  const Outcome unseen = run("score " + code + " " + write_file("unseen.csv", "Clap,Height\nLeft,150\nBoth,170\n") +
                             " --out " + out);
  ASSERT_EQ(unseen.code, 0) << unseen.out;
  ASSERT_EQ(notes_of(unseen.out).size(), 1u) << unseen.out;
  EXPECT_NE(notes_of(unseen.out)[0].find("1 row holds a text of Clap that the code names in none of its "
                                         "conditions (never seen in training), which goes down the branch of the missing values at "
                                         "every split on Clap (first: \"Both\", row 2)"),
            std::string::npos)
      << unseen.out;
}

// Where the missing values have a branch of their own, the code names every
// training level: the training file gets no note, a new text does.
TEST(ScoreTexts, TheTrainingLevelsOfACodeThatNamesThemAllGetNoNote) {
  const std::string code = code_of("own", " --missing own");
  const std::string out = (test_dir() / "own_scored.csv").string();
  const Outcome trained = run("score " + code + " " + kSurvey + " --out " + out);
  ASSERT_EQ(trained.code, 0) << trained.out;
  EXPECT_TRUE(notes_of(trained.out).empty()) << trained.out;
  const Outcome unseen =
      run("score " + code + " " + write_file("own_new.csv", "Clap,Height\nRight,170\nBoth,170\n") + " --out " + out);
  ASSERT_EQ(unseen.code, 0) << unseen.out;
  ASSERT_EQ(notes_of(unseen.out).size(), 1u) << unseen.out;
  EXPECT_NE(notes_of(unseen.out)[0].find("(first: \"Both\", row 2)"), std::string::npos) << unseen.out;
}

// The code lists the texts each input held in training: a training level
// that goes with the missing values is no news, where the quick start's
// code scores the training file or its new rows; a text never seen is
// still noted. Code without the list (of an earlier run) cannot tell the
// two apart, and its note says so.
TEST(ScoreTexts, ATrainingLevelThatGoesWithTheMissingValuesIsNoNote) {
  const fs::path dir = test_dir() / "quick";
  const Outcome grown = run("run " + kSurvey + " --target Exer --workers 2 --out " + dir.string());
  ASSERT_EQ(grown.code, 0) << grown.out;
  const std::string code = (dir / "score.code").string();
  const std::string out = (test_dir() / "quick_scored.csv").string();
  for (const std::string& file : {kSurvey, std::string(GX_SOURCE_DIR "/examples/survey_new.csv")}) {
    const Outcome r = run("score " + code + " " + file + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(notes_of(r.out).empty()) << r.out;
  }
  const std::string header = lines_of(read_file(GX_SOURCE_DIR "/examples/survey_new.csv"))[0];
  const std::string row = "19.25,Female,165,78,Never,Both,R on L,17.5,17.8,Right,Metric\n";
  const Outcome unseen = run("score " + code + " " + write_file("quick_new.csv", header + "\n" + row) + " --out " + out);
  ASSERT_EQ(unseen.code, 0) << unseen.out;
  ASSERT_EQ(notes_of(unseen.out).size(), 1u) << unseen.out;
  EXPECT_NE(notes_of(unseen.out)[0].find("a text of Clap that the code names in none of its conditions (never seen "
                                         "in training), which goes down the branch of the missing values at every "
                                         "split on Clap (first: \"Both\", row 1)"),
            std::string::npos)
      << unseen.out;
  // The same code without its list of training texts.
  std::string text = read_file(code);
  text.erase(text.find("******          TEXTS OF THE INPUTS IN TRAINING"));
  const Outcome bare = run("score " + write_file("bare.code", text) + " " + kSurvey + " --out " + out);
  ASSERT_EQ(bare.code, 0) << bare.out;
  ASSERT_FALSE(notes_of(bare.out).empty()) << bare.out;
  EXPECT_NE(notes_of(bare.out)[0].find("(never seen in training, or a level that goes with the missing values)"),
            std::string::npos)
      << bare.out;
}

// The list of training texts holds any text a level can be: one with a
// semicolon (written as the hex literal of its bytes), a quote, a comma,
// letters beyond ASCII, blanks inside.
TEST(ScoreTexts, TheListOfTrainingTextsHoldsAnyLevel) {
  const std::vector<std::string> levels = {"a;b", "it's", "x, y", "caf\xC3\xA9", "two  blanks", ";"};
  std::string text = "c,y\n";
  for (int i = 0; i < 36; ++i) {
    const std::size_t k = static_cast<std::size_t>(i) % levels.size();
    const std::string& level = levels[k];
    const bool quote = level.find_first_of(",\"") != std::string::npos;
    text += (quote ? "\"" + level + "\"" : level) + "," + (k < 3 ? "a" : "b") + "\n";
  }
  const std::string file = write_file("any_levels.csv", text);
  const fs::path dir = test_dir() / "any";
  const Outcome grown = run("run " + file + " --target y --inputs c --min-branch-weight 0 --workers 2 --out " + dir.string());
  ASSERT_EQ(grown.code, 0) << grown.out;
  const std::string code = (dir / "score.code").string();
  EXPECT_NE(read_file(code).find("'613B62'x"), std::string::npos);
  const std::string out = (test_dir() / "any_scored.csv").string();
  const Outcome trained = run("score " + code + " " + file + " --out " + out);
  ASSERT_EQ(trained.code, 0) << trained.out;
  EXPECT_TRUE(notes_of(trained.out).empty()) << trained.out;
  const Outcome unseen = run("score " + code + " " + write_file("any_new.csv", "c\na;b\nb;a\n") + " --out " + out);
  ASSERT_EQ(unseen.code, 0) << unseen.out;
  ASSERT_EQ(notes_of(unseen.out).size(), 1u) << unseen.out;
  EXPECT_NE(notes_of(unseen.out)[0].find("(first: \"b;a\", row 2)"), std::string::npos) << unseen.out;
}

}  // namespace
