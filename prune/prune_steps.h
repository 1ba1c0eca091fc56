// The steps of a pruning run and their replay: the collapse of a split node
// into a leaf, the saved copy of a tree that becomes its final subtree, and
// on a grid the messages by which the root's decisions reach every other
// process (one PruneStep per decision, one end marker per run).
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/kernel.h"

namespace gx {

struct TreeNode;
class RankedIndex;

// One decision of the root's pruning loop, broadcast as three 32-bit
// integers; an interval target sends the new leaf's mean after it as one
// double (the missing value in the markers).
struct PruneStep {
  std::int32_t tree;   // tree slot; -1 ends pruning
  std::int32_t node;   // registry index of the split node; -1 saves a copy
  std::int32_t level;  // predicted level of the new leaf; -1 in the markers
};
static_assert(sizeof(PruneStep) == 12);

// True on the grid root: the process whose decisions the others replay.
bool sends_prune_steps(const ModelContext* model);

// Collapses the split node of tree `tree` into a leaf: the children's
// statistics released, the node's rows summed into row 0 of each of its
// arrays (in child order), a fresh leaf in its place that takes the arrays,
// its prediction (the given level or mean, else computed from its training
// row), and its place in the ranked list. A leaf is returned unchanged.
// Null when the store cannot make the leaf. An index of the tree's ranked
// list that no longer holds the node's leaves, where given, finds the
// leaf's place there (the caller takes the leaf into it).
TreeNode* collapse_to_leaf(ModelContext* model, std::int32_t tree, TreeNode* node,
                           const std::int32_t* level, const double* mean,
                           const RankedIndex* place = nullptr);

// On the root or a local instance: collapses the node with the computed
// prediction and, on a grid, broadcasts the step (the end marker instead
// when the collapse failed). A null node only broadcasts the save-copy
// marker of the tree (out leaf null); a negative tree only the end marker
// (out leaf untouched). 0, or GX_OUT_OF_MEMORY when the leaf cannot be made.
GxStatus collapse_and_broadcast(ModelContext* model, TreeNode* node, TreeNode** out_leaf,
                                std::int32_t tree, const RankedIndex* place = nullptr);

// On a grid root, the save-copy marker of the tree (a negative tree: the
// end marker); elsewhere nothing. 0.
GxStatus broadcast_prune_step(ModelContext* model, std::int32_t tree);
// On a grid root, the end marker; elsewhere nothing. 0.
GxStatus broadcast_prune_end(ModelContext* model);

// A copy of tree `tree` with its statistics; null when it cannot be made.
TreeNode* copy_tree_for_pruning(ModelContext* model, std::int32_t tree);
// Frees a saved copy and what its nodes own; null does nothing.
void discard_tree_copy(ModelContext* model, TreeNode* copy);
// The copy becomes tree `tree`: the live tree's statistics are released,
// the live tree is freed, and the tree's ranked list is rebuilt from the
// copy when the model keeps ranked lists.
void install_tree_copy(ModelContext* model, std::int32_t tree, TreeNode* copy);

// The receive loop of every grid process other than the root: applies the
// root's steps, in order, to this process's trees up to the end marker.
// Every message up to the end marker is received whatever fails, so the
// broadcasts stay aligned. After a clean run the last copy saved of each
// tree replaces it; after a failure the copies are discarded and the trees
// stay as far as they were pruned. 0; GX_OUT_OF_MEMORY (the copy array or
// a copy); ST_PRUNE_STEP_REFUSED (a step names a tree, node or level this
// process does not have); GX_TRANSFER_FAILED (a broadcast failed: the loop
// cannot stay aligned and ends at once).
GxStatus receive_prune_steps(ModelContext* model);

}  // namespace gx
