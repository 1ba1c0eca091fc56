// The program's grid mode as a user meets it: `--grid N` starts mpirun with
// N ranks of the runner beside the program, the program stays the client,
// and every run ends with a status: 2 for a request it refuses, 3 for a
// grid that ended abnormally.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int code;
  std::string out;
};

// Runs a command line through the shell, its stderr with its stdout.
Outcome shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  Outcome r{-1, {}};
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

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

TEST(GridProgram, AFailedCreationOnTheGridEndsWithTheEnginesStatus) {
  // A target no column holds: the grid's instances refuse it, the grid
  // itself ends well.
  const Outcome r = run("describe " + kSurvey + " --target Exer --inputs Sex,Nothing --grid 2");
  EXPECT_EQ(r.code, 1) << r.out;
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

}  // namespace
