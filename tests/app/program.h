// Runs the program as a user does, for the program tests: its exit code and
// everything it printed (stdout and stderr together).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/sanitized.h"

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

// The tables a run with --out skipped as the model cannot have them, from
// its one line "skipped N tables this model cannot have: 17-cv-..., ...";
// none without that line. Every line that begins "skipped " and names a
// table counts, so that a second such line shows as a repeated stem.
inline std::vector<std::string> skipped_tables(const std::string& out) {
  std::vector<std::string> stems;
  const std::string_view marker = " this model cannot have: ";
  std::size_t at = 0;
  while ((at = out.find("skipped ", at)) != std::string::npos) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at += 8;
    const std::size_t list = line.find(marker);
    if (list == std::string::npos) continue;
    std::string rest = line.substr(list + marker.size());
    for (std::size_t start = 0; start <= rest.size();) {
      const std::size_t comma = std::min(rest.find(", ", start), rest.size());
      stems.push_back(rest.substr(start, comma - start));
      start = comma + 2;
    }
  }
  return stems;
}

// This process's own folder for the files of its runs (`prefix` and the
// process id under the temporary folder): test runs of other builds on the
// same machine write files of the same names at the same time.
inline std::filesystem::path own_dir(const std::string& prefix) {
  const auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes `text` as the file `name` in `dir` and gives its path.
inline std::string write_in(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const std::filesystem::path path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The bytes of a file (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a text (its line ends).
inline std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A command line and what it must give: its exit status, what its output
// holds and does not hold.
struct Case {
  const char* what;
  std::string args;
  int code;
  std::vector<std::string> says;     // in the output
  std::vector<std::string> not_said;
  bool one_line = false;             // the output is one line alone
};

inline void expect_case(const Case& c) {
  SCOPED_TRACE(c.what);
  const Outcome r = run(c.args);
  EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
  for (const std::string& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  for (const std::string& s : c.not_said) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  if (c.one_line) {
    EXPECT_EQ(lines_in(r.out), 1u) << r.out;
  }
}

// Removes `dir` when the program's tests end; for a namespace-scope
// constant of the test file.
inline bool remove_at_end(std::filesystem::path dir) {
  class Remove : public ::testing::Environment {
   public:
    explicit Remove(std::filesystem::path d) : dir_(std::move(d)) {}
    void TearDown() override { std::filesystem::remove_all(dir_); }

   private:
    std::filesystem::path dir_;
  };
  // A listing of the cases (ctest's discovery) sets up no environment: the
  // folder, still empty then, goes when the program exits.
  static std::vector<std::filesystem::path> made;
  if (made.empty()) {
    std::atexit([] {
      for (const std::filesystem::path& d : made) {
        std::error_code ignored;
        std::filesystem::remove(d, ignored);  // only an empty folder
      }
    });
  }
  made.push_back(dir);
  ::testing::AddGlobalTestEnvironment(new Remove(std::move(dir)));
  return true;
}

// What a check in a mount namespace of its own found: 0 all it checked
// held, 1 a check failed, 2 no file system may be mounted here; and why.
struct MountedVerdict {
  char word = '1';
  std::string why;
};

// Runs check() in a child process, in a mount namespace of its own where
// an empty tmpfs (mount's flags and options) lies over `where`: what the
// programs it runs see there, no other process sees. check() returns what
// failed, empty when all held.
template <typename Check>
MountedVerdict in_own_mount(const std::string& where, unsigned long flags, const char* options, const Check& check) {
  int verdict[2];
  if (::pipe(verdict) != 0) return {'1', "no pipe"};
  const pid_t child = ::fork();
  if (child < 0) return {'1', "no child process"};
  if (child == 0) {
    auto say = [&](char word, const std::string& why) {
      const std::string line = std::string(1, word) + why;
      (void)!::write(verdict[1], line.data(), line.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", flags, options) != 0) {
      say('2', std::strerror(errno));
    }
    const std::string failed = check();
    say(failed.empty() ? '0' : '1', failed);
  }
  ::close(verdict[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(verdict[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(verdict[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (answer.empty()) return {'1', "the child said nothing"};
  return {answer[0], answer.substr(1)};
}

}  // namespace program_test
