// Every result of a grown model written as files (the result tables with
// their descriptions, the node rules, the outline, the scoring code and the
// scored rows, and the data dump), as gxgrove run --out --data-dump writes
// them, against the limit of the
// host's CSV code alone: reading the same CSV file with the host's reader
// and writing all of it again with the host's CSV writer.
//
// The file: numbers.csv of tools/make_csv_bench_data.py in the folder
// GX_CSV_BENCH_DIR names (1,000,000 rows of a 0/1 target and 28 numbers);
// without it, a file of the same shape and 100,000 rows that the benchmark
// writes to a temporary folder. The model is grown once, with the program's
// default settings (an Entropy tree of depth 6, not pruned).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/numbers_csv.h"
#include "bench/paired_timing.h"
#include "bench/work_dir.h"
#include "host/csv.h"
#include "host/csv_writer.h"
#include "host/host.h"
#include "tests/support/grown_model.h"

namespace {

namespace fs = std::filesystem;

// The folder of the benchmark program (the build folder): the system's
// temporary folder may be a file system in memory, where forcing a file to
// the disk costs nothing.
fs::path program_dir() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::temp_directory_path() : program.parent_path();
}

// This process's folder for the files it writes, removed at exit.
const fs::path& work_dir() {
  static const gx::bench::WorkDir dir("gx_results_bench_", program_dir());
  return dir.path();
}

// The kind of file system that holds `dir`, for the benchmark's label.
std::string file_system(const fs::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return "an unknown file system";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x01021994: return "tmpfs (in memory: forcing files to the disk costs nothing there)";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "file system 0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

// The file of GX_CSV_BENCH_DIR, else one of 100,000 rows made here.
std::string data_file() {
  if (const char* d = std::getenv("GX_CSV_BENCH_DIR"); d != nullptr) {
    return (fs::path(d) / "numbers.csv").string();
  }
  const fs::path path = work_dir() / "numbers.csv";
  gx::bench::write_numbers_csv(path.string(), 100000);
  return path.string();
}

const std::string& data_path() {
  static const std::string path = data_file();
  return path;
}

// The limit: the file read by the host's reader and written again, every
// cell, by the host's CSV writer.
bool read_and_write(const fs::path& out) {
  host::CsvTable table;
  host::CsvError error;
  if (!host::read_csv_file(data_path(), table, error)) return false;
  std::vector<host::CsvCell> cells;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    host::CsvCell cell;
    cell.name = host::widen(table.header[c]);
    cell.offset = 8 * c;
    cells.push_back(std::move(cell));
  }
  const std::size_t width = 8 * cells.size();
  host::CsvFile file{host::CsvWriter(std::move(cells))};
  if (!file.open(out.string())) return false;
  constexpr std::int64_t kBatch = 4096;
  std::vector<double> rows(static_cast<std::size_t>(kBatch) * table.columns.size());
  for (std::int64_t first = 0; first < table.rows; first += kBatch) {
    const std::int64_t n = std::min(kBatch, table.rows - first);
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        rows[static_cast<std::size_t>(r) * table.columns.size() + c] = table.columns[c].number(first + r);
      }
    }
    if (!file.write_rows(reinterpret_cast<const std::uint8_t*>(rows.data()),
                         static_cast<std::size_t>(n), width)) {
      return false;
    }
  }
  return file.close();
}

// The model of the program's default settings over the file, grown once.
using GrownModel = gx::test::GrownModel;

void BM_AllResultsAgainstReadAndWrite(benchmark::State& state) {
  GrownModel model(data_path(), 0);
  if (!model.grown()) {
    state.SkipWithError("the model could not be grown");
    return;
  }
  const fs::path results = work_dir() / "results";
  const fs::path copy = work_dir() / "copy.csv";
  bool ok = true;
  gx::bench::paired(
      state, 1, [&] { ok = model.write(results, true, false) && ok; },
      [&] { ok = read_and_write(copy) && ok; });
  if (!ok) state.SkipWithError("a write failed");
  std::uintmax_t bytes = 0;
  std::error_code ignored;
  for (const auto& e : fs::recursive_directory_iterator(results, ignored)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  state.counters["result_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["copy_MB"] = static_cast<double>(fs::file_size(copy, ignored)) / 1e6;
  fs::remove_all(results, ignored);
  fs::remove(copy, ignored);
}
BENCHMARK(BM_AllResultsAgainstReadAndWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// The run's writing phase (--times: tables, code, scored, and the commit
// that makes the set the folder's) as the program does it, the whole set
// written beside the folder's earlier set, made durable, summed into its
// manifest and swapped in, against its limit: the same files written
// straight into the folder, each renamed over its earlier one as it
// completes (the program before it kept a folder's runs whole). Both write
// over an earlier set of their own, in the build folder (the label names its
// file system: on a tmpfs the syncs cost nothing and the ratio proves
// nothing). time_ratio is at most 1.05 on 10^6 rows.
void BM_WholeSetAgainstFileByFile(benchmark::State& state) {
  GrownModel model(data_path(), 0);
  if (!model.grown()) {
    state.SkipWithError("the model could not be grown");
    return;
  }
  const fs::path whole = work_dir() / "whole";
  const fs::path direct = work_dir() / "file_by_file";
  bool ok = model.write(whole, false, true) && model.write(direct, false, false);
  // Before each, the files written so far reach the disk (the file by
  // file writing leaves its on their way there, which would slow the next
  // set's syncs).
  const int fd = ::open(work_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  gx::bench::paired(
      state, 1, [&] { ok = model.write(whole, false, true) && ok; },
      [&] { ok = model.write(direct, false, false) && ok; }, [&] { ::syncfs(fd); });
  ::close(fd);
  if (!ok) state.SkipWithError("a write failed");
  std::error_code ignored;
  state.counters["scored_MB"] = static_cast<double>(fs::file_size(whole / "scored.csv", ignored)) / 1e6;
  state.SetLabel("written on " + file_system(work_dir()));
  fs::remove_all(whole, ignored);
  fs::remove_all(direct, ignored);
}
BENCHMARK(BM_WholeSetAgainstFileByFile)->Iterations(25)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
