// The assessment metrics of a tree: their bits and column names, the mask
// that selects them, the data roles, the node forms of the prediction
// kernels, and the leaf callback that adds a tree's leaf-additive metrics for
// one data role into a metrics row.
#pragma once

#include <cstdint>
#include <string_view>

#include "tree/store.h"

namespace gx {


// Data role of rows and count arrays.
enum class DataRole : std::int32_t {
  ROLE_TRAINING = 0,
  ROLE_VALIDATION = 1,
  ROLE_TEST = 2,
};

// The statistics of a tree, by bit number of a MetricMask.
enum class AssessmentMetric : std::int32_t {
  METRIC_ITERATION = 0,
  METRIC_TREE_NUM = 1,
  METRIC_NUM_LEAVES = 2,
  METRIC_ENTROPY = 3,
  METRIC_LIFT = 4,
  METRIC_ASE = 5,
  METRIC_MISC_RATE = 6,
  METRIC_GINI = 7,
  METRIC_ITER_TIME = 8,
  METRIC_NET_TIME = 9,
  METRIC_RSS = 10,
  METRIC_CHANGE = 11,
  METRIC_CHANGE2 = 12,
  METRIC_CCHANGE = 13,
  METRIC_CCHANGE2 = 14,
  METRIC_FINAL_SUBTREE = 15,
  METRIC_NODE_METRIC = 16,
  METRIC_SUBTREE_METRIC = 17,
  METRIC_CHOSEN_NODE_ID = 18,
  METRIC_AUC = 19,
  METRIC_SENSITIVITY = 20,
  METRIC_SPECIFICITY = 21,
};

inline constexpr std::int32_t kMetricCount = 22;

// A mask of AssessmentMetric bits; bits 22 to 63 carry nothing.
using MetricMask = std::uint64_t;

constexpr MetricMask metric_bit(AssessmentMetric m) {
  return MetricMask{1} << static_cast<std::int32_t>(m);
}

// The bits an interval target may select.
inline constexpr MetricMask INTERVAL_TARGET_METRICS = 0x7ff27u;
// The bits computed separately for training, validation and test rows.
inline constexpr MetricMask PER_ROLE_METRICS = 0x3804f8u;
// The bits summed over the leaves (add_leaf_metrics): a mask without any of
// them needs no walk over the leaves.
inline constexpr MetricMask LEAF_ADDITIVE_METRICS =
    metric_bit(AssessmentMetric::METRIC_ENTROPY) | metric_bit(AssessmentMetric::METRIC_ASE) |
    metric_bit(AssessmentMetric::METRIC_MISC_RATE) | metric_bit(AssessmentMetric::METRIC_GINI) |
    metric_bit(AssessmentMetric::METRIC_RSS);

// The two column names of a metric: mixed case, and the upper-case set of
// the tables that use upper-case columns.
struct MetricNames {
  std::u16string_view name;
  std::u16string_view upper_name;
};

inline constexpr MetricNames kMetricNames[kMetricCount] = {
    {u"Iteration", u"ITERATION"},
    {u"TreeNum", u"TREENUM"},
    {u"NumLeaves", u"NLEAVES"},
    {u"Entropy", u"ENTROPY"},
    {u"Lift", u"LIFT"},
    {u"ASE", u"ASE"},
    {u"MiscRate", u"MISC"},
    {u"Gini", u"GINI"},
    {u"IterTime", u"ITERTIME"},
    {u"NetTime", u"NETTIME"},
    {u"RSS", u"SSE"},
    {u"Change", u"CHANGE"},
    {u"Change2", u"CHANGE2"},
    {u"CChange", u"CCHANGE"},
    {u"CChange2", u"CCHANGE2"},
    {u"FinalSubtree", u"FINALTREE"},
    {u"NodeMetric", u"NODECHANGE"},
    {u"SubtreeMetric", u"_ASSESS_"},
    {u"ChosenNodeID", u"CHOSENID"},
    {u"AUC", u"AUC"},
    {u"Sensitivity", u"SENSITIVITY"},
    {u"Specificity", u"SPECIFICITY"},
};

// The names of a metric bit; empty names outside 0 to 21.
constexpr MetricNames metric_names(std::int32_t bit) {
  if (bit < 0 || bit >= kMetricCount) return {};
  return kMetricNames[bit];
}

// 1 for the per-role bits 3, 4, 5, 6, 7, 10, 19, 20, 21, else 0.
constexpr std::int32_t metric_defined_per_role(std::int32_t bit) {
  if (bit < 0 || bit >= kMetricCount) return 0;
  return ((PER_ROLE_METRICS >> bit) & 1u) != 0 ? 1 : 0;
}

// Whether a metric bit keeps a value per branch in the training part of a
// sequence row: the two changes per branch, CChange and CChange2.
constexpr bool metric_per_branch(std::int32_t bit) {
  return bit == static_cast<std::int32_t>(AssessmentMetric::METRIC_CCHANGE) ||
         bit == static_cast<std::int32_t>(AssessmentMetric::METRIC_CCHANGE2);
}

// What the leaf metrics read of the model.
struct MetricModel {
  std::int32_t cells;  // cells per count entry
  bool interval;       // an interval target
  MetricMask mask;     // the model's own metrics mask
};

// The callback data of add_leaf_metrics.
struct MetricContext {
  MetricModel model;
  double* slots;        // the metrics row being filled (added into)
  double total_weight;  // the role's total weight: divisor of the weighted metrics
  MetricMask mask;      // 0: the model's own mask
  DataRole role;
};

// ---- count arrays of a node by role ----

// The node's count array of the role itself (null when it has none or the
// role is not one of the three).
const double* role_sums(const TreeNode* node, DataRole role);
// The array a role measures: the role's own, else the training array.
const double* measured_sums(const TreeNode* node, DataRole role);
// Rows of a node's count arrays: one for a leaf, one per child otherwise.
std::int32_t node_row_count(const TreeNode* node);
// The weight of a node's rows of `sums` (cells numbers a row): cell 0 of
// every row for an interval target, every cell for a class target; 0
// without an array.
double node_rows_weight(const TreeNode* node, const double* sums, std::int32_t cells,
                        bool interval);

// ---- node forms of the prediction kernels ----

// predicted_class of the node's training array; 0 without one (out maximum
// then left as it is).
std::int32_t node_predicted_level(const TreeNode* node, std::int32_t cells, double* out_maximum);
// node_mean_variance of the node's training array with no reference; 0.0
// without one, nothing written.
double node_predicted_mean(const TreeNode* node, std::int32_t cells, double* out_weight,
                           double* out_variance, std::uint8_t moment_rows);

// ---- leaf metrics ----

// Adds the node's weighted contributions of the masked leaf-additive metrics
// (entropy, ASE, misclassification, Gini, RSS) for the context's role into
// the context's slots. Returns 1 when the context's total weight is not
// positive, which ends the walk, else 0: weights have no unit, so a role of
// any positive weight is measured whole. A total weight of 0 or below adds
// nothing to the weighted metrics (a share of it has no meaning).
std::int32_t add_leaf_metrics(TreeNode* node, void* context);

// The lift depth of a role: the stored weights are in the order training,
// test, validation (the model's `lift_depth_weights`). Every caller goes
// through here. The missing value for a role outside the three.
double lift_depth_for_role(const double (&weights)[3], DataRole role);

}  // namespace gx
