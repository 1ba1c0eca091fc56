// Prune and select on hand-built trees: the rows of a pessimistic run, the
// marks of the final subtrees, the best-tree choice, and the operation's
// statuses on a model of the instance's list.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "prune/pessimistic.h"
#include "prune/prune_select.h"
#include "prune/sequence_rows.h"
#include "prune/status_ids.h"
#include "data/status_ids.h"
#include "prune_trees.h"

namespace prune_test {
namespace {

using gx::AssessmentMetric;

class PruneSelectTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override { host::reset_faults(); }
};

// The hand-worked run: A (an increase below 0) goes first without a copy,
// B (above 0) takes the copy, the root last. The rows describe every step;
// the row with the final tree's three leaves is marked and gives the final
// metric.
TEST_F(PruneSelectTest, PessimisticRowsAndMarks) {
  StatsModel m(kLevels, 1, false, false, false);
  m.model().params.prune_value = 0.25;
  m.model().params.pruning_method = 1;
  m.model().params.assessment_measure = 1;
  keep_sequence(m);
  const TwoTwigs tree = two_twigs(m, 0);
  const double a_number = tree.a->node_number;
  const double b_number = tree.b->node_number;
  const double root_number = tree.root->node_number;
  std::int32_t iteration = 0;
  ASSERT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OK);
  ASSERT_EQ(m.model().prune_sequence.row_count, 4);
  const double leaves[4] = {5, 3, 2, 1};
  const double chosen[4] = {gx::kMissing, a_number, b_number, root_number};
  for (std::int32_t r = 0; r < 4; ++r) {
    EXPECT_EQ(cell(m, r, 0, kIteration), r);
    EXPECT_EQ(cell(m, r, 0, kLeaves), leaves[r]);
    if (r == 0) {
      EXPECT_TRUE(gx::is_missing(cell(m, r, 0, kChosen)));
      EXPECT_TRUE(gx::is_missing(cell(m, r, 0, kSubtreeMetric)));
    } else {
      EXPECT_EQ(cell(m, r, 0, kChosen), chosen[r]) << r;
      EXPECT_EQ(cell(m, r, 0, kSubtreeMetric), cell(m, r, 0, kNodeMetric));
    }
  }
  // A's increase: the worked twig's; B's and the root's above 0.
  const double a_increase = gx::pessimistic_error(16.0, 1.0, 0.25) -
                            (gx::pessimistic_error(6.0, 0.0, 0.25) +
                             gx::pessimistic_error(9.0, 0.0, 0.25) +
                             gx::pessimistic_error(1.0, 0.0, 0.25));
  EXPECT_NEAR(cell(m, 1, 0, kSubtreeMetric), a_increase, 1e-12);
  EXPECT_GT(cell(m, 2, 0, kSubtreeMetric), 0.0);

  m.model().final_metric = -7.0;
  gx::mark_final_subtrees(&m.model());
  for (std::int32_t r = 0; r < 4; ++r) EXPECT_EQ(cell(m, r, 0, kFinal), r == 1 ? 1.0 : 0.0) << r;
  EXPECT_EQ(m.model().final_metric, cell(m, 1, 0, kSubtreeMetric));

  // Measure 0 records no final metric, yet marks the rows.
  m.model().params.assessment_measure = 0;
  m.model().final_metric = -7.0;
  gx::mark_final_subtrees(&m.model());
  EXPECT_EQ(m.model().final_metric, -7.0);
  EXPECT_EQ(cell(m, 1, 0, kFinal), 1.0);
}

// A first row that cannot be written ends the run with its status: no
// collapse happens after it.
TEST_F(PruneSelectTest, FailedFirstRowEndsTheRun) {
  StatsModel m(kLevels, 1, false, false, false);
  m.model().params.prune_value = 0.25;
  keep_sequence(m);
  m.model().prune_sequence.row_count = m.model().prune_sequence.row_capacity;  // full
  two_twigs(m, 0);
  host::faults().alloc.arm(6, kPoolName);  // working values made; the table cannot grow
  std::int32_t iteration = 0;
  EXPECT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 5);
}

// The best tree, one case per row.
struct ChoiceCase {
  const char* what;
  std::int32_t criterion;
  std::vector<Rows> trees;  // each tree: a root split with these rows
  std::vector<std::int32_t> inputs;  // per-input trees when not empty
  std::int32_t chosen;
  std::vector<std::int32_t> groups;
};

TEST_F(PruneSelectTest, BestTreeChoice) {
  const Rows two = {{5, 0}, {0, 5}};
  const Rows noisy = {{5, 2}, {2, 5}};
  const Rows no_events = {{5, 0}, {5, 0}};
  const std::vector<ChoiceCase> cases = {
      {"equal leaf counts keep the lower slot", 2, {two, noisy}, {}, 0, {}},
      {"fewer leaves win", 2, {{{1, 0}, {0, 1}, {1, 1}}, two}, {}, 1, {}},
      {"one tree", 6, {noisy}, {}, 0, {}},
      {"an unknown criterion", 8, {noisy, two}, {}, 0, {}},
      {"the lower misclassification", 6, {noisy, two}, {}, 1, {}},
      {"the higher lift", 4, {no_events, two}, {}, 1, {}},
      {"a group without values gets its first tree", 4, {two, noisy, no_events, no_events},
       {0, 0, 1, 1}, 0, {0, 2}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto T = static_cast<std::int32_t>(c.trees.size());
    StatsModel m(kLevels, T, false, false, true);
    gx::ModelContext& model = m.model();
    model.params.best_tree_criterion = c.criterion;
    model.chosen_tree = -1;
    model.weight_sums[0] = 10.0;
    model.lift_depth_weights[0] = 0.5;
    std::vector<std::int32_t> inputs = c.inputs;
    std::vector<std::int32_t> groups(c.groups.size(), -1);
    if (!inputs.empty()) {
      model.tree_input = inputs.data();
      model.group_choice = groups.data();
      model.params.input_count = static_cast<std::int32_t>(groups.size());
    }
    for (std::int32_t t = 0; t < T; ++t) split_counts(m, t, m.root_leaf(t, 0.0), c.trees[t]);
    for (std::int32_t t = 0; t < T; ++t) {
      model.leaf_lists[t] = nullptr;
      gx::build_leaf_ranking(model.trees[t]->root, &model.leaf_lists[t], kLevels, 1);
    }
    ASSERT_EQ(gx::choose_best_tree(&model), GX_OK);
    if (c.groups.empty()) {
      EXPECT_EQ(model.chosen_tree, c.chosen);
    } else {
      EXPECT_EQ(groups, c.groups);
      EXPECT_EQ(model.chosen_tree, -1);
    }
  }
}

// The operation on a model of the instance's list, as on a working copy
// (no phases are logged).
class OperationTest : public PruneSelectTest {
 protected:
  void link(StatsModel& m) {
    gx::ModelContext& model = m.model();
    model.model_id = 7;
    model.source_model = &model;
    model.instance->models = &model;
    handle_.instance = model.instance;
  }
  // Tree 0 the root over two twigs, tree 1 the worked twig; pessimistic
  // pruning at 0.25, measured by itself, the fewest leaves best.
  void two_trees(StatsModel& m) {
    gx::ModelContext& model = m.model();
    model.params.prune_value = 0.25;
    model.params.pruning_method = 1;
    model.params.assessment_measure = 1;
    model.params.best_tree_criterion = 2;
    keep_sequence(m);
    two_twigs(m, 0);
    split_counts(m, 1, m.root_leaf(1, 0.0), {{6, 0}, {9, 0}, {0, 1}});
    link(m);
  }
  EngineMethods handle_{};
};

TEST_F(OperationTest, PrunesMarksAndChooses) {
  StatsModel m(kLevels, 2, false, false, false);
  gx::ModelContext& model = m.model();
  two_trees(m);
  EXPECT_EQ(gx::prune_and_select(&handle_, 8), gx::ST_MODEL_NOT_FOUND);
  ASSERT_EQ(gx::prune_and_select(&handle_, 7), GX_OK);
  EXPECT_EQ(gx::tree_leaf_count(model.trees[0]->root), 3);
  EXPECT_EQ(gx::tree_leaf_count(model.trees[1]->root), 1);
  EXPECT_EQ(model.chosen_tree, 1);
  // Tree 1 is marked in its rows with one leaf; tree 0 in its row of three.
  EXPECT_EQ(cell(m, 1, 0, kFinal), 1.0);
  EXPECT_EQ(cell(m, 1, 1, kFinal), 2.0);
  EXPECT_EQ(cell(m, 0, 1, kFinal), 0.0);
}

TEST_F(OperationTest, KeepGrownTreesSkipsPruningButChooses) {
  StatsModel m(kLevels, 2, false, false, false);
  gx::ModelContext& model = m.model();
  two_trees(m);
  model.instance->params.options |= 4;
  ASSERT_EQ(gx::prune_and_select(&handle_, 7), GX_OK);
  EXPECT_EQ(gx::tree_leaf_count(model.trees[0]->root), 5);
  EXPECT_EQ(model.prune_sequence.row_count, 0);
  EXPECT_EQ(model.chosen_tree, 1);
}

TEST_F(OperationTest, RefusesWhatItCannotPrune) {
  StatsModel m(kLevels, 2, false, false, false);
  gx::ModelContext& model = m.model();
  model.params.prune_value = 0.25;
  model.params.pruning_method = 1;
  two_twigs(m, 0);
  link(m);
  EXPECT_EQ(gx::prune_and_select(&handle_, 7), gx::ST_TREE_MISSING_BEFORE_PRUNING);
  EXPECT_EQ(gx::tree_leaf_count(model.trees[0]->root), 5);  // nothing changed
  split_counts(m, 1, m.root_leaf(1, 0.0), {{6, 0}, {9, 0}, {0, 1}});
  model.params.pruning_method = 7;  // the leaf count is no pruning method
  EXPECT_EQ(gx::prune_and_select(&handle_, 7), gx::ST_PRUNE_METHOD);
}

}  // namespace
}  // namespace prune_test
