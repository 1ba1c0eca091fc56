#include "app/grid_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/parts_dir.h"
#include "app/phase_times.h"
#include "host/host.h"
#include "host/file_digest.h"
#include "host/result_files.h"
#include "host/table_files.h"

namespace app {
namespace {

// How long the root may take to connect, and the grid to end after stop.
constexpr auto kConnectLimit = std::chrono::seconds(300);
constexpr auto kEndLimit = std::chrono::seconds(120);
constexpr int kPollMs = 200;
// The code that ends the grid's node loop, as the client's kernel sends it.
constexpr std::int32_t kStopCode = 10000;

// mpirun on the PATH, or empty.
std::string find_mpirun() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/mpirun";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The runner beside this program, from the program's own file.
std::string runner_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "gxgrove-rank";
  return (self.parent_path() / "gxgrove-rank").string();
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "mpirun exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "mpirun was ended by signal " + std::to_string(WTERMSIG(status));
  return "mpirun ended";
}

const GridLaunch* g_active = nullptr;

// The process group of the grid this program started (its mpirun's), until
// mpirun is reaped; -1 for none. Read by the thread that takes a stop signal.
std::atomic<pid_t> g_grid_group{-1};

// The kernel options the program set (GridLaunch::pass_option).
std::vector<std::string>& passed_options() {
  static std::vector<std::string> options;
  return options;
}

// Open MPI's settings for a grid on this machine, each unless the
// environment sets it: a rank that waits gives its processor up; the ranks
// talk through shared memory, with the transports that need no network
// (probing the others for one takes half a second of every rank's start).
constexpr std::pair<const char*, const char*> kMcaDefaults[] = {
    {"mpi_yield_when_idle", "1"}, {"pml", "ob1"}, {"btl", "self,vader"}};

// The processors the program may run on (taskset, a scheduler's cpuset).
unsigned processor_count() { return static_cast<unsigned>(host::allowed_processor_count()); }

}  // namespace

std::vector<std::string> mpirun_command(const std::string& mpirun, int ranks,
                                        unsigned processors,
                                        const std::vector<std::string>& rank_command) {
  std::vector<std::string> argv = {mpirun};
  if (ranks > 0 && static_cast<unsigned>(ranks) > processors) argv.push_back("--oversubscribe");
  argv.insert(argv.end(), {"--bind-to", "none", "-np", std::to_string(ranks)});
  for (const auto& [name, value] : kMcaDefaults) {
    if (std::getenv(("OMPI_MCA_" + std::string(name)).c_str()) == nullptr) {
      argv.insert(argv.end(), {"--mca", name, value});
    }
  }
  argv.insert(argv.end(), rank_command.begin(), rank_command.end());
  return argv;
}

int check_grid_request(const char* command, int ranks) {
  if (std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr || std::getenv("PMI_SIZE") != nullptr) {
    std::fprintf(stderr,
                 "gxgrove %s: started under an MPI launcher; run gxgrove itself, with --grid N "
                 "for a grid of N ranks (it starts mpirun)\n",
                 command);
    return 2;
  }
  if (ranks == 0) return 0;
  if (ranks < 1 || ranks > kMaxGridRanks) {
    std::fprintf(stderr, "gxgrove %s: --grid needs a rank count from 1 to %d\n", command,
                 kMaxGridRanks);
    return 2;
  }
  if (find_mpirun().empty()) {
    std::fprintf(stderr,
                 "gxgrove %s: --grid needs mpirun on the PATH (Debian package openmpi-bin)\n",
                 command);
    return 2;
  }
  // Open MPI starts as root only when both variables are 1; otherwise
  // mpirun prints its banner and ends before the grid's root connects.
  auto is_one = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == "1";
  };
  if (::geteuid() == 0 && !(is_one("OMPI_ALLOW_RUN_AS_ROOT") && is_one("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"))) {
    std::fprintf(stderr,
                 "gxgrove %s: --grid as root needs OMPI_ALLOW_RUN_AS_ROOT=1 and "
                 "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 in the environment: Open MPI runs as root only with "
                 "both (README, On a grid)\n",
                 command);
    return 2;
  }
  return 0;
}

GridLaunch::GridLaunch(const char* command, int ranks) : command_(command), ranks_(ranks) {}

void GridLaunch::pass_option(std::string pair) { passed_options().push_back(std::move(pair)); }

const GridLaunch* GridLaunch::active() { return g_active; }

void GridLaunch::stop_grid() {
  if (const pid_t group = g_grid_group.load(); group > 0) ::kill(-group, SIGTERM);
}

GridLaunch::~GridLaunch() {
  if (g_active == this) g_active = nullptr;
  withdraw();
  link_.reset();
  if (pid_ > 0) end_grid();
  if (!parts_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(parts_dir_, ignored);
  }
}

std::string GridLaunch::join_scored_rows(const std::string& dir, const std::string& name,
                                         host::Staging* staging) const {
  return host::join_scored_parts(parts_dir_, ranks_, dir, name, staging);
}

std::int32_t GridLaunch::workers_per_rank(int ranks, std::int32_t asked) {
  if (asked > 0) return asked;
  const unsigned per_rank = processor_count() / static_cast<unsigned>(ranks > 0 ? ranks : 1);
  return static_cast<std::int32_t>(per_rank > 0 ? per_rank : 1);
}

void GridLaunch::refuse_launch(int status, const std::string& reason) {
  launch_status_ = status;
  launch_error_ = "gxgrove " + command_ + ": " + reason + "\n";
}

void GridLaunch::launch(const std::string& data_file, RankColumns columns,
                        const std::vector<std::string>& class_columns, bool rows_once) {
  launched_ = true;
  std::string error;
  listener_ = host::LinkListener::open(&error);
  if (listener_ == nullptr) {
    return refuse_launch(kExitGridEnded, "the grid's link cannot be made: " + error);
  }
  // A private directory (mode 0700) for the ranks' parts of the scored rows;
  // first the ones that programs killed outright left there go.
  const char* tmp = std::getenv("TMPDIR");
  const std::string parts_base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  remove_dead_parts_directories(parts_base);
  parts_dir_ = make_parts_directory(parts_base, &error);
  if (parts_dir_.empty()) {
    return refuse_launch(kExitGridEnded, "no directory for the grid's scored rows: " + error);
  }
  std::error_code path_error;
  const std::string data_path = std::filesystem::absolute(data_file, path_error).string();
  // Every piece of the command line is made before the fork: the child
  // only execs.
  std::vector<std::string> rank_command = {runner_path(), "--data=" + data_path, "--summary",
                                           "--parts=" + parts_dir_};
  if (columns.role >= 0) rank_command.push_back("--role-column=" + std::to_string(columns.role));
  if (columns.target >= 0) rank_command.push_back("--target-column=" + std::to_string(columns.target));
  if (columns.weight >= 0) rank_command.push_back("--freq-column=" + std::to_string(columns.weight));
  if (phase_times().told()) rank_command.push_back("--times");
  if (rows_once) rank_command.push_back("--rows-once");
  for (const std::string& name : class_columns) rank_command.push_back("--class-column=" + name);
  for (const std::string& pair : passed_options()) rank_command.push_back("--option=" + pair);
  rank_command.push_back(listener_->path());
  std::vector<std::string> argv =
      mpirun_command(find_mpirun(), ranks_, processor_count(), rank_command);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return refuse_launch(kExitGridEnded, "mpirun cannot be started");
  if (pid == 0) {
    // mpirun ends when this program does, whatever ends it; it gets a
    // process group of its own, no input, and the signals this program
    // blocks unblocked again.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  ::setpgid(pid, pid);  // also here, so that the group exists before any kill
  // A stop signal taken before the group was known ends the grid here.
  g_grid_group.store(pid);
  if (host::interrupted()) stop_grid();
  // While mpirun and the ranks start: the root's summary carries the digest
  // of the file the ranks read, which must be this one.
  if (!host::digest_file(data_file, digest_, error, static_cast<int>(processor_count()))) {
    refuse_launch(2, error);
  }
}

int GridLaunch::connect() {
  if (!launched_) refuse_launch(kExitGridEnded, "the grid was not started");
  if (launch_status_ != 0) {
    std::fputs(launch_error_.c_str(), stderr);
    return launch_status_;
  }
  const char* name = command_.c_str();
  std::string error;
  // The root's connection and mpirun's end, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  while (link_ == nullptr) {
    int status = 0;
    if (mpirun_ended(&status)) return ended_early(status);
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "gxgrove %s: the grid's root did not connect within %lld s\n", name,
                   static_cast<long long>(kConnectLimit.count()));
      end_grid();
      return kExitGridEnded;
    }
    link_ = listener_->accept(kPollMs, &error);
  }
  listener_.reset();
  if (const int failed = receive_summary(); failed != 0) return failed;
  g_active = this;
  return 0;
}

// Exactly `bytes` bytes from the root, or false when the link fails, mpirun
// ends (its status in *status, else -1) or the deadline passes.
bool GridLaunch::receive(void* buffer, std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                         int* status) {
  auto* at = static_cast<char*>(buffer);
  *status = -1;
  while (bytes > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{link_->fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (mpirun_ended(status)) return false;
      continue;
    }
    const ssize_t n = ::read(link_->fd(), at, bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    at += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

// The root's summary of the file, checked before it sizes anything; 0 when
// taken (a summary of a failed read too), else the exit status with the
// reason on stderr.
int GridLaunch::receive_summary() {
  const char* name = command_.c_str();
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  std::array<std::uint8_t, host::kSummaryHeadBytes> head{};
  std::uint64_t length = 0;
  int status = -1;
  std::string body;
  bool taken = receive(head.data(), head.size(), deadline, &status);
  const bool framed = taken && host::summary_body_length(head, length);
  if (framed) {
    body.resize(static_cast<std::size_t>(length));
    taken = receive(body.data(), body.size(), deadline, &status);
  }
  if (!taken || !framed || !host::decode_summary(body, summary_)) {
    summary_ = host::FileSummary{};
    const std::string why = !taken && status != -1 ? describe_status(status)
                            : !taken              ? "the link failed or no summary came in time"
                                                  : "its summary is malformed";
    std::fprintf(stderr, "gxgrove %s: the grid's root did not tell what the file holds: %s\n", name, why.c_str());
    if (status == -1) end_grid();
    return kExitGridEnded;
  }
  word_owed_ = true;
  if (summary_.ok && !(summary_.digest == digest_)) {
    std::fprintf(stderr,
                 "gxgrove %s: the grid's ranks read another file than this program (its size or checksum "
                 "differs): was it changed meanwhile?\n",
                 name);
    return 2;
  }
  return 0;
}

void GridLaunch::go_on() {
  if (!word_owed_ || link_ == nullptr) return;
  const std::int32_t go = 1;
  link_->send(link_.get(), &go, sizeof go);
  word_owed_ = false;
}

// A grid that waits for the word to go on is told to end, and ends by
// itself.
void GridLaunch::withdraw() {
  if (!word_owed_ || link_ == nullptr || pid_ <= 0) return;
  word_owed_ = false;
  const std::int32_t stop = 0;
  if (link_->send(link_.get(), &stop, sizeof stop) != GX_OK) return;
  link_.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (!mpirun_ended(&status) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int GridLaunch::finish(bool creation_failed) {
  if (g_active == this) g_active = nullptr;
  if (pid_ <= 0) return kExitGridEnded;
  if (link_ != nullptr) {
    link_->send(link_.get(), &kStopCode, sizeof kStopCode);  // a grid that ended has no reader
    link_.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  int status = 0;
  while (!mpirun_ended(&status)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "gxgrove %s: the grid did not end within %lld s after the stop\n",
                   command_.c_str(), static_cast<long long>(kEndLimit.count()));
      end_grid();
      return kExitGridEnded;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // After a refused creation the ranks leave with a status of their own;
  // mpirun's status of 128 + N tells a rank ended by signal N.
  if (WIFEXITED(status) &&
      (WEXITSTATUS(status) == 0 || (creation_failed && WEXITSTATUS(status) < 128))) {
    return 0;
  }
  std::fprintf(stderr, "gxgrove %s: the grid ended abnormally: %s\n", command_.c_str(),
               describe_status(status).c_str());
  return kExitGridEnded;
}

bool GridLaunch::mpirun_ended(int* status) {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, status, WNOHANG) != pid_) return false;
  g_grid_group.store(-1);
  pid_ = -1;
  return true;
}

int GridLaunch::ended_early(int status) {
  std::fprintf(stderr, "gxgrove %s: the grid ended before its root connected: %s\n",
               command_.c_str(), describe_status(status).c_str());
  return kExitGridEnded;
}

// SIGTERM to mpirun's group (mpirun ends its ranks), SIGKILL after a while.
void GridLaunch::end_grid() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (mpirun_ended(&status)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  g_grid_group.store(-1);
  pid_ = -1;
}

}  // namespace app
