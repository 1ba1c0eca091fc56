/*
 * Keeps an instance's doubly linked list of models, its phase-timing log and the outside view of
 * its message buffer. Models enter at the head with a fresh id, are looked up by that id, and
 * leave through delete_model or release_models, which both hand the memory to free_model_context.
 * The log grows in steps, and each new phase closes the one before it. Nothing here takes a lock,
 * so callers must not change the same instance's list or log from two threads at once.
 */
#include "frame/model_list.h"

#include <string_view>

#include "data/row_block.h"
#include "frame/kernel_ref.h"
#include "frame/grid_ref.h"
#include "frame/springsem.h"
#include "tree/store.h"

namespace gx {
namespace {

constexpr std::u16string_view kTimingName = u"vqmuda";

// Loads the component on first use and keeps it on the instance. A failed load leaves the field
// null, so the next call tries again.
TimingService* timing_of(EngineInstance* instance) {
  if (instance->timing == nullptr) {
    instance->timing = static_cast<TimingService*>(kernel()->load_component(
        kTimingName.data(), static_cast<std::int64_t>(kTimingName.size()), instance->journal));
  }
  return instance->timing;
}

// Makes room for one more entry; the log is unchanged on failure.
GxStatus reserve_phase(EngineInstance* instance) {
  if (instance->phase_count < instance->phase_capacity) {
    return GX_OK;
  }
  MemoryPool* pool = instance->pool;
  // Computed in 64 bits so that a sum beyond the 32-bit capacity field is caught below instead of
  // wrapping.
  const std::int64_t capacity =
      static_cast<std::int64_t>(instance->phase_capacity) + kPhaseLogGrowth;
  if (capacity > INT32_MAX) {
    return GX_OUT_OF_MEMORY;
  }
  const auto bytes = static_cast<std::size_t>(capacity) * sizeof(PhaseEntry);
  // The first block is a plain allocation; later ones go through realloc, which keeps the entries
  // already logged. Growing from 1024 to 2048 entries asks for 2048 * 32 = 65536 bytes.
  void* log = instance->phase_count == 0 && instance->phase_log == nullptr
                  ? pool->alloc(pool, bytes, 0)
                  : pool->realloc(pool, instance->phase_log, bytes);
  if (log == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  // Pointer and capacity change only after the allocation succeeded, which keeps the old log
  // usable on failure.
  instance->phase_log = static_cast<PhaseEntry*>(log);
  instance->phase_capacity = static_cast<std::int32_t>(capacity);
  return GX_OK;
}

}  // namespace

GxStatus log_phase_time(EngineInstance* instance, GxStatus phase_id) {
  TimingService* timing = timing_of(instance);
  if (timing == nullptr) {
    return GX_COMPONENT_MISSING;
  }
  // Room is made before any entry is touched, so on failure the previous phase stays open.
  if (const GxStatus status = reserve_phase(instance); status != GX_OK) {
    return status;
  }
  TimeOfDay now{};
  timing->now(timing, &now);
  // Seconds as a fraction: 12 seconds and 500000 microseconds give 12.5.
  const double t =
      static_cast<double>(now.seconds) + static_cast<double>(now.microseconds) * 1e-6;
  if (instance->phase_count > 0) {
    // The same reading ends the last phase and starts the new one, so phases follow each other
    // without a gap. The newest entry keeps an end of 0 until another call closes it.
    PhaseEntry& last = instance->phase_log[instance->phase_count - 1];
    last.end = t;
    last.duration = t - last.start;
  }
  PhaseEntry& entry = instance->phase_log[instance->phase_count++];
  entry.start = t;
  entry.end = 0.0;
  entry.duration = 0.0;
  entry.phase_id = gx_status_wide(phase_id);
  return GX_OK;
}

// Walks from the head, so the newest models are met first. Null when no model has the id.
ModelContext* find_model(EngineInstance* instance, std::int32_t model_id) {
  for (ModelContext* m = instance->models; m != nullptr; m = m->next) {
    if (m->model_id == model_id) {
      return m;
    }
  }
  return nullptr;
}

// The counter only moves forward here, so deleting a model does not free its id for reuse.
void link_model_at_head(EngineInstance* instance, ModelContext* model) {
  model->model_id = instance->next_model_id++;
  model->prev = nullptr;
  model->next = instance->models;
  if (instance->models != nullptr) {
    instance->models->prev = model;  // the old head gets its back link
  }
  instance->models = model;
}

// The model must be unlinked already, or its neighbours would keep pointers to freed memory. Null
// is accepted.
void free_model_context(EngineInstance* instance, ModelContext* model) {
  if (model == nullptr) {
    return;
  }
  // 1. The row blocks, each chain with the worker that made it.
  free_role_blocks(instance, &model->training_blocks, model->chains_per_worker);
  free_role_blocks(instance, &model->validation_blocks, model->chains_per_worker);
  free_role_blocks(instance, &model->test_blocks, model->chains_per_worker);
  // 2. The model's arrays.
  MemoryPool* pool = instance->pool;
  // Every array the model owns in the pool, null where it was never made. A new pool array of the
  // model must be added here or it leaks. The two parameter arrays are const to their readers,
  // hence the casts.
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
    if (array != nullptr) {
      pool->free(pool, array);
    }
  }
  // 3. The trees, up to the first empty slot.
  for (std::int32_t s = 0; model->trees != nullptr && s < model->tree_count; ++s) {
    if (model->trees[s] == nullptr) {
      break;
    }
    TreeNode* root = model->trees[s]->root;
    free_tree(&root);
  }
  // 4. The tree array, the barrier and the model.
  if (model->trees != nullptr) {
    pool->free(pool, model->trees);
  }
  // The barrier pointer lives in the model, so the barrier goes before the model's own memory. A
  // null barrier is accepted.
  springsem_destroy(&model->barrier);
  pool->free(pool, model);
}

GxStatus delete_model(EngineMethods* handle, std::int32_t model_id) {
  EngineInstance* instance = handle->instance;
  ModelContext* model = find_model(instance, model_id);
  if (model == nullptr) {
    return ST_MODEL_NOT_FOUND;
  }
  // A model without a predecessor is the head, so the list's head moves instead. Deleting 2 from
  // 3, 2, 1 makes 3 point to 1 and 1 point back to 3.
  if (model->prev != nullptr) {
    model->prev->next = model->next;
  } else {
    instance->models = model->next;
  }
  if (model->next != nullptr) {
    model->next->prev = model->prev;
  }
  free_model_context(instance, model);
  return GX_OK;
}

GxStatus release_models(EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  ModelContext* model = instance->models;
  while (model != nullptr) {
    // Read before the model is freed, since the link lies inside it.
    ModelContext* next = model->next;
    free_model_context(instance, model);
    model = next;
  }
  // Until this line the head still points to freed memory, so nothing may walk the list during the
  // loop.
  instance->models = nullptr;
  return GX_OK;
}

// Both answers are nonzero status ids, so callers must compare with ST_MODEL_FOUND, not with
// GX_OK.
GxStatus model_exists(EngineMethods* handle, std::int32_t model_id) {
  return find_model(handle->instance, model_id) != nullptr ? ST_MODEL_FOUND : ST_MODEL_NOT_FOUND;
}

// Hands out the instance's own buffer, not a copy; either output may be null. The result is the
// instance's last status, not the outcome of this call.
GxStatus fetch_messages(EngineMethods* handle, std::int32_t* length, const char16_t** text) {
  EngineInstance* instance = handle->instance;
  const std::int32_t rank = instance->params.grid_rank;
  const GridComm* grid = grid_comm();
  // Local instances and clients have a negative rank and answer for themselves. On a grid only the
  // root answers; other ranks give length 0 and null text.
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
