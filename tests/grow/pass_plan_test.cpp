// The plan of a growth task as its probe sees it: every worker reports the
// same plan once it is settled after the first meeting, and each dimension
// takes the form the model and the process call for: a class target grown
// alone splits several leaves a pass and replays its history; an interval
// target with surrogate rules makes them between the routings, one split
// per tree, without kept counts (the grid processes' plans are read in
// grow_grid_test.cpp). Settling narrows only what the workers' rows do not
// allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "grow/grow_pass.h"
#include "grow/node_stats.h"
#include "grow/pass_plan.h"
#include "tests/support/grow_harness.h"

namespace grow_test {
namespace {

using Words = std::map<std::string, std::string>;

// The plan's line, read back as its name=form words.
Words words_of(const gx::PassPlan& plan) {
  std::array<char, 512> line{};
  const std::size_t n = gx::print_plan(plan, line);
  std::istringstream in(std::string(line.data(), n));
  Words out;
  for (std::string word; in >> word;) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// Each worker's reports, from its own thread into its own place.
struct PlanReports {
  std::vector<std::vector<Words>> by_worker;
};

void record_plan(void* context, std::int32_t worker, const gx::PassPlan& plan) {
  static_cast<PlanReports*>(context)->by_worker[static_cast<std::size_t>(worker)].push_back(words_of(plan));
}

// Grows the case through the probed task and returns worker 0's report,
// checking that every worker reported once and the same plan.
Words reported_plan(GrowHarness& h, gx::ModelContext* m, GxStatus& status) {
  PlanReports reports;
  reports.by_worker.resize(static_cast<std::size_t>(h.instance()->worker_count));
  gx::GrowProbe probe{nullptr, nullptr};
  probe.plan = &record_plan;
  probe.context = &reports;
  gx::ProbedGrowth growth{m, &probe};
  status = gx::post_barrier_task(h.instance(), m->barrier, gx::grow_trees_probed_task, &growth);
  for (std::size_t w = 0; w < reports.by_worker.size(); ++w) {
    EXPECT_EQ(reports.by_worker[w].size(), 1U) << "worker " << w;
  }
  if (reports.by_worker[0].empty()) return {};
  for (std::size_t w = 1; w < reports.by_worker.size(); ++w) {
    if (!reports.by_worker[w].empty()) {
      EXPECT_EQ(reports.by_worker[w][0], reports.by_worker[0][0]) << "worker " << w;
    }
  }
  return reports.by_worker[0][0];
}

std::int64_t number(const Words& w, const std::string& key) {
  const auto at = w.find(key);
  return at == w.end() ? -1 : std::stoll(at->second);
}

// A growth form: the case, and the words its plan must hold.
struct FormCase {
  const char* name;
  GrowCase growth;
  Words want;
  bool slots_past_trees;  // a pass may hold more nodes than trees
};

GrowCase class_case() {
  GrowCase c;
  c.workers = 3;
  c.history = true;
  c.max_depth = 5;
  return c;
}

GrowCase interval_rules_case() {
  GrowCase c;
  c.workers = 3;
  c.history = true;
  c.interval = true;
  c.criteria = 128;  // variance
  c.max_surrogates = 2;
  return c;
}

TEST(PassPlan, EachGrowthFormIsReportedByEveryWorkerOnceSettled) {
  const FormCase cases[] = {
      // Every row counts 1: the workers share their rows' routing and count
      // them as they route, and leaves keep their counts; a pass splits
      // several leaves and the history is replayed in one-split order.
      {"class target grown alone",
       class_case(),
       {{"process", "local"},
        {"target", "class_levels"},
        {"sums", "plain"},
        {"splits", "several"},
        {"history", "replayed"},
        {"routing", "count_as_routed"},
        {"kept", "kept"}},
       true},
      // Rules keep a pass to one split per tree, made between the routings,
      // with every slot's rows counted in its own table.
      {"interval target with surrogate rules",
       interval_rules_case(),
       {{"process", "local"},
        {"target", "interval"},
        {"routing", "rules_first"},
        {"splits", "one_per_tree"},
        {"history", "live"},
        {"counting", "in_tables"},
        {"tables", "per_slot"},
        {"kept", "none"}},
       false},
  };
  for (const FormCase& k : cases) {
    SCOPED_TRACE(k.name);
    GrowHarness h;
    gx::ModelContext* m = h.create(k.growth, make_rows(500));
    ASSERT_NE(m, nullptr);
    GxStatus status = GX_OK;
    const Words plan = reported_plan(h, m, status);
    ASSERT_EQ(status, GX_OK);
    for (const auto& [key, form] : k.want) {
      const auto at = plan.find(key);
      ASSERT_NE(at, plan.end()) << key;
      EXPECT_EQ(at->second, form) << key;
    }
    EXPECT_EQ(number(plan, "node_slots") > number(plan, "trees"), k.slots_past_trees);
    if (!k.slots_past_trees) {
      EXPECT_EQ(number(plan, "table_slots"), number(plan, "node_slots"));
    }
  }
}

// Settling after the first meeting: several splits need every worker's
// rows listed (the history then goes back to being written pass by pass),
// counting as routed needs them shared too, kept counts need their tables.
TEST(PassPlan, SettlingNarrowsOnlyWhatTheWorkersRowsDoNotAllow) {
  GrowCase c;
  c.workers = 3;
  c.history = true;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(400));
  ASSERT_NE(m, nullptr);
  const gx::PassPlan start = gx::plan_pass(m, gx::PassProcess::local, gx::NodeCounting::by_cost);
  ASSERT_EQ(start.splits, gx::PassSplits::several);
  ASSERT_EQ(start.history, gx::PassHistory::replayed);
  ASSERT_EQ(start.routing, gx::PassRouting::count_as_routed);
  ASSERT_EQ(start.kept, gx::PassKept::kept);
  struct Case {
    gx::WorkerRows rows;
    gx::KeptFit kept;
    gx::PassSplits splits;
    gx::PassHistory history;
    gx::PassRouting routing;
    gx::PassKept kept_form;
  };
  using R = gx::PassRouting;
  const Case cases[] = {
      {gx::WorkerRows::all_listed_shared, gx::KeptFit::fits, gx::PassSplits::several, gx::PassHistory::replayed,
       R::count_as_routed, gx::PassKept::kept},
      {gx::WorkerRows::all_listed, gx::KeptFit::fits, gx::PassSplits::several, gx::PassHistory::replayed,
       R::route_then_gather, gx::PassKept::kept},
      {gx::WorkerRows::some_swept, gx::KeptFit::none, gx::PassSplits::one_per_tree, gx::PassHistory::live,
       R::route_then_gather, gx::PassKept::none},
  };
  for (const Case& k : cases) {
    gx::PassPlan plan = start;
    plan.settle(k.rows, k.kept);
    EXPECT_EQ(plan.splits, k.splits) << static_cast<int>(k.rows);
    EXPECT_EQ(plan.history, k.history) << static_cast<int>(k.rows);
    EXPECT_EQ(plan.routing, k.routing) << static_cast<int>(k.rows);
    EXPECT_EQ(plan.kept, k.kept_form) << static_cast<int>(k.rows);
    // The sizes stay as planned: the tables were made for them.
    EXPECT_EQ(plan.node_slots, start.node_slots);
    EXPECT_EQ(plan.table_slots, start.table_slots);
    EXPECT_EQ(plan.tables, start.tables);
  }
}

// The workers' node tables of a deep tree's passes (an interval target,
// exact sums: the search counts the nodes of few rows, the tables the
// others) are no more than a pass's rows can fill: each row adds to one
// entry per input position of one table, so the workers of a few hundred
// rows each hold a table or two, and ten times the rows take about ten
// times the tables, still short of the tables' share of memory. Past a huge
// page (2 MiB) a worker's tables end where one more would reach into a huge
// page of its own.
TEST(PassPlan, TheTablesAreNoMoreThanTheWorkersRowsFill) {
  std::vector<std::int64_t> tables;
  for (const std::int32_t rows : {600, 6000, 60000}) {
    SCOPED_TRACE(rows);
    GrowCase c;
    c.workers = 3;
    c.interval = true;
    c.criteria = 128;  // variance
    c.max_depth = 14;
    GrowHarness h;
    gx::ModelContext* m = h.create(c, make_rows(rows));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->fixed_scale.exact, 0);
    const gx::PassPlan plan = gx::plan_pass(m, gx::PassProcess::local, gx::NodeCounting::by_cost);
    ASSERT_EQ(plan.counting, gx::PassCounting::by_search_few_rows);
    ASSERT_EQ(plan.tables, gx::PassTables::placed_many_rows);
    const std::int64_t positions = gx::slot_positions(m);
    const gx::NodeTableLayout layout =
        gx::node_table_layout(m, gx::level_rows_between(m, 0, 0, positions), plan.slots);
    // No worker holds more rows than the model.
    const std::int64_t filled = std::max<std::int64_t>(rows * positions * layout.entry(), layout.size());
    EXPECT_LE(plan.many_row_slots * layout.size(), filled);
    EXPECT_GE(plan.many_row_slots, 1);
    EXPECT_LT(plan.many_row_slots, plan.node_slots);
    EXPECT_EQ(plan.table_slots, plan.many_row_slots);
    constexpr std::int64_t kHuge = std::int64_t{2} << 20;
    const std::int64_t each = (layout.size() * 16 + 63) / 64 * 64;  // fixed-point cells, a line apart
    const std::int64_t bytes = plan.many_row_slots * each + 128;
    if (bytes > kHuge) {
      const std::int64_t pages = (bytes + kHuge - 1) / kHuge;
      EXPECT_GT(bytes + each, pages * kHuge) << "the last huge page holds room for another table";
    }
    tables.push_back(plan.many_row_slots);
  }
  EXPECT_GE(tables[1], 5 * tables[0]);
}

// A line cut short writes no more than its room.
TEST(PassPlan, ThePrintedLineStopsAtItsRoom) {
  gx::PassPlan plan;
  std::array<char, 512> whole{};
  const std::size_t n = gx::print_plan(plan, whole);
  ASSERT_GT(n, 20U);
  std::array<char, 12> part{};
  part.fill('#');
  EXPECT_EQ(gx::print_plan(plan, std::span(part.data(), 10)), 10U);
  EXPECT_EQ(std::string(part.data(), 10), std::string(whole.data(), 10));
  EXPECT_EQ(part[10], '#');
}

}  // namespace
}  // namespace grow_test
