// Impurity and error kernels: hand-computed tables, the row-sum rules, and
// entropy/Gini against scikit-learn's tree impurities (fixture).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "frame/util/kernel_calls.h"
#include "frame/util/missing.h"
#include "tree/impurity.h"

namespace {

using gx::is_missing;
using gx::kMissing;

// ---- class kernels ----

struct EntropyCase {
  std::vector<double> table;
  std::int32_t cells;
  double expected;
};

TEST(Entropy, HandTable) {
  const std::vector<EntropyCase> cases = {
      {{5, 5}, 2, 1.0},
      {{1, 1, 2}, 3, 1.5},
      {{8, 0}, 2, 0.0},
      {{0.25, 0.25}, 2, 1.0},  // weights have no unit
      {{0.0, 0.0}, 2, 0.0},    // no weight
      {{3, 3, 0, 0}, 4, 1.0},
      {{2, 2, 2, 2}, 4, 2.0},
  };
  for (const auto& c : cases) {
    double total = -1;
    const double got = gx::count_table_entropy(c.table.data(), nullptr, c.cells, 1, &total, 0.0);
    EXPECT_EQ(got, c.expected) << "table of " << c.table.size();
    double sum = 0;
    for (double v : c.table) sum += v;
    EXPECT_EQ(total, sum);
  }
}

TEST(Entropy, MatchesScipyBase2) {
  // scipy.stats.entropy([3, 1, 4], base=2)
  const double table[] = {3, 1, 4};
  const double got = gx::count_table_entropy(table, nullptr, 3, 1, nullptr, 8.0);
  EXPECT_NEAR(got, 1.4056390622295665, 1.4056390622295665 * 1e-15);
}

TEST(Entropy, ColumnSumsOverRows) {
  // Two rows whose column sums are {5, 5}.
  const double table[] = {2, 4, 3, 1};
  EXPECT_EQ(gx::count_table_entropy(table, nullptr, 2, 2, nullptr, 10.0), 1.0);
  // C below 1 gives 0; given total used when out total is null.
  EXPECT_EQ(gx::count_table_entropy(table, nullptr, 0, 2, nullptr, 10.0), 0.0);
  EXPECT_EQ(gx::count_table_entropy(table, nullptr, 2, 2, nullptr, 0.0), 0.0);
}

TEST(Entropy, InlineLogAgreesWithHelper) {
  const double values[] = {1.0,    0.5,   0.25,  0.375, 3.0, 1e-300, 0x1p-1060, 0x1.8p-1060,
                           0x1p-3, 1e300, 0.999, 7.0,   1024};
  for (double x : values) {
    EXPECT_EQ(gx::impurity_detail::log2_exact_inline(x), gx::log2_exact(x)) << x;
  }
  EXPECT_EQ(gx::impurity_detail::log2_exact_inline(8.0), 3.0);
  EXPECT_EQ(gx::impurity_detail::log2_exact_inline(0x1p-1060), -1060.0);
}

TEST(Gini, HandTable) {
  struct Case {
    std::vector<double> table;
    std::int32_t cells;
    double expected;
  };
  const std::vector<Case> cases = {
      {{3, 1, 4}, 3, 0.59375},
      {{5, 5}, 2, 0.5},
      {{3}, 1, 0.0},
      {{0.25, 0.25}, 2, 0.5},
      {{0.0, 0.0}, 2, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gx::count_table_gini(c.table.data(), nullptr, c.cells, 1, nullptr,
                                   [&] {
                                     double s = 0;
                                     for (double v : c.table) s += v;
                                     return s;
                                   }()),
              c.expected);
  }
  const double t[] = {3, 1, 4};
  // C below 1 with a positive total gives 1.
  EXPECT_EQ(gx::count_table_gini(t, nullptr, 0, 1, nullptr, 8.0), 1.0);
  // Computed total is stored; a computed total of 0 gives 0.
  double total = 0;
  EXPECT_EQ(gx::count_table_gini(t, nullptr, 3, 1, &total, 100.0), 0.59375);
  EXPECT_EQ(total, 8.0);
  EXPECT_EQ(gx::count_table_gini(t, nullptr, 0, 1, &total, 100.0), 0.0);
  EXPECT_EQ(total, 0.0);
}

TEST(PredictedClass, FirstLargestAndGivenLevel) {
  const double t[] = {2, 7, 7};
  double best = -1, rest = -1;
  EXPECT_EQ(gx::predicted_class(t, 1, 3, &best, &rest, -1), 1);
  EXPECT_EQ(best, 7);
  EXPECT_EQ(rest, 9);
  EXPECT_EQ(gx::predicted_class(t, 1, 3, &best, &rest, 2), 2);
  EXPECT_EQ(best, 7);
  EXPECT_EQ(rest, 9);
  // A level beyond the cells: best 0, rest everything.
  EXPECT_EQ(gx::predicted_class(t, 1, 3, &best, &rest, 5), 5);
  EXPECT_EQ(best, 0);
  EXPECT_EQ(rest, 16);
  const double zeros[] = {0, 0};
  EXPECT_EQ(gx::predicted_class(zeros, 1, 2, &best, &rest, -1), 0);
  EXPECT_EQ(best, 0);
  EXPECT_EQ(rest, 0);
  // Negative counts only: level 0, best 0, rest their sum.
  const double neg[] = {-1, -2};
  EXPECT_EQ(gx::predicted_class(neg, 1, 2, &best, &rest, -1), 0);
  EXPECT_EQ(best, 0);
  EXPECT_EQ(rest, -3);
  // C of 0: nothing read.
  EXPECT_EQ(gx::predicted_class(nullptr, 1, 0, &best, &rest, -1), 0);
  EXPECT_EQ(gx::predicted_class(nullptr, 1, 0, &best, &rest, 4), 4);
  // Column sums over two rows: {2, 7, 7} split over rows.
  const double two[] = {1, 7, 0, 1, 0, 7};
  EXPECT_EQ(gx::predicted_class(two, 2, 3, &best, &rest, -1), 1);
  EXPECT_EQ(rest, 9);
}

TEST(Misclassification, Table) {
  const double t[] = {2, 7, 7};
  double total = 0;
  EXPECT_EQ(gx::count_table_misclassification(t, nullptr, 3, 1, &total, 0, -1), 9.0 / 16);
  EXPECT_EQ(total, 16);
  EXPECT_EQ(gx::count_table_misclassification(t, nullptr, 3, 1, nullptr, 0, 0), 14.0 / 16);
  const double zeros[] = {0, 0, 0};
  EXPECT_EQ(gx::count_table_misclassification(zeros, nullptr, 3, 1, &total, 0, -1), 0.0);
}

TEST(ClassAse, WithoutComparedEqualsGiniOverC) {
  const double t[] = {3, 1, 4};
  double w = 0;
  EXPECT_DOUBLE_EQ(gx::leaf_class_ase(t, nullptr, 3, 1, &w), 0.59375 / 3);
  EXPECT_EQ(w, 8);
  EXPECT_DOUBLE_EQ(gx::leaf_class_ase(t, t, 3, 1, nullptr), 0.59375 / 3);
  EXPECT_DOUBLE_EQ(gx::leaf_class_rss(t, nullptr, 3, 1, &w), 0.59375 * 8);
}

TEST(ClassAse, AgainstDirectSquaredError) {
  // Training proportions p = {0.75, 0.25}; compared rows: 2 of level 0,
  // 6 of level 1. Squared error per row of level m: sum p^2 - 2 p_m + 1.
  const double train[] = {3, 1};
  const double valid[] = {2, 6};
  const double p0 = 0.75, p1 = 0.25, sp = p0 * p0 + p1 * p1;
  const double e0 = sp - 2 * p0 + 1, e1 = sp - 2 * p1 + 1;
  const double rss = 2 * e0 + 6 * e1;
  double w = 0;
  EXPECT_DOUBLE_EQ(gx::leaf_class_rss(train, valid, 2, 1, &w), rss);
  EXPECT_EQ(w, 8);
  EXPECT_DOUBLE_EQ(gx::leaf_class_ase(train, valid, 2, 1, nullptr), rss / 8 / 2);
  // Zero training or compared total: 0, weight still written.
  const double zero[] = {0, 0};
  EXPECT_EQ(gx::leaf_class_ase(zero, valid, 2, 1, &w), 0.0);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(gx::leaf_class_rss(train, zero, 2, 1, &w), 0.0);
  EXPECT_EQ(w, 0);
}

// ---- interval kernels ----

TEST(NodeMeanVariance, MomentRows) {
  const double m[] = {2, 6, 20, 2};
  double w = 0, spread = 0;
  EXPECT_EQ(gx::node_mean_variance(m, 1, 4, &w, &spread, kMissing, 1), 3.0);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(spread, 1.0);
  EXPECT_EQ(gx::node_mean_variance(m, 1, 4, nullptr, &spread, 1.0, 1), 3.0);
  EXPECT_EQ(spread, 5.0);
  const double empty[] = {0, 0, 0, 0};
  EXPECT_TRUE(is_missing(gx::node_mean_variance(empty, 1, 4, &w, &spread, 1.0, 1)));
  EXPECT_TRUE(is_missing(spread));
  EXPECT_EQ(w, 0);
}

TEST(NodeMeanVariance, LevelRowsReadAsNumbers) {
  const double r[] = {1, 0, 1};
  double w = 0, spread = 0;
  EXPECT_EQ(gx::node_mean_variance(r, 1, 3, &w, &spread, kMissing, 0), 1.0);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(spread, 1.0);
  EXPECT_EQ(gx::leaf_interval_variance(r, nullptr, 3, 1, &w, 0, kMissing, 0), 1.0);
}

TEST(NodeMeanVariance, ShortMomentRowsReadNothingBeyond) {
  // C = 1 with the moment flag reads only the weight cell.
  const double r[] = {4};
  double w = 0, spread = 0;
  EXPECT_EQ(gx::node_mean_variance(r, 1, 1, &w, &spread, kMissing, 1), 0.0);
  EXPECT_EQ(w, 4);
}

TEST(IntervalAse, ReferenceChoice) {
  // Training: weight 2, mean 3. Compared: weight 4, values with S1 = 4 and
  // S2 = 10 (mean 1, variance 1.5).
  const double train[] = {2, 6, 20, 2};
  const double valid[] = {4, 4, 10, 4};
  double w = 0;
  // Against the training mean 3: 9 + 2.5 - 6 = 5.5.
  EXPECT_DOUBLE_EQ(gx::leaf_interval_ase(train, valid, 4, 1, &w, 0, kMissing, 1), 5.5);
  EXPECT_EQ(w, 4);
  EXPECT_DOUBLE_EQ(gx::leaf_interval_rss(train, valid, 4, 1, &w, 0, kMissing, 1), 22.0);
  // A given reference wins over the training mean.
  EXPECT_DOUBLE_EQ(gx::leaf_interval_ase(train, valid, 4, 1, nullptr, 0, 1.0, 1), 1.5);
  // Training weight 0: the compared rows' variance.
  const double none[] = {0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(gx::leaf_interval_ase(none, valid, 4, 1, nullptr, 0, kMissing, 1), 1.5);
  // Compared weight 0: missing, RSS too.
  EXPECT_TRUE(is_missing(gx::leaf_interval_ase(train, none, 4, 1, &w, 0, kMissing, 1)));
  EXPECT_EQ(w, 0);
  EXPECT_TRUE(is_missing(gx::leaf_interval_rss(train, none, 4, 1, &w, 0, kMissing, 1)));
  // Training alone (or passed as both): its variance, whatever the reference.
  EXPECT_EQ(gx::leaf_interval_ase(train, nullptr, 4, 1, nullptr, 0, 7.0, 1), 1.0);
  EXPECT_EQ(gx::leaf_interval_ase(train, train, 4, 1, nullptr, 0, 7.0, 1), 1.0);
}

// ---- sum_rows_metric ----

double sum_class(const double* p, const double* q, std::int32_t c, std::int32_t n,
                 double* out_total, double total, gx::ClassRowMetric metric,
                 std::int32_t* levels = nullptr, std::uint8_t use_given = 0,
                 const double* row_weights = nullptr, std::int32_t row_weight_count = 0) {
  return gx::sum_rows_metric(p, q, c, n, out_total, total, metric, nullptr, levels, nullptr,
                             use_given, row_weights, row_weight_count, 0, 0, nullptr);
}

TEST(SumRowsMetric, TotalsAndEmptyTables) {
  // A total below 1 is a total like any other (weights have no unit); a
  // total of 0 or less is missing.
  const double t[] = {0.4, 0.5};
  const double gini = 1.0 - (0.4 * 0.4 + 0.5 * 0.5) / (0.9 * 0.9);
  double total = -1;
  EXPECT_DOUBLE_EQ(sum_class(t, nullptr, 2, 1, &total, 0, gx::count_table_gini), gini);
  EXPECT_DOUBLE_EQ(total, 0.9);
  EXPECT_DOUBLE_EQ(sum_class(t, nullptr, 2, 1, nullptr, 0.9, gx::count_table_gini), gini);
  EXPECT_TRUE(is_missing(sum_class(t, nullptr, 2, 1, nullptr, 0.0, gx::count_table_gini)));
  EXPECT_TRUE(is_missing(sum_class(t, nullptr, 2, 1, nullptr, -1.0, gx::count_table_gini)));
  // n = 0: with a given total of 1 the result is 0; with out total the
  // computed total is 0 and the result missing.
  EXPECT_EQ(sum_class(t, nullptr, 2, 0, nullptr, 1.0, gx::count_table_gini), 0.0);
  EXPECT_TRUE(is_missing(sum_class(t, nullptr, 2, 0, &total, 1.0, gx::count_table_gini)));
  EXPECT_EQ(total, 0.0);
}

// Weights have no unit: a table scaled by any factor the model takes
// (every weight from 1e-150 up, sums up to 1e150) has the same entropy,
// Gini, misclassification rate and ASE, row by row and as weighted sums of
// rows, and an RSS scaled alike; tables lighter than 1 included.
TEST(SumRowsMetric, TheMeasuresHaveNoUnitOfWeight) {
  const double t[] = {3, 1, 0, 4, 2, 2};
  const double q[] = {1, 2, 1, 3, 0, 2};
  auto scaled = [](const double (&a)[6], double f) {
    std::vector<double> v(std::begin(a), std::end(a));
    for (double& x : v) x *= f;
    return v;
  };
  auto measures = [](const std::vector<double>& p, const std::vector<double>& c) {
    double total = 0.0;
    return std::vector<double>{
        gx::count_table_entropy(p.data(), nullptr, 2, 3, &total, 0.0),
        gx::count_table_gini(p.data(), nullptr, 2, 3, &total, 0.0),
        gx::count_table_misclassification(p.data(), nullptr, 2, 3, &total, 0.0, -1),
        gx::leaf_class_ase(p.data(), c.data(), 2, 3, nullptr),
        gx::leaf_class_rss(p.data(), c.data(), 2, 3, nullptr),
        sum_class(p.data(), nullptr, 2, 3, &total, 0.0, gx::count_table_gini),
        sum_class(p.data(), nullptr, 2, 3, &total, 0.0, gx::count_table_entropy),
        sum_class(p.data(), c.data(), 2, 3, &total, 0.0, gx::leaf_class_ase),
        sum_class(p.data(), c.data(), 2, 3, &total, 0.0, gx::leaf_class_rss),
    };
  };
  const std::vector<double> middle = measures(scaled(t, 1.0), scaled(q, 1.0));
  constexpr std::size_t kRss[] = {4, 8};
  for (const double f : {0.5, 0.1, 0.01, 1e-6, 1e-100, 1e-150, 1e100, 1e140}) {
    SCOPED_TRACE(f);
    const std::vector<double> got = measures(scaled(t, f), scaled(q, f));
    for (std::size_t i = 0; i < got.size(); ++i) {
      const bool rss = std::find(std::begin(kRss), std::end(kRss), i) != std::end(kRss);
      const double want = middle[i] * (rss ? f : 1.0);
      EXPECT_NEAR(got[i], want, 1e-14 * std::fabs(want)) << i;
    }
  }
}

TEST(SumRowsMetric, MomentRowsWithoutIntervalMetric) {
  const double t[] = {2, 6, 20, 2};
  double total = 123;
  const double got = gx::sum_rows_metric(t, nullptr, 4, 1, &total, 0, gx::count_table_gini,
                                         nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1, nullptr);
  EXPECT_TRUE(is_missing(got));
  EXPECT_EQ(total, 123);
  // No metric at all: nothing to compute.
  EXPECT_TRUE(is_missing(gx::sum_rows_metric(t, nullptr, 4, 1, &total, 0, nullptr, nullptr,
                                             nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr)));
  EXPECT_EQ(total, 123);
}

double missing_for_row_one(const double* row, const double*, std::int32_t, std::int32_t,
                           double*, double, std::int32_t, std::int32_t, void*) {
  return row[0] == 1.0 ? kMissing : 1.0;
}

TEST(SumRowsMetric, MissingRowMetricAddsNothing) {
  // Rows {1, 3} and {2, 2}: shares 0.5 each; the first row's metric is missing.
  const double t[] = {1, 3, 2, 2};
  EXPECT_EQ(sum_class(t, nullptr, 2, 2, nullptr, 8, missing_for_row_one), 0.5);
}

TEST(SumRowsMetric, WeightedGiniOfBranches) {
  // Branches {3, 1} and {0, 4}: Gini 0.375 and 0, weights 4 and 4.
  const double t[] = {3, 1, 0, 4};
  double total = 0;
  std::int32_t levels[2] = {-5, -5};
  EXPECT_DOUBLE_EQ(sum_class(t, nullptr, 2, 2, &total, 0, gx::count_table_gini, levels),
                   0.5 * 0.375);
  EXPECT_EQ(total, 8);
  EXPECT_EQ(levels[0], 0);
  EXPECT_EQ(levels[1], 1);
  // The same through a metric that sum_rows_metric does not know.
  auto gini_copy = [](const double* p, const double* q, std::int32_t c, std::int32_t n,
                      double* ot, double tot, std::int32_t l, std::int32_t a, void* u) {
    return gx::count_table_gini(p, q, c, n, ot, tot, l, a, u);
  };
  EXPECT_DOUBLE_EQ(sum_class(t, nullptr, 2, 2, nullptr, 8, +gini_copy), 0.5 * 0.375);
  // With one row weight of 1 it is the plain sum.
  const double one = 1.0;
  EXPECT_DOUBLE_EQ(sum_class(t, nullptr, 2, 2, nullptr, 8, gx::count_table_gini, nullptr, 0,
                             &one, 1),
                   0.375);
}

TEST(SumRowsMetric, GivenLevelsDriveMisclassification) {
  const double t[] = {3, 1, 0, 4};
  std::int32_t levels[2] = {1, 1};
  // Row 0 measured against level 1: 3/4 wrong; row 1 against level 1: 0.
  EXPECT_DOUBLE_EQ(
      sum_class(t, nullptr, 2, 2, nullptr, 8, gx::count_table_misclassification, levels, 1),
      0.5 * 0.75);
  EXPECT_EQ(levels[0], 1);
  // Use-given without an array: level -1 (the row's own largest).
  EXPECT_DOUBLE_EQ(
      sum_class(t, nullptr, 2, 2, nullptr, 8, gx::count_table_misclassification, nullptr, 1),
      0.5 * 0.25);
}

TEST(SumRowsMetric, ComparedTableGivesWeights) {
  // Training rows {3, 1} and {0, 4}; validation rows {1, 1} and {2, 0}.
  const double train[] = {3, 1, 0, 4};
  const double valid[] = {1, 1, 2, 0};
  double total = 0;
  const double got = sum_class(train, valid, 2, 2, &total, 0, gx::leaf_class_rss);
  EXPECT_EQ(total, 4);
  const double r0 = gx::leaf_class_rss(train, valid, 2, 1, nullptr);
  const double r1 = gx::leaf_class_rss(train + 2, valid + 2, 2, 1, nullptr);
  EXPECT_DOUBLE_EQ(got, 0.5 * r0 + 0.5 * r1);
}

TEST(SumRowsMetric, IntervalModeWritesMeans) {
  // Rows: weight 2 mean 3 variance 1; weight 0; weight 2 mean 1 variance 0.
  const double t[] = {2, 6, 20, 2, 0, 0, 0, 0, 2, 2, 2, 2};
  double means[3] = {-1, -1, -1};
  double total = 0;
  const double got =
      gx::sum_rows_metric(t, nullptr, 4, 3, &total, 0, nullptr, gx::leaf_interval_variance,
                          nullptr, means, 0, nullptr, 0, 0, 1, nullptr);
  EXPECT_EQ(total, 4);
  EXPECT_DOUBLE_EQ(got, 0.5 * 1.0);
  EXPECT_EQ(means[0], 3.0);
  EXPECT_TRUE(is_missing(means[1]));
  EXPECT_EQ(means[2], 1.0);
  // Given means: the ASE about the given mean.
  double given[3] = {0.0, 0.0, 1.0};
  // Compared rows are the same table: reference ignored, variance of each row.
  const double same = gx::sum_rows_metric(t, t, 4, 3, nullptr, 4, nullptr, gx::leaf_interval_ase,
                                          nullptr, given, 1, nullptr, 0, 0, 1, nullptr);
  EXPECT_DOUBLE_EQ(same, 0.5 * 1.0);
}

TEST(SumRowsMetric, IntervalMetricOverLevelRows) {
  // Numbered-level target: an interval metric over level-count rows, flag
  // clear. Rows {1, 0, 1} (mean 1, variance 1) and {0, 2, 0} (variance 0).
  const double t[] = {1, 0, 1, 0, 2, 0};
  double means[2] = {0, 0};
  double total = 0;
  const double got =
      gx::sum_rows_metric(t, nullptr, 3, 2, &total, 0, gx::count_table_gini,
                          gx::leaf_interval_variance, nullptr, means, 0, nullptr, 0, 0, 0, nullptr);
  EXPECT_EQ(total, 4);
  EXPECT_DOUBLE_EQ(got, 0.5);
  EXPECT_EQ(means[0], 1.0);
  EXPECT_EQ(means[1], 1.0);
}

// ---- peer check: scikit-learn tree impurities ----

struct ImpurityFixture {
  std::int32_t cells = 0;
  std::vector<double> counts;
  double gini = 0;
  double entropy = 0;
};

std::vector<ImpurityFixture> read_impurity_fixture() {
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/tree_measures/data/impurity.txt");
  std::vector<ImpurityFixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    ImpurityFixture f;
    s >> f.cells;
    f.counts.resize(static_cast<std::size_t>(f.cells));
    for (auto& v : f.counts) s >> v;
    s >> f.gini >> f.entropy;
    out.push_back(f);
  }
  return out;
}

TEST(ImpurityPeer, MatchesSklearnRootImpurity) {
  const auto cases = read_impurity_fixture();
  ASSERT_GE(cases.size(), 20u);
  for (const auto& f : cases) {
    double total = 0;
    const double g = gx::count_table_gini(f.counts.data(), nullptr, f.cells, 1, &total, 0);
    const double e = gx::count_table_entropy(f.counts.data(), nullptr, f.cells, 1, &total, 0);
    EXPECT_NEAR(g, f.gini, 1e-14) << "cells " << f.cells;
    EXPECT_NEAR(e, f.entropy, 1e-13 * (1 + f.entropy)) << "cells " << f.cells;
  }
}

}  // namespace

namespace {

// The one-pass row sums of the known kernels (taken when no row levels are
// written) agree with the row-by-row form that writes them.
TEST(SumRowsMetric, OnePassAgreesWithRowByRow) {
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>((state >> 16) % 9);
  };
  const gx::ClassRowMetric metrics[] = {gx::count_table_gini, gx::count_table_entropy,
                                        gx::leaf_class_rss, gx::leaf_class_ase};
  for (int round = 0; round < 200; ++round) {
    const std::int32_t c = 1 + round % 7;
    const std::int32_t n = round % 9;
    std::vector<double> p(static_cast<std::size_t>(c * n) + 1), q(p.size());
    for (double& v : p) v = next() * (round % 3 == 0 ? 0.25 : 1.0);
    for (double& v : q) v = next();
    const double weights[] = {0.5, 2.0};
    for (gx::ClassRowMetric metric : metrics) {
      for (int variant = 0; variant < 8; ++variant) {
        const double* compared = (variant & 1) ? q.data() : ((variant & 4) ? p.data() : nullptr);
        const bool with_total = (variant & 2) != 0;
        const double* w = variant == 7 ? weights : nullptr;
        std::vector<std::int32_t> levels(static_cast<std::size_t>(n) + 1, 0);
        double t1 = -1, t2 = -1;
        const double one_pass = gx::sum_rows_metric(
            p.data(), compared, c, n, with_total ? &t1 : nullptr, 3.0, metric, nullptr, nullptr,
            nullptr, 0, w, w ? 2 : 0, 0, 0, nullptr);
        const double by_row = gx::sum_rows_metric(
            p.data(), compared, c, n, with_total ? &t2 : nullptr, 3.0, metric, nullptr,
            levels.data(), nullptr, 0, w, w ? 2 : 0, 0, 0, nullptr);
        if (gx::is_missing(by_row)) {
          EXPECT_TRUE(gx::is_missing(one_pass)) << round << " " << variant;
        } else {
          EXPECT_NEAR(one_pass, by_row, 1e-13 * (1 + std::fabs(by_row)))
              << round << " " << variant;
        }
        EXPECT_NEAR(t1, t2, 1e-12);
      }
    }
  }
}

}  // namespace
