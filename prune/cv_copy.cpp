#include "prune/cv_copy.h"

#include <cstring>

#include "data/random_method.h"
#include "data/status_ids.h"
#include "data/tree_stats.h"
#include "frame/phase_log.h"
#include "frame/util/pool_alloc.h"
#include "prune/folds.h"
#include "prune/status_ids.h"
#include "tree/store.h"

namespace gx {
namespace {

// The copy's changes from the byte copy of its source.
void clear_copied_state(ModelContext* copy, ModelContext* source, std::int32_t folds) {
  // The byte copy leaves both records holding the same pointers. Each array that free_copy
  // releases must be cleared or replaced here, or freeing the copy would release the source's
  // memory. Pointers not reset here stay shared with the source.
  copy->source_model = source;
  copy->tree_count = folds;
  copy->trees = nullptr;
  copy->leaf_lists = nullptr;
  copy->tree_criterion = nullptr;
  // A one-tree model grown per input has one input: its fold trees are
  // plain trees over it.
  copy->tree_input = nullptr;
  copy->group_choice = nullptr;
  copy->params.per_input_trees = 0;
  copy->growth_history = {};
  copy->prune_sequence = {};
  copy->summary_sequence = {};
  copy->metric_count = 0;
  copy->cv_summary = nullptr;
  copy->prune_value_rows = nullptr;
  copy->search_row_counts = nullptr;
  // Goes with the null prune_value_rows: free_prune_value_rows walks this many rows, so the two
  // must change together.
  copy->search_count = 0;
  copy->sequence_errors = nullptr;
  copy->sequence_leaves = nullptr;
  copy->sequence_length = 0;
  copy->record_sequence = 0;
  copy->prune_thresholds = nullptr;
  copy->stored_confusion = nullptr;
  copy->tree_depths = nullptr;
  copy->tree_leaves = nullptr;
  copy->fold_train_weights = nullptr;
  copy->fold_holdout_weights = nullptr;
  copy->fold_row_counts = nullptr;
  copy->fold_draws = 0;
  // The fold trees' rows weigh 0 outside their folds: an interval target's
  // weight lane is counted (frame/util/fixed_sum.h).
  copy->fixed_scale.rows_weigh_one = 0;
  // No holdout role: the fold trees grow and prune on their training rows,
  // and the assessment's pass is the only one that reads a fold's rows.
  copy->validation_blocks = nullptr;
  copy->test_blocks = nullptr;
}

// One zeroed slot per fold in each table. When an allocation fails, the tables already made stay
// on the copy for the caller to release through free_copy.
GxStatus make_fold_tables(ModelContext* copy, std::int32_t folds) {
  MemoryPool* pool = copy->instance->pool;
  copy->fold_train_weights = pool_array<double>(pool, folds, ALLOC_ZERO);
  copy->fold_holdout_weights = pool_array<double>(pool, folds, ALLOC_ZERO);
  copy->fold_row_counts = pool_array<std::int64_t>(pool, folds, ALLOC_ZERO);
  copy->tree_depths = pool_array<std::int32_t>(pool, folds, ALLOC_ZERO);
  copy->tree_leaves = pool_array<std::int32_t>(pool, folds, ALLOC_ZERO);
  const bool made = copy->fold_train_weights != nullptr && copy->fold_holdout_weights != nullptr &&
                    copy->fold_row_counts != nullptr && copy->tree_depths != nullptr &&
                    copy->tree_leaves != nullptr;
  return made ? GX_OK : GX_OUT_OF_MEMORY;
}

// Everything the copy owns in the instance pool, and the record.
void free_copy(ModelContext* copy) {
  MemoryPool* pool = copy->instance->pool;
  free_copy_trees(copy, copy->tree_count);
  free_prune_value_rows(pool, copy->prune_value_rows, copy->search_count);
  for (void* array :
       {static_cast<void*>(copy->fold_train_weights), static_cast<void*>(copy->fold_holdout_weights),
        static_cast<void*>(copy->fold_row_counts), static_cast<void*>(copy->tree_depths),
        static_cast<void*>(copy->tree_leaves), static_cast<void*>(copy->cv_summary),
        static_cast<void*>(copy->search_row_counts), static_cast<void*>(copy->sequence_errors),
        static_cast<void*>(copy->sequence_leaves), static_cast<void*>(copy->prune_thresholds),
        static_cast<void*>(copy->stored_confusion), static_cast<void*>(copy->group_choice),
        static_cast<void*>(copy->growth_history.values),
        static_cast<void*>(copy->prune_sequence.values),
        static_cast<void*>(copy->summary_sequence.values)}) {
    pool_release(pool, array);
  }
  pool->free(pool, copy);
}

// Writes *source only when every check has passed. The request is tested for null before its
// fields are read, and the model is looked up before its counts are.
GxStatus check_request(EngineInstance* instance, const CrossValidationRequest* request,
                       ModelContext** source) {
  if (request == nullptr) return ST_CV_NO_REQUEST;
  if (request->fold_method == 0) return ST_FOLD_METHOD_MISSING;
  ModelContext* model = find_model(instance, request->model_id);
  if (model == nullptr) return ST_MODEL_NOT_FOUND;
  if (model->tree_count != 1) return ST_CV_TREE_COUNT;
  if (request->fold_count < kMinFolds || request->fold_count > kMaxFolds) return ST_FOLD_COUNT;
  // Each fold can get at least one row: with 10 folds, 9 rows are refused and 10 pass.
  if (model->counts[0] < request->fold_count) return ST_FEWER_ROWS_THAN_FOLDS;
  // The folds are drawn from the workers' streams (create model warned of
  // an unknown method name already).
  if (const GxStatus s = check_random_method(instance, true, false); s != GX_OK) return s;
  *source = model;
  return GX_OK;
}

}  // namespace

void free_prune_value_rows(MemoryPool* pool, double** rows, std::int32_t search_count) {
  if (rows == nullptr) return;
  for (std::int32_t s = 0; s < search_count; ++s) pool_release(pool, rows[s]);
  pool->free(pool, rows);
}

// Frees the trees held under the old tree_count, then stores `folds` as the new count with no
// trees attached. The copy can thus be given new trees afterwards.
void free_copy_trees(ModelContext* copy, std::int32_t folds) {
  MemoryPool* pool = copy->instance->pool;
  for (std::int32_t t = 0; copy->trees != nullptr && t < copy->tree_count; ++t) {
    if (copy->trees[t] == nullptr) continue;
    TreeNode* root = copy->trees[t]->root;
    // The statistics are released through the tree's nodes, so this must come before free_tree.
    release_tree_stats(copy, root, t);
    free_tree(&root);
    copy->trees[t] = nullptr;
  }
  pool_release(pool, copy->trees);
  pool_release(pool, copy->tree_criterion);
  copy->trees = nullptr;
  copy->leaf_lists = nullptr;
  copy->tree_criterion = nullptr;
  copy->tree_count = folds;
}

GxStatus make_cross_validation_copy(EngineMethods* handle, const CrossValidationRequest* request,
                                    ModelContext** source_out, ModelContext** copy_out) {
  *source_out = nullptr;
  *copy_out = nullptr;
  if (handle == nullptr || handle->instance == nullptr) return GX_NULL_ARGUMENT;
  EngineInstance* instance = handle->instance;
  ModelContext* source = nullptr;
  if (const GxStatus s = check_request(instance, request, &source); s != GX_OK) return s;
  // The log status is held until the end, so a failure here does not stop the copy from being made
  // and linked.
  const GxStatus logged = log_phase_time(instance, PHASE_CROSS_VALIDATION);

  MemoryPool* pool = instance->pool;
  auto* copy = static_cast<ModelContext*>(pool->alloc(pool, sizeof(ModelContext), 0));
  if (copy == nullptr) return GX_OUT_OF_MEMORY;
  std::memcpy(static_cast<void*>(copy), source, sizeof(ModelContext));
  clear_copied_state(copy, source, request->fold_count);
  // The copy is not linked yet, so freeing it leaves the model list as it was.
  if (make_fold_tables(copy, request->fold_count) != GX_OK) {
    free_copy(copy);
    return GX_OUT_OF_MEMORY;
  }
  // In the source's place; the source keeps its own links.
  if (copy->prev != nullptr) {
    // With a list A, S, B and source S, A and B now point to the copy, while S still points to A
    // and B.
    copy->prev->next = copy;
  } else {
    instance->models = copy;
  }
  if (copy->next != nullptr) copy->next->prev = copy;
  *source_out = source;
  *copy_out = copy;
  // On a failed log the copy is already linked and handed out, so a caller that gets an error must
  // still remove a non-null copy.
  return logged != GX_OK ? GX_OUT_OF_MEMORY : GX_OK;
}

void remove_cross_validation_copy(EngineInstance* instance, ModelContext* copy) {
  if (copy == nullptr) return;
  ModelContext* source = copy->source_model;
  if (copy->prev != nullptr) {
    copy->prev->next = source;
  } else {
    instance->models = source;
  }
  if (copy->next != nullptr) copy->next->prev = source;
  // Taken from the copy, because neighbours added or removed in the meantime updated its links and
  // not the source's.
  source->prev = copy->prev;
  source->next = copy->next;
  free_copy(copy);
}

}  // namespace gx
