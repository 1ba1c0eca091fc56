// Row kernels of the nominal level grouping: the impurity of one row (or of
// two rows added cell by cell), the pair statistics that merging compares,
// and the per-group contributions that the exhaustive search keeps up to
// date as it moves one level row at a time.
//
// A row is cells + 1 doubles: element 0 is the row's key, marker or weight
// (never read here) and elements 1 to cells its cells. Every kernel takes
// the cells as a span, of fixed extent when the caller knows the cell count
// at compile time (the grouping routine instantiates 2, 3 and 4), so the
// cell loops unroll. Level rows hold one weighted count per target level;
// moment rows hold (sum of weights, weighted sum, weighted sum of squares,
// row count), of which the kernels read the first three.
//
// The kernels are pure: no state, no allocation, no failure. Degenerate rows
// give 0 (impurities), the missing value (pair statistics) or a nonzero code
// (contributions); an optional second row is a pointer to as many cells as
// the first, null when absent. Logarithms are to base 2 and exact for powers
// of two.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/score_code.h"
#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "grow/pearson.h"
#include "tree/impurity.h"

namespace gx {

template <std::size_t E = std::dynamic_extent>
using RowCells = std::span<const double, E>;
template <std::size_t E = std::dynamic_extent>
using MutableRowCells = std::span<double, E>;

// The cells of a whole row (elements 1 onwards).
template <std::size_t E>
constexpr RowCells<E> row_cells(const double* row, std::size_t cells) {
  if constexpr (E == std::dynamic_extent) {
    return RowCells<E>(row + 1, cells);
  } else {
    return RowCells<E>(row + 1, E);
  }
}

template <std::size_t E>
constexpr MutableRowCells<E> mutable_row_cells(double* row, std::size_t cells) {
  if constexpr (E == std::dynamic_extent) {
    return MutableRowCells<E>(row + 1, cells);
  } else {
    return MutableRowCells<E>(row + 1, E);
  }
}

namespace row_kernel_detail {

// Sum of the cells, or of the two rows' cells added pairwise.
template <std::size_t E>
inline double cells_total(RowCells<E> a, const double* b) {
  double total = 0.0;
  if (b == nullptr) {
    for (std::size_t k = 0; k < a.size(); ++k) total += a[k];
  } else {
    for (std::size_t k = 0; k < a.size(); ++k) total += a[k] + b[k];
  }
  return total;
}

template <std::size_t E>
inline double entropy_sum(RowCells<E> a, double total) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double x = a[k];
    if (x > 0.0) sum += x * impurity_detail::log2_exact_inline(x / total);
  }
  return sum;
}

template <std::size_t E>
inline double entropy_sum(RowCells<E> a, const double* b, double total) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double x = a[k] + b[k];
    if (x > 0.0) sum += x * impurity_detail::log2_exact_inline(x / total);
  }
  return sum;
}

template <std::size_t E>
inline double squares_sum(RowCells<E> a, const double* b) {
  double sum = 0.0;
  if (b == nullptr) {
    for (std::size_t k = 0; k < a.size(); ++k) sum += a[k] * a[k];
  } else {
    for (std::size_t k = 0; k < a.size(); ++k) {
      const double x = a[k] + b[k];
      sum += x * x;
    }
  }
  return sum;
}

// The given total when it is not negative, else the computed one.
template <std::size_t E>
inline double known_or_total(RowCells<E> a, const double* b, double known_total) {
  return known_total < 0.0 ? cells_total(a, b) : known_total;
}

}  // namespace row_kernel_detail

// The weight of a row: the sum of its cells for level rows, its first cell
// (the sum of weights) for moment rows.
template <std::size_t E>
inline double row_weight(RowCells<E> cells, bool moment_rows) {
  return moment_rows ? cells[0] : row_kernel_detail::cells_total(cells, nullptr);
}

// -sum over cells x > 0 of x log2(x / N), N the row total: N times the
// row's entropy in bits. 0 when N <= 0. A negative known total asks for the
// total to be computed; the total used is reported either way.
template <std::size_t E>
inline double row_entropy(RowCells<E> cells, const double* second, double* out_total,
                          double known_total) {
  const double total = row_kernel_detail::known_or_total(cells, second, known_total);
  if (out_total != nullptr) *out_total = total;
  if (!(total > 0.0)) return 0.0;
  const double sum = second == nullptr ? row_kernel_detail::entropy_sum(cells, total)
                                       : row_kernel_detail::entropy_sum(cells, second, total);
  return 0.0 - sum;
}

// -(sum of x squared) / N: N times the row's Gini impurity, less N.
// 0 when N <= 0; totals as for row_entropy.
template <std::size_t E>
inline double row_gini(RowCells<E> cells, const double* second, double* out_total,
                       double known_total) {
  const double total = row_kernel_detail::known_or_total(cells, second, known_total);
  if (out_total != nullptr) *out_total = total;
  if (!(total > 0.0)) return 0.0;
  return -row_kernel_detail::squares_sum(cells, second) / total;
}

// q - s squared / w of a moment row (w, s, q): its sum of squared
// deviations. 0 when w <= 0. The weight is reported only when it was
// computed here (known weight negative).
template <std::size_t E>
inline double row_sse(RowCells<E> cells, const double* second, double* out_weight,
                      double known_weight) {
  GX_EXPECT(cells.size() >= 3);
  const double* c = cells.data();
  double w = known_weight;
  if (w < 0.0) {
    w = second != nullptr ? c[0] + second[0] : c[0];
    if (out_weight != nullptr) *out_weight = w;
  }
  if (!(w > 0.0)) return 0.0;
  const double s = second != nullptr ? c[1] + second[1] : c[1];
  const double q = second != nullptr ? c[2] + second[2] : c[2];
  return q - s * s / w;
}

// The impurity that a score code sums over groups: row_gini for code 1,
// row_sse for code 5, row_entropy for every other code.
template <std::size_t E>
inline double row_impurity(RowCells<E> cells, double* out_total, std::int32_t code,
                           double known_total) {
  switch (code) {
    case SCORE_GINI:
      return row_gini(cells, nullptr, out_total, known_total);
    case SCORE_SSE:
      return row_sse(cells, nullptr, out_total, known_total);
    default:
      return row_entropy(cells, nullptr, out_total, known_total);
  }
}

// Pearson chi-square of the 2 x cells table whose rows are A and B; the
// missing value unless both row totals are positive. Columns that are empty
// in both rows add nothing.
template <std::size_t E>
inline double two_row_chisq(RowCells<E> a_cells, RowCells<E> b_cells) {
  return pearson_two_rows(
      [a_cells](std::int32_t j) { return a_cells[static_cast<std::size_t>(j)]; },
      [b_cells](std::int32_t j) { return b_cells[static_cast<std::size_t>(j)]; },
      static_cast<std::int32_t>(a_cells.size()));
}

// The two-group F statistic of moment rows A and B: between-group over
// within-group sum of squares, times the combined weight less one. The
// missing value unless both weights and the pooled within sum of squares
// are positive.
template <std::size_t E>
inline double two_group_f(RowCells<E> a_cells, RowCells<E> b_cells) {
  GX_EXPECT(a_cells.size() >= 3);
  const double* ac = a_cells.data();
  const double* bc = b_cells.data();
  const double a = ac[0];
  const double b = bc[0];
  if (!(a > 0.0 && b > 0.0)) return kMissing;
  const double mean_a = ac[1] / a;
  const double mean_b = bc[1] / b;
  const double g = a + b;
  const double mean = (ac[1] + bc[1]) / g;
  const double within = ac[2] + bc[2] - a * (mean_a * mean_a) - b * (mean_b * mean_b);
  if (!(within > 0.0)) return kMissing;
  const double da = mean_a - mean;
  const double db = mean_b - mean;
  return (a * (da * da) + b * (db * db)) * (g - 1.0) / within;
}

// Adds one group's share of N times the Pearson chi-square of a partition
// against the parent's cells: for each cell with parent count P > 0,
// (P n - N x)^2 / (P n), n the group total. A parent total that is not
// positive on entry is computed and stored back. Returns 0 (accumulator
// increased), 1 when the group total is not positive, 2 when the parent
// total is not positive.
template <std::size_t E>
inline std::int32_t add_chisq_contribution(RowCells<E> group, RowCells<E> parent,
                                           double& accumulator, double& parent_total,
                                           double* out_group_total) {
  if (!(parent_total > 0.0)) parent_total = row_kernel_detail::cells_total(parent, nullptr);
  const double n = row_kernel_detail::cells_total(group, nullptr);
  if (out_group_total != nullptr) *out_group_total = n;
  if (!(n > 0.0)) return 1;
  const double total = parent_total;
  if (!(total > 0.0)) return 2;
  for (std::size_t k = 0; k < group.size(); ++k) {
    const double p = parent[k];
    if (p > 0.0) {
      const double pn = p * n;
      const double d = pn - total * group[k];
      accumulator += d * d / pn;
    }
  }
  return 0;
}

// Adds one group's between-group and within-group sums of squares of the
// target against the parent moment row: between += w (mean - parent mean)^2,
// within += q - w mean^2. Returns 0, 1 when the group weight is not
// positive, 2 when the parent weight is not positive.
template <std::size_t E>
inline std::int32_t add_ftest_sums(RowCells<E> group, RowCells<E> parent, double& between,
                                   double& within, double* out_group_weight) {
  GX_EXPECT(group.size() >= 3);
  const double* g = group.data();
  const double* p = parent.data();
  const double w = g[0];
  if (out_group_weight != nullptr) *out_group_weight = w;
  if (!(w > 0.0)) return 1;
  if (!(p[0] > 0.0)) return 2;
  const double mean = g[1] / w;
  const double d = mean - p[1] / p[0];
  between += w * (d * d);
  within += g[2] - w * (mean * mean);
  return 0;
}

// Moves one level row's cells out of group row `from` into group row `to`
// (whole rows; element 0 is the group's weight and is recomputed). Level
// rows are clamped at 0 where the subtraction would go below; moment rows
// keep the exact difference, since their weighted sums may be negative.
template <bool MomentRows, std::size_t E>
inline void move_level_row(RowCells<E> level, MutableRowCells<E> from, double& from_weight,
                           MutableRowCells<E> to, double& to_weight) {
  for (std::size_t k = 0; k < level.size(); ++k) to[k] += level[k];
  for (std::size_t k = 0; k < level.size(); ++k) {
    if constexpr (MomentRows) {
      from[k] -= level[k];
    } else {
      from[k] = std::max(0.0, from[k] - level[k]);
    }
  }
  to_weight = row_weight(RowCells<E>(to), MomentRows);
  from_weight = row_weight(RowCells<E>(from), MomentRows);
}

}  // namespace gx
