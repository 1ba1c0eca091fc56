// Scoring into an output table: 10^6 rows of 28 inputs (14 interval, 14
// class; 10% of the values missing) through a full tree of depth 10 with
// two surrogate rules at every split, into an output writer that discards
// the rows.
//
// - BM_ScoreOneWorker: the operation with one worker against a plain loop
//   that calls next_block and score_one_row on the same rows (the cost of
//   the batches and events). Target: rate_ratio at least 0.5.
// - BM_ScoreEightWorkers: eight workers against one (every worker but the
//   first scores its rows ahead of its turn). Target: rate_ratio at least 3.
// - BM_CsvWriter: the CSV writer against formatting the same cells with
//   std::to_chars into a buffer. Target: rate_ratio at least 0.5.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/paired_timing.h"
#include "codegen/score_row.h"
#include "codegen/score_table.h"
#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "host/csv_writer.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "host/output_table.h"
#include "platform/engine.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"

namespace {

constexpr int kIntervalInputs = 14;
constexpr int kClassInputs = 14;  // the first 7 delivered as text, the rest as numbers
constexpr int kTextClasses = 7;
constexpr int kClassLevels = 5;
constexpr int kColumns = 1 + kIntervalInputs + kClassInputs;
constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kCreateRows = 4000;
constexpr std::int32_t kPatterns = 1 << 16;  // distinct rows, repeated
constexpr int kDepth = 10;
constexpr std::size_t kTextBytes = 8;  // the width of a text column of the instance

// The rows: kPatterns distinct rows held column by column; row r is
// pattern r mod kPatterns. Workers get contiguous ranges.
struct Patterns {
  std::vector<double> numbers;      // per column and pattern (class columns: the level)
  std::vector<std::int32_t> levels;  // per column and pattern (-1 for interval columns)
  std::vector<std::uint8_t> missing;
  std::vector<char> texts;  // text classes: kTextBytes per pattern

  Patterns() {
    const auto n = static_cast<std::size_t>(kColumns) * kPatterns;
    numbers.resize(n);
    levels.resize(n);
    missing.resize(n);
    texts.assign(static_cast<std::size_t>(kTextClasses) * kPatterns * kTextBytes, ' ');
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::uniform_int_distribution<int> level(0, kClassLevels - 1);
    std::bernoulli_distribution absent(0.1);
    for (std::int32_t p = 0; p < kPatterns; ++p) {
      for (int c = 0; c < kColumns; ++c) {
        const std::size_t at = index(c, p);
        const bool interval = c >= 1 && c <= kIntervalInputs;
        if (c == 0) {
          levels[at] = p % 2;
          numbers[at] = p % 2;
        } else if (interval) {
          levels[at] = -1;
          numbers[at] = u(rng);
          missing[at] = absent(rng) ? 1 : 0;
          if (missing[at] != 0) numbers[at] = gx::kMissing;
        } else {
          const int l = level(rng);
          levels[at] = l;
          numbers[at] = l;
          missing[at] = absent(rng) ? 1 : 0;
          const int t = c - 1 - kIntervalInputs;
          if (t < kTextClasses) {
            char* text = texts.data() + (static_cast<std::size_t>(t) * kPatterns + p) * kTextBytes;
            text[0] = static_cast<char>('A' + l);
          }
        }
      }
    }
  }
  static std::size_t index(int column, std::int32_t pattern) {
    return static_cast<std::size_t>(column) * kPatterns + static_cast<std::size_t>(pattern);
  }
};

// A data source over the patterns, one cell array per worker.
struct PatternSource : DataSource {
  const Patterns* patterns = nullptr;
  std::int64_t rows = 0;
  std::int32_t workers = 1;
  std::vector<const gx::VariableNode*> nodes;
  std::vector<std::vector<DataCell>> cells;

  static const void* next(DataSource* self, std::int64_t, std::int64_t received,
                          std::int32_t worker, std::int32_t* count, std::int32_t* status,
                          std::int64_t) {
    auto* s = static_cast<PatternSource*>(self);
    const std::int64_t first = s->rows * worker / s->workers;
    const std::int64_t end = s->rows * (worker + 1) / s->workers;
    if (received < 0 || first + received >= end) {
      *status = -1;
      return nullptr;
    }
    const auto p = static_cast<std::int32_t>((first + received) % kPatterns);
    DataCell* out = s->cells[static_cast<std::size_t>(worker)].data();
    const Patterns& d = *s->patterns;
    for (int c = 0; c < kColumns; ++c) {
      const std::size_t at = Patterns::index(c, p);
      const int t = c - 1 - kIntervalInputs;
      out[c].value = t >= 0 && t < kTextClasses
                         ? static_cast<const void*>(d.texts.data() +
                                                    (static_cast<std::size_t>(t) * kPatterns + p) * kTextBytes)
                         : static_cast<const void*>(&d.numbers[at]);
      out[c].level = d.levels[at];
      out[c].missing = d.missing[at];
    }
    *count = kColumns;
    *status = 0;
    return out;
  }
  static std::int64_t count(DataSource* self) { return static_cast<PatternSource*>(self)->rows; }
  static std::int32_t role(DataSource*, std::int64_t, std::int32_t) { return 0; }
  static void* view(DataSource*, std::int32_t* status) {
    *status = 0;
    return nullptr;
  }

  void attach(EngineInstance* instance, std::vector<const gx::VariableNode*> columns) {
    row_count = count;
    next_block = next;
    row_role = role;
    open_view = view;
    close = nullptr;
    row_place = nullptr;
    nodes = std::move(columns);
    workers = instance->worker_count;
    cells.assign(static_cast<std::size_t>(workers), std::vector<DataCell>(kColumns));
    for (auto& w : cells) {
      for (int c = 0; c < kColumns; ++c) w[static_cast<std::size_t>(c)].variable = nodes[static_cast<std::size_t>(c)];
    }
    instance->data_source = this;
  }
};

std::string name_of(int c) {
  if (c == 0) return "y";
  if (c <= kIntervalInputs) return "x" + std::to_string(c - 1);
  return "c" + std::to_string(c - 1 - kIntervalInputs);
}

// One instance with its model and the depth-10 tree.
struct ScoreSetup {
  ScoreSetup(const Patterns& patterns, std::int32_t workers) {
    std::vector<test_support::Column> columns;
    for (int c = 0; c < kColumns; ++c) {
      const bool text = c > kIntervalInputs && c - 1 - kIntervalInputs < kTextClasses;
      columns.push_back({name_of(c), c == 0 || c > kIntervalInputs ? 1u : 0u, text});
    }
    if (!engine.open(columns, test_support::MemoryEngine::local_params(workers))) std::abort();
    std::vector<const gx::VariableNode*> nodes;
    for (int c = 0; c < kColumns; ++c) nodes.push_back(engine.node(name_of(c)));
    std::vector<std::string> levels;
    for (int l = 0; l < kClassLevels; ++l) levels.push_back(std::string(1, static_cast<char>('A' + l)));
    engine.source->set_class_levels(engine.node("y"), {"A", "B"}, 2);
    for (int c = 1; c < kColumns; ++c) {
      gx::VariableNode* v = engine.node(name_of(c));
      if (c <= kIntervalInputs) {
        engine.source->set_interval_stats(v, 0, 100, 50, 10);
      } else {
        engine.source->set_class_levels(v, levels, 2);
      }
      if (c > 0) inputs.push_back(v->index);
    }
    source.patterns = &patterns;
    source.rows = kCreateRows;
    source.attach(engine.instance, nodes);
    if (gx::prepare_inputs(engine.methods) != GX_OK) std::abort();
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine.node("y")->index, inputs);
    if (gx::create_model(engine.methods, &model_id, &p) != GX_OK) std::abort();
    model = gx::find_model(engine.instance, model_id);
    source.rows = kRows;
    grow(model->trees[0]->root, 0);
  }

  // A full binary tree: interval and class splits by turns, each with an
  // interval and a class surrogate rule.
  void grow(gx::TreeNode* leaf, int depth) {
    if (depth == kDepth) {
      const double counts[] = {1.0 + depth, 2.0 + static_cast<double>(++leaves % 7)};
      leaf->train_sums = pooled(counts, 2);
      return;
    }
    const std::uint32_t r = rng();
    const int x = static_cast<int>(r % kIntervalInputs);
    const int c = kIntervalInputs + static_cast<int>((r >> 8) % kClassInputs);
    gx::TreeNode* split = nullptr;
    if (depth % 2 == 0) {
      const double cut[] = {20.0 + static_cast<double>((r >> 16) % 60)};
      split = gx::split_leaf_interval(leaf, {}, x, 0, cut);
    } else {
      const std::uint8_t level_map[] = {0, 1, 0, 1, 254};
      split = gx::split_leaf_nominal(leaf, {}, c, 2, level_map);
    }
    split->missing_child = 1;
    auto* rules = pooled<gx::SurrogateRule>(nullptr, 2);
    const int other_x = (x + 3) % kIntervalInputs;
    const int other_c = kIntervalInputs + (c + 5 - kIntervalInputs) % kClassInputs;
    rules[0] = {depth % 2 == 0 ? other_x : x, gx::SPLIT_INTERVAL, 1, 0, pooled(&kRuleCut, 1), nullptr, 0.8, 0.8};
    rules[1] = {other_c, gx::SPLIT_NOMINAL, kClassLevels, 0, pooled(kRuleMap, kClassLevels), nullptr, 0.7, 0.7};
    split->surrogates = rules;
    split->surrogate_count = 2;
    grow(split->children[0], depth + 1);
    grow(split->children[1], depth + 1);
  }

  // A copy of `n` values (zeros without them) from the instance pool, where
  // the model's release frees the counts and rules of its trees.
  template <typename T>
  T* pooled(const T* values, std::int64_t n) {
    T* copy = gx::pool_array<T>(engine.instance->pool, n, ALLOC_ZERO);
    if (copy == nullptr) std::abort();
    if (values != nullptr) std::memcpy(static_cast<void*>(copy), values, static_cast<std::size_t>(n) * sizeof(T));
    return copy;
  }

  GxStatus score() {
    return engine.methods->score_to_table(engine.methods, model_id);
  }

  static inline double kRuleCut = 50.0;
  static inline std::uint8_t kRuleMap[kClassLevels] = {1, 0, 1, 0, 1};
  test_support::MemoryEngine engine;
  PatternSource source;
  std::vector<std::int32_t> inputs;
  std::int32_t model_id = -1;
  gx::ModelContext* model = nullptr;
  std::mt19937 rng{41};
  std::int64_t leaves = 0;
};

// The rows of worker 0 read and scored in a plain loop: no batches, no
// events, no other thread.
struct PlainLoop {
  explicit PlainLoop(ScoreSetup& s) : setup(s) {
    // Target (a number), _Node_, _Leaf_, two P_ cells.
    for (int k = 0; k < 5; ++k) {
      gx::VariableNode v{};
      v.data_type = gx::COLUMN_TYPE_DOUBLE;
      v.width = 8;
      v.row_offset = 8 * k;
      columns.push_back(v);
    }
    for (const gx::VariableNode& v : columns) pointers.push_back(&v);
    gx::ModelContext& m = *s.model;
    layout = gx::score_row_layout(m, gx::tree_root(m.trees[0]->root), pointers, 1, 0, 0);
    buffer.resize(256 * 40);
  }
  std::int64_t run() {
    DataSource* source = &setup.source;
    gx::ModelContext& m = *setup.model;
    std::vector<std::int32_t> inputs(static_cast<std::size_t>(m.params.input_count));
    std::vector<std::int32_t> values(1);
    const std::uint32_t types[] = {gx::COLUMN_TYPE_DOUBLE};
    gx::ScoreColumnKeys keys;
    keys.inputs = {m.params.input_ids, inputs.size()};
    keys.target = m.params.target_index;
    keys.input_storage = {m.input_storage, inputs.size()};
    keys.value_types = types;
    gx::ScoreRowMap map;
    std::int64_t scored = 0;
    for (std::int64_t r = 0;; ++r) {
      std::int32_t count = 0;
      std::int32_t status = 0;
      const void* row = source->next_block(source, 0, r, 0, &count, &status, 0);
      if (row == nullptr) break;
      const std::span<const DataCell> cells(static_cast<const DataCell*>(row), static_cast<std::size_t>(count));
      if (map.last < 0) {
        std::int32_t last = -1;
        if (gx::map_score_columns(keys, cells, inputs, values, &last) != GX_OK) std::abort();
        map = {inputs, values, last};
      }
      if (gx::score_one_row(layout, map, cells, buffer.data() + (r % 256) * 40) != GX_OK) std::abort();
      ++scored;
    }
    benchmark::DoNotOptimize(buffer.data());
    return scored;
  }
  ScoreSetup& setup;
  std::vector<gx::VariableNode> columns;
  std::vector<const gx::VariableNode*> pointers;
  gx::ScoreRowLayout layout;
  std::vector<std::uint8_t> buffer;
};

struct Shared {
  Shared() {
    output = std::make_shared<host::RecordingOutput>(false);
    host::set_output_writer(output);
    one = std::make_unique<ScoreSetup>(patterns, 1);
    eight = std::make_unique<ScoreSetup>(patterns, 8);
  }
  Patterns patterns;
  std::shared_ptr<host::RecordingOutput> output;
  std::unique_ptr<ScoreSetup> one;
  std::unique_ptr<ScoreSetup> eight;
};

Shared& shared() {
  static Shared s;
  return s;
}

void BM_ScoreOneWorker(benchmark::State& state) {
  Shared& s = shared();
  PlainLoop loop(*s.one);
  gx::bench::paired(
      state, 1,
      [&] {
        if (s.one->score() != GX_OK) std::abort();
      },
      [&] { benchmark::DoNotOptimize(loop.run()); });
  state.counters["rows"] = static_cast<double>(kRows);
}
BENCHMARK(BM_ScoreOneWorker)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ScoreEightWorkers(benchmark::State& state) {
  Shared& s = shared();
  gx::bench::paired(
      state, 1,
      [&] {
        if (s.eight->score() != GX_OK) std::abort();
      },
      [&] {
        if (s.one->score() != GX_OK) std::abort();
      });
  state.counters["rows_written"] = static_cast<double>(s.output->row_count);
}
BENCHMARK(BM_ScoreEightWorkers)->Iterations(5)->Unit(benchmark::kMillisecond);

// The output rows of the one-worker setup's layout plus a text column:
// rows of a target text, two numbers and two P_ shares.
void BM_CsvWriter(benchmark::State& state) {
  constexpr int kNumbers = 4;
  constexpr std::size_t kWidth = 8 + 8 * kNumbers;
  constexpr std::int32_t kRowsPerPass = 10000;
  std::vector<host::CsvCell> cells = {{u"y", gx::COLUMN_TYPE_CHAR8, 0, 6}};
  for (int k = 0; k < kNumbers; ++k) {
    cells.push_back({u"n" + std::u16string(1, static_cast<char16_t>(u'0' + k)),
                     gx::COLUMN_TYPE_DOUBLE, 8 + 8 * static_cast<std::size_t>(k), 8});
  }
  std::vector<std::uint8_t> rows(kWidth * kRowsPerPass);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int32_t r = 0; r < kRowsPerPass; ++r) {
    std::uint8_t* row = rows.data() + kWidth * static_cast<std::size_t>(r);
    std::memcpy(row, r % 2 == 0 ? "yes   " : "no    ", 6);
    for (int k = 0; k < kNumbers; ++k) {
      const double x = k < 2 ? static_cast<double>(r % 97) : u(rng);
      std::memcpy(row + 8 + 8 * k, &x, 8);
    }
  }
  const host::CsvWriter writer(cells);
  std::vector<char> out(writer.max_record_bytes() * kRowsPerPass);
  gx::bench::paired(
      state, 1,
      [&] {
        char* at = out.data();
        for (std::int32_t r = 0; r < kRowsPerPass; ++r) {
          at = writer.write_row(rows.data() + kWidth * static_cast<std::size_t>(r), at);
        }
        benchmark::DoNotOptimize(at);
      },
      [&] {
        // The same cells by std::to_chars alone: the text copied, the
        // numbers formatted, separators between.
        char* at = out.data();
        char* const end = out.data() + out.size();
        for (std::int32_t r = 0; r < kRowsPerPass; ++r) {
          const std::uint8_t* row = rows.data() + kWidth * static_cast<std::size_t>(r);
          std::memcpy(at, row, 3);
          at += 3;
          for (int k = 0; k < kNumbers; ++k) {
            double x;
            std::memcpy(&x, row + 8 + 8 * k, 8);
            *at++ = ',';
            at = std::to_chars(at, end, x).ptr;
          }
          *at++ = '\r';
          *at++ = '\n';
        }
        benchmark::DoNotOptimize(at);
      });
}
BENCHMARK(BM_CsvWriter)->Iterations(200);

}  // namespace
