// The CSV reader against std::from_chars alone over the same fields split
// beforehand; rows from the instance's data source against a loop reading
// the same cells straight from the columns.
#include <benchmark/benchmark.h>

#include <charconv>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/variable_node.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

std::string make_csv(int rows) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0, 1000);
  std::string text = "a,b,c,d,e\n";
  char buf[64];
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 5; ++c) {
      auto res = std::to_chars(buf, buf + sizeof buf, u(gen));
      text.append(buf, res.ptr);
      text.push_back(c == 4 ? '\n' : ',');
    }
  }
  return text;
}

void BM_CsvReader(benchmark::State& state) {
  const std::string text = make_csv(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    host::CsvTable table;
    host::CsvError error;
    benchmark::DoNotOptimize(host::parse_csv(text, "bench", table, error));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CsvReader)->Arg(100000);

void BM_FromCharsOnly(benchmark::State& state) {
  const std::string text = make_csv(static_cast<int>(state.range(0)));
  std::vector<std::pair<const char*, const char*>> fields;
  const char* start = text.data() + text.find('\n') + 1;
  for (const char* p = start; p < text.data() + text.size(); ++p) {
    if (*p == ',' || *p == '\n') {
      fields.emplace_back(start, p);
      start = p + 1;
    }
  }
  for (auto _ : state) {
    double sum = 0;
    for (const auto& [b, e] : fields) {
      double v = 0;
      std::from_chars(b, e, v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FromCharsOnly)->Arg(100000);

struct SourceFixture {
  std::shared_ptr<host::CsvTable> table = std::make_shared<host::CsvTable>();
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
  EngineInterface* engine = nullptr;
  EngineMethods* methods = nullptr;

  explicit SourceFixture(int workers) {
    gx::set_kernel(host::services());
    host::CsvError error;
    host::parse_csv(make_csv(200000), "bench", *table, error);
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
          for (const auto& c : table.columns) sum += c.numbers[static_cast<std::size_t>(r)];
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
