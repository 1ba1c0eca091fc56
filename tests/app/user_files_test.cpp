// A user's own files are never touched: gxgrove run replaces or removes in
// its result folder only the files that the folder's manifest lists as an
// earlier run's. A file of a result's name that no manifest lists, a
// manifest.txt that is not the program's, the run's own input among the
// results, and gxgrove score --out naming a result file of a result folder
// are each refused before any work, in one line with exit 2, and leave
// every file byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "program.h"
#include "tests/support/folder_files.h"

namespace {

namespace fs = std::filesystem;
using gx::test::read_file;
using gx::test::snapshot;
using program_test::Outcome;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_user_files_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";
const std::string kRun = " --target Exer --workers 2 --max-depth 2 --bins 10";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A folder an earlier run wrote (its tables alone), for the cases that
// add to it.
void earlier_run(const fs::path& dir, const std::string& only = " --tables") {
  const Outcome r = run("run " + kSurvey + kRun + only + " --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
}

TEST(UserFiles, AreRefusedBeforeAnyWorkAndLeftAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // the folder as the user left it
    std::string command;                         // DIR stands for the folder
    std::string says;
  };
  const std::string survey_text = read_file(kSurvey);
  const std::vector<Case> cases = {
      {"the input among the results, with --tables (the result set removes scored.csv)",
       [&](const fs::path& d) { write(d / "scored.csv", survey_text); },
       "run DIR/scored.csv" + kRun + " --tables --out DIR", "holds the input file DIR/scored.csv as its result file scored.csv"},
      {"the input among the results (the results would overwrite it)",
       [&](const fs::path& d) { write(d / "scored.csv", survey_text); },
       "run DIR/scored.csv" + kRun + " --out DIR", "as its result file scored.csv"},
      {"the input as a table of an earlier run's results", [](const fs::path& d) { earlier_run(d); },
       "run DIR/tables/00-nodes.csv --target SPLITVAR --inputs N,DEPTH --tables --out DIR",
       "holds the input file DIR/tables/00-nodes.csv as its result file tables/00-nodes.csv"},
      {"a user's rules.txt in a folder no run wrote", [](const fs::path& d) { write(d / "rules.txt", "mine\n"); },
       "run " + kSurvey + kRun + " --out DIR", "DIR/rules.txt is no file of an earlier run's results"},
      {"a user's score.code in a folder no run wrote", [](const fs::path& d) { write(d / "score.code", "mine;\n"); },
       "run " + kSurvey + kRun + " --code --out DIR", "DIR/score.code is no file of an earlier run's results"},
      {"a user's tables/00-nodes.csv in a folder no run wrote",
       [](const fs::path& d) { write(d / "tables" / "00-nodes.csv", "mine\n"); },
       "run " + kSurvey + kRun + " --score --out DIR", "DIR/tables/00-nodes.csv is no file"},
      {"a manifest.txt that is not the program's", [](const fs::path& d) { write(d / "manifest.txt", "my list\n"); },
       "run " + kSurvey + kRun + " --out DIR", "DIR/manifest.txt is no manifest of gxgrove's results"},
      {"a manifest.txt that is a folder", [](const fs::path& d) { fs::create_directories(d / "manifest.txt"); },
       "run " + kSurvey + kRun + " --out DIR", "DIR/manifest.txt is no manifest of gxgrove's results"},
      {"a user's file of a result's name beside an earlier run's results",
       [](const fs::path& d) {
         earlier_run(d);
         write(d / "outline.txt", "mine\n");
       },
       "run " + kSurvey + kRun + " --out DIR", "DIR/outline.txt is no file of an earlier run's results"},
      {"an earlier run's manifest replaced by the user's",
       [](const fs::path& d) {
         earlier_run(d);
         write(d / "manifest.txt", "# gxgrove results, as I wrote them\n");
       },
       "run " + kSurvey + kRun + " --out DIR", "DIR/manifest.txt is no manifest"},
      {"score --out as the scored rows of a result folder",
       [](const fs::path& d) { earlier_run(d, ""); },
       "score DIR/score.code " + kSurvey + " --out DIR/scored.csv", "DIR/scored.csv is a result file"},
      {"score --out as a table of a result folder", [](const fs::path& d) { earlier_run(d, ""); },
       "score DIR/score.code " + kSurvey + " --out DIR/tables/00-nodes.csv", "DIR/tables/00-nodes.csv is a result file"},
      {"score --out as a result's name the earlier run did not write",
       [](const fs::path& d) { earlier_run(d, " --code"); },
       "score DIR/score.code " + kSurvey + " --out DIR/scored.csv", "is a result file"},
      {"score --out as the manifest of a result folder", [](const fs::path& d) { earlier_run(d, " --code"); },
       "score DIR/score.code " + kSurvey + " --out DIR/manifest.txt", "DIR/manifest.txt is a result file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = test_dir() / ("case" + std::to_string(n++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(dir);
    const std::map<std::string, std::string> before = snapshot(dir);
    auto in_dir = [&](std::string text) {
      for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.string());
      return text;
    };
    const Outcome r = run(in_dir(c.command));
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(in_dir(c.says)), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(snapshot(dir), before);
  }
}

// What stays as it was: a folder an earlier run wrote is replaced whole
// (its files of results the new run lacks removed), files of other names
// beside it stay, and gxgrove score writes such a file.
TEST(UserFiles, AnEarlierRunIsReplacedAndOtherNamesStay) {
  const fs::path dir = test_dir() / "earlier";
  fs::remove_all(dir);
  earlier_run(dir, "");
  const Outcome scored = run("score " + (dir / "score.code").string() + " " + kSurvey + " --out " +
                             (dir / "new_scored.csv").string());
  ASSERT_EQ(scored.code, 0) << scored.out;
  write(dir / "notes.txt", "mine\n");
  const std::string mine = read_file(dir / "new_scored.csv");
  const Outcome again = run("run " + kSurvey + kRun + " --code --out " + dir.string());
  ASSERT_EQ(again.code, 0) << again.out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.txt", "new_scored.csv", "notes.txt", "outline.txt",
                                             "rules.txt", "score.code"}));
  EXPECT_EQ(read_file(dir / "new_scored.csv"), mine);
  EXPECT_EQ(read_file(dir / "notes.txt"), "mine\n");
}

}  // namespace
