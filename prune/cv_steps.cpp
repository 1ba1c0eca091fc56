/*
 * Carries out the single steps of cross-validation on a working copy of the model and keeps grid
 * processes in lockstep. The deciding process calls cv_step, which broadcasts a code, does the
 * work and combines the status; the others sit in serve_cv_steps and answer each code with the
 * same work and the same combine. Both sides dispatch through cv_step_work. Results are built on
 * the copy and reach the source by moving pointers, after which the copy's fields are cleared.
 * end_cv_run comes last, because the saved trees and fold data depend on the copy.
 */
#include "prune/cv_steps.h"

#include "data/tree_stats.h"
#include "frame/grid_ref.h"
#include "frame/grid_role.h"
#include "frame/util/pool_alloc.h"
#include "prune/cv_copy.h"
#include "prune/cv_rows.h"
#include "prune/folds.h"
#include "prune/grow_step.h"
#include "prune/holdout.h"
#include "prune/prune_select.h"
#include "prune/prune_steps.h"
#include "prune/status_ids.h"
#include "tree/store.h"

namespace gx {
namespace {

MemoryPool* pool_of(const CvRun& run) { return run.instance->pool; }

// A negative grid rank marks a local instance, for which nothing is broadcast.
bool on_grid(const CvRun& run) { return run.instance->params.grid_rank >= 0; }

// Bit 0 of the flags gives the number of searches, 0 or 1, and the request must bring exactly that
// many items: flags 5 with no item is refused. Without a search no tables are made.
GxStatus size_search(CvRun& run) {
  ModelContext* copy = run.copy;
  const std::int32_t searches = static_cast<std::int32_t>(run.request->flags & 1u);
  if (run.request->item_count != searches) return ST_CV_ITEM_COUNT;
  copy->search_count = searches;
  if (searches == 0) return GX_OK;
  copy->search_row_counts = pool_array<std::int32_t>(pool_of(run), searches, ALLOC_ZERO);
  copy->prune_value_rows = pool_array<double*>(pool_of(run), searches, ALLOC_ZERO);
  return copy->search_row_counts != nullptr && copy->prune_value_rows != nullptr
             ? GX_OK
             : GX_OUT_OF_MEMORY;
}

// The rows of the search move to the source, in place of an earlier run's.
void hand_over_search(CvRun& run) {
  ModelContext* copy = run.copy;
  ModelContext* source = run.source;
  release_folds(copy);
  // The old tables must be freed before search_count is overwritten below, since the count tells
  // how many row tables the source holds.
  free_prune_value_rows(pool_of(run), source->prune_value_rows, source->search_count);
  pool_release(pool_of(run), source->search_row_counts);
  source->prune_value_rows = copy->prune_value_rows;
  source->search_row_counts = copy->search_row_counts;
  source->search_count = copy->search_count;
  // The source owns the tables from here on; clearing the copy's pointers keeps the later removal
  // of the copy from freeing them.
  copy->prune_value_rows = nullptr;
  copy->search_row_counts = nullptr;
  copy->search_count = 0;
}

// Replaces the copy's summary with a zeroed row, 25 + 3 F doubles (40 for 5 folds), before drawing
// the folds. Later redraws go straight to draw_folds and keep this row.
GxStatus assign_first_folds(CvRun& run) {
  ModelContext* copy = run.copy;
  pool_release(pool_of(run), copy->cv_summary);
  copy->cv_summary = pool_array<double>(pool_of(run), cv_row_width(run.folds), ALLOC_ZERO);
  if (copy->cv_summary == nullptr) return GX_OUT_OF_MEMORY;
  return draw_folds(copy, run.folds, run.method);
}

// Moves the summary row to the source in the same way as the search tables: the old one is freed,
// the pointer moved and the copy's cleared, so that one model owns it.
void hand_over_summary(CvRun& run) {
  release_folds(run.copy);
  pool_release(pool_of(run), run.source->cv_summary);
  run.source->cv_summary = run.copy->cv_summary;
  run.copy->cv_summary = nullptr;
}

GxStatus grow_and_prune(CvRun& run) {
  const std::int32_t id = run.copy->model_id;
  const GxStatus s = grow_model_trees(run.handle, id);
  return s != GX_OK ? s : prune_and_select(run.handle, id);
}

// Clones of the source's tree, each cut back to its root: a fold tree grows
// on its own rows alone, never along splits the model made on all rows
// (when the model was grown before it is cross-validated).
GxStatus clone_source_roots(ModelContext* copy, std::int32_t count) {
  const GxStatus s = copy_model_trees(copy, count, nullptr);
  if (s != GX_OK) return s;
  for (std::int32_t t = 0; t < count; ++t) {
    TreeNode* root = copy->trees[t]->root;
    // A root that is already a leaf needs no cut. A null answer for a split root is reported as
    // lack of memory.
    if (root->is_leaf == 0 && collapse_to_leaf(copy, t, root, nullptr, nullptr) == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
  }
  return GX_OK;
}

// The full-data tree of pruning method 9: one clone of the source's tree,
// whose pruning records its sequence.
GxStatus copy_one_tree(CvRun& run) {
  ModelContext* copy = run.copy;
  run.remembered_tree_count = copy->tree_count;
  copy->tree_count = 0;
  const GxStatus s = clone_source_roots(copy, 1);
  // These fields are set even when cloning failed, and the status is returned afterwards. The
  // prune value 0 goes to the copy alone, unlike CV_STEP_SET_PRUNE_VALUE, which also writes the
  // source.
  copy->tree_count = 1;
  copy->record_sequence = 1;
  copy->params.prune_value = 0.0;
  return s;
}

// Besides freeing the recorded sequence this turns recording off, so that fold trees pruned later
// are not treated as the full-data tree was.
void clear_sequence_capture(CvRun& run) {
  ModelContext* copy = run.copy;
  pool_release(pool_of(run), copy->sequence_errors);
  pool_release(pool_of(run), copy->sequence_leaves);
  copy->sequence_errors = nullptr;
  copy->sequence_leaves = nullptr;
  copy->sequence_length = 0;
  copy->record_sequence = 0;
}

// Every tree of the copy and what belongs to its trees (the thresholds a
// metric run sized by the tree count) is freed; the copy has F slots again.
void free_trees(CvRun& run) {
  ModelContext* copy = run.copy;
  free_copy_trees(copy, run.folds);
  pool_release(pool_of(run), copy->prune_thresholds);
  copy->prune_thresholds = nullptr;
  clear_sequence_capture(run);
}

// Grows the fold trees and keeps clones of them before any pruning, so that each prune value can
// start again from the grown trees through CV_STEP_CLONE_SAVED_TREES. The zeroed array lets
// free_saved_trees skip the slots left empty when a clone fails midway.
GxStatus grow_and_save(CvRun& run) {
  ModelContext* copy = run.copy;
  const GxStatus s = grow_model_trees(run.handle, copy->model_id);
  if (s != GX_OK) return s;
  if (run.saved == nullptr) {
    run.saved = pool_array<TreeNode*>(pool_of(run), run.folds, ALLOC_ZERO);
    if (run.saved == nullptr) return GX_OUT_OF_MEMORY;
  }
  for (std::int32_t i = 0; i < run.folds && i < copy->tree_count; ++i) {
    if (copy->trees == nullptr || copy->trees[i] == nullptr) return GX_OUT_OF_MEMORY;
    run.saved[i] = clone_tree_with_stats(copy, copy->trees[i]->root);
    if (run.saved[i] == nullptr) return GX_OUT_OF_MEMORY;
  }
  return GX_OK;
}

// The holdout pass of the fold trees: fold tree i receives exactly the rows
// of fold i (the working copy routes its training rows by their holdout
// weights). A failure to make the arrays on any process keeps every
// process from running the pass.
GxStatus holdout(CvRun& run) {
  ModelContext* copy = run.copy;
  GxStatus s = combine_grid_status(run.instance, alloc_holdout_arrays(copy));
  if (s != GX_OK) return s;
  s = post_barrier_task(run.instance, copy->barrier, holdout_stats_task, copy);
  return combine_grid_status(run.instance, s);
}

// The value follows only for CV_STEP_SET_PRUNE_VALUE. receive_code must make the same broadcasts
// in the same order, or the processes would pair one's code with another's value.
GxStatus send_code(const CvRun& run, std::int32_t code, double value) {
  if (!on_grid(run)) return GX_OK;
  GridComm* grid = grid_comm();
  if (grid == nullptr || grid->bcast == nullptr) return GX_TRANSFER_FAILED;
  if (grid->bcast(&code, 1, grid->type_int, grid->root_rank, grid->comm_world) != 0) {
    return GX_TRANSFER_FAILED;
  }
  if (code == CV_STEP_SET_PRUNE_VALUE &&
      grid->bcast(&value, 1, grid->type_double, grid->root_rank, grid->comm_world) != 0) {
    return GX_TRANSFER_FAILED;
  }
  return GX_OK;
}

GxStatus receive_code(std::int32_t* code, double* value) {
  GridComm* grid = grid_comm();
  if (grid == nullptr || grid->bcast == nullptr) return GX_TRANSFER_FAILED;
  if (grid->bcast(code, 1, grid->type_int, grid->root_rank, grid->comm_world) != 0) {
    return GX_TRANSFER_FAILED;
  }
  if (*code == CV_STEP_SET_PRUNE_VALUE &&
      grid->bcast(value, 1, grid->type_double, grid->root_rank, grid->comm_world) != 0) {
    return GX_TRANSFER_FAILED;
  }
  return GX_OK;
}

}  // namespace

GxStatus cv_step_work(CvRun& run, std::int32_t code, double value) {
  // A process whose copy could not be made still answers each code with 0, so it goes on taking
  // part in the broadcasts and combines the others wait in.
  if (run.copy == nullptr) return GX_OK;
  switch (code) {
    case CV_STEP_SIZE_SEARCH:
      return size_search(run);
    case CV_STEP_HAND_OVER_SEARCH:
      hand_over_search(run);
      return GX_OK;
    case CV_STEP_ASSIGN_FOLDS:
      return assign_first_folds(run);
    case CV_STEP_HAND_OVER_SUMMARY:
      hand_over_summary(run);
      return GX_OK;
    case CV_STEP_GROW_AND_PRUNE:
      return grow_and_prune(run);
    case CV_STEP_COPY_ONE_TREE:
      return copy_one_tree(run);
    case CV_STEP_FREE_TREES:
      free_trees(run);
      return GX_OK;
    case CV_STEP_REDRAW_FOLDS:
      return draw_folds(run.copy, run.folds, run.method);
    case CV_STEP_SET_PRUNE_VALUE:
      run.copy->params.prune_value = value;
      // The source gets the value as well, so it remains on the model after the copy is removed.
      run.source->params.prune_value = value;
      return GX_OK;
    case CV_STEP_CLONE_SOURCE_TREES:
      return clone_source_roots(run.copy, run.folds);
    case CV_STEP_CLONE_SAVED_TREES:
      if (run.saved == nullptr || run.saved[0] == nullptr) return ST_CV_NO_SAVED_TREES;
      return copy_model_trees(run.copy, run.folds, run.saved);
    case CV_STEP_GROW_AND_SAVE:
      return grow_and_save(run);
    case CV_STEP_PRUNE:
      return prune_and_select(run.handle, run.copy->model_id);
    case CV_STEP_HOLDOUT:
      return holdout(run);
    case CV_STEP_FREE_SAVED_TREES:
      free_saved_trees(run);
      return GX_OK;
    default:
      return GX_OK;
  }
}

GxStatus cv_step(CvRun& run, std::int32_t code, double value) {
  const GxStatus sent = send_code(run, code, value);
  // The end code is not combined, because receivers leave their loop on it without combining.
  if (code == CV_STEP_END) return sent;
  const GxStatus s = cv_step_work(run, code, value);
  // The work is done even if the announcement failed; the send failure then takes precedence over
  // the work's status.
  return combine_grid_status(run.instance, sent != GX_OK ? sent : s);
}

GxStatus serve_cv_steps(CvRun& run, GxStatus status) {
  for (;;) {
    std::int32_t code = CV_STEP_END;
    double value = 0.0;
    if (receive_code(&code, &value) != GX_OK) {
      // The broadcasts can no longer be followed.
      return status != GX_OK ? status : GX_TRANSFER_FAILED;
    }
    if (code == CV_STEP_END) return status;
    // Pairs with the combine in cv_step: exactly one per step other than the end.
    const GxStatus s = combine_grid_status(run.instance, cv_step_work(run, code, value));
    // A failed step does not end the loop, since the root decides when to stop; only the first
    // failure is kept.
    if (status == GX_OK) status = s;
  }
}

// Must run while the copy still exists, because the statistics of the saved trees are released
// through it, before the nodes themselves are freed.
void free_saved_trees(CvRun& run) {
  if (run.saved == nullptr) return;
  for (std::int32_t i = 0; i < run.folds; ++i) {
    TreeNode* root = run.saved[i];
    if (root == nullptr) continue;
    if (run.copy != nullptr) release_tree_stats(run.copy, root, -1);
    free_tree(&root);
  }
  pool_of(run)->free(pool_of(run), run.saved);
  run.saved = nullptr;
}

// The order matters: remove_cross_validation_copy requires the fold data to be released, and the
// saved trees need the copy for their statistics. Clearing the pointer makes a second call do
// nothing.
void end_cv_run(CvRun& run) {
  if (run.copy == nullptr) return;
  release_folds(run.copy);
  free_saved_trees(run);
  remove_cross_validation_copy(run.instance, run.copy);
  run.copy = nullptr;
}

}  // namespace gx
