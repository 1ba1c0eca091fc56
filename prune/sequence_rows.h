// Rows of the pruning sequence and the summary table: per tree one block of
// the statistics the model's metric mask selects, for the training rows and
// each further data role of the table (grow/sequence_layout.h says where
// each column lies).
#pragma once

#include <cstdint>

#include "data/model.h"
#include "grow/sequence_layout.h"
#include "platform/kernel.h"
#include "tree/leaf_sums.h"
#include "tree/metrics.h"
#include "tree/ranked_index.h"

namespace gx {


// The layout of the pruning sequence (summary clear) or of the summary
// table (set) of the model.
SequenceLayout sequence_layout_of(const ModelContext& model, bool summary);

// The doubles per tree block of the table: the training width times the
// roles the table has room for (2 for the pruning sequence, 3 for the
// summary table).
std::int64_t sequence_block_width(const ModelContext& model, bool summary);

// The data role and total weight with which a tree's leaf metrics are
// summed for a role: the role itself with its total weight, except on a
// cross-validation working copy that records no error sequence, which
// measures a tree by its validation counts with the tree's fold holdout
// weight when its root has validation counts, else by its training counts
// with the tree's fold training weight.
struct LeafMetricRole {
  DataRole role;
  double total_weight;
};
LeafMetricRole leaf_metric_role(const ModelContext& model, std::int32_t tree, DataRole role);

// The Lift column of tree `tree` for the role: the event rate of its
// best-ranked leaves up to the role's lift depth over the role's event rate
// at the root; missing without the role's counts or events.
// An index of the tree's ranked list valued in the role, where given,
// gives the rate.
double tree_lift(const ModelContext& model, std::int32_t tree, DataRole role,
                 const RankedIndex* ranked = nullptr);

// The leaf sums of the pruning sequence's rows kept as running sums per
// tree and role (tree/leaf_sums.h), and with a measure mask the sum of that
// one metric over the leaves as the loop measures it: a collapse changes
// them by the twig's children and the leaf that replaces them. Lives in
// the pruning loop; where it cannot follow (no memory, a total weight that
// is not positive, a role whose weight changed) a row walks the leaves.
class SequenceLeafSums {
 public:
  SequenceLeafSums(ModelContext* model, MemoryPool* pool) : model_(model), pool_(pool) {}
  SequenceLeafSums(const SequenceLeafSums&) = delete;
  SequenceLeafSums& operator=(const SequenceLeafSums&) = delete;
  ~SequenceLeafSums();

  // Counts every leaf of every tree: the parts of the pruning sequence and,
  // with `measure` not 0, the measure of `measured_role` (the loop's role,
  // as leaf_metric_role gives it), kept in walk order too with
  // `walk_order` (walked_measure). GX_OUT_OF_MEMORY.
  GxStatus start(MetricMask measure, DataRole measured_role, bool walk_order = false);
  // Before tree t's twig collapses: its children leave the sums.
  void leave(std::int32_t t, const TreeNode* twig);
  // After: the leaf that took its place joins them. GX_OUT_OF_MEMORY.
  GxStatus join(std::int32_t t, TreeNode* leaf);

  // The running sums of tree t's part for the role, or null where the row
  // walks the leaves.
  const LeafSums* part(std::int32_t t, DataRole role) const;
  // The measure summed over tree t's leaves; false where it is to be
  // walked.
  bool measure(std::int32_t t, double* sum) const;
  // The measure as a walk over tree t's leaves adds it, to the last bit;
  // false where it is to be walked.
  bool walked_measure(std::int32_t t, double* sum);

  // Where the model ranks leaves: the index of tree t's ranked list valued
  // in the role (training, or validation where the model has validation
  // rows), following the collapses as the sums do (start and join give
  // GX_OUT_OF_MEMORY where it cannot); null where there is none.
  RankedIndex* ranked(std::int32_t t, DataRole role) const;

 private:
  static constexpr std::int32_t kEntries = 3;  // training, validation, measure
  LeafSums* entry(std::int32_t t, std::int32_t e) const { return &sums_[t * kEntries + e]; }
  bool usable(std::int32_t t, std::int32_t e, DataRole role) const;
  bool start_ranked();

  ModelContext* model_;
  MemoryPool* pool_;
  std::int32_t trees_ = 0;
  LeafSums* sums_ = nullptr;
  DataRole measured_role_ = DataRole::ROLE_TRAINING;
  RankedIndex* ranked_ = nullptr;  // per tree: training, validation
  std::int32_t ranked_made_ = 0;
};

// Appends one row for the current trees to the summary table (summary set:
// roles training, validation, test) or to the pruning sequence (roles
// training, validation); only the roles the model has. `changes` holds a
// (Change, Change2) pair per tree, the three per-tree arrays one value per
// tree; each may be null (their columns then take the special missing value
// of '_', or the missing value for the last three).
//
// With `running` the leaf sums come from it where it follows the trees.
// With `out` given, nothing is appended: *out receives a new block per tree
// of the cross-validation form (prune/cv_sequence.h), which the caller
// frees through the instance pool.
//
// 0; GX_OUT_OF_MEMORY when the full table cannot grow by 1024 rows (it
// keeps its rows) or the out array cannot be made; the status of a failing
// AUC, sensitivity or specificity, whose column then holds the missing
// value: nothing further of the row is computed, and the row is counted. A
// model without the table gets 0 and nothing is written.
GxStatus append_sequence_row(ModelContext* model, std::int32_t iteration, const double* changes,
                             std::uint8_t summary, const double* subtree_metric,
                             const double* node_metric, const double* chosen_node_id,
                             double** out, const SequenceLeafSums* running = nullptr);

}  // namespace gx
