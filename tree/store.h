// The tree store: one pool per tree ("regtree pool"), a header per tree and
// node records in two forms, leaves and split nodes, that share one layout.
//
// Records are made 128 leaves or 64 split records at a time (the
// registry's step), carved from slabs (the first of one step's records,
// each next one twice the one before up to about 1 MiB), never handed back
// to the pool one by one, and recycled through one free list per form
// (last in, first out). Every record ever made stays in the
// registry of its form; its place there, `registry_index`, is the node key:
// grid processes name the same node to each other by it and the ranked leaf
// list breaks ties by it, so the order in which keys are handed out is part
// of the contract.
//
// A record keeps its link to its tree while it is free, so any record of a
// tree, live or free, is a handle of the whole tree.
//
// The store owns a split node's `split_values` and `children` arrays and
// nothing else: count arrays, split choices and surrogate rules belong to
// their owners (growth and pruning), which release them before a record is
// freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/kernel.h"

namespace gx {

struct TreeHeader;
struct TreeNode;
// The grower's best split found for a leaf; the store only moves the
// reference (leaf -> split node, and back when a split is undone).
struct SplitChoice;

enum SplitKind : std::int32_t {
  SPLIT_INTERVAL = 0,  // ascending double cut points; k cuts give k+1 children (k+2 with
                       // a separate missing-value child)
  SPLIT_ORDINAL = 1,   // ascending 32-bit level boundaries; k boundaries give k+1 children
  SPLIT_NOMINAL = 2,   // one byte per level naming the child
};

enum TreeTargetKind : std::int32_t {
  TARGET_KIND_INTERVAL = 0,         // rows of {sum w, sum w*y, sum w*y*y, count}
  TARGET_KIND_NUMBERED_LEVELS = 1,  // class target whose level index is also a number
  TARGET_KIND_CLASS = 2,            // one weighted count per target level
};

// Level-map codes of nominal splits and rules.
inline constexpr std::uint8_t LEVEL_MAP_MISSING_CHILD = 254;
inline constexpr std::uint8_t LEVEL_MAP_NO_CHILD = 255;
// Child index of a record that is free or detached.
inline constexpr std::uint8_t NODE_INDEX_DETACHED = 255;

// Records per registry step, and in a tree's first slab of the form.
inline constexpr std::int32_t kLeafSlabCapacity = 128;
inline constexpr std::int32_t kSplitSlabCapacity = 64;

// Largest cut or boundary count a split accepts: the child count is a byte.
inline constexpr std::int32_t kMaxIntervalCutsWithMissing = 253;
inline constexpr std::int32_t kMaxIntervalCuts = 254;
inline constexpr std::int32_t kMaxOrdinalBoundaries = 254;

// A surrogate rule of a split node (best first in `TreeNode.surrogates`).
struct SurrogateRule {
  std::int32_t input;        // the input the rule reads
  std::int32_t kind;         // SplitKind: which child lookup applies
  std::int32_t value_count;  // cut points, boundaries, or map length (levels)
  std::int32_t reserved;
  void* values;              // doubles, 32-bit boundaries, or one byte per level
  std::uint8_t* child_map;   // interval rules: child of each slot; null when the
                             // slot is the child index
  double rank_value;         // agreement the rules were ranked by
  double agreement;          // share of weight sent where the split sends it
};

// One slab of records, carved in order; slabs are chained newest first.
struct NodeSlab {
  std::int32_t capacity;
  std::int32_t used;
  TreeNode* block;  // the first of `capacity` records (split records are
                    // followed by room for a few children)
  NodeSlab* next;   // the older slab
};

struct TreeHeader {
  MemoryPool* pool;  // the tree's own pool; destroying it frees the tree
  TreeNode* root;
  TreeNode* free_splits;  // free list, linked through `TreeNode.parent`
  TreeNode** split_registry;
  std::int32_t split_count;
  std::int32_t reserved0;
  TreeNode* free_leaves;
  TreeNode** leaf_registry;
  std::int32_t leaf_count;
  std::int32_t leaves_in_use;  // leaves taken and not returned (tree_leaf_count)
  std::int32_t splits_in_use;
  std::int32_t reserved1;
  NodeSlab* leaf_slabs;   // newest slab of leaf records
  NodeSlab* split_slabs;  // newest slab of split records
  std::int32_t target_kind;  // TreeTargetKind
  std::int32_t input;        // the input the tree is restricted to, -1 for all
  std::int32_t cells;        // numbers per count-array row
  std::int32_t event_level;
  std::int32_t max_surrogates;
  std::int32_t reserved2;
};

// Both record forms share this layout; `is_leaf` says which fields apply.
// What a walk or the numbering reads of every record comes first, in 32
// bytes that the record's alignment keeps within one cache line, so a pass
// over a tree too large for the caches misses once per record.
struct alignas(32) TreeNode {
  // ---- read at every step of a walk ----
  std::uint8_t is_leaf;        // 1 leaf, 0 split record
  std::uint8_t child_index;    // index in the parent's children; 255 when free or detached
  std::uint8_t missing_child;  // split node: index of the child that receives missing values
  std::uint8_t child_count;    // split node
  std::int32_t registry_index;  // the node key; set when made, never changed
  TreeNode* parent;             // null at the root; the next free record while free
  TreeNode** children;          // split node
  std::int32_t node_number;     // breadth-first number (number_tree_nodes)
  std::int32_t leaf_number;     // leaf

  // ---- split node: the rule ----
  void* split_values;  // by kind: doubles, 32-bit boundaries, or level-map bytes
  std::int32_t split_kind;   // SplitKind
  std::int32_t value_count;
  SurrogateRule* surrogates;
  std::int32_t surrogate_count;
  std::int32_t split_input;  // -1 while unset

  // ---- common ----
  TreeHeader* tree;          // kept while the record is free
  std::int32_t depth;        // the root 0
  std::int32_t target_kind;  // copy of the header's, written at every reset
  std::int32_t event_level;  // copy of the header's, written at every reset
  std::int32_t predicted_level;  // leaf, class target
  SplitChoice* split_choice;
  double* train_sums;  // a leaf: `cells` numbers; a split node: one row per child
  double* valid_sums;  // null without validation rows
  double* test_sums;   // null without test rows

  // ---- leaf ----
  double predicted_mean;  // interval target
  TreeNode* next_ranked;  // away from the ranked list's head
  TreeNode* prev_ranked;  // towards the head

  // ---- split node ----
  double subtree_error;  // written by pruning
  std::int32_t reserved0;
  std::int32_t reserved1;
};
static_assert(offsetof(TreeNode, leaf_number) + sizeof(std::int32_t) <= alignof(TreeNode),
              "what a walk reads shares one aligned block of the record");
static_assert(sizeof(TreeNode) == 160 && 64 % alignof(TreeNode) == 0);

// ---- typed views of a split node's values ----

inline std::span<const double> interval_cuts(const TreeNode* node) {
  if (node == nullptr || node->split_values == nullptr || node->value_count <= 0) return {};
  return {static_cast<const double*>(node->split_values),
          static_cast<std::size_t>(node->value_count)};
}
inline std::span<const std::int32_t> ordinal_boundaries(const TreeNode* node) {
  if (node == nullptr || node->split_values == nullptr || node->value_count <= 0) return {};
  return {static_cast<const std::int32_t*>(node->split_values),
          static_cast<std::size_t>(node->value_count)};
}
inline std::span<const std::uint8_t> nominal_map(const TreeNode* node) {
  if (node == nullptr || node->split_values == nullptr || node->value_count <= 0) return {};
  return {static_cast<const std::uint8_t*>(node->split_values),
          static_cast<std::size_t>(node->value_count)};
}

// ---- operations (failures give null; the tree is then as it was) ----

// A new tree with its root leaf (key 127). A maximum below 1 is stored as 0.
TreeNode* create_tree(std::int32_t target_kind, std::int32_t input, std::int32_t cells,
                      std::int32_t event_level, std::int32_t max_surrogates);

// The common step of the splits: a split node with n children in the leaf's
// place; the last child is the leaf record itself, reset. Child i's
// predicted mean is means[i] when there is one. n of 0 is refused.
TreeNode* split_leaf(TreeNode* leaf, std::uint8_t n, std::span<const double> means);

// k = cuts.size() cut points: k+1 children, or k+2 with a separate
// missing-value child (the last one). k above 254 (253 with the flag) is
// refused.
TreeNode* split_leaf_interval(TreeNode* leaf, std::span<const double> means,
                              std::int32_t input, std::uint8_t separate_missing,
                              std::span<const double> cuts);
// k = boundaries.size() boundaries: k+1 children; k above 254 is refused.
TreeNode* split_leaf_ordinal(TreeNode* leaf, std::span<const double> means, std::int32_t input,
                             std::span<const std::int32_t> boundaries);
// n children; level_map holds one byte per level (child index, 254 or 255).
TreeNode* split_leaf_nominal(TreeNode* leaf, std::span<const double> means, std::int32_t input,
                             std::uint8_t n, std::span<const std::uint8_t> level_map);
// One child per list plus a last child for every level no list names;
// list i holds 0-based level indexes below level_count. More than 254
// lists, or an index outside 0 .. level_count-1, is refused.
TreeNode* split_leaf_nominal_lists(TreeNode* leaf, std::span<const double> means,
                                   std::int32_t input, std::int32_t level_count,
                                   std::span<const std::span<const std::int32_t>> lists);

// Returns the node and everything below it to the free lists and clears the
// reference. Count arrays, split choices and surrogate rules are dropped, not
// released.
void free_subtree(TreeNode** node);
// Collapses the node's subtree into a new leaf in its place (the node itself
// when it is a leaf); null when no leaf record can be taken.
TreeNode* replace_subtree_with_leaf(TreeNode* node);
// Destroys the tree's pool through any record of the tree and clears the
// reference.
void free_tree(TreeNode** node);
// Turns both free lists of the tree around (a copy's come reversed: turned
// back it hands out the source's keys in the source's order).
void reverse_free_lists(TreeHeader* tree);

// The record with the key in the leaf (flag nonzero) or split registry, or
// null when the key is out of range or the record is not in the tree.
TreeNode* node_by_index(const TreeNode* any, std::uint8_t leaf, std::int32_t index);
TreeNode* tree_root(const TreeNode* any);
std::int32_t tree_leaf_count(const TreeNode* any);

// The record resets (registry index untouched).
void reset_leaf_record(TreeNode* node);
void reset_split_record(TreeNode* node);

// For the copy routine: one fresh record of the form (leaf flag nonzero)
// from the tree's newest slab, a new slab when that one is full; reset, but
// neither registered nor on a free list. Null when no slab can be made.
TreeNode* carve_tree_record(TreeHeader* tree, std::uint8_t leaf);
// Room made at once for `leaves` more leaf records and `splits` more split
// records (counts below 1: none of that form): a slab of each form that
// holds them, its memory taken in one block, so that a tree whose size is
// known ahead (a copy grown to a known tree) carves its records from a few
// large blocks. The records of the newest slabs before are left unused.
// Keys, free lists and registries are as without it. False when a block
// cannot be had (the tree is then as it was, but for a slab already made).
bool reserve_tree_records(TreeHeader* tree, std::int32_t leaves, std::int32_t splits);
// A children array for n children of a split record taken or carved from the
// tree (never one made elsewhere): the room the slab keeps after the record
// when n is small, else a block of the tree's pool (null when that fails).
// The store releases either kind with the record's subtree.
TreeNode** new_children_array(TreeHeader* tree, TreeNode* split, std::uint8_t n);
// Entries a registry of `count` records has room for: the form's slab size
// doubled until it holds them (0 for none). Every registry block is made
// this large, so adding records reallocates only when the count passes a
// power of two times the slab size.
std::size_t registry_capacity(std::int32_t count, bool leaf);
// A zero-filled header in a new "regtree pool" of its own, or null.
TreeHeader* new_tree_header();

// The keys a tree's store hands out next, each form on its own, in the
// order its takes give them (the free list from its head, then each next
// registry step's keys from the last down, the step registered as soon as
// the list runs empty), worked out without making a record. It reads the
// tree's free lists as it goes: the records not yet worked out must stay
// free (a copy no one splits, or takes made only after their keys were).
// The counts follow the takes as the header's would.
class StoreKeys {
 public:
  explicit StoreKeys(const TreeHeader* tree);

  // The key the next take of the form (leaf or split record) gets, or -1
  // where the store could not make it (its registry full).
  std::int32_t take(bool leaf);
  // The form's registry count and records in use after the takes so far.
  std::int32_t registered(bool leaf) const { return form(leaf).count; }
  std::int32_t in_use(bool leaf) const { return form(leaf).in_use; }

 private:
  struct Form {
    const TreeNode* free = nullptr;  // the next record of the free list
    std::int32_t count = 0;
    std::int32_t in_use = 0;
    std::int32_t step = 0;
    std::int32_t next = -1;   // the next key of the newest step
    std::int32_t left = 0;    // keys of the newest step not yet taken
  };
  const Form& form(bool leaf) const { return leaf ? leaves_ : splits_; }
  static bool empty(const Form& f) { return f.free == nullptr && f.left == 0; }
  static bool grow(Form& f);

  Form leaves_;
  Form splits_;
};

}  // namespace gx
