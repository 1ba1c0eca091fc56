// The counts leaves keep for their split: which leaves keep them, which
// child of a split is derived from them, and that every table goes back to
// the pool.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "grow/leaf_counts.h"
#include "host/host.h"
#include "tree/split_choice.h"
#include "tree/store.h"

namespace {

class LeafCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_faults();
    gx::set_kernel(host::services());
    const PoolAttributes attributes{};
    pool_ = host::services()->create_pool(&attributes, nullptr, "leaf counts");
  }
  void TearDown() override {
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0) << "kept counts left blocks behind";
    pool_->destroy(pool_);
    host::reset_faults();
  }

  static gx::TreeNode leaf_at(std::int32_t depth) {
    gx::TreeNode n{};
    n.is_leaf = 1;
    n.depth = depth;
    return n;
  }

  // A split node at `depth` over the given children (each one level deeper).
  struct Split {
    gx::TreeNode node{};
    std::vector<gx::TreeNode> children;
    std::vector<gx::TreeNode*> links;
    Split(std::int32_t depth, std::int32_t n) : children(static_cast<std::size_t>(n), leaf_at(depth + 1)) {
      for (auto& c : children) links.push_back(&c);
      node.is_leaf = 0;
      node.depth = depth;
      node.child_count = static_cast<std::uint8_t>(n);
      node.children = links.data();
    }
  };

  MemoryPool* pool_ = nullptr;
};

// Two trees of S x C = 6 and 10 counts, up to 3 children per node.
constexpr std::array<std::int64_t, 2> kCells = {6, 10};

TEST_F(LeafCountsTest, ChildrenAboveTheLastSplittableDepthKeepCounts) {
  gx::LeafCounts counts;
  ASSERT_TRUE(counts.make(pool_, kCells, 3));
  // A root leaf keeps its own counts (child 0 is the leaf itself).
  gx::TreeNode root = leaf_at(0);
  EXPECT_TRUE(counts.keep_children(0, &root, 4));
  EXPECT_NE(counts.slot(0, true).children[0], nullptr);
  EXPECT_EQ(counts.slot(0, true).children[1], nullptr);
  // Children at depth 2 of a depth limit of 4 may be split into children
  // that still get a table; at depth 3 they may not.
  Split shallow(1, 3);
  EXPECT_TRUE(counts.keep_children(1, &shallow.node, 4));
  for (std::int32_t c = 0; c < 3; ++c) EXPECT_NE(counts.slot(1, true).children[c], nullptr);
  Split deep(2, 2);
  EXPECT_TRUE(counts.keep_children(1, &deep.node, 4));
  EXPECT_EQ(counts.slot(1, true).children[0], nullptr);
  EXPECT_EQ(counts.slot(1, true).children[1], nullptr);
  // No depth limit: every child.
  EXPECT_TRUE(counts.keep_children(1, &deep.node, -1));
  EXPECT_NE(counts.slot(1, true).children[1], nullptr);
  EXPECT_EQ(counts.kept_count(), 1 + 3 + 2);
  // A tree without a node this pass keeps nothing.
  EXPECT_TRUE(counts.keep_children(0, nullptr, 4));
  EXPECT_EQ(counts.slot(0, true).children[0], nullptr);
}

TEST_F(LeafCountsTest, ChildrenOfLessWeightThanTheFewestKeepNone) {
  gx::LeafCounts counts;
  ASSERT_TRUE(counts.make(pool_, kCells, 3));
  Split node(1, 3);
  // Per child two training sums, the first its weight: 300, 12 and 64.
  const std::vector<double> sums = {300, 1.5, 12, 2.5, 64, 3.5};
  EXPECT_TRUE(counts.keep_children(1, &node.node, -1, sums.data(), 2, 64.0));
  EXPECT_NE(counts.slot(1, true).children[0], nullptr);
  EXPECT_EQ(counts.slot(1, true).children[1], nullptr);
  EXPECT_NE(counts.slot(1, true).children[2], nullptr);
  EXPECT_EQ(counts.kept_count(), 2);
  // Without weights every child keeps its counts.
  Split other(1, 3);
  EXPECT_TRUE(counts.keep_children(0, &other.node, -1));
  EXPECT_EQ(counts.kept_count(), 2 + 3);
}

TEST_F(LeafCountsTest, TheSplitLeafsCountsDeriveItsLargestChild) {
  gx::LeafCounts counts;
  ASSERT_TRUE(counts.make(pool_, kCells, 3));
  Split parent(0, 2);
  EXPECT_TRUE(counts.keep_children(0, &parent.node, 6));
  gx::KeptTable kept = counts.slot(0, true).children[1];
  ASSERT_NE(kept, nullptr);
  // Child 1 of the parent is split three ways; by the choice's sums (two
  // cells per child) child 2 is the largest, children 0 and 1 tie below.
  gx::TreeNode& leaf = parent.children[1];
  Split split(1, 3);
  std::array<double, 6> sums = {3, 4, 5, 2, 1, 9};
  gx::SplitChoice choice{};
  choice.last_child = 2;
  choice.child_sums = sums.data();
  counts.take_parent(0, &leaf, &split.node, choice, 2);
  EXPECT_EQ(counts.derived(0), gx::DerivedChild::at(2));
  EXPECT_EQ(counts.slot(0, true).parent, kept);
  EXPECT_EQ(counts.slot(0, true).derived, gx::DerivedChild::at(2));
  // A pass that counts every child reads no parent counts.
  EXPECT_EQ(counts.slot(0, false).parent, nullptr);
  EXPECT_EQ(counts.slot(0, false).derived, gx::DerivedChild{});
  EXPECT_EQ(counts.kept_count(), 1);  // child 0 of the first split

  // Ties go to the lower child; a leaf that kept nothing derives nothing.
  sums = {2, 2, 1, 3, 0, 4};
  counts.take_parent(0, &parent.children[0], &split.node, choice, 2);
  EXPECT_EQ(counts.derived(0), gx::DerivedChild::at(0));
  EXPECT_EQ(counts.kept_count(), 0);
  counts.take_parent(0, &parent.children[0], &split.node, choice, 2);
  EXPECT_EQ(counts.derived(0), gx::DerivedChild{});
  EXPECT_EQ(counts.slot(0, true).parent, nullptr);
}

// Past the limit a leaf keeps nothing and its split counts every child; a
// table given back serves the next leaf even at the limit.
TEST_F(LeafCountsTest, TablesStopAtTheLimitAndTheLeavesPastItCountEveryChild) {
  gx::LeafCounts counts;
  ASSERT_TRUE(counts.make(pool_, kCells, 3, 2 * kCells[0] + 1));
  Split parent(0, 3);
  ASSERT_TRUE(counts.keep_children(0, &parent.node, 6));
  EXPECT_EQ(counts.kept_count(), 2);
  EXPECT_EQ(counts.made_cells(), 2 * kCells[0]);
  const gx::SlotKeptCounts slot = counts.slot(0, true);
  EXPECT_NE(slot.children[0], nullptr);
  EXPECT_NE(slot.children[1], nullptr);
  EXPECT_EQ(slot.children[2], nullptr);

  std::array<double, 4> sums = {1, 1, 5, 5};
  gx::SplitChoice choice{};
  choice.last_child = 1;
  choice.child_sums = sums.data();
  Split split(1, 2);
  counts.take_parent(0, &parent.children[2], &split.node, choice, 2);
  EXPECT_EQ(counts.derived(0), gx::DerivedChild{});
  EXPECT_EQ(counts.slot(0, true).parent, nullptr);

  // Child 1 turns out not to be splittable: its table serves the split's
  // first child; the second still finds no room.
  counts.drop_leaf(&parent.children[1]);
  ASSERT_TRUE(counts.keep_children(0, &split.node, 6));
  EXPECT_NE(counts.slot(0, true).children[0], nullptr);
  EXPECT_EQ(counts.slot(0, true).children[1], nullptr);
  EXPECT_EQ(counts.made_cells(), 2 * kCells[0]);
  counts.release();
  EXPECT_EQ(counts.made_cells(), 0);
}

TEST_F(LeafCountsTest, ASplitMissingAChildDerivesNothing) {
  gx::LeafCounts counts;
  ASSERT_TRUE(counts.make(pool_, kCells, 3));
  gx::TreeNode root = leaf_at(0);
  EXPECT_TRUE(counts.keep_children(0, &root, 6));
  Split split(0, 3);
  split.links[1] = nullptr;
  std::array<double, 3> sums = {1, 2, 3};
  gx::SplitChoice choice{};
  choice.last_child = 2;
  choice.child_sums = sums.data();
  counts.take_parent(0, &root, &split.node, choice, 1);
  EXPECT_EQ(counts.derived(0), gx::DerivedChild{});
  EXPECT_EQ(counts.kept_count(), 0);
  // A choice whose child count is not the node's derives nothing either.
  EXPECT_TRUE(counts.keep_children(0, &root, 6));
  split.links[1] = &split.children[1];
  choice.last_child = 1;
  counts.take_parent(0, &root, &split.node, choice, 1);
  EXPECT_EQ(counts.derived(0), gx::DerivedChild{});
}

TEST_F(LeafCountsTest, ADroppedLeafIsNoLongerWrittenByTheSearch) {
  gx::LeafCounts counts;
  ASSERT_TRUE(counts.make(pool_, kCells, 3));
  Split split(0, 3);
  EXPECT_TRUE(counts.keep_children(1, &split.node, 6));
  counts.drop_leaf(&split.children[1]);
  EXPECT_NE(counts.slot(1, true).children[0], nullptr);
  EXPECT_EQ(counts.slot(1, true).children[1], nullptr);
  EXPECT_NE(counts.slot(1, true).children[2], nullptr);
  EXPECT_EQ(counts.kept_count(), 2);
  counts.drop_leaf(&split.children[1]);  // twice: nothing left to drop
  EXPECT_EQ(counts.kept_count(), 2);
  // Many leaves at once: the list of kept leaves grows.
  std::vector<Split> many;
  many.reserve(20);
  for (std::int32_t i = 0; i < 20; ++i) {
    many.emplace_back(0, 3);
    EXPECT_TRUE(counts.keep_children(0, &many.back().node, 6));
  }
  EXPECT_EQ(counts.kept_count(), 62);
  counts.drop_leaf(&many[7].children[0]);
  EXPECT_EQ(counts.kept_count(), 61);
  // The destructor returns the rest.
}

// A table freed by a split or a drop serves the next leaf: the pool makes
// no new block (its large blocks are cut from chunks that go back only
// once empty, so churning them every pass would spread the tables over
// ever more memory).
TEST_F(LeafCountsTest, TablesAreUsedAgainNotMadeAgain) {
  gx::LeafCounts counts;
  ASSERT_TRUE(counts.make(pool_, kCells, 3));
  std::vector<Split> nodes;
  nodes.reserve(50);
  nodes.emplace_back(0, 2);
  ASSERT_TRUE(counts.keep_children(0, &nodes.back().node, 8));
  std::int64_t blocks = 0;
  std::array<double, 2> sums = {1, 2};
  gx::SplitChoice choice{};
  choice.last_child = 1;
  choice.child_sums = sums.data();
  for (std::int32_t pass = 0; pass < 40; ++pass) {
    // Split child 0 of the last node, drop child 1: two tables back, two
    // tables taken by the new node's children.
    Split& last = nodes.back();
    nodes.emplace_back(last.node.depth + 1 > 5 ? 1 : last.node.depth + 1, 2);
    counts.take_parent(0, &last.children[0], &nodes.back().node, choice, 1);
    EXPECT_EQ(counts.derived(0), gx::DerivedChild::at(1));
    counts.drop_leaf(&last.children[1]);
    ASSERT_TRUE(counts.keep_children(0, &nodes.back().node, 8));
    EXPECT_EQ(counts.kept_count(), 2);
    // The parent's table is held until the next split: one more table
    // than the children's, made in the first pass.
    if (pass == 0) blocks = host::pool_stats(pool_).live_blocks;
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, blocks) << "pass " << pass;
  }
}

// Slots of one size share their spare tables (where a pass splits several
// leaves of a tree every slot's tables are of the largest tree's size): the
// tables one slot gave back serve the next leaves kept in any other, and the
// tables made are as many as are kept at once, not as many as the slots
// that ever kept one. A slot of another size makes its own.
TEST_F(LeafCountsTest, SlotsOfOneSizeShareTheirSpareTables) {
  gx::LeafCounts counts;
  const std::array<std::int64_t, 4> cells = {10, 10, 10, 6};
  ASSERT_TRUE(counts.make(pool_, cells, 3));
  std::vector<Split> nodes;
  nodes.reserve(8);
  nodes.emplace_back(0, 2);
  ASSERT_TRUE(counts.keep_children(0, &nodes.back().node, 8));
  EXPECT_EQ(counts.made_cells(), 20);
  const std::int64_t blocks = host::pool_stats(pool_).live_blocks;
  for (std::int32_t slot : {1, 2, 0, 2, 1}) {
    SCOPED_TRACE(slot);
    Split& last = nodes.back();
    counts.drop_leaf(&last.children[0]);
    counts.drop_leaf(&last.children[1]);
    EXPECT_EQ(counts.kept_count(), 0);
    nodes.emplace_back(1, 2);
    ASSERT_TRUE(counts.keep_children(slot, &nodes.back().node, 8));
    EXPECT_EQ(counts.kept_count(), 2);
    EXPECT_NE(counts.slot(slot, true).children[1], nullptr);
    EXPECT_EQ(counts.made_cells(), 20);
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, blocks);
  }
  Split other(0, 2);
  ASSERT_TRUE(counts.keep_children(3, &other.node, 8));
  EXPECT_EQ(counts.made_cells(), 20 + 2 * 6);
  EXPECT_EQ(counts.kept_count(), 4);
}

// Making the tables' records fails at any of its allocations: false, and
// nothing is left behind.
TEST_F(LeafCountsTest, AFailedMakeIsReportedAndNothingLeaks) {
  for (std::int64_t nth = 1; nth <= 7; ++nth) {
    SCOPED_TRACE(nth);
    gx::LeafCounts counts;
    host::faults().alloc.arm(nth);
    const bool made = counts.make(pool_, kCells, 3);
    host::faults().alloc.disarm();
    if (nth <= 6) {
      EXPECT_FALSE(made);
      EXPECT_FALSE(counts.made());
      EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0);
    } else {
      EXPECT_TRUE(made);
    }
  }
}

TEST_F(LeafCountsTest, AFailedTableIsReportedAndNothingLeaks) {
  Split split(0, 3);
  for (std::int64_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    gx::LeafCounts counts;
    ASSERT_TRUE(counts.make(pool_, kCells, 3));
    host::faults().alloc.arm(nth);
    const bool kept = counts.keep_children(0, &split.node, 6);
    host::faults().alloc.disarm();
    // Three tables, and the list of kept leaves before the first.
    EXPECT_FALSE(kept);
    EXPECT_LT(counts.kept_count(), 3);
  }
}

// A table larger than a piece: every count has its own place, and the
// runs of a range cross the pieces' ends in order.
TEST_F(LeafCountsTest, ALargeTableIsKeptInPiecesThatRunsCross) {
  gx::LeafCounts counts;
  const std::array<std::int64_t, 1> cells = {2 * gx::kKeptPiece + 5};
  ASSERT_TRUE(counts.make(pool_, cells, 2));
  gx::TreeNode root = leaf_at(0);
  ASSERT_TRUE(counts.keep_children(0, &root, -1));
  gx::KeptTable table = counts.slot(0, true).children[0];
  ASSERT_NE(table, nullptr);
  gx::for_kept_run(table, 0, cells[0], [](std::int32_t* run, std::int64_t done, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) run[i] = static_cast<std::int32_t>(done + i);
  });
  for (std::int64_t i = 0; i < cells[0]; ++i) {
    ASSERT_EQ(table[i / gx::kKeptPiece][i % gx::kKeptPiece], i) << i;
  }
  std::vector<std::int64_t> lengths;
  std::int64_t seen = 0;
  gx::for_kept_run(table, gx::kKeptPiece - 3, gx::kKeptPiece + 7,
                   [&](std::int32_t* run, std::int64_t done, std::int64_t n) {
                     EXPECT_EQ(done, seen);
                     EXPECT_EQ(run[0], gx::kKeptPiece - 3 + done);
                     lengths.push_back(n);
                     seen += n;
                   });
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{3, gx::kKeptPiece, 4}));
}

TEST_F(LeafCountsTest, NothingIsMadeWithoutTreesOrPool) {
  gx::LeafCounts counts;
  EXPECT_FALSE(counts.make(pool_, {}, 3));
  EXPECT_FALSE(counts.make(nullptr, kCells, 3));
  EXPECT_FALSE(counts.made());
  EXPECT_EQ(counts.slot(0, true).children, nullptr);
  EXPECT_EQ(counts.derived(0), gx::DerivedChild{});
  gx::TreeNode root = leaf_at(0);
  EXPECT_TRUE(counts.keep_children(0, &root, 4));
  EXPECT_EQ(counts.kept_count(), 0);
}

}  // namespace
