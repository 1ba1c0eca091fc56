#include "prune/cross_validate.h"

#include "data/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/status_ids.h"
#include "frame/stop_watch.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "prune/cv_copy.h"
#include "prune/cv_rows.h"
#include "prune/status_ids.h"
#include "tree/confusion.h"
#include "tree/metrics.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

MemoryPool* pool_of(const CvRun& run) { return run.instance->pool; }

bool interval_target(const ModelContext* m) { return m->target_level_count < 0; }

// Keeps the first failure.
void keep(GxStatus* status, GxStatus s) {
  if (*status == GX_OK) *status = s;
}

TreeNode* fold_root(const ModelContext* copy, std::int32_t i) {
  if (copy->trees == nullptr || copy->trees[i] == nullptr) return nullptr;
  return copy->trees[i]->root;
}

double* row_of(const CvRun& run, std::int32_t search, std::int32_t row) {
  const ModelContext* copy = run.copy;
  double* table = nullptr;
  if (search < 0) {
    table = copy->cv_summary;
  } else if (copy->prune_value_rows != nullptr && search < copy->search_count) {
    table = copy->prune_value_rows[search];
  }
  return table != nullptr ? table + row * cv_row_width(run.folds) : nullptr;
}

// ASE and misclassification rate of fold tree i on the rows of fold i. A
// fold without weight has no values (its measures are left out of the
// statistics rather than counted as a perfect fold).
void fold_measures(const ModelContext* copy, std::int32_t i, double* ase, double* misc) {
  const double weight = copy->fold_holdout_weights[i];
  TreeNode* root = fold_root(copy, i);
  const bool interval = interval_target(copy);
  if (root == nullptr || !(weight > 0.0)) {
    *ase = kMissing;
    *misc = kMissing;
    return;
  }
  double slots[2] = {0.0, 0.0};
  const MetricMask mask = metric_bit(AssessmentMetric::METRIC_ASE) |
                          (interval ? 0 : metric_bit(AssessmentMetric::METRIC_MISC_RATE));
  MetricContext context{{copy->cells_per_entry, interval, mask}, slots, weight, mask,
                        DataRole::ROLE_VALIDATION};
  for_each_leaf(root, &context, add_leaf_metrics);
  *ase = slots[0];
  *misc = interval ? 0.0 : slots[1];
}

// The per-fold columns and the statistics of one row.
void write_row(const CvRun& run, double* row, double* scratch) {
  const ModelContext* copy = run.copy;
  for (std::int32_t i = 0; i < run.folds; ++i) {
    double* fold = row + cv_row_width(i);
    const TreeNode* root = fold_root(copy, i);
    fold[0] = root != nullptr ? tree_leaf_count(root) : kMissing;
    fold_measures(copy, i, &fold[1], &fold[2]);
  }
  fill_row_statistics(row, run.folds, scratch);
}

// The fold trees' validation confusion matrices added into *q (made when
// null): entry p x L + a is the weight of fold rows of actual level a in
// leaves predicting p.
GxStatus add_confusion(const CvRun& run, double** q) {
  const ModelContext* copy = run.copy;
  const std::int64_t levels = copy->cells_per_entry;
  if (*q == nullptr) {
    *q = pool_array<double>(pool_of(run), levels * levels, ALLOC_ZERO);
    if (*q == nullptr) return GX_OUT_OF_MEMORY;
  }
  for (std::int32_t i = 0; i < run.folds; ++i) {
    TreeNode* root = fold_root(copy, i);
    if (root == nullptr) continue;
    if (const GxStatus s = tree_confusion_matrix(root, *q, DataRole::ROLE_VALIDATION); s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

GxStatus grow_and_prune_folds(CvRun& run, bool searching, bool from_saved) {
  if (!searching) return cv_step(run, CV_STEP_GROW_AND_PRUNE);
  if (!from_saved) {
    const GxStatus s = cv_step(run, CV_STEP_GROW_AND_SAVE);
    if (s != GX_OK) return s;
  }
  return cv_step(run, CV_STEP_PRUNE);
}

// ---- the candidates ----

struct Candidates {
  double* values = nullptr;
  std::int32_t count = 0;
};

// Pessimistic pruning takes confidence levels: refused outside (0, 1] as
// create model refuses the model's own.
GxStatus check_candidates(const ModelContext* copy, const Candidates& c) {
  if (copy->params.pruning_method != PRUNE_PESSIMISTIC) return GX_OK;
  for (std::int32_t j = 0; j < c.count; ++j) {
    if (!(c.values[j] > 0.0) || c.values[j] > 1.0) return ST_PRUNE_CONFIDENCE;
  }
  return GX_OK;
}

GxStatus grid_candidates(const CvRun& run, const CrossValidationItem* item, Candidates* out) {
  if (item == nullptr) return ST_CV_ITEM_COUNT;
  CandidateGrid grid{};
  if (const GxStatus s = candidate_grid(*item, &grid); s != GX_OK) return s;
  out->values = pool_array<double>(pool_of(run), grid.count, 0);
  if (out->values == nullptr) return GX_OUT_OF_MEMORY;
  out->count = grid.count;
  for (std::int32_t j = 0; j < grid.count; ++j) out->values[j] = grid.first + j * grid.step;
  return check_candidates(run.copy, *out);
}

// Method 9: the full-data tree grown and pruned with its sequence recorded,
// then freed; its critical values give the candidates.
GxStatus sequence_candidates(CvRun& run, Candidates* out) {
  ModelContext* copy = run.copy;
  GxStatus status = cv_step(run, CV_STEP_COPY_ONE_TREE);
  if (status == GX_OK) status = cv_step(run, CV_STEP_GROW_AND_PRUNE);
  double* errors = copy->sequence_errors;
  std::int32_t* leaves = copy->sequence_leaves;
  std::int32_t length = copy->sequence_length;
  copy->sequence_errors = nullptr;
  copy->sequence_leaves = nullptr;
  copy->sequence_length = 0;
  keep(&status, cv_step(run, CV_STEP_FREE_TREES));
  copy->tree_count = run.remembered_tree_count;
  if (status == GX_OK) status = cv_step(run, CV_STEP_REDRAW_FOLDS);
  if (status == GX_OK) {
    length = errors != nullptr && leaves != nullptr ? drop_missing_entries(errors, leaves, length) : 0;
    if (length < 1) status = ST_CV_NO_SEQUENCE;
  }
  if (status == GX_OK) {
    out->values = pool_array<double>(pool_of(run), length + 1, 0);
    if (out->values == nullptr) status = GX_OUT_OF_MEMORY;
  }
  if (status == GX_OK) {
    out->count = critical_values(errors, leaves, length, out->values);
    candidates_from_critical_values(out->values, out->count);
  }
  pool_release(pool_of(run), errors);
  pool_release(pool_of(run), leaves);
  return status;
}

// The row table of the search: every candidate's row starts with columns 0
// to 27 missing, then its index and value.
GxStatus make_row_table(CvRun& run, std::int32_t search, const Candidates& c) {
  ModelContext* copy = run.copy;
  if (copy->prune_value_rows == nullptr || search >= copy->search_count) return GX_OUT_OF_MEMORY;
  const std::int64_t width = cv_row_width(run.folds);
  double* table = pool_array<double>(pool_of(run), width * c.count, ALLOC_ZERO);
  if (table == nullptr) return GX_OUT_OF_MEMORY;
  double** tables = copy->prune_value_rows;
  pool_release(pool_of(run), tables[search]);
  tables[search] = table;
  copy->search_row_counts[search] = c.count;
  for (std::int32_t j = 0; j < c.count; ++j) {
    double* row = table + j * width;
    for (std::int64_t k = 0; k < 28 && k < width; ++k) row[k] = kMissing;
    row[CV_COL_ZERO] = 0.0;
    row[CV_COL_CHOSEN] = missing_value_for(u'_');
    row[CV_COL_INDEX] = j;
    row[CV_COL_VALUE] = c.values[j];
  }
  return GX_OK;
}

void keep_chosen_statistics(ModelContext* source, double* row) {
  row[CV_COL_CHOSEN] = 1.0;
  source->cv_ase_upper = row[CV_COL_ASE + 3];
  source->cv_ase = row[CV_COL_ASE];
  source->cv_leaves = row[CV_COL_LEAVES_FLOOR];
  source->cv_misc_upper = row[CV_COL_MISC + 3];
  source->cv_misc = row[CV_COL_MISC];
}

// Every candidate judged in order; the first smallest mean ASE wins.
GxStatus judge_candidates(CvRun& run, std::int32_t search, const Candidates& c,
                          std::int32_t* best) {
  *best = -1;
  double best_ase = 0.0;
  StopWatch stop(run.instance, StopPhase::Pruning);
  for (std::int32_t j = 0; j < c.count; ++j) {
    GxStatus s = stop.look();
    if (s == GX_OK) s = cv_step(run, CV_STEP_SET_PRUNE_VALUE, c.values[j]);
    if (s == GX_OK) s = cross_validate_subtrees(run, search, j, true, nullptr);
    if (s != GX_OK) return s;
    const double ase = row_of(run, search, j)[CV_COL_ASE];
    if (!is_missing(ase) && (*best < 0 || ase < best_ase)) {
      *best = j;
      best_ase = ase;
    }
  }
  return GX_OK;
}

// ---- the operation ----

GxStatus assess(CvRun& run) {
  ModelContext* source = run.source;
  GxStatus s = cv_step(run, CV_STEP_ASSIGN_FOLDS);
  if (s != GX_OK) return s;
  double* confusion = nullptr;
  s = cross_validate_subtrees(run, -1, 0, false, interval_target(source) ? nullptr : &confusion);
  if (s == GX_OK) s = cv_step(run, CV_STEP_HAND_OVER_SUMMARY);
  if (s != GX_OK) {
    pool_release(pool_of(run), confusion);
    return s;
  }
  if (confusion != nullptr) {
    pool_release(pool_of(run), source->stored_confusion);
    source->stored_confusion = confusion;
  }
  source->cv_fold_count = run.folds;
  return GX_OK;
}

GxStatus run_operation(CvRun& run, CrossValidationResult* result) {
  const CrossValidationRequest* request = run.request;
  if (request->flags != 0) {
    GxStatus s = cv_step(run, CV_STEP_SIZE_SEARCH);
    if (s == GX_OK && (result == nullptr || result->values == nullptr)) s = ST_CV_NO_RESULT;
    if (s == GX_OK && (request->flags & 1u) != 0) {
      s = search_prune_value(run, 0, request->items, &result->values[0]);
    }
    if (s == GX_OK) s = cv_step(run, CV_STEP_HAND_OVER_SEARCH);
    if (s != GX_OK) return s;
    if (request->assess_after_search == 0) {
      run.source->cv_fold_count = run.folds;
      return GX_OK;
    }
  }
  return assess(run);
}

}  // namespace

GxStatus cross_validate_subtrees(CvRun& run, std::int32_t search, std::int32_t row,
                                 bool searching, double** confusion) {
  const bool from_saved = searching && run.saved != nullptr && run.saved[0] != nullptr;
  GxStatus status =
      cv_step(run, from_saved ? CV_STEP_CLONE_SAVED_TREES : CV_STEP_CLONE_SOURCE_TREES);
  double* scratch = nullptr;
  if (status == GX_OK) {
    scratch = pool_array<double>(pool_of(run), run.folds, 0);
    if (scratch == nullptr) status = GX_OUT_OF_MEMORY;
  }
  if (status == GX_OK) status = grow_and_prune_folds(run, searching, from_saved);
  if (status == GX_OK) status = cv_step(run, CV_STEP_HOLDOUT);
  if (status == GX_OK && confusion != nullptr) status = add_confusion(run, confusion);
  if (status == GX_OK) {
    double* r = row_of(run, search, row);
    if (r == nullptr) {
      status = GX_OUT_OF_MEMORY;
    } else {
      write_row(run, r, scratch);
    }
  }
  pool_release(pool_of(run), scratch);
  keep(&status, cv_step(run, CV_STEP_FREE_TREES));
  return status;
}

GxStatus search_prune_value(CvRun& run, std::int32_t search, const CrossValidationItem* item,
                            double* chosen) {
  ModelContext* source = run.source;
  const double own_value = source->params.prune_value;
  Candidates c;
  GxStatus status = GX_OK;
  if (run.copy->params.pruning_method == PRUNE_ERROR) {
    status = sequence_candidates(run, &c);
  } else {
    status = grid_candidates(run, item, &c);
    if (status == GX_OK) status = cv_step(run, CV_STEP_REDRAW_FOLDS);
  }
  if (status == GX_OK) status = make_row_table(run, search, c);
  std::int32_t best = -1;
  if (status == GX_OK) status = judge_candidates(run, search, c, &best);
  if (status == GX_OK && best < 0) status = ST_CV_NO_CANDIDATE_ASE;
  if (status == GX_OK) {
    keep_chosen_statistics(source, row_of(run, search, best));
    status = cv_step(run, CV_STEP_SET_PRUNE_VALUE, c.values[best]);
    if (status == GX_OK) *chosen = c.values[best];
  }
  if (status != GX_OK) {
    // A failed search leaves the model its own prune value.
    cv_step(run, CV_STEP_SET_PRUNE_VALUE, own_value);
  }
  pool_release(pool_of(run), c.values);
  keep(&status, cv_step(run, CV_STEP_FREE_SAVED_TREES));
  return status;
}

GxStatus cross_validate(EngineMethods* handle, const CrossValidationRequest* request,
                        CrossValidationResult* result) {
  if (handle == nullptr || handle->instance == nullptr) return GX_NULL_ARGUMENT;
  EngineInstance* instance = handle->instance;
  CvRun run;
  run.handle = handle;
  run.instance = instance;
  run.request = request;
  GxStatus status = make_cross_validation_copy(handle, request, &run.source, &run.copy);
  status = combine_grid_status(instance, status);
  if (status == GX_OK) {
    run.folds = request->fold_count;
    run.method = request->fold_method;
    status = run_operation(run, result);
  }
  cv_step(run, CV_STEP_END);
  end_cv_run(run);
  if (log_phase_time(instance, PHASE_IDLE) != GX_OK && status == GX_OK) status = GX_OUT_OF_MEMORY;
  return status;
}

GxStatus node_cross_validate_steps(EngineMethods* handle, const CrossValidationRequest* request) {
  if (handle == nullptr || handle->instance == nullptr) return GX_NULL_ARGUMENT;
  CvRun run;
  run.handle = handle;
  run.instance = handle->instance;
  run.request = request;
  GxStatus status = make_cross_validation_copy(handle, request, &run.source, &run.copy);
  status = combine_grid_status(run.instance, status);
  if (run.copy != nullptr) {
    run.folds = request->fold_count;
    run.method = request->fold_method;
  }
  status = serve_cv_steps(run, status);
  end_cv_run(run);
  return status;
}

}  // namespace gx
