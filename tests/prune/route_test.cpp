// The routing rule of packed rows (primary split, surrogates best first,
// missing-value child) and the holdout pass on hand-built trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/util/pool_alloc.h"
#include "grow/row_route.h"
#include "prune/holdout.h"
#include "prune/status_ids.h"
#include "rows_model.h"

namespace prune_test {
namespace {

using gx::STORAGE_BYTE;
using gx::STORAGE_DOUBLE;

// Clears injected host faults before and after each test, so an allocation failure armed by one
// test cannot reach the next, even when an assertion ends a test early.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override { host::reset_faults(); }
};

// Rules from the instance pool, so that the model's release frees them.
void add_rules(RowsModel& rm, gx::TreeNode* node) {
  // The rules and their arrays share the instance pool with the model. The caller must have split
  // the node already, since the child map below is sized by its child count.
  MemoryPool* pool = rm.pool();
  auto* rules = gx::pool_array<gx::SurrogateRule>(pool, 2, ALLOC_ZERO);
  // Rule 0: input 1 cut at 5; slot 0 -> child 2, slot 1 -> child 0.
  rules[0].input = 1;
  rules[0].kind = gx::SPLIT_INTERVAL;
  rules[0].value_count = 1;
  auto* cut = gx::pool_array<double>(pool, 1, 0);
  cut[0] = 5.0;
  rules[0].values = cut;
  // One cut gives two slots, so just the first two bytes are set here. The map crosses the order
  // on purpose: a value of 4 falls in slot 0 and goes to child 2, while 6 falls in slot 1 and goes
  // to child 0. A router that used the slot as the child index would give 0 and 1 instead.
  rules[0].child_map = gx::pool_array<std::uint8_t>(pool, node->child_count, ALLOC_ZERO);
  rules[0].child_map[0] = 2;
  rules[0].child_map[1] = 0;
  // Rule 1: input 2's five levels -> 0, 1, 2, no child, missing-value child.
  rules[1].input = 2;
  rules[1].kind = gx::SPLIT_NOMINAL;
  rules[1].value_count = 5;
  auto* map = gx::pool_array<std::uint8_t>(pool, 5, 0);
  // The byte 255 sends a level to no child and 254 sends it to the node's missing-value child, so
  // both must stay apart from real child indexes.
  const std::uint8_t bytes[5] = {0, 1, 2, 255, 254};
  std::memcpy(map, bytes, 5);
  rules[1].values = map;
  node->surrogates = rules;
  node->surrogate_count = 2;
}

// A root split on input 0 at 1 and 2 (three children, child 1 takes the
// missing values) with the two rules above.
gx::TreeNode* interval_root(RowsModel& rm) {
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 2);
  // From here on the node returned by the split stands for the root; the leaf passed in is not
  // used again.
  gx::TreeNode* node = gx::split_leaf_interval(root, {}, 0, 0, std::vector<double>{1.0, 2.0});
  node->missing_child = 1;
  add_rules(rm, node);
  // The model frees the tree in its destructor, so callers keep the node just as a view.
  rm.set_tree(node);
  return node;
}

// Calls the routing rule directly on packed rows, without holdout arrays or a pass. The columns of
// a case are the primary input, the first surrogate's input and the second's.
TEST_F(RouteTest, RoutingRuleTable) {
  RowsModel rm({STORAGE_DOUBLE, STORAGE_DOUBLE, STORAGE_BYTE}, 2, false);
  gx::TreeNode* node = interval_root(rm);
  struct Case {
    const char* what;
    gx::PackedValue x0, x1, x2;
    std::int32_t child;  // -1: no child
  };
  // The unused inputs are mostly chosen to disagree with the expected child. In the first case 1.5
  // lies between the cuts and gives child 1, while the first surrogate would give 2 (0.0 is below
  // 5) and the second 0. A level mapped to 255 must give null and not fall back to missing-value
  // child 1.
  const Case cases[] = {
      {"primary value decides", num(1.5), num(0.0), lvl(0), 1},
      {"below the first cut: child 0", num(0.25), miss(), miss(), 0},
      {"on a cut: the upper child", num(1.0), num(9.0), lvl(0), 1},
      {"on the last cut: the last child", num(2.0), miss(), miss(), 2},
      {"above the last cut", num(7.0), miss(), miss(), 2},
      {"primary missing: first surrogate, slot 1 mapped to 0", miss(), num(6.0), lvl(1), 0},
      {"first surrogate on its cut: the upper slot", miss(), num(5.0), lvl(1), 0},
      {"first surrogate below its cut: slot 0 mapped to 2", miss(), num(4.0), lvl(1), 2},
      {"first surrogate missing too: the second decides", miss(), miss(), lvl(1), 1},
      {"second surrogate level sent nowhere", miss(), miss(), lvl(3), -1},
      {"second surrogate level to the missing-value child", miss(), miss(), lvl(4), 1},
      {"all missing: the missing-value child", miss(), miss(), miss(), 1},
  };
  std::vector<RowSpec> rows;
  for (const Case& c : cases) rows.push_back({0, 1.0, 0.0, {c.x0, c.x1, c.x2}});
  // Places come back in the order of the rows, so index i pairs a place with its case even though
  // the rows land in different blocks.
  const auto places = rm.add(kValidation, rows);
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Case& c = cases[i];
    // Rows with and without missing values go to separate blocks, so the column views have to be
    // built again from the block of each row.
    std::vector<gx::PackedColumn> views(3);
    gx::row_columns_of(places[i].block, {rm.model().input_storage, 3}, false, views);
    const gx::TreeNode* child =
        gx::route_row_child(node, gx::RowColumns{views}, places[i].row);
    if (c.child < 0) {
      EXPECT_EQ(child, nullptr) << c.what;
    } else {
      ASSERT_NE(child, nullptr) << c.what;
      EXPECT_EQ(child->child_index, c.child) << c.what;
    }
  }
}

// Ordinal rules read levels counting from 1: the packed level index + 1,
// a missing level 0 (the missing-value child).
TEST_F(RouteTest, OrdinalRuleCountsLevelsFromOne) {
  // A level on a cut goes to the upper child: index 1 is level 2, which equals the first cut and
  // gives child 1, and index 3 is level 4, which gives child 2.
  RowsModel rm({STORAGE_BYTE}, 2, false);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
  gx::TreeNode* node = gx::split_leaf_ordinal(root, {}, 0, std::vector<std::int32_t>{2, 4});
  node->missing_child = 1;
  rm.set_tree(node);
  // Level indexes 0..4 are ordinal levels 1..5: below 2 -> 0, 2..3 -> 1, 4.. -> 2.
  const std::int32_t expected[] = {0, 1, 1, 2, 2};
  std::vector<RowSpec> rows;
  for (std::int32_t l = 0; l < 5; ++l) rows.push_back({0, 1.0, 0.0, {lvl(l)}});
  // Compared as a plain number, a missing level of 0 would be below the cut at 2 and go to child
  // 0. Expecting child 1 shows that it is treated as missing.
  rows.push_back({0, 1.0, 0.0, {miss()}});
  const auto places = rm.add(kValidation, rows);
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::vector<gx::PackedColumn> views(1);
    gx::row_columns_of(places[i].block, {rm.model().input_storage, 1}, false, views);
    const gx::TreeNode* child = gx::route_row_child(node, gx::RowColumns{views}, places[i].row);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->child_index, i < 5 ? expected[i] : 1) << "row " << i;
  }
}

// A level the root's map sends nowhere is counted in no branch of the root
// and in no node below it; its node id never matches a node.
TEST_F(RouteTest, LevelWithoutChildIsCountedNowhere) {
  // The weights 2, 3, 5 and 7 make each sum tell which rows it holds; the 5 of the row with level
  // 2 must appear in none of them.
  RowsModel rm({STORAGE_BYTE, STORAGE_DOUBLE}, 2, true);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
  const std::vector<std::uint8_t> map = {0, 1, 255, 0};
  gx::TreeNode* node = gx::split_leaf_nominal(root, {}, 0, 2, map);
  // Levels 0 and 3 both map to child 0, so this second split receives two rows and parts them at
  // 0.5 on the other input.
  gx::TreeNode* below = gx::split_leaf_interval(node->children[0], {}, 1, 0, std::vector<double>{0.5});
  rm.set_tree(node);
  const auto places = rm.add(kValidation, {{0, 2.0, 0, {lvl(0), num(0.2)}},
                                          {1, 3.0, 0, {lvl(1), num(0.9)}},
                                          {1, 5.0, 0, {lvl(2), num(0.2)}},
                                          {0, 7.0, 0, {lvl(3), num(0.7)}}});
  // The arrays have to exist before the pass adds to them, and they are made after the rows
  // because they follow the roles the model has by then: without test rows, test_sums stays null.
  ASSERT_EQ(gx::alloc_holdout_arrays(&rm.model()), GX_OK);
  ASSERT_EQ(rm.run(), GX_OK);
  const std::vector<double> root_sums(node->valid_sums, node->valid_sums + 4);
  // The sums run child by child, with one cell per target level. Child 0 holds 2 + 7 = 9 at level
  // 0, and child 1 holds 3 at level 1.
  EXPECT_EQ(root_sums, (std::vector<double>{9.0, 0.0, 0.0, 3.0}));
  const std::vector<double> below_sums(below->valid_sums, below->valid_sums + 4);
  EXPECT_EQ(below_sums, (std::vector<double>{2.0, 0.0, 7.0, 0.0}));
  // A leaf also carries its own totals, here the single row of weight 7 whose 0.7 lies above the
  // cut.
  EXPECT_EQ(below->children[1]->valid_sums[0], 7.0);
  EXPECT_EQ(places[2].block->node_ids[0][places[2].row], gx::kNoChildNodeId);
  EXPECT_EQ(places[0].block->node_ids[0][places[0].row], gx::kReachedLeafNodeId);
}

// A single-leaf tree gets the totals of every holdout row, per role; the
// rows' node ids stay as they were.
TEST_F(RouteTest, SingleLeafTreeGetsEveryRow) {
  RowsModel rm({STORAGE_DOUBLE}, 3, true);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 3, 1, 0);
  rm.set_tree(root);
  const auto places = rm.add(kValidation, {{0, 1.5, 0, {num(1)}}, {2, 2.0, 0, {miss()}},
                                          {2, 4.0, 0, {num(3)}}, {1, 1.0, 0, {num(4)}}});
  rm.add(kTest, {{1, 2.0, 0, {num(0)}}, {1, 0.5, 0, {miss()}}});
  // A marker value that the pass would overwrite if it wrote node ids for a tree without splits.
  places[0].block->node_ids[0][places[0].row] = 77;
  ASSERT_EQ(gx::alloc_holdout_arrays(&rm.model()), GX_OK);
  ASSERT_EQ(rm.run(), GX_OK);
  // Level 2 gets 2.0 + 4.0 = 6.0, one of them from a row with a missing input: with nothing to
  // route, missing values do not matter.
  EXPECT_EQ(std::vector<double>(root->valid_sums, root->valid_sums + 3),
            (std::vector<double>{1.5, 1.0, 6.0}));
  EXPECT_EQ(std::vector<double>(root->test_sums, root->test_sums + 3),
            (std::vector<double>{0.0, 2.5, 0.0}));
  EXPECT_EQ(places[0].block->node_ids[0][places[0].row], 77);
}

// An interval target: sum of weights, weighted sum, weighted sum of
// squares, and one per row in the fourth cell whatever the weight.
TEST_F(RouteTest, IntervalTargetCountsRowsInTheFourthCell) {
  RowsModel rm({STORAGE_DOUBLE}, -1, true);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_INTERVAL, -1, 4, 0, 0);
  gx::TreeNode* node = gx::split_leaf_interval(root, {}, 0, 0, std::vector<double>{1.0});
  rm.set_tree(node);
  rm.add(kValidation, {{0, 2.5, 2.0, {num(0)}}, {0, 0.5, 4.0, {num(0.5)}}, {0, 3.0, -1.0, {num(2)}}});
  ASSERT_EQ(gx::alloc_holdout_arrays(&rm.model()), GX_OK);
  ASSERT_EQ(rm.run(), GX_OK);
  // Child 0 takes the first two rows: weights 2.5 + 0.5 = 3, weighted sum 5 + 2 = 7, weighted
  // squares 10 + 8 = 18, and 2 rows. Child 1 has the single row of target -1 and weight 3, which
  // gives 3, -3, 3 and 1.
  EXPECT_EQ(std::vector<double>(node->valid_sums, node->valid_sums + 8),
            (std::vector<double>{3.0, 7.0, 18.0, 2.0, 3.0, -3.0, 3.0, 1.0}));
  EXPECT_EQ(node->test_sums, nullptr);
}

// A cross-validation working copy counts its training rows, weighted by
// each tree's fold holdout weights, as validation counts.
TEST_F(RouteTest, WorkingCopyWeighsTrainingRowsByFold) {
  RowsModel rm({STORAGE_DOUBLE}, 2, true);
  gx::ModelContext source{};
  rm.model().source_model = &source;
  // The model has just two tree slots, so 2 is the upper limit. The destructor walks this count
  // and so frees both trees.
  rm.model().tree_count = 2;
  gx::TreeNode* a = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
  gx::TreeNode* b = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
  gx::TreeNode* split = gx::split_leaf_interval(b, {}, 0, 0, std::vector<double>{1.0});
  // The slots are filled directly because set_tree writes slot 0 alone.
  rm.model().trees[0] = a->tree;
  rm.model().trees[1] = split->tree;
  const auto places = rm.add(kTraining, {{0, 1.0, 0, {num(0)}}, {0, 1.0, 0, {num(2)}},
                                        {0, 1.0, 0, {num(3)}}});
  gx::RowBlock* block = places[0].block;
  // The fold arrays below are attached to one block, so all three rows must share it. They do
  // because they have the same target level and no missing values.
  ASSERT_EQ(places[2].block, block);
  // Fold weights per tree: tree 0 holds out rows 0 and 2, tree 1 row 1.
  auto* folds = gx::pool_array<gx::FoldArrays>(block->pool, 2, ALLOC_ZERO);
  const double held[2][3] = {{1.0, 0.0, 4.0}, {0.0, 2.0, 0.0}};
  for (int t = 0; t < 2; ++t) {
    // Sized by the block's capacity and zero-filled, so slots beyond the three rows carry no
    // weight.
    folds[t].holdout_weight = gx::pool_array<double>(block->pool, block->capacity, ALLOC_ZERO);
    for (int r = 0; r < 3; ++r) folds[t].holdout_weight[r] = held[t][r];
  }
  block->fold_arrays = folds;
  ASSERT_EQ(gx::alloc_holdout_arrays(&rm.model()), GX_OK);
  ASSERT_EQ(rm.run(), GX_OK);
  // The row weights are all 1.0, so the sums show the fold weights. Tree 0 gets 1 + 4 = 5 from
  // rows 0 and 2; tree 1 gets 2 from row 1, whose value 2 is above the cut and lands in child 1.
  EXPECT_EQ(std::vector<double>(a->valid_sums, a->valid_sums + 2), (std::vector<double>{5.0, 0.0}));
  EXPECT_EQ(std::vector<double>(split->valid_sums, split->valid_sums + 4),
            (std::vector<double>{0.0, 0.0, 2.0, 0.0}));
  EXPECT_EQ(a->test_sums, nullptr);
}

// No role is opened, so the pass must return its status without leaving a block allocated or a
// scratch pointer set in the worker.
TEST_F(RouteTest, ModelWithoutHoldoutChains) {
  RowsModel rm({STORAGE_DOUBLE}, 2, false);
  rm.set_tree(gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0));
  const std::int64_t before = host::pool_stats(rm.block_pool()).live_blocks;
  EXPECT_EQ(rm.run(), gx::ST_NO_HOLDOUT_CHAINS);
  EXPECT_EQ(host::pool_stats(rm.block_pool()).live_blocks, before);
  EXPECT_EQ(rm.worker().holdout_scratch, nullptr);
}

// Checks that a failed scratch allocation is reported and leaves the worker as it was before the
// pass.
TEST_F(RouteTest, ScratchThatCannotBeMadeFailsThePass) {
  RowsModel rm({STORAGE_DOUBLE}, 2, false);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
  rm.set_tree(gx::split_leaf_interval(root, {}, 0, 0, std::vector<double>{1.0}));
  rm.add(kValidation, {{0, 1.0, 0, {num(0)}}});
  ASSERT_EQ(gx::alloc_holdout_arrays(&rm.model()), GX_OK);
  // Counted after the rows are added, so that their blocks are in both numbers and a difference
  // can come from the pass alone.
  const std::int64_t before = host::pool_stats(rm.block_pool()).live_blocks;
  // Armed after all setup and aimed at the block pool by name, so the failure hits the pass and
  // not the building of the rows or arrays.
  host::faults().alloc.arm(1, kBlockPoolName);
  EXPECT_EQ(rm.run(), GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  EXPECT_EQ(host::pool_stats(rm.block_pool()).live_blocks, before);
  EXPECT_EQ(rm.worker().holdout_scratch, nullptr);
}

}  // namespace
}  // namespace prune_test
