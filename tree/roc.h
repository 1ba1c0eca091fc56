// ROC points and AUC of a class tree: its leaves ranked by their training
// event share, cut after each group of equal shares, give one point per
// data role; the trapezoid area under the points is the AUC.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "tree/status_ids.h"
#include "tree/store.h"

namespace gx {

// One leaf: its training event share and its event and non-event weights by
// role. A role whose array the leaf lacks has the missing value in both.
struct RocLeafRecord {
  double score;
  double train_event;
  double train_nonevent;
  double valid_event;
  double valid_nonevent;
  double test_event;
  double test_nonevent;
};
static_assert(sizeof(RocLeafRecord) == 7 * sizeof(double));

struct RocAccumulator {
  RocLeafRecord* records;
  std::int32_t used;
  std::int32_t capacity;
  GxStatus status;  // 0 until the array is full
};

// Appends the leaf's record: 0, or 1 (status GX_TOO_MANY_LEAVES) when full.
std::int32_t add_roc_leaf_record(TreeNode* leaf, void* accumulator);

// Builds the points and the AUCs of every role the root carries arrays for.
// The columns (2, 4 or 6 references: specificity then sensitivity, for
// training, then validation and test when present) and the block they point
// into (columns[0]) come from the tree's pool and belong to the caller. An
// absent role's AUC is the missing value. Nothing is written on failure.
GxStatus compute_roc_curves(TreeNode* any_node, double*** out_columns,
                            std::int32_t* out_column_count, std::int32_t* out_point_count,
                            double* out_train_auc, double* out_valid_auc, double* out_test_auc);

// The AUCs alone; the columns are released at once.
GxStatus tree_auc(TreeNode* any_node, double* out_train_auc, double* out_valid_auc,
                  double* out_test_auc);

// Releases what compute_roc_curves handed out.
void release_roc_columns(const TreeNode* any_node, double** columns);

}  // namespace gx
