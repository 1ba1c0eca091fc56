// Growth that splits every eligible leaf of a tree in one pass against
// growth that splits one leaf per tree and pass (a leaf limit the trees
// never reach keeps that order): the same trees under the same keys, the
// same growth history bit for bit, the same ranked leaf lists and the same
// node keys on the rows; in far fewer passes.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "data/row_block.h"
#include "grow/grow_pass.h"
#include "tests/support/grow_harness.h"
#include "tree/store.h"

namespace grow_test {
namespace {

struct Outcome {
  GxStatus status = GX_OK;
  std::vector<std::uint64_t> trees;     // every node: form, key, depth, sums, choice, rule
  std::vector<std::uint64_t> history;   // every history row, bit patterns
  std::int32_t history_rows = 0;
  std::vector<std::int32_t> ranked;     // each tree's ranked list, by keys
  std::vector<std::int32_t> row_keys;   // each training row's node key, every tree
  std::vector<std::int32_t> choice_keys;  // every split node's choices' leaf keys
  std::vector<std::int32_t> child_keys;   // and its children's keys, in turn
  std::int32_t passes = 0;
};

void count_pass(void* context, std::int32_t worker, gx::GrowPhase phase) {
  if (worker == 0 && phase == gx::GrowPhase::Split) ++*static_cast<std::int32_t*>(context);
}

Outcome grow(const GrowCase& c, const std::vector<SourceRow>& rows, bool one_split) {
  GrowHarness h;
  gx::ModelContext* m = h.create(c, rows);
  Outcome out;
  if (m == nullptr) {
    ADD_FAILURE() << "create model: " << std::hex << h.status;
    out.status = h.status;
    return out;
  }
  // A leaf limit keeps one split per pass; this one is never reached.
  if (one_split) m->params.leaf_limit = 1 << 30;
  const gx::GrowProbe probe{&count_pass, &out.passes};
  gx::ProbedGrowth growth{m, &probe};
  out.status = gx::post_barrier_task(h.instance(), m->barrier, gx::grow_trees_probed_task, &growth);
  expect_task_state_clear(m, h.instance());
  out.trees = dump_trees(m);
  const auto& table = m->growth_history;
  out.history_rows = table.row_count;
  const std::int64_t doubles = std::int64_t{table.row_count} * m->tree_count * m->metric_columns;
  for (std::int64_t i = 0; i < doubles; ++i) out.history.push_back(std::bit_cast<std::uint64_t>(table.values[i]));
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    for (const gx::TreeNode* leaf = m->leaf_lists != nullptr ? m->leaf_lists[t] : nullptr;
         leaf != nullptr; leaf = leaf->next_ranked) {
      out.ranked.push_back(leaf->registry_index);
    }
    out.ranked.push_back(-1);
  }
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    std::vector<const gx::TreeNode*> stack{root_of(m, t)};
    while (!stack.empty()) {
      const gx::TreeNode* n = stack.back();
      stack.pop_back();
      if (n == nullptr || n->is_leaf != 0) continue;
      for (std::uint32_t c = 0; c < n->child_count; ++c) {
        if (n->split_choice != nullptr) {
          out.choice_keys.push_back(n->split_choice[c].leaf_key);
          out.child_keys.push_back(n->children[c]->registry_index);
        }
        stack.push_back(n->children[c]);
      }
    }
  }
  for (std::int32_t w = 0; w < h.instance()->worker_count; ++w) {
    for (std::int64_t k = 0; k < m->chains_per_worker; ++k) {
      for (const gx::RowBlock* b = m->training_blocks[w][k]; b != nullptr; b = b->next) {
        for (std::int32_t t = 0; t < b->tree_count; ++t) {
          out.row_keys.insert(out.row_keys.end(), b->node_ids[t], b->node_ids[t] + b->row_count);
        }
      }
    }
  }
  return out;
}

struct OrderCase {
  const char* name;
  bool interval;
  std::uint64_t criteria;
  std::int32_t max_branches;
  std::int32_t max_depth;
  double (*weight)(std::size_t);  // null: no weights
  std::uint64_t metrics;
  bool history = true;
};

double fractional_weight(std::size_t i) { return 0.25 + static_cast<double>(i % 7) * 0.5; }
double whole_weight(std::size_t i) { return 1.0 + static_cast<double>(i % 3); }
// Whole weights but two halves, which add to a whole at the root: the
// leaves that part them hold counts that are not whole numbers.
double two_halves_weight(std::size_t i) { return i % 750 == 0 ? 0.5 : 1.0 + static_cast<double>(i % 2); }

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Iteration, leaves, ASE, RSS and the change columns; the class cases add
// entropy, misclassification, Gini and the lift, which reads the ranked
// list.
constexpr std::uint64_t kColumns = (1u << 0) | (1u << 2) | (1u << 5) | (1u << 10) | (1u << 11) |
                                   (1u << 12) | (1u << 13) | (1u << 14);
constexpr std::uint64_t kClassColumns = kColumns | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7);

class SplitOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SplitOrder, SeveralSplitsPerPassGiveWhatOneSplitPerPassGives) {
  const OrderCase& k = GetParam();
  const auto rows = make_rows(1500, 11);
  for (std::int32_t workers : {1, 3}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    GrowCase c;
    c.workers = workers;
    c.interval = k.interval;
    c.criteria = k.criteria;
    c.max_branches = k.max_branches;
    c.max_depth = k.max_depth;
    c.history = k.history;
    c.metrics = k.metrics;
    if (k.weight != nullptr) c.weight = k.weight;
    const Outcome one = grow(c, rows, true);
    const Outcome several = grow(c, rows, false);
    ASSERT_EQ(one.status, GX_OK);
    ASSERT_EQ(several.status, GX_OK);
    // Deep enough trees that the order has something to decide.
    EXPECT_GT(one.passes, 30);
    EXPECT_EQ(one.history_rows, k.history ? one.passes : 0);
    EXPECT_LT(several.passes * 2, one.passes);
    EXPECT_EQ(several.trees, one.trees);
    EXPECT_EQ(several.history_rows, one.history_rows);
    EXPECT_EQ(several.history, one.history);
    EXPECT_EQ(several.ranked, one.ranked);
    EXPECT_EQ(several.row_keys, one.row_keys);
    // The replay names each child in its choice by the child's key.
    EXPECT_FALSE(several.choice_keys.empty());
    EXPECT_EQ(several.choice_keys, several.child_keys);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Growth, SplitOrder,
    ::testing::Values(
        OrderCase{"EntropyGiniIgr", false, 1 | 2 | 8, 2, 9, nullptr, kClassColumns},
        OrderCase{"ThreeWayGiniWeighted", false, 2, 3, 7, &fractional_weight, kClassColumns},
        OrderCase{"GiniWholeWeights", false, 2, 2, 9, &whole_weight, kClassColumns},
        OrderCase{"GiniTwoHalfWeights", false, 2, 2, 9, &two_halves_weight, kClassColumns},
        OrderCase{"ChiSquareSmallestWorth", false, 32, 2, 9, nullptr, kClassColumns},
        OrderCase{"IntervalVarianceFTest", true, 128 | 256, 2, 9, nullptr, kColumns},
        OrderCase{"IntervalWeighted", true, 128, 3, 7, &fractional_weight, kColumns},
        // Without the columns that walk the tree, and without a history.
        OrderCase{"GiniNoLift", false, 2, 3, 9, &whole_weight, kClassColumns & ~(1u << 4)},
        OrderCase{"IntervalFiveWayLeafCountOnly", true, 128, 5, 6, nullptr, (1u << 0) | (1u << 2)},
        OrderCase{"IntervalWithoutHistory", true, 128, 2, 9, nullptr, kColumns, false},
        OrderCase{"GiniWithoutHistory", false, 2, 2, 9, nullptr, kClassColumns, false}),
    [](const auto& info) { return info.param.name; });

// Every allocation of a growth that splits several leaves per pass fails
// once in turn, the replay's among them (its arrays, the history's room
// made at once, the rows' keys): the growth reports out of memory, the work
// pools hold what they held and the task's fields are clear. Where the
// replay keeps no tree of its own (interval, class without lift) and where
// it does (lift reads the ranked list).
TEST(SplitOrderFailure, EachAllocationFailsOnceInTurn) {
  struct Case {
    const char* name;
    bool interval;
    std::uint64_t criteria;
    std::uint64_t metrics;
  };
  const Case cases[] = {{"interval", true, 128, kColumns},
                        {"class without lift", false, 2, kClassColumns & ~(1u << 4)},
                        {"class with lift", false, 2, kClassColumns}};
  const auto rows = make_rows(300, 5);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GrowCase c;
    c.workers = 2;
    c.interval = k.interval;
    c.criteria = k.criteria;
    c.max_depth = 6;
    c.history = true;
    c.metrics = k.metrics;
    // The growth splits several leaves in a pass.
    const Outcome one = grow(c, rows, true);
    const Outcome several = grow(c, rows, false);
    ASSERT_LT(several.passes * 2, one.passes);
    const std::int64_t failed = grow_failing_each_allocation(
        c, rows, [](const gx::ModelContext* m, const EngineInstance* instance) {
          expect_task_state_clear(m, instance);
        });
    EXPECT_GT(failed, 20);
  }
}

}  // namespace
}  // namespace grow_test
