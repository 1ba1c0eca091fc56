// Data as users bring it on a grid: the ranks agree on what the whole file
// holds, so that the program's notes (NA read as missing, a target of two
// values) and its refusals of a target (turned to text by a word, without
// values, of one level, of too many levels) are a local run's, word for
// word, whichever rank's share holds the cells that decide. Open MPI's
// variables for root are asked for in one line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"
#include "stopped_run.h"
#include "user_files.h"

namespace {

using program_test::Outcome;
using program_test::run;
using program_test::shell;

std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_habits_grid_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

std::string write_file(const std::string& name, const std::string& text) {
  const auto path = test_dir() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The lines of the output that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

TEST(HabitsGrid, TheGridSeesTheFileAsALocalRunDoes) {
  // A target whose numbers fill every share but one word on the last: the
  // last rank alone meets it.
  std::string late_word = "y,x\n";
  for (int i = 0; i < 300; ++i) late_word += (i == 290 ? std::string("n.a.") : std::to_string(i % 17)) + ",1\n";
  // A bare NA among texts on every share; a column of numbers whose first
  // cell is none; an input of a level per row.
  std::string bare_na = "t,x,y\n";
  std::string first_text = "x,y\n";
  std::string ids = "id,x,y\n";
  for (int i = 0; i < 300; ++i) {
    bare_na += (i % 20 == 7 ? std::string("NA") : i % 3 == 0 ? "p" : "q") + "," + std::to_string(i % 9) + "," +
               (i % 4 < 2 ? "a" : "b") + "\n";
    first_text += (i == 0 ? std::string("?") : std::to_string(i % 13)) + "," + (i % 13 < 5 ? "a" : "b") + "\n";
    ids += "id" + std::to_string(i) + "," + std::to_string(i % 5) + "," + (i % 5 < 2 ? "a" : "b") + "\n";
  }
  std::string class_numbers = "y,x\n";
  for (int i = 0; i < 1400; ++i) class_numbers += std::to_string(i % 700) + "," + std::to_string(i % 2) + "\n";
  struct Case {
    const char* what;
    std::string args;
    int code;
    const char* says;  // in both outputs
  };
  const Case cases[] = {
      {"NA read as missing", "run " + write_file("na.csv", user_files::housing("NA")) + " --target medv --bins 10 "
       "--max-depth 3", 0, "column crim: 2 cells of NA or null read as missing"},
      {"a bare NA among texts", "run " + write_file("text_na.csv", bare_na) + " --target y --max-depth 2", 0,
       "column t: 15 cells of NA read as missing"},
      {"a first cell that is no number", "run " + write_file("first.csv", first_text) + " --target y", 0,
       ":2: column x is read as text: \"?\" is not a number"},
      {"an input of a level per row", "run " + write_file("ids.csv", ids) + " --target y --max-depth 1", 0,
       "the input id has 300 levels in 300 values: an identifier, a date or free text?"},
      {"a target of numbers but one word", "run " + write_file("word.csv", user_files::housing("n.a.")) +
       " --target medv", 2, "the target medv is read as text: \"n.a.\""},
      {"the word on the last rank's rows", "run " + write_file("late.csv", late_word) + " --target y", 2,
       "while 299 of its 300 values are numbers"},
      {"a target of two values", "run " + write_file("low.csv", user_files::birth_weights(2)) +
       " --target low --bins 10 --max-depth 2", 0, "the target low holds two values, 0 and 1"},
      {"an empty target", "run " + write_file("empty.csv", user_files::target_of({"", "NA"}, 40)) + " --target y",
       2, "the target y has no values"},
      {"one level", "run " + write_file("one.csv", user_files::target_of({"yes"}, 40)) + " --target y", 2,
       "the target y has one level, yes"},
      {"one number as a class", "run " + write_file("five.csv", user_files::target_of({"5"}, 40)) +
       " --target y --class y", 2, "the target y has one level, 5:"},
      {"650 texts", "run " + write_file("many.csv", user_files::target_of(user_files::levels(650), 1300)) +
       " --target y", 2, "the target y has 650 levels"},
      {"700 numbers as classes", "run " + write_file("numbers.csv", class_numbers) + " --target y --class y", 2,
       "the target y has 700 levels; a class target may have at most 512 (without --class y"},
      {"700 numbers as numbers", "run " + write_file("numbers.csv", class_numbers) + " --target y --bins 10 "
       "--max-depth 2", 0, "RSS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome local = run(c.args + " --workers 2");
    const Outcome grid = run(c.args + " --grid 3 --workers 1");
    EXPECT_EQ(local.code, c.code) << local.out;
    EXPECT_EQ(grid.code, c.code) << grid.out;
    EXPECT_NE(local.out.find(c.says), std::string::npos) << local.out;
    EXPECT_NE(grid.out.find(c.says), std::string::npos) << grid.out;
    // The refusal, or the notes and the trees' statistics, word for word.
    if (c.code == 2) {
      EXPECT_EQ(grid.out, local.out);
    } else {
      EXPECT_EQ(lines_starting(grid.out, "gxgrove run: "), lines_starting(local.out, "gxgrove run: "));
      EXPECT_EQ(lines_starting(grid.out, "1      training"), lines_starting(local.out, "1      training"));
    }
  }
}

// A file of no row or one row on a grid: the refusals of a local run, but
// that the program reads the header alone before the ranks read the rows,
// so that what the names refuse (columns alike but for case) comes before
// what the rows refuse (a row's fields, no row at all), as ever.
TEST(HabitsGrid, FilesOfFewerThanTwoRowsOnAGrid) {
  struct Case {
    std::string text;
    std::string local;  // after "gxgrove run: "; FILE stands for the file's path
    std::string grid;
  };
  const std::string one_value =
      "the target y has one value: the file has one row (see gxgrove run --help)";
  const std::string clash =
      "the columns a and A differ in case alone, which variable names ignore: leave one of them out with "
      "--exclude (see gxgrove run --help)";
  const Case cases[] = {
      {"a,b,y\n1,2,3\n", one_value, one_value},
      {"a,b,y\n1,,3\n",
       "the input b has no values: each of its 1 cell is empty or missing (leave it out with --inputs) (see "
       "gxgrove run --help)",
       "the input b has no values: each of its 1 cell is empty or missing (leave it out with --inputs) (see "
       "gxgrove run --help)"},
      {"a,b,y\n1,2\n", "FILE:2: 2 fields, the header has 3", "FILE:2: 2 fields, the header has 3"},
      {"a,b,y\n", "FILE: the file has a header but no rows", "FILE: the file has a header but no rows"},
      {"a,A,y\n1,2\n", "FILE:2: 2 fields, the header has 3", clash},
      {"a,A,y\n", "FILE: the file has a header but no rows", clash},
      {"a,A,y\n1,2,3\n4,5\n", "FILE:3: 2 fields, the header has 3", clash},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = write_file("few_rows_" + std::to_string(k++) + ".csv", c.text);
    const auto expected = [&file](std::string line) {
      if (line.rfind("FILE", 0) == 0) line.replace(0, 4, file);
      return "gxgrove run: " + line + "\n";
    };
    const Outcome local = run("run " + file + " --target y --workers 2");
    const Outcome grid = run("run " + file + " --target y --grid 2 --workers 1");
    EXPECT_EQ(local.code, 2);
    EXPECT_EQ(grid.code, 2);
    EXPECT_EQ(local.out, expected(c.local));
    EXPECT_EQ(grid.out, expected(c.grid));
  }
}

// A stop signal ends the grid the run started (mpirun and its ranks) and
// stops the run at once, as a local run stops; a grid left to its work
// would hold the run for minutes. The signal comes once the ranks work:
// the grid is up and the model made (the note of a target of two numbers,
// just before the growth).
TEST(HabitsGrid, ASignalEndsTheGridAndStopsTheRun) {
  const std::string data = program_test::write_large_file(test_dir() / "large.csv", true);
  const auto made = test_dir() / "made";
  const auto log = test_dir() / "stopped.txt";
  const auto begun = program_test::growth_begun(log);
  const program_test::Stopped r = program_test::stop_run(
      {"run", data, "--target", "y", "--max-depth", "30", "--bins", "65536", "--folds", "5", "--grid", "2",
       "--workers", "1", "--out", made.string()},
      SIGTERM, [&begun](pid_t pid) { return program_test::has_child(pid) && begun(pid); }, log);
  program_test::expect_in_time(r);
  EXPECT_EQ(r.signals, 1) << r.out;
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.out;
  EXPECT_EQ(r.out,
            "gxgrove run: note: the target y holds two values, 0 and 1: it grows a regression tree of their mean; "
            "--class y grows a class tree\ngxgrove run: stopped by SIGTERM; nothing was written to " +
                made.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(made));
}

// As root, Open MPI starts only with both of its variables set: without
// them the program says so in one line, before it starts mpirun.
TEST(HabitsGrid, RootWithoutOpenMpisVariablesIsToldWhichToSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  const std::string program = std::string(GX_PROGRAM) + " run " GX_SOURCE_DIR "/examples/survey.csv --target Exer --grid 2";
  for (const char* unset : {"OMPI_ALLOW_RUN_AS_ROOT", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"}) {
    SCOPED_TRACE(unset);
    const Outcome r = shell(std::string("env -u ") + unset + " " + program);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out,
              "gxgrove run: --grid as root needs OMPI_ALLOW_RUN_AS_ROOT=1 and OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 in "
              "the environment: Open MPI runs as root only with both (README, On a grid)\n");
  }
  const Outcome other = shell("OMPI_ALLOW_RUN_AS_ROOT=yes " + program);
  EXPECT_EQ(other.code, 2) << other.out;
  EXPECT_NE(other.out.find("needs OMPI_ALLOW_RUN_AS_ROOT=1"), std::string::npos) << other.out;
}

}  // namespace
