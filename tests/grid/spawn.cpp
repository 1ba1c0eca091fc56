/*
 * Spawns a program and tracks it by its pid, which is also its process group id. Both running()
 * and end_group() reap the child and reset pid_ to -1, so no later call signals or waits on a pid
 * that may have been reused. wait() polls running(), and the destructor ends a child that is still
 * held.
 */
#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace grid_test {

// Ranks may outnumber the processors (CI machines may have two).
std::vector<std::string> grid_of_three(const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv = {GX_MPIRUN, "--oversubscribe", "-np", "3", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Child::Child(const std::vector<std::string>& argv) {
  char name[] = "/tmp/gxgrove-child-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    return;
  }
  ::close(fd);
  output_path_ = name;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, name, O_WRONLY | O_TRUNC, 0600);
  // This must follow the open of descriptor 1: stderr then shares its file offset, so the two
  // streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which kill(-pid_) in end_group() relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) == 0) {
    pid_ = pid;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ > 0) {
    end_group();
  }
  if (!output_path_.empty()) {
    ::unlink(output_path_.c_str());
  }
}

void Child::end_group() {
  ::kill(-pid_, SIGTERM);
  // 50 polls 100 ms apart give the child about 5 seconds to act on SIGTERM before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // whatever of the group is left
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Child::running() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) {
    return true;
  }
  pid_ = -1;
  ended_ = true;
  // An exit with code 3 gives 3; death by a signal gives -1, the same value wait() returns on a
  // timeout.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int Child::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      end_group();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string Child::output() const {
  std::ifstream in(output_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace grid_test
