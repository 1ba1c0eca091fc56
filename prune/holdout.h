// The holdout pass: after growth every node of every tree gets the weighted
// counts of the validation and test rows that reach it (a cross-validation
// working copy: of its training rows, weighted by each fold tree's holdout
// weights, as validation counts; fold tree i reads the rows of fold i only).
//
// Each worker routes each of its holdout rows once from the root to its
// leaf and adds it, for every split node on its path, into that node's
// entry of the branch it takes, in the worker's own sums; rows are taken
// chain by chain, block by block, row by row. The worker that the barrier
// lets through then adds the workers' sums into worker 0's in worker order,
// sums them over the grid (one sum per tree and role) and writes them into
// the nodes. Every node thus receives its rows' weights in the same order
// as a pass that scanned all rows node by node, so its sums are the same to
// the last bit, for any worker count.
//
// A row's node-id entry of the tree ends as -1 when it reached a leaf, as
// kNoChildNodeId when a split node sent it to no child (no node matches
// that id), and unchanged when the tree is a single leaf.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/worker_pool.h"
#include "grow/row_route.h"
#include "platform/kernel.h"

namespace gx {

inline constexpr std::int32_t kReachedLeafNodeId = -1;

// Whether the pass counts validation rows (or a working copy's training
// rows) and test rows.
bool holdout_counts_validation(const ModelContext* model);
bool holdout_counts_test(const ModelContext* model);

// Zero-filled holdout arrays for the node's subtree, parents before
// children: a split node and a root leaf get arrays of their own (one
// entry per child, or one), a leaf below a split node its row of the
// parent's array. Arrays the nodes held before are released first. 0 or
// GX_OUT_OF_MEMORY (what was made stays on the nodes).
GxStatus alloc_holdout_node_arrays(ModelContext* model, TreeNode* node);

// The same for the root of every tree, in tree order.
GxStatus alloc_holdout_arrays(ModelContext* model);

// The worker task of the pass, posted with the model as its context
// (post_barrier_task): 0, GX_OUT_OF_MEMORY, ST_NO_HOLDOUT_CHAINS, or a
// status handed in by another worker or process. Every worker of every
// process leaves with the same status.
GxStatus holdout_stats_task(WorkerRecord* worker, void* model);

// One row's way down from a split node: the sums of every split node on the
// way get the row's cells in the entry of the child it takes (`sums` holds
// a node's entries at offsets[its registry index]: doubles, or fixed-point
// sums); returns the leaf the row reached, or null when a node sent it to
// no child.
template <typename Cell, typename AddRow>
TreeNode* holdout_route_node(TreeNode* node, const RowColumns& columns, std::int32_t row,
                             Cell* sums, const std::int64_t* offsets, std::int64_t cells,
                             AddRow&& add_row) {
  for (;;) {
    TreeNode* child = route_row_child(node, columns, row);
    if (child == nullptr) return nullptr;
    add_row(sums + offsets[node->registry_index] + cells * child->child_index);
    if (child->is_leaf != 0) return child;
    node = child;
  }
}

}  // namespace gx
