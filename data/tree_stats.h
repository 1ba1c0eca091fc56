// What a model's tree nodes own besides their records: the training,
// validation and test count arrays, the surrogate rules and the grower's
// split choices, all from the instance pool (never from the tree's own
// pool). Their release, their copy when a tree is cloned, and the tree
// table of a cross-validation working copy.
//
// Ownership of count arrays: a split node owns each of its arrays (one row
// of `cells_per_entry` numbers per child). A leaf below a split node may
// borrow a role's array as its row of the parent's array of that role;
// every other array a leaf holds is its own (a root leaf's, and the arrays a
// collapsed leaf took from the split node it replaced). Borrowing is read
// off the pointers themselves, so every writer of the arrays (growth, the
// holdout pass, collapses, clones) keeps the rule without a flag: the
// release frees exactly what a node owns, in any order of the nodes.
//
// Split choices: a split node owns its array of max_branches + 1 records
// (with their arrays); a leaf below a split node borrows its record; a root
// leaf owns the array that starts with its record.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/kernel.h"
#include "tree/store.h"

namespace gx {

struct SplitChoice;

// The three count arrays of a node by data role (training, validation,
// test), as members, so that a loop over the roles reads like one.
inline constexpr double* TreeNode::*kRoleSums[3] = {&TreeNode::train_sums, &TreeNode::valid_sums,
                                                    &TreeNode::test_sums};

// 1 when `array`, a count array of `node`, is the node's row of its
// parent's `parent_array`: the node sits at its index among the parent's
// children and the array starts at that row.
bool borrows_parent_row(const TreeNode* node, const double* array, const double* parent_array,
                        std::int32_t cells);

// Frees the node's array of the role when the node owns it, after clearing
// the references of its leaf children that borrow rows of it, and clears
// the node's reference.
void release_role_sums(ModelContext* model, TreeNode* node, double* TreeNode::*role);

// Frees a split node's surrogate rules and split choices, the references
// its leaf children hold into the choices cleared first; its count arrays
// stay (a collapse sums them into the leaf that replaces the node).
void release_node_rules(ModelContext* model, TreeNode* node);

// Frees a node's surrogate rules with their values and maps, and clears
// the references (the count too).
void release_surrogate_rules(ModelContext* model, TreeNode* node);

// Frees the records of a split-choice array (their arrays first) and the
// array; null does nothing.
void release_split_choices(ModelContext* model, SplitChoice* choices);

// Frees what the node's subtree owns, children first in child order:
// surrogate rules, split choices and the three count arrays, clearing every
// reference (also the borrowed ones). A leaf leaves tree `tree`'s ranked
// leaf list when the model keeps ranked lists. 0, or the first nonzero
// result of a child.
std::int32_t release_subtree_stats(TreeNode* node, ModelContext* model, std::int32_t tree);

// The walk forms, for for_each_split_node and for_each_leaf over a tree that
// is about to be freed. release_split_node_stats takes the address of the
// model reference; it first clears the references of leaf children that
// borrow its rows, so the two walks may run in either order.
// release_leaf_stats takes a TreeStatsWalk. Both return 0.
struct TreeStatsWalk {
  ModelContext* model;
  std::int32_t tree;
};
std::int32_t release_split_node_stats(TreeNode* node, void* model_ref);
std::int32_t release_leaf_stats(TreeNode* leaf, void* walk);

// Both walks over every node of tree `tree` (any node of it).
void release_tree_stats(ModelContext* model, TreeNode* any, std::int32_t tree);

// The data of clone_node_stats: the model, and a flag the first failing
// call sets; every later call then does nothing and fails too.
struct CloneStatsContext {
  ModelContext* model;
  std::int32_t failed;
};

// The node callback of clone_tree: the copy gets its own copies of the
// arrays its source owns (every split node's, and a leaf's own), and the
// arrays its source borrows become the same rows of the copied parent's
// arrays (clone_tree calls back split nodes before leaves); a copied split
// node also gets copies of the surrogate rules with their values and slot
// maps. Every block is put on the copy as soon as it is made, so that a
// failed copy can be released like any tree. 0, or -1 when memory runs out.
std::int32_t clone_node_stats(TreeNode* source, TreeNode* copy, void* context);

// clone_tree with clone_node_stats: the copy's root, or null when the copy
// or any of its statistics cannot be made (nothing is left behind then).
TreeNode* clone_tree_with_stats(ModelContext* model, TreeNode* source);

// The tree table of a cross-validation working copy: slots 0 .. count-1
// get clones of the given trees (any node of each), or, with none given,
// of the source model's first tree, each with the source's first
// criterion. A model without a tree table gets zero-filled tables first; a
// table it has must hold `count` slots. 0, or GX_OUT_OF_MEMORY: a table or
// a clone cannot be made (the slots made so far stay and are counted in
// tree_count, the failed clone is released), or the model's table is too small, or there is no tree to copy.
GxStatus copy_model_trees(ModelContext* model, std::int32_t count, TreeNode* const* trees);

}  // namespace gx
