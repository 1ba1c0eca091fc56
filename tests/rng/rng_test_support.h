// Shared set-up of the random-library tests: our kernel, a clean option
// store and journal, and readers of what the library posted.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "rng/stream.h"

namespace rngtest {

inline Journal* default_journal() { return host::services()->default_journal; }

inline void reset_environment() {
  gx::set_kernel(host::services());
  host::options_clear();
  host::reset_faults();
  host::set_real_clock();
  host::set_cpu_random(host::CpuRandom::Absent);
  gx::rng_set_hardware_steps(nullptr, nullptr);
  host::clear_journal(default_journal());
}

class RngTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_environment(); }
  void TearDown() override {
    host::services()->default_journal = saved_journal_;
    reset_environment();
  }
  Journal* saved_journal_ = host::services()->default_journal;
};

inline std::vector<host::JournalRecord> records() {
  return host::journal_records(default_journal());
}

inline std::vector<host::JournalRecord> posts_of(GxStatus status) {
  std::vector<host::JournalRecord> out;
  for (const auto& r : records()) {
    if (r.kind == host::JournalRecord::Kind::Post && r.status == status) {
      out.push_back(r);
    }
  }
  return out;
}

inline std::vector<std::string> printed_lines() {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.kind == host::JournalRecord::Kind::Print) {
      out.push_back(host::narrow(r.text));
    }
  }
  return out;
}

inline std::string fixture_path(const std::string& name) {
  return std::string(GX_SOURCE_DIR) + "/tests/rng/data/" + name;
}

// The Kolmogorov-Smirnov statistic of a sample against a distribution function.
inline double ks_statistic(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, (i + 1) / n - f, f - i / n});
  }
  return d;
}

// The critical value of that statistic for 10^5 draws at alpha 10^-3, as
// tools/rng_fit_reference.py saved it (its "K" line); 0 when unreadable.
inline double ks_critical() {
  std::ifstream in(fixture_path("fit_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, label;
    double value = 0;
    if (f >> kind >> label >> value && kind == "K") {
      return value;
    }
  }
  return 0;
}

// A stream made zero-filled and opened in place.
struct OpenStream {
  gx::RngStream stream{};
  explicit OpenStream(double seed_value, const char* method = nullptr) {
    stream.seed_value = seed_value;
    stream.requested_name = method;
    gx::rng_stream_open(&stream);
  }
};

// Uniform numbers from a script: the stream's uniform and state replaced.
struct Script {
  std::vector<double> values;
  std::size_t used = 0;
  static double next(void* state) {
    auto* s = static_cast<Script*>(state);
    if (s->used >= s->values.size()) {
      ADD_FAILURE() << "script ran out of uniforms";
      return 0.5;
    }
    return s->values[s->used++];
  }
  void attach(gx::RngStream& stream) {
    stream.uniform = &Script::next;
    stream.state = this;
  }
};

}  // namespace rngtest
