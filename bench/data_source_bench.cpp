// The instance and create phases over the host's own data source, as the
// program runs them: a CSV table of 28 interval inputs and a 0/1 target
// (the shape of the peer benchmark's file, 200,000 rows), opened by an
// instance of 1 or 8 workers (the data component builds every variable's
// statistics), then create model (load, pack and bin every row) and its
// release. Limit: the same rows read through the same source by the same
// workers, each row's numbers copied into blocks of 1063 rows per column
// (what packing cannot do without), so that the ratio says how much the
// packing, the statistics and the bins cost on top of reading the rows.
// Counters: instance_ms (opening an instance: the statistics), create_ms,
// copy_ms (the limit) and create_over_copy, fastest of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/create_model.h"
#include "data/prepare.h"
#include "engine/instance.h"
#include "engine/model_list.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/variable_node.h"
#include "tests/support/memory_engine.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInputs = 28;
constexpr std::int64_t kRows = 200000;
constexpr std::size_t kRowsPerBlock = 1063;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The table, its variable nodes (x0 .. x27 interval, y class) and the ids
// of the inputs once an instance has numbered them.
struct Table {
  std::shared_ptr<host::CsvTable> table = std::make_shared<host::CsvTable>();
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;

  Table() {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1000.0, 1000.0);
    std::string text;
    for (int i = 0; i < kInputs; ++i) text += "x" + std::to_string(i) + ",";
    text += "y\n";
    char number[32];
    for (std::int64_t r = 0; r < kRows; ++r) {
      for (int i = 0; i < kInputs; ++i) {
        const int n = std::snprintf(number, sizeof number, "%.6f,", u(rng));
        text.append(number, static_cast<std::size_t>(n));
      }
      text += (rng() & 1u) != 0 ? "1\n" : "0\n";
    }
    host::CsvError error;
    if (!host::parse_csv(text, "bench", *table, error)) std::abort();
    for (const auto& c : table->columns) names.push_back(host::widen(c.name));
    nodes.assign(names.size(), gx::VariableNode{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      nodes[i].name = names[i].data();
      nodes[i].name_length = static_cast<std::int64_t>(names[i].size());
      nodes[i].level_kind = i + 1 == names.size() ? 1 : 0;  // the target y is a class
      nodes[i].index = -1;
      nodes[i].next = i + 1 < names.size() ? &nodes[i + 1] : nullptr;
    }
  }
};

Table& table() {
  static Table t;
  return t;
}

EngineMethods* open_instance(EngineInterface* engine, std::int32_t workers) {
  InstanceParams params{};
  params.grid_rank = -1;
  params.frequency_index = -1;
  params.requested_workers = workers;
  params.variable_lists[0] = table().nodes.data();
  return gx::create_engine_instance(engine, &params, nullptr);
}

// The limit: every worker reads its rows through the source and copies
// each row's numbers into per-column blocks.
void copy_rows(DataSource* source, std::int32_t workers) {
  std::vector<std::thread> threads;
  for (std::int32_t w = 0; w < workers; ++w) {
    threads.emplace_back([source, w] {
      std::vector<double> block(kInputs * kRowsPerBlock);
      std::size_t row = 0;
      for (std::int64_t received = 0;; ++received) {
        std::int32_t count = 0, status = 0;
        const auto* cells =
            static_cast<const DataCell*>(source->next_block(source, 0, received, w, &count, &status, 0));
        if (cells == nullptr || status == -1) break;
        if (row == kRowsPerBlock) {
          benchmark::DoNotOptimize(block.data());
          row = 0;
        }
        for (int i = 0; i < kInputs; ++i) {
          std::memcpy(&block[static_cast<std::size_t>(i) * kRowsPerBlock + row], cells[i].value, sizeof(double));
        }
        ++row;
      }
      benchmark::DoNotOptimize(block.data());
    });
  }
  for (auto& t : threads) t.join();
}

void BM_InstanceAndCreate(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  Table& t = table();
  gx::set_kernel(host::services());
  host::set_data_set(t.table);
  EngineInterface* engine = vqgx3(host::services(), nullptr);
  double best_instance = std::numeric_limits<double>::infinity();
  double best_create = best_instance;
  double best_copy = best_instance;
  for (auto _ : state) {
    auto t0 = Clock::now();
    EngineMethods* methods = open_instance(engine, workers);
    if (methods == nullptr || gx::prepare_inputs(methods) != 0) {
      state.SkipWithError("no instance");
      break;
    }
    best_instance = std::min(best_instance, ms_since(t0));
    std::vector<std::int32_t> inputs;
    for (int i = 0; i < kInputs; ++i) inputs.push_back(t.nodes[static_cast<std::size_t>(i)].index);
    gx::ModelParams params = test_support::MemoryEngine::model_params(t.nodes[kInputs].index, inputs);
    params.bins = 255;
    std::int32_t id = -1;
    t0 = Clock::now();
    const GxStatus s = gx::create_model(methods, &id, &params);
    best_create = std::min(best_create, ms_since(t0));
    if (s != GX_OK) {
      state.SkipWithError("create model failed");
      methods->destroy_engine_instance(&methods);
      break;
    }
    gx::delete_model(methods, id);
    t0 = Clock::now();
    copy_rows(methods->instance->data_source, workers);
    best_copy = std::min(best_copy, ms_since(t0));
    methods->destroy_engine_instance(&methods);
  }
  engine->destroy_engine_interface(engine);
  host::set_data_set(nullptr);
  state.counters["instance_ms"] = best_instance;
  state.counters["create_ms"] = best_create;
  state.counters["copy_ms"] = best_copy;
  state.counters["create_over_copy"] = best_create / best_copy;
}
BENCHMARK(BM_InstanceAndCreate)->Arg(1)->Arg(8)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
