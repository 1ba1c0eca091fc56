// The pass over rows loaded through create model, against a plain per-row
// recount of the source rows.
//
// A local instance reads random rows from an in-memory data source: a class
// target of 3 levels or an interval target; inputs of two, three, four, ten
// and 300 levels (every code that prepare inputs chooses for such counts)
// and two interval inputs binned by create model; about 15% missing cells;
// integer weights 0 to 4 and targets on a grid of eighths, so that every sum
// is exact and any order of addition gives the same bits; or weights and
// targets in tenths, whose sums in doubles would round by the order of the
// additions (an interval target, or such weights, makes the model's sums
// exact fixed-point numbers, and the tables then hold the exact sums
// rounded once). Slot 0 is the
// root leaf with the rows whose three-level input is missing outside the
// node; slot 1 is a three-way split on the ten-level input (level mod 3),
// its missing rows outside. The pass runs with 1, 3 and 8 workers, with
// large blocks, and with one worker as a one-process grid in both reduce
// forms; worker 0's tables must equal the recount exactly every time (within
// the recount's own rounding for tenths), and be the same bits every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "data/create_model.h"
#include "data/dictionary.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "frame/grid_ref.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "grow/grid_exchange.h"
#include "grow/node_kernels.h"
#include "grow/node_stats.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "platform/variable_node.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"

namespace node_stats_test {
namespace {

using Cell = host::MemorySource::Cell;

constexpr std::int32_t kInputs = 7;
constexpr std::int32_t kClassInputs = 5;
constexpr std::int32_t kLevelCounts[kClassInputs] = {2, 3, 4, 10, 300};
// Codes prepare inputs must choose for the inputs, in input order.
constexpr std::uint32_t kExpectedCodes[kInputs] = {
    gx::STORAGE_TWO_LEVELS, gx::STORAGE_THREE_LEVELS, gx::STORAGE_FOUR_LEVELS, gx::STORAGE_BYTE,
    gx::STORAGE_UINT16,     gx::STORAGE_DOUBLE,       gx::STORAGE_DOUBLE};
// The host's bin count; the model adds the bin of missing values (B = 9).
// Values are halves in [0, 8], so bin floor(8 x / 8) is exact.
constexpr std::int32_t kHostBins = 8;
constexpr std::int64_t kModelBins = kHostBins + 1;
constexpr double kLowest = 0.0;
constexpr double kHighest = 8.0;
constexpr std::int32_t kLeafInput = 1;   // three levels
constexpr std::int32_t kSplitInput = 3;  // ten levels, child level mod 3
constexpr std::int64_t kSplitBranches = 3;
constexpr double kSentinel = -99.0;

const char* const kColumnNames[] = {"y", "a2", "a3", "a4", "a10", "a300", "x1", "x2", "w"};
constexpr std::int32_t kColumns = 9;
constexpr std::int32_t kWeightColumn = 8;

// One source row, as the data source delivers it.
struct SourceRow {
  std::int32_t target_level = 0;
  double target = 0.0;
  bool target_missing = false;
  double weight = 1.0;
  std::array<std::int32_t, kInputs> level{};  // class inputs
  std::array<double, kInputs> number{};       // interval inputs
  std::array<bool, kInputs> missing{};
};

std::vector<SourceRow> random_rows(std::int32_t count, bool interval, std::uint32_t seed,
                                   bool tenths = false) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<SourceRow> rows(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    SourceRow& row = rows[static_cast<std::size_t>(i)];
    row.target_level = static_cast<std::int32_t>(gen() % 3);
    row.target = static_cast<double>(static_cast<int>(gen() % 81) - 40) / (tenths ? 10.0 : 8.0);
    row.target_missing = interval && unit(gen) < 0.03;
    row.weight = tenths ? static_cast<double>(gen() % 50) / 10.0 : static_cast<double>(gen() % 5);
    for (std::int32_t q = 0; q < kInputs; ++q) {
      row.missing[q] = unit(gen) < 0.15;
      if (q < kClassInputs) {
        row.level[q] = static_cast<std::int32_t>(gen() % static_cast<unsigned>(kLevelCounts[q]));
      } else {
        row.number[q] = static_cast<double>(gen() % 17) / 2.0;
      }
    }
    if (i < 2) {
      // The range ends of both interval inputs sit in rows that are loaded.
      row.target_missing = false;
      row.weight = 1.0;
      for (std::int32_t q = kClassInputs; q < kInputs; ++q) {
        row.missing[q] = false;
        row.number[q] = i == 0 ? kLowest : kHighest;
      }
    }
  }
  return rows;
}

// Rows that create model packs: a weight above 0 when weighted, a present
// target (rows without one go to the chain that create model drops).
bool row_is_loaded(const SourceRow& row, bool weighted) {
  return !row.target_missing && (!weighted || row.weight > 0.0);
}

// The branch byte a row gets in a slot.
std::uint8_t branch_of(const SourceRow& row, std::int32_t slot) {
  if (slot == 0) return row.missing[kLeafInput] ? gx::kRowNotInNode : 0;
  if (row.missing[kSplitInput]) return gx::kRowNotInNode;
  return static_cast<std::uint8_t>(row.level[kSplitInput] % 3);
}

std::int64_t level_rows_of(std::int32_t q) {
  return q < kClassInputs ? kLevelCounts[q] + 1 : kModelBins;
}

std::int64_t total_level_rows() {
  std::int64_t s = 0;
  for (std::int32_t q = 0; q < kInputs; ++q) s += level_rows_of(q);
  return s;
}

// The level row of an input's value: the level, the bin floor(x) capped at
// B - 2 (x in halves over [0, 8]), or the last row when missing.
std::int64_t level_row(const SourceRow& row, std::int32_t q) {
  const std::int64_t L = level_rows_of(q);
  if (row.missing[q]) return L - 1;
  if (q < kClassInputs) return row.level[q];
  return std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(row.number[q])), L - 2);
}

// The plain per-row recount of one slot with n branches.
std::vector<double> recount(const std::vector<SourceRow>& rows, bool interval, bool weighted,
                            std::int32_t slot, std::int64_t n) {
  const std::int64_t S = total_level_rows();
  const std::int64_t C = interval ? 4 : 3;
  std::vector<double> table(static_cast<std::size_t>(S * C * n), 0.0);
  for (const SourceRow& row : rows) {
    if (!row_is_loaded(row, weighted)) continue;
    const std::uint8_t b = branch_of(row, slot);
    if (b == gx::kRowNotInNode) continue;
    const double w = weighted ? row.weight : 1.0;
    std::int64_t M = 0;
    for (std::int32_t q = 0; q < kInputs; ++q) {
      const std::int64_t L = level_rows_of(q);
      const std::int64_t cell = b * L + level_row(row, q);
      if (interval) {
        double* m = &table[static_cast<std::size_t>((M * n + cell) * 4)];
        m[0] += w;
        m[1] += w * row.target;
        m[2] += w * row.target * row.target;
        m[3] += 1.0;
      } else {
        table[static_cast<std::size_t>((row.target_level * S + M) * n + cell)] += w;
      }
      M += L;
    }
  }
  return table;
}

// Exact equality of two tables, reported by the first differing cell
// rather than by printing thousands of numbers.
::testing::AssertionResult same_table(const std::vector<double>& got,
                                      const std::vector<double>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      if (differing++ == 0) first = i;
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " cells differ; first at " << first
                                       << ": " << got[first] << " != " << want[first];
}

// The same within the rounding of a recount in doubles (and of the exact
// sum's one rounding): a relative 1e-12 of the table's largest cell.
::testing::AssertionResult near_table(const std::vector<double>& got,
                                      const std::vector<double>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  double largest = 1.0;
  for (double v : want) largest = std::max(largest, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= 1e-12 * largest)) {
      return ::testing::AssertionFailure() << "cell " << i << ": " << got[i] << " != " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// How one run loads and counts.
struct RunSpec {
  const char* name;
  std::int32_t workers;
  std::int32_t rows_per_block;
  bool grid;
  std::int32_t reduce_mode;  // 0 reduce-all, 3 inputs dealt over ranks
};

struct RunResult {
  std::vector<double> leaf;
  std::vector<double> split;
};

struct AlignedFree {
  void operator()(double* p) const { std::free(p); }
};

struct PassTask {
  gx::ModelContext* model;
  gx::NodeStatsPass pass;
};

GxStatus run_pass_task(gx::WorkerRecord* worker, void* context) {
  const auto* t = static_cast<const PassTask*>(context);
  return gx::with_pass_exchange(t->model, worker->instance, [&](auto& exchange) {
    return gx::gather_node_tables(exchange, worker, t->model, t->pass);
  });
}

class CreateModelRecount : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {
 protected:
  void SetUp() override {
    host::reset_faults();
    host::option_set_int("host.cpucount", 8);
    ASSERT_TRUE(engine_.start());
  }

  void TearDown() override {
    close_instance();
    engine_.stop();
    gx::set_grid_comm(nullptr);
    host::reset_faults();
  }

  // A local instance over the nine columns whose rows come from a memory
  // source the test fills.
  void open_instance(std::int32_t workers, bool interval, bool weighted) {
    std::vector<test_support::Column> columns;
    for (std::int32_t c = 0; c < kColumns; ++c) {
      const bool class_column = (c == 0 && !interval) || (c >= 1 && c <= kClassInputs);
      columns.push_back({kColumnNames[c], class_column ? 1u : 0u});
    }
    InstanceParams params = test_support::MemoryEngine::local_params(workers);
    params.frequency_index = weighted ? kWeightColumn : -1;
    params.interval_target = interval ? 1 : 0;
    ASSERT_TRUE(engine_.open(columns, params));
    ASSERT_EQ(instance_->worker_count, workers);
  }

  void close_instance() {
    if (instance_ != nullptr) {
      instance_->params.grid_rank = -1;
      for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
        instance_->workers[w].node_tables = nullptr;
        instance_->workers[w].fixed_tables = nullptr;
      }
    }
    gx::set_grid_comm(nullptr);
    engine_.close();
    table_refs_.clear();
    tables_.clear();
    fixed_refs_.clear();
    fixed_.clear();
  }

  gx::VariableNode* node(const std::string& name) {
    gx::VariableNode* v = engine_.node(name);
    if (v == nullptr) ADD_FAILURE() << "no variable " << name;
    return v;
  }

  void describe_variables(bool interval) {
    if (interval) {
      mem_->set_interval_stats(node("y"), -5, 5, 0, 1);
    } else {
      mem_->set_class_levels(node("y"), {"c0", "c1", "c2"});
    }
    for (std::int32_t q = 0; q < kClassInputs; ++q) {
      std::vector<std::string> texts;
      for (std::int32_t k = 0; k < kLevelCounts[q]; ++k) texts.push_back("L" + std::to_string(k));
      mem_->set_class_levels(node(kColumnNames[q + 1]), texts, 8);
    }
    mem_->set_interval_stats(node("x1"), kLowest, kHighest, 4, 1);
    mem_->set_interval_stats(node("x2"), kLowest, kHighest, 4, 1);
    mem_->set_interval_stats(node("w"), 0, 4, 2, 1);
  }

  // The cells of a source row; missing cells take the several forms a data
  // source delivers (a missing flag, the missing pattern, a NaN).
  static std::vector<Cell> cells_of(const SourceRow& row, std::size_t i, bool interval) {
    std::vector<Cell> cells;
    if (interval) {
      cells.push_back(Cell::num(row.target_missing ? gx::kMissing : row.target));
    } else {
      cells.push_back(Cell::lvl(row.target_level, row.target_level));
    }
    for (std::int32_t q = 0; q < kInputs; ++q) {
      if (!row.missing[q]) {
        cells.push_back(q < kClassInputs ? Cell::lvl(row.level[q], row.level[q])
                                         : Cell::num(row.number[q]));
        continue;
      }
      switch ((i + static_cast<std::size_t>(q)) % 3) {
        case 0: cells.push_back(Cell::flagged()); break;
        case 1: cells.push_back(Cell::lvl(-1, gx::kMissing)); break;
        default: cells.push_back(Cell::lvl(-1, std::numeric_limits<double>::quiet_NaN())); break;
      }
    }
    cells.push_back(Cell::num(row.weight));
    return cells;
  }

  gx::ModelParams model_params(bool interval, const RunSpec& spec) {
    input_ids_.clear();
    for (std::int32_t q = 0; q < kInputs; ++q) input_ids_.push_back(node(kColumnNames[q + 1])->index);
    gx::ModelParams p = test_support::MemoryEngine::model_params(node("y")->index, input_ids_);
    p.max_branches = 4;
    p.bins = kHostBins;
    p.criteria = interval ? (128 | 256) : (1 | 32);  // two trees
    p.rows_per_block = spec.rows_per_block;
    p.reduce_mode = spec.reduce_mode;
    return p;
  }

  template <typename T>
  T* pool_array(std::int64_t count, T fill) {
    MemoryPool* pool = instance_->pool;
    auto* a = static_cast<T*>(pool->alloc(pool, static_cast<std::size_t>(count) * sizeof(T), 0));
    for (std::int64_t i = 0; a != nullptr && i < count; ++i) a[i] = fill;
    return a;
  }

  // Branch bytes of every training row, from its packed values.
  static void set_branches(gx::ModelContext* model, bool interval) {
    const std::int32_t first = interval ? 1 : 0;
    EngineInstance* instance = model->instance;
    for (std::int32_t w = 0; w < instance->worker_count; ++w) {
      for (std::int32_t k = 0; k < model->chains_per_worker; ++k) {
        for (gx::RowBlock* b = model->training_blocks[w][k]; b != nullptr; b = b->next) {
          ASSERT_GE(b->tree_count, 2);
          const gx::PackedColumn leaf_column = gx::packed_column(
              b, kLeafInput + first, model->input_storage[kLeafInput]);
          const gx::PackedColumn split_column = gx::packed_column(
              b, kSplitInput + first, model->input_storage[kSplitInput]);
          for (std::int32_t r = 0; r < b->row_count; ++r) {
            b->branches[0][r] = leaf_column.missing_at(r) ? gx::kRowNotInNode : 0;
            const std::int32_t level = split_column.level_at(r);
            b->branches[1][r] =
                level < 0 ? gx::kRowNotInNode : static_cast<std::uint8_t>(level % 3);
          }
        }
      }
    }
  }

  // Loads the rows through prepare inputs and create model, runs the pass
  // and returns worker 0's tables of both slots.
  void run(const RunSpec& spec, bool interval, bool weighted, const std::vector<SourceRow>& rows,
           RunResult* out) {
    open_instance(spec.workers, interval, weighted);
    describe_variables(interval);
    ASSERT_EQ(gx::prepare_inputs(methods_), GX_OK);
    if (weighted) {
      ASSERT_EQ(instance_->frequency_variable, node("w"));
    } else {
      ASSERT_EQ(instance_->frequency_variable, nullptr);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      mem_->add_row(static_cast<std::int32_t>(i % static_cast<std::size_t>(spec.workers)),
                    cells_of(rows[i], i, interval));
    }
    const gx::ModelParams params = model_params(interval, spec);
    std::int32_t id = -1;
    ASSERT_EQ(gx::create_model(methods_, &id, &params), GX_OK);
    gx::ModelContext* model = instance_->models;
    ASSERT_NE(model, nullptr);

    // What the model must look like for the recount to apply.
    ASSERT_EQ(model->tree_count, 2);
    ASSERT_EQ(model->tree_input, nullptr);
    ASSERT_EQ(model->params.bins, kModelBins);
    ASSERT_EQ(model->target_level_count, interval ? -1 : 3);
    ASSERT_EQ(model->chains_per_worker, interval ? 1 : 3);
    for (std::int32_t q = 0; q < kInputs; ++q) {
      SCOPED_TRACE(q);
      ASSERT_EQ(model->input_storage[q], kExpectedCodes[q]);
      ASSERT_EQ(model->input_unusable[q], 0);
      if (q < kClassInputs) {
        ASSERT_EQ(model->input_levels[q], level_rows_of(q));
      }
    }
    for (std::int32_t q = kClassInputs; q < kInputs; ++q) {
      ASSERT_EQ(model->input_stats[4 * q], kLowest);
      ASSERT_EQ(model->input_stats[4 * q + 1], kHighest);
    }
    std::int64_t loaded = 0;
    for (const SourceRow& row : rows) loaded += row_is_loaded(row, weighted) ? 1 : 0;
    ASSERT_EQ(model->counts[0], loaded);
    std::int64_t blocks = 0, binned = 0, with_missing = 0;
    for (std::int32_t w = 0; w < spec.workers; ++w) {
      for (std::int32_t k = 0; k < model->chains_per_worker; ++k) {
        for (const gx::RowBlock* b = model->training_blocks[w][k]; b != nullptr; b = b->next) {
          ++blocks;
          binned += b->bin_width == 1 ? 1 : 0;
          with_missing += b->missing_kind == gx::BLOCK_WITH_MISSING ? 1 : 0;
        }
      }
    }
    ASSERT_EQ(binned, blocks);  // every block counts by bin codes
    ASSERT_GT(with_missing, 0);
    ASSERT_LT(with_missing, blocks);

    set_branches(model, interval);
    if (HasFatalFailure()) return;

    // The slots: the root leaf, and the root of the second tree split three ways.
    gx::TreeNode* leaf = model->trees[0]->root;
    std::uint8_t map[10];
    for (std::uint8_t l = 0; l < 10; ++l) map[l] = static_cast<std::uint8_t>(l % 3);
    gx::TreeNode* split =
        gx::split_leaf_nominal(model->trees[1]->root, {}, kSplitInput, kSplitBranches, map);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(split->child_count, kSplitBranches);

    // Tables: per worker and slot, 64-byte aligned, room for the largest
    // split, filled with a sentinel.
    const std::int64_t S = total_level_rows();
    const std::int64_t C = interval ? 4 : 3;
    const std::int64_t room = S * C * (model->params.max_branches + 1);
    table_refs_.assign(static_cast<std::size_t>(spec.workers), {});
    for (std::int32_t w = 0; w < spec.workers; ++w) {
      for (std::int32_t s = 0; s < 2; ++s) {
        const std::size_t bytes = (static_cast<std::size_t>(room) * 8 + 63) / 64 * 64;
        auto* t = static_cast<double*>(std::aligned_alloc(64, bytes));
        ASSERT_NE(t, nullptr);
        for (std::int64_t i = 0; i < room; ++i) t[i] = kSentinel;
        tables_.emplace_back(t);
        table_refs_[w].push_back(t);
      }
      instance_->workers[w].node_tables = table_refs_[w].data();
      // A model whose sums are exact (an interval target) counts into
      // fixed-point tables, as the growth task makes them.
      if (model->fixed_scale.exact == 0) continue;
      fixed_refs_.emplace_back();
      for (std::int32_t s = 0; s < 2; ++s) {
        fixed_.emplace_back(static_cast<std::size_t>(room));
        fixed_refs_.back().push_back(fixed_.back().data());
      }
      instance_->workers[w].fixed_tables = fixed_refs_.back().data();
    }
    model->search_ranges = pool_array<std::int32_t>(4, -7);
    model->gather_counts = pool_array<std::int32_t>(1, -7);
    model->gather_offsets = pool_array<std::int32_t>(1, -7);
    ASSERT_NE(model->search_ranges, nullptr);
    ASSERT_NE(model->gather_counts, nullptr);
    ASSERT_NE(model->gather_offsets, nullptr);

    if (spec.grid) {
      gx::set_grid_comm(host::local_grid());
      instance_->params.grid_rank = 0;
    }
    const std::int32_t done[2] = {0, 0};
    const std::int64_t level_rows[2] = {S, S};
    gx::TreeNode* const nodes[2] = {leaf, split};
    PassTask task{model, {done, level_rows, nodes}};
    EXPECT_EQ(gx::post_barrier_task(instance_, model->barrier, &run_pass_task, &task), GX_OK);
    instance_->params.grid_rank = -1;
    gx::set_grid_comm(nullptr);

    const double* t0 = table_refs_[0][0];
    const double* t1 = table_refs_[0][1];
    out->leaf.assign(t0, t0 + S * C);
    out->split.assign(t1, t1 + S * C * kSplitBranches);
    // Nothing past S x C x n is written.
    EXPECT_EQ(t0[S * C], kSentinel);
    EXPECT_EQ(t1[S * C * kSplitBranches], kSentinel);
    // Every slot searches all inputs: the whole table is here.
    for (std::int32_t s = 0; s < 2; ++s) {
      EXPECT_EQ(model->search_ranges[2 * s], 0);
      EXPECT_EQ(model->search_ranges[2 * s + 1], kInputs);
    }
    if (spec.grid && spec.reduce_mode == 3) {
      // One rank holds every position: the root gathers 7 x n from 0.
      EXPECT_EQ(model->reduce_all, 0);
      EXPECT_EQ(model->gather_counts[0], kInputs * kSplitBranches);
      EXPECT_EQ(model->gather_offsets[0], 0);
    } else {
      EXPECT_EQ(model->reduce_all, 1);
    }
    close_instance();
  }

  test_support::MemoryEngine engine_;
  EngineMethods*& methods_ = engine_.methods;
  EngineInstance*& instance_ = engine_.instance;
  std::unique_ptr<host::MemorySource>& mem_ = engine_.source;
  std::vector<std::int32_t> input_ids_;
  std::vector<std::unique_ptr<double, AlignedFree>> tables_;
  std::vector<std::vector<double*>> table_refs_;
  std::vector<std::vector<gx::FixedCell>> fixed_;
  std::vector<std::vector<gx::FixedCell*>> fixed_refs_;
};

TEST_P(CreateModelRecount, WorkerZeroHoldsThePlainRecountForEveryWorkerCountAndTheGrid) {
  const auto [interval, weighted, tenths] = GetParam();
  const auto rows = random_rows(tenths ? 4000 : 12000, interval, interval ? 29u : 31u, tenths);
  const auto want_leaf = recount(rows, interval, weighted, 0, 1);
  const auto want_split = recount(rows, interval, weighted, 1, kSplitBranches);
  // The recount is not trivially small: each branch holds rows.
  double total = 0.0;
  for (double v : want_split) total += v;
  EXPECT_GT(total, tenths ? 1500.0 : 5000.0);

  const RunSpec runs[] = {
      {"1 worker", 1, 97, false, 0},
      {"3 workers", 3, 97, false, 0},
      {"8 workers", 8, 97, false, 0},
      {"1 worker, blocks above the active-row chunk", 1, 9000, false, 0},
      {"one-process grid, reduce-all", 1, 97, true, 0},
      {"one-process grid, inputs dealt", 1, 97, true, 3},
  };
  std::vector<RunResult> results;
  for (const RunSpec& spec : runs) {
    SCOPED_TRACE(spec.name);
    RunResult r;
    run(spec, interval, weighted, rows, &r);
    if (HasFatalFailure()) return;
    if (tenths) {
      EXPECT_TRUE(near_table(r.leaf, want_leaf));
      EXPECT_TRUE(near_table(r.split, want_split));
    } else {
      EXPECT_TRUE(same_table(r.leaf, want_leaf));
      EXPECT_TRUE(same_table(r.split, want_split));
    }
    results.push_back(std::move(r));
  }
  // Bit for bit the same tables whatever the worker count or grid.
  for (std::size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE(runs[i].name);
    ASSERT_EQ(results[i].leaf.size(), results[0].leaf.size());
    ASSERT_EQ(results[i].split.size(), results[0].split.size());
    EXPECT_EQ(std::memcmp(results[i].leaf.data(), results[0].leaf.data(),
                          results[0].leaf.size() * sizeof(double)),
              0);
    EXPECT_EQ(std::memcmp(results[i].split.data(), results[0].split.data(),
                          results[0].split.size() * sizeof(double)),
              0);
  }
}

// Tenths only where they make the sums exact fixed-point numbers: rows
// that count 1 sum exactly in doubles anyway.
INSTANTIATE_TEST_SUITE_P(Targets, CreateModelRecount,
                         ::testing::Values(std::tuple{false, false, false}, std::tuple{false, true, false},
                                           std::tuple{true, false, false}, std::tuple{true, true, false},
                                           std::tuple{false, true, true}, std::tuple{true, false, true},
                                           std::tuple{true, true, true}),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Interval" : "Class") +
                                  (std::get<1>(info.param) ? "Weighted" : "Unweighted") +
                                  (std::get<2>(info.param) ? "InTenths" : "");
                         });

}  // namespace
}  // namespace node_stats_test
