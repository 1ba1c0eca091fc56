// Impurity and error kernels over tables of count rows.
//
// A table is n rows of C doubles, row after row. Class targets use
// level-count rows (cell k is the weighted count of level k); interval
// targets use moment rows {sum of weights, weighted sum, weighted sum of
// squares, row count}. The interval kernels can also read level-count rows as
// numbers, the 0-based level index being the value.
//
// Every kernel is a pure function: no state, no allocation, no host call, no
// failure. What cannot be computed is the missing value, which is recognised
// by its top 16 bits only. Nothing reads beyond the n x C cells of a table:
// a row count or a cell count of 0 or less reads nothing.
//
// The kernels are inline so that the split search and pruning loops can
// inline them; sum_rows_metric keeps a function-pointer form for callers'
// own row metrics and, for the kernels defined here, runs an inlined copy of
// its loop.
//
// Weights have no unit here: a table of any positive total weight is
// measured (entropy and Gini of a weightless table are 0, and sum_rows_metric
// answers the missing value for it), so that weights scaled by any factor
// give the same measures. The sizes the model takes (every weight from
// 1e-150 up, sums up to 1e150) keep the squares of the sums normal numbers.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "frame/util/missing.h"

namespace gx {

// Row metrics that sum_rows_metric applies row by row.
using ClassRowMetric = double (*)(const double* table, const double* compared,
                                  std::int32_t cells, std::int32_t rows, double* out_total,
                                  double total, std::int32_t level, std::int32_t class_argument,
                                  void* user_data);
using IntervalRowMetric = double (*)(const double* table, const double* compared,
                                     std::int32_t cells, std::int32_t rows, double* out_weight,
                                     double total, double reference, std::uint8_t moment_rows,
                                     void* user_data);

namespace impurity_detail {

inline constexpr double kInvLn2 = 1.4426950408889634;

// Base-2 logarithm, exact for powers of two (the rule of log2_exact: a
// mantissa of exactly 0.5 gives the exponent, anything else goes through the
// natural logarithm). Kept inline here because entropy calls it once per
// nonzero level in the split search's inner loop.
inline double log2_exact_inline(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t exponent_field = (bits >> 52) & 0x7ffu;
  const std::uint64_t mantissa = bits & 0x000fffffffffffffull;
  if (mantissa == 0 && exponent_field != 0 && exponent_field != 0x7ff && (bits >> 63) == 0) {
    return static_cast<double>(static_cast<std::int64_t>(exponent_field) - 1023);
  }
  if (exponent_field == 0 && x > 0.0) {
    // Subnormal: a power of two has a single mantissa bit.
    if ((mantissa & (mantissa - 1)) == 0) {
      return static_cast<double>(std::bit_width(mantissa)) - 1075.0;
    }
  }
  return std::log(x) * kInvLn2;
}

// Sum of column k over n rows of C cells.
template <typename T>
inline T column_sum(const T* table, std::int32_t cells, std::int32_t rows, std::int32_t k) {
  T sum = 0;
  for (std::int32_t r = 0; r < rows; ++r) {
    sum += table[static_cast<std::int64_t>(r) * cells + k];
  }
  return sum;
}

// Sum of all n x C cells.
template <typename T>
inline T table_total(const T* table, std::int32_t cells, std::int32_t rows) {
  T sum = 0;
  if (table == nullptr || cells < 1 || rows < 1) return sum;
  const std::int64_t count = static_cast<std::int64_t>(cells) * rows;
  for (std::int64_t i = 0; i < count; ++i) sum += table[i];
  return sum;
}

// The three interval moments of a table (sums over its rows).
struct Moments {
  double weight = 0.0;
  double sum = 0.0;
  double sum_squares = 0.0;
};

// Moments of one row: moment rows give their first three cells (cells beyond
// C count as 0); level-count rows use the level index as the value.
template <typename T>
inline void add_row_moments(Moments& m, const T* row, std::int32_t cells, bool moment_rows) {
  if (moment_rows) {
    if (cells > 0) m.weight += row[0];
    if (cells > 1) m.sum += row[1];
    if (cells > 2) m.sum_squares += row[2];
    return;
  }
  for (std::int32_t j = 0; j < cells; ++j) {
    const double c = row[j];
    const double x = static_cast<double>(j);
    m.weight += c;
    m.sum += x * c;
    m.sum_squares += x * x * c;
  }
}

template <typename T>
inline Moments table_moments(const T* table, std::int32_t cells, std::int32_t rows,
                             bool moment_rows) {
  Moments m;
  if (table == nullptr || cells < 1) return m;
  for (std::int32_t r = 0; r < rows; ++r) {
    add_row_moments(m, table + static_cast<std::int64_t>(r) * cells, cells, moment_rows);
  }
  return m;
}

inline double mean_of(const Moments& m) { return m.weight > 0.0 ? m.sum / m.weight : kMissing; }

// First level of the largest value by a strict greater-than scan from 0.0 at
// level 0 (0 when nothing is positive); also reports the best value and the
// sum of the others.
struct LevelScan {
  std::int32_t level = 0;
  double best = 0.0;
  double rest = 0.0;
};

template <typename T>
inline LevelScan scan_columns(const T* table, std::int32_t cells, std::int32_t rows,
                              std::int32_t level) {
  LevelScan scan;
  if (cells <= 0) {
    scan.level = level < 0 ? 0 : level;
    return scan;
  }
  if (level < 0) {
    for (std::int32_t k = 0; k < cells; ++k) {
      const double s = column_sum(table, cells, rows, k);
      if (s > scan.best) {
        scan.rest += scan.best;
        scan.best = s;
        scan.level = k;
      } else {
        scan.rest += s;
      }
    }
    return scan;
  }
  scan.level = level;
  for (std::int32_t k = 0; k < cells; ++k) {
    const double s = column_sum(table, cells, rows, k);
    if (k == level) {
      scan.best = s;
    } else {
      scan.rest += s;
    }
  }
  return scan;
}

// Totals and products of the training and compared column sums, the common
// part of the class ASE and RSS.
struct ClassErrorSums {
  double train_total = 0.0;     // T
  double compared_total = 0.0;  // W
  double train_squares = 0.0;   // A
  double cross = 0.0;           // X
};

template <typename T>
inline ClassErrorSums class_error_sums(const T* table, const T* compared, std::int32_t cells,
                                       std::int32_t rows) {
  ClassErrorSums e;
  for (std::int32_t k = 0; k < cells; ++k) {
    const double b = column_sum(table, cells, rows, k);
    const double q = compared != nullptr ? column_sum(compared, cells, rows, k) : b;
    e.train_total += b;
    e.compared_total += q;
    e.train_squares += b * b;
    e.cross += b * q;
  }
  return e;
}

// The squared error of the training proportions over the compared rows, per
// unit of compared weight: A / T^2 + 1 - 2X / (T W).
inline double class_error_per_weight(const ClassErrorSums& e) {
  const double t = e.train_total;
  return e.train_squares / (t * t) + 1.0 - 2.0 * e.cross / (t * e.compared_total);
}

}  // namespace impurity_detail

// ---- class kernels ----

// First level of the largest column sum (level < 0), or the given level, with
// the largest (or given level's) column sum and the sum of the others.
inline std::int32_t predicted_class(const double* table, std::int32_t rows, std::int32_t cells,
                                    double* out_maximum, double* out_rest, std::int32_t level) {
  const impurity_detail::LevelScan scan =
      table != nullptr ? impurity_detail::scan_columns(table, cells, rows, level)
                       : impurity_detail::LevelScan{level < 0 ? 0 : level, 0.0, 0.0};
  if (out_maximum != nullptr) *out_maximum = scan.best;
  if (out_rest != nullptr) *out_rest = scan.rest;
  return scan.level;
}

// The total of entropy and Gini: computed (and stored) when out total is
// given, else the caller's.
inline double impurity_total(const double* table, std::int32_t cells, std::int32_t rows,
                             double* out_total, double total) {
  if (out_total == nullptr) return total;
  const double computed = impurity_detail::table_total(table, cells, rows);
  *out_total = computed;
  return computed;
}

// Entropy in bits of the column sums.
inline double count_table_entropy(const double* table, const double* /*compared*/,
                                  std::int32_t cells, std::int32_t rows, double* out_total,
                                  double total, std::int32_t /*level*/ = -1,
                                  std::int32_t /*class_argument*/ = 0,
                                  void* /*user_data*/ = nullptr) {
  const double t = impurity_total(table, cells, rows, out_total, total);
  if (!(t > 0.0) || cells < 1 || table == nullptr) return 0.0;
  double sum = 0.0;
  for (std::int32_t k = 0; k < cells; ++k) {
    const double s = impurity_detail::column_sum(table, cells, rows, k);
    if (s > 0.0) sum += s * impurity_detail::log2_exact_inline(s / t);
  }
  return sum / -t + 0.0;
}

// Gini impurity of the column sums.
inline double count_table_gini(const double* table, const double* /*compared*/,
                               std::int32_t cells, std::int32_t rows, double* out_total,
                               double total, std::int32_t /*level*/ = -1,
                               std::int32_t /*class_argument*/ = 0,
                               void* /*user_data*/ = nullptr) {
  const double t = impurity_total(table, cells, rows, out_total, total);
  if (!(t > 0.0)) return 0.0;
  if (cells < 1 || table == nullptr) return 1.0;
  double squares = 0.0;
  for (std::int32_t k = 0; k < cells; ++k) {
    const double s = impurity_detail::column_sum(table, cells, rows, k);
    squares += s * s;
  }
  return 1.0 - squares / (t * t);
}

// Share of the weight outside the predicted (or given) level.
inline double count_table_misclassification(const double* table, const double* /*compared*/,
                                            std::int32_t cells, std::int32_t rows,
                                            double* out_total, double /*total*/,
                                            std::int32_t level,
                                            std::int32_t /*class_argument*/ = 0,
                                            void* /*user_data*/ = nullptr) {
  double maximum = 0.0;
  double rest = 0.0;
  predicted_class(table, rows, cells, &maximum, &rest, level);
  const double sum = maximum + rest;
  if (out_total != nullptr) *out_total = sum;
  return sum > 0.0 ? rest / sum : 0.0;
}

namespace impurity_detail {
// The sums of the squared-error kernels; false (and a zero weight) when the
// table is absent or either total is not positive.
inline bool leaf_class_errors(const double* table, const double* compared, std::int32_t cells,
                              std::int32_t rows, double* out_weight, ClassErrorSums& e) {
  if (table == nullptr) {
    if (out_weight != nullptr) *out_weight = 0.0;
    return false;
  }
  e = class_error_sums(table, compared, cells, rows);
  if (out_weight != nullptr) *out_weight = e.compared_total;
  return e.train_total > 0.0 && e.compared_total > 0.0;
}
}  // namespace impurity_detail

// Average squared error per level of the training proportions over the
// compared rows (the training rows themselves when none are given).
inline double leaf_class_ase(const double* table, const double* compared, std::int32_t cells,
                             std::int32_t rows, double* out_weight, double /*total*/ = 0.0,
                             std::int32_t /*level*/ = -1, std::int32_t /*class_argument*/ = 0,
                             void* /*user_data*/ = nullptr) {
  impurity_detail::ClassErrorSums e{};
  if (!impurity_detail::leaf_class_errors(table, compared, cells, rows, out_weight, e)) {
    return 0.0;
  }
  return impurity_detail::class_error_per_weight(e) / static_cast<double>(cells);
}

// Squared error of the training proportions summed over the compared weight.
inline double leaf_class_rss(const double* table, const double* compared, std::int32_t cells,
                             std::int32_t rows, double* out_weight, double /*total*/ = 0.0,
                             std::int32_t /*level*/ = -1, std::int32_t /*class_argument*/ = 0,
                             void* /*user_data*/ = nullptr) {
  impurity_detail::ClassErrorSums e{};
  if (!impurity_detail::leaf_class_errors(table, compared, cells, rows, out_weight, e)) {
    return 0.0;
  }
  return e.compared_total * impurity_detail::class_error_per_weight(e);
}

// ---- interval kernels ----

// Mean of the target over the rows (missing without weight); out spread gets
// the variance, or the mean squared deviation from a given reference.
inline double node_mean_variance(const double* table, std::int32_t rows, std::int32_t cells,
                                 double* out_weight, double* out_spread, double reference,
                                 std::uint8_t moment_rows) {
  const impurity_detail::Moments m =
      impurity_detail::table_moments(table, cells, rows, moment_rows != 0);
  const double mean = impurity_detail::mean_of(m);
  if (out_weight != nullptr) *out_weight = m.weight;
  if (out_spread != nullptr) {
    if (!(m.weight > 0.0)) {
      *out_spread = kMissing;
    } else if (is_missing(reference)) {
      *out_spread = m.sum_squares / m.weight - mean * mean;
    } else {
      *out_spread = m.sum_squares / m.weight + reference * reference - 2.0 * reference * mean;
    }
  }
  return mean;
}

// Variance of the target over the rows.
inline double leaf_interval_variance(const double* table, const double* /*compared*/,
                                     std::int32_t cells, std::int32_t rows, double* out_weight,
                                     double /*total*/, double /*reference*/,
                                     std::uint8_t moment_rows, void* /*user_data*/ = nullptr) {
  const impurity_detail::Moments m =
      impurity_detail::table_moments(table, cells, rows, moment_rows != 0);
  if (out_weight != nullptr) *out_weight = m.weight;
  if (!(m.weight > 0.0)) return kMissing;
  const double mean = m.sum / m.weight;
  return m.sum_squares / m.weight - mean * mean;
}

// Mean squared error of the measured rows (the compared rows, else the
// first table) about the reference: the given one, else the training mean;
// about their own mean when there is no reference.
inline double leaf_interval_ase(const double* table, const double* compared, std::int32_t cells,
                                std::int32_t rows, double* out_weight, double /*total*/,
                                double reference, std::uint8_t moment_rows,
                                void* /*user_data*/ = nullptr) {
  const bool as_moments = moment_rows != 0;
  double c = kMissing;
  if (compared != nullptr && compared != table) {
    c = is_missing(reference)
            ? impurity_detail::mean_of(impurity_detail::table_moments(table, cells, rows,
                                                                      as_moments))
            : reference;
  }
  const double* measured = compared != nullptr ? compared : table;
  const impurity_detail::Moments m =
      impurity_detail::table_moments(measured, cells, rows, as_moments);
  if (out_weight != nullptr) *out_weight = m.weight;
  if (!(m.weight > 0.0)) return kMissing;
  const double e = m.sum / m.weight;
  if (is_missing(c)) return m.sum_squares / m.weight - e * e;
  return c * c + m.sum_squares / m.weight - 2.0 * c * e;
}

// Squared error times the measured weight.
inline double leaf_interval_rss(const double* table, const double* compared, std::int32_t cells,
                                std::int32_t rows, double* out_weight, double total,
                                double reference, std::uint8_t moment_rows,
                                void* user_data = nullptr) {
  double weight = 0.0;
  const double ase = leaf_interval_ase(table, compared, cells, rows, &weight, total, reference,
                                       moment_rows, user_data);
  if (out_weight != nullptr) *out_weight = weight;
  if (is_missing(ase)) return kMissing;
  return weight * ase;
}

// ---- weighted sum over rows ----

// The arguments of sum_rows_metric other than the metric itself.
struct RowSumRequest {
  const double* table = nullptr;
  const double* compared = nullptr;
  std::int32_t cells = 0;
  std::int32_t rows = 0;
  double* out_total = nullptr;
  double total = 0.0;
  std::int32_t* row_levels = nullptr;
  double* row_means = nullptr;
  std::uint8_t use_given = 0;
  const double* row_weights = nullptr;
  std::int32_t row_weight_count = 0;
  std::int32_t class_argument = 0;
  std::uint8_t moment_rows = 0;
  void* user_data = nullptr;
};

namespace impurity_detail {

// The opening of a row sum: the total (computed when out total is given)
// and whether the rows are to be summed at all. Returns false with the early
// result in `early` (missing for a total that is not positive, 0 without
// rows).
inline bool row_sum_total(const RowSumRequest& q, double& total, double& early) {
  if (q.out_total != nullptr) {
    const bool use_compared = q.compared != nullptr && q.compared != q.table;
    const double* source = use_compared ? q.compared : q.table;
    double sum = 0.0;
    if (source != nullptr && q.cells > 0) {
      for (std::int32_t r = 0; r < q.rows; ++r) {
        const double* row = source + static_cast<std::int64_t>(r) * q.cells;
        if (q.moment_rows != 0) {
          sum += row[0];
        } else {
          for (std::int32_t j = 0; j < q.cells; ++j) sum += row[j];
        }
      }
    }
    *q.out_total = sum;
    total = sum;
  } else {
    total = q.total;
  }
  if (!(total > 0.0)) {
    early = kMissing;
    return false;
  }
  if (q.rows < 1 || q.table == nullptr) {
    early = 0.0;
    return false;
  }
  return true;
}

inline double row_share(const RowSumRequest& q, std::int32_t i, double h, double total) {
  if (q.row_weights != nullptr && q.row_weight_count > 0) {
    return q.row_weights[i % q.row_weight_count];
  }
  return h / total;
}

inline double row_sum_of(const double* row, std::int32_t cells) {
  double s = 0.0;
  for (std::int32_t j = 0; j < cells; ++j) s += row[j];
  return s;
}

}  // namespace impurity_detail

// Class mode of the row sum with the metric as a callable, so that the
// kernels above are inlined into the loop.
template <typename Metric>
inline double sum_class_rows(const RowSumRequest& q, Metric&& metric) {
  double total = 0.0;
  double early = 0.0;
  if (!impurity_detail::row_sum_total(q, total, early)) return early;
  const bool own_compared = q.compared != nullptr && q.compared != q.table;
  const std::int64_t stride = q.cells > 0 ? q.cells : 0;
  double sum = 0.0;
  for (std::int32_t i = 0; i < q.rows; ++i) {
    const double* row = q.table + i * stride;
    const double* compared_row = q.compared != nullptr ? q.compared + i * stride : nullptr;
    std::int32_t level = 0;
    double best = 0.0;
    for (std::int32_t j = 0; j < q.cells; ++j) {
      if (row[j] > best) {
        best = row[j];
        level = j;
      }
    }
    const double h = impurity_detail::row_sum_of(own_compared ? compared_row : row, q.cells);
    const double share = impurity_detail::row_share(q, i, h, total);
    if (q.use_given != 0) {
      level = q.row_levels != nullptr ? q.row_levels[i] : -1;
    } else if (q.row_levels != nullptr) {
      q.row_levels[i] = level;
    }
    const double v =
        metric(row, compared_row, q.cells, 1, nullptr, h, level, q.class_argument, q.user_data);
    if (!is_missing(v)) sum += share * v;
  }
  return sum;
}

// Interval mode of the row sum with the metric as a callable.
template <typename Metric>
inline double sum_interval_rows(const RowSumRequest& q, Metric&& metric) {
  double total = 0.0;
  double early = 0.0;
  if (!impurity_detail::row_sum_total(q, total, early)) return early;
  const bool own_compared = q.compared != nullptr && q.compared != q.table;
  const bool as_moments = q.moment_rows != 0;
  const std::int64_t stride = q.cells > 0 ? q.cells : 0;
  double sum = 0.0;
  for (std::int32_t i = 0; i < q.rows; ++i) {
    const double* row = q.table + i * stride;
    const double* compared_row = q.compared != nullptr ? q.compared + i * stride : nullptr;
    impurity_detail::Moments m;
    if (q.cells > 0) impurity_detail::add_row_moments(m, row, q.cells, as_moments);
    double mean = impurity_detail::mean_of(m);
    double h = m.weight;
    if (own_compared) h = q.cells > 0 ? compared_row[0] : 0.0;
    const double share = impurity_detail::row_share(q, i, h, total);
    if (q.use_given != 0) {
      mean = q.row_means != nullptr ? q.row_means[i] : kMissing;
    } else if (q.row_means != nullptr) {
      q.row_means[i] = mean;
    }
    const double v =
        metric(row, compared_row, q.cells, 1, nullptr, h, mean, q.moment_rows, q.user_data);
    if (!is_missing(v)) sum += share * v;
  }
  return sum;
}

namespace impurity_detail {

// One-row forms of the class kernels that also give the row's weight h (the
// sum of the compared row when there is a compared table other than the
// first, else of the first row), in as few passes over the row as the
// kernel allows. They compute what the kernels compute for that row with
// total h.
struct GiniRow {
  double operator()(const double* p, const double* q, std::int32_t cells, double& h) const {
    double sum = 0.0;
    double squares = 0.0;
    for (std::int32_t k = 0; k < cells; ++k) {
      sum += p[k];
      squares += p[k] * p[k];
    }
    h = q != nullptr && q != p ? row_sum_of(q, cells) : sum;
    if (!(h > 0.0)) return 0.0;
    return 1.0 - squares / (h * h);
  }
};

struct EntropyRow {
  double operator()(const double* p, const double* q, std::int32_t cells, double& h) const {
    h = row_sum_of(q != nullptr && q != p ? q : p, cells);
    if (!(h > 0.0) || cells < 1) return 0.0;
    // The quotients first, a block at a time, so that the divisions overlap
    // instead of waiting on each logarithm.
    constexpr std::int32_t kBlock = 16;
    double ratio[kBlock];
    double sum = 0.0;
    for (std::int32_t start = 0; start < cells; start += kBlock) {
      const std::int32_t len = cells - start < kBlock ? cells - start : kBlock;
      for (std::int32_t j = 0; j < len; ++j) ratio[j] = p[start + j] / h;
      for (std::int32_t j = 0; j < len; ++j) {
        const double s = p[start + j];
        if (s > 0.0) sum += s * log2_exact_inline(ratio[j]);
      }
    }
    return sum / -h + 0.0;
  }
};

// Class ASE (per level) and RSS of one row; h is the compared weight W.
template <bool kPerLevel>
struct ClassErrorRow {
  double operator()(const double* p, const double* q, std::int32_t cells, double& h) const {
    double t = 0.0, w = 0.0, a = 0.0, x = 0.0;
    if (q == nullptr) {
      for (std::int32_t k = 0; k < cells; ++k) {
        const double b = p[k];
        t += b;
        a += b * b;
      }
      w = t;
      x = a;
    } else {
      for (std::int32_t k = 0; k < cells; ++k) {
        const double b = p[k];
        t += b;
        w += q[k];
        a += b * b;
        x += b * q[k];
      }
    }
    h = w;
    if (!(t > 0.0 && w > 0.0)) return 0.0;
    const double per_weight = a / (t * t) + 1.0 - 2.0 * x / (t * w);
    return kPerLevel ? per_weight / static_cast<double>(cells) : w * per_weight;
  }
};

// The row sum with a known kernel whose rows need no predicted level: one
// pass gives the rows' weights, the total and the weighted sum. Used when
// no row levels are to be written, so that nothing is written before the
// total is known.
template <typename RowEval>
inline double sum_known_class_rows(const RowSumRequest& q, RowEval eval) {
  const std::int64_t stride = q.cells > 0 ? q.cells : 0;
  const bool weighted = q.row_weights != nullptr && q.row_weight_count > 0;
  if (q.out_total == nullptr) {
    const double total = q.total;
    if (!(total > 0.0)) return kMissing;
    if (q.rows < 1 || q.table == nullptr) return 0.0;
    double sum = 0.0;
    for (std::int32_t i = 0; i < q.rows; ++i) {
      double h = 0.0;
      const double v = eval(q.table + i * stride,
                            q.compared != nullptr ? q.compared + i * stride : nullptr, q.cells, h);
      const double share = weighted ? q.row_weights[i % q.row_weight_count] : h / total;
      if (!is_missing(v)) sum += share * v;
    }
    return sum;
  }
  // The total is gathered on the way; without row weights the weighted sum
  // is divided by it at the end.
  double total = 0.0;
  double sum = 0.0;
  if (q.table != nullptr) {
    for (std::int32_t i = 0; i < q.rows; ++i) {
      double h = 0.0;
      const double v = eval(q.table + i * stride,
                            q.compared != nullptr ? q.compared + i * stride : nullptr, q.cells, h);
      total += h;
      if (!is_missing(v)) sum += (weighted ? q.row_weights[i % q.row_weight_count] : h) * v;
    }
  }
  *q.out_total = total;
  if (!(total > 0.0)) return kMissing;
  return weighted ? sum : sum / total;
}

}  // namespace impurity_detail

// Applies a row metric to each row of a table and returns the sum of the
// results weighted by the rows' shares (their weight over the total, or the
// given row weights). Interval mode when an interval metric is given, else
// class mode. Predictions are taken from the row arrays (use-given flag set)
// or written into them.
inline double sum_rows_metric(const double* table, const double* compared, std::int32_t cells,
                              std::int32_t rows, double* out_total, double total,
                              ClassRowMetric class_metric, IntervalRowMetric interval_metric,
                              std::int32_t* row_levels, double* row_means,
                              std::uint8_t use_given, const double* row_weights,
                              std::int32_t row_weight_count, std::int32_t class_argument,
                              std::uint8_t moment_rows, void* user_data) {
  const RowSumRequest q{table,     compared,         cells,          rows,
                        out_total, total,            row_levels,     row_means,
                        use_given, row_weights,      row_weight_count, class_argument,
                        moment_rows, user_data};
  if (interval_metric != nullptr) {
    if (interval_metric == &leaf_interval_ase) return sum_interval_rows(q, leaf_interval_ase);
    if (interval_metric == &leaf_interval_rss) return sum_interval_rows(q, leaf_interval_rss);
    if (interval_metric == &leaf_interval_variance) {
      return sum_interval_rows(q, leaf_interval_variance);
    }
    return sum_interval_rows(q, interval_metric);
  }
  // Moment rows cannot be measured by a class metric; a class sum without a
  // metric has nothing to compute.
  if (moment_rows != 0 || class_metric == nullptr) return kMissing;
  // Kernels that ignore the row's level: one pass, unless row levels are to
  // be written (they are written only once the total has passed its test).
  if (row_levels == nullptr || use_given != 0) {
    using namespace impurity_detail;
    if (class_metric == &count_table_gini) return sum_known_class_rows(q, GiniRow{});
    if (class_metric == &count_table_entropy) return sum_known_class_rows(q, EntropyRow{});
    if (class_metric == &leaf_class_rss) return sum_known_class_rows(q, ClassErrorRow<false>{});
    if (class_metric == &leaf_class_ase) return sum_known_class_rows(q, ClassErrorRow<true>{});
  }
  if (class_metric == &count_table_gini) return sum_class_rows(q, count_table_gini);
  if (class_metric == &count_table_entropy) return sum_class_rows(q, count_table_entropy);
  if (class_metric == &leaf_class_rss) return sum_class_rows(q, leaf_class_rss);
  if (class_metric == &leaf_class_ase) return sum_class_rows(q, leaf_class_ase);
  if (class_metric == &count_table_misclassification) {
    return sum_class_rows(q, count_table_misclassification);
  }
  return sum_class_rows(q, class_metric);
}

}  // namespace gx
