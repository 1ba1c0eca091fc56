// The surrogate search over node tables made by hand: nominal rules,
// ordered divisions of bins and ordinal levels, the agreement, the inputs
// that get no rule, the dealing of items and the ranking of rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "data/binning.h"
#include "frame/util/missing.h"
#include "grow/surrogate_search.h"
#include "surrogate_fixture.h"
#include "tree/store.h"

namespace search_test {
namespace {

using gx::CRITERION_GINI;
using gx::CRITERION_VARIANCE;
using gx::LEVEL_MAP_MISSING_CHILD;

constexpr std::uint8_t M = LEVEL_MAP_MISSING_CHILD;


// Class target of two levels; input 0 the split input (class, 3 levels and
// the missing level), input 1 a nominal class input of four levels and the
// missing level, input 2 one whose levels all lean to child 0.
TEST(SurrogateSearch, NominalRuleHeaviestChildFirstOnTies) {
  SurrogateModel s({class_input(4), class_input(5), class_input(3)}, 2, 5, {CRITERION_GINI});
  gx::TreeNode* node = SearchModel::split_nominal(s.root(0), 0, 2, {0, 1, 1, M});
  s.use_node(0, node);
  s.prepare();
  // Input 1: level 0 to child 0, level 1 to child 1, level 2 a tie (child
  // 0), level 3 without weight (child 0), the missing level never agrees.
  s.set_counts(0, 1, 0, 0, {3, 2});
  s.set_counts(0, 1, 1, 0, {1, 0});
  s.set_counts(0, 1, 1, 1, {0, 3});
  s.set_counts(0, 1, 0, 2, {1, 1});
  s.set_counts(0, 1, 1, 2, {2, 0});
  s.set_counts(0, 1, 0, 4, {1, 0});
  s.set_counts(0, 1, 1, 4, {0, 1});
  // Input 2: both levels heavier in child 0.
  s.set_counts(0, 2, 0, 0, {4, 0});
  s.set_counts(0, 2, 1, 0, {0, 3});
  s.set_counts(0, 2, 0, 1, {2, 1});
  s.set_counts(0, 2, 1, 1, {1, 0});
  // The node: 8 and 7 rows over the two children.
  s.set_train_sums(0, {4, 4, 3, 4});
  s.run_surrogates();

  EXPECT_TRUE(no_rule(s.agreement(0, 0)));  // the split input
  ASSERT_FALSE(no_rule(s.agreement(0, 1)));
  EXPECT_EQ(s.rule(0, 1).kind, gx::SPLIT_NOMINAL);
  EXPECT_EQ(s.rule(0, 1).input, 1);
  EXPECT_EQ(s.map(0, 1), (std::vector<std::uint8_t>{0, 1, 0, 0, M}));
  EXPECT_DOUBLE_EQ(s.agreement(0, 1), (5.0 + 3.0 + 2.0 + 0.0) / 15.0);
  EXPECT_EQ(s.rule(0, 1).agreement, s.agreement(0, 1));
  EXPECT_TRUE(no_rule(s.agreement(0, 2)));
}

// The three-way split whose best ordered rule has one cut: its two
// intervals go to children 0 and 2, over bins, and over ordinal levels.
TEST(SurrogateSearch, OrderedOneCutOnAThreeWaySplit) {
  // Input 1 interval over [0, 4] with 4 value bins of width 1; input 2 an
  // ordinal class input of four levels and the missing level.
  InputDef ordinal = class_input(5, true);
  SurrogateModel s({class_input(4), interval_input(0.0, 4.0), ordinal}, 2, 5, {CRITERION_GINI});
  s.params().max_branches = 3;
  gx::TreeNode* node = SearchModel::split_nominal(s.root(0), 0, 3, {0, 1, 2, M});
  s.use_node(0, node);
  s.prepare();
  const double w[4][3] = {{4, 0, 0}, {3, 0, 0}, {0, 0, 5}, {0, 0, 2}};
  for (std::int64_t p : {1, 2}) {
    for (std::int32_t r = 0; r < 4; ++r) {
      for (std::int32_t c = 0; c < 3; ++c) s.set_counts(0, p, c, r, {w[r][c], 0});
    }
    // Rows missing the input: in N, never agreeing.
    s.set_counts(0, p, 1, 4, {0, 6});
  }
  s.set_train_sums(0, {7, 0, 0, 6, 7, 0});
  s.run_surrogates();

  ASSERT_FALSE(no_rule(s.agreement(0, 1)));
  EXPECT_EQ(s.rule(0, 1).kind, gx::SPLIT_INTERVAL);
  EXPECT_EQ(s.rule(0, 1).value_count, 1);
  EXPECT_EQ(s.cut_points(0, 1), (std::vector<double>{2.0}));
  EXPECT_EQ(s.remap(0, 1), (std::vector<std::uint8_t>{0, 2}));
  EXPECT_DOUBLE_EQ(s.agreement(0, 1), 14.0 / 20.0);

  ASSERT_FALSE(no_rule(s.agreement(0, 2)));
  EXPECT_EQ(s.rule(0, 2).kind, gx::SPLIT_NOMINAL);
  EXPECT_EQ(s.map(0, 2), (std::vector<std::uint8_t>{0, 0, 2, 2, M}));
  EXPECT_DOUBLE_EQ(s.agreement(0, 2), 14.0 / 20.0);
}

// Three intervals, each step taking the interval with the largest gain;
// the cut points are the binning's own bin edges.
TEST(SurrogateSearch, OrderedDivisionTakesTheLargestGain) {
  SurrogateModel s({class_input(4), interval_input(0.0, 0.7)}, 2, 8, {CRITERION_GINI});
  s.params().max_branches = 3;
  gx::TreeNode* node = SearchModel::split_nominal(s.root(0), 0, 3, {0, 1, 2, M});
  s.use_node(0, node);
  s.prepare();
  // Bins 0..6: child 1, child 1, child 0, child 0, child 0, child 2, child 1.
  const std::int32_t child[7] = {1, 1, 0, 0, 0, 2, 1};
  const double weight[7] = {2, 2, 3, 3, 3, 4, 1};
  for (std::int32_t r = 0; r < 7; ++r) s.set_counts(0, 1, child[r], r, {weight[r], 0});
  s.set_train_sums(0, {8, 1, 4, 1, 3, 1});
  s.run_surrogates();

  ASSERT_FALSE(no_rule(s.agreement(0, 1)));
  // First step: the best cut is after bin 1 (left child 1
  // with 4, right child 0 with 9 = 13, gain 4); second: after bin 4 in the
  // right part (9 + 4 = 13 against 9, gain 4). Bin 6 (weight 1) stays with
  // child 2's interval.
  EXPECT_EQ(s.rule(0, 1).value_count, 2);
  const double lo = 0.0, hi = 0.7;
  EXPECT_EQ(s.cut_points(0, 1),
            (std::vector<double>{gx::bin_lower_edge(2, lo, hi, 8), gx::bin_lower_edge(5, lo, hi, 8)}));
  EXPECT_EQ(s.remap(0, 1), (std::vector<std::uint8_t>{1, 0, 2}));
  EXPECT_DOUBLE_EQ(s.agreement(0, 1), 17.0 / 18.0);
  // Every bin lands where its rows were counted.
  for (std::int32_t r = 0; r < 7; ++r) {
    const double x = gx::bin_lower_edge(r, lo, hi, 8);
    const auto bin = gx::bin_code(x, lo, hi, 8);
    const auto cuts = s.cut_points(0, 1);
    const std::int32_t slot = static_cast<std::int32_t>(std::count_if(
        cuts.begin(), cuts.end(), [&](double c) { return c <= x; }));
    EXPECT_EQ(static_cast<std::int32_t>(bin), r);
    EXPECT_EQ(s.remap(0, 1)[static_cast<std::size_t>(slot)], r == 6 ? 2 : (r < 2 ? 1 : (r < 5 ? 0 : 2)));
  }
}

// An interval input split by an ancestor: the rule's bins are the
// ancestor's range, its cut points bin edges inside it, and bins outside
// the range never count.
TEST(SurrogateSearch, IntervalInputBelowAnAncestor) {
  SurrogateModel s({class_input(4), interval_input(0.0, 8.0)}, 2, 9, {CRITERION_GINI});
  gx::TreeNode* root = SearchModel::split_interval(s.root(0), 1, {4.0}, false);
  gx::TreeNode* node = SearchModel::split_nominal(root->children[1], 0, 2, {0, 1, 1, M});
  s.use_node(0, node);
  s.prepare();
  // Bins 4..7 are the node's; bin 1 holds weight that cannot count.
  s.set_counts(0, 1, 1, 1, {50, 0});
  s.set_counts(0, 1, 0, 4, {3, 0});
  s.set_counts(0, 1, 0, 5, {2, 1});
  s.set_counts(0, 1, 1, 6, {0, 4});
  s.set_counts(0, 1, 1, 7, {1, 1});
  s.set_train_sums(0, {5, 1, 1, 5});
  s.run_surrogates();

  ASSERT_FALSE(no_rule(s.agreement(0, 1)));
  EXPECT_EQ(s.cut_points(0, 1), (std::vector<double>{gx::bin_lower_edge(6, 0.0, 8.0, 9)}));
  EXPECT_GT(s.cut_points(0, 1)[0], 4.0);
  EXPECT_EQ(s.remap(0, 1), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_DOUBLE_EQ(s.agreement(0, 1), 12.0 / 12.0);
}

// The inputs that get no rule, one case per row.
TEST(SurrogateSearch, NoRule) {
  struct Case {
    const char* what;
    bool interval_target;
    bool unusable;
    bool split_once;     // with an ancestor split on the input
    bool missing_class;  // a target level without weight at the node
    bool zero_weight;    // an interval target's node of weight 0
    bool leaf;
  };
  const Case cases[] = {
      {"unusable input", false, true, false, false, false, false},
      {"split_once below an ancestor on the input", false, false, true, false, false, false},
      {"a class target level absent at the node", false, false, false, true, false, false},
      {"interval target node of weight 0", true, false, false, false, true, false},
      {"a leaf", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SurrogateModel s({class_input(4), class_input(4)}, c.interval_target ? -1 : 2, 5,
                     {c.interval_target ? CRITERION_VARIANCE : CRITERION_GINI});
    s.params().split_once = c.split_once ? 1 : 0;
    gx::TreeNode* at = s.root(0);
    if (c.split_once) at = SearchModel::split_nominal(at, 1, 2, {0, 0, 1, M})->children[0];
    gx::TreeNode* node = c.leaf ? at : SearchModel::split_nominal(at, 0, 2, {0, 1, 1, M});
    if (c.unusable) s.set_unusable(1);
    s.use_node(0, node);
    s.prepare();
    // Input 1 would send level 0 to child 0 and level 1 to child 1.
    if (c.interval_target) {
      if (!c.zero_weight) {
        s.add_value(0, 1, 0, 0, 1.0);
        s.add_value(0, 1, 1, 1, 2.0);
      }
    } else {
      s.set_counts(0, 1, 0, 0, {2, 1});
      if (!c.leaf) s.set_counts(0, 1, 1, 1, {1, 2});
    }
    if (!c.leaf) {
      if (c.interval_target) {
        s.set_train_sums(0, c.zero_weight ? std::vector<double>(8, 0.0)
                                          : std::vector<double>{1, 1, 1, 1, 1, 2, 4, 1});
      } else {
        s.set_train_sums(0, c.missing_class ? std::vector<double>{3, 0, 3, 0}
                                            : std::vector<double>{2, 1, 1, 2});
      }
    }
    s.run_surrogates();
    EXPECT_TRUE(no_rule(s.agreement(0, 1)));
    EXPECT_TRUE(no_rule(s.agreement(0, 0)));
  }
  // The same model with none of the obstacles gets its rule.
  SurrogateModel s({class_input(4), class_input(4)}, 2, 5, {CRITERION_GINI});
  s.use_node(0, SearchModel::split_nominal(s.root(0), 0, 2, {0, 1, 1, M}));
  s.prepare();
  s.set_counts(0, 1, 0, 0, {2, 1});
  s.set_counts(0, 1, 1, 1, {1, 2});
  s.set_train_sums(0, {2, 1, 1, 2});
  s.run_surrogates();
  EXPECT_DOUBLE_EQ(s.agreement(0, 1), 1.0);
}

// Fewer usable levels or bins than children: a three-way split and an
// input with two usable levels, and an interval input with two bins left
// by an ancestor.
TEST(SurrogateSearch, NoRuleWithFewerUsableValuesThanChildren) {
  SurrogateModel s({class_input(4), class_input(3), interval_input(0.0, 4.0)}, 2, 5,
                   {CRITERION_GINI});
  s.params().max_branches = 3;
  gx::TreeNode* root = SearchModel::split_interval(s.root(0), 2, {2.0}, false);
  gx::TreeNode* node = SearchModel::split_nominal(root->children[0], 0, 3, {0, 1, 2, M});
  s.use_node(0, node);
  s.prepare();
  for (std::int32_t c = 0; c < 3; ++c) {
    s.set_counts(0, 1, c, c % 2, {1, 1});
    s.set_counts(0, 2, c, c % 2, {1, 1});
  }
  s.set_train_sums(0, {1, 1, 1, 1, 1, 1});
  s.run_surrogates();
  EXPECT_TRUE(no_rule(s.agreement(0, 1)));
  EXPECT_TRUE(no_rule(s.agreement(0, 2)));
}

// A model of one tree per input: its only position is the split input.
TEST(SurrogateSearch, OneInputTreesGetNone) {
  SurrogateModel s({class_input(4), class_input(4)}, 2, 5, {CRITERION_GINI}, true);
  for (std::int32_t t = 0; t < 2; ++t) {
    s.use_node(t, SearchModel::split_nominal(s.root(t), t, 2, {0, 1, 1, M}));
  }
  s.prepare();
  for (std::int32_t t = 0; t < 2; ++t) {
    s.set_counts(t, 0, 0, 0, {2, 1});
    s.set_counts(t, 0, 1, 1, {1, 2});
    s.set_train_sums(t, {2, 1, 1, 2});
  }
  s.run_surrogates();
  for (std::int32_t t = 0; t < 2; ++t) EXPECT_TRUE(no_rule(s.agreement(t, 0)));
}

// Items dealt by number modulo the workers: each worker writes only its
// own entries, and the workers together give what one gives.
TEST(SurrogateSearch, DealtOverWorkers) {
  SurrogateModel s({class_input(4), class_input(5), interval_input(0.0, 4.0), class_input(5, true),
                    class_input(3)},
                   2, 5, {CRITERION_GINI, CRITERION_GINI});
  for (std::int32_t t = 0; t < 2; ++t) {
    s.use_node(t, SearchModel::split_nominal(s.root(t), t, 2, {0, 1, 1, M}));
  }
  s.prepare();
  for (std::int32_t t = 0; t < 2; ++t) {
    for (std::int64_t p = 0; p < 5; ++p) {
      for (std::int32_t l = 0; l < 2; ++l) {
        s.set_counts(t, p, 0, l, {3.0 + l + p, 1.0 + t});
        s.set_counts(t, p, 1, l + 1, {1.0 + p, 4.0 - l});
      }
    }
    s.set_train_sums(t, {20, 10, 10, 20});
  }
  s.run_surrogates(1);
  std::vector<std::vector<double>> one;
  for (std::int32_t t = 0; t < 2; ++t) one.push_back(s.best_array(t));
  for (std::int32_t workers : {2, 3, 8}) {
    s.reset_results();
    s.set_workers(workers);
    for (std::int32_t w = 0; w < workers; ++w) {
      std::vector<std::vector<double>> before;
      for (std::int32_t t = 0; t < 2; ++t) before.push_back(s.best_array(t));
      s.run_surrogates_worker(w);
      for (std::int32_t t = 0; t < 2; ++t) {
        for (std::int64_t p = 0; p < 5; ++p) {
          const bool mine = (t * 5 + p) % workers == w;
          const auto i = static_cast<std::size_t>(p);
          if (!mine) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(before[t][i]),
                      std::bit_cast<std::uint64_t>(s.best_array(t)[i]))
                << workers << " " << w;
          }
        }
      }
    }
    for (std::int32_t t = 0; t < 2; ++t) {
      for (std::size_t p = 0; p < 5; ++p) {
        const double a = one[t][p], b = s.best_array(t)[p];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b))
            << workers << " " << t << " " << p;
      }
    }
  }
}

// Ranking: best first, equal values in position order, at most the room.
TEST(SurrogateRanking, BestFirstEqualValuesInPositionOrder) {
  SurrogateModel s({class_input(3), class_input(3), class_input(3), class_input(3), class_input(3)},
                   2, 5, {CRITERION_GINI});
  const double v[5] = {0.5, 0.7, 0.5, gx::kMissing, 0.7};
  struct Case {
    std::size_t room;
    std::vector<std::int32_t> inputs;
  };
  const Case cases[] = {{1, {1}}, {2, {1, 4}}, {3, {1, 4, 0}}, {4, {1, 4, 0, 2}}, {6, {1, 4, 0, 2}}};
  for (const Case& c : cases) {
    std::vector<gx::SurrogateRule> rules(c.room);
    const std::int32_t n = gx::rank_surrogate_inputs(&s.model(), 0, v, rules);
    ASSERT_EQ(n, static_cast<std::int32_t>(c.inputs.size())) << c.room;
    for (std::int32_t j = 0; j < n; ++j) {
      EXPECT_EQ(rules[static_cast<std::size_t>(j)].input, c.inputs[static_cast<std::size_t>(j)]);
      EXPECT_EQ(rules[static_cast<std::size_t>(j)].rank_value, v[c.inputs[static_cast<std::size_t>(j)]]);
    }
  }
  std::vector<gx::SurrogateRule> rules(3);
  const double none[3] = {gx::kMissing, gx::kMissing, gx::kMissing};
  EXPECT_EQ(gx::rank_surrogate_inputs(&s.model(), 0, std::span<const double>(none, 3), rules), 0);
}

}  // namespace
}  // namespace search_test
