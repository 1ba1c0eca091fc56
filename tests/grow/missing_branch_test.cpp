// Placement of the missing-value row under the five policies.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "grow/missing_branch.h"
#include "tree/impurity.h"

namespace gx {
namespace {

// Runs assign_missing_row on small tables whose last row holds the missing values, and checks both
// outputs: the branch byte and the table changed in place. place makes one call on its own copy of
// a table, with_added builds the table expected afterwards, and expect_bits compares the two bit
// for bit. Expected branches are written out by hand or, for policy 3, found by best_by_trial,
// which scores a fresh copy per branch. The branch byte starts as kUnset, so a call that writes
// nothing can be told from one that chose branch 0.
constexpr std::uint8_t kUnset = 0xee;

struct Placement {
  std::vector<double> table;
  std::uint8_t branch = kUnset;
};

Placement place(std::vector<double> table, std::int32_t cells, std::uint8_t moment_rows,
                std::int32_t criterion, std::int32_t policy) {
  Placement p{std::move(table)};
  // One row of scratch is enough room for policy 3 to run its trials;
  // ScratchTooSmallDecidesAsPolicyTwo shows what happens with less.
  std::vector<double> scratch(static_cast<std::size_t>(cells));
  // The row count passed includes the missing-value row: 8 numbers in rows of 2 cells give 4 rows,
  // so 3 branches and the missing row at index 3.
  assign_missing_row(p.table.data(), cells, static_cast<std::int32_t>(p.table.size()) / cells,
                     &p.branch, moment_rows, criterion, policy, scratch);
  return p;
}

// The table as it should be afterwards: the old one, with the missing-value
// row added into `into` (none: -1).
std::vector<double> with_added(std::vector<double> table, std::int32_t cells, int into) {
  if (into < 0) return table;
  // Offset of the missing-value row. That row is only read, so it stays in the expected table
  // unchanged after being added.
  const std::size_t last = table.size() - static_cast<std::size_t>(cells);
  for (std::int32_t j = 0; j < cells; ++j) table[into * cells + j] += table[last + j];
  return table;
}

void expect_bits(const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what) {
  // Stops this helper before the loop could index past the shorter vector; the calling test itself
  // goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Compares bit patterns because a rounding error in the last place must fail, and because a
    // NaN never equals itself under ==.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << what << " cell " << i << ": " << got[i] << " against " << want[i];
  }
}

TEST(AssignMissingRow, TableOfPolicies) {
  struct Case {
    const char* what;
    std::vector<double> table;  // branches, then the missing-value row
    std::int32_t cells;
    std::uint8_t moments;
    std::int32_t criterion;
    std::int32_t policy;
    // Equals the number of branches when the missing values get a branch of their own, as with 3
    // for a table of three branches.
    int branch;
    // For an empty missing row the flag makes no difference, since adding zeros leaves these cells
    // as they are.
    bool added;
  };
  // Branch totals 4, 4, 1: the largest is the later of the two 4s.
  const std::vector<double> tied = {3, 1, 2, 2, 0, 1, 0, 0};
  const std::vector<double> tied_missing = {3, 1, 2, 2, 0, 1, 1, 1};
  // Two identical branches: every measure and distance ties.
  const std::vector<double> twins = {5, 5, 5, 5, 1, 0};
  // Several tables are chosen so that policies disagree. In "the nearest branch" every total is
  // 10, so policy 2 would take the last branch, 2, while the missing row {8, 2} lies closest to
  // {9, 1}, branch 1. The table lighter than 1 is {2, 1, 1, 1, 1, 1} divided by 8 and must give
  // the same choice.
  const Case cases[] = {
      {"empty row, policy 0", tied, 2, 0, 3, 0, 1, true},
      {"empty row, policy 1", tied, 2, 0, 3, 1, 1, true},
      {"empty row, policy 2", tied, 2, 0, 3, 2, 1, true},
      {"empty row, policy 3", tied, 2, 0, 3, 3, 1, true},
      {"empty row, policy 4", tied, 2, 0, 3, 4, 1, true},
      {"empty moment row, policy 1", {2, 4, 8, 2, 5, 5, 5, 5, 0, 0, 0, 0}, 4, 1, 10, 1, 1, true},
      {"policy 1 takes a branch of its own", tied_missing, 2, 0, 3, 1, 3, false},
      {"policy 2: ties go to the later branch", tied_missing, 2, 0, 3, 2, 1, true},
      {"policy 0: the largest, nothing added", tied_missing, 2, 0, 3, 0, 1, false},
      {"policy 3: ties go to the earlier branch", twins, 2, 0, 3, 3, 0, true},
      {"policy 4: ties go to the earlier branch", twins, 2, 0, 3, 4, 0, true},
      // Entropy after the trial into branch 0, {3, 2} and {1, 1}: 0.979;
      // into branch 1, {2, 1} and {2, 2}: 0.965. Weights have no unit.
      {"policy 3: the least entropy", {2, 1, 1, 1, 1, 1}, 2, 0, 3, 3, 1, true},
      {"policy 3: a table lighter than 1 as a heavier one", {0.25, 0.125, 0.125, 0.125, 0.125, 0.125}, 2,
       0, 3, 3, 1, true},
      {"policy 3: branches without weight tie, the earlier takes the row", {0, 0, 0, 0, 0.5, 0.5}, 2,
       0, 3, 3, 0, true},
      {"policy 4: a branch without weight never wins", {0, 0, 9, 1, 1, 0}, 2, 0, 3, 4, 1, true},
      {"policy 4: all branches without weight, policy 2 decides", {0, 0, 0, 0, 1, 0}, 2, 0, 3,
       4, 1, true},
      {"policy 4: the nearest branch", {1, 9, 9, 1, 5, 5, 8, 2}, 2, 0, 3, 4, 1, true},
      {"policy 4, moment rows: by the first cell, later of ties",
       {3, 3, 3, 3, 2, 9, 9, 2, 3, 0, 0, 3, 1, 1, 1, 1}, 4, 1, 3, 4, 2, true},
      {"a policy outside 0 to 4 decides as policy 2", tied_missing, 2, 0, 3, 9, 1, true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh copy of its table, so c.table still holds the input when the expected
    // table is built from it.
    const Placement p = place(c.table, c.cells, c.moments, c.criterion, c.policy);
    EXPECT_EQ(p.branch, c.branch) << c.what;
    expect_bits(p.table, with_added(c.table, c.cells, c.added ? c.branch : -1), c.what);
  }
}

// The branch that policy 3 should choose, found by scoring a copy of the
// table for each trial.
int best_by_trial(const std::vector<double>& table, std::int32_t cells, bool moments,
                  ClassRowMetric class_metric, IntervalRowMetric interval_metric) {
  // The last row is the missing-value row and no candidate. It is also left out of the score
  // below, which covers only the first `branches` rows; otherwise its weight would count twice.
  const int branches = static_cast<int>(table.size()) / cells - 1;
  int chosen = -1;
  double best = 0;
  for (int b = 0; b < branches; ++b) {
    std::vector<double> trial = with_added(table, cells, b);
    double total = 0;
    // Callers pass the metric that fits the row kind and null for the other one.
    const double v = sum_rows_metric(trial.data(), nullptr, cells, branches, &total, 0,
                                     class_metric, interval_metric, nullptr, nullptr, 0, nullptr,
                                     0, 0, moments ? 1 : 0, nullptr);
    if (is_no_value(v)) continue;
    // The strict comparison keeps the earlier branch on ties, matching policy 3. The test on
    // chosen lets the first scored branch in whatever its value, as the starting best of 0 is no
    // real score.
    if (chosen < 0 || v < best) {
      chosen = b;
      best = v;
    }
  }
  return chosen;
}

TEST(AssignMissingRow, PolicyThreeMeasureByCriterion) {
  // Each criterion's choice is the trial-by-copy choice under its own
  // measure; the default (entropy) also serves codes that name no measure.
  const std::vector<std::vector<double>> level_tables = {
      {8, 2, 1, 0, 3, 6, 0, 1, 9, 2, 4, 1, 5, 1, 1},
      {1, 4, 0, 6, 0, 2, 2, 2, 7, 3, 3, 0, 1, 1, 4},
      {0.5, 0.25, 2, 1, 3, 0.5, 4, 4, 1, 0.75, 0.5, 0.25},
  };
  // Codes 0 and 99 stand for those without a measure of their own and expect the same choice as
  // code 3.
  const struct {
    std::int32_t criterion;
    ClassRowMetric metric;
  } levels[] = {{7, count_table_gini},
                {5, leaf_class_ase},
                {10, leaf_class_rss},
                {6, count_table_misclassification},
                {3, count_table_entropy},
                {0, count_table_entropy},
                {99, count_table_entropy}};
  for (const auto& t : level_tables) {
    const std::int32_t cells = 3;
    for (const auto& m : levels) {
      const int want = best_by_trial(t, cells, false, m.metric, nullptr);
      const Placement p = place(t, cells, 0, m.criterion, 3);
      EXPECT_EQ(p.branch, want) << "criterion " << m.criterion;
      expect_bits(p.table, with_added(t, cells, want), "criterion " + std::to_string(m.criterion));
    }
  }
  const std::vector<double> moment_table = {4, 8, 20, 4, 3, 15, 80, 3, 2, 1, 5, 2, 2, 9, 41, 2};
  for (std::int32_t criterion : {5, 10, 7, 3}) {
    // With moment rows only criterion 5 selects the ase measure; 7 and 3, which name class
    // measures above, are expected to use rss like 10.
    const IntervalRowMetric metric = criterion == 5 ? leaf_interval_ase : leaf_interval_rss;
    const int want = best_by_trial(moment_table, 4, true, nullptr, metric);
    const Placement p = place(moment_table, 4, 1, criterion, 3);
    EXPECT_EQ(p.branch, want) << "moment rows, criterion " << criterion;
  }
}

TEST(AssignMissingRow, OtherRowsKeepTheirBitsUnderFractionalCells) {
  // (0.1 + 0.2) - 0.2 is not 0.1 in doubles: every trial must leave the
  // rows it did not choose exactly as they were.
  const std::vector<double> table = {0.1, 0.7, 0.3, 0.7, 0.1, 0.3, 0.7, 0.1,
                                     0.2, 0.2, 0.6, 0.3, 0.2, 0.7, 0.1, 0.2};
  for (std::int32_t policy : {2, 3, 4}) {
    for (std::int32_t criterion : {3, 5, 6, 7, 10}) {
      const Placement p = place(table, 4, 0, criterion, policy);
      // Must be an assertion that ends the test: with_added would write outside the table if the
      // branch were still kUnset (238), and index 3 is the missing row itself.
      ASSERT_LT(p.branch, 3);
      expect_bits(p.table, with_added(table, 4, p.branch),
                  "policy " + std::to_string(policy) + " criterion " + std::to_string(criterion));
    }
  }
  // Moment rows of tenths: weight, weighted sum, weighted sum of squares,
  // count.
  const std::vector<double> moments = {0.7, 0.1, 0.3, 2, 0.3, 0.7, 1.9, 1,
                                       0.1, 0.2, 0.7, 1, 0.2, 0.1, 0.3, 1};
  for (std::int32_t policy : {2, 3, 4}) {
    for (std::int32_t criterion : {5, 10}) {
      const Placement p = place(moments, 4, 1, criterion, policy);
      ASSERT_LT(p.branch, 3);
      expect_bits(p.table, with_added(moments, 4, p.branch),
                  "moment rows, policy " + std::to_string(policy));
    }
  }
}

TEST(AssignMissingRow, ScratchTooSmallDecidesAsPolicyTwo) {
  // Totals 11 and 11; the missing values (0, 1, 0) keep branch 0 purest.
  const std::vector<double> table = {1, 9, 1, 9, 1, 1, 0, 1, 0};
  // With a full row of scratch policy 3 picks branch 0, so the 1 expected below can only come from
  // the fallback.
  EXPECT_EQ(place(table, 3, 0, 3, 3).branch, 0);
  std::vector<double> small = table;
  std::uint8_t branch = kUnset;
  double one[1];
  // One double of room for rows of three cells. Policy 2 then settles the tie of 11 and 11 for the
  // later branch, and the row is still added there.
  assign_missing_row(small.data(), 3, 3, &branch, 0, 3, 3, std::span<double>(one, 1));
  EXPECT_EQ(branch, 1);
  expect_bits(small, with_added(table, 3, 1), "policy 3 without room");
}

TEST(AssignMissingRow, BadShapesWriteNothing) {
  std::vector<double> table = {1, 2, 3, 4};
  const std::vector<double> before = table;
  double scratch[2];
  std::uint8_t branch = kUnset;
  assign_missing_row(table.data(), 0, 2, &branch, 0, 3, 2, scratch);
  assign_missing_row(table.data(), -2, 2, &branch, 0, 3, 2, scratch);
  // One row means a missing-value row with no branch to receive it.
  assign_missing_row(table.data(), 2, 1, &branch, 0, 3, 2, scratch);
  assign_missing_row(table.data(), 2, 0, &branch, 0, 3, 2, scratch);
  assign_missing_row(nullptr, 2, 2, &branch, 0, 3, 2, scratch);
  // With no byte to write the branch to, the table must stay untouched too.
  assign_missing_row(table.data(), 2, 2, nullptr, 0, 3, 2, scratch);
  EXPECT_EQ(branch, kUnset);
  expect_bits(table, before, "bad shapes");
  // More branches than the byte can name.
  std::vector<double> wide(2 * 300, 1.0);
  // 300 rows make 299 branches, with indices up to 298, while the byte ends at 255.
  assign_missing_row(wide.data(), 2, 300, &branch, 0, 3, 2, scratch);
  EXPECT_EQ(branch, kUnset);
}

TEST(AssignMissingRow, CellsThatAreNotNumbersNeverWin) {
  // A branch whose cells are not numbers has no total, measure or distance.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN sits in the first branch on purpose: comparisons with NaN are false, so a search that
  // took it as its first best would never replace it.
  const std::vector<double> table = {nan, 1, 2, 3, 1, 1, 1, 1};
  for (std::int32_t policy : {2, 3, 4}) {
    const Placement p = place(table, 2, 0, 3, policy);
    // The heaviest valid branch is 1, but branch 2 has the same cells as the missing row, so the
    // policies may differ and only branch 0 is ruled out.
    EXPECT_NE(p.branch, 0) << policy;
  }
}

}  // namespace
}  // namespace gx
