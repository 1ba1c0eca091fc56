// The rows of cross-validation and the candidate prune values: the row
// statistics against numpy (tools/cv_stats_fixture.py), folds without
// values, the candidate grids and their refusals, and the critical values
// of a weakest-link sequence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "prune/cv_rows.h"
#include "prune/status_ids.h"
#include "tests/support/malloc_pool.h"

namespace prune_test {
namespace {

struct StatsCase {
  std::int32_t folds = 0;
  std::vector<double> fold_values;  // leaves, ase, misc per fold
  std::vector<double> leaves, ase, misc;
};

std::vector<double> read_numbers(std::istringstream& words) {
  std::vector<double> out;
  for (double v; words >> v;) out.push_back(v);
  return out;
}

std::vector<StatsCase> read_stats_fixture() {
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/prune/data/cv_stats.txt");
  EXPECT_TRUE(in.good());
  std::vector<StatsCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "case") {
      cases.emplace_back();
      words >> cases.back().folds;
    } else if (kind == "fold") {
      for (double v : read_numbers(words)) cases.back().fold_values.push_back(v);
    } else if (kind == "leaves") {
      cases.back().leaves = read_numbers(words);
    } else if (kind == "ase") {
      cases.back().ase = read_numbers(words);
    } else if (kind == "misc") {
      cases.back().misc = read_numbers(words);
    }
  }
  return cases;
}

void expect_close(double actual, double expected, const char* what, std::size_t k) {
  EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << what << " " << k;
}

TEST(CvRows, StatisticsMatchNumpy) {
  const std::vector<StatsCase> cases = read_stats_fixture();
  ASSERT_EQ(cases.size(), 4u);
  for (const StatsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "folds " << c.folds);
    ASSERT_EQ(c.fold_values.size(), 3u * c.folds);
    std::vector<double> row(gx::cv_row_width(c.folds), 0.0);
    std::copy(c.fold_values.begin(), c.fold_values.end(), row.begin() + gx::kCvFixedColumns);
    std::vector<double> scratch(c.folds);
    gx::fill_row_statistics(row.data(), c.folds, scratch.data());
    // Leaves: floor, median, std, upper, lower, max, min in columns 4 to 10.
    ASSERT_EQ(c.leaves.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) expect_close(row[4 + k], c.leaves[k], "leaves", k);
    ASSERT_EQ(c.ase.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) expect_close(row[11 + k], c.ase[k], "ase", k);
    ASSERT_EQ(c.misc.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) expect_close(row[18 + k], c.misc[k], "misc", k);
    // The per-fold columns stay as they were.
    EXPECT_TRUE(std::equal(c.fold_values.begin(), c.fold_values.end(),
                           row.begin() + gx::kCvFixedColumns));
  }
}

// Folds without values (missing) are left out; with none left the
// statistics are missing.
TEST(CvRows, FoldsWithoutValuesAreLeftOut) {
  const double m = gx::kMissing;
  std::vector<double> row(gx::cv_row_width(4), 0.0);
  const double folds[] = {3, 0.2, 0.1, 5, m, m, 4, 0.4, 0.3, 6, m, m};
  std::copy(std::begin(folds), std::end(folds), row.begin() + gx::kCvFixedColumns);
  std::vector<double> scratch(4);
  gx::fill_row_statistics(row.data(), 4, scratch.data());
  EXPECT_EQ(row[gx::CV_COL_LEAVES_FLOOR], 4.0);   // median of 3, 4, 5, 6 is 4.5
  EXPECT_EQ(row[gx::CV_COL_LEAVES_MEDIAN], 4.5);
  EXPECT_NEAR(row[gx::CV_COL_ASE], 0.3, 1e-15);
  EXPECT_NEAR(row[gx::CV_COL_ASE + 2], 0.1, 1e-15);
  EXPECT_EQ(row[gx::CV_COL_ASE + 5], 0.4);
  EXPECT_EQ(row[gx::CV_COL_ASE + 6], 0.2);
  EXPECT_NEAR(row[gx::CV_COL_MISC], 0.2, 1e-15);

  const double none[] = {2, m, m, 2, m, m, 2, m, m, 2, m, m};
  std::copy(std::begin(none), std::end(none), row.begin() + gx::kCvFixedColumns);
  gx::fill_row_statistics(row.data(), 4, scratch.data());
  EXPECT_EQ(row[gx::CV_COL_LEAVES_FLOOR], 2.0);
  EXPECT_EQ(row[gx::CV_COL_LEAVES_STD], 0.0);
  for (std::int32_t k = gx::CV_COL_ASE; k < gx::kCvFixedColumns; ++k) {
    EXPECT_TRUE(gx::is_missing(row[k])) << k;
  }
}

// ---- candidate grids ----

struct GridCase {
  const char* what;
  CrossValidationItem item;
  GxStatus status;
  std::int32_t count;
  double last;  // the last candidate
};

TEST(CvRows, CandidateGrids) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  const GridCase cases[] = {
      {"0.1 to 0.5 by 0.1", {0.1, 0.5, 0.1, 0, 0}, GX_OK, 5, 0.5},
      {"0.1 to 0.5 by 0.15", {0.1, 0.5, 0.15, 0, 0}, GX_OK, 4, 0.55},
      {"0.1 to 0.5 in 4 steps", {0.1, 0.5, 0.0, 4, 0}, GX_OK, 5, 0.5},
      {"downwards", {0.5, 0.1, -0.1, 0, 0}, GX_OK, 5, 0.1},
      {"one value", {0.3, 0.3, 0.1, 0, 0}, GX_OK, 1, 0.3},
      {"1000 values", {0.0, 999.0, 1.0, 0, 0}, GX_OK, 1000, 999.0},
      {"no step", {0.1, 0.5, 0.0, 0, 0}, gx::ST_CV_NO_STEP, 0, 0},
      {"step away from last", {0.1, 0.5, -0.1, 0, 0}, gx::ST_CV_STEP_SIGN, 0, 0},
      {"negative step count", {0.1, 0.5, 0.1, -2, 0}, gx::ST_CV_NEGATIVE_STEPS, 0, 0},
      {"tiny step", {0.0, 1.0, 1e-300, 0, 0}, gx::ST_CV_TOO_MANY_CANDIDATES, 0, 0},
      {"1001 values", {0.0, 1000.0, 1.0, 0, 0}, gx::ST_CV_TOO_MANY_CANDIDATES, 0, 0},
      {"step count 1000", {0.0, 1.0, 0.0, 1000, 0}, gx::ST_CV_TOO_MANY_CANDIDATES, 0, 0},
      {"NaN first", {nan, 1.0, 0.1, 0, 0}, gx::ST_CV_ITEM_NOT_FINITE, 0, 0},
      {"NaN step", {0.0, 1.0, nan, 0, 0}, gx::ST_CV_ITEM_NOT_FINITE, 0, 0},
      {"infinite last", {0.0, inf, 0.1, 0, 0}, gx::ST_CV_ITEM_NOT_FINITE, 0, 0},
      {"range beyond doubles", {-1.7e308, 1.7e308, 1e308, 0, 0}, gx::ST_CV_ITEM_NOT_FINITE, 0, 0},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.what);
    gx::CandidateGrid grid{};
    ASSERT_EQ(gx::candidate_grid(c.item, &grid), c.status);
    if (c.status != GX_OK) continue;
    ASSERT_EQ(grid.count, c.count);
    EXPECT_EQ(grid.first, c.item.first);
    const double last = grid.first + (grid.count - 1) * grid.step;
    EXPECT_NEAR(last, c.last, 1e-8);
    if (c.item.step_count > 0) {
      for (std::int32_t j = 1; j < grid.count; ++j) {
        EXPECT_NEAR(grid.step, (c.item.last - c.item.first) / c.item.step_count, 1e-15);
      }
    }
  }
}

// ---- critical values ----

TEST(CvRows, CriticalValuesOfASequence) {
  // Errors rise as leaves go: from 8 leaves (0.10) to 1 leaf (0.50).
  double errors[] = {0.10, gx::kMissing, 0.12, 0.13, 0.20, 0.50};
  std::int32_t leaves[] = {8, 7, 6, 4, 2, 1};
  const std::int32_t kept = gx::drop_missing_entries(errors, leaves, 6);
  ASSERT_EQ(kept, 5);
  EXPECT_EQ(leaves[1], 6);
  std::vector<double> b(kept + 1);
  const std::int32_t n = gx::critical_values(errors, leaves, kept, b.data());
  // From 8 leaves: w to 6 is 0.01, to 4 is 0.0075, to 2 is 0.01667, to 1
  // 0.0571: the smallest is 0.0075 (to 4 leaves); from 4: to 2 is 0.035, to
  // 1 is 0.1233; from 2: to 1 is 0.3.
  ASSERT_EQ(n, 4);
  EXPECT_EQ(b[0], 0.0);
  EXPECT_NEAR(b[1], 0.03 / 4, 1e-15);
  EXPECT_NEAR(b[2], 0.07 / 2, 1e-15);
  EXPECT_NEAR(b[3], 0.30, 1e-15);
  gx::candidates_from_critical_values(b.data(), n);
  EXPECT_EQ(b[0], 0.0);
  EXPECT_NEAR(b[1], std::sqrt(0.0075 * 0.035), 1e-15);
  EXPECT_NEAR(b[2], std::sqrt(0.035 * 0.30), 1e-15);
  EXPECT_NEAR(b[3], 3000.0, 1e-9);
}

// A single leaf, or an error that stays the same down to the root, gives
// the one candidate 0.
TEST(CvRows, AFlatSequenceGivesTheCandidateZero) {
  struct Case {
    std::vector<double> errors;
    std::vector<std::int32_t> leaves;
  };
  const Case cases[] = {{{0.3}, {1}}, {{0.2, 0.2, 0.2}, {5, 3, 1}}};
  for (const Case& c : cases) {
    std::vector<double> b(c.errors.size() + 1);
    const auto length = static_cast<std::int32_t>(c.errors.size());
    const std::int32_t n = gx::critical_values(c.errors.data(), c.leaves.data(), length, b.data());
    ASSERT_EQ(n, 1);
    gx::candidates_from_critical_values(b.data(), n);
    EXPECT_EQ(b[0], 0.0);
  }
}

// The summary that lets the search pass over blocks of entries gives the
// plain search's values to the last bit: long sequences of rising errors
// (with noise), of errors in any order, with repeated and rising leaf
// counts, NaNs, and errors of few values (ties of w).
TEST(CvRows, CriticalValuesWithASummaryAreThoseOfThePlainSearch) {
  test_support::MallocPool pool;
  enum Kind { kRising, kAnyOrder, kOddLeaves, kFewValues, kNearLine };
  for (const Kind kind : {kRising, kAnyOrder, kOddLeaves, kFewValues, kNearLine}) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", seed " << seed);
      std::mt19937_64 rng(seed);
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      // The last seeds' sequences span groups of blocks too.
      const std::int32_t length = (seed > 4 ? 9000 : 500) + static_cast<std::int32_t>(rng() % 3000);
      std::vector<double> errors(length);
      std::vector<std::int32_t> leaves(length);
      double error = 0.01;
      std::int32_t count = 2 * length + 5;
      for (std::int32_t i = 0; i < length; ++i) {
        error += kind == kRising ? 1e-4 * unit(rng) * (1.0 + i / 100.0) : 0.0;
        errors[i] = kind == kRising      ? error * (1.0 + 1e-3 * (unit(rng) - 0.5))
                    : kind == kFewValues ? 0.25 * static_cast<double>(rng() % 5 + i / 400)
                    : kind == kNearLine  ? 0.01 + 1e-3 * i * (1.0 + 1e-11 * unit(rng))
                                         : unit(rng);
        count -= kind == kNearLine ? 1 : 1 + static_cast<std::int32_t>(rng() % 2);
        leaves[i] = count;
        if (kind == kOddLeaves && rng() % 10 == 0) {
          leaves[i] = rng() % 2 == 0 && i > 0 ? leaves[i - 1] : count + 7;
          if (rng() % 3 == 0) errors[i] = std::nan("");
        }
      }
      std::vector<double> plain(length + 1), summarised(length + 1);
      const std::int32_t n = gx::critical_values(errors.data(), leaves.data(), length, plain.data());
      const std::int32_t m =
          gx::critical_values(errors.data(), leaves.data(), length, summarised.data(), &pool.table);
      ASSERT_EQ(m, n);
      EXPECT_GT(n, kind == kRising ? 10 : 1);
      for (std::int32_t j = 0; j < n; ++j) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(summarised[j]), std::bit_cast<std::uint64_t>(plain[j])) << j;
      }
    }
  }
}

}  // namespace
}  // namespace prune_test
