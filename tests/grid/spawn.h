// A child program for the grid tests: started in a process group of its
// own with stdin from /dev/null and its output kept in a file, waited for
// with a time limit, and ended with its whole group when it overstays.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace grid_test {

// The command line of mpirun starting three ranks of a program.
std::vector<std::string> grid_of_three(const std::string& program,
                                       const std::vector<std::string>& args);

class Child {
 public:
  // Starts argv[0] with the arguments; started() is false when it cannot.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 || ended_; }
  // Whether it is still running (an ended child is waited for here).
  bool running();
  // The exit status, or -1 when it did not end within timeout_ms (it is
  // then ended) or was ended by a signal.
  int wait(int timeout_ms);
  // What it wrote to stdout and stderr so far.
  std::string output() const;

 private:
  void end_group();
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string output_path_;
};

}  // namespace grid_test
