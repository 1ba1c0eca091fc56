// Level grouping: the merging method on hand tables, the exhaustive search
// on tables whose best grouping is known, the drift of its running score,
// and the answers to degenerate input.
#include "grow/level_grouping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

#include "grouping_support.h"

namespace gx {
namespace {

using namespace grouping_test;
using Labels = std::vector<std::uint8_t>;

// ---- merging ----

struct MergeCase {
  const char* name;
  std::vector<std::vector<double>> rows;
  int limit;
  std::int32_t code;
  double min_weight;
  std::int32_t result;
  Labels groups;  // checked when the result is at least 2
};

TEST(LevelGroupingMerge, EdgeCases) {
  const std::vector<MergeCase> cases = {
      {"two rows, limit 2", {{5, 1}, {1, 5}}, 2, SCORE_GINI, 1.0, 2, {0, 1}},
      {"two rows, one light: merged into one group",
       {{5, 1}, {0, 0.5}},
       2,
       SCORE_GINI,
       1.0,
       -1,
       {}},
      {"two rows, one light, chi-square", {{5, 1}, {0, 0.5}}, 2, SCORE_CHI_SQUARE, 1.0, -1, {}},
      {"within the limit, none light: row order",
       {{1, 4}, {4, 1}, {2, 2}},
       4,
       SCORE_ENTROPY,
       1.0,
       3,
       {0, 1, 2}},
      {"equal best pairs: the first (i outer, j inner) merges, Gini",
       {{4, 0}, {4, 0}, {0, 4}, {0, 4}},
       3,
       SCORE_GINI,
       1.0,
       3,
       {0, 0, 1, 2}},
      {"equal best pairs: the first merges, chi-square",
       {{4, 0}, {4, 0}, {0, 4}, {0, 4}},
       3,
       SCORE_CHI_SQUARE,
       1.0,
       3,
       {0, 0, 1, 2}},
      {"a light group forces a merge within the limit",
       {{6, 0}, {0, 6}, {0, 0.5}},
       3,
       SCORE_GINI,
       1.0,
       2,
       {0, 1, 1}},
      // Merging {1, 1} with {2, 0} or with {0, 2} raises the entropy alike:
      // the first pair merges, in whatever unit of weight.
      {"over the limit: the first of equal pairs merges",
       {{1, 1}, {2, 0}, {0, 2}},
       2,
       SCORE_ENTROPY,
       0.0,
       2,
       {0, 0, 1}},
      {"a node lighter than 1 over the limit merges as a heavier one",
       {{0.125, 0.125}, {0.25, 0}, {0, 0.25}},
       2,
       SCORE_ENTROPY,
       0.0,
       2,
       {0, 0, 1}},
      {"a node lighter than the least branch weight merges into one group: -1",
       {{0.1, 0.1}, {0.2, 0}, {0, 0.2}},
       3,
       SCORE_GINI,
       1.0,
       -1,
       {}},
      {"chains: 3 into 2, then 2 into 0",
       {{6, 2}, {0, 8}, {3, 0}, {3, 0}},
       2,
       SCORE_CHI_SQUARE,
       1.0,
       2,
       {0, 1, 0, 0}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Grouping g =
        run_grouping(make_table(c.rows), c.limit, SEARCH_MERGING, c.code, c.min_weight);
    EXPECT_EQ(g.result, c.result);
    if (c.result >= 2) {
      EXPECT_EQ(g.groups, c.groups);
    }
  }
}

TEST(LevelGroupingMerge, FTestRowsWithoutSpreadHaveNoPair) {
  // Five levels, the target constant within each (integer weights and
  // values, so every within sum is exactly 0): every pair statistic is
  // missing, and five groups exceed the limit of 3.
  std::vector<std::vector<Obs>> levels;
  for (int l = 0; l < 5; ++l) levels.push_back({{2, double(l)}, {3, double(l)}});
  const LevelTable t = make_moment_table(levels);
  EXPECT_EQ(run_grouping(t, 3, SEARCH_MERGING, SCORE_F_TEST, 1.0).result, -1);
  // With spread the same levels merge down to the limit.
  levels[0].push_back({1, 9});
  levels[3].push_back({1, -4});
  const Grouping g = run_grouping(make_moment_table(levels), 3, SEARCH_MERGING, SCORE_F_TEST, 1.0);
  EXPECT_EQ(g.result, 3);
  EXPECT_TRUE(numbered_without_gap(g.groups, 3));
}

TEST(LevelGroupingMerge, AnyNonzeroMethodMerges) {
  const LevelTable t = make_table({{4, 0}, {4, 0}, {0, 4}, {0, 4}});
  for (std::uint32_t method : {1u, 2u, 0xFFFFFFFFu, 255u}) {
    const Grouping g = run_grouping(t, 3, method, SCORE_GINI, 1.0);
    EXPECT_EQ(g.result, 3) << method;
    EXPECT_EQ(g.groups, (Labels{0, 0, 1, 2})) << method;
    EXPECT_EQ(g.trace.labelings, 0) << method;  // no labeling was walked
  }
}

TEST(LevelGroupingMerge, SseMergesTheClosestMeans) {
  // Means 0, 0.5, 10, 10.5 with equal weights: the two pairs of near means.
  const LevelTable t = make_moment_table(
      {{{2, 0}, {2, 0}}, {{2, 0.5}, {2, 0.5}}, {{2, 10}, {2, 10}}, {{2, 10.5}, {2, 10.5}}});
  const Grouping g = run_grouping(t, 2, SEARCH_MERGING, SCORE_SSE, 1.0);
  EXPECT_EQ(g.result, 2);
  EXPECT_EQ(g.groups, (Labels{0, 0, 1, 1}));
}

TEST(LevelGroupingMerge, LongChainsNumberEachGroupByItsFirstRow) {
  // 300 levels alternating between two pure target levels: merges of equal
  // rows keep the total impurity, so everything folds into two pure groups
  // through long chains of markers.
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 300; ++r) {
    rows.push_back({r % 2 == 0 ? double(1 + r % 3) : 0.0, r % 2 == 0 ? 0.0 : 2.0});
  }
  const Grouping g = run_grouping(make_table(rows), 2, SEARCH_MERGING, SCORE_GINI, 1.0);
  ASSERT_EQ(g.result, 2);
  for (int r = 0; r < 300; ++r) ASSERT_EQ(g.groups[r], r % 2) << r;
}

// ---- exhaustive search ----

TEST(LevelGroupingExhaustive, ThreeLevelsVisitSixLabelings) {
  const Grouping g =
      run_grouping(make_table({{4, 1}, {1, 4}, {2, 2}}), 3, SEARCH_EXHAUSTIVE, SCORE_GINI, 1.0);
  EXPECT_EQ(g.trace.labelings, 6);
  ASSERT_GE(g.result, 2);
  EXPECT_EQ(g.groups[2], 0);
}

TEST(LevelGroupingExhaustive, AGapIsNeverReturned) {
  // Three pure pairs of levels, rows 0 and 2, 1 and 3, 4 and 5. In Gray
  // order this partition is first met as (3, 1, 3, 1, 0, 0), which leaves
  // group 2 empty; no finer grouping passes the minimum weight of 8.
  const LevelTable t =
      make_table({{4, 0, 0}, {0, 4, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}, {0, 0, 4}});
  Labels labels(5, 0);
  const Labels radix = search_radix(6, 4);
  std::uint8_t direction = 0, previous = 0;
  bool gap_first = false;
  while (next_gray_labeling(labels, radix, direction, previous) >= 0) {
    if (labels == Labels{3, 1, 3, 1, 0}) {
      gap_first = true;
      break;
    }
    if (labels == Labels{2, 1, 2, 1, 0}) break;
  }
  ASSERT_TRUE(gap_first);
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE}) {
    const Grouping g = run_grouping(t, 4, SEARCH_EXHAUSTIVE, code, 8.0);
    EXPECT_EQ(g.result, 3) << code;
    EXPECT_EQ(g.groups, (Labels{2, 1, 2, 1, 0, 0})) << code;
  }
}

TEST(LevelGroupingExhaustive, ChiSquareTieGoesToTheFirstInGrayOrder) {
  // On this table every running score of the walk is an exact integer
  // (checked against exact rational arithmetic when the table was chosen).
  // N x chi-square is 144 for {0}{1}{2, 3}, first met as (2, 1, 0, 0), and
  // for the later {0, 1}{2, 3} (1, 1, 0, 0), {0}{1}{2, 3} again as
  // (1, 2, 0, 0) and {0, 1}{2}{3}: the first stays.
  const LevelTable t = make_table({{4, 1}, {4, 1}, {1, 4}, {1, 4}});
  const Grouping g = run_grouping(t, 3, SEARCH_EXHAUSTIVE, SCORE_CHI_SQUARE, 1.0);
  EXPECT_EQ(g.result, 3);
  EXPECT_EQ(g.groups, (Labels{2, 1, 0, 0}));
  EXPECT_EQ(g.trace.kept_score, 144.0);
  for (const Labels& tied : {Labels{1, 1, 0, 0}, Labels{1, 2, 0, 0}, Labels{2, 2, 1, 0}}) {
    EXPECT_TRUE(
        close_relative(score_labeling(t, tied, 3, SCORE_CHI_SQUARE, 1.0).score, 144.0, 1e-12));
  }
  // With a limit of 2 only the two-group grouping remains.
  const Grouping two = run_grouping(t, 2, SEARCH_EXHAUSTIVE, SCORE_CHI_SQUARE, 1.0);
  EXPECT_EQ(two.result, 2);
  EXPECT_EQ(two.groups, (Labels{1, 1, 0, 0}));
}

TEST(LevelGroupingExhaustive, AGroupLeftWithoutLevelsDoesNotRejectTheLabeling) {
  // With a minimum weight of 15 only the 2-2 grouping passes. With a limit
  // of 3 it is reached only by moving a level out of group 2, which leaves
  // that group empty: the move must not reject the labeling.
  const LevelTable t = make_table({{10, 0}, {10, 0}, {0, 10}, {0, 10}});
  for (std::int32_t code : {SCORE_CHI_SQUARE, SCORE_ENTROPY, SCORE_GINI}) {
    for (int limit : {2, 3}) {
      const Grouping g = run_grouping(t, limit, SEARCH_EXHAUSTIVE, code, 15.0);
      EXPECT_EQ(g.result, 2) << code << " limit " << limit;
      EXPECT_EQ(g.groups, (Labels{1, 1, 0, 0})) << code << " limit " << limit;
    }
  }
  std::vector<std::vector<Obs>> levels = {
      {{10, 0}, {1, 1}}, {{10, 0}, {1, 1}}, {{10, 5}, {1, 6}}, {{10, 5}, {1, 6}}};
  for (int limit : {2, 3}) {
    const Grouping g =
        run_grouping(make_moment_table(levels), limit, SEARCH_EXHAUSTIVE, SCORE_F_TEST, 15.0);
    EXPECT_EQ(g.result, 2) << "F limit " << limit;
    EXPECT_EQ(g.groups, (Labels{1, 1, 0, 0})) << "F limit " << limit;
  }
}

// Weights have no unit: a node lighter than 1 is searched as the same
// node in a unit 8 times as large, labeling for labeling, to the same
// grouping.
TEST(LevelGroupingExhaustive, ANodeLighterThanOneIsSearchedAsAHeavierOne) {
  const LevelTable light = make_table({{0.25, 0}, {0, 0.25}, {0.25, 0.125}});
  const LevelTable heavy = make_table({{2, 0}, {0, 2}, {2, 1}});
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE}) {
    const Grouping l = run_grouping(light, 3, SEARCH_EXHAUSTIVE, code, 0.0);
    const Grouping h = run_grouping(heavy, 3, SEARCH_EXHAUSTIVE, code, 0.0);
    EXPECT_GE(h.result, 2) << code;
    EXPECT_EQ(l.result, h.result) << code;
    EXPECT_EQ(l.groups, h.groups) << code;
    EXPECT_EQ(l.trace.labelings, h.trace.labelings) << code;
  }
  const Grouping l = run_grouping(make_moment_table({{{0.25, 1}}, {{0.5, 3}}}), 2, SEARCH_EXHAUSTIVE, SCORE_SSE, 0.0);
  const Grouping h = run_grouping(make_moment_table({{{2, 1}}, {{4, 3}}}), 2, SEARCH_EXHAUSTIVE, SCORE_SSE, 0.0);
  EXPECT_EQ(h.result, 2);
  EXPECT_EQ(l.result, h.result);
  EXPECT_EQ(l.groups, h.groups);
}

TEST(LevelGroupingExhaustive, NoGroupingBeatsAPureNode) {
  const LevelTable t = make_table({{3, 0}, {5, 0}, {2, 0}});
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE}) {
    EXPECT_EQ(run_grouping(t, 3, SEARCH_EXHAUSTIVE, code, 1.0).result, -1) << code;
  }
}

// ---- degenerate input ----

TEST(LevelGrouping, FewerThanTwoGroupsAllowedWritesNothing) {
  struct Case {
    std::int32_t n;
    int limit;
  };
  for (const Case c : {Case{1, 5}, Case{0, 5}, Case{-3, 5}, Case{4, 1}, Case{4, 0}}) {
    for (std::uint32_t method : {SEARCH_EXHAUSTIVE, SEARCH_MERGING}) {
      const auto model = model_with_min_weight(1.0);
      std::vector<double> rows(12, 1.0), work(15, -7.0);
      std::vector<std::uint8_t> map(8, 0xEE), radix(4, 0xEE);
      std::vector<std::int32_t> counts(4, -7);
      EXPECT_EQ(group_levels(*model, c.n, 2, rows, work, map, static_cast<std::uint8_t>(c.limit),
                             method, SCORE_GINI, radix, counts),
                0);
      EXPECT_EQ(work, std::vector<double>(15, -7.0));
      EXPECT_EQ(map, std::vector<std::uint8_t>(8, 0xEE));
      EXPECT_EQ(radix, std::vector<std::uint8_t>(4, 0xEE));
      EXPECT_EQ(counts, std::vector<std::int32_t>(4, -7));
    }
  }
}

TEST(LevelGrouping, ZeroWeightRowsAreRows) {
  // A level that reached the node with no weight still takes a group.
  const LevelTable t = make_table({{6, 0}, {0, 0}, {0, 6}});
  const Grouping merged = run_grouping(t, 3, SEARCH_MERGING, SCORE_GINI, 0.0);
  EXPECT_EQ(merged.result, 3);
  const Grouping searched = run_grouping(t, 2, SEARCH_EXHAUSTIVE, SCORE_GINI, 1.0);
  EXPECT_EQ(searched.result, 2);
  // Both pure groupings tie; the first in Gray order puts the empty level
  // with the last.
  EXPECT_EQ(searched.groups, (Labels{1, 0, 0}));
}

TEST(LevelGrouping, NaNCellsNeverWinAComparison) {
  // A NaN that reaches the cells (0/0 upstream) makes the scores it touches
  // NaN; such a score is never better and such a pair is never taken.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const LevelTable t = make_table({{6, 0}, {nan, 1}, {0, 6}, {5, 1}});
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE}) {
    for (std::uint32_t method : {SEARCH_EXHAUSTIVE, SEARCH_MERGING}) {
      const Grouping g = run_grouping(t, 2, method, code, 1.0);
      SCOPED_TRACE(testing::Message() << "code " << code << " method " << method);
      if (g.result >= 2) {
        EXPECT_EQ(g.result, 2);
        EXPECT_TRUE(numbered_without_gap(g.groups, g.result));
      } else {
        EXPECT_EQ(g.result, -1);
      }
    }
  }
  // Merging over rows that do not touch the NaN row's pairs still works:
  // every pair with row 1 is skipped, the others merge.
  const Grouping merged = run_grouping(t, 3, SEARCH_MERGING, SCORE_CHI_SQUARE, 1.0);
  EXPECT_EQ(merged.result, 3);
  EXPECT_EQ(merged.groups, (Labels{0, 1, 2, 0}));
}

#ifdef NDEBUG
TEST(LevelGrouping, BuffersBelowTheContractGetZeroAndNoWrite) {
#else
TEST(LevelGroupingDeathTest, BuffersBelowTheContractStopADebugBuild) {
#endif
  const LevelTable t = make_table({{4, 1}, {1, 4}, {2, 2}, {3, 3}});
  const auto model = model_with_min_weight(1.0);
  std::vector<double> work(5 * 3, -7.0);
  std::vector<std::uint8_t> map(8, 0xEE);
  std::vector<std::uint8_t> radix(4, 0xEE);
  std::vector<std::int32_t> counts(3, -7);
  std::vector<double> short_work(4 * 3, -7.0);
  std::vector<std::uint8_t> short_map(7, 0xEE), short_radix(3, 0xEE);
  std::vector<std::int32_t> short_counts(2, -7);
  auto call = [&](std::span<double> w, std::span<std::uint8_t> m, std::span<std::uint8_t> r,
                  std::span<std::int32_t> c, std::uint32_t method, std::int32_t cells,
                  std::int32_t code) {
    return group_levels(*model, t.n, cells, t.rows, w, m, 3, method, code, r, c);
  };
#ifdef NDEBUG
  EXPECT_EQ(call(short_work, map, radix, counts, SEARCH_MERGING, 2, SCORE_GINI), 0);
  EXPECT_EQ(call(work, short_map, radix, counts, SEARCH_MERGING, 2, SCORE_GINI), 0);
  EXPECT_EQ(call(work, map, short_radix, counts, SEARCH_EXHAUSTIVE, 2, SCORE_GINI), 0);
  EXPECT_EQ(call(work, map, radix, short_counts, SEARCH_EXHAUSTIVE, 2, SCORE_GINI), 0);
  // Moment codes need three cells.
  EXPECT_EQ(call(work, map, radix, counts, SEARCH_EXHAUSTIVE, 2, SCORE_SSE), 0);
  EXPECT_EQ(work, std::vector<double>(15, -7.0));
  EXPECT_EQ(map, std::vector<std::uint8_t>(8, 0xEE));
  EXPECT_EQ(short_work, std::vector<double>(12, -7.0));
  // Merging needs neither radix nor counts.
  EXPECT_EQ(call(work, map, {}, {}, SEARCH_MERGING, 2, SCORE_GINI), 3);
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(call(short_work, map, radix, counts, SEARCH_MERGING, 2, SCORE_GINI), "");
  EXPECT_DEATH(call(work, map, short_radix, counts, SEARCH_EXHAUSTIVE, 2, SCORE_GINI), "");
  EXPECT_DEATH(call(work, map, radix, counts, SEARCH_EXHAUSTIVE, 2, SCORE_SSE), "");
#endif
}

// ---- drift of the running score ----

// The score an exhaustive search kept is a running sum of differences;
// it must agree with the returned grouping scored from scratch.
TEST(LevelGroupingExhaustive, RunningScoreAgreesWithTheReturnedGrouping) {
  std::mt19937 rng(909);
  std::uniform_int_distribution<int> tenths(0, 60);
  std::uniform_int_distribution<int> target(-20, 40);
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE, SCORE_SSE, SCORE_F_TEST}) {
    double worst = 0.0;
    for (int trial = 0; trial < 8; ++trial) {
      LevelTable t;
      if (score_reads_moments(code)) {
        std::vector<std::vector<Obs>> levels(9);
        for (auto& obs : levels) {
          for (int k = 0; k < 3; ++k) obs.push_back({(1 + tenths(rng)) / 10.0, target(rng) / 10.0});
        }
        t = make_moment_table(levels);
      } else {
        std::vector<std::vector<double>> rows(9, std::vector<double>(3));
        for (auto& r : rows) {
          for (double& x : r) x = tenths(rng) / 10.0;
          r[trial % 3] += 0.1;
        }
        t = make_table(rows);
      }
      const Grouping g = run_grouping(t, 4, SEARCH_EXHAUSTIVE, code, 1.5);
      SCOPED_TRACE(testing::Message() << "code " << code << " trial " << trial);
      ASSERT_GE(g.result, 2);
      EXPECT_EQ(g.trace.labelings, 24576);
      const Scored fresh = score_labeling(t, g.groups, 4, code, 1.5);
      EXPECT_TRUE(fresh.acceptable);
      EXPECT_EQ(fresh.groups, g.result);
      EXPECT_TRUE(close_relative(g.trace.kept_score, fresh.score, 1e-9))
          << g.trace.kept_score << " against " << fresh.score;
      const double scale = std::max({1.0, std::fabs(fresh.score)});
      worst = std::max(worst, std::fabs(g.trace.kept_score - fresh.score) / scale);
    }
    std::cout << "[ drift    ] code " << code
              << ": largest relative gap between kept and fresh score " << worst << "\n";
  }
}

}  // namespace
}  // namespace gx
