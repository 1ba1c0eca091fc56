// Prune and select: the second half of grow and prune. Every tree of the
// model is pruned down to its root, the saved final subtree of each tree
// replaces it, the rows of the pruning sequence that describe the final
// subtrees are marked, the summary rows are appended and the best tree is
// chosen among the trees grown together (one per input for per-input
// trees). On a grid only the root runs the pruning loop; the others replay
// its steps, and the choice is the root's.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/engine.h"

namespace gx {

// The whole operation on the model with the id. 0; ST_MODEL_NOT_FOUND;
// ST_TREE_MISSING_BEFORE_PRUNING (nothing changed, no phase);
// ST_TREE_MISSING_AFTER_PRUNING; GX_OUT_OF_MEMORY; or the status of the
// pruning loop, the replay of its steps or a summary row. On a grid every
// status after the first tree check is combined over the grid.
GxStatus prune_and_select(EngineMethods* handle, std::int32_t model_id);

// Runs the pruning loop of the model's method on the root or a local
// instance (pessimistic or by a metric), or replays the root's steps on
// every other grid process.
GxStatus prune_model_trees(EngineInstance* instance, ModelContext* model);

// The FinalSubtree marks of the pruning sequence: per tree, the rows whose
// leaf count is its final tree's get the tree's number, every other row 0;
// the final metric is the measure's column of the last matching row.
void mark_final_subtrees(ModelContext* model);

// The best tree by the model's criterion into chosen_tree, or per input
// into group_choice; on a grid the root's choice is broadcast. 0, or
// GX_TRANSFER_FAILED when the broadcast fails.
GxStatus choose_best_tree(ModelContext* model);

}  // namespace gx
