// The index of the ranked leaf list: the places it finds are the list's,
// and its rates are the walks' own to the last bit, through collapses; a
// value that reading_holds keeps after a collapse is the walk's then too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "host/host.h"
#include "tree/ranked.h"
#include "tree/ranked_index.h"
#include "tests/tree_measures/ranked_fixture.h"

namespace {

using gx::DataRole;
using gx::RankedIndex;
using gx::RankedKey;
using gx::TreeNode;

using ranked_fixture::bits;

class RankedIndexTest : public ranked_fixture::RankedFixture {};

TEST_F(RankedIndexTest, RatesAndPlacesAreTheWalksThroughCollapses) {
  std::mt19937 rng(84);
  int kept = 0;
  for (int round = 0; round < 40; ++round) {
    const DataRole role = round % 2 == 0 ? DataRole::ROLE_VALIDATION : DataRole::ROLE_TRAINING;
    // Small counts, many of them 0, so that shares tie and leaves have no
    // weight in a role.
    auto count = [&] { return static_cast<double>(rng() % 5 == 0 ? 0 : rng() % 7); };
    std::vector<TreeNode*> live;
    std::int32_t next_key = 0;
    TreeNode* head = nullptr;
    const int n = 2 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // Drawn in a fixed order: the order of a call's arguments is the
      // compiler's, and both compilers must see the same leaves.
      const std::array<double, 2> train{count(), count()};
      const std::array<double, 2> valid{count(), count()};
      live.push_back(leaf(next_key++, train, valid));
      gx::insert_leaf_by_event_share(live.back(), &head, 2, 1);
    }
    RankedIndex index(pool_);
    ASSERT_TRUE(index.build(head, 2, 1, role));
    ASSERT_TRUE(index.exact());
    for (int step = 0; step < 30 && live.size() >= 3; ++step) {
      const double total = total_weight(head, role);
      const std::vector<double> depths = {0.1 * total, 0.37 * total, 0.5, 3.0, total, total + 2.5, 0.0};
      for (double depth : depths) {
        EXPECT_EQ(bits(index.rate(depth)), bits(gx::event_rate_at_depth(head, 2, 1, depth, role)))
            << "round " << round << " step " << step << " depth " << depth;
      }
      // Twigs of two or three leaves picked anywhere in the list.
      struct Valued {
        TreeNode* twig;
        std::vector<double> rows;
        double depth;
        double value;
        gx::RankedReading reading;
      };
      std::vector<Valued> valued;
      for (int t = 0; t < 12; ++t) {
        std::vector<TreeNode*> children;
        const std::size_t k = 2 + rng() % 2;
        while (children.size() < k && children.size() < live.size()) {
          TreeNode* c = live[rng() % live.size()];
          if (std::find(children.begin(), children.end(), c) == children.end()) children.push_back(c);
        }
        Valued v;
        v.twig = twig(children, role, &v.rows);
        v.depth = depths[static_cast<std::size_t>(t) % 4];
        v.value = index.twig_rate(v.twig, v.rows.data(), v.depth, &v.reading);
        EXPECT_EQ(bits(v.value), bits(walked(v.twig, v.rows, head, v.depth, role)))
            << "round " << round << " step " << step << " twig " << t;
        valued.push_back(v);
      }
      gx::RankedReading unused;
      EXPECT_TRUE(gx::is_missing(index.twig_rate(valued[0].twig, valued[0].rows.data(), 0.0,
                                                 &unused)));
      // One collapse: two or three leaves out, their merged leaf in at the
      // place the index finds (a fresh key, or one of theirs).
      std::vector<TreeNode*> gone;
      const std::size_t k = std::min<std::size_t>(2 + rng() % 2, live.size());
      while (gone.size() < k) {
        TreeNode* c = live[rng() % live.size()];
        if (std::find(gone.begin(), gone.end(), c) == gone.end()) gone.push_back(c);
      }
      std::array<double, 2> train{}, valid{};
      std::vector<RankedKey> removed;
      std::vector<double> weights;
      for (TreeNode* c : gone) {
        for (int j = 0; j < 2; ++j) {
          train[static_cast<std::size_t>(j)] += c->train_sums[j];
          valid[static_cast<std::size_t>(j)] += c->valid_sums[j];
        }
        removed.push_back(index.key_of_leaf(c));
        weights.push_back(index.weight_of_leaf(c));
        index.erase(c);
        gx::unlink_ranked_leaf(c, &head);
        live.erase(std::find(live.begin(), live.end(), c));
      }
      const std::int32_t key = rng() % 2 == 0 ? next_key++ : gone[0]->registry_index;
      TreeNode* merged = leaf(key, train, valid);
      TreeNode* after = nullptr;
      ASSERT_TRUE(index.insert(merged, &after));
      EXPECT_EQ(index.place_of(merged), after);
      std::vector<TreeNode*> order;
      for (TreeNode* p = head; p != nullptr; p = p->next_ranked) order.push_back(p);
      gx::link_ranked_leaf_after(merged, &head, after);
      live.push_back(merged);
      // The place is the one the list's own insertion finds.
      TreeNode* copy_head = nullptr;
      std::vector<TreeNode> copies(order.size() + 1);
      for (std::size_t i = 0; i < order.size(); ++i) {
        copies[i] = *order[i];
        copies[i].prev_ranked = copies[i].next_ranked = nullptr;
        gx::insert_leaf_by_event_share(&copies[i], &copy_head, 2, 1);
      }
      copies.back() = *merged;
      copies.back().prev_ranked = copies.back().next_ranked = nullptr;
      gx::insert_leaf_by_event_share(&copies.back(), &copy_head, 2, 1);
      std::vector<std::int32_t> want, got;
      for (const TreeNode* p = copy_head; p != nullptr; p = p->next_ranked) want.push_back(p->registry_index);
      for (const TreeNode* p = head; p != nullptr; p = p->next_ranked) got.push_back(p->registry_index);
      EXPECT_EQ(got, want);
      RankedKey changed;
      ASSERT_TRUE(index.take_first_change(&changed));
      // Told the leaves' weights or not (the rule without them keeps less).
      gx::RankedChange change{removed.data(), static_cast<std::int32_t>(removed.size()),
                              index.key_of_leaf(merged), index.rate_of_leaf(merged),
                              step % 2 == 0 ? weights.data() : nullptr};
      // A value that the rule keeps is the walk's after the collapse.
      for (const Valued& v : valued) {
        bool touched = false;
        for (std::uint32_t c = 0; c < v.twig->child_count; ++c) {
          touched = touched || std::find(live.begin(), live.end(), v.twig->children[c]) == live.end();
        }
        if (touched || !gx::reading_holds(v.reading, change)) continue;
        ++kept;
        EXPECT_EQ(bits(v.value), bits(walked(v.twig, v.rows, head, v.depth, role)))
            << "round " << round << " step " << step;
      }
    }
  }
  // The rule keeps values often enough to be tried.
  EXPECT_GT(kept, 20);
}

// The item goes before the first leaf whose validation rate is at most its
// own; a collapse of that leaf with an earlier one gives a leaf of a higher
// rate, the item moves past the leaf that reached the depth, and the rate
// moves although every leaf changed lies ahead of that leaf. A collapse
// ahead of it that leaves the item's place alone keeps the rate.
TEST_F(RankedIndexTest, ACollapseOfTheItemsPlaceMovesTheRate) {
  const DataRole role = DataRole::ROLE_VALIDATION;
  for (const bool of_place : {true, false}) {
    TreeNode* head = nullptr;
    TreeNode* a = leaf(0, {0, 10}, {0, 3});
    TreeNode* p = leaf(1, {1, 9}, {2, 0});
    TreeNode* b = leaf(2, {2, 8}, {0, 2});
    TreeNode* q = leaf(3, {3, 7}, {0, 4});
    TreeNode* c = leaf(4, {5, 5}, {3, 0});
    TreeNode* x1 = leaf(5, {9, 1}, {1, 1});
    TreeNode* x2 = leaf(6, {8, 2}, {1, 1});
    for (TreeNode* n : {a, p, b, q, c, x1, x2}) gx::insert_leaf_by_event_share(n, &head, 2, 1);
    RankedIndex index(pool_);
    ASSERT_TRUE(index.build(head, 2, 1, role));
    std::vector<double> rows;
    TreeNode* x = twig({x1, x2}, role, &rows);
    gx::RankedReading reading;
    const double before = index.twig_rate(x, rows.data(), 13.0, &reading);
    EXPECT_EQ(before, 9.0 / 13);
    EXPECT_EQ(reading.kind, gx::RankedReading::ItemBefore);
    EXPECT_EQ(reading.anchor.key, 3);
    EXPECT_EQ(reading.place.key, 1);
    const gx::RankedReading read = reading;
    // A with P (or with B): the merged leaf takes a fresh key.
    TreeNode* other = of_place ? p : b;
    const RankedKey removed[2] = {index.key_of_leaf(a), index.key_of_leaf(other)};
    TreeNode* merged = leaf(7, {a->train_sums[0] + other->train_sums[0], a->train_sums[1] + other->train_sums[1]},
                            {a->valid_sums[0] + other->valid_sums[0], a->valid_sums[1] + other->valid_sums[1]});
    for (TreeNode* gone : {a, other}) {
      index.erase(gone);
      gx::unlink_ranked_leaf(gone, &head);
    }
    TreeNode* after = nullptr;
    ASSERT_TRUE(index.insert(merged, &after));
    gx::link_ranked_leaf_after(merged, &head, after);
    const gx::RankedChange change{removed, 2, index.key_of_leaf(merged), index.rate_of_leaf(merged)};
    const double now = walked(x, rows, head, 13.0, role);
    EXPECT_EQ(bits(index.twig_rate(x, rows.data(), 13.0, &reading)), bits(now));
    if (of_place) {
      EXPECT_EQ(now, 10.0 / 13);
      EXPECT_FALSE(gx::reading_holds(read, change));
    } else {
      EXPECT_EQ(bits(now), bits(before));
      EXPECT_TRUE(gx::reading_holds(read, change));
    }
  }
}

// The pruning's use: twigs of disjoint children (two to six, so that some
// keep their children with the item and some are read from the node)
// valued once, then after each collapse of one of them every other valued
// again from its kept item, many in one state of the list (the searches
// kept between them answer): each value is the walk's to the last bit.
TEST_F(RankedIndexTest, KeptItemsValueTheirTwigsAfterEachCollapse) {
  std::mt19937 rng(85);
  int own = 0;
  int wide = 0;
  for (int round = 0; round < 12; ++round) {
    const DataRole role = round % 2 == 0 ? DataRole::ROLE_VALIDATION : DataRole::ROLE_TRAINING;
    auto count = [&] { return static_cast<double>(rng() % 4 == 0 ? 0 : rng() % 5); };
    std::vector<TreeNode*> leaves;
    TreeNode* head = nullptr;
    std::int32_t next_key = 0;
    const int n = 60 + static_cast<int>(rng() % 100);
    for (int i = 0; i < n; ++i) {
      const std::array<double, 2> train{count(), count()};
      const std::array<double, 2> valid{count(), count()};
      leaves.push_back(leaf(next_key++, train, valid));
      gx::insert_leaf_by_event_share(leaves.back(), &head, 2, 1);
    }
    std::vector<Kept> twigs = kept_twigs(leaves, rng, 5, role);
    RankedIndex index(pool_);
    ASSERT_TRUE(index.build(head, 2, 1, role));
    ASSERT_TRUE(index.exact());
    const double total = total_weight(head, role);
    const double depth = round % 3 == 0 ? 0.1 * total : round % 3 == 1 ? 0.5 * total : 7.0;
    for (Kept& t : twigs) {
      t.item = index.twig_item(t.twig, t.rows.data());
      wide += t.item.held_count < 0 ? 1 : 0;
    }
    while (twigs.size() > 1) {
      for (Kept& t : twigs) {
        double value = 0.0;
        gx::RankedReading reading;
        if (!index.shared_twig_rate(t.item, depth, &value, &reading)) {
          value = index.own_twig_rate(t.twig, t.item, depth, &reading);
          ++own;
        }
        ASSERT_EQ(bits(value), bits(walked(t.twig, t.rows, head, depth, role)))
            << "round " << round << " twigs " << twigs.size();
      }
      // One twig collapses: its children out, its merged leaf in.
      const std::size_t gone = rng() % twigs.size();
      std::vector<RankedKey> removed;
      std::vector<double> weights;
      collapse(twigs[gone].twig, index, &head, &next_key, &removed, &weights);
      ASSERT_TRUE(index.usable());
      twigs.erase(twigs.begin() + static_cast<std::ptrdiff_t>(gone));
    }
  }
  // Both ways of valuing, and both ways of finding the children, were tried.
  EXPECT_GT(own, 100);
  EXPECT_GT(wide, 5);
}

// A deep tree's list: most leaves pure (one share, ordered by key), their
// rates in the other role spread down to 0, so that nearly every item goes
// ahead of the place the walk ends at and many twigs have children on both
// sides of it. Twigs of two to four leaves, some whose rows are not their
// children's sums (a row a unit heavier) and some of one leaf weighing
// nothing, valued after each collapse of one of them from their kept items:
// each value is the walk's to the last bit, and a value whose reading holds
// through the next collapse is the walk's after it.
TEST_F(RankedIndexTest, TwigsAcrossTheDepthAreTheWalksThroughCollapses) {
  std::mt19937 rng(86);
  int across = 0;
  int kept = 0;
  for (int round = 0; round < 16; ++round) {
    const DataRole role = round % 2 == 0 ? DataRole::ROLE_VALIDATION : DataRole::ROLE_TRAINING;
    auto count = [&](int most) { return static_cast<double>(rng() % static_cast<unsigned>(most)); };
    std::vector<TreeNode*> leaves;
    TreeNode* head = nullptr;
    std::int32_t next_key = 0;
    const int n = 40 + static_cast<int>(rng() % 120);
    for (int i = 0; i < n; ++i) {
      const bool pure = rng() % 3 != 0;
      const double events = 1 + count(6);
      const double others = pure ? 0.0 : count(6);
      const std::array<double, 2> train{others, events};
      const double valid_others = count(4);
      const double valid_events = rng() % 4 == 0 ? 0.0 : count(4);
      const std::array<double, 2> valid{valid_others, valid_events};
      leaves.push_back(leaf(next_key++, train, valid));
      gx::insert_leaf_by_event_share(leaves.back(), &head, 2, 1);
    }
    std::vector<Kept> twigs = kept_twigs(leaves, rng, 3, role);
    for (Kept& t : twigs) {
      if (rng() % 8 == 0) t.rows[rng() % t.rows.size()] += 1.0;
    }
    RankedIndex index(pool_);
    ASSERT_TRUE(index.build(head, 2, 1, role));
    ASSERT_TRUE(index.exact());
    for (Kept& t : twigs) t.item = index.twig_item(t.twig, t.rows.data());
    const double total = total_weight(head, role);
    const double depth = (round % 4 == 0 ? 0.05 : round % 4 == 1 ? 0.2 : round % 4 == 2 ? 0.5 : 0.9) * total;
    while (twigs.size() > 1) {
      for (Kept& t : twigs) {
        if (!index.shared_twig_rate(t.item, depth, &t.value, &t.reading)) {
          t.value = index.own_twig_rate(t.twig, t.item, depth, &t.reading);
        }
        ASSERT_EQ(bits(t.value), bits(walked(t.twig, t.rows, head, depth, role)))
            << "round " << round << " twigs " << twigs.size();
        bool ahead = false;
        bool behind = false;
        for (std::uint32_t c = 0; c < t.twig->child_count; ++c) {
          const RankedKey key = index.key_of_leaf(t.twig->children[c]);
          ahead = ahead || gx::ranked_key_before(key, t.reading.anchor);
          behind = behind || gx::ranked_key_before(t.reading.anchor, key);
        }
        across += ahead && behind && t.reading.kind == gx::RankedReading::ItemBefore ? 1 : 0;
      }
      // One twig collapses: its children out, its merged leaf in.
      const std::size_t gone = rng() % twigs.size();
      std::vector<RankedKey> removed;
      std::vector<double> weights;
      const TreeNode* merged =
          collapse(twigs[gone].twig, index, &head, &next_key, &removed, &weights);
      ASSERT_TRUE(index.usable());
      twigs.erase(twigs.begin() + static_cast<std::ptrdiff_t>(gone));
      const gx::RankedChange change{removed.data(), static_cast<std::int32_t>(removed.size()),
                                    index.key_of_leaf(merged), index.rate_of_leaf(merged),
                                    weights.data()};
      for (const Kept& t : twigs) {
        if (!gx::reading_holds(t.reading, change)) continue;
        ++kept;
        ASSERT_EQ(bits(t.value), bits(walked(t.twig, t.rows, head, depth, role)))
            << "round " << round << " twigs " << twigs.size();
      }
    }
  }
  // Twigs across the depth and readings that hold were met often.
  EXPECT_GT(across, 500);
  EXPECT_GT(kept, 500);
}

// A twig's own rate where its item alone reaches the depth: it goes
// ahead of the first leaf (a validation rate of 0) and weighs more than
// the depth, so the rate is the item's, not a leaf's after it.
TEST_F(RankedIndexTest, AnItemThatReachesTheDepthAheadOfEveryLeafIsTheWalks) {
  TreeNode* head = nullptr;
  TreeNode* first = leaf(0, {0, 4}, {5, 0});
  TreeNode* a = leaf(1, {3, 1}, {4, 6});
  TreeNode* b = leaf(2, {3, 2}, {2, 8});
  TreeNode* last = leaf(3, {5, 1}, {1, 1});
  for (TreeNode* n : {first, a, b, last}) gx::insert_leaf_by_event_share(n, &head, 2, 1);
  RankedIndex index(pool_);
  ASSERT_TRUE(index.build(head, 2, 1, DataRole::ROLE_VALIDATION));
  ASSERT_TRUE(index.exact());
  std::vector<double> rows;
  TreeNode* x = twig({a, b}, DataRole::ROLE_VALIDATION, &rows);
  const RankedIndex::TwigItem item = index.twig_item(x, rows.data());
  for (const double depth : {3.0, 12.0, 20.0, 25.0}) {
    gx::RankedReading reading;
    EXPECT_EQ(bits(index.own_twig_rate(x, item, depth, &reading)),
              bits(walked(x, rows, head, depth, DataRole::ROLE_VALIDATION)))
        << "depth " << depth;
  }
}

TEST_F(RankedIndexTest, CountsThatAreNotWholeGiveNoRates) {
  TreeNode* head = nullptr;
  for (TreeNode* n : {leaf(0, {1, 2}, {3, 1}), leaf(1, {2, 2}, {1.5, 1}), leaf(2, {4, 0}, {0, 2})}) {
    gx::insert_leaf_by_event_share(n, &head, 2, 1);
  }
  RankedIndex validation(pool_);
  ASSERT_TRUE(validation.build(head, 2, 1, DataRole::ROLE_VALIDATION));
  EXPECT_TRUE(validation.usable());
  EXPECT_FALSE(validation.exact());
  // The training counts are whole: that role's index gives rates.
  RankedIndex training(pool_);
  ASSERT_TRUE(training.build(head, 2, 1, DataRole::ROLE_TRAINING));
  EXPECT_TRUE(training.exact());
  // A negative count is no weight a walk sums exactly either.
  TreeNode* negative = leaf(3, {-1, 2}, {0, 0});
  TreeNode* after = nullptr;
  EXPECT_TRUE(training.insert(negative, &after));
  EXPECT_FALSE(training.exact());
}

TEST_F(RankedIndexTest, TwoLeavesOfOneKeyMakeItUnusable) {
  TreeNode* head = nullptr;
  gx::insert_leaf_by_event_share(leaf(0, {1, 2}, {3, 1}), &head, 2, 1);
  RankedIndex index(pool_);
  ASSERT_TRUE(index.build(head, 2, 1, DataRole::ROLE_TRAINING));
  TreeNode* after = nullptr;
  EXPECT_FALSE(index.insert(leaf(0, {1, 1}, {1, 1}), &after));
  EXPECT_FALSE(index.usable());
  EXPECT_FALSE(index.exact());
}

}  // namespace
