// The rows of cross-validation and the candidate prune values.
//
// A row describes one prune value judged on F folds: 25 fixed columns, then
// per fold its pruned tree's leaf count, ASE and misclassification rate on
// the fold's rows. The fixed columns hold the value and the spread of the
// three per-fold measures (mean, median, population standard deviation,
// mean plus and minus it, largest and smallest). A fold without a value
// (missing) is left out of its measure's statistics; a measure without any
// value has missing statistics.
//
// The candidates come from a grid over an item (first, last, a step or a
// step count) or, for pruning method 9, from the critical values of the
// full-data tree's weakest-link sequence.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "platform/versioned_records.h"

namespace gx {

// ---- the row table ----

inline constexpr std::int32_t kCvFixedColumns = 25;

enum CvColumn : std::int32_t {
  CV_COL_ZERO = 0,
  CV_COL_CHOSEN = 1,        // the special missing value of '_'; 1.0 on the chosen row
  CV_COL_INDEX = 2,
  CV_COL_VALUE = 3,
  CV_COL_LEAVES_FLOOR = 4,  // the median leaf count rounded down
  CV_COL_LEAVES_MEDIAN = 5,
  CV_COL_LEAVES_STD = 6,
  CV_COL_LEAVES_UPPER = 7,
  CV_COL_LEAVES_LOWER = 8,
  CV_COL_LEAVES_MAX = 9,
  CV_COL_LEAVES_MIN = 10,
  CV_COL_ASE = 11,  // then median, std, upper, lower, max, min
  CV_COL_MISC = 18,  // the same seven for the misclassification rate
};

// Doubles per row for F folds; the per-fold columns of fold i start at
// kCvFixedColumns + 3 i (leaf count, ASE, misclassification rate).
constexpr std::int64_t cv_row_width(std::int32_t folds) {
  return kCvFixedColumns + 3 * static_cast<std::int64_t>(folds);
}

// Columns 4 to 24 of a row from its per-fold columns. `scratch` holds at
// least F doubles.
void fill_row_statistics(double* row, std::int32_t folds, double* scratch);

// ---- candidates from an item ----

// The most candidates one item may ask for.
inline constexpr std::int32_t kMaxCandidates = 1000;

// The candidates of an item: `count` values first + j x step, j = 0 ..
// count - 1. With a step count n (above 0) the step is (last - first) / n
// and there are n + 1 values ending at last; with the step count 0 the
// values run from first by the item's step up to last, one more when the
// last one falls short of last by more than 1e-8 steps. 0; ST_CV_NO_STEP;
// ST_CV_ITEM_NOT_FINITE (first, last or a used step); ST_CV_NEGATIVE_STEPS;
// ST_CV_STEP_SIGN (the step leads away from last); ST_CV_TOO_MANY_CANDIDATES
// (more than kMaxCandidates).
struct CandidateGrid {
  double first;
  double step;
  std::int32_t count;
};
GxStatus candidate_grid(const CrossValidationItem& item, CandidateGrid* out);

// ---- candidates of pruning method 9 ----

// Compacts the recorded sequence in place: entries whose error is the
// missing value are dropped with their leaf count. Returns the entries kept.
std::int32_t drop_missing_entries(double* errors, std::int32_t* leaves, std::int32_t length);

// The critical values of a sequence (errors e, leaf counts L, from the
// full tree down): B[0] = 0; from the current entry k, the next value is
// the smallest w = (e[m] - e[k]) / (L[k] - L[m]) not below the last value
// over the later entries m with another leaf count (the earliest on
// ties), appended unless within a relative 1e-8 of the last; the walk goes
// on from that entry. `out` holds length + 1 values; returns how many.
// With a pool a summary of the entries (from it; without memory, none) lets
// the search pass over blocks of entries, and groups of blocks, that
// cannot hold the next value.
std::int32_t critical_values(const double* errors, const std::int32_t* leaves,
                             std::int32_t length, double* out, MemoryPool* pool = nullptr);

// The candidates of `count` critical values, in place: the geometric mean
// of each adjacent pair, and last 10000 times the largest value (a single
// critical value 0 gives the one candidate 0). As many as critical values.
void candidates_from_critical_values(double* values, std::int32_t count);

}  // namespace gx
