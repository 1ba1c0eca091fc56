// The lift group of a tree's twigs: a twig that lies on one side of the
// place where the ranked list's walk reaches the depth reads the list's own
// rate to the last bit, and the group keeps only such twigs through
// collapses. The small keyed sets it is made of answer as plain ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "prune/twig_group.h"
#include "tests/tree_measures/ranked_fixture.h"

namespace {

using gx::DataRole;
using gx::LiftGroup;
using gx::RankedIndex;
using gx::RankedKey;
using gx::TreeNode;
using ranked_fixture::bits;
using Side = RankedIndex::Side;

class LiftGroupTest : public ranked_fixture::RankedFixture {};

// Random lists and twigs in both roles, at depths from a twentieth of the
// weight to past the whole of it; some twigs' rows are not their
// children's sums. After each collapse every twig still in the group reads
// the list's new rate; every twig that lies on one side then joins.
TEST_F(LiftGroupTest, TwigsKeptInTheGroupReadTheListsRateThroughCollapses) {
  std::mt19937 rng(91);
  std::map<Side, int> kept;
  std::map<Side, int> kept_validation;
  int moved = 0;
  int joined = 0;
  for (int round = 0; round < 120; ++round) {
    TreeNode* head = nullptr;
    std::int32_t next_key = 0;
    std::vector<Kept> twigs;
    const DataRole role = random_twigs(round % 3, rng, &head, &next_key, &twigs);
    RankedIndex index(pool_);
    ASSERT_TRUE(index.build(head, 2, 1, role));
    for (Kept& t : twigs) t.item = index.twig_item(t.twig, t.rows.data());
    const double total = total_weight(head, role);
    const double fractions[] = {0.05, 0.2, 0.5, 0.9, 1.5};
    const double depth = fractions[round / 3 % 5] * total;
    LiftGroup group;
    ASSERT_TRUE(group.make(pool_, static_cast<std::int32_t>(twigs.size())));
    ASSERT_EQ(group.place(index, depth), depth <= total);
    std::vector<bool> alive(twigs.size(), true);
    for (std::size_t left = twigs.size(); left > 1; --left) {
      const bool training = role == DataRole::ROLE_TRAINING;
      for (std::size_t k = 0; k < twigs.size(); ++k) {
        if (!alive[k] || group.side(static_cast<std::int32_t>(k)) != Side::Across) continue;
        RankedKey witness;
        const Side side = index.twig_side(twigs[k].item, group.at(), group.least(),
                                          &witness);
        const double rate = twigs[k].item.event / twigs[k].item.weight;
        if (side != Side::Across) {
          ASSERT_TRUE(group.join(static_cast<std::int32_t>(k), side, rate, witness));
          ++joined;
        }
      }
      for (std::size_t k = 0; k < twigs.size(); ++k) {
        if (!alive[k] || group.side(static_cast<std::int32_t>(k)) == Side::Across) continue;
        ASSERT_EQ(bits(walked(twigs[k].twig, twigs[k].rows, head, depth, role)), bits(group.rate()))
            << "round " << round << " twig " << k << " joined";
      }
      // One twig collapses; the group moves.
      std::size_t gone = rng() % twigs.size();
      while (!alive[gone]) gone = (gone + 1) % twigs.size();
      std::vector<RankedKey> removed;
      std::vector<double> weights;
      const TreeNode* merged = collapse(twigs[gone].twig, index, &head, &next_key, &removed, &weights);
      ASSERT_TRUE(index.usable());
      alive[gone] = false;
      group.leave(static_cast<std::int32_t>(gone));
      const gx::RankedChange change{removed.data(), static_cast<std::int32_t>(removed.size()),
                                    index.key_of_leaf(merged), index.rate_of_leaf(merged),
                                    weights.data()};
      ASSERT_EQ(group.move(index, depth, change), depth <= total);
      for (std::int32_t key = group.take_moved(); key >= 0; key = group.take_moved()) {
        ASSERT_EQ(group.side(key), Side::Across);
        ++moved;
      }
      if (group.grouped()) {
        ASSERT_EQ(bits(group.rate()), bits(index.rate(depth)));
      }
      for (std::size_t k = 0; k < twigs.size(); ++k) {
        const Side side = group.side(static_cast<std::int32_t>(k));
        if (!alive[k] || side == Side::Across) continue;
        ASSERT_EQ(bits(walked(twigs[k].twig, twigs[k].rows, head, depth, role)), bits(group.rate()))
            << "round " << round << " twig " << k << " kept, side " << static_cast<int>(side);
        ++kept[side];
        if (!training) ++kept_validation[side];
      }
    }
  }
  // Both sides were kept through collapses often, and moved out often.
  EXPECT_GT(kept[Side::After], 1000);
  EXPECT_GT(kept[Side::Ahead], 1000);
  EXPECT_GT(kept_validation[Side::After], 200);
  EXPECT_GT(kept_validation[Side::Ahead], 300);
  EXPECT_GT(moved, 200);
  EXPECT_GT(joined, 500);
}

// An Ahead twig whose children stay ahead of the place while the leaf its
// item goes before falls behind it: a collapse brings weight ahead (its
// merged leaf ranks early), the place moves toward the head past that leaf,
// and the twig's item now goes after the place, so its value is no longer
// the list's. Validation counts (others, events) by training share:
//   A 1.0 (1,1)  X 1.0 (0,2)  B .9 (1,1)  C .8 (0,2)  E .7 (2,0)  G .6 (0,2)  Y 0 (0,4)
// Depth 11: the walk reaches it at G; twig {A, B} (item rate .5) is Ahead
// with E as its item's leaf. Collapsing {X, Y} puts (0,6) after B: the walk
// then reaches the depth at C, ahead of E.
TEST_F(LiftGroupTest, AnAheadTwigWhoseItemsLeafFallsBehindThePlaceLeavesTheGroup) {
  TreeNode* head = nullptr;
  TreeNode* a = leaf(0, {0, 9}, {1, 1});
  TreeNode* b = leaf(1, {1, 9}, {1, 1});
  TreeNode* c = leaf(2, {2, 8}, {0, 2});
  TreeNode* e = leaf(3, {3, 7}, {2, 0});
  TreeNode* g = leaf(4, {4, 6}, {0, 2});
  TreeNode* x = leaf(5, {0, 18}, {0, 2});
  TreeNode* y = leaf(6, {2, 0}, {0, 4});
  for (TreeNode* l : {a, b, c, e, g, x, y}) gx::insert_leaf_by_event_share(l, &head, 2, 1);
  const DataRole role = DataRole::ROLE_VALIDATION;
  std::vector<double> rows;
  std::vector<double> other_rows;
  TreeNode* twig_ab = twig({a, b}, role, &rows);
  TreeNode* twig_xy = twig({x, y}, role, &other_rows);
  twig_ab->registry_index = 0;
  twig_xy->registry_index = 1;
  a->parent = b->parent = twig_ab;
  x->parent = y->parent = twig_xy;
  RankedIndex index(pool_);
  ASSERT_TRUE(index.build(head, 2, 1, role));
  const double depth = 11.0;
  LiftGroup group;
  ASSERT_TRUE(group.make(pool_, 2));
  ASSERT_TRUE(group.place(index, depth));
  EXPECT_EQ(group.at().key, g->registry_index);
  const RankedIndex::TwigItem item = index.twig_item(twig_ab, rows.data());
  RankedKey witness;
  ASSERT_EQ(index.twig_side(item, group.at(), group.least(), &witness), Side::Ahead);
  EXPECT_EQ(witness.key, e->registry_index);
  ASSERT_TRUE(group.join(0, Side::Ahead, 0.5, witness));
  EXPECT_EQ(bits(walked(twig_ab, rows, head, depth, role)), bits(group.rate()));
  std::int32_t next_key = 7;
  std::vector<RankedKey> removed;
  std::vector<double> weights;
  const TreeNode* merged = collapse(twig_xy, index, &head, &next_key, &removed, &weights);
  const gx::RankedChange change{removed.data(), static_cast<std::int32_t>(removed.size()),
                                index.key_of_leaf(merged), index.rate_of_leaf(merged),
                                weights.data()};
  ASSERT_TRUE(group.move(index, depth, change));
  EXPECT_EQ(group.at().key, c->registry_index);
  EXPECT_NE(bits(walked(twig_ab, rows, head, depth, role)), bits(group.rate()));
  EXPECT_EQ(group.side(0), Side::Across);
  EXPECT_EQ(group.take_moved(), 0);
  EXPECT_EQ(group.take_moved(), -1);
}

// Counts that are not whole give no sums the walk's own: no twig lies on a
// side and nothing is grouped.
TEST_F(LiftGroupTest, CountsThatAreNotWholeGroupNothing) {
  TreeNode* head = nullptr;
  std::vector<TreeNode*> leaves;
  for (std::int32_t i = 0; i < 8; ++i) {
    leaves.push_back(leaf(i, {1.0 + i, 4.0}, {0.5 * i, 2.0}));
    gx::insert_leaf_by_event_share(leaves.back(), &head, 2, 1);
  }
  std::vector<double> rows;
  TreeNode* last = twig({leaves[6], leaves[7]}, DataRole::ROLE_VALIDATION, &rows);
  RankedIndex index(pool_);
  ASSERT_TRUE(index.build(head, 2, 1, DataRole::ROLE_VALIDATION));
  ASSERT_FALSE(index.exact());
  LiftGroup group;
  ASSERT_TRUE(group.make(pool_, 1));
  EXPECT_FALSE(group.place(index, 3.0));
  RankedKey witness;
  const RankedIndex::TwigItem item = index.twig_item(last, rows.data());
  EXPECT_EQ(index.twig_side(item, index.reach(3.0), 0.0, &witness), Side::Across);
  EXPECT_FALSE(group.join(0, Side::After, 0.0, witness));
}

// The keyed sets under random additions and removals answer as a plain
// set, map and multimap do: the first key, the greatest value (first key
// of it), the keys in a list, and the keys filed under each owner.
TEST(TwigGroupSets, AnswerAsPlainSetsUnderRandomChanges) {
  gx::set_kernel(host::services());
  PoolAttributes attributes{};
  MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "twig group sets");
  ASSERT_NE(pool, nullptr);
  {
    std::mt19937 rng(7);
    for (const std::int32_t keys : {1, 63, 64, 65, 4096, 4097, 9000}) {
      gx::KeyBits bits_set;
      gx::KeyMax most;
      gx::KeyList<std::int32_t> list;
      gx::KeyFiles files;
      ASSERT_TRUE(bits_set.make(pool, keys) && most.make(pool, keys) && list.make(pool, keys) &&
                  files.make(pool, keys));
      std::set<std::int32_t> in_bits;
      std::map<std::int32_t, double> values;
      std::set<std::pair<double, std::int32_t>> by_value;  // (-value, key): the first is the greatest
      std::set<std::int32_t> in_list;
      std::map<std::int32_t, std::int32_t> owner;
      for (int step = 0; step < 4000; ++step) {
        const auto key = static_cast<std::int32_t>(rng() % static_cast<unsigned>(keys));
        const bool add = rng() % 3 != 0;
        if (add) {
          bits_set.insert(key);
          in_bits.insert(key);
          const double v = static_cast<double>(rng() % 10);
          most.set(key, v);
          if (values.count(key) != 0) by_value.erase({-values[key], key});
          values[key] = v;
          by_value.insert({-v, key});
          list.add(key, key * 3);
          in_list.insert(key);
          const auto o = static_cast<std::int32_t>(rng() % 300);
          ASSERT_TRUE(files.file(key, o));
          owner[key] = o;
        } else {
          bits_set.erase(key);
          in_bits.erase(key);
          most.clear(key);
          if (values.count(key) != 0) by_value.erase({-values[key], key});
          values.erase(key);
          list.erase(key);
          in_list.erase(key);
          files.unfile(key);
          owner.erase(key);
        }
        ASSERT_EQ(bits_set.first(), in_bits.empty() ? -1 : *in_bits.begin());
        ASSERT_EQ(bits_set.contains(key), in_bits.count(key) != 0);
        ASSERT_EQ(most.greatest(), by_value.empty() ? -1 : by_value.begin()->second);
        ASSERT_EQ(list.count(), static_cast<std::int32_t>(in_list.size()));
      }
      std::set<std::int32_t> listed;
      for (std::int32_t i = 0; i < list.count(); ++i) {
        listed.insert(list.at(i));
        ASSERT_EQ(list.value_at(i), list.at(i) * 3);
      }
      EXPECT_EQ(listed, in_list);
      for (std::int32_t o = 0; o < 300; ++o) {
        std::set<std::int32_t> filed;
        for (std::int32_t k = files.take(o); k >= 0; k = files.take(o)) filed.insert(k);
        std::set<std::int32_t> expected;
        for (const auto& [k, ko] : owner) {
          if (ko == o) expected.insert(k);
        }
        ASSERT_EQ(filed, expected) << "owner " << o;
      }
    }
  }
  pool->destroy(pool);
}

}  // namespace
