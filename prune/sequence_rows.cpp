/*
 * Appends rows to the pruning sequence and summary tables, one block per tree with a part for each
 * role, and keeps running leaf sums so that a row need not walk each tree again.
 * append_sequence_row finds a tree's block, and RolePart fills a part's columns and then adds the
 * leaf measures, from the running sums where these still apply and otherwise by a walk over the
 * leaves. SequenceLeafSums holds those sums and the ranked indexes used for lift. Its calls have
 * an order: start once, then for each collapse leave while the children still exist and join with
 * the new leaf afterwards.
 */
#include "prune/sequence_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "grow/growth_history.h"
#include "prune/cv_sequence.h"
#include "tree/confusion.h"
#include "tree/ranked.h"
#include "tree/roc.h"
#include "tree/walk.h"

namespace gx {
namespace {

constexpr DataRole kRoles[3] = {DataRole::ROLE_TRAINING, DataRole::ROLE_VALIDATION,
                                DataRole::ROLE_TEST};

// A negative target level count marks an interval target, which the second field passes on to the
// leaf measures.
MetricModel metric_model_of(const ModelContext& model) {
  return {model.cells_per_entry, model.target_level_count < 0, model.params.metrics};
}

// Lift of a tree for a role: the event rate of its best-ranked leaves up to
// the role's lift depth over the role's event rate at the root.
double role_lift(const ModelContext& model, std::int32_t tree, const TreeNode* root,
                 DataRole role, const RankedIndex* ranked) {
  const std::int32_t cells = model.cells_per_entry;
  const std::int32_t event = model.event_level;
  const double* counts = role_sums(root, role);
  // Lift has no meaning without the role's counts at the root or with an event level outside the
  // cells, so the column is missing rather than 0.
  if (counts == nullptr || event < 0 || event >= cells) return kMissing;
  double events = 0.0;
  for (std::int32_t r = 0; r < node_row_count(root); ++r) {
    // The root holds one row of cells per branch, so the event column is added over the rows. With
    // 3 cells and event level 1, row 2 is read at 2 * 3 + 1 = 7.
    events += counts[static_cast<std::int64_t>(r) * cells + event];
  }
  // Written as a negation so that a NaN sum also ends here, and the division below cannot be by
  // zero events.
  if (!(events > 0.0)) return kMissing;
  const double weight = model.weight_sums[static_cast<std::int32_t>(role)];
  const double depth = lift_depth_for_role(model.lift_depth_weights, role);
  const TreeNode* first = model.leaf_lists != nullptr ? model.leaf_lists[tree] : nullptr;
  // The index answers only when it is exact and was built for this same role; otherwise the ranked
  // list is walked from its head.
  const double rate = ranked != nullptr && ranked->exact() && ranked->role() == role
                          ? ranked->rate(depth)
                          : event_rate_at_depth(first, cells, event, depth, role);
  if (is_no_value(rate)) return kMissing;
  // With 30 events in a weight of 120 the base rate is 0.25, so a rate of 0.5 among the best
  // leaves gives a lift of 2.
  return rate / (events / weight);
}

// What one row writes: the caller's values and the tree being written.
struct RowRequest {
  std::int32_t iteration;
  // Two values per tree, at 2 * t and 2 * t + 1; the other arrays hold one per tree. Each may be
  // null, and its columns then get a missing value.
  const double* changes;
  const double* subtree_metric;
  const double* node_metric;
  const double* chosen_node_id;
};

// Writes one role's part of one tree's block. An object serves a single part, so the AUCs and
// rates it caches cannot outlive a change of the tree.
class RolePart {
 public:
  RolePart(const ModelContext& model, std::int32_t tree, TreeNode* root, DataRole role,
           double* part, const LeafSums* running, const RankedIndex* ranked)
      : model_(model), tree_(tree), root_(root), role_(role), part_(part), running_(running),
        ranked_(ranked) {}

  // The columns in bit order, then the leaf sums; stops at a failing
  // measure with its column missing.
  GxStatus write(const RowRequest& request) {
    const bool training = role_ == DataRole::ROLE_TRAINING;
    const double unset = missing_value_for(u'_');
    std::int64_t column = 0;
    for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
      if (((model_.params.metrics >> bit) & 1u) == 0) continue;
      // A measure that is not defined per role takes no column outside the training part, so
      // column does not advance and later measures move up.
      if (!training && metric_defined_per_role(bit) == 0) continue;
      const bool branches = training && metric_per_branch(bit);
      // A per-branch measure takes max_branches columns, all filled with the same value: with 4
      // branches, four columns. A negative branch count gives width 0 and writes nothing.
      const std::int64_t width = branches ? std::max(model_.params.max_branches, 0) : 1;
      double value = 0.0;
      const GxStatus s = column_value(bit, request, unset, &value);
      // Filled before the status is checked, so that a failing measure leaves the missing value in
      // its column and not what the table held before.
      std::fill_n(part_ + column, width, value);
      if (s != GX_OK) return s;
      column += width;
    }
    // Must come after the loop: the walk adds onto the columns, which the default case of
    // column_value has just set to 0.
    add_leaf_sums();
    return GX_OK;
  }

 private:
  static double per_tree(const double* values, std::int64_t index, double fallback) {
    return values != nullptr ? values[index] : fallback;
  }

  GxStatus column_value(std::int32_t bit, const RowRequest& r, double unset, double* value) {
    const std::int64_t t = tree_;
    const auto metric = static_cast<AssessmentMetric>(bit);
    switch (metric) {
      case AssessmentMetric::METRIC_ITERATION: *value = r.iteration; break;
      case AssessmentMetric::METRIC_TREE_NUM:
      // Trees are numbered from 1 in the table. The final subtree column starts with the tree's
      // number too, until mark_final_subtrees sets the rows that do not match to 0.
      case AssessmentMetric::METRIC_FINAL_SUBTREE: *value = static_cast<double>(t + 1); break;
      case AssessmentMetric::METRIC_NUM_LEAVES: *value = tree_leaf_count(root_); break;
      case AssessmentMetric::METRIC_LIFT: *value = role_lift(model_, tree_, root_, role_, ranked_); break;
      case AssessmentMetric::METRIC_CHANGE: *value = per_tree(r.changes, 2 * t, unset); break;
      case AssessmentMetric::METRIC_CHANGE2: *value = per_tree(r.changes, 2 * t + 1, unset); break;
      case AssessmentMetric::METRIC_CCHANGE:
      case AssessmentMetric::METRIC_CCHANGE2: *value = unset; break;
      case AssessmentMetric::METRIC_NODE_METRIC: *value = per_tree(r.node_metric, t, kMissing); break;
      case AssessmentMetric::METRIC_SUBTREE_METRIC:
        *value = per_tree(r.subtree_metric, t, kMissing);
        break;
      case AssessmentMetric::METRIC_CHOSEN_NODE_ID:
        *value = per_tree(r.chosen_node_id, t, kMissing);
        break;
      case AssessmentMetric::METRIC_AUC: return auc(value);
      case AssessmentMetric::METRIC_SENSITIVITY:
      case AssessmentMetric::METRIC_SPECIFICITY:
        return sensitivity_specificity(metric == AssessmentMetric::METRIC_SENSITIVITY, value);
      default: *value = 0.0; break;  // the leaf sums and the two times start at 0
    }
    return GX_OK;
  }

  // The AUCs of every role at the first AUC column of the part.
  GxStatus auc(double* value) {
    *value = kMissing;
    if (!have_auc_) {
      // One call yields the AUCs of all three roles. The flag is set only after success, so a
      // failure is not cached.
      const GxStatus s = tree_auc(root_, &aucs_[0], &aucs_[1], &aucs_[2]);
      if (s != GX_OK) return s;
      have_auc_ = true;
    }
    *value = aucs_[static_cast<std::int32_t>(role_)];
    return GX_OK;
  }

  GxStatus sensitivity_specificity(bool sensitivity, double* value) {
    *value = kMissing;
    if (!have_rates_) {
      const GxStatus s = confusion_sensitivity_specificity(root_, model_.event_level, &rates_[0],
                                                           &rates_[1], role_, nullptr);
      if (s != GX_OK) return s;
      have_rates_ = true;
    }
    *value = rates_[sensitivity ? 0 : 1];
    return GX_OK;
  }

  // Both branches yield the same measures; the running sums only save the walk over the leaves.
  void add_leaf_sums() {
    if (running_ != nullptr) {
      write_leaf_sums(*running_, part_);
      return;
    }
    // The role measured can differ from the role of the part, as leaf_metric_role explains, so
    // both role and weight are taken from its answer.
    const LeafMetricRole measured = leaf_metric_role(model_, tree_, role_);
    MetricContext context{metric_model_of(model_), part_, measured.total_weight, 0, measured.role};
    for_each_leaf(root_, &context, add_leaf_metrics);
  }

  const ModelContext& model_;
  std::int32_t tree_;
  TreeNode* root_;
  DataRole role_;
  double* part_;
  const LeafSums* running_;
  const RankedIndex* ranked_;
  bool have_auc_ = false;
  double aucs_[3] = {kMissing, kMissing, kMissing};
  bool have_rates_ = false;
  double rates_[2] = {kMissing, kMissing};
};

}  // namespace

SequenceLeafSums::~SequenceLeafSums() {
  // Covers entries that a failed start did not reach; this relies on the array having been
  // allocated zeroed.
  for (std::int32_t i = 0; i < trees_ * kEntries; ++i) release_leaf_sums(sums_[i]);
  pool_release(pool_, sums_);
  // The index array is not zeroed, so only the indexes actually constructed may be destroyed.
  for (std::int32_t i = 0; i < ranked_made_; ++i) ranked_[i].~RankedIndex();
  pool_release(pool_, ranked_);
}

// Entries 0 and 1 of a tree are its training and validation parts, entry 2 the pruning measure for
// measured_role. After a failure the destructor releases whatever was made.
GxStatus SequenceLeafSums::start(MetricMask measure, DataRole measured_role, bool walk_order) {
  const std::int32_t T = std::max(model_->tree_count, 0);
  // At least one tree's worth is requested, so that null means a failed allocation even for a
  // model without trees.
  sums_ = pool_array<LeafSums>(pool_, std::max(T, 1) * kEntries, ALLOC_ZERO);
  if (sums_ == nullptr) return GX_OUT_OF_MEMORY;
  trees_ = T;
  measured_role_ = measured_role;
  const bool validation = model_->validation_blocks != nullptr;
  // Without a pruning sequence no row reads the parts (a working copy of
  // cross-validation has none).
  const bool rows = model_->prune_sequence.values != nullptr;
  for (std::int32_t t = 0; t < T; ++t) {
    TreeNode* root = model_->trees != nullptr && model_->trees[t] != nullptr ? model_->trees[t]->root : nullptr;
    for (std::int32_t e = 0; e < kEntries; ++e) {
      // Constructed before the skips below: an entry that is skipped keeps a null pool, which join
      // and usable read as not kept.
      new (entry(t, e)) LeafSums{};
      if (e < 2 && !rows) continue;
      if (e == 1 && !validation) continue;
      if (e == 2 && measure == 0) continue;
      const DataRole role = e == 0 ? DataRole::ROLE_TRAINING : e == 1 ? DataRole::ROLE_VALIDATION : measured_role;
      const LeafMetricRole measured = leaf_metric_role(*model_, t, role);
      // The same context as the walk in add_leaf_sums, except that there is no row to write to yet
      // and entry 2 names its measure.
      const MetricContext context{metric_model_of(*model_), nullptr, measured.total_weight,
                                  e == 2 ? measure : 0, measured.role};
      start_leaf_sums(*entry(t, e), pool_, context);
      // Requested before the recount, so that the leaves counted there are already kept in walk
      // order.
      if (e == 2 && walk_order && !keep_walk_order(*entry(t, e))) return GX_OUT_OF_MEMORY;
      if (!recount_leaf_sums(*entry(t, e), root)) return GX_OUT_OF_MEMORY;
    }
  }
  return start_ranked() ? GX_OK : GX_OUT_OF_MEMORY;
}

// Two indexes per tree, training at 2 * t and validation at 2 * t + 1: position 5 is the
// validation index of tree 2. A model without ranked lists needs none, which counts as success.
bool SequenceLeafSums::start_ranked() {
  if (model_->leaf_lists == nullptr || trees_ <= 0) return true;
  ranked_ = static_cast<RankedIndex*>(
      pool_->alloc(pool_, sizeof(RankedIndex) * 2 * static_cast<std::size_t>(trees_), 0));
  if (ranked_ == nullptr) return false;
  const bool validation = model_->validation_blocks != nullptr;
  for (; ranked_made_ < 2 * trees_; ++ranked_made_) {
    RankedIndex* index = new (&ranked_[ranked_made_]) RankedIndex(pool_);
    const std::int32_t t = ranked_made_ / 2;
    const bool training = ranked_made_ % 2 == 0;
    if (!training && !validation) continue;
    if (!index->build(model_->leaf_lists[t], model_->cells_per_entry, model_->event_level,
                      training ? DataRole::ROLE_TRAINING : DataRole::ROLE_VALIDATION)) {
      // The index whose build failed is already constructed, and returning skips the loop's
      // increment, so it is counted here for the destructor.
      ++ranked_made_;
      return false;
    }
  }
  return true;
}

RankedIndex* SequenceLeafSums::ranked(std::int32_t t, DataRole role) const {
  // Both indexes of the tree must have been constructed: tree 1 needs ranked_made_ to be at least
  // 4.
  if (role == DataRole::ROLE_TEST || t < 0 || t >= trees_ || 2 * t + 1 >= ranked_made_) {
    return nullptr;
  }
  RankedIndex* index = &ranked_[2 * t + (role == DataRole::ROLE_TRAINING ? 0 : 1)];
  return index->usable() ? index : nullptr;
}

// Call this before the collapse, while the children can still be read. Only direct children are
// taken out, so they must all be leaves and none may be null.
void SequenceLeafSums::leave(std::int32_t t, const TreeNode* twig) {
  if (t < 0 || t >= trees_ || twig == nullptr || twig->is_leaf != 0) return;
  for (std::int32_t e = 0; e < kEntries; ++e) {
    for (std::uint32_t c = 0; c < twig->child_count; ++c) {
      drop_leaf_from_sums(*entry(t, e), twig->children[c]->registry_index);
    }
  }
  for (const DataRole role : {DataRole::ROLE_TRAINING, DataRole::ROLE_VALIDATION}) {
    RankedIndex* index = ranked(t, role);
    for (std::uint32_t c = 0; index != nullptr && c < twig->child_count; ++c) {
      index->erase(twig->children[c]);
    }
  }
}

// Call this after the collapse with the leaf that replaced the twig. On GX_OUT_OF_MEMORY some
// entries may hold the leaf and others not, so the sums no longer agree with the tree.
GxStatus SequenceLeafSums::join(std::int32_t t, TreeNode* leaf) {
  if (t < 0 || t >= trees_ || leaf == nullptr) return GX_OK;
  for (std::int32_t e = 0; e < kEntries; ++e) {
    LeafSums& sums = *entry(t, e);
    if (sums.pool != nullptr && !count_leaf_in_sums(sums, leaf)) return GX_OUT_OF_MEMORY;
  }
  for (const DataRole role : {DataRole::ROLE_TRAINING, DataRole::ROLE_VALIDATION}) {
    TreeNode* after = nullptr;
    RankedIndex* index = ranked(t, role);
    // The neighbour reported in after is not used, because collapse_to_leaf links the leaf into
    // the model's list itself.
    if (index != nullptr && !index->insert(leaf, &after)) return GX_OUT_OF_MEMORY;
  }
  return GX_OK;
}

bool SequenceLeafSums::usable(std::int32_t t, std::int32_t e, DataRole role) const {
  if (t < 0 || t >= trees_) return false;
  const LeafSums& sums = *entry(t, e);
  if (sums.pool == nullptr || !leaf_sums_follow_walk(sums)) return false;
  // A role measured by other counts or weight than at the start is walked.
  const LeafMetricRole measured = leaf_metric_role(*model_, t, role);
  // Compared exactly on purpose: with any change of weight the kept sums no longer stand for what
  // a walk would give.
  return measured.role == sums.context.role && measured.total_weight == sums.context.total_weight;
}

// Null tells RolePart to walk the leaves; the test role has no entry and so gets null.
const LeafSums* SequenceLeafSums::part(std::int32_t t, DataRole role) const {
  if (role == DataRole::ROLE_TEST) return nullptr;
  const std::int32_t e = role == DataRole::ROLE_TRAINING ? 0 : 1;
  return usable(t, e, role) ? entry(t, e) : nullptr;
}

bool SequenceLeafSums::measure(std::int32_t t, double* sum) const {
  // On false the caller's sum is left untouched and has to be found by a walk.
  if (!usable(t, 2, measured_role_)) return false;
  const LeafSums& sums = *entry(t, 2);
  *sum = sums.slot_count > 0 ? sums.sums[0].value() : 0.0;
  return true;
}

bool SequenceLeafSums::walked_measure(std::int32_t t, double* sum) {
  if (!usable(t, 2, measured_role_) || !entry(t, 2)->walk_order) return false;
  LeafSums& sums = *entry(t, 2);
  // write_walk_sums writes into a whole row, so a zeroed local one receives it and only the
  // measure's column, slots[0], is read back.
  double row[kMetricCount] = {};
  write_walk_sums(sums, row);
  *sum = sums.slot_count > 0 ? row[sums.slots[0]] : 0.0;
  return true;
}

SequenceLayout sequence_layout_of(const ModelContext& model, bool summary) {
  return {model.params.metrics, model.params.max_branches, model.validation_blocks != nullptr,
          summary && model.test_blocks != nullptr};
}

std::int64_t sequence_block_width(const ModelContext& model, bool summary) {
  // A pruning row reserves two parts and a summary row three, whether or not the model has
  // validation or test data. With 12 metric columns the blocks are 24 and 36 wide.
  return static_cast<std::int64_t>(std::max(model.metric_columns, 0)) * (summary ? 3 : 2);
}

double tree_lift(const ModelContext& model, std::int32_t tree, DataRole role,
                 const RankedIndex* ranked) {
  const TreeNode* root = model.trees != nullptr && model.trees[tree] != nullptr
                             ? model.trees[tree]->root
                             : nullptr;
  return root != nullptr ? role_lift(model, tree, root, role, ranked) : kMissing;
}

// In a fold model with both weight arrays and no sequence errors, the role asked for is ignored:
// the held-out weight and validation counts serve if the tree's root has them, else the fold's
// training weight and counts.
LeafMetricRole leaf_metric_role(const ModelContext& model, std::int32_t tree, DataRole role) {
  const bool fold_weights = model.source_model != nullptr && model.sequence_errors == nullptr &&
                            model.fold_holdout_weights != nullptr &&
                            model.fold_train_weights != nullptr;
  if (!fold_weights) {
    return {role, model.weight_sums[static_cast<std::int32_t>(role)]};
  }
  const TreeNode* root = model.trees != nullptr && model.trees[tree] != nullptr
                             ? model.trees[tree]->root
                             : nullptr;
  if (root != nullptr && root->valid_sums != nullptr) {
    return {DataRole::ROLE_VALIDATION, model.fold_holdout_weights[tree]};
  }
  return {DataRole::ROLE_TRAINING, model.fold_train_weights[tree]};
}

GxStatus append_sequence_row(ModelContext* model, std::int32_t iteration, const double* changes,
                             std::uint8_t summary, const double* subtree_metric,
                             const double* node_metric, const double* chosen_node_id,
                             double** out, const SequenceLeafSums* running) {
  // With an out pointer the call is handed over whole; the other arguments are not used and no
  // table row is added.
  if (out != nullptr) return cross_validation_sequence_blocks(model, out);
  const bool summary_row = summary != 0;
  SubtreeSequenceTable& table = summary_row ? model->summary_sequence : model->prune_sequence;
  if (table.values == nullptr) return GX_OK;
  const std::int64_t T = std::max(model->tree_count, 0);
  const std::int64_t width = sequence_block_width(*model, summary_row);
  if (table.row_count >= table.row_capacity) {
    // A failed growth returns before anything is written, with the row count unchanged.
    if (const GxStatus s = grow_sequence_table(model, table, T * width); s != GX_OK) return s;
  }
  const SequenceLayout layout = sequence_layout_of(*model, summary_row);
  const RowRequest request{iteration, changes, subtree_metric, node_metric, chosen_node_id};
  GxStatus status = GX_OK;
  for (std::int64_t c = 0; c < T && status == GX_OK; ++c) {
    TreeNode* root = model->trees != nullptr && model->trees[c] != nullptr ? model->trees[c]->root
                                                                           : nullptr;
    // A tree without a root is skipped and its block is not written, but it keeps its place, so
    // the blocks after it do not shift.
    if (root == nullptr) continue;
    // Rows hold T blocks one after another: with 3 trees and width 24, row 2 of tree 1 starts at
    // (2 * 3 + 1) * 24 = 168.
    double* block = table.values + (static_cast<std::int64_t>(table.row_count) * T + c) * width;
    for (DataRole role : kRoles) {
      const std::int64_t start = sequence_role_start(layout, role);
      // A negative start means that the layout has no part for this role.
      if (start < 0) continue;
      const LeafSums* sums =
          running != nullptr && !summary_row ? running->part(static_cast<std::int32_t>(c), role) : nullptr;
      const RankedIndex* ranked =
          running != nullptr && !summary_row ? running->ranked(static_cast<std::int32_t>(c), role) : nullptr;
      RolePart part(*model, static_cast<std::int32_t>(c), root, role, block + start, sums, ranked);
      status = part.write(request);
      if (status != GX_OK) break;
    }
  }
  // The row is counted even when a measure failed, so a partly written row stays in the table and
  // the next call writes after it.
  ++table.row_count;
  return status;
}

}  // namespace gx
