// The mpirun command line of the grid mode, run by mpirun itself with a
// probe in place of the runner: every rank may use every processor this
// program may (its workers must not take turns on one core), and a grid of
// more ranks than processors still starts. And the program's start of its
// grid: a request it refuses ends it, and a root that tells nothing of the
// file ends the run with a message.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/grid_launch.h"
#include "program.h"

namespace {

// The processors a process may run on, as its status file lists them.
std::string allowed_line(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Cpus_allowed_list:")) return line;
  }
  return {};
}

std::vector<std::string> allowed_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line = allowed_line(in); !line.empty(); line = allowed_line(in)) {
    lines.push_back(line);
  }
  return lines;
}

program_test::Outcome run_ranks(int ranks, unsigned processors) {
  std::string command;
  for (const std::string& a :
       app::mpirun_command("mpirun", ranks, processors, {"/bin/cat", "/proc/self/status"})) {
    command += "'" + a + "' ";
  }
  return program_test::shell(command);
}

// Processes whose command line holds the text.
int processes_naming(const std::string& text) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(::getpid())) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) ++found;
  }
  return found;
}

unsigned own_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

TEST(GridLaunchCommand, RanksMayUseEveryProcessorOfTheProgram) {
  std::ifstream self("/proc/self/status");
  const std::string own = allowed_line(self);
  ASSERT_FALSE(own.empty());
  // One and two ranks are where mpirun binds each rank to one core unless told.
  for (int ranks : {1, 2, 3}) {
    const program_test::Outcome r = run_ranks(ranks, own_processors());
    ASSERT_EQ(r.code, 0) << r.out;
    const std::vector<std::string> lines = allowed_lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(ranks)) << r.out;
    for (const std::string& line : lines) EXPECT_EQ(line, own) << ranks << " ranks";
  }
}

TEST(GridLaunchCommand, MoreRanksThanProcessorsStart) {
  const unsigned processors = own_processors();
  const int ranks = static_cast<int>(processors) + 1;
  const program_test::Outcome r = run_ranks(ranks, processors);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(allowed_lines(r.out).size(), static_cast<std::size_t>(ranks));
}

// The ranks give their processors up while they wait in a message-passing
// call, and talk through shared memory, unless the environment says
// otherwise.
TEST(GridLaunchCommand, RanksYieldAndShareMemoryUnlessTheEnvironmentSaysOtherwise) {
  struct Setting {
    const char* name;
    const char* otherwise;  // what the environment may set
    const char* ours;
  };
  for (const Setting& s : {Setting{"OMPI_MCA_mpi_yield_when_idle", "0", "1"}, Setting{"OMPI_MCA_pml", "ob1", "ob1"},
                           Setting{"OMPI_MCA_btl", "self,vader,tcp", "self,vader"}}) {
    for (const char* setting : {static_cast<const char*>(nullptr), s.otherwise}) {
      SCOPED_TRACE(std::string(s.name) + "=" + (setting == nullptr ? "not set" : setting));
      if (setting != nullptr) ::setenv(s.name, setting, 1);
      std::string command;
      for (const std::string& a : app::mpirun_command("mpirun", 2, own_processors(), {"/usr/bin/env"})) {
        command += "'" + a + "' ";
      }
      const program_test::Outcome r = program_test::shell(command);
      ::unsetenv(s.name);
      ASSERT_EQ(r.code, 0) << r.out;
      const std::string want = std::string(s.name) + "=" + (setting != nullptr ? setting : s.ours) + "\n";
      std::size_t found = 0;
      for (auto at = r.out.find(want); at != std::string::npos; at = r.out.find(want, at + 1)) ++found;
      EXPECT_EQ(found, 2u) << r.out;
    }
  }
}

// The program reads the file's header, then starts its grid, whose root
// tells what the file holds: a request it refuses, before the grid starts
// or after the root told it, shows only its own reason, and the grid it
// started ends, leaving no rank and no directory.
TEST(GridLaunchProgram, ARequestRefusedAfterTheGridStartedEndsTheGrid) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() /
                                    ("gxgrove_launch_" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string survey = GX_SOURCE_DIR "/examples/survey.csv";
  struct Case {
    const char* what;
    std::string args;
    std::string told;
  };
  const Case cases[] = {
      {"no such target", "run " + survey + " --target Nothing --grid 2",
       "the file has no column Nothing"},
      {"no such file", "run " + tmp.string() + "/missing.csv --target Exer --grid 2",
       "missing.csv"},
      // Refused once the root told what the file holds: the ranks end by
      // themselves at the program's word.
      {"a frequency of text", "run " + survey + " --target Exer --freq Sex --grid 2",
       "--freq: column Sex holds text, not counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const program_test::Outcome r =
        program_test::shell("TMPDIR=" + tmp.string() + " " + GX_PROGRAM + " " + c.args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
    // What is told before the usage text (which names the grid's options).
    const std::string told = r.out.substr(0, r.out.find("\nusage:"));
    for (const char* grid_word : {"gxgrove-rank", "the grid", "mpirun"}) {
      EXPECT_EQ(told.find(grid_word), std::string::npos) << told;
    }
    // Neither the ranks (they were told their parts directory under tmp)
    // nor that directory outlive the program.
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("gxgrove-")) << entry.path();
    }
    EXPECT_EQ(processes_naming(tmp.string()), 0);
  }
  std::filesystem::remove_all(tmp);
}

// A root that tells the program nothing it can take of the file: the
// program ends with a message and a status, never waiting on, and never
// sizing memory by, what the root claims. The root is a script in the
// runner's place beside a copy of the program.
TEST(GridLaunchProgram, ARootThatTellsNoSummaryEndsTheRunWithAMessage) {
  if (program_test::shell("command -v python3").code != 0) GTEST_SKIP() << "no python3";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("gxgrove_fake_root_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "gxgrove";
  std::filesystem::copy_file(GX_PROGRAM, program, std::filesystem::copy_options::overwrite_existing);
  const std::string survey = GX_SOURCE_DIR "/examples/survey.csv";
  // The summary's body as the root encodes it: ok, the reason, the digest,
  // the rows, the role bits, whether the ranks counted the rows a model
  // leaves out (not here), the columns (one here: its kind, width, counts
  // of missing, non-finite and too small cells, no reason, its range, its
  // missing words, the cells of numbers, its levels and its one level).
  const std::string body =
      "struct.pack('<B', 1) + struct.pack('<Q', 0) + struct.pack('<QQqiBQ', 7, 9, 3, 0, 0, 1)"
      " + struct.pack('<Q', 4) + b'Exer' + struct.pack('<BQqqqBdd', 0, 4, 0, 0, 0, 0, 0.0, 0.0)"
      " + struct.pack('<qIqBqQ', 0, 0, 0, 0, 3, 0)";
  struct Case {
    const char* what;
    std::string root;  // what the root does once connected (python, socket s)
    int code;
    const char* told;
  };
  const Case cases[] = {
      {"the link closed at once", "s.close()", 3, "the grid's root did not tell what the file holds"},
      {"a root that ends with status 5", "sys.exit(5)", 3, "the grid's root did not tell what the file holds"},
      {"another mark", "s.sendall(b'XXXX' + struct.pack('<Q', 8)); s.recv(1)", 3, "its summary is malformed"},
      {"a length beyond any summary", "s.sendall(struct.pack('<IQ', 0x47585355, 1 << 40)); s.recv(1)", 3,
       "its summary is malformed"},
      {"a body cut short", "s.sendall(struct.pack('<IQ', 0x47585355, 100) + b'x' * 10); s.close()", 3,
       "the grid's root did not tell what the file holds"},
      {"a body that lies", "s.sendall(struct.pack('<IQ', 0x47585355, 16) + b'\\xff' * 16); s.recv(1)", 3,
       "its summary is malformed"},
      {"another file's digest",
       "b = " + body + "; s.sendall(struct.pack('<IQ', 0x47585355, len(b)) + b); s.recv(4)", 2,
       "the grid's ranks read another file than this program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream script(dir / "gxgrove-rank");
      script << "#!/usr/bin/env python3\nimport socket, struct, sys\n"
             << "s = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[-1])\n"
             << c.root << "\n";
    }
    std::filesystem::permissions(dir / "gxgrove-rank", std::filesystem::perms::owner_all);
    const program_test::Outcome r =
        program_test::shell("timeout 60 " + program.string() + " run " + survey + " --target Exer --grid 1");
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
