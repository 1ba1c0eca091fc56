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
#include "data/prepare.h"
#include "engine/model_list.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "platform/variable_node.h"
#include "tests/support/memory_engine.h"

namespace {

using Cell = host::MemorySource::Cell;

constexpr int kIntervalInputs = 20;
constexpr int kClassInputs = 30;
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
    // Column 0 the target y, then x0..x19, then c0..c29; all numeric cells.
    std::vector<test_support::Column> columns = {{"y", 1}};
    for (int i = 0; i < kIntervalInputs; ++i) columns.push_back({"x" + std::to_string(i), 0});
    for (int c = 0; c < kClassInputs; ++c) columns.push_back({"c" + std::to_string(c), 1});
    if (!engine.open(columns, test_support::MemoryEngine::local_params(1))) std::abort();
    methods = engine.methods;
    host::MemorySource* source = engine.source.get();
    source->set_class_levels(node("y"), level_texts(2));
    for (int i = 0; i < kIntervalInputs; ++i) {
      source->set_interval_stats(node("x" + std::to_string(i)), -100, 100, 0, 50);
    }
    for (int c = 0; c < kClassInputs; ++c) {
      source->set_class_levels(node("c" + std::to_string(c)), level_texts(class_levels(c)), 8);
    }
    if (gx::prepare_inputs(methods) != 0) std::abort();
    for (std::size_t i = 1; i < columns.size(); ++i) input_ids.push_back(node(columns[i].name)->index);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    for (std::int64_t r = 0; r < rows; ++r) {
      std::vector<Cell> cells;
      cells.reserve(columns.size());
      cells.push_back(Cell::lvl(static_cast<std::int32_t>(rng() & 1u), 0.0));
      for (int i = 0; i < kIntervalInputs; ++i) cells.push_back(Cell::num(u(rng)));
      for (int c = 0; c < kClassInputs; ++c) {
        const auto level = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(class_levels(c)));
        cells.push_back(Cell::lvl(level, static_cast<double>(level)));
      }
      source->add_row(0, std::move(cells));
    }
  }

  gx::VariableNode* node(const std::string& name) {
    gx::VariableNode* v = engine.node(name);
    if (v == nullptr) std::abort();
    return v;
  }

  gx::ModelParams params() {
    gx::ModelParams p = test_support::MemoryEngine::model_params(node("y")->index, input_ids);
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
  test_support::MemoryEngine engine;
  EngineMethods* methods = nullptr;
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
