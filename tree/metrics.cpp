/*
 * Measures one tree node for one data role and adds the result to a row of metric slots. The role
 * picks the count table to measure, but predictions come from the training counts or from values
 * stored on the leaf, so validation and test rows are judged by what training decided.
 * add_leaf_metrics ties the helpers together as a callback run once per node, with the running
 * sums kept in its MetricContext. The slots are added to, so the caller must set them to their
 * starting values before the walk.
 */
#include "tree/metrics.h"

#include "frame/util/missing.h"
#include "tree/impurity.h"

namespace gx {

const double* role_sums(const TreeNode* node, DataRole role) {
  switch (role) {
    case DataRole::ROLE_TRAINING:
      return node->train_sums;
    case DataRole::ROLE_VALIDATION:
      return node->valid_sums;
    case DataRole::ROLE_TEST:
      return node->test_sums;
  }
  return nullptr;
}

const double* measured_sums(const TreeNode* node, DataRole role) {
  const double* own = role_sums(node, role);
  // The fallback hides which table was used; role_sums tells the two cases apart. The result is
  // still null when the node has no training table either.
  return own != nullptr ? own : node->train_sums;
}

std::int32_t node_row_count(const TreeNode* node) {
  return node->is_leaf != 0 ? 1 : static_cast<std::int32_t>(node->child_count);
}

double node_rows_weight(const TreeNode* node, const double* sums, std::int32_t cells,
                        bool interval) {
  if (sums == nullptr || cells < 1) return 0.0;
  const std::int32_t rows = node_row_count(node);
  double weight = 0.0;
  for (std::int32_t r = 0; r < rows; ++r) {
    // The row index is widened before the multiplication, so the offset of a large table does not
    // overflow 32 bits.
    const double* row = sums + static_cast<std::int64_t>(r) * cells;
    if (interval) {
      // The other cells of an interval row hold moments, such as weighted sums of the target, and
      // would spoil a weight if added.
      weight += row[0];
    } else {
      for (std::int32_t j = 0; j < cells; ++j) weight += row[j];
    }
  }
  return weight;
}

std::int32_t node_predicted_level(const TreeNode* node, std::int32_t cells, double* out_maximum) {
  // Level 0 is also a real class, so the result alone does not tell a caller that the table was
  // absent.
  if (node == nullptr || node->train_sums == nullptr) return 0;
  return predicted_class(node->train_sums, node_row_count(node), cells, out_maximum, nullptr, -1);
}

double node_predicted_mean(const TreeNode* node, std::int32_t cells, double* out_weight,
                           double* out_variance, std::uint8_t moment_rows) {
  if (node == nullptr || node->train_sums == nullptr) return 0.0;
  return node_mean_variance(node->train_sums, node_row_count(node), cells, out_weight,
                            out_variance, kMissing, moment_rows);
}

namespace {

// Only the member that fits the target kind is filled: mean for an interval target, level for a
// class target. The other keeps its default and must not be read.
struct LeafPrediction {
  bool usable = true;  // an interval node whose mean is missing adds nothing
  double mean = 0.0;
  std::int32_t level = 0;
};

// A leaf uses its stored prediction. A split node is predicted afresh from its training rows, one
// per child, as if its branches were one leaf.
LeafPrediction leaf_prediction(const TreeNode* node, std::int32_t cells, bool interval) {
  LeafPrediction p;
  if (node->is_leaf != 0) {
    if (interval) {
      p.mean = node->predicted_mean;
    } else {
      p.level = node->predicted_level;
    }
  } else if (interval) {
    p.mean = node_predicted_mean(node, cells, nullptr, nullptr, 1);
  } else {
    p.level = node_predicted_level(node, cells, nullptr);
  }
  if (interval && is_missing(p.mean)) p.usable = false;
  return p;
}

// The value of one metric bit for the node; the missing value adds nothing.
double leaf_metric_value(AssessmentMetric metric, const double* train, const double* measured,
                         std::int32_t cells, std::int32_t rows, double weight, bool interval,
                         const LeafPrediction& p) {
  // A mask may select class metrics for an interval target. They return the missing value here, so
  // their slot keeps its place but receives nothing.
  switch (metric) {
    case AssessmentMetric::METRIC_ENTROPY:
      if (interval) return kMissing;
      return count_table_entropy(measured, nullptr, cells, rows, nullptr, weight);
    case AssessmentMetric::METRIC_ASE:
      if (interval) return leaf_interval_ase(train, measured, cells, rows, nullptr, 0.0, p.mean, 1);
      return leaf_class_ase(train, measured, cells, rows, nullptr);
    case AssessmentMetric::METRIC_MISC_RATE: {
      if (interval) return kMissing;
      double maximum = 0.0;
      double rest = 0.0;
      // The level predicted from training is passed in, so the measured rows are scored against
      // it. With maximum 30 and rest 10 the rate is 10 / 40 = 0.25; a table without weight gives 0
      // instead of 0 / 0.
      predicted_class(measured, rows, cells, &maximum, &rest, p.level);
      const double sum = maximum + rest;
      return sum > 0.0 ? rest / sum : 0.0;
    }
    case AssessmentMetric::METRIC_GINI:
      if (interval) return kMissing;
      return count_table_gini(measured, nullptr, cells, rows, nullptr, weight);
    case AssessmentMetric::METRIC_RSS:
      if (interval) return leaf_interval_rss(train, measured, cells, rows, nullptr, 0.0, p.mean, 1);
      return leaf_class_rss(train, measured, cells, rows, nullptr);
    default:
      return kMissing;
  }
}

// RSS is left out because it is a sum already and goes into its slot unscaled.
bool is_weighted_metric(AssessmentMetric m) {
  return m == AssessmentMetric::METRIC_ENTROPY || m == AssessmentMetric::METRIC_ASE ||
         m == AssessmentMetric::METRIC_MISC_RATE || m == AssessmentMetric::METRIC_GINI;
}

bool is_leaf_additive(AssessmentMetric m) { return (LEAF_ADDITIVE_METRICS & metric_bit(m)) != 0; }

}  // namespace

std::int32_t add_leaf_metrics(TreeNode* node, void* context) {
  auto* ctx = static_cast<MetricContext*>(context);
  // The verdict is fixed here but returned after the work, so with a total of 0 this node's RSS is
  // still added.
  const std::int32_t verdict = ctx->total_weight > 0.0 ? 0 : 1;
  const std::int32_t cells = ctx->model.cells;
  const bool interval = ctx->model.interval;

  const LeafPrediction p = leaf_prediction(node, cells, interval);
  if (!p.usable) return 0;

  const MetricMask mask = ctx->mask != 0 ? ctx->mask : ctx->model.mask;
  const double* measured = measured_sums(node, ctx->role);
  if (measured == nullptr || cells < 1) return 0;
  const double* train = node->train_sums;
  const std::int32_t rows = node_row_count(node);

  const double weight = node_rows_weight(node, measured, cells, interval);

  // A share of a total of 0 or less is not a number: the weighted metrics
  // then add nothing rather than inf or NaN.
  const bool scalable = ctx->total_weight > 0.0;
  const bool training = ctx->role == DataRole::ROLE_TRAINING;
  std::int32_t slot = 0;
  for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
    if (((mask >> bit) & 1u) == 0) continue;
    // A metric that is not kept per role takes no slot outside training. With bits 2, 3 and 5
    // selected, entropy (bit 3) is slot 1 for training but slot 0 for validation.
    if (!training && metric_defined_per_role(bit) == 0) continue;
    const auto metric = static_cast<AssessmentMetric>(bit);
    if (is_leaf_additive(metric)) {
      const double v =
          leaf_metric_value(metric, train, measured, cells, rows, weight, interval, p);
      if (!is_missing(v)) {
        if (!is_weighted_metric(metric)) {
          ctx->slots[slot] += v;
        } else if (scalable) {
          // An entropy of 0.5 on a leaf holding 20 of a total weight of 100 adds 0.1.
          ctx->slots[slot] += v * weight / ctx->total_weight;
        }
      }
    }
    // Slots are counted for selected metrics that are not leaf-additive too, so the position
    // matches the row's columns even when nothing was added.
    ++slot;
  }
  return verdict;
}

// The role's number cannot serve as the index: ROLE_VALIDATION is 1 but reads weights[2], and
// ROLE_TEST is 2 but reads weights[1].
double lift_depth_for_role(const double (&weights)[3], DataRole role) {
  switch (role) {
    case DataRole::ROLE_TRAINING:
      return weights[0];
    case DataRole::ROLE_TEST:
      return weights[1];
    case DataRole::ROLE_VALIDATION:
      return weights[2];
  }
  return kMissing;
}

}  // namespace gx
