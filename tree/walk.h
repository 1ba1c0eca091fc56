// The read side of the tree store: which child a value goes to, depth-first
// walks, visits of every record, breadth-first numbering and whole-tree
// copies.
//
// The child lookups run per row during growth and scoring, concurrently on
// every worker: no allocation, no state, a binary search at most. Null means
// that the value reaches no child. Every index they read is checked against
// the array it indexes (rule index against the node's rules, level against
// the map, child code against the children), so a bad code gives null, never
// a read past an array.
#pragma once

#include <cstdint>
#include <span>

#include "platform/kernel.h"
#include "tree/store.h"

namespace gx {

// ---- child lookup (rule -1: the node's own split, else surrogate rule r) ----

// Slot = number of cut points at or below x (a value equal to a cut goes to
// the upper child); the rule's slot map, when it has one, names the child.
TreeNode* child_for_interval(const TreeNode* node, double x, std::int32_t rule);
// Level codes count from 1; 0 or below goes to the missing-value child. An
// ordinal split or rule without boundaries sends every level to child 0.
TreeNode* child_for_ordinal(const TreeNode* node, std::int32_t level, std::int32_t rule);
// A negative level goes to the missing-value child; a level at or beyond the
// map's length reaches no child.
TreeNode* child_for_nominal(const TreeNode* node, std::int32_t level, std::int32_t rule);

// By the node's own kind: `value` is a double (interval) or a 32-bit level
// (ordinal, nominal). Null for a leaf or a node without split values. A
// nominal node answers as child_for_nominal with the node's own map.
TreeNode* child_for_value(const TreeNode* node, const void* value, std::int32_t rule);
TreeNode* child_for_value_unchecked(const TreeNode* node, const void* value, std::int32_t rule);
// Repeats child_for_value from the node down until a leaf or null.
TreeNode* leaf_for_value(const TreeNode* node, const void* value, std::int32_t rule);

// ---- depth-first walk ----

using WalkSplitCallback = std::int32_t (*)(TreeNode* node, std::int32_t child, void* data);
using WalkPostCallback = std::int32_t (*)(TreeNode* node, void* data);
using WalkLeafCallback = std::int32_t (*)(TreeNode* leaf, void* data);

// Zero-filled by the caller, then the pairs it needs; a null callback is
// skipped. Every callback's nonzero result ends the walk with that result.
struct TreeVisitor {
  WalkSplitCallback pre;  // arriving at a split node, with the first child to visit
  void* pre_data;
  WalkPostCallback post;  // after the last child
  void* post_data;
  WalkSplitCallback between;  // before every child but the first, with that child's index
  void* between_data;
  WalkLeafCallback leaf;
  void* leaf_data;
};

enum WalkOrder : std::uint8_t {
  WALK_PLAIN = 0,                // children in index order
  WALK_MISSING_CHILD_LAST = 1,   // the missing-value child after the others
};

// Walks the start node's subtree without a stack (up through the parent
// links). pre gets, in the missing-child-last order, 1 when the missing-value
// child is child 0, else 0; in the plain order 0.
std::int32_t walk_tree(TreeNode* start, const TreeVisitor* visitor, std::uint8_t order);

// ---- visits of every record in the tree, in registry order ----

using NodeCallback = std::int32_t (*)(TreeNode* node, void* data);

// Split records (leaves) that are in the tree or are the root; 0, the first
// nonzero result, or -1 for a null node.
std::int32_t for_each_split_node(TreeNode* any, void* data, NodeCallback callback);
std::int32_t for_each_leaf(TreeNode* any, void* data, NodeCallback callback);

// Greatest depth of a leaf in the tree; 0 for a null node.
std::int32_t max_leaf_depth(TreeNode* any);

// Numbers the nodes breadth-first (children in index order), leaves with a
// sequence of their own. 0, or GX_OUT_OF_MEMORY when the queue failed and
// the numbers are incomplete.
GxStatus number_tree_nodes(TreeNode* any);

// Every node below and including `node` in breadth-first order; 0, the
// first nonzero result, or -1 when the queue fails.
std::int32_t visit_breadth_first(TreeNode* node, NodeCallback callback, void* data);

// 1 for a leaf, else the sum over the children.
std::int32_t count_leaves_under(const TreeNode* node);
// The leaves below a split node, children in index order; 0 or the first
// nonzero result. On a leaf: 1, nothing visited.
std::int32_t visit_leaves(TreeNode* node, NodeCallback callback, void* data);

// Class counts read as interval sums with the level index as the value:
// {sum c, sum c*i, sum c*i*i, 0}.
void level_counts_to_sums(std::span<const double> counts, std::span<double, 4> out);

// ---- copies ----

// Called for each record of the copy in the tree (split records in registry
// order, then leaves) with the matching source record.
using CloneCallback = std::int32_t (*)(TreeNode* source, TreeNode* copy, void* data);

// A new tree in its own pool with the same shape, keys, numbers, split
// values and predictions. Nothing of the copy points into the source: count
// arrays, split choices, ranked links and surrogate rules are null (the
// callback supplies what the caller needs), subtree errors 0. The copy's free
// lists hold the source's free records in reverse order. A nonzero callback
// result ends the calls for the rest of that record form; the copy is still
// returned. Null when an allocation fails (nothing left behind).
TreeNode* clone_tree(TreeNode* source, CloneCallback callback, void* data);

}  // namespace gx
