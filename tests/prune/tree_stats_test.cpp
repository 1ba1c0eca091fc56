// Ownership of what tree nodes hold in the instance pool: release, clone and
// copy leave nothing behind and never free a block twice, in every order
// and on every failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "data/tree_stats.h"
#include "prune/holdout.h"
#include "stats_fixture.h"

namespace prune_test {
namespace {

constexpr std::int32_t kCells = 3;

class TreeStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override { host::reset_faults(); }
};

// Every count array, surrogate rule and slot map of the copy equals the
// source's and lies in a block of its own (no pointer into the source's).
void expect_same_stats(const gx::TreeNode* source, const gx::TreeNode* copy, std::int32_t cells) {
  ASSERT_EQ(source->is_leaf, copy->is_leaf);
  ASSERT_EQ(source->registry_index, copy->registry_index);
  const std::int64_t rows = source->is_leaf != 0 ? 1 : source->child_count;
  for (double* gx::TreeNode::*role : gx::kRoleSums) {
    ASSERT_EQ(source->*role == nullptr, copy->*role == nullptr);
    if (source->*role == nullptr) continue;
    EXPECT_NE(source->*role, copy->*role);
    for (std::int64_t i = 0; i < rows * cells; ++i) {
      EXPECT_EQ((source->*role)[i], (copy->*role)[i]) << "node " << source->registry_index;
    }
  }
  ASSERT_EQ(source->surrogate_count, copy->surrogate_count);
  for (std::int32_t r = 0; r < source->surrogate_count; ++r) {
    const gx::SurrogateRule& a = source->surrogates[r];
    const gx::SurrogateRule& b = copy->surrogates[r];
    EXPECT_EQ(a.input, b.input);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.value_count, b.value_count);
    EXPECT_EQ(a.agreement, b.agreement);
    EXPECT_NE(a.values, b.values);
    const std::size_t bytes = a.kind == gx::SPLIT_INTERVAL ? 8u * a.value_count
                                                           : static_cast<std::size_t>(a.value_count);
    EXPECT_EQ(std::memcmp(a.values, b.values, bytes), 0);
    ASSERT_EQ(a.child_map == nullptr, b.child_map == nullptr);
    if (a.child_map != nullptr) {
      EXPECT_NE(a.child_map, b.child_map);
      EXPECT_EQ(std::memcmp(a.child_map, b.child_map, source->child_count), 0);
    }
  }
  for (std::uint32_t c = 0; source->is_leaf == 0 && c < source->child_count; ++c) {
    expect_same_stats(source->children[c], copy->children[c], cells);
  }
}

// The ranked list from its head: each link's back link names the leaf
// before it, and the leaves are exactly `leaves`.
void expect_list(gx::TreeNode* head, const std::set<const gx::TreeNode*>& leaves) {
  std::set<const gx::TreeNode*> seen;
  const gx::TreeNode* before = nullptr;
  for (const gx::TreeNode* l = head; l != nullptr; l = l->next_ranked) {
    EXPECT_EQ(l->prev_ranked, before);
    EXPECT_TRUE(seen.insert(l).second);
    before = l;
  }
  EXPECT_EQ(seen, leaves);
}

std::set<const gx::TreeNode*> leaves_of(gx::TreeNode* root) {
  std::set<const gx::TreeNode*> out;
  gx::for_each_leaf(root, &out, [](gx::TreeNode* leaf, void* data) {
    static_cast<std::set<const gx::TreeNode*>*>(data)->insert(leaf);
    return 0;
  });
  return out;
}

// Grow, holdout arrays, clone, collapse, holdout arrays again, clone the
// pruned tree, release everything: the pool holds what it held before.
TEST_F(TreeStatsTest, GrowCloneCollapseReleaseLeavesThePoolAsItWas) {
  StatsModel sm(kCells, 1, true, true, true);
  gx::ModelContext& model = sm.model();
  gx::TreeNode* root = sm.grow(0);
  ASSERT_EQ(gx::alloc_holdout_arrays(&model), GX_OK);

  gx::TreeNode* first = gx::clone_tree_with_stats(&model, root);
  ASSERT_NE(first, nullptr);
  expect_same_stats(root, first, kCells);

  // Collapse the inner split node; the collapsed leaf owns its arrays.
  gx::TreeNode* leaf = collapse(model, 0, root->children[1]);
  EXPECT_FALSE(gx::borrows_parent_row(leaf, leaf->train_sums, root->train_sums, kCells));
  // New holdout arrays where some exist: the old ones are released first.
  ASSERT_EQ(gx::alloc_holdout_arrays(&model), GX_OK);
  EXPECT_TRUE(gx::borrows_parent_row(leaf, leaf->valid_sums, root->valid_sums, kCells));

  gx::TreeNode* second = gx::clone_tree_with_stats(&model, root);
  ASSERT_NE(second, nullptr);
  expect_same_stats(root, second, kCells);
  expect_list(model.leaf_lists[0], leaves_of(root));

  // Collapse the root too: its collapsed leaf owns the root's arrays.
  collapse(model, 0, root);
  for (gx::TreeNode* copy : {first, second}) {
    gx::release_tree_stats(&model, copy, -1);
    gx::free_tree(&copy);
  }
  gx::TreeNode* now = model.trees[0]->root;
  gx::release_tree_stats(&model, now, 0);
  EXPECT_EQ(model.leaf_lists[0], nullptr);
  EXPECT_EQ(sm.live(), sm.start());
}

// A leaf that owns its arrays below a split node (a collapse left it
// there) is copied, not pointed at its parent's row: the copy equals its
// source even where the leaf's sums differ from the parent's row.
TEST_F(TreeStatsTest, CopyOfACollapsedLeafKeepsItsOwnSums) {
  StatsModel sm(kCells, 1, true, false, false);
  gx::ModelContext& model = sm.model();
  gx::TreeNode* root = sm.grow(0);
  ASSERT_EQ(gx::alloc_holdout_arrays(&model), GX_OK);
  gx::TreeNode* leaf = collapse(model, 0, root->children[1]);
  leaf->valid_sums[0] = 41.0;  // holdout rows that found no child below it
  root->valid_sums[kCells] = 7.0;
  gx::TreeNode* copy = gx::clone_tree_with_stats(&model, root);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->children[1]->valid_sums[0], 41.0);
  EXPECT_EQ(copy->valid_sums[kCells], 7.0);
  gx::release_tree_stats(&model, copy, -1);
  gx::free_tree(&copy);
}

// The two walks free each block once, whichever runs first.
TEST_F(TreeStatsTest, ReleaseVisitorsWorkInEitherOrder) {
  for (const bool leaves_first : {true, false}) {
    StatsModel sm(kCells, 1, true, true, false);
    gx::ModelContext& model = sm.model();
    gx::TreeNode* root = sm.grow(0);
    ASSERT_EQ(gx::alloc_holdout_arrays(&model), GX_OK);
    collapse(model, 0, root->children[1]);  // one leaf that owns its arrays
    gx::TreeStatsWalk walk{&model, 0};
    gx::ModelContext* ref = &model;
    if (leaves_first) {
      gx::for_each_leaf(root, &walk, gx::release_leaf_stats);
      gx::for_each_split_node(root, &ref, gx::release_split_node_stats);
    } else {
      gx::for_each_split_node(root, &ref, gx::release_split_node_stats);
      gx::for_each_leaf(root, &walk, gx::release_leaf_stats);
    }
    EXPECT_EQ(sm.live(), sm.start()) << (leaves_first ? "leaves first" : "splits first");
  }
}

// Every allocation of the statistics' copy fails in turn: no copy, the
// pool as it was, the source untouched; copy_model_trees answers out of
// memory and keeps the slots it made.
TEST_F(TreeStatsTest, EachFailedCloneAllocationLeavesNothing) {
  StatsModel sm(kCells, 2, true, true, false);
  gx::ModelContext& model = sm.model();
  gx::TreeNode* root = sm.grow(0);
  ASSERT_EQ(gx::alloc_holdout_arrays(&model), GX_OK);
  const std::int64_t before = sm.live();
  const std::int64_t made_before = host::pool_stats(sm.pool()).allocations;
  gx::TreeNode* probe = gx::clone_tree_with_stats(&model, root);
  ASSERT_NE(probe, nullptr);
  const std::int64_t allocations = host::pool_stats(sm.pool()).allocations - made_before;
  ASSERT_GT(allocations, 10);
  gx::release_tree_stats(&model, probe, -1);
  gx::free_tree(&probe);
  ASSERT_EQ(sm.live(), before);

  for (std::int64_t n = 1; n <= allocations; ++n) {
    host::faults().alloc.arm(n, kPoolName);
    EXPECT_EQ(gx::clone_tree_with_stats(&model, root), nullptr) << "allocation " << n;
    host::faults().alloc.disarm();
    EXPECT_EQ(sm.live(), before) << "allocation " << n;
  }

  // A working copy: slot 0 made, slot 1's copy fails at its first block.
  gx::ModelContext source{};
  source.tree_count = 1;
  gx::TreeHeader* source_trees[1] = {root->tree};
  source.trees = source_trees;
  std::uint32_t criterion = 32;
  source.tree_criterion = &criterion;
  gx::ModelContext work{};
  work.instance = model.instance;
  work.cells_per_entry = kCells;
  work.params.max_branches = 4;
  work.source_model = &source;
  host::faults().alloc.arm(allocations + 3, kPoolName);  // tables, then clone 0
  EXPECT_EQ(gx::copy_model_trees(&work, 2, nullptr), GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  ASSERT_NE(work.trees, nullptr);
  ASSERT_NE(work.trees[0], nullptr);
  EXPECT_EQ(work.trees[1], nullptr);
  EXPECT_EQ(work.tree_count, 1);  // the made slot is counted, so a release frees it
  EXPECT_EQ(work.tree_criterion[0], 32u);
  expect_same_stats(root, work.trees[0]->root, kCells);
  gx::TreeNode* made = work.trees[0]->root;
  gx::release_tree_stats(&work, made, 0);
  gx::free_tree(&made);
  gx::pool_release(sm.pool(), work.trees);
  gx::pool_release(sm.pool(), work.tree_criterion);
  EXPECT_EQ(sm.live(), before);
}

TEST_F(TreeStatsTest, CopyModelTreesClonesTheGivenTrees) {
  StatsModel sm(kCells, 1, true, false, false);
  gx::ModelContext& model = sm.model();
  gx::TreeNode* root = sm.grow(0);
  gx::ModelContext work{};
  work.instance = model.instance;
  work.cells_per_entry = kCells;
  work.params.max_branches = 4;
  gx::TreeNode* given[3] = {root, root->children[1], root};
  ASSERT_EQ(gx::copy_model_trees(&work, 3, given), GX_OK);
  EXPECT_EQ(work.tree_count, 3);
  for (std::int32_t i = 0; i < 3; ++i) {
    expect_same_stats(root, work.trees[i]->root, kCells);
    gx::TreeNode* t = work.trees[i]->root;
    gx::release_tree_stats(&work, t, i);
    gx::free_tree(&t);
  }
  // Without trees given and without a source model there is nothing to copy.
  gx::ModelContext empty{};
  empty.instance = model.instance;
  EXPECT_EQ(gx::copy_model_trees(&empty, 1, nullptr), GX_OUT_OF_MEMORY);
  gx::pool_release(sm.pool(), work.trees);
  gx::pool_release(sm.pool(), work.tree_criterion);
  gx::pool_release(sm.pool(), empty.trees);
  gx::pool_release(sm.pool(), empty.tree_criterion);
}

// A copy outlives its source: its counts and surrogate rules are its own.
TEST_F(TreeStatsTest, CopyReadAfterItsSourceWasFreed) {
  StatsModel sm(kCells, 1, true, true, false);
  gx::ModelContext& model = sm.model();
  gx::TreeNode* root = sm.grow(0);
  ASSERT_EQ(gx::alloc_holdout_arrays(&model), GX_OK);
  root->valid_sums[2] = 5.5;
  gx::TreeNode* copy = gx::clone_tree_with_stats(&model, root);
  ASSERT_NE(copy, nullptr);
  const double train = root->children[2]->train_sums[1];
  gx::release_tree_stats(&model, root, 0);
  gx::free_tree(&root);
  model.trees[0] = nullptr;
  EXPECT_EQ(copy->valid_sums[2], 5.5);
  EXPECT_EQ(copy->children[2]->train_sums[1], train);
  EXPECT_EQ(copy->children[2]->train_sums, copy->train_sums + 2 * kCells);
  ASSERT_EQ(copy->surrogate_count, 2);
  EXPECT_EQ(static_cast<const double*>(copy->surrogates[0].values)[1], 11.0);
  EXPECT_EQ(copy->surrogates[0].child_map[0], 2);
  EXPECT_EQ(static_cast<const std::uint8_t*>(copy->surrogates[1].values)[3], 255);
  gx::release_tree_stats(&model, copy, -1);
  gx::free_tree(&copy);
}

// Releasing a subtree takes its leaves out of the ranked list and leaves
// the list linked; a clone, in no list, leaves the list alone.
TEST_F(TreeStatsTest, ReleaseKeepsTheRankedListAndACloneTouchesNone) {
  StatsModel sm(kCells, 1, false, false, true);
  gx::ModelContext& model = sm.model();
  gx::TreeNode* root = sm.grow(0);
  ASSERT_EQ(leaves_of(root).size(), 5u);
  expect_list(model.leaf_lists[0], leaves_of(root));

  gx::TreeNode* copy = gx::clone_tree_with_stats(&model, root);
  ASSERT_NE(copy, nullptr);
  gx::release_subtree_stats(copy, &model, 0);
  gx::free_tree(&copy);
  expect_list(model.leaf_lists[0], leaves_of(root));

  gx::TreeNode* inner = root->children[1];
  std::set<const gx::TreeNode*> kept = leaves_of(root);
  for (std::uint32_t b = 0; b < inner->child_count; ++b) kept.erase(inner->children[b]);
  gx::release_subtree_stats(inner, &model, 0);
  expect_list(model.leaf_lists[0], kept);
  for (std::uint32_t b = 0; b < inner->child_count; ++b) {
    EXPECT_EQ(inner->children[b]->train_sums, nullptr);
    EXPECT_EQ(inner->children[b]->split_choice, nullptr);
  }
  EXPECT_EQ(inner->surrogates, nullptr);
  EXPECT_EQ(inner->surrogate_count, 0);
}

}  // namespace
}  // namespace prune_test
