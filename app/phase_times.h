// The wall time of a command's phases, told on stderr with --times: one
// line after the command's work, each phase's seconds, the total from the
// start of the command, and the process's peak resident set.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace app {

class PhaseTimes {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the clock (the first phase starts here).
  void start(bool told);
  bool told() const { return told_; }
  // Ends the phase that ran since the last mark (or the start) under `name`;
  // a phase marked twice adds up.
  void mark(const char* name);
  // The line: "times: csv 0.412 s, prepare 0.051 s, ..., total 1.204 s,
  // peak 305 MiB"; the time since the last mark is "rest".
  std::string line() const;
  // Writes the line to stderr when --times asked for it (once).
  void tell();

 private:
  struct Phase {
    std::string name;
    double seconds;
  };
  bool told_ = false;
  bool done_ = false;
  Clock::time_point start_{};
  Clock::time_point last_{};
  std::vector<Phase> phases_;
};

// The program's one clock.
PhaseTimes& phase_times();

// The process's peak resident set so far, in MiB (0 where unknown).
long peak_resident_mib();

}  // namespace app
