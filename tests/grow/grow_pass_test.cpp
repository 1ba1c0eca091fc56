// The growth pass over models made by create model, on worker threads:
// the same trees for every worker count, counts that add up from the leaves
// to the root, the stopping rules, the ranked leaf lists, and clean ends
// after failed allocations and aborts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "data/status_ids.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "grow/block_pieces.h"
#include "grow/growth_history.h"
#include "grow/node_stats.h"
#include "tests/support/grow_harness.h"
#include "tree/ranked.h"

namespace grow_test {
namespace {

struct Grown {
  GxStatus status = GX_OK;
  std::vector<std::uint64_t> trees;
  std::int32_t leaves = 0;
};

// With `plain` a model whose sums would be exact adds plain doubles
// instead.
Grown grow_once(const GrowCase& c, const std::vector<SourceRow>& rows, bool plain = false) {
  GrowHarness h;
  gx::ModelContext* m = h.create(c, rows);
  Grown g;
  if (m == nullptr) {
    ADD_FAILURE() << "create model: " << std::hex << h.status;
    return g;
  }
  if (plain) m->fixed_scale.exact = 0;
  const auto before = work_pool_blocks(h.instance());
  g.status = h.grow(m);
  EXPECT_EQ(work_pool_blocks(h.instance()), before);
  expect_task_state_clear(m, h.instance());
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    expect_sums_add_up(m, t);
    g.leaves += gx::tree_leaf_count(root_of(m, t));
  }
  g.trees = dump_trees(m);
  return g;
}

// ---- determinism ----

class SameTrees : public ::testing::TestWithParam<bool> {};

TEST_P(SameTrees, ForOneTwoThreeAndEightWorkers) {
  GrowCase c;
  c.interval = GetParam();
  c.criteria = c.interval ? (128 | 256) : (1 | 2 | 32 | 8);
  const auto rows = make_rows(500);
  c.workers = 1;
  const Grown one = grow_once(c, rows);
  ASSERT_EQ(one.status, GX_OK);
  // Several splits in every tree, so the comparison means something.
  EXPECT_GT(one.leaves, 4 * std::popcount(c.criteria));
  for (std::int32_t w : {2, 3, 8}) {
    c.workers = w;
    const Grown g = grow_once(c, rows);
    EXPECT_EQ(g.status, GX_OK);
    EXPECT_EQ(g.trees, one.trees) << w << " workers";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, SameTrees, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Interval" : "Class"; });

// Where every row counts 1, a split leaf's largest child is derived from
// the counts the leaf kept instead of counted; rows with weights (here all
// 1, so the sums are the same numbers) count every child. Deep trees with
// three-way splits, missing values and class inputs, on 1, 3 and 8
// workers: the same trees bit for bit. Surrogate rules never keep counts;
// their trees are compared across worker counts in the surrogate tests, the
// grid's in the grid tests. Counts are kept where a pass splits one leaf
// per tree: under a leaf limit.
TEST(KeptCounts, TreesAreThoseOfCountingEveryChild) {
  const auto rows = make_rows(3000, 7);
  for (std::int32_t workers : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    GrowCase c;
    c.workers = workers;
    c.max_depth = -1;
    c.leaf_limit = 60;
    c.criteria = 1 | 2 | 8;
    const Grown derived = grow_once(c, rows);
    ASSERT_EQ(derived.status, GX_OK);
    EXPECT_GT(derived.leaves, 40);
    c.weight = [](std::size_t) { return 1.0; };
    const Grown counted = grow_once(c, rows);
    ASSERT_EQ(counted.status, GX_OK);
    EXPECT_EQ(derived.trees, counted.trees);
  }
}

// Where a model's sums are exact (an interval target, fractional weights),
// leaves keep their fixed-point sums and a split leaf's largest child is
// derived from them, the rows that reached no child (missing values without
// a branch of their own) taken out. Targets in eighths and weights in
// quarters make the plain double sums exact too, and plain sums never
// derive a child: the same trees bit for bit, sums and worths included, one
// leaf per pass (a leaf limit) and every leaf per pass (a depth limit).
TEST(KeptCounts, ExactSumsDeriveTheTreesOfCountingEveryChild) {
  struct Case {
    const char* name;
    bool interval;
    bool weighted;
    std::int32_t leaf_limit;
  };
  const Case cases[] = {
      {"interval, one leaf a pass", true, false, 60},
      {"interval, every leaf a pass", true, false, -1},
      {"interval weighted by quarters, one leaf a pass", true, true, 60},
      {"interval weighted by quarters, every leaf a pass", true, true, -1},
      {"class weighted by quarters, one leaf a pass", false, true, 60},
      {"class weighted by quarters, every leaf a pass", false, true, -1},
  };
  const auto rows = make_rows(1500, 7);
  for (const Case& k : cases) {
    for (std::int32_t workers : {1, 8}) {
      SCOPED_TRACE(testing::Message() << k.name << ", " << workers << " workers");
      GrowCase c;
      c.workers = workers;
      c.interval = k.interval;
      c.criteria = k.interval ? 128 : (1 | 2);
      c.max_depth = k.leaf_limit > 0 ? -1 : 6;
      c.leaf_limit = k.leaf_limit;
      if (k.weighted) c.weight = [](std::size_t i) { return 0.25 * static_cast<double>(1 + i % 7); };
      const Grown exact = grow_once(c, rows);
      ASSERT_EQ(exact.status, GX_OK);
      EXPECT_GT(exact.leaves, 20 * std::popcount(c.criteria));
      const Grown plain = grow_once(c, rows, true);
      ASSERT_EQ(plain.status, GX_OK);
      EXPECT_EQ(exact.trees, plain.trees);
    }
  }
}

// Rows where each counts 1, and rows of a model whose sums are exact (an
// interval target, weights that are not whole numbers), are routed in
// pieces any worker may take (a worker's own first, then the others'); rows
// with whole weights only by their own worker. Blocks of 16 rows give every
// worker many blocks per chain, so the pieces hold several blocks each;
// whoever routes a piece, the trees are those of one worker, bit for bit. A
// worker with fewer than kMinSharedRows rows keeps them in both passes.
TEST(SharedRouting, PiecesOfSmallBlocksGiveTheTreesOfOneWorker) {
  // gather: how a worker's rows are shared out in the node statistics
  // (WorkerRecord.row_sharing: whole blocks, cells, or kept by the
  // worker). It tells the last pass, where a worker also keeps its rows of
  // the node when they are fewer than kMinSharedRows.
  struct Case {
    const char* name;
    bool interval;
    double weighted;  // 0: rows weigh 1; else the weights step by this much
    std::int32_t rows;
    bool shared;
    gx::RowSharing gather;
  };
  // 8 workers get 3000 of 24000 rows; 3 workers 1000 of 3000.
  static_assert(3000 >= gx::kMinSharedRows && 1000 < gx::kMinSharedRows);
  const Case cases[] = {
      {"class", false, 0.0, 24000, true, gx::RowSharing::by_blocks},
      {"class weighted", false, 1.0, 24000, false, gx::RowSharing::by_cells},
      {"class weighted by tenths", false, 0.1, 24000, true, gx::RowSharing::by_blocks},
      {"interval", true, 0.0, 24000, true, gx::RowSharing::by_blocks},
      {"interval weighted by tenths", true, 0.1, 24000, true, gx::RowSharing::by_blocks},
      {"class, few rows", false, 0.0, 3000, false, gx::RowSharing::kept},
      {"class weighted, few rows", false, 1.0, 3000, false, gx::RowSharing::kept},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto rows = make_rows(k.rows, 7);
    GrowCase c;
    c.interval = k.interval;
    c.criteria = k.interval ? 128 : 2;
    c.max_depth = 6;
    c.adjust = [](gx::ModelParams& p) { p.rows_per_block = 16; };
    const double step = k.weighted;
    if (step > 0.0) c.weight = [step](std::size_t i) { return 1.0 + step * static_cast<double>(i % 3); };
    std::vector<std::uint64_t> one;
    for (std::int32_t w : {1, 3, 8}) {
      SCOPED_TRACE(w);
      c.workers = w;
      GrowHarness h;
      gx::ModelContext* m = h.create(c, rows);
      ASSERT_NE(m, nullptr) << std::hex << h.status;
      ASSERT_EQ(h.grow(m), GX_OK);
      const EngineInstance* instance = h.instance();
      for (std::int32_t i = 0; i < instance->worker_count; ++i) {
        const gx::WorkerRecord& worker = instance->workers[i];
        EXPECT_EQ(worker.route_pieces > 0, k.shared && w > 1) << "worker " << i;
        if (w > 1) {
          const gx::RowSharing sharing = worker.row_sharing;
          EXPECT_TRUE(sharing == k.gather || sharing == gx::RowSharing::kept)
              << "worker " << i << " sharing " << static_cast<int>(sharing);
          EXPECT_EQ(worker.gather_pieces > 0, sharing == gx::RowSharing::by_blocks) << "worker " << i;
        }
      }
      for (std::int32_t t = 0; t < m->tree_count; ++t) expect_sums_add_up(m, t);
      const std::vector<std::uint64_t> trees = dump_trees(m);
      if (w == 1) {
        EXPECT_GT(gx::tree_leaf_count(root_of(m, 0)), 10);
        one = trees;
      } else {
        EXPECT_EQ(trees, one);
      }
    }
  }
}

// ---- stopping ----

TEST(GrowStop, LeafLimitOneCountsTheRootsAndSplitsNothing) {
  GrowCase c;
  c.max_depth = -1;
  c.leaf_limit = 1;
  c.history = true;
  c.workers = 2;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(200));
  ASSERT_NE(m, nullptr) << std::hex << h.status;
  ASSERT_EQ(h.grow(m), GX_OK);
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    gx::TreeNode* root = root_of(m, t);
    EXPECT_EQ(root->is_leaf, 1);
    ASSERT_NE(root->train_sums, nullptr);
    double w = 0.0;
    for (std::int32_t k = 0; k < m->cells_per_entry; ++k) w += root->train_sums[k];
    EXPECT_EQ(w, m->weight_sums[0]);
  }
  EXPECT_EQ(m->growth_history.row_count, 1);
}

TEST(GrowStop, CreateModelRefusesADepthAndALeafLimitTogether) {
  GrowCase c;
  c.max_depth = 3;
  c.leaf_limit = 1;
  GrowHarness h;
  EXPECT_EQ(h.create(c, make_rows(50)), nullptr);
  EXPECT_EQ(h.status, gx::ST_DEPTH_AND_LEAVES);
}

TEST(GrowStop, NoLeafDeeperThanTheDepthLimit) {
  GrowCase c;
  c.max_depth = 2;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(400));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(h.grow(m), GX_OK);
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    EXPECT_EQ(gx::max_leaf_depth(root_of(m, t)), 2) << "tree " << t;
  }
}

TEST(GrowStop, ATreeWithoutEligibleCandidatesStopsWhileTheOtherGrows) {
  // Chi-Square at a significance no candidate reaches; Gini has no threshold.
  GrowCase c;
  c.criteria = 2 | 32;
  c.significance = 1e-300;
  c.workers = 3;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(400));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(h.grow(m), GX_OK);
  ASSERT_EQ(m->tree_count, 2);
  std::int32_t chi = m->tree_criterion[0] == 32 ? 0 : 1;
  EXPECT_EQ(root_of(m, chi)->is_leaf, 1);
  EXPECT_GT(gx::tree_leaf_count(root_of(m, 1 - chi)), 4);
}

TEST(GrowStop, TheLeafLimitIsPassedByAtMostBranchesLessTwo) {
  for (std::int32_t limit : {2, 3, 5, 8}) {
    GrowCase c;
    c.max_depth = -1;
    c.leaf_limit = limit;
    c.max_branches = 4;
    GrowHarness h;
    gx::ModelContext* m = h.create(c, make_rows(400));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(h.grow(m), GX_OK);
    for (std::int32_t t = 0; t < m->tree_count; ++t) {
      const std::int32_t leaves = gx::tree_leaf_count(root_of(m, t));
      EXPECT_GE(leaves, limit) << "limit " << limit;
      EXPECT_LE(leaves, limit + c.max_branches - 2) << "limit " << limit;
    }
  }
}

TEST(GrowStop, AnIntervalTargetPredictsTheMeansOfItsLeaves) {
  GrowCase c;
  c.interval = true;
  c.criteria = 128;
  c.workers = 2;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(300));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(h.grow(m), GX_OK);
  const auto leaves = leaves_of(root_of(m, 0));
  EXPECT_GT(leaves.size(), 3u);
  for (gx::TreeNode* leaf : leaves) {
    ASSERT_NE(leaf->train_sums, nullptr);
    EXPECT_EQ(m->cells_per_entry, 4);
    if (leaf->train_sums[0] > 0.0) {
      EXPECT_DOUBLE_EQ(leaf->predicted_mean, leaf->train_sums[1] / leaf->train_sums[0]);
    }
  }
}

TEST(GrowStop, TheRankedLeafListHoldsExactlyTheLeaves) {
  GrowCase c;
  c.metrics = 1u << 4;  // Lift keeps ranked lists
  c.history = true;
  c.workers = 3;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(400));
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->leaf_lists, nullptr);
  ASSERT_EQ(h.grow(m), GX_OK);
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    const auto leaves = leaves_of(root_of(m, t));
    std::set<gx::TreeNode*> listed;
    for (gx::TreeNode* n = m->leaf_lists[t]; n != nullptr; n = n->next_ranked) {
      EXPECT_TRUE(listed.insert(n).second);
      ASSERT_LT(listed.size(), 10000u);
    }
    EXPECT_EQ(listed, std::set<gx::TreeNode*>(leaves.begin(), leaves.end())) << "tree " << t;
    // In the list's order: the list built afresh from the tree is the same.
    std::vector<gx::TreeNode*> grown;
    for (gx::TreeNode* n = m->leaf_lists[t]; n != nullptr; n = n->next_ranked) grown.push_back(n);
    gx::TreeNode* fresh = nullptr;
    gx::build_leaf_ranking(root_of(m, t), &fresh, m->cells_per_entry, m->event_level);
    std::vector<gx::TreeNode*> built;
    for (gx::TreeNode* n = fresh; n != nullptr; n = n->next_ranked) built.push_back(n);
    EXPECT_EQ(grown, built) << "tree " << t;
    m->leaf_lists[t] = fresh;
  }
}

TEST(GrowStop, CreateModelRefusesASignificanceOutsideTheUnitInterval) {
  for (double s : {0.0, -0.5, 1.5, std::nan("")}) {
    GrowCase c;
    c.criteria = 32;
    c.significance = s;
    GrowHarness h;
    EXPECT_EQ(h.create(c, make_rows(50)), nullptr) << s;
    EXPECT_EQ(h.status, gx::ST_SIGNIFICANCE_RANGE) << s;
  }
  // Without a p-value criterion the significance is not read.
  GrowCase c;
  c.criteria = 2;
  c.significance = 0.0;
  GrowHarness h;
  EXPECT_NE(h.create(c, make_rows(50)), nullptr);
}

// ---- the leaf pickers ----

TEST(BestLeaf, EqualWorthsSplitTheLowerRegistryIndexAndTheRunnerUpIsTheDisplacedBest) {
  if (gx::kernel() != host::services()) gx::set_kernel(host::services());
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 0, 0);
  ASSERT_NE(root, nullptr);
  gx::TreeNode* split = gx::split_leaf(root, 4, {});
  ASSERT_NE(split, nullptr);
  std::vector<gx::SplitChoice> choices(4);
  gx::ModelContext model{};
  model.params.max_depth = -1;
  model.params.significance = std::log(0.05);
  std::vector<gx::TreeNode*> by_key(split->children, split->children + 4);
  std::sort(by_key.begin(), by_key.end(),
            [](auto* a, auto* b) { return a->registry_index < b->registry_index; });
  struct Case {
    std::array<double, 4> worth;  // by registry order
    bool smallest;
    int best;
    int runner_up;  // -1 none
  };
  const double none = gx::kMissing;
  const Case cases[] = {
      {{0.5, 0.5, 0.2, 0.1}, false, 0, -1},   // a tie keeps the lower index
      {{0.1, 0.5, 0.5, 0.9}, false, 3, 1},    // runner-up: the best it displaced
      {{none, 0.3, 0.7, 0.7}, false, 2, 1},
      {{-9.0, -9.0, -4.0, -20.0}, true, 3, 0},
      {{-1.0, -2.0, -2.0, none}, true, -1, -1},  // all above log 0.05: none eligible
      {{none, none, none, none}, false, -1, -1},
  };
  for (const Case& k : cases) {
    for (int i = 0; i < 4; ++i) {
      choices[i] = gx::SplitChoice{};
      choices[i].worth = k.worth[i];
      choices[i].kind = gx::SPLIT_NOMINAL;
      by_key[i]->split_choice = &choices[i];
    }
    gx::TreeNode* best = nullptr;
    gx::TreeNode* runner = nullptr;
    gx::BestLeafVisit visit{&model, &best, &runner};
    gx::for_each_leaf(split, &visit,
                      k.smallest ? gx::pick_smallest_worth_leaf : gx::pick_largest_worth_leaf);
    EXPECT_EQ(best, k.best < 0 ? nullptr : by_key[k.best]);
    EXPECT_EQ(runner, k.runner_up < 0 ? nullptr : by_key[k.runner_up]);
  }
  // A leaf at the depth limit is never chosen.
  for (auto& choice : choices) choice.worth = 0.5;
  model.params.max_depth = 1;
  gx::TreeNode* best = nullptr;
  gx::TreeNode* runner = nullptr;
  gx::BestLeafVisit visit{&model, &best, &runner};
  gx::for_each_leaf(split, &visit, gx::pick_largest_worth_leaf);
  EXPECT_EQ(best, nullptr);
  for (gx::TreeNode* c : by_key) c->split_choice = nullptr;
  gx::free_tree(&split);
}

// ---- failures ----

// Every allocation the task makes fails once in turn: the task reports
// out of memory, the work pools hold what they held, the task's fields are
// clear and the trees are as far as grown and consistent. The model's
// release then frees everything (AddressSanitizer checks the rest).
TEST(GrowFailure, EachAllocationFailsOnceInTurn) {
  GrowCase c;
  c.workers = 2;
  c.max_depth = 3;
  c.history = true;
  c.metrics = 1u << 4;
  c.criteria = 2 | 32;
  const std::int64_t failed = grow_failing_each_allocation(
      c, make_rows(120), [](const gx::ModelContext* m, const EngineInstance* instance) {
        expect_task_state_clear(m, instance);
      });
  EXPECT_GT(failed, 20);
}

// Holds every worker at its `hold_at`-th phase mark until released, so that
// an abort sent meanwhile reaches every worker inside the task whatever the
// machine's speed or load.
struct HeldGrowth {
  std::int32_t hold_at = 0;
  std::array<std::int32_t, 8> marks{};
  std::atomic<std::int32_t> held{0};
  std::atomic<bool> released{false};
};

void hold_at_mark(void* context, std::int32_t worker, gx::GrowPhase) {
  auto* g = static_cast<HeldGrowth*>(context);
  if (g->marks[static_cast<std::size_t>(worker)]++ != g->hold_at) return;
  g->held.fetch_add(1);
  while (!g->released.load()) std::this_thread::yield();
}

// Every worker aborted while all run the task (after the setup, inside the
// first pass, inside the second): the task reports the abort, the work
// pools hold what they held and the task's fields are clear. An abort
// reaches a worker when it next waits in the kernel; a meeting whose
// workers all come at once may pass without one, so a task may still end
// well, but not every one of them.
TEST(GrowFailure, AnAbortOfEveryWorkerLeavesACleanState) {
  int aborted = 0;
  for (std::int32_t hold_at : {1, 4, 10}) {
    GrowCase c;
    c.workers = 3;
    GrowHarness h;
    gx::ModelContext* m = h.create(c, make_rows(400));
    ASSERT_NE(m, nullptr);
    EngineInstance* instance = h.instance();
    const auto before = work_pool_blocks(instance);
    HeldGrowth held;
    held.hold_at = hold_at;
    const gx::GrowProbe probe{&hold_at_mark, &held};
    gx::ProbedGrowth growth{m, &probe};
    gx::springsem_reset(m->barrier);
    ASSERT_EQ(gx::post_worker_task(instance, gx::WORKER_RUN_TASK, gx::grow_trees_probed_task, 0, &growth,
                                   nullptr),
              GX_OK);
    // The bound only turns a task that never reaches the mark into a
    // failure rather than a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (held.held.load() < instance->worker_count && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    const bool all_held = held.held.load() == instance->worker_count;
    EXPECT_TRUE(all_held) << "held at mark " << hold_at;
    if (all_held) {
      std::vector<Task*> tasks;
      for (std::int32_t w = 0; w < instance->worker_count; ++w) {
        tasks.push_back(host::task_of(instance->workers[w].thread));
      }
      host::abort_tasks(tasks, 7);
    }
    held.released.store(true);
    const GxStatus s = gx::wait_workers(instance, 1, 0);
    EXPECT_TRUE(s == GX_TASK_ABORTED || s == GX_OK) << std::hex << s << std::dec << ", held at mark " << hold_at;
    aborted += s == GX_TASK_ABORTED ? 1 : 0;
    EXPECT_EQ(work_pool_blocks(instance), before);
    expect_task_state_clear(m, instance);
  }
  EXPECT_GE(aborted, 1);
}

// ---- the growth history ----

constexpr std::uint64_t kHistoryMetrics =
    (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14);

struct History {
  std::vector<std::uint64_t> values;  // every row, bit patterns
  std::int32_t rows = 0;
  std::int32_t capacity = 0;
};

History grow_history(std::int32_t workers, std::int32_t capacity, std::vector<std::uint64_t>* trees,
                     const std::function<void(const gx::ModelContext*)>& check = {}) {
  GrowCase c;
  c.workers = workers;
  c.criteria = 1 | 2 | 8;  // three trees
  c.history = true;
  c.metrics = kHistoryMetrics;
  c.max_branches = 3;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(400));
  History out;
  if (m == nullptr) {
    ADD_FAILURE() << std::hex << h.status;
    return out;
  }
  if (capacity > 0) m->growth_history.row_capacity = capacity;
  EXPECT_EQ(h.grow(m), GX_OK);
  const auto& table = m->growth_history;
  out.rows = table.row_count;
  out.capacity = table.row_capacity;
  const std::int64_t doubles = static_cast<std::int64_t>(table.row_count) * m->tree_count * m->metric_columns;
  for (std::int64_t i = 0; i < doubles; ++i) out.values.push_back(std::bit_cast<std::uint64_t>(table.values[i]));
  if (trees != nullptr) *trees = dump_trees(m);
  if (check) check(m);
  return out;
}

TEST(GrowthHistory, WorkersWriteContiguousSharesTheFirstOnesOneMore) {
  struct Case {
    std::int32_t trees, workers;
    std::vector<std::int32_t> sizes;
  };
  const Case cases[] = {{3, 2, {2, 1}}, {7, 3, {3, 2, 2}}, {2, 4, {1, 1, 0, 0}}, {8, 8, {1, 1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    std::int32_t next = 0;
    for (std::int32_t w = 0; w < c.workers; ++w) {
      const gx::TreeShare s = gx::history_share(c.trees, c.workers, w);
      EXPECT_EQ(s.first, next) << c.trees << " trees, worker " << w;
      EXPECT_EQ(s.end - s.first, c.sizes[static_cast<std::size_t>(w)]);
      next = s.end;
    }
    EXPECT_EQ(next, c.trees);
  }
}

TEST(GrowthHistory, ColumnsFromTheTreesAndTheChoices) {
  std::vector<std::uint64_t> trees;
  grow_history(2, 0, &trees, [](const gx::ModelContext* m) {
    const std::int32_t T = m->tree_count;
    const std::int64_t width = m->metric_columns;
    const std::int32_t b = m->params.max_branches;
    ASSERT_EQ(T, 3);
    // Columns: Iteration, TreeNum, NumLeaves, Entropy, ASE, MiscRate, Gini,
    // Change, Change2, b x CChange, b x CChange2, FinalSubtree.
    ASSERT_EQ(width, 10 + 2 * b);
    const std::int64_t kChange = 7, kCChange = 9, kCChange2 = 9 + b;
    const auto& table = m->growth_history;
    auto at = [&](std::int32_t row, std::int32_t t, std::int64_t col) {
      return table.values[(static_cast<std::int64_t>(row) * T + t) * width + col];
    };
    for (std::int32_t t = 0; t < T; ++t) {
      for (std::int64_t col = kChange; col < kChange + 2 + 2 * b; ++col) {
        EXPECT_TRUE(gx::is_no_value(at(0, t, col))) << "first row, column " << col;
      }
      std::int32_t last = table.row_count - 1;
      for (std::int32_t row = 0; row <= last; ++row) {
        EXPECT_EQ(at(row, t, 0), row);
        EXPECT_EQ(at(row, t, 1), t + 1);
      }
      for (std::int32_t row = 1; row <= last; ++row) {
        const double grew = at(row, t, 2) - at(row - 1, t, 2);
        if (gx::is_no_value(at(row, t, kChange))) {
          EXPECT_EQ(grew, 0.0);
          continue;
        }
        // The leaf chosen in the previous pass was split into n children.
        EXPECT_GE(grew, 1.0);
        EXPECT_LE(grew, b - 1.0);
        const double change2 = at(row, t, kChange + 1);
        if (!gx::is_no_value(change2)) {
          EXPECT_GE(at(row, t, kChange), change2);
        }
        // Child j's pair for the children of the node split two passes ago
        // (row 1: the root's only child, the root leaf itself).
        if (row == 1) {
          EXPECT_FALSE(gx::is_no_value(at(row, t, kCChange)));
          for (std::int32_t j = 1; j < b; ++j) {
            EXPECT_TRUE(gx::is_no_value(at(row, t, kCChange + j)));
            EXPECT_TRUE(gx::is_no_value(at(row, t, kCChange2 + j)));
          }
          EXPECT_EQ(at(row, t, kCChange), at(row, t, kChange));  // the root leaf was chosen
        }
      }
      // The last row describes the final tree.
      gx::TreeNode* root = root_of(m, t);
      EXPECT_EQ(at(last, t, 2), gx::tree_leaf_count(root));
      const std::int64_t C = m->cells_per_entry;
      double entropy = 0.0, gini = 0.0, misc = 0.0;
      const double W = m->weight_sums[0];
      for (gx::TreeNode* leaf : leaves_of(root)) {
        double w = 0.0, top = 0.0, sq = 0.0, e = 0.0;
        for (std::int64_t k = 0; k < C; ++k) w += leaf->train_sums[k];
        for (std::int64_t k = 0; k < C; ++k) {
          const double p = leaf->train_sums[k] / w;
          top = std::max(top, p);
          sq += p * p;
          if (p > 0.0) e -= p * std::log2(p);
        }
        entropy += e * w / W;
        gini += (1.0 - sq) * w / W;
        misc += (1.0 - top) * w / W;
      }
      EXPECT_NEAR(at(last, t, 3), entropy, 1e-12);
      EXPECT_NEAR(at(last, t, 5), misc, 1e-12);
      EXPECT_NEAR(at(last, t, 6), gini, 1e-12);
    }
  });
}

TEST(GrowthHistory, BitIdenticalForOneAndThreeWorkersAndAcrossItsGrowth) {
  std::vector<std::uint64_t> trees1, trees3, trees_small;
  const History one = grow_history(1, 0, &trees1);
  const History three = grow_history(3, 0, &trees3);
  ASSERT_GT(one.rows, 3);
  EXPECT_EQ(three.rows, one.rows);
  EXPECT_EQ(three.values, one.values);
  EXPECT_EQ(trees3, trees1);
  // A table that starts with room for 2 rows keeps them; the replay of a
  // growth that splits several leaves per pass takes room for all of its
  // rows at once (and one more, so that counting the last does not grow
  // the table again).
  const History small = grow_history(2, 2, &trees_small);
  EXPECT_EQ(small.rows, one.rows);
  EXPECT_EQ(small.capacity, small.rows + 1);
  EXPECT_EQ(small.values, one.values);
  EXPECT_EQ(trees_small, trees1);
}

// A full table grows by half its rows (at least 1024): a history of tens of
// thousands of rows moves its rows a few times, not once per 1024 rows, and
// every row it held stays, the new ones zero.
TEST(GrowthHistory, AFullTableGrowsByHalfItsRowsAndKeepsThem) {
  GrowCase c;
  c.history = true;
  c.metrics = kHistoryMetrics;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(50));
  ASSERT_NE(m, nullptr);
  gx::SubtreeSequenceTable& table = m->growth_history;
  ASSERT_NE(table.values, nullptr);
  const std::int64_t width = static_cast<std::int64_t>(m->tree_count) * m->metric_columns;
  ASSERT_GT(width, 0);
  std::vector<std::int32_t> capacities{table.row_capacity};
  while (table.row_count < 20000) {
    table.values[static_cast<std::int64_t>(table.row_count) * width] = table.row_count + 1.0;
    ASSERT_EQ(gx::count_history_row(m), GX_OK);
    if (table.row_capacity != capacities.back()) {
      ASSERT_EQ(table.row_count, capacities.back());  // only when full
      capacities.push_back(table.row_capacity);
      for (std::int64_t i = table.row_count * width; i < table.row_capacity * width; ++i) {
        ASSERT_EQ(table.values[i], 0.0) << i;
      }
    }
  }
  for (std::size_t k = 1; k < capacities.size(); ++k) {
    EXPECT_EQ(capacities[k], capacities[k - 1] + std::max(1024, capacities[k - 1] / 2)) << k;
  }
  EXPECT_LE(capacities.size(), 10u);
  for (std::int32_t r = 0; r < table.row_count; ++r) {
    ASSERT_EQ(table.values[static_cast<std::int64_t>(r) * width], r + 1.0) << r;
  }
}

// ---- the phase probe ----

// Each worker's marks, in order (a worker marks from its own thread only).
struct PhaseMarks {
  std::vector<std::vector<gx::GrowPhase>> by_worker;
};

void record_mark(void* context, std::int32_t worker, gx::GrowPhase phase) {
  static_cast<PhaseMarks*>(context)->by_worker[static_cast<std::size_t>(worker)].push_back(phase);
}

// The probed task grows the same trees, and every worker marks the setup
// once and then every phase of every pass in the pass's order: node tables
// cleared, routing, merge, (from the second pass, with surrogate rules, the
// rules step,) node statistics, history, search, split.
TEST(GrowProbe, EveryWorkerMarksEveryPhaseOfEveryPassInOrder) {
  using P = gx::GrowPhase;
  for (std::int32_t surrogates : {0, 2}) {
    GrowCase c;
    c.workers = 3;
    c.history = true;
    c.max_surrogates = surrogates;
    const auto rows = make_rows(400);
    const Grown plain = grow_once(c, rows);
    ASSERT_EQ(plain.status, GX_OK);
    GrowHarness h;
    gx::ModelContext* m = h.create(c, rows);
    ASSERT_NE(m, nullptr);
    PhaseMarks marks;
    marks.by_worker.resize(3);
    const gx::GrowProbe probe{&record_mark, &marks};
    gx::ProbedGrowth growth{m, &probe};
    ASSERT_EQ(gx::post_barrier_task(h.instance(), m->barrier, gx::grow_trees_probed_task, &growth),
              GX_OK);
    EXPECT_EQ(dump_trees(m), plain.trees);
    // One history row per split in the one-split order; without surrogate
    // rules a pass splits every leaf it can, so there are fewer passes.
    const std::int64_t history_rows = m->growth_history.row_count;
    const std::int64_t passes = surrogates > 0
                                    ? history_rows
                                    : static_cast<std::int64_t>(marks.by_worker[0].size() - 1) / 7;
    ASSERT_GT(passes, 3);
    if (surrogates == 0) {
      EXPECT_LT(passes, history_rows);
    }
    std::vector<P> want = {P::Setup};
    for (std::int64_t pass = 0; pass < passes; ++pass) {
      if (surrogates > 0 && pass > 0) {
        want.insert(want.end(), {P::Routing, P::Merges, P::Rules});
      } else {
        want.insert(want.end(), {P::NodeStats, P::Routing, P::Merges});
      }
      want.insert(want.end(), {P::NodeStats, P::History, P::Search, P::Split});
    }
    for (std::size_t w = 0; w < marks.by_worker.size(); ++w) {
      EXPECT_EQ(marks.by_worker[w], want) << "worker " << w << ", surrogates " << surrogates;
    }
  }
}

// With missing values on a branch of their own (policy 1) and two branches,
// a split of an interval input may be its missing values against the rest,
// a split without cut points: the pass applies it (its shape fits, the
// last child the missing-value child) instead of dropping the choice.
TEST(GrowMissing, APresentAgainstMissingSplitWithoutCutPointsIsApplied) {
  GrowCase c;
  c.max_branches = 2;
  c.max_depth = 2;
  c.criteria = 2;  // Gini
  c.adjust = [](gx::ModelParams& p) { p.missing_policy = 1; };
  std::vector<SourceRow> rows = make_rows(400);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // x decides nothing but by being missing, which a third of the rows is.
    rows[i].missing_x = i % 3 == 0;
    rows[i].y = rows[i].missing_x ? 2 : static_cast<std::int32_t>(i % 2);
    rows[i].missing_a = false;
  }
  GrowHarness h;
  gx::ModelContext* m = h.create(c, rows);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(h.grow(m), GX_OK);
  const gx::TreeNode* root = root_of(m, 0);
  ASSERT_EQ(root->is_leaf, 0);
  EXPECT_EQ(root->split_kind, gx::SPLIT_INTERVAL);
  EXPECT_EQ(root->value_count, 0);
  EXPECT_EQ(root->child_count, 2);
  EXPECT_EQ(root->missing_child, 1);
  expect_sums_add_up(m, 0);
}

}  // namespace
}  // namespace grow_test
