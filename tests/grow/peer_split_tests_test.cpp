// The chi-square and F tests, the two-row statistics of the level grouping
// and the Bonferroni multipliers against scipy's statistics and exact
// integer counts (tests/grow/data/split_tests.txt).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "grow/row_kernels.h"
#include "grow/split_tests.h"
#include "tests/grow/peer_fixture.h"

namespace gx {
namespace {

using grow_peer::near_relative;
using grow_peer::Record;

constexpr const char* kFile = "split_tests.txt";
constexpr double kRel = 1e-12;

// A group of (value, integer weight) pairs as a moment row: weight, weighted
// sum, weighted sum of squares, row count.
std::vector<double> moment_row(Record& r) {
  const std::int64_t n = r.count(1, 1000);
  std::vector<double> row = {0.0, 0.0, 0.0, static_cast<double>(n)};
  for (std::int64_t i = 0; i < n && r.ok(); ++i) {
    const double v = r.real();
    const double w = static_cast<double>(r.count(1, 1000));
    row[0] += w;
    row[1] += w * v;
    row[2] += w * v * v;
  }
  return row;
}

TEST(PeerSplitTests, ChisqLogPMatchesScipy) {
  for (Record& r : grow_peer::records(kFile, "chisq")) {
    const std::int64_t rows = r.count(1, 64);
    const std::int64_t cols = r.count(1, 64);
    const std::vector<double> table = r.reals(rows * cols);
    r.real();  // scipy's statistic: the log p-value below depends on it
    const double log_p = r.real();
    if (!r.done()) continue;
    std::vector<double> scratch(static_cast<std::size_t>(cols));
    const double got = chisq_log_p(table.data(), static_cast<std::int32_t>(cols),
                                   static_cast<std::int32_t>(rows), scratch.data(), {});
    EXPECT_TRUE(near_relative(got, log_p, kRel)) << r.where();
  }
}

TEST(PeerSplitTests, FtestLogPMatchesScipy) {
  for (Record& r : grow_peer::records(kFile, "ftest")) {
    const std::int64_t groups = r.count(2, 64);
    std::vector<double> table;
    for (std::int64_t g = 0; g < groups && r.ok(); ++g) {
      const std::vector<double> row = moment_row(r);
      table.insert(table.end(), row.begin(), row.end());
    }
    r.real();  // scipy's F
    const double log_p = r.real();
    if (!r.done()) continue;
    double scratch[4];
    const double got = ftest_log_p(table.data(), 4, static_cast<std::int32_t>(groups), scratch,
                                   {}, 0);
    EXPECT_TRUE(near_relative(got, log_p, kRel)) << r.where();
  }
}

// The level grouping's pair statistic (also the missing-value branch's
// distance and the ordered division's chi-square, which share its kernel) is
// the statistic of the two-row table.
TEST(PeerSplitTests, TwoRowChisqIsTheTablesStatistic) {
  for (Record& r : grow_peer::records(kFile, "tworow")) {
    const std::int64_t cols = r.count(1, 64);
    const std::vector<double> a = r.reals(cols);
    const std::vector<double> b = r.reals(cols);
    const double stat = r.real();
    if (!r.done()) continue;
    const double got = two_row_chisq(RowCells<>(a.data(), a.size()), RowCells<>(b.data(), b.size()));
    EXPECT_TRUE(near_relative(got, stat, kRel)) << r.where();
  }
}

// The grouping's two-group F takes the combined weight less one where the
// one-way F takes less two.
TEST(PeerSplitTests, TwoGroupFIsTheOneWayFScaled) {
  for (Record& r : grow_peer::records(kFile, "twogroup")) {
    const std::vector<double> a = moment_row(r);
    const std::vector<double> b = moment_row(r);
    const double f = r.real();
    const double g = static_cast<double>(r.count(3, 1000000));
    if (!r.done()) continue;
    const double got = two_group_f(RowCells<>(a.data(), 3), RowCells<>(b.data(), 3));
    EXPECT_TRUE(near_relative(got, f * (g - 1.0) / (g - 2.0), kRel)) << r.where();
  }
}

// ln m through the routine and through the split's arguments, with the
// missing values in a branch of their own (c levels, r + 1 branches) and
// joined to a value branch (c - 1 levels, r branches).
void expect_multiplier(Record& r, std::uint8_t nominal) {
  const std::int64_t c = r.count(1, 100000);
  const std::int64_t groups = r.count(1, kMaxBonferroniGroups);
  const double log_m = r.real();
  if (!r.done()) return;
  const auto r32 = static_cast<std::int32_t>(groups);
  const double direct = nominal != 0 ? log_stirling_partitions(c, r32) : log_ordered_groupings(c, r32);
  EXPECT_TRUE(near_relative(direct, log_m, kRel)) << r.where();
  const auto levels = static_cast<std::int32_t>(c);
  EXPECT_TRUE(near_relative(bonferroni_log_multiplier({1, levels, nominal, 0}, r32 + 1), log_m, kRel))
      << r.where() << " own branch";
  EXPECT_TRUE(near_relative(bonferroni_log_multiplier({1, levels - 1, nominal, 1}, r32), log_m, kRel))
      << r.where() << " joined";
}

TEST(PeerSplitTests, NominalMultiplierIsTheStirlingNumber) {
  for (Record& r : grow_peer::records(kFile, "stirling")) expect_multiplier(r, 1);
}

TEST(PeerSplitTests, OrderedMultiplierIsTheFloatingMultiplier) {
  for (Record& r : grow_peer::records(kFile, "ordered")) expect_multiplier(r, 0);
}

}  // namespace
}  // namespace gx
