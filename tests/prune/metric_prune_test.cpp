// Pruning by a metric on hand-built class trees: the configuration and its
// refusals, the stop test, the four modes of a run with their final trees,
// rows and scales, equal changes, the error sequence, and the replay of the
// root's steps through a scripted grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/grid_ref.h"
#include "frame/util/missing.h"
#include "prune/cv_rows.h"
#include "prune/metric_prune.h"
#include "prune/prune_select.h"
#include "prune/prune_steps.h"
#include "prune/status_ids.h"
#include "grid_script.h"
#include "prune_trees.h"

namespace prune_test {
namespace {

class MetricPruneTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override { host::reset_faults(); }
};

void configure(gx::ModelContext& m, std::int32_t method, std::int32_t measure,
               std::int32_t stop_operator, double value) {
  m.params.pruning_method = method;
  m.params.assessment_measure = measure;
  m.params.stop_operator = stop_operator;
  m.params.prune_value = value;
}

// ---- configuration ----

struct ConfigCase {
  std::int32_t method, measure, stop_operator;
  bool interval;
  GxStatus status;
  gx::MetricMode mode;
};

TEST_F(MetricPruneTest, ConfigurationIsCheckedInOrder) {
  using gx::MetricMode;
  constexpr GxStatus ok = GX_OK;
  const ConfigCase cases[] = {
      // Operator 7 first: it needs measure 7, even before a bad method.
      {5, 5, 7, false, gx::ST_PRUNE_STOP_RULE, {}},
      {7, 5, 7, false, gx::ST_PRUNE_STOP_RULE, {}},
      {0, 7, 7, false, gx::ST_PRUNE_STOP_RULE, {}},  // method 0 drops the measure
      {5, 7, 7, false, ok, MetricMode::KeepAll},
      // The method, then the method for the target kind.
      {7, 0, 0, false, gx::ST_PRUNE_METHOD, {}},
      {1, 0, 0, false, gx::ST_PRUNE_METHOD, {}},
      {10, 0, 0, false, gx::ST_PRUNE_METHOD, {}},
      {7, 3, 0, true, gx::ST_PRUNE_METHOD, {}},
      {2, 0, 0, true, gx::ST_PRUNE_INTERVAL, {}},
      {6, 12, 0, true, gx::ST_PRUNE_INTERVAL, {}},
      // The measure, then the measure for the target kind.
      {5, 1, 0, false, gx::ST_PRUNE_MEASURE, {}},
      {5, 10, 0, false, gx::ST_PRUNE_MEASURE, {}},
      {5, -2, 0, false, gx::ST_PRUNE_MEASURE, {}},
      {5, 10, 0, true, gx::ST_PRUNE_MEASURE, {}},
      {5, 3, 0, true, gx::ST_PRUNE_INTERVAL, {}},
      {8, 6, 0, true, gx::ST_PRUNE_INTERVAL, {}},
      // The modes.
      {0, 6, 1, false, ok, MetricMode::KeepAll},
      {0, 6, 1, true, ok, MetricMode::KeepAll},
      {5, 0, 0, false, ok, MetricMode::KeepAll},
      {3, 6, 2, false, ok, MetricMode::Threshold},
      {6, 9, 0, false, ok, MetricMode::Threshold},
      {5, 8, 0, true, ok, MetricMode::Threshold},
      {6, 7, 1, false, ok, MetricMode::LeafCount},
      {9, 7, 1, true, ok, MetricMode::LeafCount},
      {9, 6, 0, false, ok, MetricMode::BestSubtree},
      {8, 9, 0, true, ok, MetricMode::BestSubtree},
      {9, 0, 0, false, ok, MetricMode::KeepAll},
      // Lift, as method or measure, for a class target only; as the
      // measure it keeps the subtree of the greatest lift, by any method.
      {4, 0, 0, false, ok, MetricMode::KeepAll},
      {5, 4, 1, false, ok, MetricMode::BestSubtree},
      {4, 4, 1, false, ok, MetricMode::BestSubtree},
      {4, 7, 1, false, ok, MetricMode::LeafCount},
      {9, 4, 0, false, ok, MetricMode::BestSubtree},
      {4, 0, 0, true, gx::ST_PRUNE_INTERVAL, {}},
      {5, 4, 0, true, gx::ST_PRUNE_INTERVAL, {}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << ", measure " << c.measure
                                    << ", operator " << c.stop_operator << ", interval " << c.interval);
    StatsModel m(kLevels, 1, false, false, false);
    configure(m.model(), c.method, c.measure, c.stop_operator, 0.5);
    if (c.interval) m.model().target_level_count = -1;
    gx::MetricConfig config;
    ASSERT_EQ(gx::resolve_metric_config(m.model(), &config), c.status);
    if (c.status == GX_OK) {
      EXPECT_EQ(config.mode, c.mode);
    }
  }
}

// A refused configuration changes nothing, yet on a grid the end marker
// goes out so that the other processes leave their loop.
TEST_F(MetricPruneTest, RefusedConfigurationStillSendsTheEndMarker) {
  GridScript grid;
  StatsModel m(kLevels, 1, false, false, false);
  configure(m.model(), 7, 0, 0, 0.5);
  two_twigs(m, 0);
  grid.as_rank(m, 1);
  std::int32_t iteration = 0;
  EXPECT_EQ(gx::prune_by_metric(m.model().instance, &m.model(), &iteration), gx::ST_PRUNE_METHOD);
  const std::vector<gx::PruneStep> steps = steps_of(script.ints);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(is_end(steps[0]));
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 5);
}

// ---- the stop test ----

struct StopCase {
  std::int32_t measure, stop_operator;
  double x, value, scale;
  std::int32_t holds;
};

TEST_F(MetricPruneTest, StopTest) {
  const double nan = std::nan("");
  const StopCase cases[] = {
      // Measures 2 to 6 compare x with v x s.
      {6, 1, 1.0, 0.5, 2.0, 1}, {6, 1, 0.9, 0.5, 2.0, 0},
      {6, 5, 1.0, 0.5, 2.0, 1}, {6, 2, 1.0, 0.5, 2.0, 0},
      {6, 2, 0.9, 0.5, 2.0, 1}, {2, 3, 1.0, 0.5, 2.0, 1},
      {3, 3, 1.1, 0.5, 2.0, 0}, {5, 4, 1.1, 0.5, 2.0, 1},
      {5, 4, 1.0, 0.5, 2.0, 0}, {5, 0, -9.0, 0.5, 2.0, 1},
      {6, 1, gx::kMissing, 0.5, 2.0, 0}, {6, 1, 1.0, nan, 2.0, 0},
      // Measure 7 compares the tree's 5 leaves with v.
      {7, 7, 0.0, 0.0, 1.0, 1}, {7, 2, 0.0, 5.0, 1.0, 0},
      {7, 2, 0.0, 6.0, 1.0, 1}, {7, 4, 0.0, 5.0, 1.0, 0},
      {7, 4, 0.0, 4.0, 1.0, 1}, {7, 5, 0.0, 5.0, 1.0, 1},
      {7, 1, 0.0, 5.0, 1.0, 1}, {7, 3, 0.0, 4.0, 1.0, 0},
      {7, 0, 0.0, 5.0, 1.0, 1}, {7, 1, 0.0, nan, 1.0, 0},
      // Any other measure: always.
      {0, 1, gx::kMissing, 0.5, 1.0, 1}, {8, 2, 5.0, 0.5, 1.0, 1}, {9, 4, 0.0, 0.5, 1.0, 1},
  };
  StatsModel m(kLevels, 1, false, false, false);
  two_twigs(m, 0);
  for (const StopCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "measure " << c.measure << ", operator " << c.stop_operator
                                    << ", x " << c.x << ", v " << c.value);
    configure(m.model(), 6, c.measure, c.stop_operator, c.value);
    EXPECT_EQ(gx::prune_stop_test(&m.model(), 0, c.x, 2, c.scale), c.holds);
  }
}

// ---- runs ----

// Eight leaves under three levels of binary splits.
gx::TreeNode* eight_leaves(StatsModel& m, std::int32_t t) {
  gx::TreeNode* root = split_counts(m, t, m.root_leaf(t, 0.0), {{1, 1}, {1, 1}});
  gx::TreeNode* a = split_counts(m, t, root->children[0], {{1, 1}, {1, 1}});
  gx::TreeNode* b = split_counts(m, t, root->children[1], {{1, 1}, {1, 1}});
  split_counts(m, t, a->children[0], {{10, 0}, {0, 10}});
  split_counts(m, t, a->children[1], {{8, 2}, {7, 3}});
  split_counts(m, t, b->children[0], {{5, 6}, {6, 4}});
  split_counts(m, t, b->children[1], {{0, 12}, {3, 9}});
  EXPECT_EQ(gx::number_tree_nodes(root), GX_OK);
  return root;
}
constexpr double kEightWeight = 85.0;

// The eight-leaf tree as tree 0 of the model, under the configuration, with
// the pruning sequence kept.
gx::TreeNode* eight_leaf_model(StatsModel& m, std::int32_t method, std::int32_t measure,
                               std::int32_t stop_operator, double value) {
  configure(m.model(), method, measure, stop_operator, value);
  m.model().weight_sums[0] = kEightWeight;
  keep_sequence(m);
  return eight_leaves(m, 0);
}

struct RunResult {
  std::int32_t iteration = 0;
  GxStatus status = GX_OK;
};

RunResult run_metric(StatsModel& m) {
  RunResult r;
  r.status = gx::prune_by_metric(m.model().instance, &m.model(), &r.iteration);
  return r;
}

std::vector<double> column(StatsModel& m, std::int32_t tree, Column c) {
  std::vector<double> out;
  for (std::int64_t r = 0; r < m.model().prune_sequence.row_count; ++r) {
    out.push_back(cell(m, static_cast<std::int32_t>(r), tree, c));
  }
  return out;
}

// Keep-all (no measure): the final tree is the grown tree, and the rows
// still go down to the root, one collapse per row.
TEST_F(MetricPruneTest, KeepAllKeepsTheGrownTree) {
  StatsModel m(kLevels, 1, false, false, false);
  eight_leaf_model(m, 6, 0, 0, 0.5);
  const RunResult r = run_metric(m);
  ASSERT_EQ(r.status, GX_OK);
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 8);
  EXPECT_EQ(column(m, 0, kLeaves), (std::vector<double>{8, 7, 6, 5, 4, 3, 2, 1, 1}));
  EXPECT_EQ(m.model().prune_thresholds, nullptr);
}

// Method 6 (misclassification) chooses by the change in the misclassified
// share: the twigs whose collapse misclassifies nothing more go first, the
// one with the lower registry index first among equals.
TEST_F(MetricPruneTest, LeastChangeFirstAndEqualChangesByRegistryIndex) {
  StatsModel m(kLevels, 1, false, false, false);
  gx::TreeNode* root = eight_leaf_model(m, 6, 0, 0, 0.5);
  gx::TreeNode* a = root->children[0];
  gx::TreeNode* b = root->children[1];
  // Twig values in misclassified weight over the total: a0 +10, a1 0, b0 +1, b1 0.
  const double twig_numbers[4] = {static_cast<double>(a->children[0]->node_number),
                                  static_cast<double>(a->children[1]->node_number),
                                  static_cast<double>(b->children[0]->node_number),
                                  static_cast<double>(b->children[1]->node_number)};
  // Of the two twigs without a change, the lower registry index goes first.
  const bool a_first = a->children[1]->registry_index < b->children[1]->registry_index;
  ASSERT_EQ(run_metric(m).status, GX_OK);
  const std::vector<double> chosen = column(m, 0, kChosen);
  ASSERT_GE(chosen.size(), 4u);
  EXPECT_EQ(chosen[1], twig_numbers[a_first ? 1 : 3]);
  EXPECT_EQ(chosen[2], twig_numbers[a_first ? 3 : 1]);
  EXPECT_EQ(cell(m, 1, 0, kNodeMetric), 0.0);
  EXPECT_EQ(cell(m, 2, 0, kNodeMetric), 0.0);
  EXPECT_NEAR(cell(m, 3, 0, kNodeMetric), 1.0 / kEightWeight, 1e-15);
  EXPECT_EQ(chosen[3], twig_numbers[2]);
}

// RSS is already a sum: a twig's change is its node's RSS less its
// branches' RSS, not weighted again by the node's share. Twig A (weight
// 100, RSS 120, branches 10 + 10) changes by 100, twig B (weight 10, RSS
// 290, branches 20 + 20) by 250: A goes first. (Weighting the node's RSS by
// its share would give A 11000 / W and B 2700 / W, and B first.)
// Twig A (weight 100, RSS 120, branches 10 + 10) and twig B (weight 10,
// RSS 290, branches 20 + 20) under one root, as an interval tree of moment
// rows (weight, sum, sum of squares, spare) with the leaves' means.
constexpr std::int32_t kMoments = 4;
TwoTwigs interval_twigs(StatsModel& m) {
  gx::ModelContext& model = m.model();
  model.target_level_count = -1;
  model.weight_sums[0] = 110.0;
  gx::TreeNode* root = split_counts(m, 0, m.root_leaf(0, 0.0), {{1, 0, 0, 0}, {1, 0, 0, 0}});
  gx::TreeNode* a = split_counts(m, 0, root->children[0], {{50, 0, 10, 0}, {50, 100, 210, 0}});
  gx::TreeNode* b = split_counts(m, 0, root->children[1], {{5, 0, 20, 0}, {5, 50, 520, 0}});
  for (gx::TreeNode* twig : {a, b}) {
    for (std::uint32_t j = 0; j < 2; ++j) {
      const double* row = twig->train_sums + j * kMoments;
      twig->children[j]->predicted_mean = row[1] / row[0];
    }
  }
  EXPECT_EQ(gx::number_tree_nodes(root), GX_OK);
  return {root, a, b};
}

// A collapsed node of an interval target predicts the weighted mean of its
// rows, read as sums (weight, weighted sum, weighted sum of squares,
// count): (2, 10) and (3, 30) give 40 / 5 = 8, whether the collapse is a
// pruning step here or the replay of one without a mean.
TEST_F(MetricPruneTest, ACollapsedIntervalNodePredictsTheWeightedMean) {
  for (const bool broadcast : {false, true}) {
    SCOPED_TRACE(broadcast ? "collapse and broadcast" : "collapse without a mean");
    StatsModel m(kMoments, 1, false, false, false);
    m.model().target_level_count = -1;
    gx::TreeNode* node =
        split_counts(m, 0, m.root_leaf(0, 0.0), {{2, 10, 52, 2}, {3, 30, 302, 3}});
    gx::TreeNode* leaf = nullptr;
    if (broadcast) {
      ASSERT_EQ(gx::collapse_and_broadcast(&m.model(), node, &leaf, 0), GX_OK);
    } else {
      leaf = collapse(m.model(), 0, node);
    }
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->predicted_mean, 8.0);
    EXPECT_EQ(leaf->train_sums[0], 5.0);
    EXPECT_EQ(leaf->train_sums[1], 40.0);
  }
}

TEST_F(MetricPruneTest, RssChangeIsADifferenceOfSums) {
  StatsModel m(kMoments, 1, false, false, false);
  configure(m.model(), 8, 0, 0, 0.5);
  keep_sequence(m);
  const TwoTwigs t = interval_twigs(m);
  const double a_number = t.a->node_number;  // the run replaces the tree by its copy
  ASSERT_EQ(run_metric(m).status, GX_OK);
  EXPECT_EQ(cell(m, 1, 0, kChosen), a_number);
  EXPECT_NEAR(cell(m, 1, 0, kNodeMetric), 100.0, 1e-9);
  EXPECT_NEAR(cell(m, 2, 0, kNodeMetric), 250.0, 1e-9);
}

// Leaf count (measure 7, operator 1, v = 5): the final tree is the first
// subtree of the sequence with at most 5 leaves.
TEST_F(MetricPruneTest, LeafCountModeKeepsTheFirstSmallEnoughSubtree) {
  StatsModel m(kLevels, 1, false, false, false);
  eight_leaf_model(m, 6, 7, 1, 5.0);
  ASSERT_EQ(run_metric(m).status, GX_OK);
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 5);
  // The leaf count's measure is the method's: the misclassification rate.
  const std::vector<double> leaves = column(m, 0, kLeaves);
  const std::vector<double> measure = column(m, 0, kSubtreeMetric);
  ASSERT_EQ(leaves[4], 4.0);
  // Row 4 (four leaves) holds the measure of the tree it was taken of,
  // before the iteration's collapse: twig a0 (0 + 0 misclassified), and the
  // leaves a1 (15, 5), b0 (11, 10), b1 (3, 21).
  EXPECT_NEAR(measure[4], (0.0 + 0.0 + 5.0 + 10.0 + 3.0) / kEightWeight, 1e-15);
  EXPECT_EQ(m.model().prune_thresholds, nullptr);  // no scale: no average-gain rule
}

// Threshold (measure 6, operator 4: the change above v x G): the tree just
// before the first iteration whose change per extra branch passes the
// threshold; G is the grown tree's average gain per extra leaf, and the
// model keeps G x v per tree. The changes in misclassified weight run 0, 0,
// 1, 1, then 10 for twig a0: the final tree has four leaves.
TEST_F(MetricPruneTest, ThresholdModeAndAverageGain) {
  StatsModel m(kLevels, 1, false, false, false);
  eight_leaf_model(m, 6, 6, 4, 1.5);
  // The root misclassifies 39 of 85 (39 of level 0 against 46), the grown
  // tree 17 (per leaf: 0, 0, 2, 3, 5, 4, 0, 3).
  const double grown = 17.0 / kEightWeight;
  const double root = 39.0 / kEightWeight;
  const double g = (root - grown) / 7.0;
  ASSERT_EQ(run_metric(m).status, GX_OK);
  ASSERT_NE(m.model().prune_thresholds, nullptr);
  EXPECT_NEAR(m.model().prune_thresholds[0], g * 1.5, 1e-15);
  // The first row whose change passes the threshold follows the final tree.
  const std::vector<double> leaves = column(m, 0, kLeaves);
  const std::vector<double> change = column(m, 0, kSubtreeMetric);
  std::size_t first = 0;
  for (std::size_t r = 1; r < change.size() && first == 0; ++r) {
    if (change[r] > 1.5 * g) first = r;
  }
  ASSERT_EQ(first, 5u);
  EXPECT_NEAR(change[5], 10.0 / kEightWeight, 1e-15);
  EXPECT_EQ(leaves[first - 1], 4.0);
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 4);
}

// ---- lift ----

// A root over twig A (a1 (2, 8), a2 (6, 4)) and twig B (b1 (1, 9), b2 (9,
// 1)), (non-event, event) training counts, ranked b1 .9, a1 .8, a2 .4, b2
// .1; 40 rows, lift depth 15. The event rate of the best 15 units of
// weight: grown 13/15 (b1 and half of a1); with A collapsed (.6 over 20)
// 12/15, with B collapsed (.5 over 20) 10.5/15; then with both 9/15, and
// the root .55.
constexpr double kLiftDepth = 15.0;
struct LiftTree {
  gx::TreeNode* root;
  gx::TreeNode* a;
  gx::TreeNode* b;
};
LiftTree lift_tree(StatsModel& m, std::int32_t method, std::int32_t measure,
                   std::int32_t stop_operator, double value) {
  gx::ModelContext& model = m.model();
  configure(model, method, measure, stop_operator, value);
  model.weight_sums[0] = 40.0;
  model.lift_depth_weights[0] = kLiftDepth;
  keep_sequence(m);
  gx::TreeNode* root = split_counts(m, 0, m.root_leaf(0, 0.0), {{1, 1}, {1, 1}});
  gx::TreeNode* a = split_counts(m, 0, root->children[0], {{2, 8}, {6, 4}});
  gx::TreeNode* b = split_counts(m, 0, root->children[1], {{1, 9}, {9, 1}});
  // The leaves were ranked before their counts were set.
  gx::build_leaf_ranking(root, &model.leaf_lists[0], m.cells(), model.event_level);
  EXPECT_EQ(gx::number_tree_nodes(root), GX_OK);
  return {root, a, b};
}

// Gives the lift tree validation counts (rows of (non-event, event)) at the
// root, A and B: 40 units in all, the same lift depth as training.
void lift_validation(StatsModel& m, const LiftTree& t, const Rows& root, const Rows& a, const Rows& b) {
  m.model().weight_sums[1] = 40.0;
  m.model().lift_depth_weights[2] = kLiftDepth;
  for (const auto& [node, rows] : {std::pair{t.root, &root}, std::pair{t.a, &a}, std::pair{t.b, &b}}) {
    node->valid_sums = m.array(2 * m.cells(), 0.0);
    for (std::size_t j = 0; j < rows->size(); ++j) {
      for (std::int32_t c = 0; c < m.cells(); ++c) node->valid_sums[j * m.cells() + c] = (*rows)[j][c];
      node->children[j]->valid_sums = node->valid_sums + j * m.cells();
    }
  }
}

// Lift collapses first the twig whose collapse keeps the highest event
// rate at depth (A), the change being that rate negated.
TEST_F(MetricPruneTest, LiftKeepsTheHighestEventRateAtDepth) {
  StatsModel m(kLevels, 1, false, false, true);
  const LiftTree t = lift_tree(m, 4, 0, 0, 0.0);
  const double a_number = t.a->node_number;
  const double b_number = t.b->node_number;
  const double root_number = t.root->node_number;
  ASSERT_EQ(run_metric(m).status, GX_OK);
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 4);  // keep-all
  EXPECT_EQ(column(m, 0, kChosen).size(), 5u);
  EXPECT_EQ(cell(m, 1, 0, kChosen), a_number);
  EXPECT_NEAR(cell(m, 1, 0, kNodeMetric), -12.0 / 15, 1e-15);
  EXPECT_EQ(cell(m, 2, 0, kChosen), b_number);
  EXPECT_NEAR(cell(m, 2, 0, kNodeMetric), -9.0 / 15, 1e-15);
  EXPECT_EQ(cell(m, 3, 0, kChosen), root_number);
  EXPECT_NEAR(cell(m, 3, 0, kNodeMetric), -0.55, 1e-15);
}

// Lift as the measure keeps the subtree of the greatest lift over the whole
// sequence, whatever the stop test says. Training counts as lift_tree's;
// validation counts (non-event, event) a1 (0, 10), a2 (2, 8), b1 (2, 8),
// b2 (10, 0), 10 units each, depth 15. The twig search values B's collapse
// at 14/15 (a1, then 5 of a2: B's rows rank below them), A's at 13.5/15, so
// B goes first. The trees' own rates, along their training ranking: grown
// b1, a1: 8 + 5 = 13/15; B collapsed a1, B (.5): 10 + 5 x .4 = 12/15; both
// collapsed A (.6), B: 15 x .9 = 13.5/15; the root 26/40 = 9.75/15. The
// rate falls, then rises above the grown tree's: the final subtree is the
// one of two leaves, which no stop test on one collapse's loss finds.
TEST_F(MetricPruneTest, LiftMeasureKeepsTheSubtreeOfTheGreatestLift) {
  for (const double value : {0.05, 0.25}) {
    SCOPED_TRACE(value);
    StatsModel m(kLevels, 1, true, false, true);
    const LiftTree t = lift_tree(m, 4, 4, 1, value);
    lift_validation(m, t, {{2, 18}, {12, 8}}, {{0, 10}, {2, 8}}, {{2, 8}, {10, 0}});
    const double b_number = t.b->node_number;
    ASSERT_EQ(run_metric(m).status, GX_OK);
    EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 2);
    // A row per subtree, before its collapse: its lift value, the rate negated.
    ASSERT_EQ(column(m, 0, kSubtreeMetric).size(), 4u);
    EXPECT_NEAR(cell(m, 0, 0, kSubtreeMetric), -13.0 / 15, 1e-15);
    EXPECT_NEAR(cell(m, 1, 0, kSubtreeMetric), -12.0 / 15, 1e-15);
    EXPECT_NEAR(cell(m, 2, 0, kSubtreeMetric), -13.5 / 15, 1e-15);
    EXPECT_NEAR(cell(m, 3, 0, kSubtreeMetric), -9.75 / 15, 1e-15);
    EXPECT_EQ(cell(m, 0, 0, kChosen), b_number);
    EXPECT_NEAR(cell(m, 0, 0, kNodeMetric), -14.0 / 15, 1e-15);
    EXPECT_EQ(m.model().prune_thresholds, nullptr);  // lift has no scale
  }
}

// Where the judging rows hold no event weight no subtree has a lift: the
// grown tree is kept, not the root the equal values would leave.
TEST_F(MetricPruneTest, LiftWithoutEventWeightKeepsTheGrownTree) {
  StatsModel m(kLevels, 1, true, false, true);
  const LiftTree t = lift_tree(m, 4, 4, 1, 0.25);
  lift_validation(m, t, {{20, 0}, {20, 0}}, {{10, 0}, {10, 0}}, {{10, 0}, {10, 0}});
  ASSERT_EQ(run_metric(m).status, GX_OK);
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 4);
  EXPECT_TRUE(gx::is_missing(cell(m, 0, 0, kSubtreeMetric)));
}

// With a validation role lift is measured on the validation counts along
// the training ranking: a1 (0, 10), a2 (6, 4), b1 (2, 8), b2 (8, 2), depth
// 15. Collapsing A leaves b1 and 5 of A's 20 (.7): 11.5/15; collapsing B
// leaves a1 and 5 of B's 20 (.5): 12.5/15. B goes first, unlike on the
// training counts.
TEST_F(MetricPruneTest, LiftUsesTheValidationCounts) {
  StatsModel m(kLevels, 1, true, false, true);
  const LiftTree t = lift_tree(m, 4, 0, 0, 0.0);
  lift_validation(m, t, {{6, 14}, {10, 10}}, {{0, 10}, {6, 4}}, {{2, 8}, {8, 2}});
  const double b_number = t.b->node_number;
  ASSERT_EQ(run_metric(m).status, GX_OK);
  EXPECT_EQ(cell(m, 1, 0, kChosen), b_number);
  EXPECT_NEAR(cell(m, 1, 0, kNodeMetric), -12.5 / 15, 1e-15);
}

// A tree of depth 1 is copied before any pruning when the measure has row
// metrics: with a stop test that never holds it keeps its two leaves, while
// a deeper tree goes down to its root.
TEST_F(MetricPruneTest, ShallowTreeIsCopiedAtTheStart) {
  StatsModel m(kLevels, 2, false, false, false);
  configure(m.model(), 6, 6, 4, 1e9);  // x > 1e9 G: never
  m.model().weight_sums[0] = kEightWeight;
  keep_sequence(m);
  eight_leaves(m, 0);
  split_counts(m, 1, m.root_leaf(1, 0.0), {{40, 5}, {10, 30}});
  ASSERT_EQ(run_metric(m).status, GX_OK);
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 1);
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[1]->root), 2);
  EXPECT_TRUE(gx::is_missing(m.model().prune_thresholds[1]));  // no G for the shallow tree
}

// Best subtree (method 9, measure 6, no validation role): every subtree of
// the sequence is measured with a penalty of G = v per leaf; the smallest
// wins, the later (smaller) tree among equals. The rows come before the
// collapses, so each row describes the tree the measure was taken of.
TEST_F(MetricPruneTest, BestSubtreeModeKeepsTheSmallestPenalisedMeasure) {
  for (const double v : {0.0, 1.0 / kEightWeight, 2.5 / kEightWeight, 1.0}) {
    SCOPED_TRACE(testing::Message() << "v " << v);
    StatsModel m(kLevels, 1, false, false, false);
    eight_leaf_model(m, 9, 6, 0, v);
    const RunResult r = run_metric(m);
    ASSERT_EQ(r.status, GX_OK);
    const std::vector<double> leaves = column(m, 0, kLeaves);
    const std::vector<double> measure = column(m, 0, kSubtreeMetric);
    ASSERT_EQ(leaves.front(), 8.0);
    ASSERT_EQ(leaves.back(), 1.0);  // no row 0: the first row is the grown tree
    // Sums over different leaves may differ in their last bit: equal
    // within 1e-12 counts as equal.
    std::size_t best = 0;
    for (std::size_t i = 1; i < measure.size(); ++i) {
      if (measure[i] <= measure[best] + 1e-12 * std::fabs(measure[i])) best = i;
    }
    EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), leaves[best]);
    // The penalised measure of the grown tree.
    EXPECT_NEAR(measure[0], 17.0 / kEightWeight + 8.0 * v, 1e-15);
  }
}

// Method 9 with the error sequence recorded: T_m and the leaf count per
// iteration, no penalty added, missing and -1 past the end.
TEST_F(MetricPruneTest, ErrorSequenceOfMethodNine) {
  StatsModel m(kLevels, 1, false, false, false);
  configure(m.model(), 9, 6, 0, 0.5);
  m.model().weight_sums[0] = kEightWeight;
  m.model().record_sequence = 1;
  keep_sequence(m);
  eight_leaves(m, 0);
  ASSERT_EQ(run_metric(m).status, GX_OK);
  ASSERT_EQ(m.model().sequence_length, 10);
  EXPECT_NEAR(m.model().sequence_errors[0], 17.0 / kEightWeight, 1e-15);
  EXPECT_EQ(m.model().sequence_leaves[0], 8);
  for (std::int32_t i = 0; i < 8; ++i) EXPECT_EQ(m.model().sequence_leaves[i], 8 - i) << i;
  EXPECT_NEAR(m.model().sequence_errors[7], 39.0 / kEightWeight, 1e-15);
  EXPECT_TRUE(gx::is_missing(m.model().sequence_errors[8]));
  EXPECT_EQ(m.model().sequence_leaves[9], -1);
}

// The root's recording, replayed on a second copy of the model, gives the
// same trees; one end marker closes the run.
TEST_F(MetricPruneTest, ReplayGivesTheSameTrees) {
  GridScript grid;
  StatsModel root_model(kLevels, 2, false, false, true);
  StatsModel other(kLevels, 2, false, false, true);
  for (StatsModel* m : {&root_model, &other}) {
    configure(m->model(), 6, 7, 1, 5.0);
    m->model().weight_sums[0] = kEightWeight;
    eight_leaves(*m, 0);
    split_counts(*m, 1, m->root_leaf(1, 0.0), {{6, 0}, {9, 0}, {0, 1}});
  }
  grid.as_rank(root_model, 1);
  ASSERT_EQ(run_metric(root_model).status, GX_OK);
  const std::vector<gx::PruneStep> steps = steps_of(script.ints);
  std::int32_t ends = 0;
  for (const gx::PruneStep& s : steps) ends += is_end(s) ? 1 : 0;
  EXPECT_EQ(ends, 1);
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(is_end(steps.back()));

  grid.as_rank(other, 0);
  EXPECT_EQ(gx::receive_prune_steps(&other.model()), GX_OK);
  for (std::int32_t t = 0; t < 2; ++t) {
    EXPECT_EQ(shape_of(root_model.model().trees[t]->root), shape_of(other.model().trees[t]->root));
  }
  EXPECT_EQ(gx::tree_leaf_count(other.model().trees[0]->root), 5);
}

// An interval target on a grid: every message is followed by a double,
// the new leaf's mean after a collapse and the missing value after a
// marker; the replay gives the same trees, means included. Leaf count 3
// (operator 1) keeps the tree after A's collapse.
TEST_F(MetricPruneTest, IntervalReplayCarriesTheMeans) {
  GridScript grid;
  StatsModel root_model(kMoments, 1, false, false, false);
  StatsModel other(kMoments, 1, false, false, false);
  for (StatsModel* m : {&root_model, &other}) {
    configure(m->model(), 8, 7, 1, 3.0);
    interval_twigs(*m);
  }
  grid.as_rank(root_model, 1);
  ASSERT_EQ(run_metric(root_model).status, GX_OK);
  const std::vector<gx::PruneStep> steps = steps_of(script.ints);
  ASSERT_EQ(script.doubles.size(), steps.size());
  std::int32_t markers = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool collapse = steps[i].node >= 0;
    markers += collapse ? 0 : 1;
    EXPECT_EQ(gx::is_missing(script.doubles[i]), !collapse) << "message " << i;
  }
  EXPECT_EQ(markers, 2);  // the save-copy marker and the end marker
  EXPECT_TRUE(is_end(steps.back()));
  grid.as_rank(other, 0);
  ASSERT_EQ(gx::receive_prune_steps(&other.model()), GX_OK);
  EXPECT_EQ(script.next_double, script.doubles.size());
  using Leaf = std::pair<std::int32_t, double>;
  const auto leaves = [](StatsModel& m) {
    std::vector<Leaf> out;
    gx::for_each_leaf(m.model().trees[0]->root, &out, [](gx::TreeNode* leaf, void* data) {
      static_cast<std::vector<Leaf>*>(data)->emplace_back(leaf->registry_index, leaf->predicted_mean);
      return 0;
    });
    return out;
  };
  EXPECT_EQ(leaves(root_model), leaves(other));
  EXPECT_EQ(shape_of(root_model.model().trees[0]->root), shape_of(other.model().trees[0]->root));
  EXPECT_EQ(gx::tree_leaf_count(other.model().trees[0]->root), 3);
}

// A copy that cannot be made ends the run with the memory status and one
// end marker; the trees stay as far as pruned.
TEST_F(MetricPruneTest, FailedCopyEndsTheRun) {
  GridScript grid;
  StatsModel m(kLevels, 1, false, false, false);
  configure(m.model(), 6, 0, 0, 0.5);  // keep-all: the copy is the first thing made
  m.model().weight_sums[0] = kEightWeight;
  eight_leaves(m, 0);
  grid.as_rank(m, 1);
  // Working values: twelve arrays; then the copy's first block fails.
  host::faults().alloc.arm(13, kPoolName);
  const RunResult r = run_metric(m);
  host::faults().alloc.disarm();
  EXPECT_EQ(r.status, GX_OUT_OF_MEMORY);
  const std::vector<gx::PruneStep> steps = steps_of(script.ints);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(is_end(steps[0]));
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 8);
}

// Through prune and select: a metric run marks the final subtree's rows.
TEST_F(MetricPruneTest, PruneAndSelectRunsTheMetricLoop) {
  StatsModel m(kLevels, 1, false, false, false);
  eight_leaf_model(m, 6, 7, 1, 5.0);
  ASSERT_EQ(gx::prune_model_trees(m.model().instance, &m.model()), GX_OK);
  gx::mark_final_subtrees(&m.model());
  const std::vector<double> leaves = column(m, 0, kLeaves);
  const std::vector<double> marks = column(m, 0, kFinal);
  for (std::size_t r = 0; r < leaves.size(); ++r) EXPECT_EQ(marks[r], leaves[r] == 5.0 ? 1.0 : 0.0) << r;
}

// ---- method 9 against a peer's cost-complexity sequence ----

// The fixtures of tools/method9_fixture.R and method9_anova_fixture.R:
// rpart's tree (per node its number, children 2n and 2n + 1, and its row:
// class counts, or weight, sum and sum of squares of the target), its
// cost-complexity table, the leaves of the tree pruned at a cp between
// each two adjacent CP values, and (anova) the root's sum of squares.
struct PeerFixture {
  std::map<std::int32_t, std::vector<double>> nodes;
  double root_deviance = 0.0;
  struct CpRow {
    double cp;
    std::int32_t splits;
    double relative_error;
  };
  std::vector<CpRow> table;
  std::vector<std::pair<double, std::set<std::int32_t>>> pruned;
};

PeerFixture read_peer_fixture(const std::string& name) {
  PeerFixture f;
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/prune/data/" + name);
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "node") {
      std::int32_t id = 0;
      words >> id;
      std::vector<double> row;
      for (double v = 0.0; words >> v;) row.push_back(v);
      f.nodes[id] = row;
    } else if (kind == "rootdev") {
      words >> f.root_deviance;
    } else if (kind == "cp") {
      PeerFixture::CpRow r{};
      words >> r.cp >> r.splits >> r.relative_error;
      f.table.push_back(r);
    } else if (kind == "prune") {
      double cp = 0.0;
      words >> cp;
      std::set<std::int32_t> leaves;
      for (std::int32_t id = 0; words >> id;) leaves.insert(id);
      f.pruned.emplace_back(cp, leaves);
    }
  }
  return f;
}

// Builds the peer's tree under the leaf: node `id` splits into 2 id and
// 2 id + 1 when the fixture has them.
void build_peer_tree(StatsModel& m, const PeerFixture& f, gx::TreeNode* leaf, std::int32_t id) {
  const auto left = f.nodes.find(2 * id);
  const auto right = f.nodes.find(2 * id + 1);
  if (left == f.nodes.end() || right == f.nodes.end()) return;
  // A fixture row holds the cells the peer reports; the model's rows may be
  // wider, so the rest are zero.
  std::vector<double> l = left->second;
  std::vector<double> r = right->second;
  l.resize(std::max<std::size_t>(l.size(), static_cast<std::size_t>(m.cells())), 0.0);
  r.resize(std::max<std::size_t>(r.size(), static_cast<std::size_t>(m.cells())), 0.0);
  gx::TreeNode* node = split_counts(m, 0, leaf, {l, r});
  build_peer_tree(m, f, node->children[0], 2 * id);
  build_peer_tree(m, f, node->children[1], 2 * id + 1);
}

void peer_leaves(const gx::TreeNode* node, std::int32_t id, std::set<std::int32_t>& out) {
  if (node->is_leaf != 0) {
    out.insert(id);
    return;
  }
  peer_leaves(node->children[0], 2 * id, out);
  peer_leaves(node->children[1], 2 * id + 1, out);
}

// Method 9 with measure 9 (best subtree, no validation role) on the
// peer's tree, made by `make` (model, prune value, whether to record the
// error sequence): the measure of each subtree of the sequence is the
// peer's relative error times `scale`, and with prune value cp x scale the
// final tree has the peer's pruned leaves.
template <typename Make>
void expect_peer_sequence(const PeerFixture& f, std::int32_t cells, double scale, Make make) {
  {
    StatsModel m(cells, 1, false, false, false);
    make(m, 0.0, true);
    ASSERT_EQ(run_metric(m).status, GX_OK);
    const gx::ModelContext& model = m.model();
    for (const PeerFixture::CpRow& row : f.table) {
      SCOPED_TRACE(testing::Message() << "splits " << row.splits);
      std::int32_t found = -1;
      for (std::int32_t i = 0; i < model.sequence_length; ++i) {
        if (model.sequence_leaves[i] == row.splits + 1) found = i;
      }
      ASSERT_GE(found, 0);
      const double expected = row.relative_error * scale;
      EXPECT_NEAR(model.sequence_errors[found], expected, 1e-12 * expected);
    }
  }
  for (const auto& [cp, leaves] : f.pruned) {
    SCOPED_TRACE(testing::Message() << "cp " << cp);
    StatsModel m(cells, 1, false, false, false);
    make(m, cp * scale, false);
    ASSERT_EQ(run_metric(m).status, GX_OK);
    std::set<std::int32_t> kept;
    peer_leaves(m.model().trees[0]->root, 1, kept);
    EXPECT_EQ(kept, leaves);
  }
  // One run with its subtrees recorded, at another value, answers for every
  // value: the recorded twigs collapsed up to the iteration that
  // best_recorded_subtree gives leave the peer's pruned leaves.
  StatsModel recorded(cells, 1, false, false, false);
  make(recorded, 0.25 * scale, false);
  const std::int32_t capacity = gx::tree_leaf_count(recorded.model().trees[0]->root) + 1;
  std::vector<double> measures(capacity);
  std::vector<std::int32_t> counts(capacity), twigs(capacity);
  gx::SubtreeRecord record{measures.data(), counts.data(), twigs.data(), capacity};
  std::int32_t iteration = 0;
  ASSERT_EQ(gx::prune_by_metric_recorded(recorded.model().instance, &recorded.model(), &iteration, &record),
            GX_OK);
  ASSERT_TRUE(record.complete);
  ASSERT_EQ(record.length, capacity - 1);  // the grown tree down to the root
  for (const auto& [cp, leaves] : f.pruned) {
    SCOPED_TRACE(testing::Message() << "recorded, cp " << cp);
    StatsModel m(cells, 1, false, false, false);
    make(m, 0.0, false);
    const std::int32_t to = gx::best_recorded_subtree(record, cp * scale);
    for (std::int32_t i = 0; i < to; ++i) {
      gx::TreeNode* twig = gx::node_by_index(m.model().trees[0]->root, 0, record.twigs[i]);
      ASSERT_NE(twig, nullptr);
      ASSERT_NE(gx::collapse_to_leaf(&m.model(), 0, twig, nullptr, nullptr), nullptr);
    }
    std::set<std::int32_t> kept;
    peer_leaves(m.model().trees[0]->root, 1, kept);
    EXPECT_EQ(kept, leaves);
    EXPECT_EQ(record.leaves[to], static_cast<std::int32_t>(leaves.size()));
  }
}

// The summary arrays of a record of `length` iterations, and the record
// summarised with them (with the groups' hulls and rises or without).
struct RecordSummary {
  std::vector<double> low, rise, suffix, group_low, group_high, group_rise;
  std::vector<std::int32_t> block_leaves, group_leaves, hull, hull_first;
  std::vector<std::uint8_t> plain;

  gx::SubtreeRecord summarised(const gx::SubtreeRecord& whole, bool hulls) {
    const std::int32_t blocks = gx::subtree_record_blocks(whole.capacity);
    const std::int32_t groups = gx::subtree_record_groups(whole.capacity);
    low.assign(blocks, 0.0);
    rise.assign(blocks, 0.0);
    suffix.assign(blocks, 0.0);
    block_leaves.assign(blocks, 0);
    plain.assign(blocks, 0);
    group_low.assign(groups, 0.0);
    group_leaves.assign(groups, 0);
    gx::SubtreeRecord r = whole;
    r.block_low = low.data();
    r.block_leaves = block_leaves.data();
    r.block_plain = plain.data();
    r.block_rise = rise.data();
    r.suffix_low = suffix.data();
    r.group_low = group_low.data();
    r.group_leaves = group_leaves.data();
    if (hulls) {
      group_high.assign(groups, 0.0);
      group_rise.assign(groups, 0.0);
      hull.assign(whole.capacity, 0);
      hull_first.assign(groups + 1, 0);
      r.hull = hull.data();
      r.hull_first = hull_first.data();
      r.group_high = group_high.data();
      r.group_rise = group_rise.data();
    }
    gx::summarise_subtree_record(r);
    return r;
  }
};

// A record's summary passes whole blocks and groups of blocks over: for any
// value it keeps the iteration that the scan of every iteration keeps.
// Records (every third long enough for groups) of falling, rising,
// U-shaped and wandering measures, near ties within the 1e-12 rule, equal
// neighbours, missing measures and NaNs, at values around the blocks'
// rises, 0, and far above.
TEST_F(MetricPruneTest, ARecordsSummaryKeepsWhatTheWholeScanKeeps) {
  std::mt19937_64 rng(84);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int shape = 0; shape < 60; ++shape) {
    const std::int32_t length = 1 + static_cast<std::int32_t>(rng() % (shape % 3 == 2 ? 20000 : 700));
    std::vector<double> measures(length);
    std::vector<std::int32_t> leaves(length), twigs(length, -1);
    std::int32_t count = length + static_cast<std::int32_t>(rng() % 50);
    double m = unit(rng);
    for (std::int32_t i = 0; i < length; ++i) {
      leaves[i] = count;
      count -= 1 + static_cast<std::int32_t>(rng() % 3 == 0 ? rng() % 3 : 0);
      const double u = unit(rng);
      switch (shape % 5) {
        case 0: m += u * 1e-3; break;                                   // rising
        case 1: m -= u * 1e-3; break;                                   // falling
        case 2: m += (i < length / 2 ? -1.0 : 1.0) * u * 1e-3; break;  // U
        case 3: m = std::fabs(m + (u - 0.5) * 1e-3); break;            // wandering
        default: m += u < 0.3 ? 0.0 : (u < 0.6 ? m * 3e-13 : u * 1e-4);  // ties
      }
      measures[i] = u < 0.01 ? gx::kMissing : (u > 0.995 ? std::nan("") : m);
    }
    const std::int32_t blocks = gx::subtree_record_blocks(length + 1);
    gx::SubtreeRecord whole{measures.data(), leaves.data(), twigs.data(), length + 1, length, true,
                            true, true};
    RecordSummary summary;
    const gx::SubtreeRecord summed = summary.summarised(whole, false);
    const std::vector<double>& rise = summary.rise;
    ASSERT_TRUE(summed.summarised);
    std::vector<double> values = {0.0, 1e-300, 1e-9, 1e-6, 1e-4, 1e-3, 0.1, 10.0, 1e6};
    for (std::int32_t b = 0; b < blocks && b * gx::kRecordBlock < length; ++b) {
      for (double f : {1.0 - 1e-9, 1.0, 1.0 + 1e-9, 1.0 + 2e-9}) values.push_back(std::fabs(rise[b]) * f);
    }
    for (int k = 0; k < 40; ++k) values.push_back(std::exp(-20.0 * unit(rng)));
    for (double v : values) {
      if (!std::isfinite(v)) continue;
      SCOPED_TRACE(testing::Message() << "shape " << shape << ", value " << v);
      ASSERT_EQ(gx::best_recorded_subtree(summed, v), gx::best_recorded_subtree(whole, v));
    }
  }
}

// The groups' hulls pass over groups whose every penalised measure lies
// beyond the best so far, and their rises over groups whose every
// iteration in turn replaces the one before: for any value the record
// keeps what the scan of every iteration keeps. Long records without
// missing measures (each group has its hull) whose measures rise by steps
// that grow (a valley at every value), stay on a line (every point on the
// hull, ties at its slope), or wander; at the values where two iterations
// tie, just around them, at the groups' rises, 0, and far above.
TEST_F(MetricPruneTest, ARecordsGroupHullsKeepWhatTheWholeScanKeeps) {
  std::mt19937_64 rng(841);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int shape = 0; shape < 9; ++shape) {
    const std::int32_t length = 9000 + static_cast<std::int32_t>(rng() % 8000);
    std::vector<double> measures(length);
    std::vector<std::int32_t> leaves(length), twigs(length, -1);
    std::int32_t count = length + 5 + static_cast<std::int32_t>(rng() % 50);
    double m = 0.5 * unit(rng);
    for (std::int32_t i = 0; i < length; ++i) {
      leaves[i] = count;
      count -= 1 + static_cast<std::int32_t>(rng() % 4 == 0 ? 1 : 0);
      const double u = unit(rng);
      switch (shape % 3) {
        case 0: m += 1e-7 * i * u; break;                               // rising ever faster
        case 1: m = 0.25 + 1e-5 * i * (1.0 + 1e-13 * u); break;         // on a line
        default: m = std::fabs(m + (u - 0.45) * 1e-4); break;           // wandering
      }
      measures[i] = m;
    }
    const std::int32_t groups = gx::subtree_record_groups(length + 1);
    gx::SubtreeRecord whole{measures.data(), leaves.data(), twigs.data(), length + 1, length, true,
                            true, true};
    RecordSummary summary;
    const gx::SubtreeRecord hulled = summary.summarised(whole, true);
    const std::vector<std::int32_t>& hull = summary.hull;
    const std::vector<std::int32_t>& hull_first = summary.hull_first;
    const std::vector<double>& group_rise = summary.group_rise;
    ASSERT_TRUE(hulled.summarised);
    ASSERT_GT(hull_first[1], 0);  // the first group has its hull
    std::vector<double> values = {0.0, 1e-12, 1e-9, 1e-6, 1e-3, 10.0};
    for (int k = 0; k < 60; ++k) {
      const auto i = static_cast<std::int32_t>(rng() % length);
      const auto j = static_cast<std::int32_t>(rng() % length);
      if (leaves[i] == leaves[j]) continue;
      const double tie = std::fabs((measures[j] - measures[i]) / (leaves[i] - leaves[j]));
      for (double f : {1.0 - 1e-9, 1.0 - 1e-12, 1.0, 1.0 + 1e-12, 1.0 + 1e-9}) values.push_back(tie * f);
    }
    for (std::int32_t g = 0; g < groups; ++g) {
      for (double f : {1.0, 1.0 + 1e-9, 1.0 + 2e-9}) values.push_back(std::fabs(group_rise[g]) * f);
      for (std::int32_t h = hull_first[g]; h + 1 < hull_first[g + 1]; h += 7) {
        const std::int32_t a = hull[h];
        const std::int32_t b = hull[h + 1];
        values.push_back((measures[b] - measures[a]) / (leaves[a] - leaves[b]));
      }
    }
    for (double v : values) {
      if (!std::isfinite(v)) continue;
      SCOPED_TRACE(testing::Message() << "shape " << shape << ", value " << v);
      ASSERT_EQ(gx::best_recorded_subtree(hulled, v), gx::best_recorded_subtree(whole, v));
    }
  }
}

// Method 9 with measure 9 (best subtree, no validation role) on the peer's
// tree and rows: its misclassification at each subtree of the sequence is
// the peer's relative error times the root's rate R, and with prune value
// cp x R it keeps the peer's pruned tree.
TEST_F(MetricPruneTest, MethodNineFollowsThePeersCostComplexitySequence) {
  const PeerFixture f = read_peer_fixture("method9_rpart.txt");
  ASSERT_GE(f.table.size(), 3u);
  ASSERT_EQ(f.pruned.size() + 1, f.table.size());
  const std::vector<double>& root_counts = f.nodes.at(1);
  const double total = root_counts[0] + root_counts[1];
  const double root_rate = std::min(root_counts[0], root_counts[1]) / total;
  auto make = [&](StatsModel& m, double value, bool record) {
    configure(m.model(), 9, 9, 0, value);
    m.model().weight_sums[0] = total;
    m.model().record_sequence = record ? 1 : 0;
    gx::TreeNode* root = m.root_leaf(0, 0.0);
    build_peer_tree(m, f, root, 1);
    EXPECT_EQ(gx::number_tree_nodes(m.model().trees[0]->root), GX_OK);
  };
  expect_peer_sequence(f, kLevels, root_rate, make);
}

// The same against rpart's "anova" sequence for an interval target: the
// RSS of each subtree of the sequence is the peer's relative error times
// the root's sum of squares S, and with prune value cp x S the final tree
// has the leaves of prune(fit, cp). This holds because a twig's RSS change
// is the difference of the sums of squares (the peer's weakest link), not
// the node's RSS weighted again by its share.
TEST_F(MetricPruneTest, MethodNineFollowsThePeersAnovaSequence) {
  const PeerFixture f = read_peer_fixture("method9_anova.txt");
  ASSERT_GE(f.table.size(), 3u);
  ASSERT_EQ(f.pruned.size() + 1, f.table.size());
  ASSERT_GT(f.root_deviance, 0.0);
  const double s = f.root_deviance;
  auto make = [&](StatsModel& m, double value, bool record) {
    gx::ModelContext& model = m.model();
    configure(model, 9, 9, 0, value);
    model.target_level_count = -1;
    model.weight_sums[0] = f.nodes.at(1).at(0);
    model.record_sequence = record ? 1 : 0;
    build_peer_tree(m, f, m.root_leaf(0, 0.0), 1);
    gx::TreeNode* root = model.trees[0]->root;
    gx::for_each_leaf(root, nullptr, [](gx::TreeNode* leaf, void*) {
      leaf->predicted_mean = leaf->train_sums[1] / leaf->train_sums[0];
      return 0;
    });
    EXPECT_EQ(gx::number_tree_nodes(root), GX_OK);
  };
  expect_peer_sequence(f, kMoments, s, make);
}

// The sequence method 9 records on the peer's tree gives the critical values
// 0, then the peer's CP values times R in ascending order; the candidates
// are their adjacent geometric means and 10000 times the last.
TEST_F(MetricPruneTest, MethodNineSequenceGivesThePeersCriticalValues) {
  const PeerFixture f = read_peer_fixture("method9_rpart.txt");
  const std::vector<double>& root_counts = f.nodes.at(1);
  const double total = root_counts[0] + root_counts[1];
  const double root_rate = std::min(root_counts[0], root_counts[1]) / total;
  StatsModel m(kLevels, 1, false, false, false);
  configure(m.model(), 9, 9, 0, 0.0);
  m.model().weight_sums[0] = total;
  m.model().record_sequence = 1;
  build_peer_tree(m, f, m.root_leaf(0, 0.0), 1);
  ASSERT_EQ(gx::number_tree_nodes(m.model().trees[0]->root), GX_OK);
  ASSERT_EQ(run_metric(m).status, GX_OK);
  gx::ModelContext& model = m.model();
  std::vector<double> errors(model.sequence_errors, model.sequence_errors + model.sequence_length);
  std::vector<std::int32_t> leaves(model.sequence_leaves, model.sequence_leaves + model.sequence_length);
  const std::int32_t kept = gx::drop_missing_entries(errors.data(), leaves.data(), model.sequence_length);
  std::vector<double> b(kept + 1);
  const std::int32_t n = gx::critical_values(errors.data(), leaves.data(), kept, b.data());
  std::vector<double> expected = {0.0};
  for (const PeerFixture::CpRow& row : f.table) {
    if (row.cp > 0.0) expected.push_back(row.cp * root_rate);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(n, static_cast<std::int32_t>(expected.size()));
  for (std::int32_t i = 0; i < n; ++i) {
    EXPECT_NEAR(b[i], expected[i], 1e-12 * expected[i]) << i;
  }
  gx::candidates_from_critical_values(b.data(), n);
  for (std::int32_t i = 0; i + 1 < n; ++i) {
    const double mean = std::sqrt(expected[i] * expected[i + 1]);
    EXPECT_NEAR(b[i], mean, 1e-12 * mean) << i;
  }
  EXPECT_NEAR(b[n - 1], 10000.0 * expected.back(), 1e-12 * 10000.0 * expected.back());
}

}  // namespace
}  // namespace prune_test
