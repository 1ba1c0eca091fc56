/*
 * Prunes a model's grown trees, marks in the pruning sequence which rows hold the final subtrees,
 * and then picks the best tree of the model or of each group. On a grid the instance that sends
 * prune steps decides: the others replay its collapses and later receive its choice by broadcast,
 * so every instance has to reach the same collective calls in the same order. Trees are checked
 * before and after pruning, since the code in between follows tree and root pointers without
 * testing them. Marking relies on the trees already being the final ones, as it compares their
 * leaf counts with the recorded rows.
 */
#include "prune/prune_select.h"

#include "data/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/status_ids.h"
#include "platform/status_ids.h"
#include "frame/util/missing.h"
#include "grow/sequence_layout.h"
#include "prune/metric_prune.h"
#include "prune/pessimistic.h"
#include "prune/prune_steps.h"
#include "prune/sequence_rows.h"
#include "prune/status_ids.h"
#include "tree/metrics.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Option bit of the instance that keeps the trees as grown.
constexpr std::uint64_t kKeepGrownTrees = 4;

// A model with no trees passes. The tests run from the array to the slot to the root, so no null
// pointer is followed.
bool every_slot_holds_a_tree(const ModelContext* model) {
  for (std::int32_t t = 0; t < model->tree_count; ++t) {
    if (model->trees == nullptr || model->trees[t] == nullptr || model->trees[t]->root == nullptr) {
      return false;
    }
  }
  return true;
}

GxStatus check_trees(const EngineInstance* instance, const ModelContext* model,
                     GxStatus missing) {
  // The local result goes into the combination even when it is GX_OK, so an instance whose own
  // trees are complete still takes part.
  return combine_grid_status(instance, every_slot_holds_a_tree(model) ? GX_OK : missing);
}

// The column of the final metric by the assessment measure (the leaf
// count: the pruning method's); -1 for none.
std::int32_t final_metric_bit(const ModelParams& params) {
  // With PRUNE_LEAVES as the measure and a method outside the cases below, the result is -1 and
  // mark_final_subtrees leaves final_metric as it was.
  const std::int32_t m = params.assessment_measure == PRUNE_LEAVES ? params.pruning_method
                                                                    : params.assessment_measure;
  switch (m) {
    case PRUNE_PESSIMISTIC:
    case PRUNE_RSS:
    case PRUNE_ERROR: return static_cast<std::int32_t>(AssessmentMetric::METRIC_SUBTREE_METRIC);
    case PRUNE_GINI: return static_cast<std::int32_t>(AssessmentMetric::METRIC_GINI);
    case PRUNE_ENTROPY: return static_cast<std::int32_t>(AssessmentMetric::METRIC_ENTROPY);
    case PRUNE_LIFT: return static_cast<std::int32_t>(AssessmentMetric::METRIC_LIFT);
    case PRUNE_ASE: return static_cast<std::int32_t>(AssessmentMetric::METRIC_ASE);
    case PRUNE_MISCLASSIFICATION: return static_cast<std::int32_t>(AssessmentMetric::METRIC_MISC_RATE);
    default: return -1;
  }
}

// The role a tree is judged on: test, else validation, else training.
DataRole judging_role(const ModelContext* model) {
  // Only the presence of the blocks counts here; lift_role also asks for a positive weight.
  if (model->test_blocks != nullptr) return DataRole::ROLE_TEST;
  if (model->validation_blocks != nullptr) return DataRole::ROLE_VALIDATION;
  return DataRole::ROLE_TRAINING;
}

// The lift's role: the first of test, validation, training whose total
// weight is positive (test and validation only when the model has them).
bool lift_role(const ModelContext* model, DataRole* role) {
  // weight_sums is indexed 0 for training, 1 for validation and 2 for test, the reverse of the
  // order tried here.
  if (model->test_blocks != nullptr && model->weight_sums[2] > 0.0) {
    *role = DataRole::ROLE_TEST;
  } else if (model->validation_blocks != nullptr && model->weight_sums[1] > 0.0) {
    *role = DataRole::ROLE_VALIDATION;
  } else if (model->weight_sums[0] > 0.0) {
    *role = DataRole::ROLE_TRAINING;
  } else {
    return false;
  }
  return true;
}

// The tree's value under criterion c; missing when it has none.
double tree_value(ModelContext* model, std::int32_t t, std::int32_t c) {
  TreeNode* root = model->trees[t]->root;
  if (c == static_cast<std::int32_t>(AssessmentMetric::METRIC_NUM_LEAVES)) {
    return tree_leaf_count(root);
  }
  if (c == static_cast<std::int32_t>(AssessmentMetric::METRIC_LIFT)) {
    DataRole role{};
    return lift_role(model, &role) ? tree_lift(*model, t, role) : kMissing;
  }
  // The role and its total weight come from the same result, so the leaf sums and their divisor
  // describe the same rows. The mask has the single bit c set, matching the single double that
  // receives the sum.
  const LeafMetricRole measured = leaf_metric_role(*model, t, judging_role(model));
  double sum = 0.0;
  MetricContext context{{model->cells_per_entry, model->target_level_count < 0,
                         model->params.metrics},
                        &sum,
                        measured.total_weight,
                        MetricMask{1} << c,
                        measured.role};
  for_each_leaf(root, &context, add_leaf_metrics);
  return sum;
}

bool criterion_known(std::int32_t c) {
  return c == 2 || c == 3 || c == 4 || c == 5 || c == 6 || c == 7 || c == 10;
}

// The best tree among those for which `member` holds. Lower values win
// (higher for lift); ties keep the lower slot. Without any value: the first
// member (a group's own tree rather than another group's), or 0.
template <typename Member>
std::int32_t best_of(ModelContext* model, std::int32_t c, Member member) {
  // best stays -1 until a tree has a value, so best_value's initial 0 is never compared in
  // earnest. With lower values winning, slots valued missing, 0.3, 0.2, 0.2 give first = 0, then
  // best = 1, then best = 2; slot 3 only ties and slot 2 is returned.
  std::int32_t best = -1;
  std::int32_t first = -1;
  double best_value = 0.0;
  for (std::int32_t t = 0; t < model->tree_count; ++t) {
    if (!member(t)) continue;
    if (first < 0) first = t;
    const double v = tree_value(model, t, c);
    // Skipped before the comparison, because the first value that gets through becomes the best
    // unconditionally.
    if (is_missing(v) || is_no_value(v)) continue;
    const bool better = c == static_cast<std::int32_t>(AssessmentMetric::METRIC_LIFT)
                            ? v > best_value
                            : v < best_value;
    if (best < 0 || better) {
      best = t;
      best_value = v;
    }
  }
  if (best >= 0) return best;
  return first >= 0 ? first : 0;
}

GxStatus broadcast_choice(ModelContext* model) {
  if (model->instance->params.grid_rank < 0) return GX_OK;
  GridComm* grid = grid_comm();
  if (grid == nullptr || grid->bcast == nullptr) return GX_TRANSFER_FAILED;
  const bool groups = model->group_choice != nullptr;
  void* buffer = groups ? static_cast<void*>(model->group_choice) : &model->chosen_tree;
  // One integer per input when there are groups, else the single chosen slot. Buffer and count
  // must agree on all instances, as this is a collective call.
  const std::int32_t count = groups ? model->params.input_count : 1;
  return grid->bcast(buffer, count, grid->type_int, grid->root_rank,
                     model->instance->communicator) == 0
             ? GX_OK
             : GX_TRANSFER_FAILED;
}

}  // namespace

GxStatus prune_model_trees(EngineInstance* instance, ModelContext* model) {
  // A receiving instance runs no search of its own; it applies the steps sent until the run's end
  // marker, which the pruning loops send after a failure too.
  if (instance->params.grid_rank >= 0 && !sends_prune_steps(model)) {
    return receive_prune_steps(model);
  }
  std::int32_t iteration = 0;
  if (model->params.pruning_method == PRUNE_PESSIMISTIC) {
    return prune_pessimistic(instance, model, &iteration);
  }
  return prune_by_metric(instance, model, &iteration);
}

// Finds the final subtree in the sequence by leaf count alone. A tree already down to its root
// keeps the same count while others still collapse, so several rows can match and each is marked.
// final_metric is overwritten at every match, leaving the value from the last matching row of the
// highest slot that has one.
void mark_final_subtrees(ModelContext* model) {
  SubtreeSequenceTable& table = model->prune_sequence;
  if (table.values == nullptr || table.row_count <= 0) return;
  const std::int64_t T = model->tree_count;
  const std::int64_t width = sequence_block_width(*model, false);
  const SequenceLayout layout = sequence_layout_of(*model, false);
  const auto column = [&](AssessmentMetric m) {
    return sequence_column(layout, static_cast<std::int32_t>(m), DataRole::ROLE_TRAINING);
  };
  const std::int64_t leaves_at = column(AssessmentMetric::METRIC_NUM_LEAVES);
  const std::int64_t final_at = column(AssessmentMetric::METRIC_FINAL_SUBTREE);
  const std::int32_t metric_bit = final_metric_bit(model->params);
  const std::int64_t metric_at =
      metric_bit < 0 ? -1
                     : sequence_column(layout, metric_bit, DataRole::ROLE_TRAINING);
  if (leaves_at < 0 || final_at < 0) return;
  for (std::int64_t t = 0; t < T; ++t) {
    const double leaves = tree_leaf_count(model->trees[t]->root);
    for (std::int64_t r = 0; r < table.row_count; ++r) {
      // Rows hold one block per tree: with T = 3, row 2 and tree 1 give block 2 * 3 + 1 = 7,
      // starting at value 7 * width.
      double* block = table.values + (r * T + t) * width;
      const double row_leaves = block[leaves_at];
      // The count truncated to an integer; a missing or huge count matches nothing.
      const bool match = row_leaves >= 0.0 && row_leaves < 2147483648.0 &&
                         static_cast<std::int32_t>(row_leaves) == leaves;
      // Slots are stored from 1, so that 0 can mean "not the final subtree" for slot 0 as well.
      block[final_at] = match ? static_cast<double>(t + 1) : 0.0;
      if (match && metric_at >= 0) model->final_metric = block[metric_at];
    }
  }
}

GxStatus choose_best_tree(ModelContext* model) {
  const std::int32_t c = model->params.best_tree_criterion;
  // Slot 0 is taken without a broadcast, so this test must come out alike on all instances;
  // otherwise some would wait in the broadcast for the rest.
  if (model->tree_count < 2 || !criterion_known(c)) {
    model->chosen_tree = 0;
    return GX_OK;
  }
  if (model->instance->params.grid_rank < 0 || sends_prune_steps(model)) {
    if (model->tree_input != nullptr && model->group_choice != nullptr) {
      // A group that no tree belongs to gets slot 0 from best_of.
      for (std::int32_t j = 0; j < model->params.input_count; ++j) {
        model->group_choice[j] =
            best_of(model, c, [&](std::int32_t t) { return model->tree_input[t] == j; });
      }
    } else {
      model->chosen_tree = best_of(model, c, [](std::int32_t) { return true; });
    }
  }
  return broadcast_choice(model);
}

GxStatus prune_and_select(EngineMethods* handle, std::int32_t model_id) {
  if (handle == nullptr || handle->instance == nullptr) return GX_NULL_ARGUMENT;
  EngineInstance* instance = handle->instance;
  ModelContext* model = find_model(instance, model_id);
  if (model == nullptr) return ST_MODEL_NOT_FOUND;
  GxStatus status = check_trees(instance, model, ST_TREE_MISSING_BEFORE_PRUNING);
  if (status != GX_OK) return status;
  const bool working_copy = model->source_model != nullptr;
  if (!working_copy) log_phase_time(instance, PHASE_PRUNE_TREES);  // its failure is not reported

  // With the option set, both pruning and marking are skipped, and selection works on the grown
  // trees.
  if ((instance->params.options & kKeepGrownTrees) == 0) {
    status = combine_grid_status(instance, prune_model_trees(instance, model));
    if (status == GX_OK) mark_final_subtrees(model);
  }
  if (status == GX_OK) {
    model = find_model(instance, model_id);
    status = model == nullptr ? ST_MODEL_NOT_FOUND
                              : check_trees(instance, model, ST_TREE_MISSING_AFTER_PRUNING);
  }
  if (status == GX_OK) {
    if (!working_copy && log_phase_time(instance, PHASE_SELECT_TREE) != GX_OK) {
      // The failure is kept but does not stop the step: the selection below still runs, so this
      // instance does not miss its broadcast.
      status = GX_OUT_OF_MEMORY;
    }
    if (model->summary_sequence.values != nullptr &&
        (instance->params.grid_rank < 0 || sends_prune_steps(model))) {
      const GxStatus s = append_sequence_row(model, -1, nullptr, 1, nullptr, nullptr, nullptr,
                                             nullptr);
      if (status == GX_OK) status = s;
    }
    // Runs even if the summary row failed, for the same reason; the earlier status wins.
    const GxStatus s = choose_best_tree(model);
    if (status == GX_OK) status = s;
  }
  // The log call stands before the status test, so the phase is closed after a failure too, and
  // its own failure never hides an earlier one.
  if (!working_copy && log_phase_time(instance, PHASE_IDLE) != GX_OK && status == GX_OK) {
    status = GX_OUT_OF_MEMORY;
  }
  return status;
}

}  // namespace gx
