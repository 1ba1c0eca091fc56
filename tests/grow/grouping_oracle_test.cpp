// The exhaustive search against a brute force that scores every labeling
// from scratch, and against an independent optimum: for two target levels
// and two groups, the best grouping under Gini or entropy is a cut of the
// levels sorted by their event share (Breiman, Friedman, Olshen and Stone,
// Classification and Regression Trees, 1984, Theorem 4.5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "grouping_support.h"
#include "grow/level_grouping.h"

namespace gx {
namespace {

using namespace grouping_test;
using Labels = std::vector<std::uint8_t>;

LevelTable random_table(std::mt19937& rng, int n, int k, std::int32_t code) {
  std::uniform_int_distribution<int> count(0, 6);
  if (score_reads_moments(code)) {
    std::uniform_int_distribution<int> obs_count(1, 3);
    std::uniform_int_distribution<int> weight(0, 4);
    std::uniform_int_distribution<int> value(-3, 5);
    std::vector<std::vector<Obs>> levels(static_cast<std::size_t>(n));
    for (auto& obs : levels) {
      const int m = obs_count(rng);
      for (int i = 0; i < m; ++i) obs.push_back({double(weight(rng)), double(value(rng))});
    }
    return make_moment_table(levels);
  }
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(n),
                                        std::vector<double>(static_cast<std::size_t>(k)));
  for (auto& r : rows) {
    for (double& x : r) x = count(rng) < 2 ? 0.0 : double(count(rng));
  }
  return make_table(rows);
}

TEST(LevelGroupingOracle, ExhaustiveSearchFindsTheBruteForceBest) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> rows(2, 7);
  std::uniform_int_distribution<int> limit(2, 4);
  std::uniform_int_distribution<int> targets(2, 4);
  const double min_weights[] = {0.0, 1.0, 3.0, 6.0};
  int found = 0;
  int tables = 0;
  for (std::int32_t code : {0, 1, 2, 4, 5, 6, 9}) {
    for (int trial = 0; trial < 300; ++trial) {
      const int n = rows(rng);
      const int lim = limit(rng);
      const double min_weight = min_weights[trial % 4];
      const LevelTable t = random_table(rng, n, targets(rng), code);
      SCOPED_TRACE(testing::Message() << "code " << code << " trial " << trial << " n " << n
                                      << " limit " << lim << " min " << min_weight);
      const Grouping g = run_grouping(t, lim, SEARCH_EXHAUSTIVE, code, min_weight);
      const OracleBest o = brute_force_best(t, lim, code, min_weight);
      ++tables;
      if (g.result >= 2) {
        ++found;
        const int h = std::min(lim, n);
        ASSERT_LE(g.result, h);
        EXPECT_TRUE(numbered_without_gap(g.groups, g.result));
        EXPECT_EQ(g.groups.back(), 0);
        const Scored s = score_labeling(t, g.groups, h, code, min_weight);
        EXPECT_TRUE(s.acceptable);
        EXPECT_EQ(s.groups, g.result);
        // Equal to the brute-force best; when the brute force found none,
        // the grouping only differs from the start by rounding.
        const double target = o.result >= 2 ? o.best : o.start;
        EXPECT_TRUE(close_relative(s.score, target, 1e-9)) << s.score << " against " << target;
      } else {
        EXPECT_EQ(g.result, -1);
        if (o.result >= 2) {
          EXPECT_TRUE(close_relative(o.best, o.start, 1e-9)) << o.best << " against " << o.start;
        }
      }
    }
  }
  // The tables must exercise the search, not only its refusals.
  EXPECT_GT(found, tables / 3);
}

TEST(LevelGroupingOracle, TwoClassBestGroupingIsACutOfSortedShares) {
  std::mt19937 rng(45);
  std::uniform_int_distribution<int> rows(2, 12);
  std::uniform_int_distribution<int> count(0, 30);
  for (std::int32_t code : {SCORE_GINI, SCORE_ENTROPY}) {
    for (int trial = 0; trial < 60; ++trial) {
      const int n = rows(rng);
      std::vector<std::vector<double>> cells;
      std::set<std::pair<int, int>> shares;  // reduced fractions, to keep them distinct
      while (static_cast<int>(cells.size()) < n) {
        const int a = count(rng);
        const int b = count(rng);
        if (a + b == 0) continue;
        const int d = std::gcd(a, b);
        if (!shares.insert({a / d, b / d}).second) continue;
        cells.push_back({double(a), double(b)});
      }
      const LevelTable t = make_table(cells);
      // Levels in ascending event share; the best of the n - 1 cuts.
      std::vector<int> order(static_cast<std::size_t>(n));
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](int x, int y) {
        return cells[x][1] * (cells[y][0] + cells[y][1]) <
               cells[y][1] * (cells[x][0] + cells[x][1]);
      });
      double best_cut = 0.0;
      Labels best_labels;
      for (int cut = 1; cut < n; ++cut) {
        Labels labels(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < cut; ++i) labels[static_cast<std::size_t>(order[i])] = 1;
        // Numbered as the search numbers: the last level's group is 0.
        if (labels.back() == 1) {
          for (auto& l : labels) l = static_cast<std::uint8_t>(1 - l);
        }
        const double s = score_labeling(t, labels, 2, code, 0.0).score;
        if (best_labels.empty() || s < best_cut) {
          best_cut = s;
          best_labels = labels;
        }
      }
      SCOPED_TRACE(testing::Message() << "code " << code << " trial " << trial << " n " << n);
      const Grouping g = run_grouping(t, 2, SEARCH_EXHAUSTIVE, code, 0.0);
      ASSERT_EQ(g.result, 2);
      const double s = score_labeling(t, g.groups, 2, code, 0.0).score;
      EXPECT_TRUE(close_relative(s, best_cut, 1e-9)) << s << " against " << best_cut;
      // A different grouping may only tie the best cut.
      if (g.groups != best_labels) {
        EXPECT_TRUE(close_relative(s, best_cut, 1e-12));
      }
    }
  }
}

}  // namespace
}  // namespace gx
