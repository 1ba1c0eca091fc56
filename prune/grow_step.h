// The grow step: the first half of grow and prune (operation 2). Grows every
// tree of the model on all workers, records each tree's depth and leaf
// count, gives every node its validation and test counts (the holdout pass)
// and numbers the nodes breadth-first. On a grid every process runs it in
// step; after every step that can fail the status is combined over the
// grid, so all processes take the same branch.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/worker_pool.h"
#include "platform/engine.h"

namespace gx {

// The grow step with the given growth task (posted to every worker with
// the model as its context): 0; ST_MODEL_NOT_FOUND or
// ST_MODEL_WITHOUT_TARGET (no phase is logged then); GX_OUT_OF_MEMORY; or
// the status of the growth task, the holdout pass or the numbering. A
// cross-validation working copy (a model with a source model) logs no
// phases.
GxStatus run_grow_step(EngineMethods* handle, std::int32_t model_id, WorkerTask grow_task);

// The grow step with the tree growth pass: every tree of the model grown
// on this process's workers. The statuses are run_grow_step's.
GxStatus grow_model_trees(EngineMethods* handle, std::int32_t model_id);

// Per tree its greatest leaf depth and leaf count, into the model's tables
// (made when missing). 0 or GX_OUT_OF_MEMORY.
GxStatus record_tree_shapes(ModelContext* model);

}  // namespace gx
