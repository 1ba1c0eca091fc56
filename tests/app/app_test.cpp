// The command-line program as a new user meets it: the survey example, and
// every kind of bad input giving a message and an exit code, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "program.h"
#include "tie_rows.h"

namespace {

using program_test::Outcome;
using program_test::run;

// This process's own directory for the files it writes: test runs of other
// builds on the same machine write files of the same names at the same time.
std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_app_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

std::string write_file(const std::string& name, const std::string& text) {
  const auto path = test_dir() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

// Each variable's line names its role: the target first, then the inputs.
TEST(Program, DescribesTheSurvey) {
  const Outcome r = run("describe " + kSurvey + " --target Exer --inputs Sex,Pulse,Smoke --workers 3");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("rows            237"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows per worker 79 79 79"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nExer             target    class    text   missing 0\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nSex              input     class    text   missing 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nPulse            input     interval number missing 45\n"), std::string::npos)
      << r.out;
}

TEST(Program, BadInputGivesAMessageAndAnExitCode) {
  struct Case {
    const char* what;
    std::string args;
    int code;
    std::string message;
  };
  const std::string empty = write_file("empty.csv", "");
  const std::string header = write_file("header.csv", "a,b\n");
  const std::string quote = write_file("quote.csv", "a,b\n1,2\n3,\"open\n4,5\n");
  const std::string ragged = write_file("ragged.csv", "a,b\n1,2\n3\n");
  const std::string dup = write_file("dup.csv", "a,a\n1,2\n");
  const std::string noname = write_file("noname.csv", "a,\n1,2\n");
  const std::string wide = write_file("wide.csv", "a,b\n1," + std::string(40000, 'x') + "\n");
  const std::string opts = " --target Exer --inputs Sex";
  const Case cases[] = {
      {"missing file", "describe /nonexistent/x.csv" + opts, 2,
       "/nonexistent/x.csv: cannot open the file"},
      {"empty file", "describe " + empty + opts, 2, "the file is empty"},
      {"header only", "describe " + header + opts, 2, "has a header but no rows"},
      {"unbalanced quote", "describe " + quote + opts, 2, "quote.csv:3: unbalanced quote"},
      {"ragged row", "describe " + ragged + opts, 2, "ragged.csv:3: 1 fields, the header has 2"},
      {"duplicate name", "describe " + dup + opts, 2, "duplicate column name 'a'"},
      {"empty name", "describe " + noname + opts, 2, "column 2 has no name"},
      {"field over 32 KiB", "describe " + wide + " --target a --inputs b", 2,
       "wide.csv:2: column b: a field longer than 32 KiB"},
      {"unknown variable", "describe " + kSurvey + " --target Exer --inputs Shoe", 2,
       "--inputs: the file has no column Shoe (nearest: Smoke, Sex, Age)"},
      {"target among inputs", "describe " + kSurvey + " --target Exer --inputs Sex,Exer", 2,
       "the target Exer is also among the inputs"},
      {"interval on text", "describe " + kSurvey + opts + " --interval Sex", 2,
       "--interval: column Sex holds text"},
      {"no target", "describe " + kSurvey + " --inputs Sex", 2, "a file and --target are required"},
      {"bad workers", "describe " + kSurvey + opts + " --workers x", 2, "--workers"},
      {"unknown command", "train", 2, "unknown command 'train'"},
      {"option without a pair", "--option version", 2, "--option needs NAME=VALUE"},
      {"option without a value", "help --option", 2, "--option needs NAME=VALUE"},
      {"options set, then help", "--option OSENV.ZUL_RNG_METHOD=MT2002 --option X.N=3 help", 0,
       "usage: gxgrove"},
      {"an option set twice", "--option X.N=3 version --option X.N=4", 2, "gxgrove: --option X.N is given twice"},
      {"a file whose size reads as 0", "describe /proc/self/status" + opts, 2,
       "/proc/self/status: its size reads as 0 but it holds bytes (as files under /proc do), so it cannot be "
       "sized"},
      {"an option given twice", "describe " + kSurvey + opts + " --workers 2 --workers 3", 2,
       "--workers is given twice: give it once"},
      {"an empty list of inputs", "describe " + kSurvey + " --target Exer --inputs ''", 2,
       "--inputs needs at least one name"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
  }
  // A refusal is one line: what is wrong and where the help is.
  const Outcome r = run("describe " + kSurvey + " --target Exer --inputs Shoe");
  EXPECT_EQ(r.out, "gxgrove describe: --inputs: the file has no column Shoe (nearest: Smoke, Sex, Age) "
                   "(see gxgrove describe --help)\n");
}

// The reader's cases as a user meets them: the file's bytes, the command, the
// exit code and what the output must hold (a message, or the values read).
TEST(Program, DescribeReadsEveryCellRight) {
  struct Case {
    const char* what;
    std::string bytes;  // the file; empty: `args` names what to read
    std::string args;
    int code;
    std::vector<std::string> shows;
    std::vector<std::string> never = {};
  };
  const std::string yx = " --target y --inputs x";
  auto number_row = [&](const char* field) { return std::string("y,x\na,1\nb,") + field + "\n"; };
  const Case cases[] = {
      {"blanks in a number column are missing", "y,x\na,1\nb,   \nc,3\n", yx, 0,
       {"x                input     interval number missing 1", "min 1  max 3  mean 2"}},
      {"blanks in a text column are missing", "y,x\na,p\nb,   \nc,\nd,\"  \"\ne,q\n", yx, 0,
       {"x                input     class    text   missing 3", "(missing)                3"},
       {"(missing)                1"}},
      {"a number column without a value", "y,x\na,\nb,.\nc,  \n", yx, 0,
       {"x                input     interval number missing 3", "min .  max .  mean .  std dev ."}},
      {"+-5 is text", number_row("+-5"), yx, 0,
       {"x                input     class    text", "gxgrove describe: note: t.csv:3: column x is read as text: \"+-5\" is not a number"}},
      {"--5 is text", number_row("--5"), yx, 0, {"class    text", "\"--5\" is not a number"}},
      {"1e is text", number_row("1e"), yx, 0, {"class    text", "\"1e\" is not a number"}},
      {"0x10 is text", number_row("0x10"), yx, 0, {"class    text", "\"0x10\" is not a number"}},
      {"1,5 is text", number_row("\"1,5\""), yx, 0, {"class    text", "\"1,5\" is not a number"}},
      {"blanks around a number", number_row(" 5 "), yx, 0, {"interval number missing 0", "max 5"}},
      {"a leading plus", number_row("+5"), yx, 0, {"interval number missing 0", "max 5"}},
      {"a trailing point", number_row("5."), yx, 0, {"interval number missing 0", "max 5"}},
      {"a leading point", number_row(".5"), yx, 0, {"interval number missing 0", "min 0.5  max 1"}},
      {"a quoted number", number_row("\"5\""), yx, 0, {"interval number missing 0", "max 5"}},
      {"an underflow reads as 0", number_row("1e-400"), yx, 0, {"interval number missing 0", "min 0  max 1"}},
      {"an overflow makes text", number_row("1e400"), yx, 0,
       {"class    text", "t.csv:3: column x is read as text: \"1e400\" is too large for a number"}},
      {"inf is missing", "y,x\na,1\nb,inf\nc,-INF\nd,3\n", yx, 0,
       {"x                input     interval number missing 2 (2 of them inf, -inf or nan)", "min 1  max 3",
        "gxgrove describe: note: t.csv: cells of inf, -inf or nan read as missing: x 2"}},
      {"nan is missing", number_row("nan"), yx, 0, {"interval number missing 1 (1 of them inf, -inf or nan)"}},
      {"inf among texts is a text", "y,x\na,inf\nb,word\n", yx, 0, {"class    text   missing 0", "    inf"},
       {"inf, -inf or nan"}},
      {"names alike but for case: the one spelled so", "y,x,X\na,1,2\n", yx, 0,
       {"x                input     interval number missing 0\n    min 1  max 1"}},
      {"numbers with one label are one level", "y,x\n1.00000000001,1\n1.00000000002,2\n",
       yx + " --class y", 0, {"y                target    class    number missing 0\n    1                        2\nx"}},
      {"-0, 0 and 0.0 are one level", "y,x\n-0,1\n0,2\n0.0,3\n", yx + " --class y", 0,
       {"class    number missing 0\n    0                        3\nx"}},
      {"a NUL byte", std::string("y,x\na,b\0c\n", 10), yx, 2,
       {"t.csv:2: a NUL byte at column 4: the file is binary or UTF-16 text, not CSV"}},
      {"UTF-16 text", std::string("\xFF\xFEy\0,\0x\0\n\0", 10), yx, 2, {"t.csv:1: a NUL byte at column 4"}},
      {"a directory", "", "describe /tmp" + yx, 2, {"/tmp: is a directory, not a CSV file"}},
      {"a device", "", "describe /dev/zero" + yx, 2, {"/dev/zero: is a device, not a CSV file"}},
      {"both --class and --interval", "y,x\na,1\n", yx + " --class x --interval x", 2,
       {"--class and --interval both name x"}},
      {"--class names no variable", "y,x,z\na,1,2\n", yx + " --class z", 2,
       {"--class: z is neither the target nor an input"}},
      {"--interval names no variable", "y,x,z\na,1,2\n", yx + " --interval z", 2,
       {"--interval: z is neither the target nor an input"}},
      {"columns beyond the memory", "y,x\na,1\nb,2\n", yx + " --option host.csvmemory=1000", 1,
       {"gxgrove describe: out of memory (t.csv:2: the columns need more than the 1000 bytes of memory "
        "available to them)\n"}},
  };
  for (const Case& c : cases) {
    const std::string path = c.bytes.empty() ? std::string() : write_file("t.csv", c.bytes);
    const Outcome r = run(path.empty() ? c.args : "describe " + path + c.args);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out;
    // Messages name the file as given: keep only its name.
    std::string out = r.out;
    for (std::size_t at; !path.empty() && (at = out.find(path)) != std::string::npos;) {
      out.replace(at, path.size(), "t.csv");
    }
    for (const std::string& s : c.shows) EXPECT_NE(out.find(s), std::string::npos) << c.what << "\n" << out;
    for (const std::string& s : c.never) EXPECT_EQ(out.find(s), std::string::npos) << c.what << "\n" << out;
  }
}

TEST(Program, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = (test_dir() / "pipe.csv").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Outcome r = run("describe " + fifo + " --target y --inputs x");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find(fifo + ": is a FIFO (a named pipe), not a CSV file"), std::string::npos) << r.out;
  std::filesystem::remove(fifo);
}

// What describe prints does not depend on the workers (apart from the lines
// that say how many there are), also when the chunks a worker reads at a time
// end inside quoted fields that hold line breaks.
TEST(Program, DescribeIsTheSameForEveryWorkerCount) {
  std::string text = "id,amount,colour,note,late\r\n";
  const char* colours[] = {"red", "\"bl\nue\"", "\"gr\r\neen\"", "  ", "\"say \"\"hi\"\"\"", ""};
  for (int r = 0; r < 3000; ++r) {
    text += std::to_string(r % 17) + "," + (r % 11 == 0 ? "" : std::to_string(r * 37 % 1000) + ".5") + "," +
            colours[r % 6] + ",\"line\nbreak " + std::to_string(r % 5) + "\"," +
            (r == 2500 ? "n/a" : std::to_string(r % 3)) + (r % 2 ? "\r\n" : "\n");
  }
  const std::string path = write_file("workers.csv", text);
  const std::string args = "describe " + path + " --target colour --inputs id,amount,note,late --class id";
  auto variables = [](const std::string& out) { return out.substr(out.find("\n\n")); };
  const Outcome base = run(args + " --workers 1");
  ASSERT_EQ(base.code, 0) << base.out;
  EXPECT_NE(base.out.find("rows            3000"), std::string::npos) << base.out;
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.find("n/a")), '\n');
  EXPECT_NE(base.out.find(":" + std::to_string(line) + ": column late is read as text: \"n/a\" is not a number"),
            std::string::npos)
      << base.out;
  for (const char* chunk : {"", " --option host.csvchunk=7", " --option host.csvchunk=331"}) {
    for (const int workers : {1, 3, 8}) {
      const Outcome r = run(args + chunk + " --workers " + std::to_string(workers));
      ASSERT_EQ(r.code, 0) << r.out;
      EXPECT_EQ(variables(r.out), variables(base.out)) << chunk << " workers " << workers;
    }
  }
}

}  // namespace

namespace {

const std::string kSurveyRun =
    "run " + kSurvey + " --target Exer --inputs Sex,Wr.Hnd,NW.Hnd,W.Hnd,Fold,Pulse,Clap,Smoke,Height,M.I,Age";

// A column of each tree line of run's output by its name (the table ends
// at the first empty line).
std::vector<double> column_of(const std::string& out, const std::string& name) {
  std::vector<double> values;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> header;
  std::size_t column = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> cells;
    for (std::string w; words >> w;) cells.push_back(w);
    if (cells.empty() && !header.empty()) break;
    if (!cells.empty() && cells[0] == "Tree") {
      column = static_cast<std::size_t>(std::find(cells.begin(), cells.end(), name) - cells.begin());
      header = cells;
    } else if (!header.empty() && cells.size() == header.size() && column < cells.size()) {
      values.push_back(std::stod(cells[column]));
    }
  }
  return values;
}

std::vector<long> leaf_counts(const std::string& out) {
  std::vector<long> leaves;
  for (const double n : column_of(out, "NumLeaves")) leaves.push_back(static_cast<long>(n));
  return leaves;
}

TEST(Program, RunGrowsATreePerCriterionOnTheSurvey) {
  const Outcome r = run(kSurveyRun + " --criterion entropy,gini,igr");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("trees grown (not pruned): 3"), std::string::npos) << r.out;
  const std::vector<long> leaves = leaf_counts(r.out);
  ASSERT_EQ(leaves.size(), 3u) << r.out;
  for (long n : leaves) EXPECT_GE(n, 2) << r.out;
}

TEST(Program, RunKeepsItsLimits) {
  // One binary split at most: two leaves.
  Outcome r = run(kSurveyRun + " --max-depth 1");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(leaf_counts(r.out), std::vector<long>{2}) << r.out;
  // A leaf limit is met exactly on this data, which grows far past it.
  r = run(kSurveyRun + " --leaves 5");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(leaf_counts(r.out), std::vector<long>{5}) << r.out;
  // Not both: refused before the data is read.
  r = run(kSurveyRun + " --leaves 5 --max-depth 3");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("--max-depth and --leaves are not given together"), std::string::npos) << r.out;
  // An interval target grows with the variance criterion.
  r = run("run " + kSurvey + " --target Height --inputs Sex,Age,Exer,Wr.Hnd --max-depth 2 --max-branches 3");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<long> leaves = leaf_counts(r.out);
  ASSERT_EQ(leaves.size(), 1u) << r.out;
  EXPECT_GE(leaves[0], 2);
  EXPECT_LE(leaves[0], 9);
  EXPECT_NE(r.out.find("RSS"), std::string::npos) << r.out;
}

TEST(Program, RunIsTheSameForEveryWorkerCount) {
  const Outcome one = run(kSurveyRun + " --criterion entropy,gini --workers 1");
  ASSERT_EQ(one.code, 0) << one.out;
  for (const char* workers : {"2", "5"}) {
    const Outcome r = run(kSurveyRun + " --criterion entropy,gini --workers " + workers);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, one.out) << workers << " workers";
  }
}

TEST(Program, RunRefusesABadSettingByName) {
  const char* cases[][2] = {
      {"--max-branches 1", "--max-branches"},  {"--max-depth 0", "--max-depth"},
      {"--leaves 1", "--leaves"},              {"--min-branch-weight -1", "--min-branch-weight"},
      {"--significance 0", "--significance"},  {"--bins x", "--bins"},
      {"--criterion bogus", "--criterion"},    {"--seed -3", "--seed"},
      {"--max-depth", "--max-depth"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(kSurveyRun + " " + c[0]);
    EXPECT_EQ(r.code, 2) << c[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(c[1]), std::string::npos) << c[0] << "\n" << r.out;
  }
  // A criterion the target cannot take is refused before any work.
  const Outcome r = run(kSurveyRun + " --criterion variance");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_EQ(r.out, "gxgrove run: --criterion variance needs an interval target (see gxgrove run --help)\n");
}

// The settings of the frequency variable, the surrogate rules and the
// grid's reduce mode: each bad value, unknown column and misplaced use is
// refused with exit 2 and a message naming the setting.
TEST(Program, RunRefusesABadFrequencySurrogateOrReduceSetting) {
  struct Case {
    const char* what;
    std::string args;
    std::string told;
  };
  const std::string run_survey = "run " + kSurvey + " --target Exer";
  const Case cases[] = {
      {"no frequency column", run_survey + " --freq", "--freq needs a value"},
      {"unknown frequency column", run_survey + " --freq Shoe",
       "--freq: the file has no column Shoe (nearest: Smoke, Sex, Age)"},
      {"text frequency column", run_survey + " --freq Smoke", "--freq: column Smoke holds text"},
      {"frequency is the target", run_survey + " --freq exer", "--freq: exer is the target"},
      {"frequency is an input", run_survey + " --inputs Sex,Age --freq Age", "--freq: Age is the target, an input"},
      {"frequency read as a class", run_survey + " --freq Age --class Age", "--freq: Age is the target, an input or named by --class"},
      {"frequency in describe, unknown", "describe " + kSurvey + " --target Exer --inputs Sex --freq Shoe",
       "--freq: the file has no column Shoe"},
      {"negative surrogates", run_survey + " --surrogates -1", "--surrogates needs a count of 0 or more"},
      {"surrogates not a count", run_survey + " --surrogates 2x", "--surrogates needs a count of 0 or more"},
      {"surrogates in cv", "cv " + kSurvey + " --target Exer --surrogates x", "--surrogates needs"},
      {"reduce mode 4", run_survey + " --reduce-mode 4 --grid 2", "--reduce-mode needs whole (0)"},
      {"reduce mode unknown", run_survey + " --reduce-mode halves --grid 2", "--reduce-mode needs whole (0)"},
      {"reduce mode -1", run_survey + " --reduce-mode -1 --grid 2", "--reduce-mode needs whole (0)"},
      {"reduce mode locally", run_survey + " --reduce-mode ranges", "--reduce-mode needs --grid"},
      {"reduce mode locally in cv", "cv " + kSurvey + " --target Exer --reduce-mode 0", "--reduce-mode needs --grid"},
      {"reduce mode in describe", "describe " + kSurvey + " --target Exer --inputs Sex --reduce-mode 0 --grid 2",
       "unknown option --reduce-mode"},
      {"no role column", run_survey + " --role", "--role needs a value"},
      {"unknown role column", run_survey + " --role Shoe", "--role: the file has no column Shoe (nearest:"},
      {"text role column", run_survey + " --role Smoke", "--role: column Smoke holds text, not roles"},
      {"role column is the target", run_survey + " --role EXER", "--role: EXER is the target"},
      {"role column is an input", run_survey + " --inputs Sex,Age --role age", "--role: age is the target, an input"},
      {"role column read as a class", run_survey + " --role Age --class Age", "--role: Age is the target, an input"},
      {"role column is the frequency", run_survey + " --role Age --freq Age", "--freq and --role both name Age"},
      {"roles and drawn roles", run_survey + " --role Age --validation 0.2", "--validation and --test draw the roles"},
      {"roles and drawn test rows", "cv " + kSurvey + " --target Exer --role Age --test 0.2", "--validation and --test draw"},
      {"role in describe", "describe " + kSurvey + " --target Exer --inputs Sex --role Age", "unknown option --role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
  }
}

// A row of frequency k counts as k rows: a file with integer frequencies
// grows the trees of the file with each row written k times (a row of
// frequency 0 left out), for a class and an interval target; the rows of
// frequency 0 are told as not used.
TEST(Program, FrequencyCountsEachRowThatManyTimes) {
  std::mt19937 draw(20261215);
  std::string weighted = "y,a,b,n,w\n";
  std::string repeated = weighted;
  long unused = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string a(1, "pqr"[draw() % 3]);
    const std::string b = draw() % 2 == 0 ? "u" : "v";
    const auto n = static_cast<int>(draw() % 10);
    const int score = (a == "p") + (b == "u") + n / 4 + static_cast<int>(draw() % 3);
    const std::string y = score > 2 ? "yes" : "no";
    const auto w = static_cast<int>(draw() % 5);
    const std::string row = y + "," + a + "," + b + "," + std::to_string(n) + ",";
    weighted += row + std::to_string(w) + "\n";
    for (int k = 0; k < w; ++k) repeated += row + "1\n";
    unused += w == 0 ? 1 : 0;
  }
  ASSERT_GT(unused, 0);
  const std::string weighted_file = write_file("weighted.csv", weighted);
  const std::string repeated_file = write_file("repeated.csv", repeated);
  const std::string note =
      "\nmessages\n" + std::to_string(unused) + " observations with a missing or non-positive weight were not used.\n";
  for (const char* target : {"y --class n --prune pessimistic", "n --surrogates 1"}) {
    SCOPED_TRACE(target);
    const std::string settings = std::string(" --target ") + target + " --freq w --workers 3";
    const Outcome once = run("run " + weighted_file + settings);
    ASSERT_EQ(once.code, 0) << once.out;
    const Outcome many = run("run " + repeated_file + settings);
    ASSERT_EQ(many.code, 0) << many.out;
    ASSERT_TRUE(once.out.ends_with(note)) << once.out;
    // The rows of weight 0 are told in a note before the work, too.
    const std::string left_out = "gxgrove run: note: " + std::to_string(unused) + " of 200 rows are left out: " +
                                 std::to_string(unused) + " of weight 0\n";
    ASSERT_TRUE(once.out.starts_with(left_out)) << once.out;
    EXPECT_EQ(once.out.substr(left_out.size(), once.out.size() - note.size() - left_out.size()), many.out);
  }
  // describe lists the frequency variable after the others, by its column's
  // name, with its role.
  const Outcome d = run("describe " + weighted_file + " --target y --inputs a --freq W");
  ASSERT_EQ(d.code, 0) << d.out;
  EXPECT_NE(d.out.find("\nw                frequency interval number missing 0\n    min 0  max 4"),
            std::string::npos)
      << d.out;
}

std::string read_file(const std::filesystem::path& p);
std::size_t count_of(const std::string& text, const std::string& what);
std::vector<std::string> entries_of(const std::filesystem::path& dir);
std::vector<std::vector<std::string>> csv_records(const std::string& text);

// Every file under a directory, by its path inside it; the timing table (14)
// and the data dump (24) aside.
std::map<std::string, std::string> results_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(entry.path(), dir).string();
    // The manifest sums the timing table too.
    if (!entry.is_regular_file() || name.starts_with("tables/14-") || name.starts_with("tables/24-") ||
        name == "manifest.txt") {
      continue;
    }
    files[name] = read_file(entry.path());
  }
  return files;
}

// A role column gives each row its role: 0 training, 1 validation, 2 test;
// a row of any other value, or none, is left out, so the results are those
// of the file without those rows. The model has the roles its rows hold.
TEST(Program, RoleColumnGivesTheRowsTheirRoles) {
  std::mt19937 draw(7);
  const char* roles[] = {"0", "0", "0", "1", "2", "9", "", "0.5", "-1"};
  std::string all = "y,a,b,n,part\n";
  std::string kept = all;
  for (int i = 0; i < 300; ++i) {
    const std::string a(1, "pqr"[draw() % 3]);
    const std::string b = draw() % 2 == 0 ? "u" : "v";
    const auto n = static_cast<int>(draw() % 10);
    const std::string y = (a == "p") + (b == "u") + n / 4 + static_cast<int>(draw() % 3) > 2 ? "yes" : "no";
    const std::string role = roles[draw() % std::size(roles)];
    const std::string row = y + "," + a + "," + b + "," + std::to_string(n) + "," + role + "\n";
    all += row;
    if (role == "0" || role == "1" || role == "2") kept += row;
  }
  const auto dir = test_dir() / "roles";
  const std::string settings = " --target y --role Part --prune pessimistic --tables --workers 3 --out ";
  Outcome r = run("run " + write_file("roles_all.csv", all) + settings + (dir / "all").string());
  ASSERT_EQ(r.code, 0) << r.out;
  r = run("run " + write_file("roles_kept.csv", kept) + settings + (dir / "kept").string());
  ASSERT_EQ(r.code, 0) << r.out;
  const auto expected = results_under(dir / "kept");
  EXPECT_TRUE(expected.contains("tables/22-confusion-valid.csv"));
  EXPECT_TRUE(expected.contains("tables/23-confusion-test.csv"));
  EXPECT_EQ(results_under(dir / "all"), expected);

  // Training and test rows only: the model has no validation role.
  std::string no_validation = "y,a,part\n";
  for (int i = 0; i < 60; ++i) {
    no_validation += std::string(i % 3 == 0 ? "yes" : "no") + "," + "pq"[i % 2] + "," + (i % 4 == 0 ? "2" : "0") + "\n";
  }
  r = run("run " + write_file("roles_no_validation.csv", no_validation) + " --target y --role part --tables --out " +
          (dir / "tv").string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(program_test::skipped_tables(r.out),
            (std::vector<std::string>{"17-cv-best-steps", "18-cv-results", "19-cv-summary", "22-confusion-valid",
                                      "27-confusion-stored"}))
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir / "tv" / "tables" / "23-confusion-test.csv"));
}

// Surrogate rules are kept as asked (the importance table counts them) and
// at most one fewer than the inputs, with a note.
TEST(Program, RunKeepsTheSurrogateRulesAsked) {
  const std::string base = "run " + kSurvey + " --target Exer --inputs Sex,Pulse,Smoke,Height --tables --out ";
  const auto without = test_dir() / "no-surrogates";
  Outcome r = run(base + without.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read_file(without / "tables" / "04-importance.csv").find("NumSurrogates"), std::string::npos);
  const auto with = test_dir() / "surrogates";
  r = run(base + with.string() + " --surrogates 9");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("The number of surrogate rules was lowered to one less than the number of inputs."),
            std::string::npos)
      << r.out;
  std::istringstream table(read_file(with / "tables" / "04-importance.csv"));
  std::string line;
  std::getline(table, line);
  ASSERT_NE(line.find(",NumSurrogates"), std::string::npos) << line;
  long surrogates = 0;
  while (std::getline(table, line)) {
    surrogates += std::stol(line.substr(line.rfind(',') + 1));
  }
  EXPECT_GT(surrogates, 0);
}

// With --prune the trees are pruned to their final subtrees: never more
// leaves than grown, and at a confidence of 1 (no leaf has a pessimistic
// error, so no collapse raises it) every tree goes down to its root.
TEST(Program, RunPrunesTheGrownTrees) {
  const Outcome grown = run(kSurveyRun + " --criterion entropy,gini");
  ASSERT_EQ(grown.code, 0) << grown.out;
  const Outcome pruned = run(kSurveyRun + " --criterion entropy,gini --prune pessimistic");
  ASSERT_EQ(pruned.code, 0) << pruned.out;
  EXPECT_NE(pruned.out.find("trees pruned (final subtrees): 2"), std::string::npos) << pruned.out;
  const std::vector<long> before = leaf_counts(grown.out);
  const std::vector<long> after = leaf_counts(pruned.out);
  ASSERT_EQ(before.size(), 2u) << grown.out;
  ASSERT_EQ(after.size(), 2u) << pruned.out;
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_GE(after[t], 1) << pruned.out;
    EXPECT_LE(after[t], before[t]) << pruned.out;
  }
  const Outcome roots = run(kSurveyRun + " --criterion entropy,gini --prune pessimistic --prune-value 1");
  ASSERT_EQ(roots.code, 0) << roots.out;
  EXPECT_EQ(leaf_counts(roots.out), (std::vector<long>{1, 1})) << roots.out;
  // A confidence out of its range is refused before any work.
  const Outcome zero = run(kSurveyRun + " --prune pessimistic --prune-value 0");
  EXPECT_EQ(zero.code, 2) << zero.out;
  EXPECT_NE(zero.out.find("--prune-value of pessimistic pruning is a confidence"), std::string::npos)
      << zero.out;
}

// Pruning by a metric: with the leaf count as measure and "at most 5
// leaves" as the stop rule every tree keeps 5 leaves; a combination that
// cannot work is refused before any work.
TEST(Program, RunPrunesByAMetric) {
  const Outcome r = run(kSurveyRun + " --criterion entropy,gini --prune misc --measure leaves --operator 1 "
                        "--prune-value 5");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(leaf_counts(r.out), (std::vector<long>{5, 5})) << r.out;
  const Outcome bad = run(kSurveyRun + " --prune misc --measure ase --operator 7");
  EXPECT_EQ(bad.code, 2) << bad.out;
  EXPECT_NE(bad.out.find("--operator 7 stops at every subtree and needs --measure method"),
            std::string::npos)
      << bad.out;
}

// Rows whose target follows x1 alone (yes from 50 up), three in ten of
// them flipped, with two inputs of noise: a deep tree grown on them fits
// the noise, which a pruning judged on validation rows takes back.
std::string noisy_rows() {
  std::mt19937 draw(62);
  std::string rows = "y,x1,x2,c\n";
  for (int i = 0; i < 800; ++i) {
    const unsigned x1 = draw() % 100, x2 = draw() % 100;
    const char c = "abcdefgh"[draw() % 8];
    const bool yes = (x1 >= 50) != (draw() % 10 < 3);
    rows += std::string(yes ? "yes," : "no,") + std::to_string(x1) + "," + std::to_string(x2) + "," + c + "\n";
  }
  return rows;
}

// A pruned run says per tree how many leaves its pruning removed. At the
// program's defaults (the method's own measure, operator 1) a pruning by a
// metric removes leaves where pruning helps, and the pruned tree does
// better on the validation rows than the grown one; operator 0 or the
// measure none keep the trees as grown, and the line says so.
TEST(Program, APruningSaysWhatItRemoved) {
  const std::string base = "run " + write_file("noisy.csv", noisy_rows()) +
                           " --target y --max-depth 8 --bins 10 --validation 0.3 --workers 2";
  const Outcome grown = run(base);
  ASSERT_EQ(grown.code, 0) << grown.out;
  const std::vector<long> grown_leaves = leaf_counts(grown.out);
  const std::vector<double> grown_ase = column_of(grown.out, "ASE");
  ASSERT_EQ(grown_leaves.size(), 2u) << grown.out;  // training and validation rows
  ASSERT_EQ(grown_ase.size(), 2u) << grown.out;
  struct Case {
    const char* settings;
    bool removes;
  };
  const Case cases[] = {
      {" --prune misc", true},
      {" --prune ase", true},
      {" --prune gini", true},
      {" --prune pessimistic", true},
      {" --prune misc --operator 0", false},
      {" --prune ase --measure none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Outcome r = run(base + c.settings);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::vector<long> leaves = leaf_counts(r.out);
    const std::vector<double> ase = column_of(r.out, "ASE");
    ASSERT_EQ(leaves.size(), 2u) << r.out;
    ASSERT_EQ(ase.size(), 2u) << r.out;
    const std::string told = "\npruned: " + std::to_string(grown_leaves[0]) + " -> " + std::to_string(leaves[0]) +
                             " leaves, " +
                             (c.removes ? std::to_string(grown_leaves[0] - leaves[0]) + " removed\n"
                                        : std::string("nothing removed\n"));
    EXPECT_NE(r.out.find("trees pruned (final subtrees): 1" + told), std::string::npos) << told << r.out;
    if (c.removes) {
      EXPECT_LT(leaves[0], grown_leaves[0]) << r.out;
      EXPECT_LT(ase[1], grown_ase[1]) << r.out;  // the validation rows' average squared error
    } else {
      EXPECT_EQ(leaves[0], grown_leaves[0]) << r.out;
    }
  }
  // Several trees: a line for each, by its number.
  const Outcome two = run(base + " --criterion entropy,gini --prune misc");
  ASSERT_EQ(two.code, 0) << two.out;
  EXPECT_NE(two.out.find("\npruned tree 1: "), std::string::npos) << two.out;
  EXPECT_NE(two.out.find(" removed\npruned tree 2: "), std::string::npos) << two.out;
  EXPECT_EQ(grown.out.find("\npruned"), std::string::npos) << grown.out;
}

TEST(Program, RunRefusesABadPruningSettingByName) {
  const char* cases[][2] = {
      {"--prune bogus", "--prune"},         {"--prune leaves", "--prune"},
      {"--prune none", "--prune"},          {"--measure pessimistic", "--measure"},
      {"--operator 8", "--operator"},       {"--prune-value x", "--prune-value"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(kSurveyRun + " " + c[0]);
    EXPECT_EQ(r.code, 2) << c[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(c[1]), std::string::npos) << c[0] << "\n" << r.out;
  }
}

// The random-number method of the draws: one that gives the same number on
// every draw without a key (which the engine never sets) is refused at
// once, by name, where roles or folds would be drawn; a name that is no
// method runs the default with a warning on stderr.
// A method that cannot draw is a request refused (exit 2, one line naming
// the method, the result folder untouched); a name that is no method runs
// the default with a warning.
TEST(Program, TheRandomMethodOfTheDraws) {
  const std::string method = " --option OSENV.ZUL_RNG_METHOD=";
  const auto dir = test_dir() / "rng_refused";
  ASSERT_EQ(run("run " + kSurvey + " --target Exer --max-depth 2 --code --out " + dir.string()).code, 0);
  const struct {
    std::string args;
    std::string line;
  } refused[] = {
      {"run " + kSurvey + " --target Exer --validation 0.3 --out " + dir.string() + method + "SUBKEY32",
       "gxgrove run: The random-number method SUBKEY32 gives the same number on every draw"},
      {"run " + kSurvey + " --target Exer --prune pessimistic --folds 5" + method + "Subkey64",
       "gxgrove run: The random-number method SUBKEY64 gives the same number on every draw"},
      {"cv " + kSurvey + " --target Exer --folds 5" + method + "subkey64",
       "gxgrove cv: The random-number method SUBKEY64 gives the same number on every draw"},
  };
  for (const auto& c : refused) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    EXPECT_EQ(count_of(r.out, "\n"), 1u) << r.out;
    EXPECT_NE(r.out.find("(see gxgrove "), std::string::npos) << r.out;
  }
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"manifest.txt", "outline.txt", "rules.txt", "score.code"}));
  Outcome r;
  for (const std::string name : {"BOGUS", "MT32 "}) {
    SCOPED_TRACE(name);
    const std::string err = (test_dir() / "rng.err").string();
    r = program_test::shell(std::string("(") + GX_PROGRAM + " run " + kSurvey +
                            " --target Exer --validation 0.3" + method + "'" + name + "' 2>" +
                            err + ")");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("is not known"), std::string::npos) << r.out;
    EXPECT_NE(read_file(err).find("gxgrove: WARNING: The random-number method name '" + name +
                                  "' is not known; the default method MTHYBRID is used.\n"),
              std::string::npos)
        << read_file(err);
  }
}

TEST(Program, RunHelpListsItsSettings) {
  const Outcome r = run("run --help");
  EXPECT_EQ(r.code, 0);
  for (const char* s : {"--criterion", "--max-branches", "--max-depth", "--leaves", "--min-branch-weight",
                        "--bins", "--significance", "--seed", "--workers", "--prune", "--measure",
                        "--operator", "--prune-value", "--choose", "--out"}) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  }
}

// The help says what the defaults of pruning do and which draws depend on
// the workers, beside the settings it concerns.
TEST(Program, RunHelpSaysWhatTheDefaultsDo) {
  const Outcome r = run("run --help");
  ASSERT_EQ(r.code, 0);
  // The text of a setting's help, up to the next setting.
  auto setting = [&](const std::string& name) {
    const std::size_t at = r.out.find("\n  " + name + " ");
    if (at == std::string::npos) return std::string();
    return r.out.substr(at, r.out.find("\n  --", at + 1) - at);
  };
  const std::string op = setting("--operator N");
  for (const char* told : {"1 and 5 C >= V*S", "2 C < V*S", "3 C <= V*S", "4 C > V*S",
                           "0 and 6 always (the trees stay as grown)", "[1: the pruning goes on while a collapse"}) {
    EXPECT_NE(op.find(told), std::string::npos) << told << "\n" << op;
  }
  EXPECT_NE(setting("--measure NAME").find("[the method's own"), std::string::npos) << r.out;
  EXPECT_NE(setting("--prune METHOD").find("with --folds pessimistic for a\n"), std::string::npos) << r.out;
  // The rows drawn follow the seed and the rows' places, not the workers.
  EXPECT_NE(setting("--test F").find("--seed and its place in the file alone: the same\n"
                                     "                            rows at any --workers and --grid"),
            std::string::npos)
      << r.out;
  EXPECT_NE(setting("--workers N").find("0 for the processors the program\n"
                                        "                            may run on, at most 1024"),
            std::string::npos)
      << r.out;
  EXPECT_NE(setting("--prune METHOD").find("judged on the validation\n"
                                           "                            rows when the model has them"),
            std::string::npos)
      << r.out;
  EXPECT_NE(setting("--validation F").find("which rows, see --test"), std::string::npos) << r.out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The first `n` lines of a text (all of it when it has fewer).
std::string first_lines(const std::string& text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < n && end < text.size(); ++i) {
    const std::size_t next = text.find('\n', end);
    end = next == std::string::npos ? text.size() : next + 1;
  }
  return text.substr(0, end);
}

// Whether the bytes are UTF-8 throughout (no sequence cut short).
bool utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0u) != 0x80u) return false;
    }
    i += n;
  }
  return true;
}

// The terminal shows an outline of at most 60 lines whole; of a longer one
// its first 40 lines and where the whole one is (or which option writes
// it). A line longer than 240 bytes (a split on an input of many levels
// names them all) is cut there, on a character's boundary, and so told.
TEST(Program, TheTerminalShowsALongOutlineInPart) {
  const auto dir = test_dir() / "outline_part";
  struct Case {
    std::string settings;
    bool whole;
    std::string place;  // where the last line says the whole one is
  };
  const Case cases[] = {
      {" --max-depth 2 --code --out " + dir.string(), true, ""},
      {" --code --out " + dir.string(), false, "the whole one is in " + dir.string() + "/outline.txt"},
      {"", false, "--out DIR writes it whole (DIR/outline.txt)"},
      {" --tables --out " + dir.string(), false, "--out with --code writes it whole (outline.txt)"},
  };
  std::string outline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Outcome r = run(kSurveyRun + c.settings);
    ASSERT_EQ(r.code, 0) << r.out;
    if (c.settings.find("--code") != std::string::npos) outline = read_file(dir / "outline.txt");
    const std::size_t lines = count_of(outline, "\n");
    const std::string title = "the model's chosen tree\n";
    if (c.whole) {
      EXPECT_LE(lines, 60u);
      EXPECT_NE(r.out.find(title + outline), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("... ("), std::string::npos) << r.out;
    } else {
      EXPECT_GT(lines, 60u);
      EXPECT_NE(r.out.find(title + first_lines(outline, 40) + "... (40 of " + std::to_string(lines) +
                           " lines shown; " + c.place + ")\n"),
                std::string::npos)
          << r.out;
    }
  }
  // An input of 300 levels, each of two-byte characters, whose parity is
  // the target's: the root's branches (found by merging) list 150 levels
  // each.
  std::string rows = "y,c\n";
  for (int i = 0; i < 600; ++i) {
    rows += std::string(i % 2 == 0 ? "yes" : "no") + ",\xC3\xA9t\xC3\xA9-" + std::to_string(i % 300) + "\n";
  }
  const Outcome r = run("run " + write_file("levels.csv", rows) + " --target y --max-depth 1 --search-method merging --code --out " +
                        dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string whole = read_file(dir / "outline.txt");
  const std::size_t at = r.out.find("the model's chosen tree\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string shown = r.out.substr(at, r.out.find("\nwritten: ", at) - at);
  EXPECT_TRUE(utf8(shown)) << shown;
  EXPECT_NE(shown.find(" ...\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n... (long lines cut at 240 bytes; the whole one is in " + dir.string() + "/outline.txt)"),
            std::string::npos)
      << shown;
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("... (")) continue;
    EXPECT_LE(line.size(), 240u + 4u) << line;
    // Each line shown, its cut aside, begins a line of the whole outline.
    const std::string kept = line.ends_with(" ...") ? line.substr(0, line.size() - 4) : line;
    if (!line.starts_with("the model")) {
      EXPECT_NE(whole.find(kept), std::string::npos) << kept;
    }
  }
  EXPECT_GT(whole.size(), 1000u);
}

// The outline of the grown tree on the terminal; with --out the node rules,
// the same outline and the scoring code (Wr.Hnd written as a name literal)
// as files, an earlier run's files replaced (its tables and scored rows
// removed) and nothing else left in the directory.
TEST(Program, RunPrintsTheOutlineAndWritesTheCodeFiles) {
  const auto dir = test_dir() / "code_out";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run(kSurveyRun + " --max-depth 1 --out " + dir.string()).code, 0);
  const std::string earlier_outline = read_file(dir / "outline.txt");
  const Outcome r = run(kSurveyRun + " --max-depth 3 --code --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string outline = read_file(dir / "outline.txt");
  const std::string rules = read_file(dir / "rules.txt");
  EXPECT_EQ(outline.rfind("IF ", 0), 0u) << outline;
  EXPECT_NE(r.out.find("outline of tree 1 of 1 (entropy), the model's chosen tree\n" + outline),
            std::string::npos)
      << r.out;
  // One block of rules per leaf; every leaf line of the outline predicts Exer.
  const std::vector<long> leaves = leaf_counts(r.out);
  ASSERT_EQ(leaves.size(), 1u) << r.out;
  EXPECT_EQ(count_of(rules, "NODE = "), static_cast<std::size_t>(leaves[0])) << rules;
  EXPECT_GE(count_of(outline, "Exer = "), static_cast<std::size_t>(leaves[0])) << outline;
  EXPECT_EQ(outline.back(), '\n');
  EXPECT_EQ(outline.find("\n\n"), std::string::npos) << outline;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.txt", "outline.txt", "rules.txt", "score.code"}));
  EXPECT_NE(outline, earlier_outline);
}

// The outline and the node rules are of the tree the model chose: the first
// tree without --choose, else the one with the smallest statistic (lower
// tree first on a tie), grown or pruned.
TEST(Program, RunWritesTheChosenTree) {
  const auto dir = test_dir() / "chosen";
  std::filesystem::create_directories(dir);
  const std::string trees = kSurveyRun + " --criterion entropy,gini,igr";
  const char* const names[] = {"entropy", "gini", "igr"};
  struct Case {
    std::string settings;
    std::string column;  // empty: the first tree is chosen
  };
  const std::vector<Case> cases = {{"", ""},
                                   {" --choose leaves", "NumLeaves"},
                                   {" --choose misc", "MiscRate"},
                                   {" --choose gini", "Gini"},
                                   {" --choose ase", "ASE"},
                                   {" --prune pessimistic --choose leaves", "NumLeaves"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Outcome r = run(trees + c.settings + " --out " + dir.string());
    ASSERT_EQ(r.code, 0) << r.out;
    std::size_t chosen = 0;
    if (!c.column.empty()) {
      const std::vector<double> values = column_of(r.out, c.column);
      ASSERT_EQ(values.size(), 3u) << r.out;
      chosen = static_cast<std::size_t>(std::min_element(values.begin(), values.end()) - values.begin());
    }
    const std::string title = "outline of tree " + std::to_string(chosen + 1) + " of 3 (" +
                              names[chosen] + "), the model's chosen tree\n";
    // The terminal shows the first lines of a long outline.
    EXPECT_NE(r.out.find(title + first_lines(read_file(dir / "outline.txt"), 40)), std::string::npos) << r.out;
    const std::vector<long> leaves = leaf_counts(r.out);
    ASSERT_EQ(leaves.size(), 3u) << r.out;
    EXPECT_EQ(count_of(read_file(dir / "rules.txt"), "NODE = "), static_cast<std::size_t>(leaves[chosen]));
  }
  // Not every choice here is the first tree.
  const Outcome fewest = run(trees + " --choose leaves");
  EXPECT_EQ(fewest.out.find("outline of tree 1 "), std::string::npos) << fewest.out;

  const Outcome bogus = run(trees + " --choose bogus");
  EXPECT_EQ(bogus.code, 2) << bogus.out;
  EXPECT_NE(bogus.out.find("--choose: unknown statistic 'bogus'"), std::string::npos) << bogus.out;
  // A statistic an interval target has not is refused before any work.
  const Outcome lift = run("run " + kSurvey + " --target Height --inputs Sex,Age --choose lift");
  EXPECT_EQ(lift.code, 2) << lift.out;
  EXPECT_NE(lift.out.find("--choose lift needs a class target"), std::string::npos) << lift.out;
}

TEST(Program, RunRefusesAnUnsafeOutDirectory) {
  const auto dir = test_dir() / "code_refused";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A file, or a directory that cannot be made: refused before the run.
  const std::string file = write_file("not_a_dir.txt", "x");
  for (const std::string& out : {file, file + "/under"}) {
    const Outcome r = run(kSurveyRun + " --max-depth 1 --out " + out);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("--out"), std::string::npos) << r.out;
  }
  // A link by the name of a result file is not followed: refused before
  // the work.
  std::ofstream(dir / "kept.txt") << "keep\n";
  std::filesystem::create_symlink(dir / "kept.txt", dir / "rules.txt");
  const Outcome r = run(kSurveyRun + " --max-depth 1 --code --out " + dir.string());
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("rules.txt is a link by the name of a result this run writes"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "kept.txt"), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "rules.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "outline.txt"));
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().empty() ? 0 : 1;
  EXPECT_EQ(entries, 2u);
}

// ---- every result as files ----

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> table_files(std::initializer_list<const char*> stems) {
  std::vector<std::string> names;
  for (const char* stem : stems) {
    names.push_back(std::string(stem) + ".csv");
    names.push_back(std::string(stem) + ".json");
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The README's main command: every table the model has, the code files
// (Wr.Hnd and NW.Hnd named by name literals) and the scored rows; a line
// for each table the model cannot have; no temporary file left.
TEST(Program, RunWritesEveryResult) {
  const auto dir = test_dir() / "every" / "out";  // made with its parent
  const Outcome r = run("run " + kSurvey + " --target Exer --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"manifest.txt", "outline.txt", "rules.txt", "score.code",
                                                       "scored.csv", "tables"}));
  const std::string code = read_file(dir / "score.code");
  EXPECT_NE(code.find("MISSING('Wr.Hnd'n)"), std::string::npos) << code;
  EXPECT_EQ(code.find("MISSING(Wr.Hnd)"), std::string::npos) << code;
  EXPECT_EQ(entries_of(dir / "tables"),
            table_files({"00-nodes", "01-importance-by-kind", "02-sequence-short", "04-importance",
                         "05-sequence", "07-nodes-alt", "08-sequence-summary", "09-leaf-rules",
                         "10-leaf-rules-alt", "11-nodes-long", "12-model-info", "13-model-counts",
                         "14-timing", "15-paths", "16-model-keys", "20-roc", "21-confusion-train",
                         "25-confusion-merged", "26-obs-counts"}));
  // One line lists them.
  EXPECT_NE(r.out.find("\nskipped 6 tables this model cannot have: 17-cv-best-steps, 18-cv-results, "
                       "19-cv-summary, 22-confusion-valid, 23-confusion-test, 27-confusion-stored\nwritten: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("the catalogue has no text"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("skipped score.code"), std::string::npos) << r.out;
  const std::string scored = read_file(dir / "scored.csv");
  EXPECT_EQ(count_of(scored, "\r\n"), 238u);
  EXPECT_EQ(scored.rfind("Exer,_Node_,_Leaf_,P_ExerFreq,P_ExerNone,P_ExerSome\r\n", 0), 0u) << scored;
}

// A level that holds a tab cannot stand in scoring code: that file alone is
// skipped with a line, the messages name the variable, and the tables and
// the scored rows are written as ever.
TEST(Program, ALevelWithATabSkipsOnlyTheScoringCode) {
  std::string text = "y,c,x\n";
  for (int i = 0; i < 60; ++i) {
    text += std::string(i % 3 == 0 ? "yes,\"a\tb\"," : "no,c,") + std::to_string(i) + "\n";
  }
  const auto dir = test_dir() / "tab";
  const Outcome r = run("run " + write_file("tab.csv", text) + " --target y --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("skipped score.code: 0x867fd8f1 A level of the variable c holds a control character"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nA level of the variable c holds a control character"), std::string::npos) << r.out;
  EXPECT_EQ(entries_of(dir),
            (std::vector<std::string>{"manifest.txt", "outline.txt", "rules.txt", "scored.csv", "tables"}));
  EXPECT_EQ(count_of(read_file(dir / "scored.csv"), "\r\n"), 61u);
}

// A run that scores nothing reads the file's rows once (their memory goes
// back as the rows are packed): its tables are the same bytes as those of a
// run that keeps the rows to score them, for one worker and several. With
// --times one line on stderr tells the phases.
TEST(Program, RowsReadOnceGrowTheSameTrees) {
  const std::string settings = " --target Exer --criterion gini,entropy --max-depth 4 --validation 0.3";
  for (const char* workers : {"1", "4"}) {
    const auto once = test_dir() / (std::string("once") + workers);
    const auto kept = test_dir() / (std::string("kept") + workers);
    const Outcome a = run("run " + kSurvey + settings + " --tables --times --workers " + workers +
                          " --out " + once.string());
    ASSERT_EQ(a.code, 0) << a.out;
    const Outcome b = run("run " + kSurvey + settings + " --workers " + workers + " --out " + kept.string());
    ASSERT_EQ(b.code, 0) << b.out;
    for (const char* table : {"00-nodes.csv", "05-sequence.csv", "15-paths.csv", "24-data-dump.csv",
                              "22-confusion-valid.csv"}) {
      EXPECT_EQ(read_file(once / "tables" / table), read_file(kept / "tables" / table))
          << table << ", " << workers << " workers";
    }
    const auto times = a.out.find("times: csv ");
    ASSERT_NE(times, std::string::npos) << a.out;
    const std::string line = a.out.substr(times, a.out.find('\n', times) - times);
    for (const char* phase : {" instance ", " prepare ", " create ", " grow ", " tables ", " rest ",
                              " total ", " MiB"}) {
      EXPECT_NE(line.find(phase), std::string::npos) << phase << " in " << line;
    }
    EXPECT_EQ(b.out.find("times:"), std::string::npos) << b.out;
  }
}

// An interval target has no per-level tables; with validation and test
// shares the model has their tables too.
TEST(Program, RunWritesTheTablesEachModelHas) {
  const auto dir = test_dir() / "interval";
  Outcome r = run("run " + kSurvey + " --target Height --tables --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<std::string> skipped = program_test::skipped_tables(r.out);
  for (const char* stem : {"20-roc", "21-confusion-train", "22-confusion-valid",
                           "23-confusion-test", "25-confusion-merged"}) {
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), stem), skipped.end()) << stem << "\n" << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "tables" / (std::string(stem) + ".csv")));
  }
  EXPECT_EQ(skipped.size(), 9u) << r.out;
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"manifest.txt", "tables"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "tables" / "00-nodes.csv"));

  const auto held = test_dir() / "held";
  r = run("run " + kSurvey + " --target Exer --validation 0.3 --test 0.2 --tables --out " +
          held.string());
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* stem : {"22-confusion-valid", "23-confusion-test"}) {
    EXPECT_TRUE(std::filesystem::exists(held / "tables" / (std::string(stem) + ".csv"))) << stem;
  }
  const std::vector<std::string> held_skipped = program_test::skipped_tables(r.out);
  EXPECT_EQ(std::find(held_skipped.begin(), held_skipped.end(), "22-confusion-valid"), held_skipped.end()) << r.out;
  EXPECT_FALSE(held_skipped.empty()) << r.out;

  // Pruned by a metric with validation rows, the model has the pruning
  // sequence on those rows too (tables 3 and 6): a row per subtree from the
  // grown tree down, the validation figures filled, one final subtree, whose
  // leaves the summary's training row shows. Unpruned, it has neither.
  for (const char* target : {"Exer", "Height"}) {
    SCOPED_TRACE(target);
    const auto pruned = test_dir() / "pruned_valid";
    r = run("run " + kSurvey + " --target " + target + " --prune ase --validation 0.3 --tables --out " +
            pruned.string());
    ASSERT_EQ(r.code, 0) << r.out;
    const auto sequence = csv_records(read_file(pruned / "tables" / "06-sequence-valid.csv"));
    const auto short_sequence = csv_records(read_file(pruned / "tables" / "03-sequence-valid-short.csv"));
    ASSERT_GT(sequence.size(), 2u);
    EXPECT_EQ(short_sequence.size(), sequence.size());
    const auto& header = sequence[0];
    const auto column = [&](const char* name) {
      const auto at = std::find(header.begin(), header.end(), name);
      EXPECT_NE(at, header.end()) << name;
      return static_cast<std::size_t>(at - header.begin());
    };
    const std::size_t leaves = column("NumLeaves"), final_mark = column("FinalSubtree"),
                      valid_ase = column("ValidASE");
    std::size_t finals = 0;
    long final_leaves = 0;
    for (std::size_t row = 1; row < sequence.size(); ++row) {
      ASSERT_EQ(sequence[row].size(), header.size()) << "row " << row;
      EXPECT_FALSE(sequence[row][valid_ase].empty()) << "row " << row;
      if (row > 1) {
        EXPECT_LE(std::stol(sequence[row][leaves]), std::stol(sequence[row - 1][leaves])) << "row " << row;
      }
      if (sequence[row][final_mark] == "1") {
        ++finals;
        final_leaves = std::stol(sequence[row][leaves]);
      }
    }
    EXPECT_EQ(std::stol(sequence.back()[leaves]), 1);
    EXPECT_EQ(finals, 1u);
    EXPECT_EQ(leaf_counts(r.out), (std::vector<long>{final_leaves, final_leaves})) << r.out;  // training, validation
    r = run("run " + kSurvey + " --target " + target + " --validation 0.3 --tables --out " + pruned.string());
    ASSERT_EQ(r.code, 0) << r.out;
    for (const char* stem : {"03-sequence-valid-short", "06-sequence-valid"}) {
      EXPECT_FALSE(std::filesystem::exists(pruned / "tables" / (std::string(stem) + ".csv"))) << stem;
    }
  }
}

// Inputs whose names are identifiers get their scoring code; --code and
// --score pick their files alone; the scored rows are the same bytes for
// every worker count.
TEST(Program, RunScoredRowsAreTheSameForEveryWorkerCount) {
  std::string first;
  for (const char* workers : {"1", "3", "8"}) {
    const auto dir = test_dir() / (std::string("workers") + workers);
    const Outcome r = run("run " + kSurvey + " --target Exer --inputs Fold,Age --score --code --workers " +
                          workers + " --out " + dir.string());
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"manifest.txt", "outline.txt", "rules.txt", "score.code",
                                                         "scored.csv"}));
    const std::string scored = read_file(dir / "scored.csv");
    EXPECT_EQ(count_of(scored, "\r\n"), 238u);
    if (first.empty()) first = scored;
    EXPECT_EQ(scored, first) << workers << " workers";
  }
}

// The leaf of every scored row (the column _Leaf_ of scored.csv), in order.
std::vector<std::string> scored_leaves(const std::filesystem::path& dir) {
  std::ifstream in(dir / "scored.csv", std::ios::binary);
  std::string line;
  std::getline(in, line);
  std::size_t column = 0;
  for (std::size_t at = 0; at < line.size() && line.compare(at, 6, "_Leaf_") != 0; ++at) {
    if (line[at] == ',') ++column;
  }
  std::vector<std::string> leaves;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    for (std::size_t c = 0; c <= column && std::getline(fields, field, ','); ++c) {
    }
    leaves.push_back(field);
  }
  return leaves;
}

// The same interval target in other units (x 10^k): the same tree, down to
// the leaf of every row, and the same input wherever two inputs tie (the
// earlier). A fixed least impurity would leave a target in small units one
// leaf; ties broken by rounding would follow the unit's last bits.
TEST(Program, TheTreeIsTheSameInEveryUnitOfTheTarget) {
  std::vector<std::string> first;
  for (const int k : {-12, -6, -3, 0, 3, 6, 12}) {
    SCOPED_TRACE(k);
    const std::string file = write_file("unit" + std::to_string(k) + ".csv", program_test::tie_rows_csv(k));
    const auto dir = test_dir() / ("unit" + std::to_string(k));
    const Outcome r = run("run " + file + program_test::tie_run_settings("X2,X1,Z,G") +
                          " --workers 2 --out " + dir.string());
    ASSERT_EQ(r.code, 0) << r.out;
    const std::vector<std::string> leaves = scored_leaves(dir);
    ASSERT_EQ(leaves.size(), 400u);
    if (first.empty()) {
      first = leaves;
      EXPECT_GE(std::set<std::string>(leaves.begin(), leaves.end()).size(), 20u) << r.out;
    }
    EXPECT_EQ(leaves, first) << r.out;
    const std::string outline = read_file(dir / "outline.txt");
    EXPECT_NE(outline.find("IF X2 = "), std::string::npos) << outline;
    EXPECT_EQ(outline.find("X1 "), std::string::npos) << outline;
  }
}

// One row of 768 weighs from 1 to 1e300, the others 1; the tree is its
// root (the one input has one level). While the weights add up to at most
// 2^52 times the smallest the run's statistics are finite and those of the
// weights, computed here; beyond, the run is refused by the frequency
// variable's name before any table could show 0, inf or a missing value
// for them.
TEST(Program, StatisticsOfLargeWeightsAreRightOrTheRunIsRefused) {
  for (const char* heavy : {"1", "1e6", "1e12", "1e13", "1e15", "4.5e15", "4.6e15", "1e50", "1e140",
                            "1e154", "1e200", "1e300"}) {
    SCOPED_TRACE(heavy);
    std::string text = "T,K,W\n";
    double yes = 0.0, no = 0.0;
    for (int i = 0; i < 768; ++i) {
      const bool is_yes = (i * 5) % 7 < 3;
      const double w = i == 0 ? std::stod(heavy) : 1.0;
      (is_yes ? yes : no) += w;
      text += std::string(is_yes ? "yes" : "no") + ",k," + (i == 0 ? heavy : "1") + "\n";
    }
    const std::string file = write_file(std::string("heavy") + heavy + ".csv", text);
    const auto dir = test_dir() / (std::string("heavy") + heavy);
    const Outcome r = run("run " + file + " --target T --freq W --tables --out " + dir.string());
    if (std::stod(heavy) + 767.0 > 0x1p52) {
      EXPECT_EQ(r.code, 2) << r.out;
      EXPECT_NE(r.out.find("The weights of the frequency variable W lie outside the sizes"), std::string::npos)
          << r.out;
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.out;
    // DataSet,NumLeaves,ASE,MiscRate,Entropy,Gini of the root leaf.
    std::istringstream table(read_file(dir / "tables" / "08-sequence-summary.csv"));
    std::string line;
    std::getline(table, line);
    ASSERT_EQ(line.substr(0, line.find_last_not_of("\r\n") + 1), "DataSet,NumLeaves,ASE,MiscRate,Entropy,Gini");
    std::getline(table, line);
    std::vector<double> got;
    std::istringstream fields(line.substr(line.find(',') + 1));
    for (std::string f; std::getline(fields, f, ',');) got.push_back(std::stod(f));
    ASSERT_EQ(got.size(), 5u) << line;
    const double total = yes + no;
    const double p = yes / total, q = no / total;
    const double gini = 2.0 * p * q;
    const double expected[5] = {1.0, gini / 2.0, std::min(p, q), -(p * std::log2(p) + q * std::log2(q)), gini};
    for (int k = 0; k < 5; ++k) {
      EXPECT_TRUE(std::isfinite(got[k])) << k;
      // Statistics taken as 1 less the shares are right to a few units in
      // the last place of 1, however small they are.
      EXPECT_NEAR(got[k], expected[k], 1e-6 * expected[k] + 1e-15) << "column " << k + 1;
    }
  }
}

// Pruning by lift: the model ranks its leaves by their training event
// share, and the lift of the final subtree on the training and validation
// rows (table 8, and its row of the pruning sequence, table 6) is the one
// worked out here from the scored rows: the rows of the role in the order
// of their leaf's event probability, the event share of the first tenth of
// their weight (a leaf at the boundary pro rata) over the role's own. At
// the defaults the final subtree is the one of the greatest validation
// lift, of several leaves.
TEST(Program, PruningByLiftMeasuresTheRankedLeaves) {
  std::string text = "a,b,c,t,part\n";
  std::vector<std::pair<bool, int>> rows;  // event, role
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int i = 0; i < 6000; ++i) {
    const int a = static_cast<int>(next() % 10);
    const int b = static_cast<int>(next() % 1000);
    const char c = "pqrs"[next() % 4];
    const double noise = static_cast<double>(next() % 2001) / 1000.0 - 1.0;
    const double z = 0.15 * a + b / 600.0 + (c == 'q' ? 0.8 : 0.0) + 1.5 * noise;
    const char* t = z > 2.2 ? "e" : (z > 1.4 ? "m" : "n");
    const int role = next() % 5 < 3 ? 0 : 1;
    rows.emplace_back(t[0] == 'e', role);
    text += std::to_string(a) + "," + std::to_string(b / 10) + "." + std::to_string(b % 10) + "," + c + "," +
            t + "," + std::to_string(role) + "\n";
  }
  const std::string file = write_file("lift.csv", text);
  const auto dir = test_dir() / "lift";
  const Outcome r = run("run " + file + " --target t --role part --prune lift --max-depth 4 --out " +
                      dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  // The scored rows: the leaf and its probability of the event level e.
  std::istringstream scored(read_file(dir / "scored.csv"));
  std::string line;
  std::getline(scored, line);
  ASSERT_EQ(line.substr(0, 16), "t,_Node_,_Leaf_,");
  ASSERT_NE(line.find(",P_te,"), std::string::npos);
  struct Leaf {
    double share = 0.0;
    double events[2] = {0.0, 0.0};
    double weight[2] = {0.0, 0.0};
  };
  std::map<int, Leaf> leaves;
  for (std::size_t i = 0; std::getline(scored, line); ++i) {
    ASSERT_LT(i, rows.size());
    std::istringstream fields(line);
    std::string t, node, leaf, p;
    std::getline(fields, t, ',');
    std::getline(fields, node, ',');
    std::getline(fields, leaf, ',');
    std::getline(fields, p, ',');
    Leaf& l = leaves[std::stoi(leaf)];
    l.share = std::stod(p);
    l.events[rows[i].second] += rows[i].first ? 1.0 : 0.0;
    l.weight[rows[i].second] += 1.0;
  }
  double lift[2];
  for (int role = 0; role < 2; ++role) {
    std::vector<std::pair<int, const Leaf*>> order;
    double events = 0.0, weight = 0.0;
    for (const auto& [key, l] : leaves) {
      order.emplace_back(key, &l);
      events += l.events[role];
      weight += l.weight[role];
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& x, const auto& y) { return x.second->share > y.second->share; });
    const double depth = 0.1 * weight;
    double passed = 0.0, taken = 0.0;
    for (const auto& [key, l] : order) {
      const double w = l->weight[role];
      if (passed + w > depth) {
        taken += l->events[role] * (depth - passed) / w;
        break;
      }
      taken += l->events[role];
      passed += w;
    }
    lift[role] = taken / depth / (events / weight);
  }
  EXPECT_GT(leaves.size(), 4u);
  // Table 8: Training and Validation rows, Lift last.
  std::istringstream summary(read_file(dir / "tables" / "08-sequence-summary.csv"));
  std::getline(summary, line);
  ASSERT_TRUE(line.starts_with("DataSet,NumLeaves,ASE,MiscRate,Entropy,Gini,Lift")) << line;
  for (int role = 0; role < 2; ++role) {
    ASSERT_TRUE(std::getline(summary, line));
    EXPECT_NEAR(std::stod(line.substr(line.rfind(',') + 1)), lift[role], 1e-12) << line;
  }
  // Table 6: the final subtree's row.
  std::istringstream sequence(read_file(dir / "tables" / "06-sequence-valid.csv"));
  std::getline(sequence, line);
  ASSERT_TRUE(line.starts_with("Iteration,TreeNum,NumLeaves,Entropy,Lift,ASE,MiscRate,Gini,FinalSubtree,"
                               "ValidEntropy,ValidLift,")) << line;
  int finals = 0;
  while (std::getline(sequence, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
    ASSERT_GE(f.size(), 11u);
    if (f[8] != "1") continue;
    ++finals;
    EXPECT_NEAR(std::stod(f[4]), lift[0], 1e-12) << line;
    EXPECT_NEAR(std::stod(f[10]), lift[1], 1e-12) << line;
  }
  EXPECT_EQ(finals, 1);
}

// A write that fails (as on a full disk) ends the run with exit 1: nothing
// of the run stays, and a folder it made goes again.
TEST(Program, RunStopsAtAFailedWrite) {
  const auto dir = test_dir() / "full";
  const Outcome r = run("run " + kSurvey + " --target Exer --option host.failwrite=04-importance.csv --out " +
                        dir.string());
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("tables/04-importance could not be written"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("still holds"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Program, RunRefusesBadResultSettings) {
  const std::string file = write_file("out_is_a_file.txt", "x");
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {" --out " + file, "--out: '" + file + "' is not a directory"},
      {" --out " + file + "/under", "cannot be made"},
      {" --validation 0.95", "--validation needs a share of 0, or above 0 and below 0.9"},
      {" --test -0.1", "--test needs a share"},
      {" --validation 0.6 --test 0.5", "--validation and --test together need less than 1"},
  };
  for (const auto& c : cases) {
    const Outcome r = run("run " + kSurvey + " --target Exer" + c.args);
    EXPECT_EQ(r.code, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  const Outcome r = run("run " + kSurvey + " --target Shoe");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("the file has no column Shoe"), std::string::npos) << r.out;
}

// A result directory holds one run: a second run into it leaves exactly
// its own files, whatever the first wrote; files of other names, and a link
// by a result's name, stay; a run that fails leaves the earlier one whole
// (tests/app/folder_test.cpp).
TEST(Program, ASecondRunLeavesOnlyItsOwnFiles) {
  const std::string full = "run " + kSurvey + " --target Exer --inputs Sex,Fold,Age,Pulse --max-depth 3";
  struct Case {
    const char* what;
    std::string first;
    std::string second;
    int code;
    std::vector<std::string> entries;  // of the directory after the second run
    std::vector<std::string> tables;   // of tables/ (none: no such directory)
  };
  const std::vector<std::string> code_files = {"manifest.txt", "outline.txt", "rules.txt", "score.code"};
  const std::vector<std::string> tables =
      table_files({"00-nodes", "01-importance-by-kind", "02-sequence-short", "04-importance", "05-sequence",
                   "07-nodes-alt", "08-sequence-summary", "09-leaf-rules", "10-leaf-rules-alt", "11-nodes-long",
                   "12-model-info", "13-model-counts", "14-timing", "15-paths", "16-model-keys", "20-roc",
                   "21-confusion-train", "25-confusion-merged", "26-obs-counts"});
  const Case cases[] = {
      {"cv tables, then code alone", full + " --prune pessimistic --folds 5 --assess --data-dump", full + " --code",
       0, code_files, {}},
      {"everything, then the tables alone", full, full + " --tables", 0, {"manifest.txt", "tables"}, tables},
      {"a failed run", full + " --tables", full + " --prune pessimistic --validation 0.3 --folds 200", 1, {"manifest.txt", "tables"},
       tables},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = test_dir() / "again";
    std::filesystem::remove_all(dir);
    ASSERT_EQ(run(c.first + " --out " + dir.string()).code, 0);
    std::ofstream(dir / "notes.txt") << "mine\n";
    std::ofstream(dir / "tables" / "mine.csv") << "mine\n";
    const Outcome r = run(c.second + " --out " + dir.string());
    EXPECT_EQ(r.code, c.code) << r.out;
    std::vector<std::string> entries = c.entries;
    entries.push_back("notes.txt");
    entries.push_back("tables");  // it holds mine.csv
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    EXPECT_EQ(entries_of(dir), entries);
    std::vector<std::string> in_tables = c.tables;
    in_tables.push_back("mine.csv");
    std::sort(in_tables.begin(), in_tables.end());
    EXPECT_EQ(entries_of(dir / "tables"), in_tables);
  }
  // Without files of other names an emptied tables/ goes too; a link by a
  // result's name is not touched.
  const auto dir = test_dir() / "again_link";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run(full + " --out " + dir.string()).code, 0);
  std::ofstream(test_dir() / "kept.txt") << "keep\n";
  std::filesystem::remove(dir / "scored.csv");
  std::filesystem::create_symlink(test_dir() / "kept.txt", dir / "scored.csv");
  const Outcome r = run(full + " --code --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(entries_of(dir),
            (std::vector<std::string>{"manifest.txt", "outline.txt", "rules.txt", "score.code", "scored.csv"}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "scored.csv"));
  EXPECT_EQ(read_file(test_dir() / "kept.txt"), "keep\n");
}

// The data dump (table 24, a copy of every row) is written only when asked;
// asked where no table is written, it is refused.
TEST(Program, TheDataDumpIsWrittenOnlyWhenAsked) {
  const auto dir = test_dir() / "dump";
  const std::string base = "run " + kSurvey + " --target Exer --max-depth 2 --out " + dir.string();
  ASSERT_EQ(run(base + " --tables").code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "tables" / "24-data-dump.csv"));
  ASSERT_EQ(run(base + " --tables --data-dump").code, 0);
  const std::string dump = read_file(dir / "tables" / "24-data-dump.csv");
  EXPECT_EQ(count_of(dump, "\r\n"), 238u);  // the header and every row
  const Outcome code = run(base + " --code --data-dump");
  EXPECT_EQ(code.code, 2) << code.out;
  EXPECT_EQ(code.out,
            "gxgrove run: --data-dump adds table 24 to the tables: give --tables too, or neither --code nor "
            "--score (see gxgrove run --help)\n");
  const Outcome cv = run("cv " + kSurvey + " --target Exer --data-dump");
  EXPECT_EQ(cv.code, 2) << cv.out;
}

// Names in a list may carry blanks; a name given twice, a name no column
// has and a bad setting are each refused with one line and exit 2, before
// anything is written; paths print as given, without doubled slashes.
TEST(Program, NamesAndRefusalsAsAUserTypesThem) {
  const Outcome spaced = run("run " + kSurvey + " --target Exer --inputs \" Sex , Age,Pulse \" --max-depth 2");
  const Outcome tight = run("run " + kSurvey + " --target Exer --inputs Sex,Age,Pulse --max-depth 2");
  ASSERT_EQ(tight.code, 0) << tight.out;
  EXPECT_EQ(spaced.out, tight.out);
  const auto dir = test_dir() / "refused" / "out";
  struct Case {
    std::string args;
    std::string line;
  };
  const Case cases[] = {
      {" --inputs Sex,Age,sex", "--inputs names Sex and sex, which differ in case alone: variable names ignore case, so "
                                 "both name one variable"},
      {" --inputs Sex,Age,Sex", "--inputs names Sex twice"},
      {" --inputs \"\"", "--inputs needs at least one name"},
      {" --inputs \" , \"", "--inputs needs at least one name"},
      {" --class \"\"", "--class needs at least one name"},
      {" --ordinal ,", "--ordinal needs at least one name"},
      {" --max-depth 2 --max-depth 3", "--max-depth is given twice: give it once"},
      {" --out x --tables", "--out is given twice: give it once"},
      {" --tables --tables", "--tables is given twice: give it once"},
      {" --target Sex", "--target is given twice: give it once"},
      {" --inputs Sex,Shoe", "--inputs: the file has no column Shoe (nearest: Smoke, Sex, Age)"},
      {" --class Sex,Sex", "--class names Sex twice"},
      {" --ordinal Sex,Age", "--ordinal: Age is an interval input; give --class Age too to make its values "
                             "ordered levels"},
      {" --ordinal Shoe", "--ordinal: Shoe is not an input"},
      {" --max-depth 0", "--max-depth needs a depth from 1 to 150"},
      {" --frobnicate", "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    const Outcome r = run("run " + kSurvey + " --target Exer" + c.args + " --out " + dir.string());
    EXPECT_EQ(r.code, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out, "gxgrove run: " + c.line + " (see gxgrove run --help)\n") << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path()));

  // Columns alike but for case: the name spelled exactly so wins; a name
  // alike to several, or two such columns as variables (whose names ignore
  // case), is refused naming them. y follows A alone.
  std::string alike = "y,a,A,ab,AB\n";
  for (int i = 0; i < 60; ++i) {
    const int a = (i * 7) % 10, big = (i * 3) % 10;
    alike += std::string(big < 5 ? "no," : "yes,") + std::to_string(a) + "," + std::to_string(big) + "," +
             "pqr"[i % 3] + "," + std::to_string(i % 4) + "\n";
  }
  const std::string alike_file = write_file("alike.csv", alike);
  const Case alike_cases[] = {
      {" --inputs A", "IF A < 4.5 THEN"},
      {" --inputs a", "IF a < "},
      {" --inputs Ab", "--inputs: Ab could be any of ab, AB, which differ in case alone"},
      {"", "the columns a and A differ in case alone, which variable names ignore: leave one of them out with "
           "--exclude"},
      {" --inputs a,AB --class Ab", "--class: Ab could be any of ab, AB, which differ in case alone"},
      {" --inputs a,ab --class AB", "--class: AB is neither the target nor an input"},
  };
  for (const Case& c : alike_cases) {
    const Outcome r = run("run " + alike_file + " --target y --max-depth 1 --bins 10" + c.args);
    if (c.line.starts_with("IF ")) {
      EXPECT_EQ(r.code, 0) << c.args << "\n" << r.out;
      EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << c.args << "\n" << r.out;
    } else {
      EXPECT_EQ(r.code, 2) << c.args << "\n" << r.out;
      EXPECT_EQ(r.out, "gxgrove run: " + c.line + " (see gxgrove run --help)\n") << c.args;
    }
  }
  const Outcome unknown = run("frobnicate");
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "gxgrove: unknown command 'frobnicate' (see gxgrove help)\n");
  const Outcome r = run("run " + kSurvey + " --target Exer --max-depth 1 --code --out " + dir.string() + "//");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("written: " + dir.string() + "/rules.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("//"), std::string::npos) << r.out;
}

// The rows each table of the summary prints: the final tree's leaves and
// training statistics, then a labelled row for each other data set the
// model has, pruned or not, and after --folds the cross-validation's own
// estimate beside the final tree's training row.
TEST(Program, TheSummaryShowsEachDataSetByName) {
  struct Case {
    std::string settings;
    std::vector<std::string> data_sets;
  };
  const Case cases[] = {
      {"", {"training"}},
      {" --validation 0.3", {"training", "validation"}},
      {" --test 0.25", {"training", "test"}},
      {" --validation 0.3 --test 0.2 --prune pessimistic", {"training", "validation", "test"}},
      {" --prune pessimistic --folds 5", {"training", "cv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Outcome r = run(kSurveyRun + " --max-depth 4" + c.settings);
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<std::string> seen;
    std::istringstream lines(r.out.substr(r.out.find("\nTree ") + 1));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("Tree   Data ", 0), 0u) << line;
    while (std::getline(lines, line) && !line.empty()) {
      std::istringstream words(line);
      std::string tree, data;
      words >> tree >> data;
      EXPECT_EQ(tree, "1");
      seen.push_back(data);
    }
    EXPECT_EQ(seen, c.data_sets) << r.out;
  }
  // The final tree's leaves are the training row's, whatever the
  // cross-validation estimated: the rules hold one block per leaf.
  const auto dir = test_dir() / "summary_cv";
  const Outcome r = run(kSurveyRun + " --prune pessimistic --folds 5 --code --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<long> leaves = leaf_counts(r.out);
  ASSERT_EQ(leaves.size(), 2u) << r.out;
  EXPECT_EQ(count_of(read_file(dir / "rules.txt"), "NODE = "), static_cast<std::size_t>(leaves[0]));
}

// Settings whose defaults follow the target: cv prunes a class target
// pessimistically and an interval target by error; pruning by error takes
// the error as its measure; a combination the target cannot take is
// refused before any work, naming the setting.
TEST(Program, DefaultsThatWorkForBothTargetKinds) {
  const Outcome cv = run("cv " + kSurvey + " --target Height --inputs Sex,Age,Wr.Hnd --folds 4");
  ASSERT_EQ(cv.code, 0) << cv.out;
  EXPECT_NE(cv.out.find("chosen prune value: "), std::string::npos) << cv.out;
  const Outcome folds = run(kSurveyRun + " --prune error --folds 5");
  ASSERT_EQ(folds.code, 0) << folds.out;
  EXPECT_NE(folds.out.find("cross-validation on 5 folds: chosen prune value "), std::string::npos) << folds.out;
  const struct {
    std::string args;
    std::string line;
  } refused[] = {
      {"run " + kSurvey + " --target Height --prune pessimistic",
       "gxgrove run: --prune pessimistic needs a class target: an interval target is pruned by ase, rss or error"},
      {"run " + kSurvey + " --target Height --prune ase --measure misc",
       "gxgrove run: --measure misc needs a class target"},
      {"run " + kSurvey + " --target Height --criterion gini", "gxgrove run: --criterion gini needs a class target"},
      {"cv " + kSurvey + " --target Height --search 0:1/4",
       "gxgrove cv: --search is not given with pruning by error"},
      {"run " + kSurvey + " --target Exer --measure ase", "gxgrove run: --measure judges the subtrees of a pruning"},
      {"run " + kSurvey + " --target Exer --bonferroni", "gxgrove run: --bonferroni adjusts the p-values"},
      {"run " + kSurvey + " --target Exer --missing-measure gini", "gxgrove run: --missing-measure says how"},
      {"run " + kSurvey + " --target Exer --missing own --surrogates 2", "gxgrove run: --missing own gives"},
      {"run " + kSurvey + " --target Exer --search-method merging --merge-limit 9",
       "gxgrove run: --exhaustive-limit and --merge-limit bound --search-method automatic, not merging"},
      {"run " + kSurvey + " --target Height --missing best --missing-measure entropy",
       "gxgrove run: --missing-measure entropy needs a class target"},
      {"run " + kSurvey + " --target Exer --missing somewhere", "gxgrove run: --missing needs one of aside, own, "},
  };
  for (const auto& c : refused) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << c.args << "\n" << r.out;
    EXPECT_EQ(count_of(r.out, "\n"), 1u) << r.out;
  }
}

// A class target may have 512 levels: one of more is refused by the engine,
// and the program's line says the limit and the count found.
TEST(Program, ATargetOfTooManyLevelsIsToldWithItsCount) {
  for (const int levels : {512, 513}) {
    SCOPED_TRACE(levels);
    std::string rows = "y,x\n";
    for (int i = 0; i < 2 * levels; ++i) rows += "L" + std::to_string(i % levels) + "," + std::to_string(i % 2) + "\n";
    const Outcome r = run("run " + write_file("levels" + std::to_string(levels) + ".csv", rows) +
                          " --target y --max-depth 1 --workers 2");
    if (levels == 512) {
      EXPECT_EQ(r.code, 0) << r.out;
      continue;
    }
    // The user's data, refused before the engine is made.
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out, "gxgrove run: the target y has 513 levels; a class target may have at most 512 (see gxgrove "
                     "run --help)\n");
  }
}

// Each setting of the split search reaches the model: on data made for it,
// the root's split shows what the setting asks.
TEST(Program, SplitSearchSettingsReachTheModel) {
  // y follows the parity of x's level: every grouping sees the odd levels
  // against the even; an ordered one cannot. w's missing rows are like its
  // small branch's rows.
  std::mt19937 draw(11);
  std::string parity = "y,x,w\n";
  for (int i = 0; i < 500; ++i) {
    const int level = 1 + static_cast<int>(draw() % 6);
    const bool flip = draw() % 10 == 0;
    const bool yes = (level % 2 == 1) != flip;
    if (draw() % 5 == 0) {
      parity += std::string(draw() % 10 != 0 ? "yes" : "no") + ",L" + std::to_string(level) + ",\n";
      continue;
    }
    const int value = static_cast<int>(draw() % 10);
    parity += std::string(yes ? "yes" : "no") + ",L" + std::to_string(level) + "," + std::to_string(value) + "\n";
  }
  // v decides y (below 4: yes), and its missing rows are mostly yes, like
  // its smaller branch.
  std::string missing = "y,v\n";
  for (int i = 0; i < 500; ++i) {
    if (draw() % 5 == 0) {
      missing += std::string(draw() % 10 != 0 ? "yes" : "no") + ",\n";
      continue;
    }
    const int v = static_cast<int>(draw() % 10);
    missing += std::string((v < 4) != (draw() % 10 == 0) ? "yes" : "no") + "," + std::to_string(v) + "\n";
  }
  const std::string file = write_file("parity.csv", parity);
  const std::string missing_file = write_file("missing.csv", missing);
  struct Case {
    std::string settings;
    std::string shows;  // in the node table
    std::string never = {};
  };
  // An ordered grouping keeps neighbouring levels together.
  const Case cases[] = {
      {" --inputs x", "\"L2,L4,L6 or missing\""},
      {" --inputs x --search-method ordered", "0,500,0,x,", "L2,L4,L6"},
      {" --inputs x --ordinal x", "0,500,0,x,", "L2,L4,L6"},
      {" --inputs x --exhaustive-limit 0 --merge-limit 0", "0,500,0,x,", "L2,L4,L6"},
      {" --inputs x,w --min-level-count 1000", "0,500,0,w,"},
      {" --inputs w --missing own --max-branches 3", ",Missing,"},
      {"@ --missing aside", ">= 3.600000 or missing"},
      {"@ --missing largest", ">= 3.600000 or missing"},
      {"@ --missing best", "< 3.600000 or missing"},
      {"@ --missing best --missing-measure gini", "< 3.600000 or missing"},
      {"@ --missing nearest", "< 3.600000 or missing"},
  };
  const auto dir = test_dir() / "search";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const bool on_missing = c.settings[0] == '@';
    const Outcome r = run("run " + (on_missing ? missing_file : file) +
                          " --target y --max-depth 1 --bins 10 --tables --out " + dir.string() +
                          c.settings.substr(on_missing ? 1 : 0));
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string nodes = read_file(dir / "tables" / "00-nodes.csv");
    EXPECT_NE(nodes.find(c.shows), std::string::npos) << nodes;
    if (!c.never.empty()) {
      EXPECT_EQ(nodes.find(c.never), std::string::npos) << nodes;
    }
  }
}

// The records of a CSV text (RFC 4180: quoted fields with doubled quotes
// and line ends inside).
std::vector<std::vector<std::string>> csv_records(const std::string& text) {
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        records.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        records.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\n') {
      records.emplace_back(1);
    } else if (c != '\r') {
      records.back().back() += c;
    }
  }
  if (records.back().size() == 1 && records.back()[0].empty()) records.pop_back();
  return records;
}

// With --split-once no input splits a node below a node split on it; with
// --bonferroni the p-value criteria pay for their groupings and split less.
TEST(Program, SplitOnceAndBonferroniReachTheModel) {
  const auto dir = test_dir() / "once";
  const Outcome r = run("run " + kSurvey + " --target Exer --max-depth 8 --split-once --tables --out " +
                        dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  const auto rows = csv_records(read_file(dir / "tables" / "00-nodes.csv"));
  ASSERT_GT(rows.size(), 10u);
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin());
  };
  const std::size_t id = column("ID"), parent = column("PARENT"), split = column("SPLITVAR");
  std::map<std::string, std::pair<std::string, std::string>> nodes;  // id: parent, split input
  for (std::size_t r = 1; r < rows.size(); ++r) nodes[rows[r][id]] = {rows[r][parent], rows[r][split]};
  std::size_t splits = 0;
  for (const auto& [node, facts] : nodes) {
    if (facts.second.empty()) continue;
    ++splits;
    for (std::string up = facts.first; !up.empty(); up = nodes[up].first) {
      EXPECT_NE(nodes[up].second, facts.second) << "node " << node << " and its ancestor " << up;
    }
  }
  EXPECT_GT(splits, 5u);
  for (const char* criterion : {"chisquare", "fastchaid", "chaid"}) {
    const std::string base = kSurveyRun + " --significance 0.5 --criterion " + criterion;
    const std::vector<long> plain = leaf_counts(run(base).out);
    const std::vector<long> adjusted = leaf_counts(run(base + " --bonferroni").out);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(adjusted.size(), 1u);
    EXPECT_LT(adjusted[0], plain[0]) << criterion;
  }
}

// The score command's workers take blocks of rows in turn from a ring of
// three slots each, and the rows are written in their order: with many
// workers, many short blocks (two cells of 32,000 bytes make every row that
// wide: 64 rows a block, 125 blocks) go round the ring of 36 slots three
// times and more, and the file is the one a single worker writes.
TEST(Program, ScoringWithManyWorkersGoesRoundTheRingManyTimes) {
  const auto dir = test_dir() / "ring";
  std::string text = "y,a,b,note,more\n";
  std::mt19937 g(3);
  for (int i = 0; i < 8000; ++i) {
    const int a = static_cast<int>(g() % 100);
    const std::string wide = i == 17 ? std::string(32000, 'w') : std::to_string(i % 5);
    text += std::string(a + static_cast<int>(g() % 40) > 70 ? "p" : "q") + "," + std::to_string(a) + "," +
            std::to_string(g() % 9) + "," + wide + "," + wide + "\n";
  }
  const std::string file = write_file("ring.csv", text);
  ASSERT_EQ(run("run " + file + " --target y --inputs a,b --max-depth 4 --code --workers 2 --out " + dir.string()).code,
            0);
  const std::string code = (dir / "score.code").string();
  const std::string one = (dir / "one.csv").string();
  ASSERT_EQ(run("score " + code + " " + file + " --workers 1 --out " + one).code, 0);
  const std::string single = read_file(one);
  ASSERT_EQ(count_of(single, "\n"), 8001u);
  const std::string many = (dir / "many.csv").string();
  ASSERT_EQ(run("score " + code + " " + file + " --workers 12 --out " + many).code, 0);
  EXPECT_TRUE(read_file(many) == single);
}

// gxgrove score runs the code a run wrote: on the training file it gives
// each row the node, leaf and P_ values of scored.csv, bit for bit, the
// same bytes for any worker count; a column the code
// reads is looked up by name, and one missing or of the wrong kind is
// refused by name, leaving no file.
TEST(Program, ScoreGivesNewRowsTheModelsValues) {
  const auto dir = test_dir() / "score";
  ASSERT_EQ(run("run " + kSurvey + " --target Exer --out " + dir.string()).code, 0);
  const std::string code = (dir / "score.code").string();
  const std::string out = (dir / "new" / "scored-again.csv").string();
  const Outcome r = run("score " + code + " " + kSurvey + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("scored 237 rows of " + kSurvey + ": " + out +
                       " (new variables _Node_, _Leaf_, _WARN_, P_ExerFreq, P_ExerNone, P_ExerSome)"),
            std::string::npos)
      << r.out;
  const auto scored = csv_records(read_file(dir / "scored.csv"));
  const auto again = csv_records(read_file(out));
  ASSERT_EQ(scored.size(), 238u);
  ASSERT_EQ(again.size(), 238u);
  EXPECT_EQ(again[0], (std::vector<std::string>{"Sex", "Wr.Hnd", "NW.Hnd", "W.Hnd", "Fold", "Pulse", "Clap", "Exer",
                                                "Smoke", "Height", "M.I", "Age", "_Node_", "_Leaf_", "_WARN_",
                                                "P_ExerFreq", "P_ExerNone", "P_ExerSome"}));
  for (std::size_t row = 1; row < scored.size(); ++row) {
    for (std::size_t k = 1; k < scored[0].size(); ++k) {
      const std::string& name = scored[0][k];
      const std::size_t at = static_cast<std::size_t>(std::find(again[0].begin(), again[0].end(), name) -
                                                      again[0].begin());
      ASSERT_LT(at, again[0].size()) << name;
      EXPECT_EQ(again[row][at], scored[row][k]) << "row " << row << " " << name;
    }
  }
  for (const char* workers : {"1", "5"}) {
    const std::string other = (dir / (std::string("w") + workers + ".csv")).string();
    ASSERT_EQ(run("score " + code + " " + kSurvey + " --workers " + workers + " --out " + other).code, 0);
    EXPECT_EQ(read_file(other), read_file(out)) << workers << " workers";
  }
  // Scoring the scored rows again replaces their new variables.
  const std::string twice = (dir / "twice.csv").string();
  ASSERT_EQ(run("score " + code + " " + out + " --out " + twice).code, 0);
  EXPECT_EQ(read_file(twice), read_file(out));
  // One row is told as one.
  const std::string first_row = write_file("one_row.csv", first_lines(read_file(kSurvey), 2));
  const std::string one = (dir / "one.csv").string();
  const Outcome single = run("score " + code + " " + first_row + " --out " + one);
  ASSERT_EQ(single.code, 0) << single.out;
  EXPECT_NE(single.out.find("scored 1 row of " + first_row + ": "), std::string::npos) << single.out;

  std::string no_pulse, text_pulse;
  {
    std::istringstream lines(read_file(kSurvey));
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      const auto records = csv_records(line + "\n")[0];
      for (std::size_t k = 0; k < records.size(); ++k) {
        const std::string cell = n == 7 && records[k] != "NA" && k == 5 ? "fast" : records[k];
        if (k != 5) no_pulse += (k == 0 ? "" : ",") + records[k];
        text_pulse += (k == 0 ? "" : ",") + cell;
      }
      no_pulse += "\n";
      text_pulse += "\n";
    }
  }
  const struct {
    std::string args;
    std::string line;
  } refused[] = {
      {code + " " + write_file("no_pulse.csv", no_pulse),
       "no_pulse.csv: the code reads Pulse, but the file has no column Pulse (nearest: "},
      {code + " " + write_file("text_pulse.csv", text_pulse),
       "text_pulse.csv: the code compares Pulse as a number, but the column holds text (line 8: \"fast\" is "
       "not a number)"},
      {kSurvey + " " + kSurvey, "survey.csv: not scoring code this program can run: "},
      {code + " " + kSurvey + " --out " + kSurvey, "--out names the file "},
      {code, "the code, the file of rows and --out are required"},
      {code + " " + kSurvey + " --workers 2 --workers 3", "--workers is given twice: give it once"},
  };
  for (const auto& c : refused) {
    const std::string target = (dir / "refused.csv").string();
    const Outcome bad = run("score " + c.args + (c.args.find("--out") == std::string::npos ? " --out " + target : ""));
    EXPECT_EQ(bad.code, 2) << c.args << "\n" << bad.out;
    EXPECT_NE(bad.out.find(c.line), std::string::npos) << c.args << "\n" << bad.out;
    EXPECT_EQ(count_of(bad.out, "\n"), 1u) << bad.out;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// An interrupt while a large file is scored: the workers are aborted, the
// scored rows' writer refuses further rows, and the run exits with 130
// leaving no file of the scored rows, temporary or final.
TEST(Program, AnInterruptWhileScoringLeavesNothingBehind) {
  const auto dir = test_dir() / "interrupt";
  const std::string data = (test_dir() / "large.csv").string();
  {
    std::ofstream f(data);
    f << "y,a,b,c\n";
    std::mt19937 g(5);
    for (int i = 0; i < 600000; ++i) {
      f << (g() % 3 == 0 ? "p" : "q") << "," << (g() % 1000) / 10.0 << "," << g() % 7 << ","
        << (g() % 5 == 0 ? "u" : "v") << "\n";
    }
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(GX_PROGRAM, GX_PROGRAM, "run", data.c_str(), "--target", "y", "--max-depth", "3",
            "--score", "--out", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The scored rows' temporary file shows that scoring has begun.
  bool scoring = false;
  int status = 0;
  bool ended = false;
  while (!scoring && !ended) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename() == ".gxgrove-new" && std::filesystem::exists(e.path() / "scored.csv")) scoring = true;
    }
    if (!scoring) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      ::usleep(100);
    }
  }
  ASSERT_FALSE(ended) << "the run ended before scoring was seen";
  ::kill(pid, SIGINT);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // The folder the run made goes again.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
