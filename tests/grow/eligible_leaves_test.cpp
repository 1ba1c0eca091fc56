// The leaves that passes of several splits may still take: taken least
// (tree, registry key) first however they were offered, leaves that may
// not be split never wait, the room grows as leaves come, and a failed
// growth of the room is told and loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "data/model.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "grow/eligible_leaves.h"
#include "host/host.h"
#include "tree/split_choice.h"
#include "tree/store.h"

namespace {

// Drives gx::EligibleLeaves through make, offer and take over hand-built leaves, with no real data
// or tree store behind them. The fixture supplies a memory pool and a two-tree model, which offer
// reads to judge whether a leaf may be split. Each test makes the queue with a small room, offers
// leaves in some order, then takes them and compares registry keys or node addresses. The queue is
// a local of the test body, so it is destroyed before TearDown counts the pool's live blocks.
class EligibleLeavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_faults();
    gx::set_kernel(host::services());
    const PoolAttributes attributes{};
    pool_ = host::services()->create_pool(&attributes, nullptr, "eligible leaves");
    model_.params.max_depth = 5;
    model_.params.significance = 0.05;
    // The model borrows this array rather than owning it; criteria_ is a fixture member, so it
    // stays in place for the whole test.
    model_.tree_criterion = criteria_.data();
    model_.tree_count = static_cast<std::int32_t>(criteria_.size());
  }
  void TearDown() override {
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0) << "the waiting leaves left blocks behind";
    pool_->destroy(pool_);
    host::reset_faults();
  }

  // A leaf of the given key and depth whose choice has the given worth.
  struct Leaf {
    gx::TreeNode node{};
    gx::SplitChoice choice{};
  };
  // Builds n leaves that tree 0 accepts as they stand: depth 1 is under the limit of 5, and the
  // registry key equals the index. Tree 1 needs a smaller worth, since 1.0 read as a p-value is
  // above 0.05.
  std::vector<Leaf> leaves(std::size_t n) {
    std::vector<Leaf> made(n);
    for (std::size_t i = 0; i < n; ++i) {
      made[i].node.is_leaf = 1;
      made[i].node.registry_index = static_cast<std::int32_t>(i);
      made[i].node.depth = 1;
      made[i].choice.worth = 1.0;
      made[i].choice.kind = 0;
    }
    // Each node points at the choice beside it in the vector's own storage. Returning the vector
    // keeps that storage, but a copy of it would still point at the original's choices.
    for (auto& l : made) l.node.split_choice = &l.choice;
    return made;
  }

  MemoryPool* pool_ = nullptr;
  // Tree 0 grows by a largest worth, tree 1 by a p-value (smallest worth).
  std::array<std::uint32_t, 2> criteria_ = {gx::CRITERION_GINI, gx::CRITERION_CHI_SQUARE};
  gx::ModelContext model_{};
};

TEST_F(EligibleLeavesTest, TakesLeastTreeThenKeyFirstWhateverTheOfferOrder) {
  auto zero = leaves(300);
  auto one = leaves(300);
  for (auto& l : one) l.choice.worth = 0.01;  // significant under the p-value
  std::vector<std::pair<std::int32_t, gx::TreeNode*>> offers;
  for (auto& l : zero) offers.emplace_back(0, &l.node);
  for (auto& l : one) offers.emplace_back(1, &l.node);
  std::shuffle(offers.begin(), offers.end(), std::mt19937(84));
  gx::EligibleLeaves waiting;
  // Room for 4 against 600 offers, so the queue has to grow many times while holding leaves.
  ASSERT_TRUE(waiting.make(pool_, 4));
  // Offered in two halves with a take between them, as passes do.
  const std::size_t half = offers.size() / 2;
  for (std::size_t i = 0; i < half; ++i) ASSERT_EQ(waiting.offer(&model_, offers[i].first, offers[i].second), GX_OK);
  std::vector<std::pair<std::int32_t, std::int32_t>> first_pass;
  {
    std::vector<gx::TreeNode*> slots(64);
    std::vector<std::int32_t> trees(64);
    const std::int32_t n = waiting.take(slots.data(), trees.data(), 64);
    ASSERT_EQ(n, 64);
    for (std::int32_t s = 0; s < n; ++s) first_pass.emplace_back(trees[s], slots[s]->registry_index);
    std::vector<std::pair<std::int32_t, std::int32_t>> expected;
    for (std::size_t i = 0; i < half; ++i) expected.emplace_back(offers[i].first, offers[i].second->registry_index);
    std::sort(expected.begin(), expected.end());
    // Pairs sort by tree and then key, so the first 64 of the sorted half are exactly what one
    // take of 64 must return.
    expected.resize(64);
    EXPECT_EQ(first_pass, expected);
  }
  for (std::size_t i = half; i < offers.size(); ++i) {
    ASSERT_EQ(waiting.offer(&model_, offers[i].first, offers[i].second), GX_OK);
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> rest;
  std::vector<gx::TreeNode*> slots(100);
  std::vector<std::int32_t> trees(100);
  // Drains the queue until a take returns 0: the 536 leaves left come as five takes of 100 and one
  // of 36.
  for (std::int32_t n; (n = waiting.take(slots.data(), trees.data(), 100)) > 0;) {
    for (std::int32_t s = 0; s < n; ++s) rest.emplace_back(trees[s], slots[s]->registry_index);
  }
  // Only the later takes are checked for order among themselves, because a leaf offered in the
  // second half may sort before one already taken in the first pass.
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  EXPECT_EQ(first_pass.size() + rest.size(), offers.size());
  EXPECT_EQ(waiting.waiting(), 0);
}

TEST_F(EligibleLeavesTest, BigLeavesPastTheirRoomWaitAheadOfTheRest) {
  auto l = leaves(10);
  gx::EligibleLeaves waiting;
  ASSERT_TRUE(waiting.make(pool_, 3));
  for (std::int32_t i = 9; i >= 0; --i) ASSERT_EQ(waiting.offer(&model_, 0, &l[i].node), GX_OK);
  const auto odd_is_big = [](std::int32_t, const gx::TreeNode* leaf) { return leaf->registry_index % 2 == 1; };
  // Returns the keys of one take in slot order; big_room caps how many of the leaves marked by
  // odd_is_big that take may hold.
  const auto take = [&](std::int32_t room, std::int32_t big_room) {
    std::vector<gx::TreeNode*> slots(static_cast<std::size_t>(room));
    std::vector<std::int32_t> trees(static_cast<std::size_t>(room));
    const std::int32_t n = waiting.take(slots.data(), trees.data(), room, big_room, odd_is_big);
    std::vector<std::int32_t> keys;
    for (std::int32_t s = 0; s < n; ++s) keys.push_back(slots[s]->registry_index);
    return keys;
  };
  // Keys 1 and 3 use up the big room, so 5 is passed over and 6 fills the last slot, leaving 5, 7,
  // 8 and 9.
  EXPECT_EQ(take(6, 2), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 6}));
  EXPECT_EQ(waiting.waiting(), 4);
  // The passed-over 5 comes first now; 5 and 7 use the big room, 8 is not big, and 9 waits
  // although three slots are free.
  EXPECT_EQ(take(6, 2), (std::vector<std::int32_t>{5, 7, 8}));
  // With no big room the lone big leaf stays queued and the take returns nothing, so an empty take
  // does not prove an empty queue.
  EXPECT_EQ(take(6, 0), (std::vector<std::int32_t>{}));
  EXPECT_EQ(take(6, 1), (std::vector<std::int32_t>{9}));
  EXPECT_EQ(waiting.waiting(), 0);
}

TEST_F(EligibleLeavesTest, LeavesThatMayNotBeSplitNeverWait) {
  auto l = leaves(6);
  l[0].node.split_choice = nullptr;                // no choice made
  l[1].choice.worth = gx::kMissing;                // no candidate
  l[2].choice.kind = -1;                           // no candidate kind
  l[3].node.depth = model_.params.max_depth;       // at the depth limit
  l[4].choice.worth = 0.5;                         // not significant (tree 1)
  gx::TreeNode split{};
  split.is_leaf = 0;                               // not a leaf
  gx::EligibleLeaves waiting;
  ASSERT_TRUE(waiting.make(pool_, 1));
  // Leaves that may not be split are dropped with GX_OK; turning one away is not an error.
  for (std::int32_t i = 0; i < 4; ++i) EXPECT_EQ(waiting.offer(&model_, 0, &l[i].node), GX_OK);
  EXPECT_EQ(waiting.offer(&model_, 1, &l[4].node), GX_OK);
  EXPECT_EQ(waiting.offer(&model_, 0, &split), GX_OK);
  EXPECT_EQ(waiting.offer(&model_, 0, nullptr), GX_OK);
  EXPECT_EQ(waiting.waiting(), 0);
  // The same worth is a fine worth under a criterion that takes the largest.
  EXPECT_EQ(waiting.offer(&model_, 0, &l[4].node), GX_OK);
  EXPECT_EQ(waiting.offer(&model_, 0, &l[5].node), GX_OK);
  gx::TreeNode* slots[4] = {};
  std::int32_t trees[4] = {};
  ASSERT_EQ(waiting.take(slots, trees, 4), 2);
  EXPECT_EQ(slots[0], &l[4].node);
  EXPECT_EQ(slots[1], &l[5].node);
}

TEST_F(EligibleLeavesTest, ARoomThatCannotGrowIsToldAndKeepsItsLeaves) {
  auto l = leaves(3);
  gx::EligibleLeaves waiting;
  ASSERT_TRUE(waiting.make(pool_, 2));
  ASSERT_EQ(waiting.offer(&model_, 0, &l[2].node), GX_OK);
  ASSERT_EQ(waiting.offer(&model_, 0, &l[0].node), GX_OK);
  // Both places are filled, so the next offer must allocate to grow, and that allocation is made
  // to fail.
  host::faults().alloc.arm(1, "eligible leaves");
  EXPECT_EQ(waiting.offer(&model_, 0, &l[1].node), GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  gx::TreeNode* slots[3] = {};
  std::int32_t trees[3] = {};
  // There is a slot for a third leaf, so a count of 2 shows that the refused leaf was not kept,
  // while the earlier two still come out in key order.
  ASSERT_EQ(waiting.take(slots, trees, 3), 2);
  EXPECT_EQ(slots[0], &l[0].node);
  EXPECT_EQ(slots[1], &l[2].node);
}

}  // namespace
