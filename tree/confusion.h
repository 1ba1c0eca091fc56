// Confusion matrices of a class tree per data role, and the sensitivity and
// specificity of the event level. Everything reads only the tree's count
// arrays and writes only the caller's matrix and outputs.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "tree/metrics.h"
#include "tree/status_ids.h"
#include "tree/store.h"

namespace gx {

// The record handed to add_leaf_to_confusion. The matrix is K x K doubles,
// row-major, K the tree's cells: entry (i, j) is the weight of the rows of
// actual level j that fall into leaves predicting level i.
struct ConfusionRequest {
  double* matrix;
  DataRole role;
};

// Adds the leaf's count array of the role to the matrix row of the level its
// training counts predict. A role outside the three, or a leaf without that
// role's array, adds nothing. Always 0 (a leaf callback).
std::int32_t add_leaf_to_confusion(TreeNode* leaf, void* confusion_request);

// Adds every live leaf, in registry order, to what the matrix holds.
GxStatus tree_confusion_matrix(TreeNode* any_node, double* matrix, DataRole role);
// Clears the K x K matrix first.
GxStatus tree_confusion_matrix_cleared(TreeNode* any_node, double* matrix, DataRole role);

// Sensitivity and specificity of the event level from the given matrix, or
// from the role's matrix made for the purpose in the tree's pool. Writes the
// outputs whose addresses are given, and nothing on failure.
GxStatus confusion_sensitivity_specificity(TreeNode* any_node, std::int32_t event_level,
                                           double* out_sensitivity, double* out_specificity,
                                           DataRole role, const double* matrix);

}  // namespace gx
