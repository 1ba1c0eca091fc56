// Runs of the program that are stopped by a signal while they work, for the
// program tests.
#pragma once

#include <gtest/gtest.h>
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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace program_test {

// A CSV file of 600,000 rows (y, a, b, c), long enough to be stopped at
// work; written at `path`. Its target y is p or q, or with `two_numbers`
// 0 or 1: a target of two numbers gets the program's note as the model is
// made, the run's last line before its growth starts (growth_begun).
inline std::string write_large_file(const std::filesystem::path& path, bool two_numbers = false) {
  std::string text = "y,a,b,c\n";
  std::mt19937 g(5);
  const char* const targets[2][2] = {{"p", "q"}, {"0", "1"}};
  for (int i = 0; i < 600000; ++i) {
    text += std::string(targets[two_numbers ? 1 : 0][g() % 3 == 0 ? 0 : 1]) + "," +
            std::to_string((g() % 1000) / 10.0) + "," + std::to_string(g() % 7) + "," + (g() % 5 == 0 ? "u" : "v") +
            "\n";
  }
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The longest a run may take to end after the signal that stops it. A
// sound stop takes a fraction of a second (0.11 s for a run of four workers
// at work); a stop that does not reach the work leaves the run to finish it
// (tens of seconds to minutes for the runs of these tests). Generous for the
// sanitizer builds on a busy machine.
inline constexpr double kStopSeconds = 10.0;
// The longest a run may take to become ready for its signal (to read its
// file and make its model), for the sanitizer builds too.
inline constexpr double kReadySeconds = 240.0;

struct Stopped {
  int code = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  // Whether every signal's moment came within kReadySeconds, and the run
  // ended within kStopSeconds of its last signal; a run that did not was
  // killed (it and every process it started).
  bool ready = true;
  bool in_time = false;
  double seconds = 0.0;  // from the last signal to the run's end
  int signals = 0;       // the signals sent before the run ended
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

// The parent of every process, by process id.
inline std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> parents;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) {
        parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(std::stol(line.substr(5))));
        break;
      }
    }
  }
  return parents;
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
  for (const auto& [child, parent] : process_parents()) {
    if (parent == pid) return true;
  }
  return false;
}

// Kills the process and every process under it (a grid's mpirun and its
// ranks), all found before any is killed.
inline void kill_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  const auto parents = process_parents();
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, parent] : parents) {
      if (parent == tree[i]) tree.push_back(child);
    }
  }
  for (const pid_t p : tree) ::kill(p, SIGKILL);
}

// Whether the file holds the text.
inline bool file_holds(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return held.find(text) != std::string::npos;
}

// The note of a target of two numbers (write_large_file), which the program
// writes as it has made the model, just before the growth starts: once the
// run's output (`log`) holds it, the engine is at work.
inline std::function<bool(pid_t)> growth_begun(const std::filesystem::path& log) {
  return [log](pid_t) { return file_holds(log, "gxgrove run: note: the target y holds two values"); };
}

// Whether the program has taken a stop signal: it then sends its stderr to
// /dev/null.
inline bool took_signal(pid_t pid) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", error);
  return !error && target == "/dev/null";
}

// A signal to send once `ready(pid)` (polled) is true.
struct SignalStep {
  int signal;
  std::function<bool(pid_t)> ready;
};

// Runs the program on `args` and sends it each step's signal in turn, once
// the step is ready; its stdout and stderr together, by way of the file
// `log`. A run that ends before a step is ready gets no more signals; one
// that does not end within kStopSeconds of its last signal is killed.
inline Stopped stop_run(const std::vector<std::string>& args, const std::vector<SignalStep>& steps,
                        const std::filesystem::path& log) {
  using Clock = std::chrono::steady_clock;
  // An earlier run's output is no sign of this one's.
  std::error_code gone;
  std::filesystem::remove(log, gone);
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
  const auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  const auto started = Clock::now();
  Clock::time_point signalled = started;
  for (const SignalStep& step : steps) {
    while (!ended && !step.ready(pid)) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      s.ready = seconds_since(started) < kReadySeconds;
      if (!s.ready) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (ended || !s.ready) break;
    ::kill(pid, step.signal);
    signalled = Clock::now();
    ++s.signals;
  }
  while (!ended && s.ready && seconds_since(signalled) < kStopSeconds) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  s.seconds = seconds_since(signalled);
  s.in_time = ended;
  if (!ended) {
    kill_tree(pid);
    ::waitpid(pid, &status, 0);
  }
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(log, std::ios::binary);
  s.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return s;
}

// The run came to each of its signals and ended within the bound of a stop.
inline void expect_in_time(const Stopped& r) {
  EXPECT_TRUE(r.ready) << "not ready for its signal within " << kReadySeconds << " s; killed\n" << r.out;
  EXPECT_TRUE(r.in_time) << "still running " << kStopSeconds << " s after the signal; killed\n" << r.out;
}

// One signal, once `ready(pid)`.
inline Stopped stop_run(const std::vector<std::string>& args, int signal, const std::function<bool(pid_t)>& ready,
                        const std::filesystem::path& log) {
  return stop_run(args, std::vector<SignalStep>{{signal, ready}}, log);
}

}  // namespace program_test
