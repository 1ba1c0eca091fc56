/*
 * Sums the class counts of a tree's leaves into a K x K matrix and derives two rates for one event
 * level from it. Both matrix functions walk the leaves with add_leaf_to_confusion as the callback
 * and differ only in whether they zero the matrix first. The rate function reads a given matrix or
 * builds a temporary one by the same walk. Interval trees are refused before any matrix is
 * touched.
 */
#include "tree/confusion.h"

#include <cmath>
#include <cstring>

#include "tree/impurity.h"
#include "tree/walk.h"

namespace gx {

namespace {

// A total smaller than this in magnitude counts as no weight, and its rate becomes 0 instead of a
// division by nearly zero.
inline constexpr double kNoWeight = 1e-12;

bool is_interval_tree(const TreeHeader& tree) { return tree.target_kind == TARGET_KIND_INTERVAL; }

// Widens before multiplying so the product cannot overflow 32 bits; a count of zero or less gives
// no cells.
std::size_t matrix_cells(std::int32_t k) {
  return k > 0 ? static_cast<std::size_t>(k) * static_cast<std::size_t>(k) : 0;
}

// Every live leaf of the tree, in registry order.
void add_live_leaves(TreeNode* any_node, double* matrix, DataRole role) {
  ConfusionRequest request{matrix, role};
  for_each_leaf(any_node, &request, add_leaf_to_confusion);
}

}  // namespace

std::int32_t add_leaf_to_confusion(TreeNode* leaf, void* confusion_request) {
  const auto* request = static_cast<const ConfusionRequest*>(confusion_request);
  const std::int32_t k = leaf->tree->cells;
  const double* counts = role_sums(leaf, request->role);
  if (counts == nullptr || k < 1) return 0;
  // The row comes from the training counts even when another role's counts are added. A leaf
  // without training counts goes to row 0.
  const std::int32_t predicted =
      leaf->train_sums != nullptr ? predicted_class(leaf->train_sums, 1, k, nullptr, nullptr, -1)
                                  : 0;
  // With k = 3 and predicted class 2 the row starts at cell 6, so actual level 1 is added to cell
  // 7.
  double* row = request->matrix + static_cast<std::int64_t>(predicted) * k;
  for (std::int32_t j = 0; j < k; ++j) row[j] += counts[j];
  return 0;
}

GxStatus tree_confusion_matrix(TreeNode* any_node, double* matrix, DataRole role) {
  const TreeHeader& tree = *any_node->tree;
  if (is_interval_tree(tree)) return GX_CONFUSION_NEEDS_CLASS;
  add_live_leaves(any_node, matrix, role);
  return GX_OK;
}

GxStatus tree_confusion_matrix_cleared(TreeNode* any_node, double* matrix, DataRole role) {
  const TreeHeader& tree = *any_node->tree;
  if (is_interval_tree(tree)) return GX_CONFUSION_NEEDS_CLASS;
  // Comes after the kind check, so a refused call leaves the caller's matrix unchanged.
  std::memset(matrix, 0, matrix_cells(tree.cells) * sizeof(double));
  add_live_leaves(any_node, matrix, role);
  return GX_OK;
}

GxStatus confusion_sensitivity_specificity(TreeNode* any_node, std::int32_t event_level,
                                           double* out_sensitivity, double* out_specificity,
                                           DataRole role, const double* matrix) {
  const TreeHeader& tree = *any_node->tree;
  const std::int32_t k = tree.cells;
  // An event level outside the matrix would be read outside it.
  if (is_interval_tree(tree) || event_level < 0 || event_level >= k) {
    return GX_CONFUSION_NEEDS_CLASS;
  }
  double* own = nullptr;
  if (matrix == nullptr) {
    // The memory must start at zero because the leaves add to it. The range check above ensures
    // that k is at least 1.
    own = static_cast<double*>(
        tree.pool->alloc(tree.pool, matrix_cells(k) * sizeof(double), ALLOC_ZERO));
    if (own == nullptr) return GX_OUT_OF_MEMORY;
    add_live_leaves(any_node, own, role);
    matrix = own;
  }
  // For example, with K = 2, event level 1 and cells 50, 10, 5, 35: p = 45, tp = 35, n = 55 and fp
  // = 5, so sensitivity is 35/45 and specificity 50/55.
  double tp = 0.0, p = 0.0, fp = 0.0, n = 0.0;
  for (std::int32_t i = 0; i < k; ++i) {
    for (std::int32_t j = 0; j < k; ++j) {
      const double v = matrix[static_cast<std::int64_t>(i) * k + j];
      if (j == event_level) {
        p += v;
        if (i == event_level) tp += v;
      } else {
        n += v;
        if (i == event_level) fp += v;
      }
    }
  }
  // Frees only the temporary matrix; one passed in stays with the caller.
  if (own != nullptr) tree.pool->free(tree.pool, own);
  if (out_sensitivity != nullptr) *out_sensitivity = std::fabs(p) >= kNoWeight ? tp / p : 0.0;
  if (out_specificity != nullptr) {
    *out_specificity = std::fabs(n) >= kNoWeight ? (n - fp) / n : 0.0;
  }
  return GX_OK;
}

}  // namespace gx
