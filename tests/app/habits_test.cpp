// Data and habits as users bring them: files exported from R and pandas
// (NA for a missing value, a 0/1 target), data a tree cannot be grown on,
// and the habits of command-line programs (--name=value, names in any case,
// help COMMAND, a stop by a signal). Each request gets a right result, or
// one line naming what is wrong and exit status 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "stopped_run.h"
#include "user_files.h"

namespace {

using program_test::blocks;
using program_test::Case;
using program_test::expect_case;
using program_test::expect_in_time;
using program_test::lines_in;
using program_test::Outcome;
using program_test::run;
using program_test::Stopped;

std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_habits_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

std::string write_file(const std::string& name, const std::string& text) {
  const auto path = test_dir() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}



// R's NA in a numeric column is a missing cell, told once per column; a
// text column keeps a quoted "NA" as a level; a target turned to text by another
// word is refused, naming the cell, unless --class says so.
TEST(Habits, MissingValuesAsRAndPandasWriteThem) {
  const std::string na = write_file("na.csv", user_files::housing("NA"));
  const std::string word = write_file("na_word.csv", user_files::housing("n.a."));
  const Case cases[] = {
      {"NA in the target and an input",
       "run " + na + " --target medv --bins 10 --max-depth 3",
       0,
       {"gxgrove run: note: " + na + ": column crim: 2 cells of NA or null read as missing\n", "RSS"},
       // The target's missing rows are the note of the rows left out's.
       {"read as text", "MiscRate", "column medv:"}},
      {"NA a level of a text column",
       "describe " + na + " --target medv --inputs town",
       0,
       {"town             input     class    text   missing 0\n    Boston ", "\n    NA                       15\n"},
       {"column town"}},
      {"a target of numbers but one word",
       "run " + word + " --target medv --bins 10",
       2,
       {"gxgrove run: the target medv is read as text: \"n.a.\" is not a number (line 18), while 59 of its 60 "
        "values are numbers; mend or blank that cell, or give --class medv"},
       {},
       true},
      {"the same in cv",
       "cv " + word + " --target medv --bins 10",
       2,
       {"gxgrove cv: the target medv is read as text: \"n.a.\""},
       {},
       true},
      {"--class says its texts are classes",
       "run " + word + " --target medv --class medv --bins 10 --max-depth 1",
       0,
       {"column medv is read as text: \"n.a.\" is not a number", "MiscRate"},
       {"the target medv is read as text"}},
  };
  for (const Case& c : cases) expect_case(c);
}

// A 0/1 target grows a regression tree, with a note that --class grows a
// class tree; a class target gets no note, nor a target of three values.
TEST(Habits, ATargetOfTwoValuesGetsAHint) {
  const std::string file = write_file("birthwt.csv", user_files::birth_weights(2));
  const std::string three = user_files::birth_weights(3);
  const std::string note =
      "gxgrove run: note: the target low holds two values, 0 and 1: it grows a regression tree of their mean; "
      "--class low grows a class tree\n";
  const Case cases[] = {
      {"0 and 1", "run " + file + " --target low --bins 10", 0, {note, "RSS"}, {}},
      {"0 and 1 as classes", "run " + file + " --target low --class low --bins 10", 0, {"MiscRate"},
       {"holds two values"}},
      {"three values", "run " + write_file("three.csv", three) + " --target low --bins 10", 0, {"RSS"},
       {"holds two values"}},
  };
  for (const Case& c : cases) expect_case(c);
}

// The user's data or request that no tree can be grown for: one line that
// says what is wrong, exit 2, before the engine is made.
TEST(Habits, BadDataIsToldAsTheUsersData) {
  const std::string empty = user_files::target_of({"", "NA"}, 40);
  const std::string one = user_files::target_of({"yes"}, 40);
  const std::string five = user_files::target_of({"5"}, 40);
  const std::string many = user_files::target_of(user_files::levels(650), 1300);
  // Zeros but for cells too small for a double (read as 0): one, or three.
  std::vector<std::string> tiny(40, "0");
  tiny[7] = "1e-400";
  const std::string one_tiny = user_files::target_of(tiny, 40);
  tiny[8] = tiny[20] = "-2e-330";
  const std::string three_tiny = user_files::target_of(tiny, 40);
  const std::string too_small =
      " of them lie below the smallest double (about 4.9e-324 in size) and read as 0, and the others are 0; an "
      "interval target is taken while its largest size is at least 1e-135";
  const Case cases[] = {
      {"an empty target", "run " + write_file("empty.csv", empty) + " --target y", 2,
       {"gxgrove run: the target y has no values: each of its cells is empty or missing"}, {}, true},
      {"an empty class target", "run " + write_file("empty.csv", empty) + " --target y --class y", 2,
       {"the target y has no values"}, {}, true},
      {"one level", "run " + write_file("one.csv", one) + " --target y", 2,
       {"gxgrove run: the target y has one level, yes: a class target needs two levels at least"}, {}, true},
      {"one number as a class", "run " + write_file("five.csv", five) + " --target y --class y", 2,
       {"the target y has one level, 5:"}, {}, true},
      {"one number as numbers", "run " + write_file("five.csv", five) + " --target y --bins 10", 0,
       {"trees grown"}, {}},
      {"650 levels", "run " + write_file("many.csv", many) + " --target y", 2,
       {"gxgrove run: the target y has 650 levels; a class target may have at most 512 (see gxgrove run --help)"},
       {},
       true},
      {"one cell too small for a double", "run " + write_file("one_tiny.csv", one_tiny) + " --target y", 2,
       {"gxgrove run: the values of the target variable y are too small: 1" + too_small}, {}, true},
      {"three cells too small for a double", "run " + write_file("three_tiny.csv", three_tiny) + " --target y", 2,
       {"gxgrove run: the values of the target variable y are too small: 3" + too_small}, {}, true},
      {"a depth and a leaf count", "run " + kSurvey + " --target Exer --max-depth 2 --leaves 5", 2,
       {"gxgrove run: --max-depth and --leaves are not given together"}, {}, true},
      {"the same in cv", "cv " + kSurvey + " --target Exer --max-depth 2 --leaves 5", 2,
       {"gxgrove cv: --max-depth and --leaves are not given together"}, {}, true},
  };
  for (const Case& c : cases) expect_case(c);
}

// Habits of the command line: a value joined to its option, named values
// in any case, help COMMAND, a file separated by semicolons.
TEST(Habits, TheCommandLineAsUsersTypeIt) {
  const std::string semi = write_file("semi.csv", "npreg;glu;bp;type\n1;2,5;3;Yes\n2;3,5;4;No\n");
  const std::string whole = write_file("semi_whole.csv", "npreg;glu;bp;type\n1;2;3;Yes\n2;3;4;No\n");
  const std::string hint = "; the file looks separated by semicolons, but only commas separate fields";
  const Case cases[] = {
      {"a switch given a value", "run " + kSurvey + " --target Exer --tables=yes", 2,
       {"gxgrove run: --tables takes no value"}, {}, true},
      {"an unknown option with a value", "run " + kSurvey + " --target Exer --depth=3", 2,
       {"unknown option --depth"}, {}, true},
      {"a bad value joined", "run " + kSurvey + " --target Exer --max-depth=0", 2,
       {"--max-depth needs a depth from 1 to 150"}, {}, true},
      {"a kernel option joined", "describe " + kSurvey + " --target=Exer --inputs=Sex --option=host.csvchunk=64",
       0, {"Sex              input     class"}, {}},
      {"an unknown name in any case", "run " + kSurvey + " --target Exer --criterion Ginny", 2,
       {"--criterion: unknown criterion in 'Ginny'"}, {}, true},
      {"help of a command", "help score", 0, {"usage: gxgrove score CODE FILE"}, {"commands:"}},
      {"help of version", "help version", 0, {"usage: gxgrove version"}, {}},
      {"help of no command", "help nothing", 2, {"gxgrove: unknown command 'nothing'"}, {}, true},
      {"fields of semicolons", "run " + semi + " --target type", 2,
       {"semi.csv:2: 2 fields, the header has 1" + hint}, {}, true},
      {"a name of semicolons", "run " + whole + " --target type", 2,
       {"--target: the file has no column type (nearest: npreg;glu;bp;type)" + hint}, {}, true},
      {"an input of such a file", "describe " + whole + " --target 'npreg;glu;bp;type' --inputs npreg", 2,
       {"--inputs: the file has no column npreg" + std::string(" (nearest: npreg;glu;bp;type)") + hint}, {}, true},
  };
  for (const Case& c : cases) expect_case(c);
  // The joined and the case-blind forms are the very requests of the plain
  // ones.
  const std::pair<std::string, std::string> same[] = {
      {"--max-depth=2 --bins=10 --criterion=Gini --target=Exer", "--max-depth 2 --bins 10 --criterion gini --target Exer"},
      {"--target Height --prune RSS --max-depth 3 --bins 10", "--target Height --prune rss --max-depth 3 --bins 10"},
      {"--target Exer --missing BEST --missing-measure Gini --max-depth 2 --bins 10",
       "--target Exer --missing best --missing-measure gini --max-depth 2 --bins 10"},
      {"--target Exer --criterion ENTROPY,Gini --choose Misc --search-method Exhaustive --max-depth 2 --bins 10",
       "--target Exer --criterion entropy,gini --choose misc --search-method exhaustive --max-depth 2 --bins 10"},
      {"--target Exer --prune Pessimistic --measure=None --max-depth 3 --bins 10",
       "--target Exer --prune pessimistic --max-depth 3 --bins 10"},
  };
  for (const auto& [typed, plain] : same) {
    SCOPED_TRACE(typed);
    const Outcome a = run("run " + kSurvey + " " + typed);
    const Outcome b = run("run " + kSurvey + " " + plain);
    EXPECT_EQ(a.code, 0) << a.out;
    EXPECT_EQ(b.code, 0) << b.out;
    EXPECT_EQ(a.out, b.out);
  }
  for (const char* command : {"run", "cv", "score", "describe"}) {
    SCOPED_TRACE(command);
    const Outcome help = run(std::string("help ") + command);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, run(std::string(command) + " --help").out);
    EXPECT_EQ(help.out.rfind(std::string("usage: gxgrove ") + command + " ", 0), 0u) << help.out;
  }
}

// The tables a model cannot have in one line, and cv's rows as a user
// reads them: short aligned lines, a row per fold and their means.
TEST(Habits, WhatARunPrintsIsReadable) {
  const auto dir = test_dir() / "interval";
  const Outcome r = run("run " + kSurvey + " --target Height --bins 10 --tables --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\nskipped 9 tables this model cannot have: 17-cv-best-steps, 18-cv-results, 19-cv-summary, "
                       "20-roc, 21-confusion-train, 22-confusion-valid, 23-confusion-test, 25-confusion-merged, "
                       "27-confusion-stored\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("0x"), std::string::npos) << r.out;
  const Outcome cv = run("cv " + kSurvey + " --target Exer --folds 4 --bins 10 --workers 2");
  ASSERT_EQ(cv.code, 0) << cv.out;
  EXPECT_EQ(cv.out.rfind("Fold           Leaves            ASE       MiscRate\n1    ", 0), 0u) << cv.out;
  EXPECT_NE(cv.out.find("\nmean   "), std::string::npos) << cv.out;
  EXPECT_EQ(lines_in(cv.out), 8u) << cv.out;  // header, 4 folds, means, a blank line, the value
  std::istringstream lines(cv.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 80u) << line;
}

// A large file, for runs that are stopped while they work; the same with a
// target of two numbers, whose note tells that the growth starts.
std::string large_file() {
  static const std::string path = program_test::write_large_file(test_dir() / "large.csv");
  return path;
}
std::string large_two_numbers_file() {
  static const std::string path = program_test::write_large_file(test_dir() / "large01.csv", true);
  return path;
}

const std::filesystem::path& stopped_log() {
  static const std::filesystem::path log = test_dir() / "stopped.txt";
  return log;
}

// Runs the program on `args` and sends it `signal` once `ready(pid)`.
Stopped stop_run(const std::vector<std::string>& args, int signal, const std::function<bool(pid_t)>& ready) {
  return program_test::stop_run(args, signal, ready, stopped_log());
}

// SIGTERM and SIGHUP (what timeout and batch schedulers send) and SIGINT
// stop a run as a failed run ends: the folder keeps its earlier results, or
// a folder the run made goes again, and one line says which signal
// stopped it.
TEST(Habits, ASignalStopsARunWithOneLine) {
  const std::string data = large_file();
  const auto dir = test_dir() / "kept";
  const std::vector<std::string> base = {"run", data, "--target", "y", "--max-depth", "3", "--bins", "10"};
  std::vector<std::string> into = base;
  into.insert(into.end(), {"--out", dir.string()});
  ASSERT_EQ(run("run " + kSurvey + " --target Exer --bins 10 --out " + dir.string()).code, 0);
  const std::string manifest = read_file(dir / "manifest.txt");
  ASSERT_FALSE(manifest.empty());
  // The run takes the folder (its lock file) before it reads the data.
  const auto taken = [&dir](pid_t) { return std::filesystem::exists(dir / ".gxgrove.lock"); };
  struct Signal {
    int number;
    const char* name;
  };
  for (const Signal& s : {Signal{SIGTERM, "SIGTERM"}, Signal{SIGHUP, "SIGHUP"}, Signal{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(s.name);
    const Stopped r = stop_run(into, s.number, taken);
    expect_in_time(r);
    EXPECT_EQ(r.code, 128 + s.number) << r.out;
    EXPECT_EQ(r.out, std::string("gxgrove run: stopped by ") + s.name + "; the earlier results in " + dir.string() +
                         " are kept\n");
    EXPECT_EQ(read_file(dir / "manifest.txt"), manifest);
    EXPECT_FALSE(std::filesystem::exists(dir / ".gxgrove-new"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".gxgrove.lock"));
  }
  // A folder the run made holds nothing: it goes again.
  const auto made = test_dir() / "made";
  std::vector<std::string> fresh = base;
  fresh.insert(fresh.end(), {"--out", made.string()});
  const Stopped r =
      stop_run(fresh, SIGTERM, [&made](pid_t) { return std::filesystem::exists(made / ".gxgrove.lock"); });
  expect_in_time(r);
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.out;
  EXPECT_EQ(r.out, "gxgrove run: stopped by SIGTERM; nothing was written to " + made.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(made));
  // Without a folder: the line alone, once the program takes the signal.
  const Stopped plain = stop_run(base, SIGTERM, [](pid_t pid) { return blocks(pid, SIGTERM); });
  expect_in_time(plain);
  // (What it printed before the signal stays; the stop's own failures are
  // not told.)
  EXPECT_EQ(plain.code, 128 + SIGTERM) << plain.out;
  EXPECT_TRUE(plain.out.ends_with("gxgrove run: stopped by SIGTERM\n")) << plain.out;
  EXPECT_EQ(plain.out.find("gxgrove run: stopped"), plain.out.rfind("gxgrove run: ")) << plain.out;
}

// A run long enough to be stopped at work: a cross-validation of deep
// trees over the large file (tens of seconds on two workers, minutes on
// one), its target of two numbers.
std::vector<std::string> long_run(const char* workers, const std::filesystem::path& out) {
  return {"run", large_two_numbers_file(), "--target", "y", "--max-depth", "30", "--bins", "65536", "--folds",
          "5", "--workers", workers, "--out", out.string()};
}

const std::string kTwoNumbersNote =
    "gxgrove run: note: the target y holds two values, 0 and 1: it grows a regression tree of their mean; "
    "--class y grows a class tree\n";

// A signal that comes once the engine works (the model made, its growth
// begun) stops the run at once: the workers' tasks are aborted at their
// next wait, not left to grow the cross-validation's trees.
TEST(Habits, ASignalStopsTheEngineAtWork) {
  const auto made = test_dir() / "at_work";
  const Stopped r = stop_run(long_run("2", made), SIGTERM, program_test::growth_begun(stopped_log()));
  expect_in_time(r);
  EXPECT_EQ(r.signals, 1) << r.out;
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.out;
  EXPECT_EQ(r.out, kTwoNumbersNote + "gxgrove run: stopped by SIGTERM; nothing was written to " + made.string() +
                       "\n");
  EXPECT_FALSE(std::filesystem::exists(made));
}

// A second signal ends the run at once where the first cannot stop it
// soon: the work of one worker goes on after the first signal until its
// trees are grown (README), and the second comes once the program has
// taken the first (its output muted).
TEST(Habits, ASecondSignalEndsTheRunAtOnce) {
  const auto made = test_dir() / "twice";
  const Stopped r = program_test::stop_run(
      long_run("1", made),
      {{SIGTERM, program_test::growth_begun(stopped_log())}, {SIGTERM, program_test::took_signal}},
      stopped_log());
  expect_in_time(r);
  EXPECT_EQ(r.signals, 2) << "the run ended before its second signal\n" << r.out;
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.out;
  // Nothing after the first signal: the output was muted.
  EXPECT_EQ(r.out, kTwoNumbersNote);
}

}  // namespace
