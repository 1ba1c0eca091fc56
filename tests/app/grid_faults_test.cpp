// The grid mode when a process of the grid dies: a rank killed while the
// grid works (rank 1, then the root) ends the program with status 3 and no
// rank left; the program killed ends mpirun and every rank.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr auto kLimit = std::chrono::seconds(240);

std::filesystem::path work_dir() {
  return std::filesystem::temp_directory_path() /
         ("gxgrove_grid_faults_" + std::to_string(::getpid()));
}

// Rows enough that growing their trees keeps the grid busy for a while.
std::string big_data() {
  const auto path = work_dir() / "big.csv";
  if (std::filesystem::exists(path)) return path.string();
  std::ofstream out(path);
  out << "y,a,b,c,d,e,f,g,h\n";
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 400000; ++i) {
    out << (next() % 3) << ',' << next() % 1000 << ',' << next() % 997 << ',' << next() % 50 << ','
        << next() % 12 << ',' << next() % 700 << ',' << next() % 31 << ',' << next() % 5000 << ','
        << next() % 2 << '\n';
  }
  return path.string();
}

struct Proc {
  pid_t pid;
  pid_t parent;
  std::string name;
};

std::vector<Proc> processes() {
  std::vector<Proc> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z') continue;
    all.push_back({std::stoi(id), parent, line.substr(open + 1, close - open - 1)});
  }
  return all;
}

// The rank processes under the program's mpirun, by rank (from their
// environment).
std::vector<pid_t> ranks_of(pid_t program, int count) {
  std::vector<pid_t> ranks(static_cast<std::size_t>(count), -1);
  const auto all = processes();
  for (const Proc& mpirun : all) {
    if (mpirun.parent != program) continue;
    for (const Proc& p : all) {
      if (p.parent != mpirun.pid || p.name != "gxgrove-rank") continue;
      std::ifstream env("/proc/" + std::to_string(p.pid) + "/environ");
      std::string var;
      while (std::getline(env, var, '\0')) {
        if (var.starts_with("OMPI_COMM_WORLD_RANK=")) {
          const int r = std::stoi(var.substr(21));
          if (r >= 0 && r < count) ranks[static_cast<std::size_t>(r)] = p.pid;
        }
      }
    }
  }
  return ranks;
}

bool alive(pid_t pid) {
  for (const Proc& p : processes()) {
    if (p.pid == pid) return true;
  }
  return false;
}

struct Program {
  // `settings` are variables set in the program's environment besides ours.
  explicit Program(const std::vector<std::string>& args,
                   const std::vector<std::string>& settings = {}) {
    output = (work_dir() / ("out-" + std::to_string(counter++))).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {GX_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::vector<std::string> variables = settings;
    std::vector<char*> env;
    for (auto& v : variables) env.push_back(v.data());
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end in time.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  // The ranks once all of them run and the program has been connected a
  // moment (empty when the program ended first).
  std::vector<pid_t> running_ranks(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return {};
      }
      const auto ranks = ranks_of(pid, count);
      if (std::find(ranks.begin(), ranks.end(), -1) == ranks.end()) return ranks;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  std::string told() const {
    std::ifstream in(output);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static inline int counter = 0;
  pid_t pid = -1;
  std::string output;
};

bool all_gone(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (pid_t p : pids) any = any || alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<std::string> busy_run(const std::string& data) {
  return {"run", data, "--target", "y", "--class", "y", "--bins", "256", "--max-depth", "40",
          "--leaves", "0", "--min-branch-weight", "1", "--grid", "3", "--workers", "2"};
}

class GridFaults : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(work_dir()); }
  static void TearDownTestSuite() { std::filesystem::remove_all(work_dir()); }
};

TEST_F(GridFaults, AKilledRankEndsTheGridWithStatusThree) {
  const std::string data = big_data();
  for (const int victim : {1, 2}) {  // rank 1, then the root
    SCOPED_TRACE("rank " + std::to_string(victim));
    Program program(busy_run(data));
    ASSERT_GT(program.pid, 0);
    const std::vector<pid_t> ranks = program.running_ranks(3);
    ASSERT_EQ(ranks.size(), 3u) << program.told();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // creation and growth under way
    ::kill(ranks[static_cast<std::size_t>(victim)], SIGKILL);
    EXPECT_EQ(program.wait(), 3) << program.told();
    // On a slow build the kill can come before the root has connected: the
    // grid ends abnormally either way, told with mpirun's status.
    EXPECT_NE(program.told().find("the grid ended"), std::string::npos) << program.told();
    EXPECT_NE(program.told().find("status"), std::string::npos) << program.told();
    EXPECT_TRUE(all_gone(ranks));
  }
}

// The description a table would have once the program has written it
// whole, while its rows are being written (in the run's staging folder),
// or an empty path once the program has ended or the time is up.
std::filesystem::path table_in_progress(Program& program, const std::filesystem::path& tables,
                                        const std::string& stem) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    // A table's CSV is written into the staging folder under its own name;
    // its description follows once the table is whole.
    if (std::filesystem::exists(tables / (stem + ".csv"), error) &&
        !std::filesystem::exists(tables / (stem + ".json"), error)) {
      return tables / (stem + ".json");
    }
    int status = 0;
    if (::waitpid(program.pid, &status, WNOHANG) == program.pid) {
      program.pid = -1;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// A rank killed while the data dump travels to the program in batches (the
// program held still once the table's file is open, so that the kill falls
// inside the table): the program ends with status 3 and no rank is left,
// and nothing of the run stays (the folder it made goes again).
TEST_F(GridFaults, ARankKilledWhileATableTravelsEndsTheGridWithStatusThree) {
  const std::string data = big_data();
  for (const int victim : {1, 2}) {  // rank 1, then the root
    SCOPED_TRACE("rank " + std::to_string(victim));
    bool caught = false;
    for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
      const auto out = work_dir() / ("mid-table-" + std::to_string(victim) + "-" +
                                     std::to_string(attempt));
      const auto tables = out / ".gxgrove-new" / "tables";
      Program program({"run", data, "--target", "y", "--class", "y", "--grid", "3", "--workers",
                       "2", "--out", out.string(), "--data-dump"});
      ASSERT_GT(program.pid, 0);
      const std::vector<pid_t> ranks = program.running_ranks(3);
      ASSERT_EQ(ranks.size(), 3u) << program.told();
      const auto description = table_in_progress(program, tables, "24-data-dump");
      ASSERT_FALSE(description.empty()) << program.told();
      ::kill(program.pid, SIGSTOP);
      if (std::filesystem::exists(description)) {  // the table was done before the program stopped
        ::kill(program.pid, SIGCONT);
        program.wait();
        continue;
      }
      caught = true;
      ::kill(ranks[static_cast<std::size_t>(victim)], SIGKILL);
      ::kill(program.pid, SIGCONT);
      EXPECT_EQ(program.wait(), 3) << program.told();
      EXPECT_NE(program.told().find("the grid ended"), std::string::npos) << program.told();
      EXPECT_TRUE(all_gone(ranks));
      EXPECT_FALSE(std::filesystem::exists(out)) << program.told();
    }
    EXPECT_TRUE(caught);
  }
}

// The parts directories of the scored rows under a program's TMPDIR.
std::vector<std::filesystem::path> parts_directories(const std::filesystem::path& tmp) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("gxgrove-parts-")) found.push_back(entry.path());
  }
  return found;
}

// The program killed outright ends every rank; the private directory it
// made for the ranks' scored rows stays behind until the next grid run,
// which removes it (and its own at its end).
TEST_F(GridFaults, AKilledProgramEndsEveryRank) {
  const auto tmp = work_dir() / "tmp";
  std::filesystem::create_directories(tmp);
  const std::string tmpdir = "TMPDIR=" + tmp.string();
  Program program(busy_run(big_data()), {tmpdir});
  ASSERT_GT(program.pid, 0);
  const std::vector<pid_t> ranks = program.running_ranks(3);
  ASSERT_EQ(ranks.size(), 3u) << program.told();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(program.pid, SIGKILL);
  ::waitpid(program.pid, nullptr, 0);
  program.pid = -1;
  EXPECT_TRUE(all_gone(ranks));
  EXPECT_EQ(parts_directories(tmp).size(), 1u);
  Program next({"describe", GX_SOURCE_DIR "/examples/survey.csv", "--target", "Exer", "--inputs",
                "Sex,Pulse", "--grid", "1"},
               {tmpdir});
  EXPECT_EQ(next.wait(), 0) << next.told();
  EXPECT_TRUE(parts_directories(tmp).empty());
}

}  // namespace
