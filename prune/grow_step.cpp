/*
 * Runs tree growth on all workers as a chain of stages: grow, record the tree shapes, count the
 * holdout rows if the model has any, then number the nodes. A stage starts only if the ones before
 * it succeeded, and each status is combined over the grid first, so that no process enters a
 * collective stage alone. Working copies of cross-validation take the same path but leave the
 * phase log alone.
 */
#include "prune/grow_step.h"

#include "data/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/util/pool_alloc.h"
#include "grow/grow_pass.h"
#include "prune/holdout.h"
#include "prune/status_ids.h"
#include "tree/walk.h"

namespace gx {
namespace {

TreeNode* root_of(const ModelContext* model, std::int32_t t) {
  if (model->trees == nullptr || model->trees[t] == nullptr) return nullptr;
  return model->trees[t]->root;
}

// The holdout arrays and the pass; a failure to make the arrays on any
// process keeps every process from running the pass.
GxStatus count_holdout_rows(EngineInstance* instance, ModelContext* model, bool working_copy) {
  if (!working_copy) log_phase_time(instance, PHASE_ASSESS_HOLDOUT);  // its failure is not reported
  GxStatus status = combine_grid_status(instance, alloc_holdout_arrays(model));
  if (status != GX_OK) return status;
  // The arrays must exist on all processes by now, because the pass merges its sums over the grid.
  status = post_barrier_task(instance, model->barrier, holdout_stats_task, model);
  return combine_grid_status(instance, status);
}

GxStatus number_trees(EngineInstance* instance, ModelContext* model) {
  GxStatus status = GX_OK;
  for (std::int32_t t = 0; t < model->tree_count; ++t) {
    TreeNode* root = root_of(model, t);
    if (root == nullptr) continue;
    // A failed tree does not end the loop; the remaining trees are still numbered and the first
    // failure is the one reported.
    const GxStatus s = number_tree_nodes(root);
    if (status == GX_OK) status = s;
  }
  // Incomplete numbers on one process must stop every process alike.
  return combine_grid_status(instance, status);
}

}  // namespace

GxStatus record_tree_shapes(ModelContext* model) {
  MemoryPool* pool = model->instance->pool;
  const std::int32_t T = model->tree_count;
  if (T < 1) return GX_OK;
  // Existing tables are reused without a size check, so they must already hold tree_count entries.
  if (model->tree_depths == nullptr) model->tree_depths = pool_array<std::int32_t>(pool, T, 0);
  if (model->tree_leaves == nullptr) model->tree_leaves = pool_array<std::int32_t>(pool, T, 0);
  if (model->tree_depths == nullptr || model->tree_leaves == nullptr) return GX_OUT_OF_MEMORY;
  for (std::int32_t t = 0; t < T; ++t) {
    TreeNode* root = root_of(model, t);
    // A missing tree is recorded as depth 0 with 0 leaves, which sets it apart from a tree that is
    // a single leaf.
    model->tree_depths[t] = root != nullptr ? max_leaf_depth(root) : 0;
    model->tree_leaves[t] = root != nullptr ? tree_leaf_count(root) : 0;
  }
  return GX_OK;
}

GxStatus run_grow_step(EngineMethods* handle, std::int32_t model_id, WorkerTask grow_task) {
  if (handle == nullptr || handle->instance == nullptr) return GX_NULL_ARGUMENT;
  EngineInstance* instance = handle->instance;
  ModelContext* model = find_model(instance, model_id);
  if (model == nullptr) return ST_MODEL_NOT_FOUND;
  if (model->target_node == nullptr) return ST_MODEL_WITHOUT_TARGET;
  const bool working_copy = model->source_model != nullptr;
  if (!working_copy) log_phase_time(instance, PHASE_GROW_TREES);  // its failure is not reported

  GxStatus status = post_barrier_task(instance, model->barrier, grow_task, model);
  status = combine_grid_status(instance, status);
  if (status == GX_OK) status = combine_grid_status(instance, record_tree_shapes(model));
  if (status == GX_OK && (model->validation_blocks != nullptr || model->test_blocks != nullptr)) {
    status = count_holdout_rows(instance, model, working_copy);
  }
  if (status == GX_OK) status = number_trees(instance, model);

  // The idle phase is logged even after a failed stage, to close the growth phase. A logging
  // failure is reported only when nothing failed earlier, so it never hides the first error.
  if (!working_copy && log_phase_time(instance, PHASE_IDLE) != GX_OK && status == GX_OK) {
    status = GX_OUT_OF_MEMORY;
  }
  return status;
}

GxStatus grow_model_trees(EngineMethods* handle, std::int32_t model_id) {
  return run_grow_step(handle, model_id, grow_trees_task);
}

}  // namespace gx
