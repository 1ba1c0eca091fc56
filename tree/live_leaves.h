// The live leaves of a tree in registry order: the records of the leaf
// registry that are present and either attached or the tree's current root.
// The measures that read every leaf of a tree (confusion, ROC, ranking) walk
// them this way.
#pragma once

#include <cstdint>

#include "tree/store.h"

namespace gx {

inline bool is_live_leaf(const TreeHeader& tree, const TreeNode* leaf) {
  return leaf != nullptr && (leaf->child_index != NODE_INDEX_DETACHED || leaf == tree.root);
}

// Calls visit(leaf) for each live leaf until it returns nonzero; returns that
// value, or 0 after the last leaf.
template <typename Visit>
std::int32_t for_each_live_leaf(const TreeHeader& tree, Visit&& visit) {
  if (tree.leaf_registry == nullptr) return 0;
  for (std::int32_t i = 0; i < tree.leaf_count; ++i) {
    TreeNode* leaf = tree.leaf_registry[i];
    if (!is_live_leaf(tree, leaf)) continue;
    const std::int32_t verdict = visit(leaf);
    if (verdict != 0) return verdict;
  }
  return 0;
}

}  // namespace gx
