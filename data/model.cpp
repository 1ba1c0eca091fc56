/*
 * Keeps an instance's models on a doubly linked list and releases what a model owns. New models
 * enter at the head, so a walk meets the latest one first. Unlinking and freeing are separate
 * steps: freeing leaves the list alone, so a single model has to be unlinked before it is freed,
 * while the release of the whole list skips the unlinking and resets the head at the end.
 */
#include "data/model.h"

#include "data/row_block.h"
#include "data/tree_stats.h"
#include "frame/springsem.h"
#include "frame/util/pool_alloc.h"
#include "tree/store.h"

namespace gx {

ModelContext* find_model(EngineInstance* instance, std::int32_t model_id) {
  for (ModelContext* m = instance->models; m != nullptr; m = m->next) {
    if (m->model_id == model_id) {
      return m;
    }
  }
  return nullptr;
}

// The id is the counter's value before the step: with next_model_id at 5 the model gets 5 and the
// counter goes to 6. Unlinking does not turn the counter back.
void link_model_at_head(EngineInstance* instance, ModelContext* model) {
  model->model_id = instance->next_model_id++;
  model->prev = nullptr;
  model->next = instance->models;
  if (instance->models != nullptr) {
    instance->models->prev = model;  // the old head gets its back link
  }
  // The head moves last because the steps above still need the old one.
  instance->models = model;
}

// The model's own prev and next keep their old values, so a second call would write through stale
// neighbours.
void unlink_model(EngineInstance* instance, ModelContext* model) {
  if (model->prev != nullptr) {
    model->prev->next = model->next;
  } else {
    // Without a predecessor the model is the head: taking A out of A-B makes B the head, and B's
    // prev becomes null below.
    instance->models = model->next;
  }
  if (model->next != nullptr) {
    model->next->prev = model->prev;
  }
}

void free_model_context(EngineInstance* instance, ModelContext* model) {
  if (model == nullptr) {
    return;
  }
  // 1. The row blocks, each chain with the worker that made it.
  free_role_blocks(instance, &model->training_blocks, model->chains_per_worker);
  free_role_blocks(instance, &model->validation_blocks, model->chains_per_worker);
  free_role_blocks(instance, &model->test_blocks, model->chains_per_worker);
  // 2. The model's arrays; the search's row tables, one per search, first.
  MemoryPool* pool = instance->pool;
  // The rows go before the pointer array that leads to them, which is released with the arrays
  // below.
  if (model->prune_value_rows != nullptr) {
    for (std::int32_t s = 0; s < model->search_count; ++s) pool_release(pool, model->prune_value_rows[s]);
  }
  void* arrays[] = {
      model->tree_criterion,   model->tree_input,         model->input_levels,
      model->input_stats,      model->input_storage,      model->input_nodes,
      model->search_ranges,    model->best_values,        model->gathered_values,
      model->split_candidates, model->gather_counts,      model->gather_offsets,
      model->pass_chosen,      model->pass_keys,          model->pass_done,
      model->other_variables,  model->numbered_absent,    model->change_pairs,
      model->input_unusable,   model->group_choice,       model->input_has_missing,
      model->tree_depths,      model->tree_leaves,        model->fold_train_weights,
      model->fold_holdout_weights, model->fold_row_counts, model->sequence_errors,
      model->sequence_leaves,  model->cv_summary,         model->search_row_counts,
      model->prune_value_rows, model->prune_thresholds,   model->stored_confusion,
      model->growth_history.values, model->prune_sequence.values,
      model->summary_sequence.values,
      const_cast<std::int32_t*>(model->params.input_ids),
      const_cast<std::uint8_t*>(model->params.ordinal_inputs)};
  for (void* array : arrays) {
    pool_release(pool, array);
  }
  // 3. The trees, up to the first empty slot: first what their nodes own
  // in the instance pool, then each tree's own pool.
  for (std::int32_t s = 0; model->trees != nullptr && s < model->tree_count; ++s) {
    // The filled slots must run from 0 without a gap: with A, B, null the loop frees A and B and
    // stops.
    if (model->trees[s] == nullptr) {
      break;
    }
    TreeNode* root = model->trees[s]->root;
    release_tree_stats(model, root, s);
    free_tree(&root);
  }
  // 4. The tree array, the barrier and the model.
  pool_release(pool, model->trees);
  springsem_destroy(&model->barrier);
  // The record goes last, since the steps above read their pointers from it.
  pool->free(pool, model);
}

void free_all_models(EngineInstance* instance) {
  ModelContext* model = instance->models;
  while (model != nullptr) {
    // Read before the call, which frees the record holding the link.
    ModelContext* next = model->next;
    free_model_context(instance, model);
    model = next;
  }
  // Until here the head still points at a freed model, so nothing may walk the list during the
  // loop.
  instance->models = nullptr;
}

}  // namespace gx
