/*
 * Splits the time since start() into back-to-back slices of a steady clock. Each mark() charges
 * the slice since the previous one to a name, and line() reads the totals without changing them.
 * start() has to come first, or the slices count from the clock's epoch.
 */
#include "app/phase_times.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace app {

void PhaseTimes::start(bool told) {
  told_ = told;
  done_ = false;
  phases_.clear();
  start_ = last_ = Clock::now();
}

void PhaseTimes::mark(const char* name) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // Marks of "tables" at 2 s, "code" at 4 s and "tables" at 5 s give tables 3 s and code 2 s, kept
  // in first-marked order.
  auto at = std::find_if(phases_.begin(), phases_.end(), [&](const Phase& p) { return p.name == name; });
  if (at != phases_.end()) {
    at->seconds += seconds;
  } else {
    phases_.push_back({name, seconds});
  }
}

std::string PhaseTimes::line() const {
  const Clock::time_point now = Clock::now();
  std::string out = "times:";
  char text[96];
  auto add = [&](const std::string& name, double seconds) {
    std::snprintf(text, sizeof text, " %s %.3f s,", name.c_str(), seconds);
    out += text;
  };
  for (const Phase& p : phases_) add(p.name, p.seconds);
  add("rest", std::chrono::duration<double>(now - last_).count());
  std::snprintf(text, sizeof text, " total %.3f s, peak %ld MiB",
                std::chrono::duration<double>(now - start_).count(), peak_resident_mib());
  out += text;
  return out;
}

void PhaseTimes::tell() {
  // Only start() clears done_, so a repeated call prints nothing.
  if (!told_ || done_) return;
  done_ = true;
  std::fprintf(stderr, "%s\n", line().c_str());
}

PhaseTimes& phase_times() {
  static PhaseTimes clock;
  return clock;
}

long peak_resident_mib() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Rounds down to whole MiB: 2047 gives 1.
  return usage.ru_maxrss / 1024;  // kilobytes on Linux
}

}  // namespace app
