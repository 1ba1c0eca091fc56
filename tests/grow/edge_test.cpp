// Edge cases of the pass on one bare worker, with blocks written by the row
// writer: missing codes of every column form, rows outside the node, weights,
// folds, computed bins, unusable inputs, skipped slots, predictions and lists.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "frame/util/missing.h"
#include "pass_fixture.h"
#include "tree/ranked.h"

namespace node_stats_test {
namespace {

SourceRow class_row(std::int32_t chain, double weight, std::vector<std::int32_t> levels,
                    std::vector<std::uint8_t> branch) {
  SourceRow row;
  row.chain = chain;
  row.weight = weight;
  row.branch = std::move(branch);
  for (std::int32_t l : levels) {
    gx::PackedValue v{};
    v.level = l < 0 ? 0 : l;
    v.missing = l < 0 ? 1 : 0;
    row.values.push_back(v);
  }
  return row;
}

// Every level code, with and without missing: the missing codes (-1, 0xFFFF,
// 255, a two-bit 3) land in the last level row; a block without missing uses
// its codes as they are (a four-level input's 3 is level 3).
TEST(EdgeCodes, MissingCodesLandInTheLastLevelRowAndOthersAsTheyAre) {
  const std::vector<InputSpec> inputs = {{gx::STORAGE_INT32, 5},        {gx::STORAGE_UINT16, 6},
                                         {gx::STORAGE_BYTE, 7},         {gx::STORAGE_ONE_BIT, 3},
                                         {gx::STORAGE_THREE_LEVELS, 4}, {gx::STORAGE_FOUR_LEVELS, 5},
                                         {gx::STORAGE_TWO_LEVELS, 3}};
  PassModel pm(0, false, true, inputs, 2, 9, 16, 1);
  pm.make_leaf_slot(0);
  const std::vector<std::int32_t> present = {3, 4, 5, 1, 2, 3, 1};
  pm.write_rows({class_row(0, 2.0, {-1, -1, -1, -1, -1, -1, -1}, {0}),
                 class_row(1, 3.0, present, {0}),
                 class_row(1, 4.0, {-1, 4, 5, 1, 2, 3, 1}, {0})});
  pm.make_tables(-5.0);
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  const std::int64_t S = pm.total_level_rows();
  std::vector<double> want(static_cast<std::size_t>(S * 2), 0.0);
  std::int64_t M = 0;
  for (std::size_t q = 0; q < inputs.size(); ++q) {
    const std::int64_t L = inputs[q].levels;
    want[static_cast<std::size_t>(M + L - 1)] += 2.0;           // plane 0: all missing
    want[static_cast<std::size_t>(S + M + present[q])] += 3.0;  // plane 1: without missing
    // plane 1, block with missing: input 0 missing, the others present.
    want[static_cast<std::size_t>(S + M + (q == 0 ? L - 1 : present[q]))] += 4.0;
    M += L;
  }
  EXPECT_EQ(std::vector<double>(pm.table(0, 0), pm.table(0, 0) + S * 2), want);
}

struct CountCase {
  const char* name;
  bool weighted;
  std::vector<std::uint8_t> branches;  // per row
  std::vector<double> weights;         // per row
  double want_level0;                  // cell of level 0 (every row has level 0)
};
// A case prints as its name in the test listings, not as its bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class EdgeCounts : public ::testing::TestWithParam<CountCase> {};

// Rows with branch byte 255 change nothing; unweighted blocks count 1.
TEST_P(EdgeCounts, ClassCells) {
  const CountCase& c = GetParam();
  PassModel pm(0, false, c.weighted, {{gx::STORAGE_BYTE, 6}}, 2, 9, 8, 1);
  pm.make_leaf_slot(0);
  std::vector<SourceRow> rows;
  for (std::size_t i = 0; i < c.branches.size(); ++i) {
    rows.push_back(class_row(0, c.weights[i], {0}, {c.branches[i]}));
  }
  pm.write_rows(rows);
  pm.make_tables(-5.0);
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  EXPECT_EQ(pm.table(0, 0)[0], c.want_level0) << c.name;
  for (std::int64_t i = 1; i < 12; ++i) EXPECT_EQ(pm.table(0, 0)[i], 0.0) << c.name << i;
}

INSTANTIATE_TEST_SUITE_P(
    Edge, EdgeCounts,
    ::testing::Values(CountCase{"only 255", true, {255, 255, 255}, {1, 2, 3}, 0.0},
                      CountCase{"255 mixed", true, {0, 255, 0, 255}, {1, 2, 3, 4}, 4.0},
                      CountCase{"unweighted", false, {0, 0, 255, 0}, {7, 7, 7, 7}, 3.0},
                      CountCase{"weights 0", true, {0, 0}, {0, 0}, 0.0}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

// The fourth moment counts rows of weight 0 (rows held out of a fold).
TEST(EdgeMoments, RowCountIgnoresWeights) {
  PassModel pm(0, true, true, {{gx::STORAGE_TWO_LEVELS, 3}}, 0, 9, 8, 1);
  pm.make_leaf_slot(0);
  std::vector<SourceRow> rows;
  for (double w : {0.0, 0.0, 2.0}) {
    SourceRow r = class_row(0, w, {1}, {0});
    r.target = 1.5;
    rows.push_back(r);
  }
  pm.write_rows(rows);
  pm.make_tables(-5.0);
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  const double* m = pm.table(0, 0) + 1 * 4;  // level 1
  EXPECT_EQ(m[0], 2.0);
  EXPECT_EQ(m[1], 3.0);
  EXPECT_EQ(m[2], 4.5);
  EXPECT_EQ(m[3], 3.0);
}

// Fold training weights replace the block's weights for their slot only.
TEST(EdgeFolds, FoldWeightsReplaceTheBlockWeightsForTheirSlot) {
  PassModel pm(0, false, true, {{gx::STORAGE_BYTE, 6}}, 2, 9, 8, 2);
  pm.make_leaf_slot(0);
  pm.make_leaf_slot(1);
  pm.write_rows({class_row(0, 1.0, {2}, {0, 0}), class_row(0, 1.0, {2}, {0, 0})});
  std::vector<double> fold_weights = {4.0, 0.0};
  gx::FoldArrays folds[2] = {{nullptr, nullptr, nullptr}, {nullptr, fold_weights.data(), nullptr}};
  gx::RowBlock* block = pm.model().training_blocks[0][0];
  block->fold_arrays = folds;
  pm.make_tables(-5.0);
  const GxStatus status = pm.run(gx::NodeStatsMode::split_search);
  block->fold_arrays = nullptr;  // not the block pool's
  ASSERT_EQ(status, GX_OK);
  EXPECT_EQ(pm.table(0, 0)[2], 2.0);  // slot 0 has no fold weights: the block's
  EXPECT_EQ(pm.table(0, 1)[2], 4.0);
}

// Computed bins (blocks without bin codes).
TEST(EdgeBins, ComputedBinsFollowTheRangeAndNeverConvertNonFiniteValues) {
  struct Row {
    double x, lo, hi;
    std::int64_t bins;
    std::uint32_t want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {-3.0, -3.0, 5.0, 9, 0},  // min gives 0
      {5.0, -3.0, 5.0, 9, 7},   // max gives B - 2
      {1.0, -3.0, 5.0, 9, 4},   // (B - 1) / 8 = 1 per unit
      {100.0, -3.0, 5.0, 9, 7}, {-100.0, -3.0, 5.0, 9, 0},
      {0.3, 0.0, 1.0, 2, 0},    // B = 2: every value 0
      {1.0, 0.0, 1.0, 2, 0},
      {2.0, 2.0, 2.0, 9, 0},    // max = min: bin 0, no division by zero
      {inf, 0.0, 1.0, 9, 7},    {-inf, 0.0, 1.0, 9, 0}, {nan, 0.0, 1.0, 9, 0},
      {0.5, 0.0, inf, 9, 0},    {0.5, nan, 1.0, 9, 0},  {0.5, -1e308, 1e308, 9, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(gx::computed_bin(r.x, gx::bin_scale(r.lo, r.hi, r.bins)), r.want)
        << r.x << " in [" << r.lo << ", " << r.hi << "] B " << r.bins;
  }
}

TEST(EdgeBins, BlocksWithoutBinCodesComputeThemAndMissingTakesTheLastBin) {
  PassModel pm(0, false, false, {{gx::STORAGE_DOUBLE, 0}}, 1, 9, 8, 1);
  pm.set_stats(0, -3.0, 5.0);
  pm.make_leaf_slot(0);
  std::vector<SourceRow> rows;
  for (double x : {-3.0, 5.0, 1.0, 0.0}) {
    SourceRow r = class_row(0, 1.0, {0}, {0});
    r.values[0].number = x;
    r.values[0].missing = x == 0.0 ? 1 : 0;
    rows.push_back(r);
  }
  pm.write_rows(rows);  // not binned: bin_width stays 0
  pm.make_tables(-5.0);
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  const std::vector<double> want = {1, 0, 0, 0, 1, 0, 0, 1, 1};
  EXPECT_EQ(std::vector<double>(pm.table(0, 0), pm.table(0, 0) + 9), want);
}

// An unusable input is never written but still takes its level rows.
TEST(EdgeInputs, AnUnusableInputKeepsItsRowsButIsNotFilled) {
  PassModel pm(0, false, false, {{gx::STORAGE_BYTE, 6}, {gx::STORAGE_BYTE, 6}}, 1, 9, 8, 1);
  pm.set_unusable(0);
  pm.make_leaf_slot(0);
  pm.write_rows({class_row(0, 1.0, {2, 3}, {0})});
  pm.make_tables(-5.0);
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  std::vector<double> want(12, 0.0);
  want[6 + 3] = 1.0;
  EXPECT_EQ(std::vector<double>(pm.table(0, 0), pm.table(0, 0) + 12), want);
}

// Skipped slots and slots without tables.
struct SkipCase {
  const char* name;
  gx::NodeStatsMode mode;
  bool done;
  bool leaf;
  std::int32_t max_depth;
  bool table_built;
  bool predicted;
  bool listed;
};
// A case prints as its name in the test listings, not as its bytes.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class EdgeSlots : public ::testing::TestWithParam<SkipCase> {};

TEST_P(EdgeSlots, TablesPredictionsAndListsFollowTheSlotRule) {
  const SkipCase& c = GetParam();
  PassModel pm(0, false, false, {{gx::STORAGE_BYTE, 3}}, 2, 9, 8, 1);
  pm.enable_lists();
  gx::TreeNode* node = c.leaf ? pm.make_leaf_slot(0) : pm.make_split_slot(0, 2);
  std::vector<double> sums = {1.0, 3.0, 5.0, 2.0};
  node->train_sums = sums.data();
  node->depth = 2;
  pm.model().params.max_depth = c.max_depth;
  pm.done()[0] = c.done ? 1 : 0;
  pm.write_rows({class_row(0, 1.0, {1}, {std::uint8_t{0}})});
  pm.make_tables(-5.0);
  ASSERT_EQ(pm.run(c.mode), GX_OK);
  EXPECT_EQ(pm.table(0, 0)[1], c.table_built ? 1.0 : -5.0) << c.name;
  EXPECT_EQ(pm.table(0, 0)[0], c.table_built ? 0.0 : -5.0) << c.name;
  gx::TreeNode* leaf = c.leaf ? node : node->children[0];
  EXPECT_EQ(leaf->predicted_level, c.predicted ? 1 : 0) << c.name;
  EXPECT_EQ(pm.list(0) != nullptr, c.listed) << c.name;
  EXPECT_EQ(pm.range(0, 0), c.table_built ? 0 : -7) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Edge, EdgeSlots,
    ::testing::Values(
        SkipCase{"leaf", gx::NodeStatsMode::split_search, false, true, -1, true, true, true},
        SkipCase{"done leaf", gx::NodeStatsMode::split_search, true, true, -1, false, false, false},
        SkipCase{"done split", gx::NodeStatsMode::split_search, true, false, -1, false, false, false},
        SkipCase{"split", gx::NodeStatsMode::split_search, false, false, -1, true, true, true},
        // depth 2 = limit 3 - 1: no table, but predictions and list entries
        SkipCase{"depth limit", gx::NodeStatsMode::split_search, false, false, 3, false, true, true},
        SkipCase{"above the limit", gx::NodeStatsMode::split_search, false, false, 4, true, true, true},
        SkipCase{"surrogate leaf", gx::NodeStatsMode::surrogates, false, true, -1, false, false, false},
        // surrogate mode: the split's table, its predictions, no list entry
        SkipCase{"surrogate split", gx::NodeStatsMode::surrogates, false, false, 3, true, true, false}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

// Predictions of the children of a split, from the split node's array.
TEST(EdgePredictions, ChildrenPointIntoTheSplitArrayAndPredict) {
  for (bool interval : {false, true}) {
    PassModel pm(0, interval, false, {{gx::STORAGE_BYTE, 3}}, 3, 9, 8, 1);
    gx::TreeNode* split = pm.make_split_slot(0, 3);
    std::vector<double> sums = interval
                                   ? std::vector<double>{2, 3, 5, 2, 0, 0, 0, 1, 4, -2, 1, 4}
                                   : std::vector<double>{1, 4, 4, 0, 0, 0, 0, 2, 1};
    split->train_sums = sums.data();
    pm.write_rows({});
    pm.make_tables(-5.0);
    ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
    for (std::int64_t c = 0; c < 3; ++c) {
      EXPECT_EQ(split->children[c]->train_sums, sums.data() + pm.cells() * c);
    }
    if (interval) {
      EXPECT_EQ(split->children[0]->predicted_mean, 1.5);
      // zero weight: the missing value, bit for bit
      EXPECT_EQ(std::bit_cast<std::uint64_t>(split->children[1]->predicted_mean),
                gx::kMissingBits);
      EXPECT_EQ(split->children[2]->predicted_mean, -0.5);
    } else {
      EXPECT_EQ(split->children[0]->predicted_level, 1);  // first of the largest
      EXPECT_EQ(split->children[1]->predicted_level, 0);  // all zero
      EXPECT_EQ(split->children[2]->predicted_level, 1);
    }
  }
}

// Equal shares enter the list in ascending key order whatever the order of
// the children; the old leaf (the last child) is inserted afresh.
TEST(EdgeLists, EqualSharesByAscendingKeyAndTheOldLeafAfresh) {
  PassModel pm(0, false, false, {{gx::STORAGE_BYTE, 3}}, 2, 9, 8, 1);
  pm.enable_lists();
  gx::TreeNode* root = pm.make_leaf_slot(0);
  std::vector<double> root_sums = {1.0, 1.0};
  root->train_sums = root_sums.data();
  pm.write_rows({});
  pm.make_tables(0.0);
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  ASSERT_EQ(pm.list(0), root);
  // The growth pass unlinks the chosen leaf, then splits it.
  gx::unlink_ranked_leaf(root, &pm.list(0));
  gx::TreeNode* split = gx::split_leaf(root, 3, {});
  ASSERT_NE(split, nullptr);
  pm.node(0) = split;
  // Child 2 is the old leaf record (key 127); the fresh children have other keys.
  ASSERT_EQ(split->children[2], root);
  std::vector<double> sums = {3, 1, 1, 1, 1, 1};  // shares 0.25, 0.5, 0.5
  split->train_sums = sums.data();
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  std::vector<gx::TreeNode*> order;
  for (gx::TreeNode* q = pm.list(0); q != nullptr; q = q->next_ranked) order.push_back(q);
  ASSERT_EQ(order.size(), 3u);
  gx::TreeNode* a = split->children[1];
  gx::TreeNode* b = split->children[2];
  gx::TreeNode* first = a->registry_index < b->registry_index ? a : b;
  gx::TreeNode* second = first == a ? b : a;
  EXPECT_EQ(order[0], first);
  EXPECT_EQ(order[1], second);
  EXPECT_EQ(order[2], split->children[0]);
  EXPECT_EQ(order[0]->prev_ranked, nullptr);
}

}  // namespace
}  // namespace node_stats_test
