#include "prune/cross_validate.h"

#include <algorithm>
#include <cstring>

#include "data/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/status_ids.h"
#include "frame/stop_watch.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "data/tree_stats.h"
#include "prune/cv_copy.h"
#include "prune/cv_rows.h"
#include "prune/grow_step.h"
#include "prune/metric_prune.h"
#include "prune/prune_steps.h"
#include "prune/status_ids.h"
#include "tree/confusion.h"
#include "tree/leaf_sums.h"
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

// The walk of fold tree i's measures over its leaves: ASE and (a class
// target) misclassification rate on the rows of fold i.
MetricContext fold_context(const ModelContext* copy, std::int32_t i, double* slots) {
  const bool interval = interval_target(copy);
  const MetricMask mask = metric_bit(AssessmentMetric::METRIC_ASE) |
                          (interval ? 0 : metric_bit(AssessmentMetric::METRIC_MISC_RATE));
  return MetricContext{{copy->cells_per_entry, interval, mask}, slots, copy->fold_holdout_weights[i],
                       mask, DataRole::ROLE_VALIDATION};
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
  MetricContext context = fold_context(copy, i, slots);
  for_each_leaf(root, &context, add_leaf_metrics);
  *ase = slots[0];
  *misc = interval ? 0.0 : slots[1];
}

// A fold tree of a search judged from the record of its pruning: the
// iteration whose subtree the live tree is, and the sums of its measures
// over its leaves as fold_measures walks them, kept as its leaves change.
struct FoldState {
  std::int32_t at;
  std::int32_t to;  // the iteration of the candidate being reached
  LeafSums sums;
};

// The sums of fold tree i's measures afresh, after a holdout pass. False
// without memory.
bool recount_fold_sums(const CvRun& run, std::int32_t i, FoldState& state) {
  const ModelContext* copy = run.copy;
  release_leaf_sums(state.sums);
  const MetricContext context = fold_context(copy, i, nullptr);
  start_leaf_sums(state.sums, pool_of(run), context);
  return keep_walk_order(state.sums) && recount_leaf_sums(state.sums, fold_root(copy, i));
}

// fold_measures from the kept sums.
void kept_fold_measures(const ModelContext* copy, std::int32_t i, LeafSums& sums, double* ase,
                        double* misc) {
  if (fold_root(copy, i) == nullptr || !(copy->fold_holdout_weights[i] > 0.0)) {
    fold_measures(copy, i, ase, misc);
    return;
  }
  double slots[kMetricCount] = {};
  write_walk_sums(sums, slots);
  *ase = slots[0];
  *misc = interval_target(copy) ? 0.0 : slots[1];
}

// The per-fold columns and the statistics of one row; with `states` the
// measures come from their kept sums.
void write_row(const CvRun& run, double* row, double* scratch, FoldState* states = nullptr) {
  const ModelContext* copy = run.copy;
  for (std::int32_t i = 0; i < run.folds; ++i) {
    double* fold = row + cv_row_width(i);
    const TreeNode* root = fold_root(copy, i);
    fold[0] = root != nullptr ? tree_leaf_count(root) : kMissing;
    if (states != nullptr) {
      kept_fold_measures(copy, i, states[i].sums, &fold[1], &fold[2]);
    } else {
      fold_measures(copy, i, &fold[1], &fold[2]);
    }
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
    out->count = critical_values(errors, leaves, length, out->values, pool_of(run));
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

// The first smallest mean ASE of the rows so far wins.
void note_candidate(const CvRun& run, std::int32_t search, std::int32_t j, std::int32_t* best,
                    double* best_ase) {
  const double ase = row_of(run, search, j)[CV_COL_ASE];
  if (!is_missing(ase) && (*best < 0 || ase < *best_ase)) {
    *best = j;
    *best_ase = ase;
  }
}

// ---- candidates judged from one pruning of each fold tree ----
//
// Pruning method 9 collapses a fold tree's twigs in an order that no prune
// value changes; the value only decides which subtree of that sequence the
// run keeps. So the fold trees are pruned once, at the first candidate,
// with their sequence recorded; the pruned trees get one holdout pass, and
// each later candidate's subtrees are reached by collapsing the recorded
// twigs further. A node's
// holdout sums do not depend on what lies below it, so a new leaf takes its
// sums from its parent's entry, as a holdout pass over the pruned tree
// would give them; only a root that becomes a leaf needs the pass again. The
// rows are those of a clone, pruning and holdout pass per candidate, to
// the last bit. A grid keeps that way: its processes replay the root's
// collapses.

bool judged_from_records(const CvRun& run) {
  return run.instance->params.grid_rank < 0 && run.copy->params.pruning_method == PRUNE_ERROR;
}

// The fold trees' records (sized by the grown trees) and their states.
struct RecordedFolds {
  SubtreeRecord* records = nullptr;
  FoldState* states = nullptr;
};

GxStatus make_recorded_folds(CvRun& run, RecordedFolds* out) {
  MemoryPool* pool = pool_of(run);
  out->records = pool_array<SubtreeRecord>(pool, run.folds, ALLOC_ZERO);
  out->states = pool_array<FoldState>(pool, run.folds, ALLOC_ZERO);
  if (out->records == nullptr || out->states == nullptr) return GX_OUT_OF_MEMORY;
  for (std::int32_t f = 0; f < run.folds; ++f) {
    TreeNode* root = fold_root(run.copy, f);
    if (root == nullptr) return ST_CV_NO_SAVED_TREES;
    SubtreeRecord& r = out->records[f];
    r.capacity = tree_leaf_count(root) + 1;
    r.measures = pool_array<double>(pool, r.capacity, 0);
    r.leaves = pool_array<std::int32_t>(pool, r.capacity, 0);
    r.twigs = pool_array<std::int32_t>(pool, r.capacity, 0);
    const std::int32_t blocks = subtree_record_blocks(r.capacity);
    r.block_low = pool_array<double>(pool, blocks, 0);
    r.block_leaves = pool_array<std::int32_t>(pool, blocks, 0);
    r.block_plain = pool_array<std::uint8_t>(pool, blocks, 0);
    r.block_rise = pool_array<double>(pool, blocks, 0);
    r.suffix_low = pool_array<double>(pool, blocks, 0);
    r.group_low = pool_array<double>(pool, subtree_record_groups(r.capacity), 0);
    r.group_leaves = pool_array<std::int32_t>(pool, subtree_record_groups(r.capacity), 0);
    r.hull = pool_array<std::int32_t>(pool, r.capacity, 0);
    r.hull_first = pool_array<std::int32_t>(pool, subtree_record_groups(r.capacity) + 1, 0);
    r.group_high = pool_array<double>(pool, subtree_record_groups(r.capacity), 0);
    r.group_rise = pool_array<double>(pool, subtree_record_groups(r.capacity), 0);
    if (r.measures == nullptr || r.leaves == nullptr || r.twigs == nullptr || r.block_low == nullptr ||
        r.block_leaves == nullptr || r.block_plain == nullptr || r.block_rise == nullptr ||
        r.suffix_low == nullptr || r.group_low == nullptr || r.group_leaves == nullptr || r.hull == nullptr ||
        r.hull_first == nullptr || r.group_high == nullptr || r.group_rise == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
  }
  return GX_OK;
}

void free_recorded_folds(CvRun& run, RecordedFolds& folds) {
  for (std::int32_t f = 0; folds.records != nullptr && f < run.folds; ++f) {
    const SubtreeRecord& r = folds.records[f];
    for (void* array : {static_cast<void*>(r.measures), static_cast<void*>(r.leaves),
                        static_cast<void*>(r.twigs), static_cast<void*>(r.block_low),
                        static_cast<void*>(r.block_leaves), static_cast<void*>(r.block_plain),
                        static_cast<void*>(r.block_rise), static_cast<void*>(r.suffix_low),
                        static_cast<void*>(r.group_low), static_cast<void*>(r.group_leaves),
                        static_cast<void*>(r.hull), static_cast<void*>(r.hull_first),
                        static_cast<void*>(r.group_high), static_cast<void*>(r.group_rise)}) {
      pool_release(pool_of(run), array);
    }
  }
  for (std::int32_t f = 0; folds.states != nullptr && f < run.folds; ++f) release_leaf_sums(folds.states[f].sums);
  pool_release(pool_of(run), folds.records);
  pool_release(pool_of(run), folds.states);
  folds = {};
}

// Whether every record answers for the candidates and every fold tree, as
// its pruning left it, is its record's subtree for the first candidate
// `first` (its leaf count that iteration's): the states then start there.
bool pruned_trees_answer(CvRun& run, RecordedFolds& folds, double first) {
  for (std::int32_t f = 0; f < run.folds; ++f) {
    SubtreeRecord& r = folds.records[f];
    if (!r.complete || r.length < 1) return false;
    summarise_subtree_record(r);
    const std::int32_t at = best_recorded_subtree(r, first);
    const TreeNode* root = fold_root(run.copy, f);
    if (root == nullptr || at < 0 || at >= r.length || tree_leaf_count(root) != r.leaves[at]) return false;
    folds.states[f].at = at;
  }
  return true;
}

// The fold trees grown, then pruned once at the first candidate's value
// `first` with their sequences recorded. The pruned trees stay the copy's
// trees when *complete (pruned_trees_answer); else they are freed. No
// step is announced: a run on one process only.
GxStatus grow_and_record(CvRun& run, double first, RecordedFolds* folds, bool* complete) {
  *complete = false;
  GxStatus s = cv_step(run, CV_STEP_CLONE_SOURCE_TREES);
  if (s == GX_OK) s = grow_model_trees(run.handle, run.copy->model_id);
  if (s == GX_OK) s = make_recorded_folds(run, folds);
  std::int32_t iteration = 0;
  if (s == GX_OK) s = prune_by_metric_recorded(run.instance, run.copy, &iteration, folds->records);
  if (s == GX_OK) *complete = pruned_trees_answer(run, *folds, first);
  if (s != GX_OK || !*complete) {
    *complete = false;
    keep(&s, cv_step(run, CV_STEP_FREE_TREES));
  }
  return s;
}

// The pruned fold trees as the judge collapses them: as a tree reached
// from its grown form by the same collapses, with free lists in the grown
// tree's order (the pruning's copy lists them in reverse) and no ranked
// lists, so that each later collapse gives its new leaf the key it would
// there.
void take_pruned_trees(CvRun& run) {
  ModelContext* copy = run.copy;
  for (std::int32_t f = 0; f < run.folds; ++f) reverse_free_lists(copy->trees[f]);
  copy->leaf_lists = nullptr;
  pool_release(pool_of(run), copy->prune_thresholds);
  copy->prune_thresholds = nullptr;
}

// A new leaf below a split node takes its holdout sums from its parent's
// entry for it; false for a root, which has no parent entry.
bool take_parent_entry(const ModelContext* copy, TreeNode* leaf) {
  const TreeNode* parent = leaf->parent;
  if (parent == nullptr) return false;
  const std::int32_t cells = copy->cells_per_entry;
  const double* entry = parent->valid_sums;
  if (entry == nullptr || leaf->valid_sums == nullptr || cells < 1) return true;
  if (!borrows_parent_row(leaf, leaf->valid_sums, entry, cells)) {
    std::memcpy(leaf->valid_sums, entry + static_cast<std::int64_t>(cells) * leaf->child_index,
                static_cast<std::size_t>(cells) * sizeof(double));
  }
  return true;
}

// Fold tree f from its subtree of iteration state.at to the one of `to`:
// the recorded twigs collapsed in order. *pass: a root became a leaf.
GxStatus collapse_recorded(CvRun& run, std::int32_t f, const SubtreeRecord& r, FoldState& state,
                           std::int32_t to, bool* pass) {
  for (; state.at < to; ++state.at) {
    TreeNode* root = fold_root(run.copy, f);
    const std::int32_t key = r.twigs[state.at];
    TreeNode* node = root != nullptr && key >= 0 ? node_by_index(root, 0, key) : nullptr;
    if (node == nullptr || node->is_leaf != 0) return ST_PRUNE_STEP_REFUSED;
    // Sums that the pass will count afresh are left as they are.
    const bool kept = !*pass && state.sums.pool != nullptr;
    for (std::uint32_t c = 0; kept && c < node->child_count; ++c) {
      drop_leaf_from_sums(state.sums, node->children[c]->registry_index);
    }
    TreeNode* leaf = collapse_to_leaf(run.copy, f, node, nullptr, nullptr);
    if (leaf == nullptr) return GX_OUT_OF_MEMORY;
    if (!take_parent_entry(run.copy, leaf)) {
      *pass = true;
    } else if (kept && !count_leaf_in_sums(state.sums, leaf)) {
      return GX_OUT_OF_MEMORY;
    }
  }
  return GX_OK;
}

// The fold trees at candidate value v's subtrees. A subtree above the one
// a tree stands at (never seen: larger values keep smaller trees) cannot
// be reached (the trees are only collapsed further): *reached is false
// then.
GxStatus move_to_candidate(CvRun& run, const RecordedFolds& folds, double v, bool* pass, bool* reached) {
  FoldState* states = folds.states;
  for (std::int32_t f = 0; f < run.folds; ++f) {
    states[f].to = best_recorded_subtree(folds.records[f], v);
    if (states[f].to < states[f].at) {
      *reached = false;
      return GX_OK;
    }
  }
  for (std::int32_t f = 0; f < run.folds; ++f) {
    if (const GxStatus s = collapse_recorded(run, f, folds.records[f], states[f], states[f].to, pass);
        s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

// The candidates judged on the pruned fold trees, collapsed further from
// one candidate to the next. *answered is false where a candidate's
// subtree lies above the one reached (its rows are then left to the
// per-candidate way).
GxStatus judge_recorded(CvRun& run, std::int32_t search, const Candidates& c,
                        const RecordedFolds& folds, std::int32_t* best, bool* answered) {
  FoldState* states = folds.states;
  double best_ase = 0.0;
  double* scratch = pool_array<double>(pool_of(run), run.folds, 0);
  GxStatus s = scratch != nullptr ? GX_OK : GX_OUT_OF_MEMORY;
  take_pruned_trees(run);
  bool pass = true;
  *answered = true;
  StopWatch stop(run.instance, StopPhase::Pruning);
  for (std::int32_t j = 0; s == GX_OK && j < c.count; ++j) {
    s = stop.look();
    if (s == GX_OK) s = cv_step(run, CV_STEP_SET_PRUNE_VALUE, c.values[j]);
    if (s == GX_OK) s = move_to_candidate(run, folds, c.values[j], &pass, answered);
    if (s == GX_OK && !*answered) break;
    if (s == GX_OK && pass) {
      s = cv_step(run, CV_STEP_HOLDOUT);
      for (std::int32_t f = 0; s == GX_OK && f < run.folds; ++f) {
        if (!recount_fold_sums(run, f, states[f])) s = GX_OUT_OF_MEMORY;
      }
      pass = false;
    }
    double* row = s == GX_OK ? row_of(run, search, j) : nullptr;
    if (s == GX_OK && row == nullptr) s = GX_OUT_OF_MEMORY;
    if (s != GX_OK) break;
    write_row(run, row, scratch, states);
    note_candidate(run, search, j, best, &best_ase);
  }
  pool_release(pool_of(run), scratch);
  keep(&s, cv_step(run, CV_STEP_FREE_TREES));
  return s;
}

// Every candidate judged in order; the first smallest mean ASE wins.
GxStatus judge_candidates(CvRun& run, std::int32_t search, const Candidates& c,
                          std::int32_t* best) {
  *best = -1;
  if (c.count > 0 && judged_from_records(run)) {
    RecordedFolds folds;
    bool complete = false;
    GxStatus s = cv_step(run, CV_STEP_SET_PRUNE_VALUE, c.values[0]);
    bool answered = false;
    if (s == GX_OK) s = grow_and_record(run, c.values[0], &folds, &complete);
    if (s == GX_OK && complete) s = judge_recorded(run, search, c, folds, best, &answered);
    free_recorded_folds(run, folds);
    // Records that do not answer leave the candidates to trees grown and
    // pruned for each.
    if (s != GX_OK || (complete && answered)) return s;
    *best = -1;
  }
  double best_ase = 0.0;
  StopWatch stop(run.instance, StopPhase::Pruning);
  for (std::int32_t j = 0; j < c.count; ++j) {
    GxStatus s = stop.look();
    if (s == GX_OK) s = cv_step(run, CV_STEP_SET_PRUNE_VALUE, c.values[j]);
    if (s == GX_OK) s = cross_validate_subtrees(run, search, j, true, nullptr);
    if (s != GX_OK) return s;
    note_candidate(run, search, j, best, &best_ase);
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
