// Leaf metrics by mask: slot layout, weighting, role arrays, the stop rule,
// and the lift-depth accessor.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "data/model.h"
#include "fake_tree.h"
#include "frame/util/missing.h"
#include "tree/metrics.h"
#include "tree/walk.h"

namespace {

using gx::AssessmentMetric;
using gx::DataRole;
using gx::metric_bit;
using measures_test::FakeTree;
using measures_test::LeafCounts;

// The model values the leaf metrics read.
gx::MetricModel of(const gx::ModelContext& model) {
  return {model.cells_per_entry, model.target_level_count < 0, model.params.metrics};
}

struct ClassModel {
  gx::ModelContext model{};
  explicit ClassModel(std::int32_t levels) {
    model.target_level_count = levels;
    model.cells_per_entry = levels;
  }
};

// Walks the leaves as the row builders do, stopping at a nonzero result,
// and counts the leaves visited.
struct CountingWalk {
  gx::MetricContext* ctx;
  int visited;
};

std::int32_t walk(FakeTree& tree, gx::MetricContext& ctx, int* visited = nullptr) {
  CountingWalk w{&ctx, 0};
  const std::int32_t result =
      gx::for_each_leaf(tree.root(), &w, [](gx::TreeNode* leaf, void* data) {
        auto* counting = static_cast<CountingWalk*>(data);
        ++counting->visited;
        return gx::add_leaf_metrics(leaf, counting->ctx);
      });
  if (visited != nullptr) *visited = w.visited;
  return result;
}

TEST(LeafMetrics, WeightedAseOverLeaves) {
  // Training level 0 only: each validation row of level 1 has squared error
  // 2, so the per-level ASE is the share of level-1 rows: 0.2 and 0.6.
  FakeTree tree(2, 1);
  tree.build({{{1, 0}, std::vector<double>{24, 6}}, {{1, 0}, std::vector<double>{4, 6}}});
  ClassModel m(2);
  double slots[1] = {0};
  gx::MetricContext ctx{of(m.model), slots, 40.0, metric_bit(AssessmentMetric::METRIC_ASE),
                        DataRole::ROLE_VALIDATION};
  EXPECT_EQ(walk(tree, ctx), 0);
  EXPECT_DOUBLE_EQ(slots[0], 0.3);
}

TEST(LeafMetrics, SlotLayoutByRole) {
  FakeTree tree(2, 1);
  tree.build({{{3, 1}, std::vector<double>{2, 2}}});
  ClassModel m(2);
  // Training, bits 2, 5, 10: ASE in slot 1, RSS in slot 2, slot 0 untouched.
  double train_slots[3] = {99, 0, 0};
  gx::MetricContext train{of(m.model), train_slots, 4.0,
                          metric_bit(AssessmentMetric::METRIC_NUM_LEAVES) |
                              metric_bit(AssessmentMetric::METRIC_ASE) |
                              metric_bit(AssessmentMetric::METRIC_RSS),
                          DataRole::ROLE_TRAINING};
  walk(tree, train);
  EXPECT_EQ(train_slots[0], 99);
  EXPECT_DOUBLE_EQ(train_slots[1], 0.375 / 2);  // Gini / C
  EXPECT_DOUBLE_EQ(train_slots[2], 0.375 * 4);  // Gini x weight

  // Validation, bits 2, 3, 5: entropy in slot 0, ASE in slot 1.
  double valid_slots[3] = {0, 0, 99};
  gx::MetricContext valid{of(m.model), valid_slots, 4.0,
                          metric_bit(AssessmentMetric::METRIC_NUM_LEAVES) |
                              metric_bit(AssessmentMetric::METRIC_ENTROPY) |
                              metric_bit(AssessmentMetric::METRIC_ASE),
                          DataRole::ROLE_VALIDATION};
  walk(tree, valid);
  EXPECT_EQ(valid_slots[0], 1.0);  // entropy of {2, 2}
  // p = {0.75, 0.25}; rows of level 0 err 0.125, of level 1 err 1.125.
  EXPECT_DOUBLE_EQ(valid_slots[1], (2 * 0.125 + 2 * 1.125) / 4 / 2);
  EXPECT_EQ(valid_slots[2], 99);
}

TEST(LeafMetrics, MissingRoleArrayMeasuresTraining) {
  FakeTree with(3, 0);
  with.build({{{3, 1, 4}}, {{0, 2, 2}}});
  ClassModel m(3);
  const gx::MetricMask mask = metric_bit(AssessmentMetric::METRIC_ENTROPY) |
                              metric_bit(AssessmentMetric::METRIC_ASE) |
                              metric_bit(AssessmentMetric::METRIC_MISC_RATE) |
                              metric_bit(AssessmentMetric::METRIC_GINI) |
                              metric_bit(AssessmentMetric::METRIC_RSS);
  double train_slots[5] = {};
  double valid_slots[5] = {};
  gx::MetricContext train{of(m.model), train_slots, 12.0, mask, DataRole::ROLE_TRAINING};
  gx::MetricContext valid{of(m.model), valid_slots, 12.0, mask, DataRole::ROLE_VALIDATION};
  walk(with, train);
  walk(with, valid);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(valid_slots[i], train_slots[i]) << i;
  // Leaf 1 {3,1,4}: Gini 0.59375, weight 8; leaf 2 {0,2,2}: Gini 0.5, weight 4.
  EXPECT_DOUBLE_EQ(train_slots[3], (0.59375 * 8 + 0.5 * 4) / 12);
  // Misclassification: 4 of 8 and 2 of 4 (stored levels are 0 in both).
  EXPECT_DOUBLE_EQ(train_slots[2], ((5.0 / 8) * 8 + (1.0) * 4) / 12);
}

// Weights have no unit: leaves and a role lighter than 1 are measured as
// the same leaves in a larger unit, every leaf visited.
TEST(LeafMetrics, ALightRoleIsMeasuredWhole) {
  const gx::MetricMask mask = metric_bit(AssessmentMetric::METRIC_ENTROPY) |
                              metric_bit(AssessmentMetric::METRIC_GINI) |
                              metric_bit(AssessmentMetric::METRIC_RSS);
  ClassModel m(2);
  double slots[2][3] = {};
  for (const int light : {0, 1}) {
    const double unit = light != 0 ? 1.0 / 16 : 1.0;
    FakeTree tree(2, 1);
    tree.build({{{3 * unit, 1 * unit}}, {{1 * unit, 3 * unit}}, {{2 * unit, 2 * unit}}});
    gx::MetricContext ctx{of(m.model), slots[light], 12 * unit, mask, DataRole::ROLE_TRAINING};
    int visited = 0;
    EXPECT_EQ(walk(tree, ctx, &visited), 0);
    EXPECT_EQ(visited, 3);
  }
  EXPECT_DOUBLE_EQ(slots[0][1], (0.375 * 4 + 0.375 * 4 + 0.5 * 4) / 12);  // Gini
  EXPECT_EQ(slots[1][0], slots[0][0]);                                  // entropy
  EXPECT_EQ(slots[1][1], slots[0][1]);
  EXPECT_EQ(slots[1][2], slots[0][2] / 16);  // RSS, a sum of weights
}

TEST(LeafMetrics, ZeroTotalAddsNothingWeighted) {
  FakeTree tree(2, 1);
  tree.build({{{3, 1}}, {{1, 3}}});
  ClassModel m(2);
  double slots[2] = {0, 0};
  gx::MetricContext ctx{of(m.model), slots, 0.0,
                        metric_bit(AssessmentMetric::METRIC_GINI) |
                            metric_bit(AssessmentMetric::METRIC_RSS),
                        DataRole::ROLE_TRAINING};
  EXPECT_EQ(gx::add_leaf_metrics(tree.leaf(0), &ctx), 1);
  EXPECT_EQ(slots[0], 0.0);                   // no inf, no NaN
  EXPECT_DOUBLE_EQ(slots[1], 0.375 * 4);      // RSS is unscaled
  ctx.total_weight = -2.0;
  EXPECT_EQ(gx::add_leaf_metrics(tree.leaf(1), &ctx), 1);
  EXPECT_EQ(slots[0], 0.0);
}

TEST(LeafMetrics, ModelMaskAndHighBits) {
  FakeTree tree(2, 1);
  tree.build({{{3, 1}}});
  ClassModel m(2);
  m.model.params.metrics = metric_bit(AssessmentMetric::METRIC_GINI);
  double slots[2] = {0, 0};
  gx::MetricContext ctx{of(m.model), slots, 4.0, 0, DataRole::ROLE_TRAINING};
  walk(tree, ctx);
  EXPECT_DOUBLE_EQ(slots[0], 0.375);
  // Bits above 21 take no slot and add nothing.
  double more[2] = {0, 7};
  gx::MetricContext high{of(m.model), more, 4.0,
                         metric_bit(AssessmentMetric::METRIC_GINI) | (gx::MetricMask{1} << 40),
                         DataRole::ROLE_TRAINING};
  walk(tree, high);
  EXPECT_DOUBLE_EQ(more[0], 0.375);
  EXPECT_EQ(more[1], 7);
}

TEST(LeafMetrics, IntervalTarget) {
  FakeTree tree(4, 0, gx::TARGET_KIND_INTERVAL);
  // Weight 2, mean 3, variance 1; weight 2, mean 1, variance 0.
  tree.build({{{2, 6, 20, 2}}, {{2, 2, 2, 2}}});
  tree.leaf(0)->predicted_mean = 3.0;
  tree.leaf(1)->predicted_mean = gx::kMissing;  // adds nothing
  gx::ModelContext model{};
  model.target_level_count = -1;
  model.cells_per_entry = 4;
  double slots[4] = {0, 0, 0, 0};
  gx::MetricContext ctx{of(model), slots, 4.0,
                        metric_bit(AssessmentMetric::METRIC_ENTROPY) |
                            metric_bit(AssessmentMetric::METRIC_ASE) |
                            metric_bit(AssessmentMetric::METRIC_GINI) |
                            metric_bit(AssessmentMetric::METRIC_RSS),
                        DataRole::ROLE_TRAINING};
  walk(tree, ctx);
  EXPECT_EQ(slots[0], 0.0);             // entropy: nothing for an interval target
  EXPECT_DOUBLE_EQ(slots[1], 1.0 * 2 / 4);
  EXPECT_EQ(slots[2], 0.0);
  EXPECT_DOUBLE_EQ(slots[3], 2.0);
  // A split node is measured as one leaf through its children's rows:
  // weight 4, mean 2, S2 22 -> variance 1.5.
  double node_slots[1] = {0};
  gx::MetricContext node{of(model), node_slots, 4.0, metric_bit(AssessmentMetric::METRIC_ASE),
                         DataRole::ROLE_TRAINING};
  EXPECT_EQ(gx::add_leaf_metrics(tree.root(), &node), 0);
  EXPECT_DOUBLE_EQ(node_slots[0], 1.5);
}

TEST(LeafMetrics, ClassSplitNodeUsesItsOwnPrediction) {
  FakeTree tree(2, 1);
  tree.build({{{3, 1}}, {{0, 4}}});
  ClassModel m(2);
  double slots[1] = {0};
  gx::MetricContext ctx{of(m.model), slots, 8.0, metric_bit(AssessmentMetric::METRIC_MISC_RATE),
                        DataRole::ROLE_TRAINING};
  gx::add_leaf_metrics(tree.root(), &ctx);
  // Column sums {3, 5}: predicted level 1, 3 of 8 wrong.
  EXPECT_DOUBLE_EQ(slots[0], 3.0 / 8);
}

TEST(NodeForms, PredictedLevelAndMean) {
  FakeTree tree(3, 0);
  tree.build({{{2, 7, 0}}, {{0, 0, 7}}});
  double best = -1;
  EXPECT_EQ(gx::node_predicted_level(tree.root(), 3, &best), 1);
  EXPECT_EQ(best, 7);
  EXPECT_EQ(gx::node_predicted_level(tree.leaf(1), 3, &best), 2);
  tree.leaf(1)->train_sums = nullptr;
  best = -1;
  EXPECT_EQ(gx::node_predicted_level(tree.leaf(1), 3, &best), 0);
  EXPECT_EQ(best, -1);
  double w = -1, v = -1;
  EXPECT_EQ(gx::node_predicted_mean(tree.leaf(1), 3, &w, &v, 1), 0.0);
  EXPECT_EQ(w, -1);
  // Level rows {2, 7, 0} read as numbers: W 9, mean 7/9.
  EXPECT_DOUBLE_EQ(gx::node_predicted_mean(tree.leaf(0), 3, &w, nullptr, 0), 7.0 / 9);
  EXPECT_EQ(w, 9);
}

TEST(MetricBits, PerRoleAndNames) {
  const std::vector<std::int32_t> per_role = {3, 4, 5, 6, 7, 10, 19, 20, 21};
  for (std::int32_t bit = -2; bit < 70; ++bit) {
    const bool expected =
        std::find(per_role.begin(), per_role.end(), bit) != per_role.end();
    EXPECT_EQ(gx::metric_defined_per_role(bit), expected ? 1 : 0) << bit;
  }
  EXPECT_EQ(gx::metric_names(10).name, u"RSS");
  EXPECT_EQ(gx::metric_names(10).upper_name, u"SSE");
  EXPECT_EQ(gx::metric_names(17).upper_name, u"_ASSESS_");
  EXPECT_EQ(gx::metric_names(6).upper_name, u"MISC");
  EXPECT_EQ(gx::metric_names(2).upper_name, u"NLEAVES");
  EXPECT_TRUE(gx::metric_names(22).name.empty());
  // The interval set is bits 0 to 2, 5 and 8 to 18.
  gx::MetricMask interval = 0;
  for (int b : {0, 1, 2, 5}) interval |= gx::MetricMask{1} << b;
  for (int b = 8; b <= 18; ++b) interval |= gx::MetricMask{1} << b;
  EXPECT_EQ(gx::INTERVAL_TARGET_METRICS, interval);
}

TEST(LiftDepth, StoredOrderIsTrainingTestValidation) {
  gx::ModelContext model{};
  model.lift_depth_weights[0] = 10.0;  // training
  model.lift_depth_weights[1] = 3.0;   // test
  model.lift_depth_weights[2] = 5.0;   // validation
  EXPECT_EQ(gx::lift_depth_for_role(model.lift_depth_weights, DataRole::ROLE_TRAINING), 10.0);
  EXPECT_EQ(gx::lift_depth_for_role(model.lift_depth_weights, DataRole::ROLE_VALIDATION), 5.0);
  EXPECT_EQ(gx::lift_depth_for_role(model.lift_depth_weights, DataRole::ROLE_TEST), 3.0);
  EXPECT_TRUE(gx::is_missing(gx::lift_depth_for_role(model.lift_depth_weights, static_cast<DataRole>(3))));
}

}  // namespace
