// Slots whose rows the split search counts itself against the same slots
// counted into the workers' node tables: on random rows at several bin
// counts and row counts, class and interval targets, impurity and test
// criteria (with and without the Bonferroni adjustment), weights and
// missing values, every way of counting grows the same trees bit for bit
// (splits, cut points, worths, sums and predictions). And the choice
// between the two ways, as the growth makes it per slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "frame/worker_pool.h"
#include "grow/grow_pass.h"
#include "grow/node_stats.h"
#include "grow/pass_plan.h"
#include "grow/search_counts.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "tests/support/grow_harness.h"
#include "tests/support/memory_engine.h"
#include "tests/support/sanitized.h"

namespace search_counts_test {
namespace {

using Cell = host::MemorySource::Cell;

enum class Weights { none, whole, fractional };

struct Case {
  const char* name;
  bool interval = false;
  std::uint32_t criteria = gx::CRITERION_GINI;
  std::int32_t bins = 256;
  std::int32_t rows = 600;
  std::int32_t workers = 3;
  std::int32_t max_branches = 2;
  std::int32_t max_depth = 6;
  bool bonferroni = false;
  Weights weights = Weights::none;
  // Each numeric input is missing at about this share of the rows (and x4
  // at every row whose x0 is above 0.7).
  std::int32_t missing_percent = 0;
  double min_branch_weight = 1.0;
};

// Inputs: g (nominal, 6 levels), x0 to x2 (continuous, of different ranges
// and skew), x3 (two values), x4 (missing wherever x0 > 0.7), k (one value
// at every row). The target follows x0, x1 and g, with noise.
constexpr std::int32_t kNumeric = 6;
const char* const kNumericNames[kNumeric] = {"x0", "x1", "x2", "x3", "x4", "k"};

// Grows the model's trees on its instance's workers, counting as the rule
// says; false, with a failure, when the growth fails.
bool grow_counting(gx::ModelContext* m, EngineInstance* instance, gx::NodeCounting rule) {
  const gx::GrowProbe probe{nullptr, nullptr, rule};
  gx::ProbedGrowth growth{m, &probe};
  const GxStatus status = gx::post_barrier_task(m->instance, m->barrier, gx::grow_trees_probed_task, &growth);
  if (status != GX_OK) {
    ADD_FAILURE() << "grow: " << std::hex << status;
    return false;
  }
  grow_test::expect_task_state_clear(m, instance);
  return true;
}

class Growth {
 public:
  explicit Growth(const Case& c) : c_(c) { host::option_set_int("host.cpucount", 8); }
  ~Growth() {
    engine_.close();
    engine_.stop();
  }

  // The trees of a fresh model over the case's rows, grown counting as the
  // rule says; empty, with a failure, when the model cannot be made or grown.
  std::vector<std::uint64_t> grow(gx::NodeCounting rule, std::int32_t* leaves = nullptr) {
    gx::ModelContext* m = make();
    if (m == nullptr) {
      ADD_FAILURE() << "create model";
      return {};
    }
    if (!grow_counting(m, engine_.instance, rule)) return {};
    if (leaves != nullptr) {
      *leaves = 0;
      for (std::int32_t t = 0; t < m->tree_count; ++t) *leaves += gx::tree_leaf_count(grow_test::root_of(m, t));
    }
    return grow_test::dump_trees(m);
  }

 private:
  gx::ModelContext* make() {
    if (!opened_ && !open()) return nullptr;
    gx::free_all_models(engine_.instance);
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine_.node("y")->index, ids_);
    p.criteria = static_cast<std::int32_t>(c_.criteria);
    p.bins = c_.bins;
    p.max_branches = c_.max_branches;
    p.max_depth = c_.max_depth;
    p.bonferroni = c_.bonferroni ? 1 : 0;
    p.min_branch_weight = c_.min_branch_weight;
    p.significance = 0.5;
    p.exhaustive_limit = 5000;
    p.merge_limit = 5000;
    std::int32_t id = -1;
    if (gx::create_model(engine_.methods, &id, &p) != GX_OK) return nullptr;
    return engine_.instance->models;
  }

  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  double uniform() { return static_cast<double>(next()) / 16777216.0; }

  bool open() {
    std::vector<test_support::Column> columns = {{"y", c_.interval ? 0u : 1u}, {"g", 1}};
    for (const char* name : kNumericNames) columns.push_back({name, 0});
    if (c_.weights != Weights::none) columns.push_back({"w", 0, false, true});
    InstanceParams params = test_support::MemoryEngine::local_params(c_.workers);
    params.interval_target = c_.interval ? 1 : 0;
    if (!engine_.open(columns, params)) return false;
    host::MemorySource& mem = *engine_.source;
    if (c_.interval) {
      mem.set_interval_stats(engine_.node("y"), -50.0, 50.0, 0.0, 10.0);
    } else {
      mem.set_class_levels(engine_.node("y"), {"lo", "mid", "hi"});
    }
    mem.set_class_levels(engine_.node("g"), {"g0", "g1", "g2", "g3", "g4", "g5"});
    const double hi[kNumeric] = {1.0, 1000.0, 50.0, 2.0, 1.0, 4.0};
    const double lo[kNumeric] = {0.0, 0.0, -50.0, 1.0, 0.0, 3.0};
    for (std::int32_t q = 0; q < kNumeric; ++q) {
      mem.set_interval_stats(engine_.node(kNumericNames[q]), lo[q], hi[q], (lo[q] + hi[q]) / 2.0, 1.0);
    }
    if (c_.weights != Weights::none) mem.set_interval_stats(engine_.node("w"), 0.0, 8.0, 2.0, 1.0);
    if (gx::prepare_inputs(engine_.methods) != GX_OK) return false;
    for (std::int32_t i = 0; i < c_.rows; ++i) {
      const double x0 = uniform();
      const double x1 = 1000.0 * uniform() * uniform();  // most values small
      const double x2 = -50.0 + 100.0 * uniform();
      const double x3 = next() % 3 == 0 ? 2.0 : 1.0;
      const auto g = static_cast<std::int32_t>(next() % 6);
      const bool noise = next() % 10 == 0;
      const std::int32_t y = noise ? static_cast<std::int32_t>(next() % 3)
                                   : (x0 > 0.5 ? 1 : 0) + (g == 2 || x1 < 20.0 ? 1 : 0);
      // In eighths, so that plain sums would be exact too.
      const double v = std::round(8.0 * (30.0 * x0 + (g == 1 ? 10.0 : 0.0) - x1 / 50.0 + x2 / 10.0)) / 8.0;
      std::vector<Cell> cells = {c_.interval ? Cell::num(v) : Cell::lvl(y, y), Cell::lvl(g, g)};
      const double values[kNumeric] = {x0, x1, x2, x3, uniform(), 3.5};
      for (std::int32_t q = 0; q < kNumeric; ++q) {
        const bool all_missing = q == 4 && x0 > 0.7;
        const bool missing = q < 3 && static_cast<std::int32_t>(next() % 100) < c_.missing_percent;
        cells.push_back(all_missing || missing ? Cell::flagged() : Cell::num(values[q]));
      }
      if (c_.weights == Weights::whole) cells.push_back(Cell::num(static_cast<double>(1 + next() % 4)));
      if (c_.weights == Weights::fractional) cells.push_back(Cell::num(0.25 + 0.1 * static_cast<double>(next() % 30)));
      mem.add_row(i % c_.workers, cells);
    }
    ids_ = {engine_.node("g")->index};
    for (const char* name : kNumericNames) ids_.push_back(engine_.node(name)->index);
    opened_ = true;
    return true;
  }

  Case c_;
  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> ids_;
  bool opened_ = false;
  std::uint32_t state_ = 2024;
};

constexpr std::uint32_t kClassCriteria = gx::CRITERION_ENTROPY | gx::CRITERION_GINI |
                                         gx::CRITERION_FAST_CHAID | gx::CRITERION_IGR |
                                         gx::CRITERION_SIR | gx::CRITERION_CHI_SQUARE | gx::CRITERION_CHAID;
constexpr std::uint32_t kIntervalCriteria = gx::CRITERION_VARIANCE | gx::CRITERION_F_TEST | gx::CRITERION_CHAID;

class SearchOrTableCounts : public ::testing::TestWithParam<Case> {};

TEST_P(SearchOrTableCounts, WhetherTheSearchOrTheTablesCountTheRows) {
  const Case& c = GetParam();
  Growth g(c);
  std::int32_t leaves = 0;
  const auto tables = g.grow(gx::NodeCounting::in_tables, &leaves);
  ASSERT_FALSE(tables.empty());
  // Several splits in the trees, so that the comparison means something.
  EXPECT_GT(leaves, 2 * std::popcount(c.criteria)) << "too few splits to compare";
  EXPECT_EQ(g.grow(gx::NodeCounting::by_search), tables) << "every slot counted by the search";
  EXPECT_EQ(g.grow(gx::NodeCounting::by_cost), tables) << "each slot counted as its cost chooses";
}

// Under a sanitizer the forms of 65536 bins run at their fewest rows only,
// and the nodes of one row at 4096 bins: there their dense tables, not
// their rows, are what the sanitizer's time goes to, and the smaller forms
// take the same paths through the same code (the release build runs every
// form).
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const std::int32_t bins : {2, 10, 256, 4096, 65536}) {
    for (const std::int32_t rows : {60, 700}) {
      if (test_support::kSanitized && bins == 65536 && rows > 60) continue;
      out.push_back({.name = "class", .criteria = kClassCriteria, .bins = bins, .rows = rows, .bonferroni = rows > 100});
      out.push_back({.name = "interval", .interval = true, .criteria = kIntervalCriteria, .bins = bins, .rows = rows,
                     .bonferroni = rows < 100});
    }
  }
  const Case more[] = {
      {.name = "class_whole_weights_missing", .criteria = gx::CRITERION_GINI | gx::CRITERION_CHI_SQUARE,
       .bins = 4096, .bonferroni = true, .weights = Weights::whole, .missing_percent = 15},
      {.name = "class_fractional_weights_missing_three_branches",
       .criteria = gx::CRITERION_GINI | gx::CRITERION_CHI_SQUARE, .bins = 1024, .max_branches = 3,
       .bonferroni = true, .weights = Weights::fractional, .missing_percent = 15},
      {.name = "interval_fractional_weights_missing_three_branches", .interval = true,
       .criteria = kIntervalCriteria, .bins = 1024, .max_branches = 3, .bonferroni = true,
       .weights = Weights::fractional, .missing_percent = 15},
      {.name = "class_many_rows_few_bins_one_worker", .criteria = gx::CRITERION_GINI | gx::CRITERION_ENTROPY,
       .bins = 16, .rows = 5000, .workers = 1, .max_depth = 8},
      // Nodes of one row: no least branch weight, deep trees over few rows.
      {.name = "class_nodes_of_one_row", .criteria = gx::CRITERION_GINI | gx::CRITERION_CHI_SQUARE,
       .bins = 65536, .rows = 25, .max_depth = 12, .min_branch_weight = 0.0},
      {.name = "interval_nodes_of_one_row", .interval = true, .criteria = gx::CRITERION_VARIANCE,
       .bins = 65536, .rows = 25, .max_depth = 12, .min_branch_weight = 0.0},
      // Deep trees whose nodes hold a handful of rows in a few of many
      // bins, searched exhaustively (a node's few occupied bins made up to
      // three by empty ones), many of one occupied bin.
      {.name = "interval_deep_nodes_of_few_rows", .interval = true,
       .criteria = gx::CRITERION_VARIANCE | gx::CRITERION_F_TEST, .bins = 256, .rows = 400, .max_depth = 40,
       .bonferroni = true, .weights = Weights::whole, .missing_percent = 10, .min_branch_weight = 0.0},
      {.name = "class_deep_nodes_of_few_rows", .criteria = gx::CRITERION_GINI | gx::CRITERION_SIR,
       .bins = 256, .rows = 400, .max_depth = 40, .missing_percent = 10, .min_branch_weight = 0.0},
  };
  for (Case c : more) {
    if (test_support::kSanitized && c.rows < 60) c.bins = std::min(c.bins, 4096);
    out.push_back(c);
  }
  return out;
}

// Cases print by their names in test output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << ", " << c.bins << " bins, " << c.rows << " rows"; }

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(c.name) + "_bins" + std::to_string(c.bins) + "_rows" + std::to_string(c.rows);
}

INSTANTIATE_TEST_SUITE_P(Growth, SearchOrTableCounts, ::testing::ValuesIn(cases()), case_name);

// ---- more slots that prefer tables than tables ----

// A pass whose slots prefer the workers' tables outnumber the tables the
// pass plan gives (kSharedTableBytes over the workers): the slots beyond
// the tables are counted by the search, and the trees are those of every
// slot counted in tables. One worker, a class target of 16 levels, 40
// inputs of 1024 bins over 40,000 rows: a slot's table is 15.7 MB of the
// 25.2 MB shared, so one table for the pass's four slots. The root splits
// its rows in halves (x0 at 0.5, the one input the target follows), and
// the pass of its two children has two slots of about 20,000 rows each,
// more than a table's cost of some 16,400 (its level rows and cells over
// the inputs): both prefer a table.
constexpr std::int32_t kWideInputs = 40;
constexpr std::int32_t kWideRows = 40000;
constexpr std::int32_t kWideLevels = 16;
constexpr std::int32_t kWideBins = 1024;

// The rows of a wide growth: `inputs` inputs x0.. over `rows` rows shared
// out over `workers` workers, and a class target of kWideLevels levels
// that follows x0 (inputs uniform on [0, 1)), or an interval target that
// follows x0 and x1 (inputs whole numbers from 0 to 99).
struct WideRows {
  std::int32_t inputs;
  std::int32_t rows;
  std::int32_t workers;
  bool interval;
  std::int32_t bins;
  std::int32_t max_depth;
};

class WideGrowth {
 public:
  explicit WideGrowth(const WideRows& w) : w_(w) { host::option_set_int("host.cpucount", 8); }
  ~WideGrowth() {
    engine_.close();
    engine_.stop();
  }

  // A fresh model over the rows (null, with a failure, when it cannot be made).
  gx::ModelContext* make() {
    if (!opened_ && !open()) {
      ADD_FAILURE() << "open";
      return nullptr;
    }
    gx::free_all_models(engine_.instance);
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine_.node("y")->index, ids_);
    p.criteria = static_cast<std::int32_t>(w_.interval ? gx::CRITERION_VARIANCE : gx::CRITERION_GINI);
    p.bins = w_.bins;
    p.max_branches = 2;
    p.max_depth = w_.max_depth;
    std::int32_t id = -1;
    if (gx::create_model(engine_.methods, &id, &p) != GX_OK) {
      ADD_FAILURE() << "create model";
      return nullptr;
    }
    return engine_.instance->models;
  }

  // The trees grown counting as the rule says; empty, with a failure, when
  // they cannot be.
  std::vector<std::uint64_t> grow(gx::NodeCounting rule) {
    gx::ModelContext* m = make();
    if (m == nullptr || !grow_counting(m, engine_.instance, rule)) return {};
    return grow_test::dump_trees(m);
  }

 private:
  bool open() {
    std::vector<test_support::Column> columns = {{"y", w_.interval ? 0u : 1u}};
    for (std::int32_t q = 0; q < w_.inputs; ++q) columns.push_back({"x" + std::to_string(q), 0});
    InstanceParams params = test_support::MemoryEngine::local_params(w_.workers);
    params.interval_target = w_.interval ? 1 : 0;
    if (!engine_.open(columns, params)) return false;
    host::MemorySource& mem = *engine_.source;
    if (w_.interval) {
      mem.set_interval_stats(engine_.node("y"), 0.0, 10.0, 5.0, 3.0);
    } else {
      std::vector<std::string> levels;
      for (std::int32_t k = 0; k < kWideLevels; ++k) levels.push_back("c" + std::to_string(k));
      mem.set_class_levels(engine_.node("y"), levels);
    }
    const double top = w_.interval ? 99.0 : 1.0;
    for (std::int32_t q = 0; q < w_.inputs; ++q) {
      mem.set_interval_stats(engine_.node("x" + std::to_string(q)), 0.0, top, top / 2, top * 0.3);
    }
    if (gx::prepare_inputs(engine_.methods) != GX_OK) return false;
    std::uint32_t state = 89;
    const auto uniform = [&state] {
      state = state * 1664525u + 1013904223u;
      return static_cast<double>(state >> 8) / 16777216.0;
    };
    std::vector<Cell> cells(static_cast<std::size_t>(w_.inputs) + 1);
    for (std::int32_t i = 0; i < w_.rows; ++i) {
      std::vector<double> x(static_cast<std::size_t>(w_.inputs));
      for (double& v : x) v = w_.interval ? std::floor(100.0 * uniform()) : uniform();
      if (w_.interval) {
        cells[0] = Cell::num((x[0] < 50 ? 2.0 : 7.0) + (x[1] < 30 ? 1.0 : 0.0) + std::floor(4.0 * uniform()) / 4);
      } else {
        // Halves by x0, eight levels at random within each.
        const auto y = (x[0] > 0.5 ? 8 : 0) + static_cast<std::int32_t>(8.0 * uniform());
        cells[0] = Cell::lvl(y, y);
      }
      for (std::int32_t q = 0; q < w_.inputs; ++q) cells[static_cast<std::size_t>(q) + 1] = Cell::num(x[q]);
      mem.add_row(i % w_.workers, cells);
    }
    ids_.clear();
    for (std::int32_t q = 0; q < w_.inputs; ++q) ids_.push_back(engine_.node("x" + std::to_string(q))->index);
    opened_ = true;
    return true;
  }

  WideRows w_;
  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> ids_;
  bool opened_ = false;
};

TEST(CountingChoice, SlotsBeyondTheTablesAreCountedByTheSearch) {
  WideGrowth g({kWideInputs, kWideRows, 1, false, kWideBins, 3});
  const gx::ModelContext* m = g.make();
  ASSERT_NE(m, nullptr);
  const gx::PassPlan plan = gx::plan_pass(m, gx::PassProcess::local, gx::NodeCounting::by_cost);
  ASSERT_NE(plan.counting, gx::PassCounting::in_tables);
  EXPECT_EQ(plan.node_slots, 4);
  EXPECT_EQ(plan.table_slots, 1);
  // A node of about half the rows costs less in a table than by the search.
  const std::int64_t positions = gx::slot_positions(m);
  EXPECT_FALSE(gx::search_counts_cheaper({kWideRows / 2 - 1000, positions, gx::level_rows_between(m, 0, 0, positions),
                                          gx::input_level_rows(m, 0), 2, kWideLevels, 1, 1}));
  const auto tables = g.grow(gx::NodeCounting::in_tables);
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(g.grow(gx::NodeCounting::by_cost), tables);
}

// An interval target over many inputs of few rows: each worker's table of
// a slot (400 inputs of 65 bins, three child slots, four fixed-point sums)
// takes 5 MB, more than eight workers' share of the tables' memory. The
// search then counts every slot from its rows' lists, no worker holds a
// table, and the trees are those the tables grow, bit for bit.
constexpr std::int32_t kManyInputs = 400;
constexpr std::int32_t kFewRows = 300;
constexpr std::int32_t kWorkers = 8;

TEST(CountingChoice, WorkersHoldNoTablesWiderThanTheirShare) {
  WideGrowth g({kManyInputs, kFewRows, kWorkers, true, 64, 4});
  const gx::ModelContext* m = g.make();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->instance->worker_count, kWorkers);
  ASSERT_NE(m->fixed_scale.exact, 0);
  const gx::PassPlan plan = gx::plan_pass(m, gx::PassProcess::local, gx::NodeCounting::by_cost);
  EXPECT_EQ(plan.counting, gx::PassCounting::by_search);
  EXPECT_NE(plan.tables, gx::PassTables::per_slot);
  EXPECT_EQ(plan.table_slots, 0);
  // A process that does not merge the tables itself keeps them.
  const gx::PassPlan grid = gx::plan_pass(m, gx::PassProcess::grid_root, gx::NodeCounting::by_cost);
  EXPECT_EQ(grid.counting, gx::PassCounting::in_tables);
  EXPECT_EQ(grid.table_slots, grid.node_slots);
  const auto tables = g.grow(gx::NodeCounting::in_tables);
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(g.grow(gx::NodeCounting::by_cost), tables);
}

// A deep tree of an interval target (exact sums) over few inputs: the
// search counts the nodes of fewer rows than the bins, the workers' tables
// the others, and a pass takes no more nodes of many rows than there are
// tables (the rest wait for the next pass). The trees are those the tables
// grow, bit for bit.
TEST(CountingChoice, ExactSumsCountFewRowNodesByTheSearchAndManyRowNodesInTables) {
  WideGrowth g({6, 20000, 3, true, 64, 14});
  const gx::ModelContext* m = g.make();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->fixed_scale.exact, 0);
  const gx::PassPlan plan = gx::plan_pass(m, gx::PassProcess::local, gx::NodeCounting::by_cost);
  EXPECT_EQ(plan.counting, gx::PassCounting::by_search_few_rows);
  ASSERT_EQ(plan.splits, gx::PassSplits::several);
  EXPECT_EQ(plan.tables, gx::PassTables::placed_many_rows);
  EXPECT_LT(plan.many_row_slots, plan.node_slots);
  EXPECT_EQ(plan.table_slots, plan.many_row_slots);
  // Asked to count in the tables, every slot has one.
  const gx::PassPlan tabled = gx::plan_pass(m, gx::PassProcess::local, gx::NodeCounting::in_tables);
  EXPECT_EQ(tabled.counting, gx::PassCounting::in_tables);
  EXPECT_EQ(tabled.table_slots, tabled.node_slots);
  const auto tables = g.grow(gx::NodeCounting::in_tables);
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(g.grow(gx::NodeCounting::by_cost), tables);
  EXPECT_EQ(g.grow(gx::NodeCounting::by_search), tables);
}

// ---- the choice ----

gx::SlotCost cost(std::int64_t rows, std::int64_t widest, std::int64_t workers) {
  return {rows, 28, 28 * widest, widest, 2, 2, workers, 1};
}

TEST(CountingChoice, TheSearchCountsWhereTheRowsCostLessThanTheTables) {
  // 28 inputs of 65536 bins: a root of 10^5 rows costs far less than eight
  // tables of 3.7 million cells each.
  EXPECT_TRUE(gx::search_counts_cheaper(cost(100000, 65536, 8)));
  // 256 bins: the million rows of a root cost more than the tables, a deep
  // node's thousand less.
  EXPECT_FALSE(gx::search_counts_cheaper(cost(1000000, 256, 8)));
  EXPECT_TRUE(gx::search_counts_cheaper(cost(1000, 256, 8)));
  // Rows walked once for each run of positions: longer runs, fewer walks.
  gx::SlotCost runs = cost(20000, 256, 8);
  runs.run = 1;
  EXPECT_FALSE(gx::search_counts_cheaper(runs));
  runs.run = 14;
  EXPECT_TRUE(gx::search_counts_cheaper(runs));
}

TEST(CountingChoice, TheSearchMarksTheBinsOnlyWhereTheRowsAreFewer) {
  EXPECT_TRUE(gx::search_marks_rows(cost(100, 4096, 8)));
  EXPECT_FALSE(gx::search_marks_rows(cost(5000, 4096, 8)));
  EXPECT_FALSE(gx::search_marks_rows(cost(300, 256, 8)));
}

}  // namespace
}  // namespace search_counts_test
