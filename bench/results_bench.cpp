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

#include "app/results.h"
#include "app/run_settings.h"
#include "bench/numbers_csv.h"
#include "bench/work_dir.h"
#include "bench/paired_timing.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/csv_writer.h"
#include "host/family.h"
#include "host/host.h"
#include "host/result_files.h"
#include "platform/engine.h"
#include "platform/model_params.h"
#include "platform/variable_node.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

namespace fs = std::filesystem;

// This process's folder for the files it writes, removed at exit.
const fs::path& work_dir() {
  static const gx::bench::WorkDir dir("gx_results_bench_");
  return dir.path();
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
class GrownModel {
 public:
  GrownModel() {
    gx::set_kernel(host::services());
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    if (!host::read_csv_file(data_path(), *table, error)) return;
    host::set_data_set(table);
    for (const std::string& name : table->header) names_.push_back(host::widen(name));
    nodes_.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      nodes_[i].name = names_[i].data();
      nodes_[i].name_length = static_cast<std::int64_t>(names_[i].size());
      nodes_[i].level_kind = i == 0 ? gx::LEVEL_KIND_CLASS : gx::LEVEL_KIND_INTERVAL;
      nodes_[i].type = gx::ROLE_INPUT;
      nodes_[i].index = -1;
      nodes_[i].next = i + 1 < names_.size() ? &nodes_[i + 1] : nullptr;
    }
    journal_ = host::create_recording_journal("results_bench");
    engine_ = vqgx3(host::services(), journal_);
    InstanceParams params{};
    params.grid_rank = -1;
    params.frequency_index = -1;
    params.variable_lists[0] = nodes_.data();
    params.options = 4;  // the trees as grown, as gxgrove run keeps them without pruning
    methods_ = engine_->create_engine_instance(engine_, &params, journal_);
    if (methods_ == nullptr) return;
    app::Settings settings;
    app::settle_defaults(settings, false);
    app::ModelArrays arrays;
    const gx::ModelParams p = app::model_params(settings, nodes_, arrays, false, 0.0);
    grown_ = methods_->prepare_inputs(methods_) == GX_OK &&
             methods_->create_model(methods_, &model_id_, &p) == GX_OK &&
             methods_->grow_and_prune(methods_, model_id_) == GX_OK;
  }
  ~GrownModel() {
    if (methods_ != nullptr) methods_->destroy_engine_instance(&methods_);
    if (engine_ != nullptr) engine_->destroy_engine_interface(engine_);
    if (journal_ != nullptr) journal_->close(journal_);
    host::set_data_set(nullptr);
  }
  GrownModel(const GrownModel&) = delete;
  GrownModel& operator=(const GrownModel&) = delete;

  bool grown() const { return grown_; }

  // Every result into `dir`, the program's lines about them kept off the
  // benchmark's output.
  bool write_all(const fs::path& dir) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    app::ResultChoice choice;
    choice.dir = dir.string();
    choice.data_dump = true;
    app::WrittenFiles written;
    const bool done = app::write_results(methods_, model_id_, nodes_, choice, written);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return done;
  }

 private:
  std::vector<std::u16string> names_;
  std::vector<gx::VariableNode> nodes_;
  Journal* journal_ = nullptr;
  EngineInterface* engine_ = nullptr;
  EngineMethods* methods_ = nullptr;
  std::int32_t model_id_ = -1;
  bool grown_ = false;
};

void BM_AllResultsAgainstReadAndWrite(benchmark::State& state) {
  GrownModel model;
  if (!model.grown()) {
    state.SkipWithError("the model could not be grown");
    return;
  }
  const fs::path results = work_dir() / "results";
  const fs::path copy = work_dir() / "copy.csv";
  bool ok = true;
  gx::bench::paired(
      state, 1, [&] { ok = model.write_all(results) && ok; },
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

}  // namespace
