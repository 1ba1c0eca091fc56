// Load and pack: create model over an in-memory data source (one worker, no
// validation or test role), against a plain copy of the same cells. Rows: 20
// interval inputs and 30 class inputs (10 of two levels, 10 of four, 10 of
// 200), a binary class target without a missing level, no weights, one tree.
// Target: create model within 4x of the plain copy in rows per second.
//
// Memory bound (written here, reported as `bound_bytes` beside the host
// pools' high-water mark `high_water_bytes`; target: within 1.25x):
//   bound = rows x P + setup blocks
//   P, packed bytes per row of a block without missing:
//       20 x 8 (doubles) + 10 x 1/8 (1 bit) + 10 x 2/8 (2 bits) + 10 x 1 (byte)
//     + 5 (node id and branch of the one tree)
//     + 20 x 1 (one-byte bin codes of the 20 interval inputs, 10 bins)
//     = 173.75 + 5 + 20 = 198.75 bytes.
//   setup blocks: before any row arrives the load makes two full blocks of
//     1063 rows (one without, one with missing) per worker, role and target
//     level: W x R x L x 2 x 1063 x Pm, with Pm = 207.5 the bytes per row of
//     a block with missing (2 bits for two levels, a byte for four levels)
//     plus its tree and bin columns. Here W = 1, R = 1, L = 2: 863,687.5 bytes.
// Everything else the model holds (input tables, one root, the chain arrays)
// is a few kilobytes and sits in the slack of the last, partly filled block
// of each chain, which the bound counts twice (its rows in rows x P, the
// block in the setup term).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/dictionary.h"
#include "data/prepare.h"
#include "data/variable_node.h"
#include "frame/instance.h"
#include "frame/kernel_ref.h"
#include "frame/model_list.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "host/memory_source.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

using Cell = host::MemorySource::Cell;

constexpr int kIntervalInputs = 20;
constexpr int kClassInputs = 30;
constexpr int kInputs = kIntervalInputs + kClassInputs;
constexpr int kRowsPerBlock = 1063;
constexpr double kPackedBytesPerRow = 198.75;
constexpr double kPackedBytesPerRowWithMissing = 207.5;

int class_levels(int c) { return c < 10 ? 2 : (c < 20 ? 4 : 200); }

std::vector<std::string> level_texts(int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back("L" + std::to_string(i));
  return texts;
}

// A prepared local instance whose one worker's rows lie in a memory source.
struct LoadSetup {
  explicit LoadSetup(std::int64_t rows) : row_count(rows) {
    gx::set_kernel(host::services());
    engine = vqgx3(host::services(), nullptr);
    // Column 0 the target y, then x0..x19, then c0..c29; all numeric cells.
    std::vector<std::string> names = {"y"};
    for (int i = 0; i < kIntervalInputs; ++i) names.push_back("x" + std::to_string(i));
    for (int c = 0; c < kClassInputs; ++c) names.push_back("c" + std::to_string(c));
    std::string header, first;
    for (std::size_t i = 0; i < names.size(); ++i) {
      header += (i ? "," : "") + names[i];
      first += (i ? ",1" : "1");
    }
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    if (!host::parse_csv(header + "\n" + first + "\n", "load.csv", *table, error)) std::abort();
    host::set_data_set(table);
    wide_names.reserve(names.size());
    list.assign(names.size(), gx::VariableNode{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      wide_names.emplace_back(names[i].begin(), names[i].end());
      list[i].level_kind = (i == 0 || i > kIntervalInputs) ? 1 : 0;
      list[i].index = -1;
      list[i].name = wide_names[i].data();
      list[i].name_length = static_cast<std::int64_t>(wide_names[i].size());
      list[i].next = i + 1 < names.size() ? &list[i + 1] : nullptr;
    }
    InstanceParams params{};
    params.grid_rank = -1;
    params.frequency_index = -1;
    params.requested_workers = 1;
    params.variable_lists[0] = list.data();
    methods = gx::create_engine_instance(engine, &params, nullptr);
    if (methods == nullptr) std::abort();
    EngineInstance* instance = methods->instance;
    instance->data_source->close(&instance->data_source);
    source = std::make_unique<host::MemorySource>(1);
    instance->data_source = source->source();
    std::vector<const gx::VariableNode*> columns;
    for (std::size_t i = 0; i < names.size(); ++i) columns.push_back(node(names[i]));
    source->set_columns(columns);
    source->set_class_levels(node("y"), level_texts(2));
    for (int i = 0; i < kIntervalInputs; ++i) {
      source->set_interval_stats(node("x" + std::to_string(i)), -100, 100, 0, 50);
    }
    for (int c = 0; c < kClassInputs; ++c) {
      source->set_class_levels(node("c" + std::to_string(c)), level_texts(class_levels(c)), 8);
    }
    if (gx::prepare_inputs(methods) != 0) std::abort();
    for (std::size_t i = 1; i < names.size(); ++i) input_ids.push_back(node(names[i])->index);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    for (std::int64_t r = 0; r < rows; ++r) {
      std::vector<Cell> cells;
      cells.reserve(names.size());
      cells.push_back(Cell::lvl(static_cast<std::int32_t>(rng() & 1u), 0.0));
      for (int i = 0; i < kIntervalInputs; ++i) cells.push_back(Cell::num(u(rng)));
      for (int c = 0; c < kClassInputs; ++c) {
        const auto level = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(class_levels(c)));
        cells.push_back(Cell::lvl(level, static_cast<double>(level)));
      }
      source->add_row(0, std::move(cells));
    }
  }
  ~LoadSetup() {
    methods->destroy_engine_instance(&methods);
    engine->destroy_engine_interface(engine);
    host::set_data_set(nullptr);
  }

  gx::VariableNode* node(const std::string& name) {
    const std::u16string wide(name.begin(), name.end());
    for (gx::VariableNode* v = methods->instance->dictionary->head; v != nullptr; v = v->next) {
      if (std::u16string(v->name, static_cast<std::size_t>(v->name_length)) == wide) return v;
    }
    std::abort();
  }

  gx::ModelParams params() {
    gx::ModelParams p{};
    p.max_depth = -1;
    p.max_branches = 2;
    p.bins = 10;
    p.target_index = node("y")->index;
    p.partition_index = -1;
    p.input_count = kInputs;
    p.input_ids = input_ids.data();
    p.criteria = 1;
    p.significance = 0.2;
    p.prune_value = 0.25;
    p.seed = 7;
    p.leaf_limit = -1;
    p.min_impurity = 1e-8;
    p.lift_depth = 0.1;
    p.missing_criterion = 5;
    p.rows_per_block = kRowsPerBlock;
    return p;
  }

  // Setup blocks: workers x roles x target levels x 2 blocks.
  static double bound_bytes(std::int64_t rows) {
    constexpr double kWorkers = 1, kRoles = 1, kTargetLevels = 2;
    return static_cast<double>(rows) * kPackedBytesPerRow +
           kWorkers * kRoles * kTargetLevels * kRowsPerBlock *
               (kPackedBytesPerRow + kPackedBytesPerRowWithMissing);
  }

  std::int64_t row_count;
  EngineInterface* engine = nullptr;
  EngineMethods* methods = nullptr;
  std::unique_ptr<host::MemorySource> source;
  std::vector<std::u16string> wide_names;
  std::vector<gx::VariableNode> list;
  std::vector<std::int32_t> input_ids;
};

void BM_LoadAndPack(benchmark::State& state) {
  LoadSetup setup(state.range(0));
  const gx::ModelParams params = setup.params();
  std::int64_t high_water = 0;
  for (auto _ : state) {
    host::reset_pool_high_water();
    const std::int64_t base = host::pool_bytes().live;
    std::int32_t id = -1;
    if (gx::create_model(setup.methods, &id, &params) != 0) {
      state.SkipWithError("create model failed");
      break;
    }
    high_water = std::max(high_water, host::pool_bytes().high_water - base);
    state.PauseTiming();
    gx::delete_model(setup.methods, id);
    state.ResumeTiming();
  }
  const double bound = LoadSetup::bound_bytes(setup.row_count);
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(setup.row_count) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["high_water_bytes"] = static_cast<double>(high_water);
  state.counters["bound_bytes"] = bound;
  state.counters["high_water_over_bound"] = static_cast<double>(high_water) / bound;
}
BENCHMARK(BM_LoadAndPack)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain copy: the same cells read from the same source, row by row, and
// as many bytes written as the packed columns take (each double as 8 bytes,
// each class level as one byte), column by column into blocks of 1063 rows.
void BM_PlainCopyCells(benchmark::State& state) {
  LoadSetup setup(state.range(0));
  DataSource* source = setup.methods->instance->data_source;
  std::vector<double> numbers(static_cast<std::size_t>(kIntervalInputs) * kRowsPerBlock);
  std::vector<std::uint8_t> levels(static_cast<std::size_t>(kClassInputs) * kRowsPerBlock);
  for (auto _ : state) {
    int row = 0;
    for (std::int64_t received = 0;; ++received) {
      std::int32_t count = 0;
      std::int32_t status = 0;
      const void* block = source->next_block(source, 0, received, 0, &count, &status, 0);
      if (block == nullptr || status == -1) break;
      const auto* cells = static_cast<const DataCell*>(block);
      if (row == kRowsPerBlock) {
        benchmark::ClobberMemory();
        row = 0;
      }
      for (int i = 0; i < kIntervalInputs; ++i) {
        std::memcpy(&numbers[static_cast<std::size_t>(i) * kRowsPerBlock + static_cast<std::size_t>(row)],
                    cells[1 + i].value, sizeof(double));
      }
      for (int c = 0; c < kClassInputs; ++c) {
        levels[static_cast<std::size_t>(c) * kRowsPerBlock + static_cast<std::size_t>(row)] =
            static_cast<std::uint8_t>(cells[1 + kIntervalInputs + c].level);
      }
      ++row;
    }
    benchmark::DoNotOptimize(numbers.data());
    benchmark::DoNotOptimize(levels.data());
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(setup.row_count) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainCopyCells)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
