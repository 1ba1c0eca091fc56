// The program's grid mode as a user meets it: `--grid N` starts mpirun with
// N ranks of the runner beside the program, the program stays the client,
// and every run ends with a status: 2 for a request it refuses, 3 for a
// grid that ended abnormally.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"
#include "tie_rows.h"

namespace {

using program_test::Outcome;
using program_test::shell;

Outcome run(const std::string& args, const std::string& environment = "") {
  return shell(environment + " " + std::string(GX_PROGRAM) + " " + args);
}

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";
const std::string kDescribe = "describe " + kSurvey + " --target Exer --inputs Sex,Pulse,Smoke";

// The output without the lines that tell the workers (or the grid).
std::string without_worker_lines(const std::string& text) {
  std::istringstream in(text);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.starts_with("workers ") || line.starts_with("rows per worker") ||
        line.starts_with("grid ")) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

TEST(GridProgram, RefusesARequestItCannotServe) {
  struct Case {
    const char* what;
    std::string args;
    std::string environment;
    std::string told;
  };
  const Case cases[] = {
      {"no ranks", kDescribe + " --grid 0", "", "--grid needs a rank count from 1 to 256"},
      {"too many ranks", kDescribe + " --grid 257", "", "--grid needs a rank count from 1 to 256"},
      {"not a count", kDescribe + " --grid three", "", "--grid needs a rank count from 1 to 256"},
      {"under Open MPI's launcher", kDescribe + " --grid 3", "OMPI_COMM_WORLD_SIZE=3",
       "started under an MPI launcher"},
      {"under a PMI launcher, locally", kDescribe, "PMI_SIZE=2", "with --grid N"},
      {"no mpirun", kDescribe + " --grid 3", "PATH=/nonexistent-gxgrove", "openmpi-bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(c.args, c.environment);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
  }
}

TEST(GridProgram, DescribesTheSurveyOnAGridAsLocally) {
  const Outcome local = run(kDescribe + " --workers 2");
  ASSERT_EQ(local.code, 0) << local.out;
  const Outcome grid = run(kDescribe + " --grid 3 --workers 2");
  ASSERT_EQ(grid.code, 0) << grid.out;
  EXPECT_NE(grid.out.find("grid            3 ranks, 2 workers each"), std::string::npos) << grid.out;
  EXPECT_EQ(without_worker_lines(grid.out), without_worker_lines(local.out));
}

// Cross-validation's folds depend on the grid's layout: on three ranks it
// runs to its end.
TEST(GridProgram, CrossValidatesOnThreeRanks) {
  const Outcome r = run("cv " + kSurvey + " --target Exer --grid 3");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("judged prune value: 0.25"), std::string::npos) << r.out;
}

TEST(GridProgram, ARefusedNameEndsTheGridStartedEarly) {
  // An input no column holds: the program refuses it once it has read the
  // header, after it started the grid; the grid ends with it, quietly.
  const Outcome r = run("describe " + kSurvey + " --target Exer --inputs Sex,Nothing --grid 2");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_EQ(r.out, "gxgrove describe: --inputs: the file has no column Nothing (nearest: NW.Hnd, Wr.Hnd, "
                   "W.Hnd) (see gxgrove describe --help)\n");
}

TEST(GridProgram, WithoutARunnerMpirunsFailureIsTold) {
  // The program alone in a directory: mpirun finds no runner beside it.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("gxgrove_grid_alone_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "gxgrove";
  std::filesystem::copy_file(GX_PROGRAM, program,
                             std::filesystem::copy_options::overwrite_existing);
  const Outcome r = shell(program.string() + " " + kDescribe + " --grid 2");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.out.find("the grid ended before its root connected: mpirun exited with status"),
            std::string::npos)
      << r.out;
}

// Every file under a directory, by its path inside it.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(entry.path(), dir).string()] = bytes.str();
  }
  return files;
}

// Every file but the timing table (14), which tells times, the data dump
// (24), which on a grid holds the root's rows, and the manifest, which sums
// the timing table too.
bool compared(const std::string& file) {
  return !file.starts_with("tables/14-") && !file.starts_with("tables/24-") && file != "manifest.txt";
}

// A file's bytes as compared: score.code without the list of the texts
// training saw, which a grid's program, holding no rows, does not write.
std::string as_compared(const std::string& file, const std::string& bytes) {
  if (file != "score.code") return bytes;
  return bytes.substr(0, bytes.find("******          TEXTS OF THE INPUTS IN TRAINING"));
}

// The files of another run's folder are those expected, each the same
// bytes (but the ones not compared).
void expect_same_files(const std::map<std::string, std::string>& expected,
                       const std::filesystem::path& other) {
  SCOPED_TRACE(other.filename().string());
  const auto got = files_under(other);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [file, bytes] : expected) {
    if (!compared(file)) continue;
    const auto found = got.find(file);
    ASSERT_NE(found, got.end()) << file;
    EXPECT_TRUE(as_compared(file, found->second) == as_compared(file, bytes)) << file << " differs";
  }
}

// The fields of each line of a CSV text without quoted fields.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string field; std::getline(cells, field, ',');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// `gxgrove run` over data in decimals and weights in tenths, whose sums in
// doubles would follow the order of the additions
// (tools/grid_equivalence_data.py): one local worker, four, and a grid of
// three ranks with two workers each write the same files byte for byte but
// the timing table: for an interval and a class target, grown and pruned,
// with frequencies and roles from a role column, the grid's node tables
// met whole and by input ranges, and with surrogate rules.
TEST(GridProgram, RunsOnAGridAsLocally) {
  const std::string data = GX_SOURCE_DIR "/tests/app/data/grid_rows.csv";
  const std::string inputs = " --inputs age,income,visits,region,channel,plan";
  const std::string counted = " --freq count --role part";
  struct Case {
    const char* what;
    std::string settings;
    std::string grid_settings;  // what only a grid takes
    const char* held = "";      // a table of the rows held out by their role
  };
  const Case cases[] = {
      {"interval target", "--target amount" + inputs + " --max-depth 5 --bins 32", " --reduce-mode ranges"},
      {"interval target, counted, pruned", "--target amount" + inputs + counted + " --prune ase --criterion ftest",
       " --reduce-mode whole"},
      {"interval target, counted, surrogates",
       "--target amount" + inputs + counted + " --max-depth 6 --surrogates 3 --prune ase", " --reduce-mode 3"},
      {"class target", "--target bought" + inputs + " --criterion gini,entropy --max-branches 3", ""},
      {"class target, counted, pruned",
       "--target bought" + inputs + counted + " --prune pessimistic --leaves 40", " --reduce-mode 3",
       "tables/22-confusion-valid.csv"},
      {"class target, counted, pruned by a metric",
       "--target bought" + inputs + counted + " --prune misc --max-branches 3", " --reduce-mode 0",
       "tables/23-confusion-test.csv"},
  };
  const auto root = std::filesystem::temp_directory_path() /
                    ("gxgrove_grid_equivalence_" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    const std::string base = "run " + data + " " + c.settings + " --out " + root.string();
    const Outcome one = run(base + "/one --workers 1");
    ASSERT_EQ(one.code, 0) << one.out;
    const Outcome four = run(base + "/four --workers 4");
    ASSERT_EQ(four.code, 0) << four.out;
    const Outcome grid = run(base + "/grid --grid 3 --workers 2" + c.grid_settings);
    ASSERT_EQ(grid.code, 0) << grid.out;
    const auto expected = files_under(root / "one");
    ASSERT_TRUE(expected.contains("scored.csv"));
    if (c.held[0] != '\0') {
      EXPECT_TRUE(expected.contains(c.held)) << c.held;
    }
    for (const char* other : {"four", "grid"}) expect_same_files(expected, root / other);
  }
  std::filesystem::remove_all(root);
}

// The rows that --validation and --test draw, and the folds of --folds,
// follow from --seed and each row's place in the file: one worker, three,
// eight and a grid of two ranks draw the same rows and write the same
// files byte for byte but the timing table, weighted rows' cross-validation
// figures too.
TEST(GridProgram, DrawsTheSameRowsAndFoldsAtEveryWorkerCountAndOnAGrid) {
  const std::string data = GX_SOURCE_DIR "/tests/app/data/grid_rows.csv";
  const std::string inputs = " --inputs age,income,visits,region,channel,plan";
  struct Case {
    const char* what;
    std::string settings;
    const char* held;  // a table only drawn rows give
  };
  const Case cases[] = {
      {"interval target, validation and test, pruned by ase",
       "--target amount" + inputs + " --validation 0.3 --test 0.2 --prune ase", "tables/06-sequence-valid.csv"},
      {"class target, validation and test, pruned by ase, counted",
       "--target bought" + inputs + " --validation 0.3 --test 0.2 --prune ase --freq count",
       "tables/23-confusion-test.csv"},
      {"class target, five folds", "--target bought" + inputs + " --folds 5 --max-depth 6", ""},
      {"class target, validation, test and four folds",
       "--target bought" + inputs + " --validation 0.3 --test 0.2 --folds 4 --max-depth 6",
       "tables/23-confusion-test.csv"},
      {"interval target, five folds and a search",
       "--target amount" + inputs + " --folds 5 --prune ase --search 0:2/8 --seed 11", ""},
      // Weights in tenths: the folds' weights and measures are sums that
      // doubles would round by the order of their additions.
      {"class target, five folds, counted", "--target bought" + inputs + " --folds 5 --max-depth 6 --freq count",
       "tables/19-cv-summary.csv"},
      {"interval target, four folds and the search of their subtrees, counted",
       "--target amount" + inputs + " --folds 4 --freq count --seed 5", "tables/18-cv-results.csv"},
  };
  const auto root = program_test::own_dir("gxgrove_grid_draws_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    const std::string base = "run " + data + " " + c.settings + " --out " + root.string();
    const Outcome one = run(base + "/one --workers 1");
    ASSERT_EQ(one.code, 0) << one.out;
    const auto expected = files_under(root / "one");
    if (c.held[0] != '\0') {
      EXPECT_TRUE(expected.contains(c.held)) << c.held;
    }
    for (const char* other : {"three --workers 3", "eight --workers 8", "grid --grid 2 --workers 2"}) {
      const Outcome r = run(base + "/" + other);
      ASSERT_EQ(r.code, 0) << r.out;
      const std::string folder(other, std::string_view(other).find(' '));
      expect_same_files(expected, root / folder);
    }
  }
  std::filesystem::remove_all(root);
}

// Two inputs that part the rows alike through other cells (tie_rows.h),
// an interval target in tenths and weights in tenths: the same tree and
// the same bytes in every file but the timing table at 1, 2, 3, 5 and 8
// workers and on a grid of two ranks of two workers; wherever the two
// inputs tie, the earlier one splits, in either order, the rows' leaves
// the same.
TEST(GridProgram, TiesGoToTheEarlierInputWithEveryWorkerCountAndOnAGrid) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("gxgrove_grid_ties_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const auto data = root / "ties.csv";
  std::ofstream(data, std::ios::binary) << program_test::tie_rows_csv();
  const auto settings = [&](const std::string& inputs, const std::string& out) {
    return "run " + data.string() + program_test::tie_run_settings(inputs) + " --out " + (root / out).string();
  };
  for (const char* workers : {"1", "2", "3", "5", "8"}) {
    const Outcome r = run(settings("X2,X1,Z,G", std::string("w") + workers) + " --workers " + workers);
    ASSERT_EQ(r.code, 0) << r.out;
  }
  const Outcome grid = run(settings("X2,X1,Z,G", "grid") + " --grid 2 --workers 2");
  ASSERT_EQ(grid.code, 0) << grid.out;
  const auto expected = files_under(root / "w1");
  ASSERT_TRUE(expected.contains("scored.csv"));
  for (const char* other : {"w2", "w3", "w5", "w8", "grid"}) expect_same_files(expected, root / other);
  const std::string& outline = expected.at("outline.txt");
  EXPECT_NE(outline.find("IF X2 = "), std::string::npos) << outline;
  EXPECT_EQ(outline.find("X1 "), std::string::npos) << outline;
  // X1 first: X1 splits where X2 did, and the rows fall into the same
  // leaves (numbered otherwise where a split's branches come in another
  // order) with the same predictions.
  const Outcome swapped = run(settings("X1,X2,Z,G", "swapped") + " --workers 3");
  ASSERT_EQ(swapped.code, 0) << swapped.out;
  const auto turned = files_under(root / "swapped");
  EXPECT_NE(turned.at("outline.txt").find("IF X1 < "), std::string::npos) << turned.at("outline.txt");
  EXPECT_EQ(turned.at("outline.txt").find("X2 "), std::string::npos) << turned.at("outline.txt");
  const auto rows = csv_rows(expected.at("scored.csv"));
  const auto turned_rows = csv_rows(turned.at("scored.csv"));
  ASSERT_EQ(rows.size(), turned_rows.size());
  ASSERT_EQ(rows[0], (std::vector<std::string>{"Y", "_Node_", "_Leaf_", "P_Y"}));
  std::map<std::string, std::string> leaf_of, back;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(turned_rows[r][3], rows[r][3]) << "row " << r;
    const auto [at, fresh] = leaf_of.emplace(rows[r][2], turned_rows[r][2]);
    EXPECT_EQ(at->second, turned_rows[r][2]) << "row " << r;
    if (fresh) {
      EXPECT_TRUE(back.emplace(turned_rows[r][2], rows[r][2]).second) << "row " << r;
    }
  }
  EXPECT_GE(leaf_of.size(), 20u);
  std::filesystem::remove_all(root);
}

// Kernel options (--option) reach every rank: a grid of one rank of two
// workers with the method an option names writes what a local run of two
// workers does, to the byte (the rows drawn follow the seed and the rows'
// places, not the method); a method that cannot draw is refused as
// locally, and so are
// weights the statistics cannot carry, each with the local run's line and
// exit status.
TEST(GridProgram, KernelOptionsAndRefusalsAreTheLocalRunsOnAGrid) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("gxgrove_grid_options_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::string drawn = "run " + kSurvey + " --target Exer --validation 0.3 --out " + root.string();
  const std::string xor128 = " --option OSENV.ZUL_RNG_METHOD=XOR128";
  const Outcome local = run(drawn + "/local --workers 2" + xor128);
  ASSERT_EQ(local.code, 0) << local.out;
  const Outcome grid = run(drawn + "/grid --grid 1 --workers 2" + xor128);
  ASSERT_EQ(grid.code, 0) << grid.out;
  const Outcome plain = run(drawn + "/plain --grid 1 --workers 2");
  ASSERT_EQ(plain.code, 0) << plain.out;
  const auto expected = files_under(root / "local");
  expect_same_files(expected, root / "grid");
  expect_same_files(expected, root / "plain");
  // Refusals: the same line and status as the local run's.
  std::string heavy = "T,K,W\n";
  for (int i = 0; i < 40; ++i) heavy += std::string(i % 3 == 0 ? "yes" : "no") + ",k," + (i == 0 ? "1e50" : "1") + "\n";
  const auto heavy_file = root / "heavy.csv";
  std::ofstream(heavy_file, std::ios::binary) << heavy;
  for (const std::string& refused :
       {"run " + kSurvey + " --target Exer --validation 0.3 --option OSENV.ZUL_RNG_METHOD=SUBKEY32",
        "run " + heavy_file.string() + " --target T --freq W"}) {
    SCOPED_TRACE(refused);
    const Outcome alone = run(refused);
    EXPECT_EQ(alone.code, 2) << alone.out;
    const Outcome ranks = run(refused + " --grid 2");
    EXPECT_EQ(ranks.code, 2) << ranks.out;
    EXPECT_EQ(ranks.out, alone.out);
  }
  std::filesystem::remove_all(root);
}

// On a grid the program writes every file from what the root sends, with
// the local run's guarantees: a grid run that fails (the engine refuses the
// model, a table or the scored rows cannot be written) leaves the earlier
// run's folder byte for byte as it was, and says so.
TEST(GridProgram, AFailedGridRunLeavesTheEarlierFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("gxgrove_grid_folder_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string base = "run " + kSurvey + " --target Exer --max-depth 3 --grid 2 --workers 1 --out " + dir.string();
  ASSERT_EQ(run(base).code, 0);
  std::ofstream(dir / "notes.txt") << "mine\n";
  const auto before = files_under(dir);
  const std::pair<const char*, const char*> causes[] = {
      {" --prune pessimistic --validation 0.3 --folds 200", "fewer training observations than folds"},
      {" --option host.failwrite=00-nodes.csv", "No space left on device"},
      {" --option host.failwrite=scored.csv", "No space left on device"},
  };
  for (const auto& [extra, says] : causes) {
    SCOPED_TRACE(extra);
    const Outcome failed = run(base + extra);
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_NE(failed.out.find(says), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("gxgrove run: note: " + dir.string() + " still holds the earlier run's results, as they were"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(files_under(dir), before);
    EXPECT_FALSE(std::filesystem::exists(dir / ".gxgrove-new"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".gxgrove.lock"));
  }
  const Outcome check = shell(std::string(::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
                              " " GX_SOURCE_DIR "/tools/check_results.py " + dir.string());
  EXPECT_EQ(check.code, 0) << check.out;
  std::filesystem::remove_all(dir);
}

// An empty folder of this process's own under the temporary folder.
std::filesystem::path fresh_dir(const std::string& stem) {
  const auto dir = std::filesystem::temp_directory_path() / (stem + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A header with names alike but for case: every rank reads every column,
// and each variable is the column spelled as the request names it, on the
// grid as locally (y follows A alone; a is noise).
TEST(GridProgram, ColumnsAlikeButForCaseAreTheOnesNamed) {
  const auto root = fresh_dir("gxgrove_grid_alike_");
  std::string rows = "y,a,A,ab,AB\n";
  for (int i = 0; i < 120; ++i) {
    rows += std::string((i * 3) % 10 < 5 ? "no," : "yes,") + std::to_string((i * 7) % 10) + "," +
            std::to_string((i * 3) % 10) + "," + "pqr"[i % 3] + "," + std::to_string(i % 4) + "\n";
  }
  const auto data = root / "alike.csv";
  std::ofstream(data) << rows;
  for (const char* inputs : {"A,ab", "a,AB"}) {
    SCOPED_TRACE(inputs);
    const std::string base = "run " + data.string() + " --target y --max-depth 3 --inputs " + inputs + " --out ";
    const Outcome local = run(base + (root / "local").string());
    ASSERT_EQ(local.code, 0) << local.out;
    const Outcome grid = run(base + (root / "grid").string() + " --grid 2");
    ASSERT_EQ(grid.code, 0) << grid.out;
    const auto expected = files_under(root / "local");
    const auto got = files_under(root / "grid");
    for (const char* file : {"scored.csv", "tables/00-nodes.csv", "outline.txt"}) {
      ASSERT_TRUE(expected.contains(file) && got.contains(file)) << file;
      EXPECT_TRUE(got.at(file) == expected.at(file)) << file << " differs";
    }
  }
  // Named a, the noise column splits the root; named A, the column that
  // decides y does.
  EXPECT_EQ(files_under(root / "grid").at("outline.txt").rfind("IF a ", 0), 0u);
  const Outcome exact = run("run " + data.string() + " --target y --max-depth 1 --bins 10 --inputs A,ab --grid 2");
  EXPECT_NE(exact.out.find("\nIF A < 4.5 THEN"), std::string::npos) << exact.out;
  std::filesystem::remove_all(root);
}

// Each rank reads only its share of the rows, and the ranks agree on what
// the whole file holds: a text level and a number of a --class input that
// only the first rows hold, and a column of numbers that the last rows make
// text, give the local run's files on a grid of three.
TEST(GridProgram, SharesThatDifferGiveTheWholeFilesLevels) {
  const auto root = fresh_dir("gxgrove_grid_shares_");
  std::string rows = "y,region,grade,score,x\r\n";
  for (int i = 0; i < 300; ++i) {
    const bool early = i < 40;
    rows += std::string((i * 7) % 10 < 4 ? "no," : "yes,") + (early && i % 4 == 0 ? "north" : (i % 3 == 0 ? "south" : "east")) +
            "," + (early && i % 5 == 0 ? "9" : std::to_string(i % 4)) + "," +
            (i == 280 ? "none" : (i % 9 == 0 ? "" : std::to_string((i * 13) % 17))) + "," +
            std::to_string((i * 11) % 23) + (i % 2 == 0 ? "\r\n" : "\n");
  }
  const auto data = root / "shares.csv";
  std::ofstream(data, std::ios::binary) << rows;
  const std::string base = "run " + data.string() + " --target y --class grade --max-depth 4 --out ";
  const Outcome local = run(base + (root / "local").string());
  ASSERT_EQ(local.code, 0) << local.out;
  const Outcome grid = run(base + (root / "grid").string() + " --grid 3 --workers 2");
  ASSERT_EQ(grid.code, 0) << grid.out;
  EXPECT_NE(grid.out.find("column score is read as text"), std::string::npos) << grid.out;
  const auto expected = files_under(root / "local");
  const auto got = files_under(root / "grid");
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [file, bytes] : expected) {
    if (!compared(file)) continue;
    ASSERT_TRUE(got.contains(file)) << file;
    EXPECT_TRUE(as_compared(file, got.at(file)) == as_compared(file, bytes)) << file << " differs";
  }
  // The levels that only the first rows hold are levels of the tree's inputs.
  EXPECT_NE(expected.at("tables/00-nodes.csv").find("north"), std::string::npos);
  std::filesystem::remove_all(root);
}

// The lines of the "messages" section the program prints at its end.
std::vector<std::string> message_lines(const std::string& out) {
  std::vector<std::string> lines;
  const auto start = out.find("\nmessages\n");
  if (start == std::string::npos) return lines;
  std::istringstream in(out.substr(start + 10));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the grid's root says of each failed operation reaches the program:
// the tables the model cannot have are the local run's, told in one line
// alone as locally (the root's reason for each is not told again under
// "messages"), and the refused scoring code (a level with a tab) names the
// variable as the local run's message does.
TEST(GridProgram, TellsTheGridsMessagesAsTheLocalRunDoes) {
  const auto root = fresh_dir("gxgrove_grid_messages_");
  const auto data = root / "tab.csv";
  {
    std::ofstream f(data);
    f << "y,c,x\n";
    for (int i = 0; i < 90; ++i) f << (i % 3 == 0 ? "yes,\"a\tb\"," : "no,c,") << i % 7 << "\n";
  }
  const std::string base = "run " + data.string() + " --target y --out " + root.string();
  const Outcome local = run(base + "/local");
  ASSERT_EQ(local.code, 0) << local.out;
  const Outcome grid = run(base + "/grid --grid 2");
  ASSERT_EQ(grid.code, 0) << grid.out;
  std::filesystem::remove_all(root);
  const std::vector<std::string> skipped = program_test::skipped_tables(local.out);
  ASSERT_EQ(skipped.size(), 6u) << local.out;
  EXPECT_EQ(program_test::skipped_tables(grid.out), skipped) << grid.out;
  const std::vector<std::string> local_messages = message_lines(local.out);
  const std::string refusal =
      "A level of the variable c holds a control character and cannot be written in scoring code.";
  ASSERT_EQ(local_messages.size(), 1u) << local.out;
  EXPECT_EQ(local_messages[0], refusal) << local.out;
  EXPECT_NE(local.out.find("skipped score.code: 0x867fd8f1"), std::string::npos) << local.out;
  EXPECT_NE(grid.out.find("skipped score.code: 0x867fd893"), std::string::npos) << grid.out;
  // The grid: the local run's messages, no reason of a table skipped.
  EXPECT_EQ(message_lines(grid.out), local_messages) << grid.out;
}

// The rows a model leaves out, counted by the ranks on their shares, are
// told in the note a local run gives, reason by reason (a role missing or
// other than 0, 1 and 2, a weight missing, 0 or negative, a target
// missing); so is a request of more folds than rows that can train.
TEST(GridProgram, TellsTheRowsLeftOutAsTheLocalRunDoes) {
  const auto root = fresh_dir("gxgrove_grid_left_out_");
  const auto data = root / "rows.csv";
  {
    // Rows 0-4 without a role, 5-9 of role 3, 10-12 without a weight,
    // 13-14 of weight 0, 15 of weight -1, 16-17 without a target; the rest
    // spread over both ranks' shares.
    std::ofstream f(data);
    f << "y,x,w,r\n";
    for (int i = 0; i < 80; ++i) {
      const bool odd = i > 60 && i % 9 == 0;  // a later share's rows left out too
      const std::string y = i == 16 || i == 17 || i == 70 ? "" : (i % 3 == 0 ? "a" : "b");
      const std::string w = i >= 10 && i <= 12 ? "" : (i == 13 || i == 14 || odd ? "0" : (i == 15 ? "-1" : "2.5"));
      const std::string r = i < 5 || i == 79 ? "" : (i < 10 ? "3" : (i % 4 == 0 ? "1" : "0"));
      f << y << "," << i % 7 << "," << w << "," << r << "\n";
    }
  }
  const std::string file = data.string();
  struct Case {
    const char* what;
    std::string args;
    int code;
    std::string line;  // the note or the refusal, whole
  };
  const Case cases[] = {
      {"roles, weights and targets", "run " + file + " --target y --inputs x --freq w --role r", 0,
       "gxgrove run: note: 22 of 80 rows are left out: 6 without a role, 5 of a role other than 0, 1 and 2, "
       "3 without a weight, 4 of weight 0, 1 of a negative weight, 3 without a target value\n"},
      {"weights and targets", "run " + file + " --target y --inputs x --freq w", 0,
       "gxgrove run: note: 11 of 80 rows are left out: 3 without a weight, 4 of weight 0, 1 of a negative weight, "
       "3 without a target value\n"},
      {"roles and targets", "cv " + file + " --target y --inputs x --role r --folds 3", 0,
       "gxgrove cv: note: 14 of 80 rows are left out: 6 without a role, 5 of a role other than 0, 1 and 2, "
       "3 without a target value\n"},
      {"more folds than training rows", "run " + file + " --target y --inputs x --role r --folds 60", 2,
       "gxgrove run: --folds 60: only 50 rows can train, and every fold needs one (see gxgrove run --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome local = run(c.args);
    EXPECT_EQ(local.code, c.code) << local.out;
    EXPECT_NE(local.out.find(c.line), std::string::npos) << c.line << local.out;
    const Outcome grid = run(c.args + " --grid 2");
    EXPECT_EQ(grid.code, c.code) << grid.out;
    EXPECT_NE(grid.out.find(c.line), std::string::npos) << c.line << grid.out;
  }
  std::filesystem::remove_all(root);
}

// The root writes a control character of a name in its messages as an
// escape, as a local engine does: each message reaches the program as one
// line.
TEST(GridProgram, EachMessageOfTheRootIsOneLine) {
  const auto root = fresh_dir("gxgrove_grid_one_line_");
  const auto data = root / "names.csv";
  {
    std::ofstream f(data, std::ios::binary);
    f << "y,\"wt\nkg\",x\n";
    for (int i = 0; i < 40; ++i) f << (i % 3 == 0 ? "a," : "b,") << 1 + i % 5 << "," << i % 7 << "\n";
  }
  const std::string base = "run " + data.string() + " --target y --inputs 'x,\"wt\nkg\"' --out " + root.string();
  for (const std::string where : {"/local", "/grid --grid 2"}) {
    SCOPED_TRACE(where);
    const Outcome r = run(base + where);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::vector<std::string> messages = message_lines(r.out);
    ASSERT_EQ(messages.size(), 1u) << r.out;
    EXPECT_TRUE(messages[0].starts_with("Scoring code cannot use the name wt\\nkg: ")) << r.out;
    EXPECT_EQ(r.out.find("\nkg"), std::string::npos) << r.out;
  }
  std::filesystem::remove_all(root);
}

// A failure on a grid is told on its own line with the root's reason, as a
// local run tells it (after the grid's status in place of the failure's
// own); a target of too many levels is told with the limit.
TEST(GridProgram, TellsTheReasonOfAFailureOnItsLine) {
  struct Case {
    std::string args;
    std::string local;  // the local run's first line
    std::string grid;   // the grid's
  };
  const auto root = fresh_dir("gxgrove_grid_failure_");
  std::string rows = "y,x\n";
  for (int i = 0; i < 1200; ++i) rows += "L" + std::to_string(i % 600) + "," + std::to_string(i % 2) + "\n";
  const auto levels = root / "levels.csv";
  std::ofstream(levels) << rows;
  const Case cases[] = {
      {"run " + kSurvey + " --target Exer --prune pessimistic --validation 0.3 --folds 200",
       "gxgrove run: cross-validation failed: 0x867fd8aa There are fewer training observations than folds.\n",
       "gxgrove run: cross-validation failed: 0x867fd893 There are fewer training observations than folds.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome local = run(c.args + " --workers 2");
    EXPECT_EQ(local.code, 1) << local.out;
    EXPECT_TRUE(local.out.starts_with(c.local)) << local.out;
    const Outcome grid = run(c.args + " --grid 2 --workers 1");
    EXPECT_EQ(grid.code, 1) << grid.out;
    EXPECT_TRUE(grid.out.starts_with(c.grid)) << grid.out;
  }
  // A target of too many levels is the user's data: refused before the
  // engine is made, in the same line on the grid, with its count.
  const std::string too_many = "run " + levels.string() + " --target y --max-depth 1";
  const std::string line = "gxgrove run: the target y has 600 levels; a class target may have at most 512 (see "
                           "gxgrove run --help)\n";
  const Outcome local = run(too_many + " --workers 2");
  EXPECT_EQ(local.code, 2) << local.out;
  EXPECT_EQ(local.out, line);
  const Outcome grid = run(too_many + " --grid 2 --workers 1");
  EXPECT_EQ(grid.code, 2) << grid.out;
  EXPECT_EQ(grid.out, line);
  std::filesystem::remove_all(root);
}

// The program on a grid reads the file's header alone and takes what the
// file holds from the grid's root: what it refuses, and what it tells of
// the file (text columns and why, cells of inf or nan), is what a local run
// refuses and tells, word for word, and a malformed file is told as a local
// read tells it. (A grid tells of every column of the file, a local run of
// the columns the request names: here the told columns are named.) An
// input named like a variable of the scoring code is refused in the same
// line.
TEST(GridProgram, RefusesAndTellsOnAGridAsLocally) {
  const auto root = fresh_dir("gxgrove_grid_refusals_");
  std::string rows = "y,x,late,w,part,name\n";
  for (int i = 0; i < 200; ++i) {
    rows += std::string(i % 3 == 0 ? "a," : "b,") + (i % 17 == 5 ? "inf" : i % 19 == 3 ? "nan" : std::to_string(i % 7)) +
            "," + (i == 170 ? "n/a" : std::to_string(i % 5)) + "," + std::to_string(i % 4 + 1) + "," +
            std::to_string(i % 3) + "," + "pqrs"[i % 4] + "\n";
  }
  const auto data = root / "odd.csv";
  std::ofstream(data) << rows;
  const auto malformed = root / "malformed.csv";
  std::ofstream(malformed) << "y,x\na,1\nb,\"2\n";
  // Inputs named like variables of the scoring code: a P_ name of the
  // target's levels (which a grid's client learns once the trees are
  // grown) and _WARN_, case aside.
  std::string named_rows = "y,x,P_YA,_warn_\n";
  for (int i = 0; i < 60; ++i) {
    named_rows += std::string(i % 3 == 0 ? "a," : "b,") + std::to_string(i % 7) + "," + std::to_string(i % 5) + "," +
                  std::to_string(i % 2) + "\n";
  }
  const auto named = root / "named.csv";
  std::ofstream(named) << named_rows;
  const std::string file = " " + data.string();
  struct Case {
    const char* what;
    std::string args;
    int code;
  };
  const Case cases[] = {
      {"no such target", "run" + file + " --target Nothing", 2},
      {"no such input", "run" + file + " --target y --inputs x,Nope", 2},
      {"inputs alike but for case", "run" + file + " --target y --inputs X,LATE,W --max-depth 2", 0},
      {"a frequency of text", "run" + file + " --target y --inputs x,late --freq name", 2},
      {"roles of text", "run" + file + " --target y --inputs x,late --role name", 2},
      {"roles of numbers", "run" + file + " --target y --inputs x,late --role part --max-depth 2", 0},
      {"an interval of text", "run" + file + " --target y --inputs x,late --interval late", 2},
      {"a class neither target nor input", "run" + file + " --target y --inputs x --class w", 2},
      {"text and inf told, then refused", "run" + file + " --target y --freq late", 2},
      {"text and inf told, then run", "run" + file + " --target y --inputs x,late,w --max-depth 2", 0},
      {"cross-validation told alike", "cv" + file + " --target y --inputs x,late,w --max-depth 2 --freq late", 2},
      {"a malformed file", "run " + malformed.string() + " --target y", 2},
      {"an input named like a P_ variable", "run " + named.string() + " --target y --inputs x,P_YA", 2},
      {"an input named like _WARN_", "run " + named.string() + " --target y --inputs x,_warn_", 2},
      {"those names left out", "run " + named.string() + " --target y --inputs x --max-depth 2", 0},
      {"a file that is not there", "run " + (root / "none.csv").string() + " --target y", 2},
  };
  // What the program tells of the request and the file: its own lines, and
  // on a refusal everything.
  auto told = [](const Outcome& r) {
    if (r.code != 0) return r.out;
    std::istringstream in(r.out);
    std::string line, kept;
    while (std::getline(in, line)) {
      if (line.starts_with("gxgrove ")) kept += line + "\n";
    }
    return kept;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome local = run(c.args);
    EXPECT_EQ(local.code, c.code) << local.out;
    const Outcome grid = run(c.args + " --grid 2");
    EXPECT_EQ(grid.code, c.code) << grid.out;
    EXPECT_EQ(told(grid), told(local));
  }
  std::filesystem::remove_all(root);
}

// --times on a grid: the program's phases (the grid's start and its ranks'
// read among them), and the root's own steps as it ends; neither without it.
TEST(GridProgram, TimesTellTheProgramsPhasesAndTheRootsSteps) {
  const std::string args = "run " + kSurvey + " --target Exer --max-depth 2 --grid 2";
  const Outcome timed = run(args + " --times");
  ASSERT_EQ(timed.code, 0) << timed.out;
  for (const char* told : {"times: csv ", ", grid start ", ", grid read ", "gxgrove-rank times: mpi init ", ", prepare ",
                           ", connect ", ", work ", ", finalize "}) {
    EXPECT_NE(timed.out.find(told), std::string::npos) << told << "\n" << timed.out;
  }
  const Outcome quiet = run(args);
  ASSERT_EQ(quiet.code, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("times: "), std::string::npos) << quiet.out;
}

// A run that scores nothing reads the rows once, on every rank as locally
// (each rank gives its rows' memory back as it packs them): the trees and
// the outline it prints are the local run's.
TEST(GridProgram, RowsReadOnceOnEveryRankGrowTheLocalTrees) {
  const std::string data = GX_SOURCE_DIR "/tests/app/data/grid_rows.csv";
  const std::string inputs = " --inputs age,income,visits,region,channel,plan";
  for (const std::string& settings :
       {"--target amount" + inputs + " --max-depth 5 --bins 32",
        "--target bought" + inputs + " --freq count --role part --prune misc --max-branches 3"}) {
    SCOPED_TRACE(settings);
    const Outcome local = run("run " + data + " " + settings + " --workers 1");
    ASSERT_EQ(local.code, 0) << local.out;
    const Outcome grid = run("run " + data + " " + settings + " --grid 3 --workers 2");
    ASSERT_EQ(grid.code, 0) << grid.out;
    // The note on the rows that weights and roles leave out too: the
    // ranks count them.
    EXPECT_EQ(grid.out, local.out);
  }
}

}  // namespace
