// The grid against a local run of the same processors, through the program
// as a user runs it: `gxgrove run` with --grid 2 and half the processors'
// workers on each rank against one process with a worker per processor.
// Per iteration, in alternating order:
// - the grow phase of a depth-10 Gini tree, from the timing table (14) of
//   `--out DIR --tables --data-dump`: grow_local_s, grow_grid_s, grow_ratio (target at
//   most 1.5 on an 8-processor machine);
// - the whole command without --out (reading, start-up of the grid,
//   growth, the outline): whole_local_s, whole_grid_s, whole_ratio.
// The tables' run also carries the data dump (table 24) of the root's rows
// across the client link, two round trips a row: tables_grid_s tells it.
//
// The file: numbers.csv of tools/make_csv_bench_data.py in the folder
// GX_CSV_BENCH_DIR names (1,000,000 rows of a 0/1 target and 28 numbers);
// without it, a file of the same shape and 100,000 rows made here. Run it
// with --benchmark_repetitions=3 or more for medians; as root the grid needs
// OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/numbers_csv.h"
#include "bench/work_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This run's folder for the program's files, removed at exit.
const fs::path& work_dir() {
  static const gx::bench::WorkDir dir("gx_grid_grow_bench_");
  return dir.path();
}

const std::string& data_path() {
  static const std::string path = [] {
    if (const char* d = std::getenv("GX_CSV_BENCH_DIR"); d != nullptr) {
      return (fs::path(d) / "numbers.csv").string();
    }
    const fs::path made = work_dir() / "numbers.csv";
    gx::bench::write_numbers_csv(made.string(), 100000);
    return made.string();
  }();
  return path;
}

// Runs the program with the arguments; its wall time in seconds, or a
// negative value when it failed.
double run_program(const std::string& args) {
  const std::string command = std::string(GX_PROGRAM) + " run " + data_path() +
                              " --target y --class y --criterion gini --max-depth 10 " + args +
                              " >/dev/null 2>&1";
  const auto t0 = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return status == 0 ? seconds : -1.0;
}

// The grow phase's time in the timing table of a run's --out folder.
double grow_time(const fs::path& out) {
  std::ifstream in(out / "tables" / "14-timing.csv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Grow trees,")) return std::strtod(line.c_str() + 11, nullptr);
  }
  return -1.0;
}

struct Ways {
  std::string local;
  std::string grid;
};

Ways ways() {
  const unsigned processors = std::max(std::thread::hardware_concurrency(), 2u);
  return {"--workers " + std::to_string(processors),
          "--grid 2 --workers " + std::to_string(processors / 2)};
}

void BM_GridAgainstLocal(benchmark::State& state) {
  const Ways w = ways();
  double grow[2] = {}, whole[2] = {}, tables_grid = 0;
  int first = 0;
  for (auto _ : state) {
    for (int step = 0; step < 2; ++step) {
      const int way = (first + step) % 2;
      const std::string& args = way == 0 ? w.local : w.grid;
      const fs::path out = work_dir() / (way == 0 ? "local" : "grid");
      fs::remove_all(out);
      const double with_tables = run_program(args + " --out " + out.string() + " --tables --data-dump");
      const double g = grow_time(out);
      const double plain = run_program(args);
      if (with_tables < 0 || g < 0 || plain < 0) {
        state.SkipWithError(way == 0 ? "the local run failed" : "the grid run failed");
        return;
      }
      grow[way] += g;
      whole[way] += plain;
      if (way == 1) tables_grid += with_tables;
    }
    first ^= 1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["grow_local_s"] = grow[0] / n;
  state.counters["grow_grid_s"] = grow[1] / n;
  state.counters["grow_ratio"] = grow[1] / grow[0];
  state.counters["whole_local_s"] = whole[0] / n;
  state.counters["whole_grid_s"] = whole[1] / n;
  state.counters["whole_ratio"] = whole[1] / whole[0];
  state.counters["tables_grid_s"] = tables_grid / n;
}
BENCHMARK(BM_GridAgainstLocal)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
