// The CSV reader against std::from_chars alone over the same number fields
// split beforehand (per field), on 1 to 8 workers; its shortcut for plain
// numbers against its general reading of every field; a file of doubles
// written in full (17 digits), and the shortcut's reading of its fields
// against std::from_chars; rows from the
// instance's data source against a loop reading the same cells straight
// from the columns.
//
// The files: numbers.csv and texts.csv of tools/make_csv_bench_data.py in
// the folder GX_CSV_BENCH_DIR names (1,000,000 rows); without it, files of
// the same shape and 100,000 rows that the benchmark writes to a temporary
// folder.
#include <benchmark/benchmark.h>

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "bench/numbers_csv.h"
#include "bench/paired_timing.h"
#include "host/csv.h"
#include "host/csv/field.h"
#include "host/csv/reader.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/variable_node.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

// The same shapes as the data-making script: a 0/1 target and 28 numbers
// of 9 significant digits (bench/numbers_csv.h); a 0/1 target and 10 texts
// of 5 to 40 characters.
void write_texts(const std::string& path, int rows) {
  std::mt19937_64 gen(11);
  const int sizes[] = {3, 10, 50, 200, 1000, 5000, 20000, 100000, 500000, 1000000};
  auto word = [&] {
    std::string w(5 + gen() % 36, 'a');
    for (char& c : w) c = static_cast<char>('a' + gen() % 26);
    return w;
  };
  std::vector<std::vector<std::string>> vocab;
  for (int v : sizes) {
    vocab.emplace_back();
    for (int i = 0; i < std::min(v, rows); ++i) vocab.back().push_back(word());
  }
  std::ofstream out(path, std::ios::binary);
  out << "y,t1,t2,t3,t4,t5,t6,t7,t8,t9,t10\n";
  for (int r = 0; r < rows; ++r) {
    out << (gen() % 10 < 3 ? "1" : "0");
    for (std::size_t k = 0; k < vocab.size(); ++k) {
      const auto& v = vocab[k];
      out << "," << (sizes[k] >= rows ? v[static_cast<std::size_t>(r) % v.size()] : v[gen() % v.size()]);
    }
    out << "\n";
  }
}

const std::string& data_file(const char* name) {
  static const std::string dir = [] {
    if (const char* d = std::getenv("GX_CSV_BENCH_DIR"); d != nullptr) return std::string(d);
    const auto tmp = std::filesystem::temp_directory_path() / "gx_csv_bench_small";
    std::filesystem::create_directories(tmp);
    if (!std::filesystem::exists(tmp / "numbers.csv")) gx::bench::write_numbers_csv((tmp / "numbers.csv").string(), 100000);
    if (!std::filesystem::exists(tmp / "texts.csv")) write_texts((tmp / "texts.csv").string(), 100000);
    return tmp.string();
  }();
  static std::string numbers = dir + "/numbers.csv";
  static std::string texts = dir + "/texts.csv";
  return std::string(name) == "numbers" ? numbers : texts;
}

std::int64_t count_fields(const host::CsvTable& t) {
  return t.rows * static_cast<std::int64_t>(t.header.size());
}

// The process's CPU time (every thread), in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Besides the time, the CPU time of all threads per read: on a machine that
// other work keeps busy the workers get fewer cores than they ask for, and
// the CPU time says what the read costs, apart from the cores it got.
void read_path(benchmark::State& state, const std::string& path) {
  host::CsvReadOptions options;
  options.workers = static_cast<std::int32_t>(state.range(0));
  std::int64_t fields = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    host::CsvTable table;
    host::CsvError error;
    if (!host::read_csv_file(path, options, table, error)) {
      state.SkipWithError(error.message.c_str());
      return;
    }
    fields = count_fields(table);
  }
  state.counters["cpu_ms_per_read"] =
      1e3 * (process_cpu_seconds() - cpu_start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * fields);
  state.counters["ns_per_field"] = benchmark::Counter(
      static_cast<double>(state.iterations() * fields), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void read_file(benchmark::State& state, const char* name) { read_path(state, data_file(name)); }

// Reads warm up first: the first read of a process, whose memory is new to
// it, can take twice as long as the next ones, and a read that takes over a
// second would otherwise be timed once, cold, beside warm reads of the other
// worker counts.
void BM_ReadNumbers(benchmark::State& state) { read_file(state, "numbers"); }
BENCHMARK(BM_ReadNumbers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->MinWarmUpTime(1.0)->Unit(benchmark::kMillisecond);

void BM_ReadTexts(benchmark::State& state) { read_file(state, "texts"); }
BENCHMARK(BM_ReadTexts)->Arg(1)->Arg(8)->UseRealTime()->MinWarmUpTime(1.0)->Unit(benchmark::kMillisecond);

// The limit of the conversion itself: std::from_chars over every number
// field of the first 200,000 rows, split beforehand.
void BM_FromCharsSplit(benchmark::State& state) {
  std::ifstream in(data_file("numbers"), std::ios::binary);
  std::string text, line;
  std::getline(in, line);
  for (int r = 0; r < 200000 && std::getline(in, line); ++r) text += line + "\n";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fields;
  std::size_t start = 0;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (text[p] == ',' || text[p] == '\n') {
      fields.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(p - start));
      start = p + 1;
    }
  }
  for (auto _ : state) {
    double sum = 0;
    for (const auto& [b, n] : fields) {
      double v = 0;
      std::from_chars(text.data() + b, text.data() + b + n, v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
  state.counters["ns_per_field"] =
      benchmark::Counter(static_cast<double>(state.iterations() * static_cast<std::int64_t>(fields.size())),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FromCharsSplit)->Unit(benchmark::kMillisecond);

// The reading of fields that are plain numbers against the general reading
// of every field (the way each field was read before the shortcut), over
// the same numbers file held in memory, so that the file's read and copy
// weigh on neither: alternating reads, the fastest of each kept
// (paired_timing.h). kernel_ns is the shortcut's read, limit_ns the general
// one's; rate_ratio is how many times faster the shortcut reads.
void BM_PlainNumbersAgainstGeneralReading(benchmark::State& state) {
  static const std::string text = [] {
    std::ifstream in(data_file("numbers"), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }();
  host::CsvReadOptions options;
  options.workers = static_cast<std::int32_t>(state.range(0));
  std::int64_t fields = 0;
  auto read = [&](bool shortcut) {
    host::CsvTable table;
    host::CsvError error;
    const bool ok = shortcut ? host::parse_csv(text, "numbers.csv", options, table, error)
                             : host::csv::parse_csv_general(text, "numbers.csv", options, table, error);
    if (!ok) state.SkipWithError(error.message.c_str());
    fields = count_fields(table);
  };
  gx::bench::paired(state, 1, [&] { read(true); }, [&] { read(false); });
  state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_PlainNumbersAgainstGeneralReading)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// A file of doubles written in full, as writers that keep every bit write
// them (17 significant digits, as in a table of simulated data saved from
// numpy or R): 10 normal inputs and a target, 100,000 rows, written once
// to a temporary folder.
const std::string& full_digits_file() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / "gx_csv_bench_small";
    std::filesystem::create_directories(dir);
    const auto file = dir / "full_digits.csv";
    if (!std::filesystem::exists(file)) {
      std::mt19937_64 gen(13);
      std::normal_distribution<double> normal;
      std::ofstream out(file, std::ios::binary);
      out << "x0,x1,x2,x3,x4,x5,x6,x7,x8,x9,y\n";
      char buf[64];
      for (int r = 0; r < 100000; ++r) {
        std::string line;
        for (int k = 0; k < 11; ++k) {
          std::snprintf(buf, sizeof buf, "%s%.17g", k == 0 ? "" : ",", normal(gen) * (k == 10 ? 3 : 1));
          line += buf;
        }
        out << line << "\n";
      }
    }
    return file.string();
  }();
  return path;
}

// The read of a file of doubles written in full, on 1 and 4 workers.
void BM_ReadFullDigits(benchmark::State& state) { read_path(state, full_digits_file()); }
BENCHMARK(BM_ReadFullDigits)->Arg(1)->Arg(4)->UseRealTime()->MinWarmUpTime(0.5)->Unit(benchmark::kMillisecond);

// The shortcut's reading of such fields, each from its start to its end,
// against std::from_chars over the same fields split beforehand (the
// conversion alone): kernel_ns and limit_ns are their times for all the
// fields of the first 20,000 rows, rate_ratio how many times faster the
// shortcut reads.
void BM_FullDigitsAgainstFromChars(benchmark::State& state) {
  std::ifstream in(full_digits_file(), std::ios::binary);
  std::string text, line;
  std::getline(in, line);
  for (int r = 0; r < 20000 && std::getline(in, line); ++r) text += line + "\n";
  // Room after the last field for the shortcut's loads.
  const std::size_t size = text.size();
  text += std::string(64, '\n');
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fields;
  std::size_t start = 0;
  for (std::size_t p = 0; p < size; ++p) {
    if (text[p] == ',' || text[p] == '\n') {
      fields.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(p - start));
      start = p + 1;
    }
  }
  const char* data = text.data();
  const char* end = data + text.size();
  gx::bench::paired(
      state, 1,
      [&] {
        double sum = 0;
        for (const auto& [b, n] : fields) {
          double v = 0;
          if (host::csv::read_plain_number(data, data + b, end, v) == nullptr) std::from_chars(data + b, data + b + n, v);
          sum += v;
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        double sum = 0;
        for (const auto& [b, n] : fields) {
          double v = 0;
          std::from_chars(data + b, data + b + n, v);
          sum += v;
        }
        benchmark::DoNotOptimize(sum);
      });
  state.counters["fields"] = static_cast<double>(fields.size());
}
BENCHMARK(BM_FullDigitsAgainstFromChars)->Unit(benchmark::kMillisecond);

struct SourceFixture {
  std::shared_ptr<host::CsvTable> table = std::make_shared<host::CsvTable>();
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
  EngineInterface* engine = nullptr;
  EngineMethods* methods = nullptr;

  explicit SourceFixture(int workers) {
    gx::set_kernel(host::services());
    host::CsvError error;
    host::CsvReadOptions options;
    options.workers = 4;
    host::read_csv_file(data_file("numbers"), options, *table, error);
    host::set_data_set(table);
    for (const auto& c : table->columns) names.push_back(host::widen(c.name));
    nodes.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      nodes[i].name = names[i].data();
      nodes[i].name_length = static_cast<std::int64_t>(names[i].size());
      nodes[i].index = -1;
      nodes[i].next = i + 1 < names.size() ? &nodes[i + 1] : nullptr;
    }
    engine = vqgx3(host::services(), nullptr);
    InstanceParams params{};
    params.grid_rank = -1;
    params.frequency_index = -1;
    params.requested_workers = workers;
    params.variable_lists[0] = nodes.data();
    methods = gx::create_engine_instance(engine, &params, nullptr);
  }
  ~SourceFixture() {
    if (methods != nullptr) methods->destroy_engine_instance(&methods);
    engine->destroy_engine_interface(engine);
    host::set_data_set(nullptr);
  }
};

void BM_NextBlock(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  SourceFixture f(workers);
  DataSource* source = f.methods->instance->data_source;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<double> sums(static_cast<std::size_t>(workers));
    for (std::int32_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        double sum = 0;
        std::int32_t columns = 0, status = 0;
        for (std::int64_t n = 0;; ++n) {
          const auto* cells = static_cast<const DataCell*>(
              source->next_block(source, 0, n, w, &columns, &status, 0));
          if (cells == nullptr) break;
          for (std::int32_t c = 0; c < columns; ++c) sum += *static_cast<const double*>(cells[c].value);
        }
        sums[static_cast<std::size_t>(w)] = sum;
      });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(state.iterations() * f.table->rows);
}
BENCHMARK(BM_NextBlock)->Arg(1)->Arg(4)->UseRealTime();

void BM_DirectColumns(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  SourceFixture f(workers);
  const host::CsvTable& table = *f.table;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<double> sums(static_cast<std::size_t>(workers));
    for (std::int32_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        double sum = 0;
        const std::int64_t first = table.rows * w / workers, end = table.rows * (w + 1) / workers;
        for (std::int64_t r = first; r < end; ++r) {
          for (const auto& c : table.columns) sum += c.number(r);
        }
        sums[static_cast<std::size_t>(w)] = sum;
      });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(state.iterations() * table.rows);
}
BENCHMARK(BM_DirectColumns)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
