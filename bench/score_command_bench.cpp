// gxgrove score as a user runs it: the scoring code of a depth-10 tree run
// on a file of 1,000,000 rows, on the workers of every processor against
// one worker, the whole command each time (reading the file, scoring,
// writing the rows). Counters: one_s, workers_s and the ratio one_s /
// workers_s (target at least 2 on an 8-processor machine). The two ways
// alternate in order from one iteration to the next.
//
// BM_ScoreFullAgainstRoundedValues: the code as a run writes it, whose
// predicted values are written in full (the shortest text that reads back
// as the same double), against the same code with every value cut to the
// eight characters of earlier runs, both by this program on the workers of
// every processor. Counters: full_s, rounded_s and the ratio full_s /
// rounded_s: what the longer values cost (target at most 1.05). The two
// alternate as above.
//
// BM_ScoreAgainstBaseline, when GX_SCORE_BASELINE names the gxgrove of
// another build (an earlier commit's): that program's model and code,
// scored by it, against this build's, scored by this one, on the workers
// of every processor. Counters: now_s, baseline_s and the ratio now_s /
// baseline_s (target at most 1: scoring no slower than before). Skipped
// without the variable.
//
// The file (made here): a 0/1 target y, six numbers (two with missing
// cells) and two text columns of 12 and 40 levels (one with missing
// cells), so that the code compares numbers and level lists alike. The
// model is grown once by gxgrove run --code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench/work_dir.h"
#include "host/host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000000;

const fs::path& work_dir() {
  static const gx::bench::WorkDir dir("gx_score_command_bench_");
  return dir.path();
}

void write_rows(const fs::path& path) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  std::ofstream out(path, std::ios::binary);
  out << "y,a,b,c,d,e,f,region,shop\n";
  char line[256];
  for (int r = 0; r < kRows; ++r) {
    double x[6];
    for (double& v : x) v = normal(gen);
    const int region = static_cast<int>(gen() % 12);
    const int shop = static_cast<int>(gen() % 41);  // 40: missing
    const double score = x[0] + 0.5 * x[1] - 0.3 * x[2] + (region % 3 == 0 ? 0.8 : 0.0) +
                         (shop % 5 == 1 ? -0.6 : 0.0) + 0.7 * normal(gen);
    const bool miss_b = gen() % 20 == 0, miss_e = gen() % 10 == 0;
    std::string b = miss_b ? "" : std::to_string(x[1]);
    std::string e = miss_e ? "" : std::to_string(x[4]);
    std::snprintf(line, sizeof line, "%d,%.6f,%s,%.6f,%.6f,%s,%.6f,r%02d,%s\n", score > 0.4 ? 1 : 0, x[0],
                  b.c_str(), x[2], x[3], e.c_str(), x[5], region,
                  shop == 40 ? "" : ("shop " + std::to_string(shop)).c_str());
    out << line;
  }
}

// The file and the scoring code of a tree grown on it, made once; the
// same code with its predicted values cut to eight characters.
struct Made {
  std::string data;
  std::string code;
  std::string rounded_code;
  std::string baseline;       // the other build's program, or empty
  std::string baseline_code;  // the code it wrote for the same model
  bool ok = false;
};

// Grows the model with `program` into `out`; its score.code, or empty.
std::string grow_code(const std::string& program, const std::string& data, const fs::path& out) {
  const std::string command = program + " run " + data + " --target y --class y --max-depth 10 --code --out " +
                              out.string() + " >/dev/null 2>&1";
  const fs::path code = out / "score.code";
  return std::system(command.c_str()) == 0 && fs::exists(code) ? code.string() : std::string();
}

// The code with the value of every "P_... = value;" and "V_... = value;"
// cut to the eight characters the code's values had before.
std::string rounded(const std::string& code) {
  std::istringstream lines(code);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t name = line.find_first_not_of(' ');
    const std::size_t eq = line.find(" = ");
    if (name != std::string::npos && eq != std::string::npos && line.back() == ';' &&
        (line.compare(name, 2, "P_") == 0 || line.compare(name, 2, "V_") == 0) &&
        line.compare(eq + 3, std::string::npos, ".;") != 0) {
      const double v = std::stod(line.substr(eq + 3, line.size() - eq - 4));
      line = line.substr(0, eq + 3) + host::format_double(v, 8) + ";";
    }
    out += line + "\n";
  }
  return out;
}

const Made& made() {
  static const Made m = [] {
    Made m;
    m.data = (work_dir() / "rows.csv").string();
    write_rows(m.data);
    const fs::path out = work_dir() / "model";
    m.code = grow_code(GX_PROGRAM, m.data, out);
    m.ok = !m.code.empty();
    if (m.ok) {
      std::ifstream in(m.code, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      m.rounded_code = (out / "rounded.code").string();
      std::ofstream(m.rounded_code, std::ios::binary) << rounded(text.str());
    }
    if (const char* baseline = std::getenv("GX_SCORE_BASELINE"); baseline != nullptr && *baseline != 0) {
      m.baseline = baseline;
      m.baseline_code = grow_code(m.baseline, m.data, work_dir() / "baseline");
    }
    return m;
  }();
  return m;
}

// The whole score command's wall time in seconds (`program` running
// `code`), or a negative value when it failed.
double score_with(int workers, const std::string& code, const std::string& program = GX_PROGRAM) {
  const Made& m = made();
  const std::string command = program + " score " + code + " " + m.data + " --workers " +
                              std::to_string(workers) + " --out " + (work_dir() / "scored.csv").string() +
                              " >/dev/null 2>&1";
  const auto t0 = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return status == 0 ? seconds : -1.0;
}

int processors() { return static_cast<int>(std::max(std::thread::hardware_concurrency(), 2u)); }

// Runs the two ways of scoring once each per iteration, which comes first
// alternating, and sets the counters `names` (each way's mean seconds) and
// "ratio" (the first way's time over the second's). `way(k)` scores and
// gives its seconds, or a negative value when it failed.
template <typename Way>
void alternate(benchmark::State& state, const char* const (&names)[2], Way way) {
  if (!made().ok) {
    state.SkipWithError("the model could not be grown");
    return;
  }
  double seconds[2] = {};
  int first = 0;
  for (auto _ : state) {
    for (int step = 0; step < 2; ++step) {
      const int k = (first + step) % 2;
      const double s = way(k);
      if (s < 0) {
        state.SkipWithError("gxgrove score failed");
        return;
      }
      seconds[k] += s;
    }
    first ^= 1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = kRows;
  state.counters[names[0]] = seconds[0] / n;
  state.counters[names[1]] = seconds[1] / n;
  state.counters["ratio"] = seconds[0] / seconds[1];
}

void BM_ScoreWorkersAgainstOne(benchmark::State& state) {
  alternate(state, {"one_s", "workers_s"},
            [](int k) { return score_with(k == 0 ? 1 : processors(), made().code); });
  state.counters["workers"] = processors();
}
BENCHMARK(BM_ScoreWorkersAgainstOne)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ScoreFullAgainstRoundedValues(benchmark::State& state) {
  alternate(state, {"full_s", "rounded_s"},
            [](int k) { return score_with(processors(), k == 0 ? made().code : made().rounded_code); });
}
BENCHMARK(BM_ScoreFullAgainstRoundedValues)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ScoreAgainstBaseline(benchmark::State& state) {
  if (std::getenv("GX_SCORE_BASELINE") == nullptr) {
    state.SkipWithError("GX_SCORE_BASELINE names no other build's gxgrove");
    return;
  }
  if (made().ok && made().baseline_code.empty()) {
    state.SkipWithError("the baseline program could not grow the model");
    return;
  }
  alternate(state, {"now_s", "baseline_s"}, [](int k) {
    const Made& m = made();
    return k == 0 ? score_with(processors(), m.code) : score_with(processors(), m.baseline_code, m.baseline);
  });
}
BENCHMARK(BM_ScoreAgainstBaseline)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
