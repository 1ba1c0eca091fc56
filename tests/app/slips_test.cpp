// The slips a user makes with a request, each told in one line with exit
// status 2 before the model is made, the result folder left as it was; and
// the rows a model leaves out, told in one note.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "program.h"
#include "tests/support/folder_files.h"

namespace slips_test {

namespace fs = std::filesystem;
using gx::test::snapshot;
using program_test::Outcome;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_slips_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 40 rows of a class target y, an input x, weights w and roles r as the
// cases set them: `row(i)` gives the fields of w and r of row i.
std::string rows_file(const std::function<std::string(int)>& row) {
  std::string text = "y,x,w,r\n";
  for (int i = 0; i < 40; ++i) {
    text += std::string(i % 3 == 0 ? "a" : "b") + "," + std::to_string(i % 7) + "," + row(i) + "\n";
  }
  return text;
}

TEST(Slips, AreRefusedInOneLineBeforeTheModelAndLeaveTheFolder) {
  const fs::path data = test_dir() / "data";
  write(data / "only_target.csv", "y\n1\n2\n3\n4\n");
  write(data / "roles_1_2.csv", rows_file([](int i) { return "1," + std::to_string(1 + i % 2); }));
  write(data / "roles_text.csv", rows_file([](int i) { return "1," + std::string(i % 2 ? "train" : "valid"); }));
  struct Case {
    const char* what;
    std::string command;  // DIR stands for the result folder, DATA for the data folder
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a file of the target alone", "run DATA/only_target.csv --target y --out DIR",
       "the file holds no column beside the target y (and --freq and --role): a tree needs an input to split on"},
      {"roles numbered 1 and 2", "run DATA/roles_1_2.csv --target y --inputs x --role r --out DIR",
       "--role r: no row has role 0, so no row trains"},
      {"roles numbered 1 and 2, cross-validated", "cv DATA/roles_1_2.csv --target y --inputs x --role r",
       "--role r: no row has role 0"},
      {"roles in texts", "run DATA/roles_text.csv --target y --inputs x --role r --out DIR",
       "--role: column r holds text, not roles"},
      {"more folds than rows", "cv " + kSurvey + " --target Exer --folds 1000",
       "--folds 1000: only 237 rows can train, and every fold needs one"},
      {"more folds than rows, in a run", "run " + kSurvey + " --target Exer --folds 500 --out DIR",
       "--folds 500: only 237 rows can train"},
      {"a negative worker count", "run " + kSurvey + " --target Exer --workers -1 --out DIR",
       "--workers needs a count from 0 (the processors the program may run on) to 1024, not -1"},
      {"a worker count too large", "run " + kSurvey + " --target Exer --workers 100000 --out DIR",
       "--workers needs a count from 0 (the processors the program may run on) to 1024, not 100000"},
      {"a worker count too large to score", "score DIR/score.code " + kSurvey + " --out DATA/new.csv --workers 1025",
       "to 1024, not 1025"},
      {"a seed too large", "run " + kSurvey + " --target Exer --seed 2147483648 --out DIR",
       "--seed needs a whole number from 0 to 2147483647"},
      {"a negative seed", "run " + kSurvey + " --target Exer --seed -1 --out DIR",
       "--seed needs a whole number from 0 to 2147483647"},
      {"a mistyped option", "run " + kSurvey + " --target Exer --max-dept 3 --out DIR",
       "gxgrove run: unknown option --max-dept (did you mean --max-depth?)"},
      {"a mistyped option of score", "score DIR/score.code " + kSurvey + " --out DATA/new.csv --wrokers 2",
       "gxgrove score: unknown option --wrokers (did you mean --workers?)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = test_dir() / ("case" + std::to_string(n++));
    fs::remove_all(dir);
    const Outcome earlier = run("run " + kSurvey + " --target Exer --max-depth 2 --out " + dir.string());
    ASSERT_EQ(earlier.code, 0) << earlier.out;
    const std::map<std::string, std::string> before = snapshot(dir);
    auto placed = [&](std::string text) {
      for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.string());
      for (std::size_t at; (at = text.find("DATA")) != std::string::npos;) text.replace(at, 4, data.string());
      return text;
    };
    const Outcome r = run(placed(c.command));
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(snapshot(dir), before);
  }
}

// The rows a model leaves out, counted by their first reason in one note
// (the role, the weight, the target), and the note of training rows too
// light to split; a run without such rows says nothing of them.
TEST(Slips, RowsLeftOutAreToldInOneNote) {
  const fs::path data = test_dir() / "left_out";
  // Rows 0-4 without a role, 5-9 of role 3, 10-12 without a weight, 13-14
  // of weight 0, 15 of weight -1, 16-17 without a target (y empty).
  std::string text = "y,x,w,r\n";
  for (int i = 0; i < 60; ++i) {
    const std::string y = i == 16 || i == 17 ? "" : (i % 3 == 0 ? "a" : "b");
    const std::string w = i >= 10 && i <= 12 ? "" : (i == 13 || i == 14 ? "0" : (i == 15 ? "-1" : "2"));
    const std::string r = i < 5 ? "" : (i < 10 ? "3" : (i % 4 == 0 ? "1" : "0"));
    text += y + "," + std::to_string(i % 7) + "," + w + "," + r + "\n";
  }
  write(data / "rows.csv", text);
  std::string normalised = "y,x,w\n";
  for (int i = 0; i < 50; ++i) normalised += std::string(i % 2 ? "a" : "b") + "," + std::to_string(i) + ",0.02\n";
  write(data / "normalised.csv", normalised);
  struct Case {
    const char* what;
    std::string command;
    std::string note;  // empty: no note on rows
  };
  const std::string file = (data / "rows.csv").string();
  const std::vector<Case> cases = {
      {"roles, weights and targets",
       "run " + file + " --target y --inputs x --freq w --role r",
       "gxgrove run: note: 18 of 60 rows are left out: 5 without a role, 5 of a role other than 0, 1 and 2, "
       "3 without a weight, 2 of weight 0, 1 of a negative weight, 2 without a target value\n"},
      {"weights and targets alone", "cv " + file + " --target y --inputs x --freq w --folds 3",
       "gxgrove cv: note: 8 of 60 rows are left out: 3 without a weight, 2 of weight 0, 1 of a negative weight, "
       "2 without a target value\n"},
      {"targets alone", "run " + file + " --target y --inputs x",
       "gxgrove run: note: 2 of 60 rows are left out: 2 without a target value\n"},
      {"weights that sum to 1",
       "run " + (data / "normalised.csv").string() + " --target y --inputs x --freq w",
       "gxgrove run: note: the training rows weigh 1 in all, less than twice --min-branch-weight 1: no split "
       "can be made, and the tree is its root\n"},
      {"every row used", "run " + kSurvey + " --target Exer --inputs Pulse,Height", ""},
      {"a target missing in one row", "run " + kSurvey + " --target Sex --inputs Pulse,Height",
       "gxgrove run: note: 1 of 237 rows is left out: 1 without a target value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(c.command + " --workers 2");
    EXPECT_EQ(r.code, 0) << r.out;
    if (c.note.empty()) {
      EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(c.note), r.out.rfind(c.note.substr(0, 30))) << r.out;
    }
  }
}

// --workers 0 takes the processors the program may run on (its affinity
// mask, as taskset leaves it), and a count above the processors is kept as
// asked.
TEST(Slips, WorkersAreTheProcessorsAllowedOrTheCountAsked) {
  const std::string describe = "describe " + kSurvey + " --target Exer --inputs Sex";
  const Outcome pinned = program_test::shell("taskset -c 0,1 " + std::string(GX_PROGRAM) + " " + describe);
  if (pinned.out.find("taskset") != std::string::npos && pinned.code != 0) GTEST_SKIP() << pinned.out;
  ASSERT_EQ(pinned.code, 0) << pinned.out;
  EXPECT_NE(pinned.out.find("\nworkers         2\n"), std::string::npos) << pinned.out;
  const Outcome asked = program_test::shell("taskset -c 0 " + std::string(GX_PROGRAM) + " " + describe + " --workers 5");
  ASSERT_EQ(asked.code, 0) << asked.out;
  EXPECT_NE(asked.out.find("\nworkers         5\n"), std::string::npos) << asked.out;
}

// The folder a run writes into, checked before the work: a result file
// edited since the run that wrote it (its size or its bytes no longer those
// its manifest lists, whether or not the folder holds the stamps that spare
// reading it), and a link by the name of a result the run writes, are the
// user's: refused in one line, the folder as it was. A folder whose files
// match, stamps or none, is taken; a run that fails at its end printed no
// "written:" line.
TEST(Slips, AFolderIsCheckedBeforeTheWork) {
  const std::string run_into = "run " + kSurvey + " --target Exer --max-depth 2 --workers 2 --out ";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string says;  // empty: the run goes on (exit 0)
  };
  const auto append = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
  };
  const auto same_size_edit = [](const fs::path& file) {
    std::string text = gx::test::read_file(file);
    text[text.size() / 2] = text[text.size() / 2] == '1' ? '2' : '1';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const std::vector<Case> cases = {
      {"notes added to rules.txt", [&](const fs::path& d) { append(d / "rules.txt", "my note\n"); },
       "DIR/rules.txt was changed since the run that wrote it (it no longer matches DIR/manifest.txt); it is "
       "left alone: move or delete it"},
      {"a table edited in place, its size kept", [&](const fs::path& d) { same_size_edit(d / "tables/00-nodes.csv"); },
       "DIR/tables/00-nodes.csv was changed since the run that wrote it"},
      {"score.code edited in a folder without stamps",
       [&](const fs::path& d) {
         ::removexattr((d / "manifest.txt").c_str(), "user.gxgrove.stamps");
         same_size_edit(d / "score.code");
       },
       "DIR/score.code was changed since the run that wrote it"},
      {"a link by a result's name",
       [](const fs::path& d) {
         fs::remove(d / "rules.txt");
         write(d.parent_path() / "important.txt", "mine\n");
         fs::create_symlink(d.parent_path() / "important.txt", d / "rules.txt");
       },
       "DIR/rules.txt is a link by the name of a result this run writes; it is left alone"},
      {"a folder without stamps, unchanged",
       [](const fs::path& d) { ::removexattr((d / "manifest.txt").c_str(), "user.gxgrove.stamps"); }, ""},
      {"a result the user removed", [](const fs::path& d) { fs::remove(d / "outline.txt"); }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = test_dir() / ("folder" + std::to_string(n++));
    fs::remove_all(dir);
    const Outcome earlier = run(run_into + dir.string());
    ASSERT_EQ(earlier.code, 0) << earlier.out;
    EXPECT_GT(::getxattr((dir / "manifest.txt").c_str(), "user.gxgrove.stamps", nullptr, 0), 0);
    c.change(dir);
    const std::map<std::string, std::string> before = snapshot(dir);
    const Outcome r = run(run_into + dir.string());
    if (c.says.empty()) {
      EXPECT_EQ(r.code, 0) << r.out;
      continue;
    }
    std::string says = c.says;
    for (std::size_t at; (at = says.find("DIR")) != std::string::npos;) says.replace(at, 3, dir.string());
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(snapshot(dir), before);
  }
  const fs::path dir = test_dir() / "failed";
  fs::remove_all(dir);
  const Outcome failed = run(run_into + dir.string() + " --option host.failwrite=manifest.txt");
  EXPECT_EQ(failed.code, 1) << failed.out;
  EXPECT_EQ(failed.out.find("written:"), std::string::npos) << failed.out;
  const Outcome done = run(run_into + dir.string());
  EXPECT_EQ(done.code, 0) << done.out;
  EXPECT_NE(done.out.find("written: " + dir.string() + "/scored.csv"), std::string::npos) << done.out;
}

// A folder whose file system has less room than the scored rows take (the
// input file's size at least) is refused before the work, in one line;
// where no small file system of this process's own can be mounted, the
// case is skipped.
TEST(Slips, AFolderWithoutRoomForTheScoredRowsIsRefusedFirst) {
  const fs::path data = test_dir() / "room" / "large.csv";
  std::string text = "y,x\n";
  for (int i = 0; text.size() < 400 * 1024; ++i) text += std::string(i % 3 != 0 ? "a" : "b") + "," + std::to_string(i % 17) + ".678901234\n";
  write(data, text);
  const fs::path mount_point = test_dir() / "room" / "small";
  fs::create_directories(mount_point);
  const program_test::MountedVerdict verdict = program_test::in_own_mount(mount_point.string(), 0, "size=320k", [&] {
    const Outcome r = run("run " + data.string() + " --target y --max-depth 1 --out " + (mount_point / "out").string());
    if (r.code != 2 || r.out.find("bytes free, and the scored rows need at least") == std::string::npos ||
        std::count(r.out.begin(), r.out.end(), '\n') != 1) {
      return "not refused first: " + r.out;
    }
    const Outcome tables = run("run " + data.string() + " --target y --max-depth 1 --tables --out " +
                               (mount_point / "out").string());
    return tables.code == 0 ? std::string() : "the tables alone refused: " + tables.out;
  });
  if (verdict.word == '2') GTEST_SKIP() << "no tmpfs may be mounted here (" << verdict.why << ")";
  EXPECT_EQ(verdict.word, '0') << verdict.why;
}

}  // namespace slips_test
