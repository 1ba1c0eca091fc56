// Runs the program as a user does, for the program tests: its exit code and
// everything it printed (stdout and stderr together).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace program_test {

struct Outcome {
  int code;
  std::string out;
};

// Runs a command line through the shell, its stderr with its stdout.
inline Outcome shell(const std::string& command) {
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

inline Outcome run(const std::string& args) {
  return shell(std::string(GX_PROGRAM) + " " + args);
}

}  // namespace program_test
