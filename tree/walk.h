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

#include "frame/util/missing.h"
#include "platform/kernel.h"
#include "tree/store.h"

namespace gx {

// ---- child lookup (rule -1: the node's own split, else surrogate rule r) ----

namespace lookup_detail {

inline TreeNode* child_at(const TreeNode* node, std::uint32_t index) {
  if (node->children == nullptr || index >= node->child_count) {
    return nullptr;
  }
  return node->children[index];
}

// The split values a lookup reads: the node's own (rule -1) or rule r's,
// when they are of the lookup's kind.
struct SplitValues {
  const void* values;
  std::int32_t count;
  const std::uint8_t* slot_map;
};

inline bool values_of(const TreeNode* node, std::int32_t rule, SplitKind kind, SplitValues& v) {
  if (rule == -1) {
    if (node->split_kind != kind) return false;
    v = {node->split_values, node->value_count, nullptr};
    return true;
  }
  if (node->surrogates == nullptr || rule < 0 || rule >= node->surrogate_count) return false;
  const SurrogateRule& r = node->surrogates[rule];
  if (r.kind != kind) return false;
  v = {r.values, r.value_count, kind == SPLIT_INTERVAL ? r.child_map : nullptr};
  return true;
}

// The slot of x over k >= 1 ascending cut points, step by step: below the
// first cut 0, at or above the last k, else a binary search that stops at
// an equal cut point. Kept for values that do not order (NaN that is not
// the missing value), where it decides alone.
template <typename T>
inline std::int32_t stepwise_slot(const T* cut, std::int32_t k, T x) {
  if (x < cut[0]) return 0;
  if (x >= cut[k - 1]) return k;
  std::int32_t lo = 0;
  std::int32_t hi = k - 1;
  while (hi - lo > 1) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (cut[mid] > x) {
      hi = mid;
    } else if (x > cut[mid]) {
      lo = mid;
    } else {
      return mid + 1;
    }
  }
  return hi;
}

// The number of cut points at or below x (k >= 1): the same slot as the
// stepwise search for every ordered value. Rows arrive in no order, so a
// branch on a comparison is mispredicted about half the time; neither search
// branches on the value. Few cuts are counted one by one (independent
// comparisons); more are halved, each step taken or not by a mask.
template <typename T>
inline std::uint32_t slot_of(const T* cut, std::uint32_t k, T x) {
  if (k <= 8) {
    std::uint32_t slot = 0;
    for (std::uint32_t i = 0; i < k; ++i) slot += cut[i] <= x ? 1u : 0u;
    return slot;
  }
  std::uint32_t base = 0;
  std::uint32_t n = k;
  while (n > 1) {
    const std::uint32_t half = n / 2;
    base += half & (0u - static_cast<std::uint32_t>(cut[base + half - 1] <= x));
    n -= half;
  }
  return base + (cut[base] <= x ? 1u : 0u);
}

// The child of a slot: through the rule's slot map when it has one (one
// byte per slot: k cut points make k + 1 slots, however many children the
// node has), else the slot is the child index.
inline TreeNode* child_of_slot(const TreeNode* node, std::uint32_t slot, const SplitValues& v) {
  if (v.slot_map != nullptr) {
    if (slot > static_cast<std::uint32_t>(v.count < 0 ? 0 : v.count)) return nullptr;
    slot = v.slot_map[slot];
  }
  return child_at(node, slot);
}

// A value that does not order (the missing value or another NaN); kept out
// of line so the per-row path stays short.
TreeNode* unordered_interval_child(const TreeNode* node, double x, SplitValues v);

}  // namespace lookup_detail

// Slot = number of cut points at or below x (a value equal to a cut goes to
// the upper child); the rule's slot map, when it has one, names the child.
// A rule without cut points sends every ordered value to child 0.
inline TreeNode* child_for_interval(const TreeNode* node, double x, std::int32_t rule) {
  using namespace lookup_detail;
  SplitValues v;
  if (node == nullptr || !values_of(node, rule, SPLIT_INTERVAL, v)) {
    return nullptr;
  }
  if (!(x == x)) [[unlikely]] {
    return unordered_interval_child(node, x, v);
  }
  if (v.count <= 0 || v.values == nullptr) {
    return child_at(node, 0);
  }
  const std::uint32_t slot =
      slot_of(static_cast<const double*>(v.values), static_cast<std::uint32_t>(v.count), x);
  return child_of_slot(node, slot, v);
}

// Level codes count from 1; 0 or below goes to the missing-value child. An
// ordinal split or rule without boundaries sends every level to child 0.
inline TreeNode* child_for_ordinal(const TreeNode* node, std::int32_t level, std::int32_t rule) {
  using namespace lookup_detail;
  SplitValues v;
  if (node == nullptr || !values_of(node, rule, SPLIT_ORDINAL, v)) {
    return nullptr;
  }
  if (level <= 0) {
    return child_at(node, node->missing_child);
  }
  if (v.count <= 0 || v.values == nullptr) {
    return child_at(node, 0);
  }
  return child_at(node, slot_of(static_cast<const std::int32_t*>(v.values),
                                static_cast<std::uint32_t>(v.count), level));
}

// A negative level goes to the missing-value child; a level at or beyond the
// map's length reaches no child; codes 254 and 255 name the missing-value
// child and no child.
inline TreeNode* child_for_nominal(const TreeNode* node, std::int32_t level, std::int32_t rule) {
  using namespace lookup_detail;
  SplitValues v;
  if (node == nullptr || !values_of(node, rule, SPLIT_NOMINAL, v)) {
    return nullptr;
  }
  std::uint8_t code = node->missing_child;
  if (level >= 0) {
    if (v.values == nullptr || level >= v.count) {
      return nullptr;
    }
    code = static_cast<const std::uint8_t*>(v.values)[level];
  }
  if (code == LEVEL_MAP_MISSING_CHILD) {
    return child_at(node, node->missing_child);
  }
  if (code == LEVEL_MAP_NO_CHILD) {
    return nullptr;
  }
  return child_at(node, code);
}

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
