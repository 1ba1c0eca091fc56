/*
 * Carries out model operations over the instance's linked list of models: the method-table
 * operations reach the instance through the handle and return a status, and a model is looked up
 * by its id. Deleting unlinks a model before freeing its context, so the list does not keep a
 * freed entry. Dropping the trees leaves the models listed for a later release.
 */
#include "engine/model_list.h"

#include "data/model.h"
#include "frame/grid_ref.h"
#include "prune/grow_step.h"
#include "prune/prune_select.h"
#include "tree/store.h"

namespace gx {

GxStatus grow_and_prune(EngineMethods* handle, std::int32_t model_id) {
  const GxStatus status = grow_model_trees(handle, model_id);
  return status != GX_OK ? status : prune_and_select(handle, model_id);
}

GxStatus delete_model(EngineMethods* handle, std::int32_t model_id) {
  EngineInstance* instance = handle->instance;
  ModelContext* model = find_model(instance, model_id);
  if (model == nullptr) {
    return ST_MODEL_NOT_FOUND;
  }
  unlink_model(instance, model);
  free_model_context(instance, model);
  return GX_OK;
}

GxStatus release_models(EngineMethods* handle) {
  free_all_models(handle->instance);
  return GX_OK;
}

void drop_trees_with_their_pools(EngineInstance* instance) {
  for (ModelContext* model = instance->models; model != nullptr; model = model->next) {
    // The slots hold trees up to the first empty one (free_model_context).
    for (std::int32_t s = 0; model->trees != nullptr && s < model->tree_count; ++s) {
      if (model->trees[s] == nullptr) break;
      // The pool is read through the tree, so before the slot is cleared; the empty slot keeps the
      // later release from touching a destroyed tree.
      MemoryPool* pool = model->trees[s]->pool;
      model->trees[s] = nullptr;
      pool->destroy(pool);
    }
  }
}

GxStatus model_exists(EngineMethods* handle, std::int32_t model_id) {
  return find_model(handle->instance, model_id) != nullptr ? ST_MODEL_FOUND : ST_MODEL_NOT_FOUND;
}

GxStatus fetch_messages(EngineMethods* handle, std::int32_t* length, const char16_t** text) {
  EngineInstance* instance = handle->instance;
  const std::int32_t rank = instance->params.grid_rank;
  const GridComm* grid = grid_comm();
  // With a negative rank or no grid the process answers for itself. In a grid only the root does:
  // with root 0, rank 2 gets length 0 and null text, yet still the last status.
  const bool answers = rank < 0 || grid == nullptr || rank == grid->root_rank;
  if (length != nullptr) {
    *length = answers ? static_cast<std::int32_t>(instance->message_length) : 0;
  }
  if (text != nullptr) {
    *text = answers ? instance->message_text : nullptr;
  }
  return instance->last_status;
}

}  // namespace gx
