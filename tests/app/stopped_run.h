// Runs of the program that are stopped by a signal while they work, for the
// program tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace program_test {

// A CSV file of 600,000 rows (y, a, b, c), long enough to be stopped at
// work; written at `path`.
inline std::string write_large_file(const std::filesystem::path& path) {
  std::string text = "y,a,b,c\n";
  std::mt19937 g(5);
  for (int i = 0; i < 600000; ++i) {
    text += std::string(g() % 3 == 0 ? "p" : "q") + "," + std::to_string((g() % 1000) / 10.0) + "," +
            std::to_string(g() % 7) + "," + (g() % 5 == 0 ? "u" : "v") + "\n";
  }
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

struct Stopped {
  int code = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
};

// Whether the process blocks the signal: the program blocks the signals
// that stop it (and takes them on a thread of its own) from its start on.
inline bool blocks(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (signal - 1)) & 1u) != 0;
  }
  return false;
}

// Whether the process has started a child (a grid's mpirun): from its first
// thread's list of children, or where the system keeps none, from every
// process's parent.
inline bool has_child(pid_t pid) {
  const std::string me = std::to_string(pid);
  if (std::ifstream children("/proc/" + me + "/task/" + me + "/children"); children) {
    std::string first;
    return static_cast<bool>(children >> first);
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) {
        if (std::stol(line.substr(5)) == pid) return true;
        break;
      }
    }
  }
  return false;
}

// Runs the program on `args` and sends it `signal` once `ready(pid)`
// (polled) is true; its stdout and stderr together, by way of the file `log`.
inline Stopped stop_run(const std::vector<std::string>& args, int signal, const std::function<bool(pid_t)>& ready,
                        const std::filesystem::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(GX_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(GX_PROGRAM, argv.data());
    ::_exit(127);
  }
  Stopped s;
  if (pid < 0) return s;
  int status = 0;
  bool ended = false;
  while (!ready(pid) && !ended) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!ended) {
    ::kill(pid, signal);
    ::waitpid(pid, &status, 0);
  }
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(log, std::ios::binary);
  s.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return s;
}

}  // namespace program_test
