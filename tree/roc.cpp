/*
 * Turns the leaves of a class tree into ROC points and areas for the training, validation and test
 * roles. compute_roc_curves has add_roc_leaf_record fill one record per leaf, sorts the records by
 * training event share, merges equal shares with group_scores, and lets sweep write the points and
 * areas. All roles share the training ranking, so the validation and test curves show how that
 * order holds on other data. On success the columns pass to the caller, who gives them back
 * through release_roc_columns; tree_auc does both and keeps the areas alone.
 */
#include "tree/roc.h"

#include <cmath>
#include <cstring>

#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/sort.h"
#include "tree/walk.h"

namespace gx {

namespace {

// Roles are indexed training, validation, test everywhere here; role_pair steps through the record
// two doubles at a time, so the fields of RocLeafRecord must keep that order.
inline constexpr std::int32_t kRoles = 3;
inline constexpr double kNoWeight = 1e-16;
inline constexpr double kSameScore = 1e-16;

// The role fields of a record as {event, non-event} pairs.
double* role_pair(RocLeafRecord& r, std::int32_t role) { return &r.train_event + 2 * role; }

// A missing value adds nothing, so a leaf without a role's array leaves the group's sum for that
// role as it was.
void add_weight(double& into, double value) {
  if (!is_missing(into) && !is_missing(value)) into += value;
}

// The work arrays of one sweep, all from the tree's pool.
struct RocWork {
  MemoryPool* pool = nullptr;
  double** columns = nullptr;
  double* points = nullptr;
  RocLeafRecord* records = nullptr;  // 2 x L records: records, then sort scratch

  void release_records() {
    pool_release(pool, records);
    records = nullptr;
  }
  // Nothing runs this on scope exit: each failure return after the allocations must call it, while
  // success leaves columns and points to the caller.
  void release_all() {
    release_records();
    pool_release(pool, points);
    pool_release(pool, columns);
    points = nullptr;
    columns = nullptr;
  }
};

// One ROC column pair and its running state.
struct RoleCurve {
  bool present = false;
  double auc = 0.0;
  double positives = 0.0;  // P
  double negatives = 0.0;  // N
  double cum_pos = 0.0;
  double cum_neg = 0.0;
  // The running point starts at the corner written to index 0, so the first trapezoid begins
  // there.
  double prev_spec = 1.0;
  double prev_sens = 0.0;
  double* spec = nullptr;
  double* sens = nullptr;
};

// Groups records of equal score at the front of the array; returns G.
std::int32_t group_scores(RocLeafRecord* r, std::int32_t count) {
  if (count < 1) return 0;
  std::int32_t groups = 1;
  for (std::int32_t i = 1; i < count; ++i) {
    RocLeafRecord& head = r[groups - 1];
    const double s = head.score;
    // The tolerance scales with the group's first score, so a share of 0 groups only with another
    // 0.
    if (std::fabs(s - r[i].score) <= std::fabs(s) * kSameScore) {
      for (std::int32_t role = 0; role < kRoles; ++role) {
        add_weight(role_pair(head, role)[0], role_pair(r[i], role)[0]);
        add_weight(role_pair(head, role)[1], role_pair(r[i], role)[1]);
      }
    } else {
      // The groups so far never exceed i, so this write cannot overwrite a record still to be
      // read.
      r[groups++] = r[i];
    }
  }
  return groups;
}

void sweep(RocLeafRecord* groups, std::int32_t count, RoleCurve (&curves)[kRoles]) {
  for (std::int32_t role = 0; role < kRoles; ++role) {
    RoleCurve& c = curves[role];
    // The totals must be complete before the second pass, which divides by them from its first
    // group on.
    for (std::int32_t g = 0; g < count; ++g) {
      const double* pair = role_pair(groups[g], role);
      if (!is_missing(pair[0])) c.positives += pair[0];
      if (!is_missing(pair[1])) c.negatives += pair[1];
    }
    if (!c.present) continue;
    c.spec[0] = 1.0;
    c.sens[0] = 0.0;
  }
  for (std::int32_t g = 0; g < count; ++g) {
    for (std::int32_t role = 0; role < kRoles; ++role) {
      RoleCurve& c = curves[role];
      const double* pair = role_pair(groups[g], role);
      if (!is_missing(pair[0])) c.cum_pos += pair[0];
      if (!is_missing(pair[1])) c.cum_neg += pair[1];
      if (!c.present) continue;
      const double spec = c.negatives > kNoWeight ? (c.negatives - c.cum_neg) / c.negatives
                                                  : kMissing;
      // Point g + 1 counts groups 0 to g as predicted events, hence one point more than there are
      // groups.
      c.spec[g + 1] = spec;
      double sens = kMissing;
      if (c.positives > kNoWeight) {
        sens = c.cum_pos / c.positives;
        if (c.negatives > kNoWeight) {
          // Groups with (event, non-event) weights (3, 1) and (1, 3) give points (1, 0), (0.75,
          // 0.75) and (0, 1) as (specificity, sensitivity); the area is 0.25 * 0.5 * 0.75 + 0.75 *
          // 0.5 * 1.75 = 0.75. Both guards test totals, so they hold for every group or for none,
          // and a missing coordinate never enters the sum. A present role lacking either class
          // keeps area 0.
          c.auc += (c.prev_spec - spec) * 0.5 * (c.prev_sens + sens);
        }
      }
      c.sens[g + 1] = sens;
      c.prev_spec = spec;
      c.prev_sens = sens;
    }
  }
}

}  // namespace

std::int32_t add_roc_leaf_record(TreeNode* leaf, void* accumulator) {
  auto* acc = static_cast<RocAccumulator*>(accumulator);
  if (acc->used >= acc->capacity) {
    acc->status = GX_TOO_MANY_LEAVES;
    return 1;
  }
  RocLeafRecord& r = acc->records[acc->used++];
  std::memset(&r, 0, sizeof r);
  const std::int32_t k = leaf->tree->cells;
  const std::int32_t e = leaf->tree->event_level;
  const double* arrays[kRoles] = {leaf->train_sums, leaf->valid_sums, leaf->test_sums};
  for (std::int32_t role = 0; role < kRoles; ++role) {
    double* pair = role_pair(r, role);
    if (arrays[role] == nullptr) {
      pair[0] = kMissing;
      pair[1] = kMissing;
      continue;
    }
    // With event level 1, cells {2, 5, 3} give event 5 and non-event 5, so a training share of
    // 0.5.
    for (std::int32_t j = 0; j < k; ++j) pair[j == e ? 0 : 1] += arrays[role][j];
  }
  const double sum = r.train_event + r.train_nonevent;
  // A leaf without training weight scores 0 and ranks with the lowest shares; its validation and
  // test weights still count.
  r.score = !is_missing(r.train_event) && sum > 0.0 ? r.train_event / sum : 0.0;
  return 0;
}

GxStatus compute_roc_curves(TreeNode* any_node, double*** out_columns,
                            std::int32_t* out_column_count, std::int32_t* out_point_count,
                            double* out_train_auc, double* out_valid_auc, double* out_test_auc) {
  const TreeHeader& tree = *any_node->tree;
  if (tree.target_kind == TARGET_KIND_INTERVAL) return GX_ROC_NEEDS_CLASS;

  RoleCurve curves[kRoles];
  curves[0].present = true;
  // The root alone decides which roles get columns.
  curves[1].present = tree.root != nullptr && tree.root->valid_sums != nullptr;
  curves[2].present = tree.root != nullptr && tree.root->test_sums != nullptr;
  std::int32_t column_count = 0;
  for (const RoleCurve& c : curves) column_count += c.present ? 2 : 0;

  const std::int32_t leaves = tree.leaves_in_use > 0 ? tree.leaves_in_use : 0;
  const std::size_t point_rows = static_cast<std::size_t>(leaves) + 1;
  // Room for at least one record, so that an empty count still asks for a
  // block and a first live leaf overflows the accumulator.
  const std::size_t record_room = leaves > 0 ? static_cast<std::size_t>(leaves) : 1;

  RocWork work;
  work.pool = tree.pool;
  work.columns = static_cast<double**>(
      work.pool->alloc(work.pool, sizeof(double*) * static_cast<std::size_t>(column_count), 0));
  if (work.columns != nullptr) {
    work.points = static_cast<double*>(work.pool->alloc(
        work.pool, sizeof(double) * static_cast<std::size_t>(column_count) * point_rows, 0));
  }
  if (work.points != nullptr) {
    work.records = static_cast<RocLeafRecord*>(
        work.pool->alloc(work.pool, sizeof(RocLeafRecord) * 2 * record_room, 0));
  }
  // Each allocation is tried only after the one before it succeeded, so this one test covers all
  // three.
  if (work.records == nullptr) {
    work.release_all();
    return GX_OUT_OF_MEMORY;
  }

  RocAccumulator acc{work.records, 0, leaves, GX_OK};
  for_each_leaf(any_node, &acc, add_roc_leaf_record);
  if (acc.status != GX_OK) {
    work.release_all();
    return acc.status;
  }

  // The sort may leave the records in either half of the block; the block's
  // own address is what goes back to the pool.
  void* sorted = work.records;
  void* scratch = work.records + record_room;
  merge_sort_stable(&sorted, &scratch, acc.used, sizeof(RocLeafRecord), compare_double_desc,
                    nullptr);
  auto* records = static_cast<RocLeafRecord*>(sorted);
  // Groups cannot outnumber the leaves, so groups + 1 points fit in point_rows.
  const std::int32_t groups = group_scores(records, acc.used);

  std::int32_t column = 0;
  for (RoleCurve& c : curves) {
    if (!c.present) continue;
    // Columns lie end to end in one block and absent roles take no space: with 3 leaves, training
    // fills offsets 0 and 4, and the next present role 8 and 12. The first column is thus the
    // block's own address, which release_roc_columns relies on.
    c.spec = work.points + static_cast<std::size_t>(column) * point_rows;
    c.sens = c.spec + point_rows;
    work.columns[column] = c.spec;
    work.columns[column + 1] = c.sens;
    column += 2;
  }
  sweep(records, groups, curves);
  work.release_records();

  double* const auc_out[kRoles] = {out_train_auc, out_valid_auc, out_test_auc};
  for (std::int32_t role = 0; role < kRoles; ++role) {
    if (auc_out[role] != nullptr) *auc_out[role] = curves[role].present ? curves[role].auc : kMissing;
  }
  *out_columns = work.columns;
  *out_column_count = column_count;
  *out_point_count = groups + 1;
  return GX_OK;
}

void release_roc_columns(const TreeNode* any_node, double** columns) {
  if (columns == nullptr) return;
  MemoryPool* pool = any_node->tree->pool;
  // The points block is reached through columns[0], so it must go before the array that holds its
  // address.
  pool_release(pool, columns[0]);
  pool->free(pool, columns);
}

GxStatus tree_auc(TreeNode* any_node, double* out_train_auc, double* out_valid_auc,
                  double* out_test_auc) {
  double** columns = nullptr;
  std::int32_t column_count = 0;
  std::int32_t point_count = 0;
  const GxStatus status = compute_roc_curves(any_node, &columns, &column_count, &point_count,
                                             out_train_auc, out_valid_auc, out_test_auc);
  // On failure columns is still null and compute_roc_curves has already returned its blocks.
  if (status == GX_OK) release_roc_columns(any_node, columns);
  return status;
}

}  // namespace gx
