// The mpirun command line of the grid mode, run by mpirun itself with a
// probe in place of the runner: every rank may use every processor this
// program may (its workers must not take turns on one core), and a grid of
// more ranks than processors still starts.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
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

}  // namespace
