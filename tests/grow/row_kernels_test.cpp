// The row kernels of the level grouping against statistics computed
// directly from their textbook definitions.
#include "grow/row_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "frame/util/missing.h"

namespace gx {
namespace {

using Cells = std::vector<double>;

// The row is built from a pointer and a length. A braced list passed here lives until the end of
// the full expression, long enough for the kernel call around it. A row kept in a variable must be
// built from a named vector, as the fixed-width test does.
RowCells<> cells(const Cells& c) { return RowCells<>(c.data(), c.size()); }

// Pearson's X^2 of a table of rows, from expected counts.
double pearson(const std::vector<Cells>& table) {
  // The first row sets the width, so the table must not be empty and no row may be shorter than
  // it.
  const std::size_t k = table[0].size();
  Cells col(k, 0.0);
  std::vector<double> row_total;
  double n = 0.0;
  for (const Cells& r : table) {
    double t = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      col[j] += r[j];
      t += r[j];
    }
    row_total.push_back(t);
    n += t;
  }
  double x2 = 0.0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      // An all-zero column has expected count 0 and would add 0 / 0. Rows have no such guard, so
      // callers must give every row some weight.
      if (col[j] == 0.0) continue;
      // For rows (1, 3) and (1, 1), the first cell expects 4 * 2 / 6 = 4/3.
      const double e = row_total[i] * col[j] / n;
      x2 += (table[i][j] - e) * (table[i][j] - e) / e;
    }
  }
  return x2;
}

TEST(RowKernels, ImpuritiesOfHandRows) {
  // Starting at -1, which no sum of these cells can give, shows whether the kernel really wrote
  // the total.
  double total = -1.0;
  // Two cells of 2: one bit of entropy per unit of weight, 4 in all.
  EXPECT_EQ(row_entropy(cells({2, 2}), nullptr, &total, -1.0), 4.0);
  EXPECT_EQ(total, 4.0);
  // The zero cell has to add 0, since 0 * log2(0) evaluates to NaN. A null total pointer is
  // accepted.
  EXPECT_EQ(row_entropy(cells({8, 0}), nullptr, nullptr, -1.0), 0.0);
  // Second row added cell by cell: (1, 3) + (1, 1) = (2, 4).
  const Cells second = {1, 1};
  EXPECT_DOUBLE_EQ(row_entropy(cells({1, 3}), second.data(), &total, -1.0),
                   -(2 * std::log2(2.0 / 6) + 4 * std::log2(4.0 / 6)));
  EXPECT_EQ(total, 6.0);
  // The score is minus the sum of squared cells over the total: -(4 + 4) / 4 = -2 here, -(4 + 16)
  // / 6 for the combined row (2, 4), and -8 / 8 when the total is given as 8.
  EXPECT_EQ(row_gini(cells({2, 2}), nullptr, &total, -1.0), -2.0);
  EXPECT_EQ(row_gini(cells({1, 3}), second.data(), nullptr, -1.0), -20.0 / 6.0);
  // A known total is used as given and reported back.
  EXPECT_EQ(row_gini(cells({2, 2}), nullptr, &total, 8.0), -1.0);
  EXPECT_EQ(total, 8.0);
  // Moment row (w 4, s 8, q 20): 20 - 64 / 4.
  double weight = -5.0;
  EXPECT_EQ(row_sse(cells({4, 8, 20, 3}), nullptr, &weight, -1.0), 4.0);
  EXPECT_EQ(weight, 4.0);
  const Cells moment_second = {1, 2, 6, 1};
  // The rows add up to w 5, s 10, q 26 before scoring, giving 6. The fourth cell takes no part in
  // the score.
  EXPECT_EQ(row_sse(cells({4, 8, 20, 3}), moment_second.data(), &weight, -1.0), 26.0 - 100.0 / 5);
  EXPECT_EQ(weight, 5.0);
  // A known weight is not reported.
  weight = -5.0;
  // The given weight replaces the row's own 4, so the score is 20 - 64 / 2 = -12, and a negative
  // result is not clamped.
  EXPECT_EQ(row_sse(cells({4, 8, 20, 3}), nullptr, &weight, 2.0), 20.0 - 32.0);
  EXPECT_EQ(weight, -5.0);
}

TEST(RowKernels, EmptyRowsScoreZero) {
  double total = -1.0;
  EXPECT_EQ(row_entropy(cells({0, 0, 0}), nullptr, &total, -1.0), 0.0);
  EXPECT_EQ(total, 0.0);
  EXPECT_EQ(row_gini(cells({0, 0}), nullptr, &total, -1.0), 0.0);
  EXPECT_EQ(row_sse(cells({0, 3, 9, 0}), nullptr, nullptr, -1.0), 0.0);
  // A weight slightly below zero must count as empty too. Testing only for exact zero would let 9
  // / -1e-17 through and give a huge score.
  EXPECT_EQ(row_sse(cells({-1e-17, 3, 9, 0}), nullptr, nullptr, -1.0), 0.0);
  // A total of 0 counts as known, unlike -1, which asks the kernel to sum the cells. Summing here
  // would give 4.
  EXPECT_EQ(row_entropy(cells({2, 2}), nullptr, nullptr, 0.0), 0.0);
}

TEST(RowKernels, ImpurityDispatchByCode) {
  const Cells row = {3, 5, 7, 2};
  // Codes other than the Gini and SSE ones, 99 included, must fall back to entropy.
  for (std::int32_t code : {0, 1, 2, 3, 4, 5, 6, 99}) {
    double total = -1.0;
    const double got = row_impurity(cells(row), &total, code, -1.0);
    double want;
    if (code == SCORE_GINI) {
      want = row_gini(cells(row), nullptr, nullptr, -1.0);
    } else if (code == SCORE_SSE) {
      want = row_sse(cells(row), nullptr, nullptr, -1.0);
    } else {
      want = row_entropy(cells(row), nullptr, nullptr, -1.0);
    }
    EXPECT_EQ(got, want) << "code " << code;
    // A moment row reports its first cell, 3, as the total; the other scores report the sum 3 + 5
    // + 7 + 2 = 17.
    EXPECT_EQ(total, code == SCORE_SSE ? 3.0 : 17.0) << "code " << code;
  }
}

TEST(RowKernels, TwoRowChiSquareIsPearson) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> count(0, 9);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t k = 2 + static_cast<std::size_t>(trial % 5);
    Cells a(k), b(k);
    for (std::size_t j = 0; j < k; ++j) {
      // About three cells in ten are forced to zero, so empty columns occur, and odd trials add
      // halves to cover fractional weights.
      a[j] = count(rng) < 3 ? 0.0 : count(rng) + 0.5 * (trial % 2);
      b[j] = count(rng) < 3 ? 0.0 : count(rng);
    }
    // Both rows get some weight, so neither the reference nor the kernel meets an empty row.
    // Column 1 exists because k is at least 2.
    a[0] += 1.0;
    b[1] += 1.0;
    EXPECT_NEAR(two_row_chisq(cells(a), cells(b)), pearson({a, b}), 1e-12 * (1 + pearson({a, b})));
  }
  // Proportional rows: 0; an empty row: no value.
  EXPECT_EQ(two_row_chisq(cells({2, 4, 0}), cells({1, 2, 0})), 0.0);
  EXPECT_TRUE(is_missing(two_row_chisq(cells({0, 0}), cells({1, 2}))));
  EXPECT_TRUE(is_missing(two_row_chisq(cells({1, 2}), cells({0, 0}))));
}

TEST(RowKernels, TwoGroupFUsesCombinedWeightLessOne) {
  // A: weights 1, 1 at y 0 and 2; B: weights 1, 1 at y 4 and 6. Means 1
  // and 5, pooled 3; between 16, within 4; the factor g - 1 = 3 gives 12
  // (g - 2 would give 8).
  const Cells a = {2, 2, 4, 2};
  const Cells b = {2, 10, 52, 2};
  EXPECT_EQ(two_group_f(cells(a), cells(b)), 12.0);
  // Zero weight or no spread within: no value.
  EXPECT_TRUE(is_missing(two_group_f(cells({0, 0, 0, 0}), cells(b))));
  // Both groups are constant: 2 - 4 / 2 = 0 and 12 - 36 / 3 = 0. The means 1 and 2 differ, but the
  // ratio would divide by zero.
  EXPECT_TRUE(is_missing(two_group_f(cells({2, 2, 2, 2}), cells({3, 6, 12, 3}))));
}

TEST(RowKernels, ChiSquareContributionsSumToNTimesPearson) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> count(0, 8);
  for (int trial = 0; trial < 100; ++trial) {
    const std::size_t k = 2 + static_cast<std::size_t>(trial % 3);
    const int groups = 2 + trial % 4;
    std::vector<Cells> table(static_cast<std::size_t>(groups), Cells(k));
    Cells parent(k, 0.0);
    for (Cells& g : table) {
      for (std::size_t j = 0; j < k; ++j) {
        g[j] = count(rng);
        parent[j] += g[j];
      }
      // The extra count keeps every group non-empty, and adding it to the parent as well keeps the
      // parent equal to the column sums.
      g[trial % k] += 1.0;
      parent[trial % k] += 1.0;
    }
    double acc = 0.0;
    double n = 0.0;  // computed on the first call and kept
    for (const Cells& g : table) {
      double group_total = -1.0;
      ASSERT_EQ(add_chisq_contribution(cells(g), cells(parent), acc, n, &group_total), 0);
      double t = 0.0;
      for (double x : g) t += x;
      EXPECT_EQ(group_total, t);
    }
    double sum = 0.0;
    for (double x : parent) sum += x;
    // Exact equality is fair because all counts are small integers, which doubles add without
    // rounding.
    EXPECT_EQ(n, sum);
    // The accumulator holds n times the statistic, so a caller still has to divide by n. Rows (1,
    // 0) and (0, 1) have X^2 = 2 and accumulate 4.
    EXPECT_NEAR(acc, n * pearson(table), 1e-9 * (1 + acc));
  }
  double acc = 5.0;
  double n = 0.0;
  // Status 1 marks an empty group. The parent total is still stored in n, while acc stays as it
  // was.
  EXPECT_EQ(add_chisq_contribution(cells({0, 0}), cells({3, 4}), acc, n, nullptr), 1);
  EXPECT_EQ(n, 7.0);
  // A nonzero n would be kept as already known, so it is cleared to make the kernel sum the empty
  // parent and return 2.
  n = 0.0;
  EXPECT_EQ(add_chisq_contribution(cells({1, 0}), cells({0, 0}), acc, n, nullptr), 2);
  EXPECT_EQ(acc, 5.0);
}

TEST(RowKernels, FTestSumsOfGroups) {
  // Groups (w, s, q): (2, 2, 4) and (2, 10, 52); parent (4, 12, 56).
  const Cells parent = {4, 12, 56, 4};
  double between = 0.0, within = 0.0, w = 0.0;
  // Against the parent mean 3, this group adds 2 * (1 - 3)^2 = 8 between and 4 - 4 / 2 = 2 within.
  // The next group adds the same amounts.
  ASSERT_EQ(add_ftest_sums(cells({2, 2, 4, 2}), cells(parent), between, within, &w), 0);
  EXPECT_EQ(w, 2.0);
  ASSERT_EQ(add_ftest_sums(cells({2, 10, 52, 2}), cells(parent), between, within, nullptr), 0);
  EXPECT_EQ(between, 16.0);
  EXPECT_EQ(within, 4.0);
  // The weight is reported even when the group is rejected, but neither sum moves.
  EXPECT_EQ(add_ftest_sums(cells({0, 0, 0, 0}), cells(parent), between, within, &w), 1);
  EXPECT_EQ(w, 0.0);
  EXPECT_EQ(add_ftest_sums(cells({2, 2, 4, 2}), cells({0, 0, 0, 0}), between, within, nullptr), 2);
  EXPECT_EQ(between, 16.0);
  EXPECT_EQ(within, 4.0);
}

TEST(RowKernels, FixedWidthMatchesGeneralWidthBitForBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> value(0.0, 9.0);
  for (int trial = 0; trial < 50; ++trial) {
    Cells a(4), b(4);
    // Most one-decimal values are inexact in binary, so a different order of additions could show
    // in the last bits.
    for (double& x : a) x = std::floor(value(rng) * 10) / 10;
    for (double& x : b) x = std::floor(value(rng) * 10) / 10;
    a[0] += 1;
    b[0] += 1;
    // Putting q above s * s / w leaves spread within each group, so two_group_f has a value to
    // compare instead of a missing one.
    a[2] = a[1] * a[1] / a[0] + 1.5;  // moment rows with spread
    b[2] = b[1] * b[1] / b[0] + 2.5;
    const RowCells<4> fa(a.data(), 4), fb(b.data(), 4);
    const RowCells<> da = cells(a), db = cells(b);
    EXPECT_EQ(row_entropy(fa, b.data(), nullptr, -1.0), row_entropy(da, b.data(), nullptr, -1.0));
    EXPECT_EQ(row_gini(fa, b.data(), nullptr, -1.0), row_gini(da, b.data(), nullptr, -1.0));
    EXPECT_EQ(row_sse(fa, b.data(), nullptr, -1.0), row_sse(da, b.data(), nullptr, -1.0));
    EXPECT_EQ(two_row_chisq(fa, fb), two_row_chisq(da, db));
    EXPECT_EQ(two_group_f(fa, fb), two_group_f(da, db));
  }
}

TEST(RowKernels, MovingAMomentRowLeavesTheExactDifference) {
  // (0.1 + 0.2) less 0.3 is not 0 in doubles: a moment row keeps the
  // difference, negative or not; a level row is clamped at 0.
  const double summed = 0.1 + 0.2;
  const Cells level = {0.3, 0.3, 0.3, 1};
  Cells from = {summed, summed, summed, 2};
  Cells to = {1, 2, 3, 1};
  double from_weight = 0.0, to_weight = 0.0;
  move_level_row<true>(cells(level), MutableRowCells<>(from), from_weight, MutableRowCells<>(to),
                       to_weight);
  EXPECT_EQ(from[0], summed - 0.3);
  EXPECT_EQ(from[1], summed - 0.3);
  EXPECT_EQ(from[3], 1.0);
  // A moment row's weight is its first cell, so a residue of about 5.6e-17 remains as a positive
  // weight.
  EXPECT_EQ(from_weight, summed - 0.3);
  EXPECT_EQ(to[0], 1.0 + 0.3);
  EXPECT_EQ(to_weight, 1.0 + 0.3);

  const Cells level_row = {summed, 0.3, 1};
  Cells level_from = {0.3, summed, 1};
  Cells level_to = {0, 0, 0};
  move_level_row<false>(cells(level_row), MutableRowCells<>(level_from), from_weight,
                        MutableRowCells<>(level_to), to_weight);
  EXPECT_EQ(level_from[0], 0.0);  // 0.3 - 0.30000000000000004 clamped
  EXPECT_EQ(level_from[1], summed - 0.3);
  EXPECT_EQ(level_from[2], 0.0);
  EXPECT_EQ(from_weight, summed - 0.3);
  // A level row's weight is the sum of its cells. The expected value adds them in cell order
  // because the comparison is exact.
  EXPECT_EQ(to_weight, summed + 0.3 + 1);
}

}  // namespace
}  // namespace gx
