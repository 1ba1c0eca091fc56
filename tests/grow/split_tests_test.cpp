// Chi-square and F tests of a branch table, and the Bonferroni multiplier
// against exact integer counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "frame/util/missing.h"
#include "grow/split_tests.h"
#include "prob/prob.h"

namespace gx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double solver_chisq(double x, double df) {
  ChiSquareProblem p{};
  p.x = x;
  p.df = df;
  p.flags = PROB_TAILS;
  EXPECT_EQ(chisq_solve(&p), 0);
  return p.log_upper;
}

double solver_f(double x, double df1, double df2) {
  FProblem p{};
  p.x = x;
  p.df1 = df1;
  p.df2 = df2;
  p.flags = PROB_TAILS;
  EXPECT_EQ(fdist_solve(&p), 0);
  return p.log_upper;
}

double chisq(const std::vector<double>& table, std::int32_t cells,
             const BonferroniArgs& b = {}) {
  std::vector<double> scratch(static_cast<std::size_t>(cells), -1.0);
  return chisq_log_p(table.data(), cells, static_cast<std::int32_t>(table.size()) / cells,
                     scratch.data(), b);
}

double ftest(const std::vector<double>& table, std::uint8_t count_flag,
             const BonferroniArgs& b = {}) {
  double scratch[4] = {-1, -1, -1, -1};
  return ftest_log_p(table.data(), 4, static_cast<std::int32_t>(table.size()) / 4, scratch, b,
                     count_flag);
}

// ---------------------------------------------------------------- chi-square

TEST(ChisqLogP, TableOfCases) {
  const double separated = solver_chisq(20.0, 1.0);
  struct Case {
    const char* what;
    std::vector<double> table;
    std::int32_t cells;
    double expected;  // the missing value: no test
  };
  const Case cases[] = {
      {"rows (10,0) and (0,10)", {10, 0, 0, 10}, 2, separated},
      {"3 x 3 with an empty row and an empty column: 1 degree of freedom",
       {10, 0, 0, 0, 0, 0, 0, 0, 10}, 3, separated},
      {"proportional rows", {1, 2, 2, 4}, 2, kMissing},
      {"proportional rows of three", {3, 1, 6, 2, 9, 3}, 2, kMissing},
      {"one non-empty row", {3, 4, 0, 0}, 2, kMissing},
      {"one non-empty column", {3, 0, 5, 0}, 2, kMissing},
      {"one row", {3, 4}, 2, kMissing},
      {"no weight at all", {0, 0, 0, 0}, 2, kMissing},
      {"a cell that is not a number", {10, kNaN, 0, 10}, 2, kMissing},
      {"an infinite cell", {10, std::numeric_limits<double>::infinity(), 0, 10}, 2, kMissing},
  };
  for (const Case& c : cases) {
    const double got = chisq(c.table, c.cells);
    if (is_missing(c.expected)) {
      EXPECT_TRUE(is_missing(got)) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

// Pearson's X^2 written out with expected counts, and its degrees of
// freedom over the non-empty rows and columns.
std::pair<double, double> textbook_chi_square(const std::vector<double>& t, int cells) {
  const int rows = static_cast<int>(t.size()) / cells;
  std::vector<double> r(rows), c(cells);
  double n = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cells; ++j) {
      r[i] += t[i * cells + j];
      c[j] += t[i * cells + j];
      n += t[i * cells + j];
    }
  }
  double x2 = 0;
  int rr = 0, cc = 0;
  for (double v : r) rr += v > 0;
  for (double v : c) cc += v > 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cells; ++j) {
      if (r[i] > 0 && c[j] > 0) {
        const double e = r[i] * c[j] / n;
        x2 += (t[i * cells + j] - e) * (t[i * cells + j] - e) / e;
      }
    }
  }
  return {x2, static_cast<double>((rr - 1) * (cc - 1))};
}

TEST(ChisqLogP, StatisticAndFreedomOfLargerTables) {
  // 3 x 3, and 4 x 70 (wider than the stack keeps inverse totals for) with
  // empty columns and fractional weights.
  std::vector<double> wide(4 * 70);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wide[i] = (i % 7 == 3) ? 0.0 : static_cast<double>((i * 37) % 11) + 0.25 * (i % 3);
  }
  for (int j = 0; j < 70; j += 9) {
    for (int r = 0; r < 4; ++r) wide[r * 70 + j] = 0.0;
  }
  const struct {
    std::vector<double> table;
    int cells;
  } cases[] = {{{12, 5, 3, 4, 9, 7, 2, 6, 11}, 3}, {wide, 70}, {wide, 35}};
  for (const auto& c : cases) {
    const auto [x2, df] = textbook_chi_square(c.table, c.cells);
    const double want = solver_chisq(x2, df);
    EXPECT_NEAR(chisq(c.table, c.cells), want, 1e-11 * std::fabs(want)) << c.cells;
  }
}

// The statistic formed one row at a time: column totals summed down the
// rows, then per row sum_j (C_j R_b - N t_bj)^2 / C_j over R_b, added in row
// order and divided by N, with 1 / C_j formed once for tables of up to 64
// columns. Every table shape must give these bits, however the rows are
// taken together on the way.
double row_by_row_log_p(const std::vector<double>& t, std::int32_t cells) {
  const std::size_t rows = t.size() / static_cast<std::size_t>(cells);
  std::vector<double> column(static_cast<std::size_t>(cells), 0.0);
  double total = 0.0;
  int columns = 0;
  for (std::int32_t j = 0; j < cells; ++j) {
    for (std::size_t b = 0; b < rows; ++b) column[j] += t[b * cells + j];
    total += column[j];
    columns += column[j] > 0.0 ? 1 : 0;
  }
  double x = 0.0;
  int used = 0;
  for (std::size_t b = 0; b < rows; ++b) {
    double row_total = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) row_total += t[b * cells + j];
    if (!(row_total > 0.0)) continue;
    ++used;
    double sum = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double d = column[j] * row_total - total * t[b * cells + j];
      if (cells <= 64) {
        sum += d * d * (column[j] > 0.0 ? 1.0 / column[j] : 0.0);
      } else if (column[j] > 0.0) {
        sum += d * d / column[j];
      }
    }
    x += sum / row_total;
  }
  return solver_chisq(x / total, (used - 1) * (columns - 1));
}

TEST(ChisqLogP, EveryShapeGivesTheRowByRowStatisticBitForBit) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (std::int32_t cells : {2, 3, 4, 5, 6, 7, 8, 10, 11, 64, 65, 70}) {
    for (std::int32_t rows = 2; rows <= 13; ++rows) {
      std::vector<double> t(static_cast<std::size_t>(rows * cells));
      // Tenths and empty cells, so that sums depend on their order.
      for (double& v : t) v = next() % 5 == 0 ? 0.0 : 0.1 * static_cast<double>(next() % 97 + 1);
      const double got = chisq(t, cells);
      const double want = row_by_row_log_p(t, cells);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
          << rows << " x " << cells << ": " << got << " against " << want;
    }
  }
}

TEST(ChisqLogP, ScratchHoldsColumnTotals) {
  const std::vector<double> t = {1, 2, 3, 4, 5, 6};
  double scratch[3] = {};
  chisq_log_p(t.data(), 3, 2, scratch, {});
  EXPECT_EQ(scratch[0], 5.0);
  EXPECT_EQ(scratch[1], 7.0);
  EXPECT_EQ(scratch[2], 9.0);
}

TEST(ChisqLogP, BadShapesWriteNothing) {
  const std::vector<double> t = {10, 0, 0, 10};
  double scratch[2] = {-1, -1};
  EXPECT_TRUE(is_missing(chisq_log_p(t.data(), 0, 2, scratch, {})));
  EXPECT_TRUE(is_missing(chisq_log_p(t.data(), 2, 0, scratch, {})));
  EXPECT_TRUE(is_missing(chisq_log_p(t.data(), -3, 2, scratch, {})));
  EXPECT_TRUE(is_missing(chisq_log_p(nullptr, 2, 2, scratch, {})));
  EXPECT_TRUE(is_missing(chisq_log_p(t.data(), 2, 2, nullptr, {})));
  EXPECT_EQ(scratch[0], -1.0);
  EXPECT_EQ(scratch[1], -1.0);
}

// ---------------------------------------------------------------- F test

// A moment row of n observations of weight w at the given values.
std::vector<double> moments(double w, std::initializer_list<double> ys) {
  double s = 0, q = 0;
  for (double y : ys) {
    s += w * y;
    q += w * y * y;
  }
  return {w * static_cast<double>(ys.size()), s, q, static_cast<double>(ys.size())};
}

std::vector<double> rows(std::initializer_list<std::vector<double>> list) {
  std::vector<double> out;
  for (const auto& r : list) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(FtestLogP, TableOfCases) {
  // Weights 5 and 5, means 0 and 2, within sum of squares 4 + 4 = 8:
  // between 10, F = 10 x 8 / (8 x 1) = 10 on (1, 8).
  const auto two = rows({moments(1, {-1, 1, -1, 1, 0}), moments(1, {1, 3, 1, 3, 2})});
  // Rows of weight 0.5: W = 1 while the counts give N = 7; within 1,
  // between 1, so with counts F = 1 x 5 / 1 on (1, 5), and by weight
  // N - k = -1.
  const std::vector<double> halves = {0.5, 0, 0.5, 3, 0.5, 1, 2.5, 4};
  struct Case {
    const char* what;
    std::vector<double> table;
    std::uint8_t count_flag;
    double expected;
  };
  const Case cases[] = {
      {"two branches, F = 10 on (1, 8)", two, 0, solver_f(10.0, 1.0, 8.0)},
      {"counts in place of weights", halves, 1, solver_f(5.0, 1.0, 5.0)},
      {"weights below the branch count", halves, 0, kMissing},
      {"a branch without weight", rows({moments(1, {1, 2}), {0, 0, 0, 0}}), 0, kMissing},
      {"a branch of negative weight", rows({moments(1, {1, 2}), {-1, 0, 0, 1}}), 0, kMissing},
      {"no spread within the branches", rows({moments(1, {1, 1}), moments(1, {3, 3})}), 0,
       kMissing},
      {"one branch", moments(1, {1, 2, 4}), 0, kMissing},
      {"a cell that is not a number", rows({moments(1, {1, 2}), {2, kNaN, 5, 2}}), 0, kMissing},
  };
  for (const Case& c : cases) {
    const double got = ftest(c.table, c.count_flag);
    if (is_missing(c.expected)) {
      EXPECT_TRUE(is_missing(got)) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

TEST(FtestLogP, DenominatorFreedomAtTheSolversBound) {
  // N - k of exactly 2^-10 is refused; 2^-9 is tested.
  const auto table = [](double extra) {
    return std::vector<double>{1, 0, 1, 1, 1 + extra, 1 + extra, 1 + extra + 1, 1};
  };
  EXPECT_TRUE(is_missing(ftest(table(std::ldexp(1.0, -10)), 0)));
  EXPECT_FALSE(is_missing(ftest(table(std::ldexp(1.0, -9)), 0)));
}

TEST(FtestLogP, ScratchHoldsTheTotalRow) {
  const auto t = rows({moments(1, {-1, 1}), moments(2, {3, 5})});
  double scratch[4] = {};
  ftest_log_p(t.data(), 4, 2, scratch, {}, 0);
  EXPECT_EQ(scratch[0], 6.0);
  EXPECT_EQ(scratch[1], 16.0);
  EXPECT_EQ(scratch[2], 2.0 + 68.0);
  EXPECT_EQ(scratch[3], 4.0);
}

// ---------------------------------------------------------------- Bonferroni

TEST(Bonferroni, ThePublishedExamples) {
  const std::vector<double> three = {10, 0, 0, 10, 3, 4};
  const double plain = chisq(three, 2);
  // Nominal, 3 levels into 2 value branches, the missing values in a third
  // of their own: S(3, 2) = 3.
  EXPECT_NEAR(chisq(three, 2, {1, 3, 1, 0}) - plain, std::log(3.0), 1e-12);
  // Ordinal, 3 levels into 2 branches, the missing values joined: c = 4,
  // r = 2, m = (1 + 2 x 2) / 3 x C(3, 1) = 5.
  const std::vector<double> two = {10, 0, 0, 10};
  EXPECT_NEAR(chisq(two, 2, {1, 3, 0, 1}) - chisq(two, 2), std::log(5.0), 1e-12);
  const auto f = rows({moments(1, {-1, 1, 0}), moments(1, {2, 4, 3})});
  EXPECT_NEAR(ftest(f, 0, {1, 3, 0, 1}) - ftest(f, 0), std::log(5.0), 1e-12);
  // Flag 0 adds nothing, whatever the other arguments say.
  EXPECT_EQ(chisq(three, 2, {0, 3, 1, 0}), plain);
  // A missing result stays missing.
  EXPECT_TRUE(is_missing(chisq({1, 2, 2, 4}, 2, {1, 3, 1, 0})));
  EXPECT_TRUE(is_missing(ftest(rows({moments(1, {1, 1}), moments(1, {3, 3})}), 0, {1, 5, 0, 1})));
}

TEST(Bonferroni, FewerCategoriesThanGroupsLeaveThePValue) {
  // c < r (two categories into five groups), r = 0 (one branch, the missing
  // values on their own) and a negative level count: no adjustment.
  EXPECT_EQ(bonferroni_log_multiplier({1, 1, 1, 1}, 5), 0.0);
  EXPECT_EQ(bonferroni_log_multiplier({1, 1, 0, 1}, 5), 0.0);
  EXPECT_EQ(bonferroni_log_multiplier({1, 4, 1, 0}, 1), 0.0);
  EXPECT_EQ(bonferroni_log_multiplier({1, -7, 1, 1}, 2), 0.0);
  EXPECT_EQ(bonferroni_log_multiplier({1, 4, 1, 1}, 0), 0.0);
  // One group, or as many groups as categories: one way.
  EXPECT_EQ(bonferroni_log_multiplier({1, 9, 1, 1}, 1), 0.0);
  EXPECT_EQ(bonferroni_log_multiplier({1, 9, 1, 0}, 10), 0.0);
  EXPECT_EQ(bonferroni_log_multiplier({1, 9, 0, 0}, 10), 0.0);
  // The levels already exclude those set aside: c = n + 1 when joined, n
  // otherwise.
  EXPECT_NEAR(bonferroni_log_multiplier({1, 3, 1, 1}, 2), std::log(7.0), 1e-13);  // S(4, 2)
  EXPECT_NEAR(bonferroni_log_multiplier({1, 3, 1, 0}, 3), std::log(3.0), 1e-13);  // S(3, 2)
}

// Unsigned integers of any size, little-endian in 32-bit limbs: enough to
// count partitions exactly.
struct Big {
  std::vector<std::uint32_t> limbs;

  static Big of(std::uint32_t v) { return Big{{v}}; }
  Big times(std::uint32_t k) const {
    Big out;
    std::uint64_t carry = 0;
    for (std::uint32_t l : limbs) {
      const std::uint64_t p = static_cast<std::uint64_t>(l) * k + carry;
      out.limbs.push_back(static_cast<std::uint32_t>(p));
      carry = p >> 32;
    }
    if (carry != 0) out.limbs.push_back(static_cast<std::uint32_t>(carry));
    return out;
  }
  Big plus(const Big& o) const {
    Big out;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < std::max(limbs.size(), o.limbs.size()); ++i) {
      const std::uint64_t a = i < limbs.size() ? limbs[i] : 0;
      const std::uint64_t b = i < o.limbs.size() ? o.limbs[i] : 0;
      const std::uint64_t s = a + b + carry;
      out.limbs.push_back(static_cast<std::uint32_t>(s));
      carry = s >> 32;
    }
    if (carry != 0) out.limbs.push_back(static_cast<std::uint32_t>(carry));
    return out;
  }
  // The natural logarithm from the top three limbs (relative error ~1e-19).
  double log() const {
    std::size_t n = limbs.size();
    while (n > 1 && limbs[n - 1] == 0) --n;
    long double top = 0;
    const std::size_t first = n >= 3 ? n - 3 : 0;
    for (std::size_t i = n; i-- > first;) top = top * 4294967296.0L + limbs[i];
    return static_cast<double>(std::log(top) +
                               static_cast<long double>(first) * 32.0L * std::log(2.0L));
  }
};

// S(c, r) for c up to `most` and r up to `groups`, by S(k, j) = j S(k-1, j)
// + S(k-1, j-1).
std::vector<std::vector<Big>> stirling_table(int most, int groups) {
  std::vector<std::vector<Big>> s(most + 1, std::vector<Big>(groups + 1, Big::of(0)));
  s[0][0] = Big::of(1);
  for (int k = 1; k <= most; ++k) {
    for (int j = 1; j <= std::min(k, groups); ++j) {
      s[k][j] = s[k - 1][j].times(static_cast<std::uint32_t>(j)).plus(s[k - 1][j - 1]);
    }
  }
  return s;
}

TEST(Bonferroni, NominalMultiplierIsTheExactPartitionCount) {
  // Both sides of the switch between the recurrence and the series (for
  // r = 50 it lies near c = 228), and the points where the alternating sum
  // in doubles fails: S(20, 20), S(30, 30), S(40, 40) = 1, S(50, 50) = 1,
  // S(256, 16).
  const int most = 320;
  const auto s = stirling_table(most, 50);
  for (int r = 2; r <= 50; ++r) {
    for (int c = r; c <= most; c += (c < r + 12 ? 1 : 7)) {
      const double exact = s[c][r].log();
      EXPECT_NEAR(log_stirling_partitions(c, r), exact, 1e-13 * std::max(1.0, exact))
          << "S(" << c << ", " << r << ")";
    }
  }
  EXPECT_EQ(log_stirling_partitions(40, 40), 0.0);
  EXPECT_EQ(log_stirling_partitions(50, 50), 0.0);
  const auto wide = stirling_table(256, 16);
  EXPECT_NEAR(log_stirling_partitions(256, 16), wide[256][16].log(), 1e-12 * 700);
  // Through the multiplier: n = 29 levels and the missing values joined
  // into 30 branches is S(30, 30) = 1.
  EXPECT_EQ(bonferroni_log_multiplier({1, 29, 1, 1}, 30), 0.0);
}

TEST(Bonferroni, OrderedMultiplierIsTheExactGroupingCount) {
  // The ordered count with a floating category: the float alone as one
  // group, C(c-2, r-2) ways, or joined to one of the r groups of the c - 1
  // ordered categories, r C(c-2, r-1) ways.
  const int most = 300;
  std::vector<std::vector<Big>> choose(most + 1, std::vector<Big>(most + 1, Big::of(0)));
  for (int n = 0; n <= most; ++n) {
    choose[n][0] = Big::of(1);
    for (int k = 1; k <= n; ++k) choose[n][k] = choose[n - 1][k - 1].plus(choose[n - 1][k]);
  }
  for (int r = 2; r <= 50; ++r) {
    for (int c = r; c <= most; c += (c < r + 10 ? 1 : 11)) {
      const Big m = choose[c - 2][r - 2].plus(choose[c - 2][r - 1].times(static_cast<std::uint32_t>(r)));
      const double exact = m.log();
      EXPECT_NEAR(log_ordered_groupings(c, r), exact, 1e-13 * std::max(1.0, exact))
          << "c " << c << " r " << r;
    }
  }
}

TEST(Bonferroni, FiniteForEveryLevelCount) {
  // 65,535 levels and 2^31 - 1 bins into up to 50 groups, both forms; for a
  // large c the partition count is r^c / r! to the last digit.
  const std::int32_t counts[] = {65535, 1000000, std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t n : counts) {
    for (std::int32_t b : {2, 3, 17, 50}) {
      for (std::uint8_t joined : {0, 1}) {
        for (std::uint8_t nominal : {0, 1}) {
          const double v = bonferroni_log_multiplier({1, n, nominal, joined}, b);
          EXPECT_TRUE(std::isfinite(v)) << n << " " << b;
          EXPECT_GE(v, 0.0);
        }
      }
      const long double c = static_cast<long double>(n) + 1;
      const long double r = b;
      const long double stirling = c * std::log(r) - std::lgamma(r + 1);
      EXPECT_NEAR(bonferroni_log_multiplier({1, n, 1, 1}, b), static_cast<double>(stirling),
                  1e-15 * static_cast<double>(stirling) + 1e-12);
      // (r - 1 + r (c - r)) / (c - 1) C(c - 1, r - 1), the binomial as a
      // sum of logarithms in long double.
      long double ordered = std::log((r - 1 + r * (c - r)) / (c - 1));
      for (int i = 1; i < b; ++i) ordered += std::log((c - r + i) / static_cast<long double>(i));
      EXPECT_NEAR(bonferroni_log_multiplier({1, n, 0, 1}, b), static_cast<double>(ordered),
                  1e-13 * static_cast<double>(ordered));
    }
  }
  // 256 groups are still counted; more take no adjustment.
  for (std::int64_t c : {300, 1000, 2000}) {
    EXPECT_TRUE(std::isfinite(log_stirling_partitions(c, 256))) << c;
    EXPECT_GT(log_stirling_partitions(c, 256), 0.0) << c;
  }
  EXPECT_EQ(bonferroni_log_multiplier({1, 5000, 1, 1}, 257), 0.0);
}

}  // namespace
}  // namespace gx
