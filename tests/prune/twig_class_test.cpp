// The lift classes of a tree's twigs: twigs valued from the list's own sums
// whose children after the anchor weigh and count alike read one rate, to
// the last bit, and the classes keep only such twigs through collapses; the
// twig order's choice over the classes' first members is the choice over
// every twig.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "prune/twig_class.h"
#include "tests/tree_measures/ranked_fixture.h"

namespace {

using gx::DataRole;
using gx::LiftClasses;
using gx::RankedIndex;
using gx::RankedKey;
using gx::TreeNode;
using ranked_fixture::bits;

class LiftClassTest : public ranked_fixture::RankedFixture {
 protected:
  // The twig the twig order chooses: the least value, ties to the first
  // key, among the given (key, value) entries.
  static std::int32_t chosen(const std::vector<std::pair<std::int32_t, double>>& entries) {
    std::int32_t best = -1;
    double value = 0.0;
    for (const auto& [key, v] : entries) {
      if (best < 0 || v < value || (v == value && key < best)) {
        best = key;
        value = v;
      }
    }
    return best;
  }
};

// Random lists and twigs in both roles, at depths from a twentieth of the
// weight to past the whole of it; some twigs' rows are not their
// children's sums. After each collapse every twig still in a class reads
// the class's rate as the walk gives it, each class's first member is its
// least key, and the choice over the classes' first members and the other
// twigs is the choice over every twig by the walk's values.
TEST_F(LiftClassTest, TwigsKeptInAClassReadItsRateThroughCollapses) {
  std::mt19937 rng(84);
  int kept = 0;
  int kept_validation = 0;
  int shared = 0;
  int moved = 0;
  int joined = 0;          // from the children after the anchor
  int joined_by_item = 0;  // from the item, every child after it
  int revalued = 0;
  int choices = 0;
  for (int round = 0; round < 150; ++round) {
    TreeNode* head = nullptr;
    std::int32_t next_key = 0;
    std::vector<Kept> twigs;
    const DataRole role = random_twigs(round % 3, rng, &head, &next_key, &twigs);
    RankedIndex index(pool_);
    ASSERT_TRUE(index.build(head, 2, 1, role));
    const double total = total_weight(head, role);
    const double fractions[] = {0.05, 0.2, 0.5, 0.9, 1.5};
    const double depth = fractions[round / 3 % 5] * total;
    const auto keys = static_cast<std::int32_t>(twigs.size());
    LiftClasses classes;
    ASSERT_TRUE(classes.make(pool_, keys));
    std::vector<bool> alive(twigs.size(), true);
    std::vector<double> own(twigs.size(), 0.0);  // the value of a twig in no class
    RankedKey changed;
    index.take_first_change(&changed);
    for (std::size_t left = twigs.size(); left > 1; --left) {
      // Every twig in no class valued on its own; those from the list's
      // own sums into their class.
      for (std::int32_t k = 0; k < keys; ++k) {
        if (!alive[static_cast<std::size_t>(k)] || classes.class_of(k) >= 0) continue;
        Kept& t = twigs[static_cast<std::size_t>(k)];
        t.item = index.twig_item(t.twig, t.rows.data());
        gx::RankedReading reading;
        double rate = 0.0;
        const bool by_item = index.shared_twig_rate(t.item, depth, &rate, &reading);
        if (!by_item) rate = index.own_twig_rate(t.twig, t.item, depth, &reading);
        own[static_cast<std::size_t>(k)] = -rate;
        std::int32_t first = -1;
        const std::int32_t c = reading.split ? classes.join(k, reading, rate, &first) : -1;
        if (c < 0) continue;
        ++(by_item ? joined_by_item : joined);
        ASSERT_EQ(bits(classes.rate(c)), bits(rate)) << "round " << round << " twig " << k;
        ASSERT_TRUE(first < 0 || first != k);
      }
      // Members against the walk, first members against the least key,
      // and the choice against the choice over every twig.
      std::map<std::int32_t, std::set<std::int32_t>> members;
      std::vector<std::pair<std::int32_t, double>> every;
      std::vector<std::pair<std::int32_t, double>> held;
      for (std::int32_t k = 0; k < keys; ++k) {
        const auto u = static_cast<std::size_t>(k);
        if (!alive[u]) continue;
        const double walk = walked(twigs[u].twig, twigs[u].rows, head, depth, role);
        every.emplace_back(k, -walk);
        const std::int32_t c = classes.class_of(k);
        if (c < 0) {
          held.emplace_back(k, own[u]);
          continue;
        }
        members[c].insert(k);
        ASSERT_EQ(bits(walk), bits(classes.rate(c))) << "round " << round << " twig " << k;
        ++kept;
        if (role == DataRole::ROLE_VALIDATION) ++kept_validation;
      }
      for (const auto& [c, keys_of] : members) {
        ASSERT_TRUE(classes.live(c));
        ASSERT_EQ(classes.first(c), *keys_of.begin()) << "round " << round;
        held.emplace_back(classes.first(c), -classes.rate(c));
        if (keys_of.size() > 1) ++shared;
      }
      ASSERT_EQ(chosen(held), chosen(every)) << "round " << round;
      ++choices;
      // One twig collapses (it leaves its class: its caller's part); the
      // classes move and give up the members set aside.
      std::size_t gone = rng() % twigs.size();
      while (!alive[gone]) gone = (gone + 1) % twigs.size();
      alive[gone] = false;
      classes.leave(static_cast<std::int32_t>(gone));
      std::vector<RankedKey> removed;
      std::vector<double> weights;
      const TreeNode* merged = collapse(twigs[gone].twig, index, &head, &next_key, &removed, &weights);
      ASSERT_TRUE(index.usable());
      ASSERT_TRUE(index.take_first_change(&changed));
      const gx::RankedChange change{removed.data(), static_cast<std::int32_t>(removed.size()),
                                    index.key_of_leaf(merged), index.rate_of_leaf(merged),
                                    weights.data()};
      classes.move(index, depth, change, changed);
      for (std::int32_t c = 0; c < classes.bound(); ++c) {
        if (classes.live(c) && classes.revalued(c)) ++revalued;
      }
      for (std::int32_t i = 0; i < classes.moved().count(); ++i) classes.leave(classes.moved().at(i));
      for (std::int32_t key = classes.take_moved(); key >= 0; key = classes.take_moved()) {
        ASSERT_EQ(classes.class_of(key), -1);
        ++moved;
      }
    }
  }
  // Classes were kept through collapses often, shared by several twigs,
  // revalued and moved out often.
  EXPECT_GT(kept, 20000);
  EXPECT_GT(kept_validation, 10000);
  EXPECT_GT(shared, 2000);
  EXPECT_GT(revalued, 1000);
  EXPECT_GT(moved, 500);
  EXPECT_GT(joined, 2000);
  EXPECT_GT(joined_by_item, 1000);
  EXPECT_GT(choices, 3000);
}

// A twig whose reading is not from the list's own sums, or whose class
// reads another anchor or rate, joins no class; a class's first member is
// its least key as members come and go.
TEST_F(LiftClassTest, OnlyTwigsOfTheClassesReadingJoinIt) {
  LiftClasses classes;
  ASSERT_TRUE(classes.make(pool_, 8));
  gx::RankedReading reading;
  reading.split = true;
  reading.behind_event = 2.0;
  reading.behind_weight = 5.0;
  reading.anchor = RankedKey{0.5, 3, false};
  reading.place = RankedKey{0.25, 1, false};
  std::int32_t first = -1;
  const std::int32_t c = classes.join(5, reading, 0.75, &first);
  ASSERT_GE(c, 0);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(classes.join(2, reading, 0.75, &first), c);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(classes.first(c), 2);
  EXPECT_EQ(classes.join(6, reading, 0.5, &first), -1);  // another rate
  gx::RankedReading elsewhere = reading;
  elsewhere.anchor = RankedKey{0.5, 4, false};
  EXPECT_EQ(classes.join(6, elsewhere, 0.75, &first), -1);  // another anchor
  gx::RankedReading walked_reading = reading;
  walked_reading.split = false;
  EXPECT_EQ(classes.join(6, walked_reading, 0.75, &first), -1);
  gx::RankedReading other = reading;
  other.behind_event = 3.0;  // the same weight, other events: another class
  const std::int32_t d = classes.join(6, other, 0.25, &first);
  ASSERT_GE(d, 0);
  EXPECT_NE(d, c);
  EXPECT_EQ(classes.leave(2), 2);
  EXPECT_EQ(classes.first(c), 5);
  EXPECT_EQ(classes.leave(5), 5);
  EXPECT_FALSE(classes.live(c));
  EXPECT_EQ(classes.class_of(5), -1);
  EXPECT_EQ(classes.leave(5), -1);
  EXPECT_TRUE(classes.live(d));
}

}  // namespace
