#include "grow/split_tests.h"

#include <algorithm>
#include <cmath>

#include "frame/util/missing.h"
#include "prob/prob.h"

namespace gx {
namespace {

// A product of factors of at least 1 kept as a partial product and a
// logarithm, so that no partial product overflows: every factor here is
// below 2^32, so the partial product stays below 1e260.
class LogProduct {
 public:
  void times(double factor) {
    value_ *= factor;
    if (value_ > 1e250) {
      log_ += std::log(value_);
      value_ = 1.0;
    }
  }
  double log() const { return log_ + std::log(value_); }

 private:
  double value_ = 1.0;
  double log_ = 0.0;
};

double log_factorial(std::int32_t r) {
  LogProduct product;
  for (std::int32_t i = 2; i <= r; ++i) product.times(static_cast<double>(i));
  return product.log();
}

// The chance that c balls thrown into r boxes leave no box empty,
// F(c, r) = r! S(c, r) / r^c, by the recurrence
//   F(k, j) = F(k - 1, j) + F(k - 1, j - 1) ((j - 1) / j)^(k - 1),
// which is S(k, j) = j S(k - 1, j) + S(k - 1, j - 1) scaled by j! / j^k. Every
// term is positive, so no digit is lost to cancellation; it costs c x r steps
// and serves while c is small against r ln r.
double fill_chance_by_recurrence(std::int64_t c, std::int32_t r) {
  double fill[kMaxBonferroniGroups + 1];
  double power[kMaxBonferroniGroups + 1];   // ((j - 1) / j)^(k - 1)
  double ratio[kMaxBonferroniGroups + 1];   // (j - 1) / j
  fill[0] = 1.0;
  for (std::int32_t j = 1; j <= r; ++j) {
    fill[j] = 0.0;
    power[j] = 1.0;
    ratio[j] = static_cast<double>(j - 1) / static_cast<double>(j);
  }
  for (std::int64_t k = 1; k <= c; ++k) {
    const std::int32_t top = static_cast<std::int32_t>(std::min<std::int64_t>(k, r));
    for (std::int32_t j = top; j >= 1; --j) fill[j] += fill[j - 1] * power[j];
    fill[0] = 0.0;
    for (std::int32_t j = 1; j <= r; ++j) power[j] *= ratio[j];
  }
  return fill[r];
}

// The same chance by inclusion and exclusion,
//   F(c, r) = sum over i of (-1)^i C(r, i) (1 - i / r)^c,
// used once the first correction r (1 - 1/r)^c is at most 1/2: the terms
// then fall off geometrically and F stays above 1/2, so the alternating sum
// keeps full precision. It stops at the first term below 1e-18.
double fill_chance_by_series(std::int64_t c, std::int32_t r) {
  const double cd = static_cast<double>(c);
  const double rd = static_cast<double>(r);
  double sum = 1.0;
  double binomial = 1.0;
  for (std::int32_t i = 1; i < r; ++i) {
    binomial = binomial * static_cast<double>(r - i + 1) / static_cast<double>(i);
    const double term = binomial * std::exp(cd * std::log1p(-static_cast<double>(i) / rd));
    if (term < 1e-18) break;
    sum += (i % 2 == 1) ? -term : term;
  }
  return sum;
}

// Tables up to this many target levels keep the inverse column totals on the
// stack.
inline constexpr std::int32_t kInverseColumns = 64;

// Column totals of `rows` rows of kCells doubles: each column summed from 0
// down its rows in row order, the columns side by side in registers, so
// that the additions of different columns overlap instead of running as one
// long chain after another.
template <std::int32_t kCells>
void fixed_column_totals(const double* table, std::int32_t rows, double* out) {
  double sums[kCells] = {};
  for (std::int32_t b = 0; b < rows; ++b) {
    const double* row = table + static_cast<std::int64_t>(b) * kCells;
    for (std::int32_t j = 0; j < kCells; ++j) sums[j] += row[j];
  }
  for (std::int32_t j = 0; j < kCells; ++j) out[j] = sums[j];
}

// Column totals of `rows` rows of `cells` doubles into out, each summed from
// 0 down its column in row order.
void column_totals(const double* table, std::int32_t cells, std::int32_t rows, double* out) {
  switch (cells) {
    case 2: return fixed_column_totals<2>(table, rows, out);
    case 3: return fixed_column_totals<3>(table, rows, out);
    case 4: return fixed_column_totals<4>(table, rows, out);
    case 5: return fixed_column_totals<5>(table, rows, out);
    case 6: return fixed_column_totals<6>(table, rows, out);
    case 8: return fixed_column_totals<8>(table, rows, out);
    case 10: return fixed_column_totals<10>(table, rows, out);
    default: break;
  }
  for (std::int32_t j = 0; j < cells; ++j) {
    double sum = 0.0;
    for (std::int32_t b = 0; b < rows; ++b) sum += table[static_cast<std::int64_t>(b) * cells + j];
    out[j] = sum;
  }
}

// Four rows' totals and sums of (C_j R_b - N t_bj)^2 / C_j, two rows in each
// pair of doubles: each lane adds its row's cells in column order with the
// same operations as one row alone, so the bits are those of the row taken
// by itself, while the rows' chains of additions overlap.
using DoublePair = double __attribute__((vector_size(16)));
inline constexpr std::int32_t kLaneRows = 4;

struct LaneSums {
  double totals[kLaneRows];
  double sums[kLaneRows];
};

LaneSums lane_sums(const double* first_row, std::int32_t cells, const double* columns,
                   const double* inverse, double total) {
  const double* r0 = first_row;
  const double* r1 = r0 + cells;
  const double* r2 = r1 + cells;
  const double* r3 = r2 + cells;
  DoublePair low_totals = {0.0, 0.0};
  DoublePair high_totals = {0.0, 0.0};
  for (std::int32_t j = 0; j < cells; ++j) {
    low_totals += DoublePair{r0[j], r1[j]};
    high_totals += DoublePair{r2[j], r3[j]};
  }
  DoublePair low_sums = {0.0, 0.0};
  DoublePair high_sums = {0.0, 0.0};
  const DoublePair grand = {total, total};
  for (std::int32_t j = 0; j < cells; ++j) {
    const DoublePair column = {columns[j], columns[j]};
    const DoublePair weight = {inverse[j], inverse[j]};
    const DoublePair low = column * low_totals - grand * DoublePair{r0[j], r1[j]};
    const DoublePair high = column * high_totals - grand * DoublePair{r2[j], r3[j]};
    low_sums += low * low * weight;
    high_sums += high * high * weight;
  }
  return {{low_totals[0], low_totals[1], high_totals[0], high_totals[1]},
          {low_sums[0], low_sums[1], high_sums[0], high_sums[1]}};
}

double adjusted(double log_p, const BonferroniArgs& bonferroni, std::int32_t branches) {
  if (bonferroni.flag == 0) return log_p;
  return log_p + bonferroni_log_multiplier(bonferroni, branches);
}

}  // namespace

double log_stirling_partitions(std::int64_t c, std::int32_t r) {
  if (r <= 1 || c <= r || r > kMaxBonferroniGroups) return 0.0;
  const double cd = static_cast<double>(c);
  const double rd = static_cast<double>(r);
  const double first_correction = rd * std::exp(cd * std::log1p(-1.0 / rd));
  const double fill = first_correction <= 0.5 ? fill_chance_by_series(c, r)
                                              : fill_chance_by_recurrence(c, r);
  return cd * std::log(rd) - log_factorial(r) + std::log(fill);
}

double log_ordered_groupings(std::int64_t c, std::int32_t r) {
  if (r <= 1 || c < r || r > kMaxBonferroniGroups) return 0.0;
  const double cd = static_cast<double>(c);
  const double rd = static_cast<double>(r);
  // C(c - 1, r - 1) as the product of (c - r + i) / i for i = 1 .. r - 1.
  LogProduct binomial;
  for (std::int32_t i = 1; i < r; ++i) {
    binomial.times((cd - rd + static_cast<double>(i)) / static_cast<double>(i));
  }
  return std::log((rd - 1.0 + rd * (cd - rd)) / (cd - 1.0)) + binomial.log();
}

double bonferroni_log_multiplier(const BonferroniArgs& args, std::int32_t branches) {
  // The levels already exclude those set aside into the missing-value row,
  // which travel with the missing values as one category.
  const std::int64_t c = static_cast<std::int64_t>(args.levels) + (args.joined != 0 ? 1 : 0);
  const std::int64_t r = static_cast<std::int64_t>(branches) - (args.joined != 0 ? 0 : 1);
  if (r < 1 || c < r || r > kMaxBonferroniGroups) return 0.0;
  const auto groups = static_cast<std::int32_t>(r);
  return args.nominal != 0 ? log_stirling_partitions(c, groups) : log_ordered_groupings(c, groups);
}

double chisq_log_p(const double* table, std::int32_t cells, std::int32_t branches,
                   double* scratch, const BonferroniArgs& bonferroni) {
  if (table == nullptr || scratch == nullptr || cells < 1 || branches < 1) return kMissing;
  const std::int64_t width = cells;
  column_totals(table, cells, branches, scratch);
  double total = 0.0;
  std::int32_t columns = 0;
  for (std::int32_t j = 0; j < cells; ++j) {
    total += scratch[j];
    if (scratch[j] > 0.0) ++columns;
  }
  // A cell that is not a number leaves no statistic.
  if (is_no_value(total)) return kMissing;
  // Each term (C_j R_b - N t)^2 / (C_j R_b) is formed as the square times
  // 1 / C_j, summed over the row and divided by R_b once; columns without
  // weight take 1 / C_j = 0 and add nothing. Wider tables divide per cell.
  double inverse[kInverseColumns];
  const bool by_inverse = cells <= kInverseColumns;
  if (by_inverse) {
    for (std::int32_t j = 0; j < cells; ++j) inverse[j] = scratch[j] > 0.0 ? 1.0 / scratch[j] : 0.0;
  }
  double statistic = 0.0;
  std::int32_t rows = 0;
  // Adds one row's part, row_sum / row_total, in row order.
  auto add_row = [&](double row_total, double row_sum) {
    if (!(row_total > 0.0)) return;
    ++rows;
    if (total > 0.0) statistic += row_sum / row_total;
  };
  std::int32_t b = 0;
  if (by_inverse) {
    for (; b + kLaneRows <= branches; b += kLaneRows) {
      const LaneSums lanes = lane_sums(table + b * width, cells, scratch, inverse, total);
      for (std::int32_t i = 0; i < kLaneRows; ++i) add_row(lanes.totals[i], lanes.sums[i]);
    }
  }
  for (; b < branches; ++b) {
    const double* row = table + b * width;
    double row_total = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) row_total += row[j];
    double row_sum = 0.0;
    if (row_total > 0.0 && total > 0.0) {
      for (std::int32_t j = 0; j < cells; ++j) {
        const double column = scratch[j];
        if (by_inverse) {
          const double d = column * row_total - total * row[j];
          row_sum += d * d * inverse[j];
        } else if (column > 0.0) {
          const double d = column * row_total - total * row[j];
          row_sum += d * d / column;
        }
      }
    }
    add_row(row_total, row_sum);
  }
  if (total > 0.0) statistic /= total;
  const std::int32_t freedom = (rows - 1) * (columns - 1);
  if (freedom < 1 || !(statistic > 0.0)) return kMissing;
  ChiSquareProblem problem{};
  problem.x = statistic;
  problem.df = static_cast<double>(freedom);
  problem.flags = PROB_TAILS;
  if (chisq_solve(&problem) != 0 || is_no_value(problem.log_upper)) return kMissing;
  return adjusted(problem.log_upper, bonferroni, branches);
}

double ftest_log_p(const double* table, std::int32_t cells, std::int32_t branches,
                   double* scratch, const BonferroniArgs& bonferroni,
                   std::uint8_t count_flag) {
  // Moment rows: weight, weighted sum, weighted sum of squares, count.
  if (table == nullptr || scratch == nullptr || branches < 1) return kMissing;
  if (cells < 3 || (count_flag != 0 && cells < 4)) return kMissing;
  const std::int64_t width = cells;
  for (std::int32_t b = 0; b < branches; ++b) {
    if (!(table[b * width] > 0.0)) return kMissing;
  }
  column_totals(table, cells, branches, scratch);
  const double weight = scratch[0];
  if (!(weight > 0.0)) return kMissing;
  const double grand_mean = scratch[1] / weight;
  double between = 0.0;
  double within = 0.0;
  for (std::int32_t b = 0; b < branches; ++b) {
    const double* row = table + b * width;
    const double mean = row[1] / row[0];
    const double d = mean - grand_mean;
    between += row[0] * d * d;
    within += row[2] - row[0] * mean * mean;
  }
  const double groups = static_cast<double>(branches);
  const double observations = count_flag != 0 ? scratch[3] : weight;
  if (!(within * (groups - 1.0) > 0.0)) return kMissing;
  const double f = between * (observations - groups) / (within * (groups - 1.0));
  if (is_no_value(f)) return kMissing;
  FProblem problem{};
  problem.x = f;
  problem.df1 = groups - 1.0;
  problem.df2 = observations - groups;
  problem.flags = PROB_TAILS;
  if (fdist_solve(&problem) != 0 || is_no_value(problem.log_upper)) return kMissing;
  return adjusted(problem.log_upper, bonferroni, branches);
}

}  // namespace gx
