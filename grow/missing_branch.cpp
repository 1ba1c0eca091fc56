#include "grow/missing_branch.h"

#include <algorithm>

#include "frame/util/missing.h"
#include "grow/pearson.h"
#include "tree/impurity.h"
#include "tree/metrics.h"

namespace gx {
namespace {

struct Table {
  double* cells = nullptr;
  std::int32_t width = 0;
  std::int32_t branches = 0;  // B; row B is the missing-value row
  bool moment_rows = false;

  double* row(std::int32_t b) const { return cells + static_cast<std::int64_t>(b) * width; }
  double* missing_row() const { return row(branches); }
  double weight(std::int32_t b) const {
    const double* r = row(b);
    if (moment_rows) return r[0];
    double sum = 0.0;
    for (std::int32_t j = 0; j < width; ++j) sum += r[j];
    return sum;
  }
};

void add_missing_row(const Table& t, std::int32_t b) {
  double* target = t.row(b);
  const double* missing = t.missing_row();
  for (std::int32_t j = 0; j < t.width; ++j) target[j] += missing[j];
}

// The branch with the largest weight, the later of equal weights; the last
// branch when none weighs more than 0.
std::int32_t largest_branch(const Table& t) {
  std::int32_t chosen = 0;
  double best = 0.0;
  for (std::int32_t b = 0; b < t.branches; ++b) {
    const double w = t.weight(b);
    if (w >= best) {
      best = w;
      chosen = b;
    }
  }
  return chosen;
}

// The smaller of two values wins, the earlier of equal ones; values without
// a number never win.
struct Smallest {
  std::int32_t chosen = -1;
  double best = 0.0;
  void offer(std::int32_t b, double value) {
    if (is_no_value(value)) return;
    if (chosen < 0 || value < best) {
      chosen = b;
      best = value;
    }
  }
};

// The measure of the branch rows after the missing-value row was added
// into one of them.
double trial_measure(const Table& t, std::int32_t criterion) {
  ClassRowMetric class_metric = nullptr;
  IntervalRowMetric interval_metric = nullptr;
  using enum AssessmentMetric;
  const auto code = static_cast<AssessmentMetric>(criterion);
  if (t.moment_rows) {
    interval_metric = code == METRIC_ASE ? &leaf_interval_ase : &leaf_interval_rss;
  } else {
    switch (code) {
      case METRIC_GINI: class_metric = &count_table_gini; break;
      case METRIC_ASE: class_metric = &leaf_class_ase; break;
      case METRIC_RSS: class_metric = &leaf_class_rss; break;
      case METRIC_MISC_RATE: class_metric = &count_table_misclassification; break;
      default: class_metric = &count_table_entropy; break;
    }
  }
  double total = 0.0;
  return sum_rows_metric(t.cells, nullptr, t.width, t.branches, &total, 0.0, class_metric,
                         interval_metric, nullptr, nullptr, 0, nullptr, 0, 0,
                         t.moment_rows ? 1 : 0, nullptr);
}

// Policy 3: each branch in turn receives the missing-value row; its own
// cells are kept aside and copied back, so that every other trial and the
// caller see them bit for bit.
std::int32_t best_branch(const Table& t, std::int32_t criterion, std::span<double> saved) {
  Smallest pick;
  for (std::int32_t b = 0; b < t.branches; ++b) {
    double* row = t.row(b);
    std::copy(row, row + t.width, saved.begin());
    add_missing_row(t, b);
    const double value = trial_measure(t, criterion);
    std::copy(saved.begin(), saved.begin() + t.width, row);
    pick.offer(b, value);
  }
  return pick.chosen;
}

// Policy 4: the branch nearest to the missing-value row by the chi-square
// of the two rows; a branch without weight has no distance.
std::int32_t nearest_branch(const Table& t) {
  const double* missing = t.missing_row();
  Smallest pick;
  for (std::int32_t b = 0; b < t.branches; ++b) {
    const double* row = t.row(b);
    pick.offer(b, pearson_two_rows([row](std::int32_t j) { return row[j]; },
                                   [missing](std::int32_t j) { return missing[j]; }, t.width));
  }
  return pick.chosen;
}

}  // namespace

void assign_missing_row(double* table, std::int32_t cells, std::int32_t rows,
                        std::uint8_t* missing_branch, std::uint8_t moment_rows,
                        std::int32_t criterion, std::int32_t policy, std::span<double> scratch) {
  if (table == nullptr || missing_branch == nullptr || cells < 1 || rows < 2 || rows > 256) {
    return;
  }
  const Table t{table, cells, rows - 1, moment_rows != 0};
  double missing_weight = 0.0;
  for (std::int32_t j = 0; j < cells; ++j) missing_weight += t.missing_row()[j];
  // An empty missing-value row goes to the largest branch whatever the policy.
  if (!(missing_weight > 0.0)) policy = MISSING_LARGEST_BRANCH;
  if (policy == MISSING_OWN_BRANCH) {
    *missing_branch = static_cast<std::uint8_t>(t.branches);
    return;
  }
  std::int32_t chosen = -1;
  if (policy == MISSING_BEST_BRANCH && scratch.size() >= static_cast<std::size_t>(cells)) {
    chosen = best_branch(t, criterion, scratch);
  } else if (policy == MISSING_NEAREST_BRANCH && !t.moment_rows) {
    chosen = nearest_branch(t);
  }
  if (chosen < 0) chosen = largest_branch(t);
  *missing_branch = static_cast<std::uint8_t>(chosen);
  if (policy == MISSING_LARGEST_UNCHANGED) return;
  add_missing_row(t, chosen);
}

}  // namespace gx
