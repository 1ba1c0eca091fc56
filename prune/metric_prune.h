// Pruning by a metric: every pruning method but the pessimistic one. Every
// tree collapses, iteration by iteration, the twig whose collapse raises the
// method's metric the least, down to its root; the assessment measure and
// the stop test decide which subtree of the sequence is saved as the tree's
// final subtree:
// - keep-all (no measure): the grown tree;
// - threshold (a measure with a row metric): the tree just before the first
//   iteration whose stop test holds;
// - leaf count (the measure PRUNE_LEAVES): the tree just before its leaf
//   count first passes the stop test;
// - best subtree (methods PRUNE_RSS and PRUNE_ERROR with a measure, and
//   the measure PRUNE_LIFT by any method): the tree of the smallest
//   penalised measure seen (lift: of the greatest lift).
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/kernel.h"
#include "prune/subtree_record.h"
#include "tree/impurity.h"
#include "tree/ranked_index.h"

namespace gx {

struct TreeNode;

enum class MetricMode : std::int32_t { KeepAll, Threshold, LeafCount, BestSubtree };

// The column of a measure that no metrics mask holds: its per-leaf sum is 0.
inline constexpr std::int32_t kNoMeasureColumn = 22;

// A metric run's configuration, resolved from the model's method, measure
// and stop operator.
struct MetricConfig {
  std::int32_t method = PRUNE_NONE;   // a PruneMeasure from PRUNE_GINI to PRUNE_ERROR but PRUNE_LEAVES
  std::int32_t measure = PRUNE_NONE;  // PRUNE_NONE, or one from PRUNE_GINI to PRUNE_ERROR
  std::int32_t column = kNoMeasureColumn;  // AssessmentMetric column of the measure
  bool row_metric = false;   // the measure has row metrics of its own
  MetricMode mode = MetricMode::KeepAll;
};

// 0 with the configuration; else, checked in this order: 0x867fd8b4 (stop
// operator STOP_ALWAYS without the measure PRUNE_LEAVES), 0x867fd831
// (method), 0x867fd86f (method for an interval target), 0x867fd832
// (measure), 0x867fd86f (measure for an interval target).
GxStatus resolve_metric_config(const ModelContext& model, MetricConfig* out);

// The stop test: 1 when it holds for tree `tree` with change x and scale s,
// else 0. `children` is not read. A missing x satisfies no comparison.
std::int32_t prune_stop_test(const ModelContext* model, std::int32_t tree, double x,
                             std::int32_t children, double scale);

// The twig search of one tree and iteration (for_each_split_node with
// metric_twig_visitor): the twig whose collapse raises the tree's metric
// the least, ties to the lower registry index.
//
// Lift values a twig by the event rate at the lift depth that the tree
// would have with the twig collapsed: the twig's branch rows taken as one
// leaf among the tree's other ranked leaves (its children left out). The
// change is that rate negated, so the twig whose collapse keeps the highest
// rate goes first, and every lift value is "smaller is better" like the
// other metrics.
struct MetricTwigSearch {
  const ModelContext* model;
  ClassRowMetric class_metric;
  IntervalRowMetric interval_metric;
  bool lift;                  // value twigs by lift, not by a row metric
  const TreeNode* ranked;     // lift: the first leaf of the tree's ranked list
  double total_weight;    // W: the loop's data role's total weight
  bool divide;            // method 9: a change per leaf removed
  bool validation;        // validation counts where a twig has them
  bool sum_of_squares;    // RSS: the change is a difference of sums
  std::int32_t capacity;  // room of the scratch arrays
  std::int32_t* levels;   // the children's predictions
  double* means;
  double* ones;           // row weights of 1
  TreeNode* best;
  double change;
  double second;
  RankedIndex* index;  // lift: the ranked list's index, or null (a walk)
  // lift, of the last twig valued: what its value read of the list, and
  // whether the index gave it from `item`.
  RankedReading reading;
  RankedIndex::TwigItem item;
  bool indexed;
  // lift, where the index gives values: the place the list's own walk
  // reaches the depth (null: every twig valued on its own), the least rate
  // through it and the list's rate. A twig that lies on one side of the
  // place has that rate as its value; `side` and `witness` say which.
  const RankedKey* group_place;
  double group_least;
  double group_rate;
  RankedIndex::Side side;
  RankedKey witness;
};
// 0 to go on; 1 ends the walk (a twig without a value must go first); 2
// for a leaf.
std::int32_t metric_twig_visitor(TreeNode* node, void* search);

// The pruning loop of a metric method on the grid root or a local instance;
// *iteration counts its iterations. At the end (also after a failure) every
// saved copy replaces its tree and, on a grid, one end marker closes the
// run (a refused configuration too). 0; a configuration status;
// GX_OUT_OF_MEMORY (working values, a copy, a leaf); or the status of a
// sequence row.
GxStatus prune_by_metric(EngineInstance* instance, ModelContext* model, std::int32_t* iteration);

// The same with the subtrees recorded: `records` (one per tree) are filled
// by a best-subtree run of pruning method 9 on the training rows; other
// runs leave them incomplete.
GxStatus prune_by_metric_recorded(EngineInstance* instance, ModelContext* model,
                                  std::int32_t* iteration, SubtreeRecord* records);

}  // namespace gx
