// Rows of the pruning sequence and the summary table: where each column
// lies, what it holds, how the tables grow, and what a failing measure
// leaves.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "frame/util/missing.h"
#include "grow/sequence_layout.h"
#include "prune/sequence_rows.h"
#include "stats_fixture.h"

namespace prune_test {
namespace {

using gx::DataRole;

constexpr std::uint64_t bits(std::initializer_list<int> list) {
  std::uint64_t m = 0;
  for (int b : list) m |= std::uint64_t{1} << b;
  return m;
}

TEST(SequenceLayoutTest, ColumnTable) {
  const std::uint64_t plain = bits({0, 1, 2, 3, 5, 15, 19});
  const std::uint64_t branched = bits({0, 1, 2, 3, 5, 13, 14, 15, 19});
  struct Case {
    std::uint64_t mask;
    bool validation, test;
    int bit;
    DataRole role;
    int branch;
    std::int64_t at;
  };
  const Case cases[] = {
      // Training: one column per bit below.
      {plain, false, false, 0, DataRole::ROLE_TRAINING, 0, 0},
      {plain, false, false, 5, DataRole::ROLE_TRAINING, 0, 4},
      {plain, false, false, 19, DataRole::ROLE_TRAINING, 0, 6},
      {plain, false, false, 4, DataRole::ROLE_TRAINING, 0, -1},  // not selected
      // No validation part: validation and test columns do not exist.
      {plain, false, false, 3, DataRole::ROLE_VALIDATION, 0, -1},
      {plain, true, false, 3, DataRole::ROLE_VALIDATION, 0, 7},
      {plain, true, false, 19, DataRole::ROLE_VALIDATION, 0, 9},
      {plain, true, false, 15, DataRole::ROLE_VALIDATION, 0, -1},  // no per-role column
      {plain, true, true, 5, DataRole::ROLE_TEST, 0, 11},
      // A test part without a validation part lies right behind training.
      {plain, false, true, 3, DataRole::ROLE_TEST, 0, 7},
      // Bits 13 and 14 with 5 branches: five training columns each.
      {branched, true, true, 13, DataRole::ROLE_TRAINING, 0, 5},
      {branched, true, true, 13, DataRole::ROLE_TRAINING, 4, 9},
      {branched, true, true, 14, DataRole::ROLE_TRAINING, 2, 12},
      {branched, true, true, 13, DataRole::ROLE_TRAINING, 5, -1},
      {branched, true, true, 15, DataRole::ROLE_TRAINING, 0, 15},
      {branched, true, true, 19, DataRole::ROLE_TRAINING, 0, 16},
      {branched, true, true, 3, DataRole::ROLE_VALIDATION, 0, 17},
      {branched, true, true, 14, DataRole::ROLE_VALIDATION, 0, -1},
      {branched, true, true, 19, DataRole::ROLE_TEST, 0, 22},
  };
  for (const Case& c : cases) {
    const gx::SequenceLayout layout{c.mask, 5, c.validation, c.test};
    EXPECT_EQ(gx::sequence_column(layout, c.bit, c.role, c.branch), c.at)
        << "bit " << c.bit << " role " << static_cast<int>(c.role) << " branch " << c.branch
        << " validation " << c.validation << " test " << c.test;
  }
  EXPECT_EQ(gx::sequence_training_width({branched, 5, true, true}), 17);
  EXPECT_EQ(gx::sequence_role_width({branched, 5, true, true}), 3);
}

double dash() { return gx::missing_value_for(u'_'); }
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Trees of two leaves: A (train {6, 2}, valid {3, 1}, test {2, 2}) and
// B (train {1, 7}, valid {1, 3}, test {0, 4}); event level 1; lift depth
// one half of each role's weight.
class SequenceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override { host::reset_faults(); }

  void make(StatsModel& sm, std::uint64_t mask, std::int32_t trees, bool validation, bool test) {
    gx::ModelContext& m = sm.model();
    m.params.metrics = mask;
    m.params.max_branches = 3;
    m.weight_sums[0] = 16;
    m.weight_sums[1] = 8;
    m.weight_sums[2] = 8;
    m.lift_depth_weights[0] = 8;  // training, test, validation
    m.lift_depth_weights[1] = 4;
    m.lift_depth_weights[2] = 4;
    m.metric_columns = static_cast<std::int32_t>(
        gx::sequence_training_width({mask, 3, validation, test}));
    for (std::int32_t t = 0; t < trees; ++t) {
      gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
      gx::TreeNode* node = gx::split_leaf_interval(root, {}, 0, 0, std::vector<double>{1.0});
      m.trees[t] = node->tree;
      const double train[4] = {6, 2, 1, 7}, valid[4] = {3, 1, 1, 3}, test_rows[4] = {2, 2, 0, 4};
      double* arrays[3] = {sm.array(4, 0), validation ? sm.array(4, 0) : nullptr,
                           test ? sm.array(4, 0) : nullptr};
      const double* values[3] = {train, valid, test_rows};
      for (int r = 0; r < 3; ++r) {
        if (arrays[r] == nullptr) continue;
        std::copy(values[r], values[r] + 4, arrays[r]);
        node->*gx::kRoleSums[r] = arrays[r];
        for (int b = 0; b < 2; ++b) node->children[b]->*gx::kRoleSums[r] = arrays[r] + 2 * b;
      }
      node->children[0]->predicted_level = 0;
      node->children[1]->predicted_level = 1;
      for (int b = 0; b < 2; ++b) {
        gx::insert_leaf_by_event_share(node->children[b], &m.leaf_lists[t], 2, 1);
      }
    }
  }

  static double* table(StatsModel& sm, bool summary, std::int32_t capacity) {
    gx::ModelContext& m = sm.model();
    gx::SubtreeSequenceTable& t = summary ? m.summary_sequence : m.prune_sequence;
    const std::int64_t doubles =
        gx::sequence_block_width(m, summary) * m.tree_count * capacity;
    t.values = gx::pool_array<double>(sm.pool(), doubles, ALLOC_ZERO);
    t.row_capacity = capacity;
    return t.values;
  }

  static const double* block(const gx::ModelContext& m, bool summary, std::int32_t row,
                             std::int32_t tree) {
    const gx::SubtreeSequenceTable& t = summary ? m.summary_sequence : m.prune_sequence;
    return t.values + (static_cast<std::int64_t>(row) * m.tree_count + tree) *
                          gx::sequence_block_width(m, summary);
  }

  static double at(const gx::ModelContext& m, bool summary, std::int32_t row, std::int32_t tree,
                   int bit, DataRole role, int branch = 0) {
    const std::int64_t c = gx::sequence_column(gx::sequence_layout_of(m, summary), bit, role, branch);
    EXPECT_GE(c, 0) << "bit " << bit;
    return c < 0 ? gx::kMissing : block(m, summary, row, tree)[c];
  }
};

TEST_F(SequenceRowsTest, PruningRowHoldsEverySelectedColumn) {
  StatsModel sm(2, 2, true, false, true);
  const std::uint64_t mask = bits({0, 1, 2, 4, 6, 11, 12, 13, 15, 16, 17, 18});
  make(sm, mask, 2, true, false);
  gx::ModelContext& m = sm.model();
  table(sm, false, 1024);
  const double changes[4] = {0.5, 0.25, 0.75, 0.125};
  const double subtree[2] = {9, 19}, node_metric[2] = {8, 18}, chosen[2] = {4, 14};
  ASSERT_EQ(gx::append_sequence_row(&m, 3, changes, 0, subtree, node_metric, chosen, nullptr),
            GX_OK);
  ASSERT_EQ(gx::append_sequence_row(&m, 4, nullptr, 0, nullptr, nullptr, nullptr, nullptr), GX_OK);
  EXPECT_EQ(m.prune_sequence.row_count, 2);
  const DataRole T = DataRole::ROLE_TRAINING, V = DataRole::ROLE_VALIDATION;
  for (std::int32_t t = 0; t < 2; ++t) {
    EXPECT_EQ(at(m, false, 0, t, 0, T), 3.0);
    EXPECT_EQ(at(m, false, 0, t, 1, T), t + 1.0);
    EXPECT_EQ(at(m, false, 0, t, 2, T), 2.0);
    EXPECT_EQ(at(m, false, 0, t, 15, T), t + 1.0);
    EXPECT_EQ(at(m, false, 0, t, 11, T), changes[2 * t]);
    EXPECT_EQ(at(m, false, 0, t, 12, T), changes[2 * t + 1]);
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(same_bits(at(m, false, 0, t, 13, T, j), dash()));
    EXPECT_EQ(at(m, false, 0, t, 16, T), node_metric[t]);
    EXPECT_EQ(at(m, false, 0, t, 17, T), subtree[t]);
    EXPECT_EQ(at(m, false, 0, t, 18, T), chosen[t]);
    // Misclassification: leaf shares of weight times each leaf's rate.
    EXPECT_DOUBLE_EQ(at(m, false, 0, t, 6, T), 3.0 / 16.0);
    EXPECT_DOUBLE_EQ(at(m, false, 0, t, 6, V), 0.25);
    // Lift: B ranks first; (7/8) / (9/16) in training, (3/4) / (4/8) in validation.
    EXPECT_DOUBLE_EQ(at(m, false, 0, t, 4, T), 14.0 / 9.0);
    EXPECT_DOUBLE_EQ(at(m, false, 0, t, 4, V), 1.5);
    // Without the caller's values: '_' for the changes, missing for the rest.
    EXPECT_EQ(at(m, false, 1, t, 0, T), 4.0);
    EXPECT_TRUE(same_bits(at(m, false, 1, t, 11, T), dash()));
    EXPECT_TRUE(same_bits(at(m, false, 1, t, 12, T), dash()));
    EXPECT_TRUE(same_bits(at(m, false, 1, t, 16, T), gx::kMissing));
    EXPECT_TRUE(same_bits(at(m, false, 1, t, 18, T), gx::kMissing));
  }
}

// The summary table of a model with a test role but no validation role:
// the test part right behind the training part; AUC and rates per role.
TEST_F(SequenceRowsTest, SummaryWithTestButNoValidation) {
  StatsModel sm(2, 1, false, true, true);
  make(sm, bits({0, 1, 2, 4, 6, 15, 19, 20, 21}), 1, false, true);
  gx::ModelContext& m = sm.model();
  table(sm, true, 1);
  ASSERT_EQ(gx::append_sequence_row(&m, -1, nullptr, 1, nullptr, nullptr, nullptr, nullptr),
            GX_OK);
  const DataRole T = DataRole::ROLE_TRAINING, S = DataRole::ROLE_TEST;
  EXPECT_EQ(gx::sequence_column(gx::sequence_layout_of(m, true), 4, S), m.metric_columns);
  EXPECT_EQ(at(m, true, 0, 0, 0, T), -1.0);
  EXPECT_DOUBLE_EQ(at(m, true, 0, 0, 6, S), 0.25);
  EXPECT_DOUBLE_EQ(at(m, true, 0, 0, 4, S), 4.0 / 3.0);
  // Test rows: A {2, 2} predicted 0, B {0, 4} predicted 1: sensitivity 4/6,
  // specificity 2/2; both leaves rank the same way, so the AUC is B's lead.
  EXPECT_DOUBLE_EQ(at(m, true, 0, 0, 20, S), 4.0 / 6.0);
  EXPECT_DOUBLE_EQ(at(m, true, 0, 0, 21, S), 1.0);
  EXPECT_FALSE(gx::is_missing(at(m, true, 0, 0, 19, S)));
  EXPECT_FALSE(gx::is_missing(at(m, true, 0, 0, 19, T)));
}

// A role whose root holds no event weight has no lift.
TEST_F(SequenceRowsTest, NoEventWeightNoLift) {
  StatsModel sm(2, 1, true, false, true);
  make(sm, bits({0, 1, 2, 4}), 1, true, false);
  gx::ModelContext& m = sm.model();
  gx::TreeNode* root = m.trees[0]->root;
  root->valid_sums[1] = root->valid_sums[3] = 0.0;
  table(sm, false, 1024);
  ASSERT_EQ(gx::append_sequence_row(&m, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), GX_OK);
  EXPECT_TRUE(same_bits(at(m, false, 0, 0, 4, DataRole::ROLE_VALIDATION), gx::kMissing));
  EXPECT_FALSE(gx::is_missing(at(m, false, 0, 0, 4, DataRole::ROLE_TRAINING)));
}

// The 1025th row grows the table by 1024 rows and keeps every earlier row;
// so does a second summary row. A table that cannot grow keeps its rows.
TEST_F(SequenceRowsTest, FullTablesGrowAndKeepTheirRows) {
  StatsModel sm(2, 2, true, false, true);
  make(sm, bits({0, 1, 2, 6}), 2, true, false);
  gx::ModelContext& m = sm.model();
  double* values = table(sm, false, 1024);
  const std::int64_t width = gx::sequence_block_width(m, false);
  m.prune_sequence.row_count = 1024;
  values[0] = 123.0;
  values[1024 * 2 * width - 1] = 456.0;

  host::faults().alloc.arm(1, kPoolName);
  EXPECT_EQ(gx::append_sequence_row(&m, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  EXPECT_EQ(m.prune_sequence.values, values);
  EXPECT_EQ(m.prune_sequence.row_capacity, 1024);
  EXPECT_EQ(m.prune_sequence.row_count, 1024);

  ASSERT_EQ(gx::append_sequence_row(&m, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr), GX_OK);
  EXPECT_EQ(m.prune_sequence.row_capacity, 2048);
  EXPECT_EQ(m.prune_sequence.row_count, 1025);
  EXPECT_EQ(m.prune_sequence.values[0], 123.0);
  EXPECT_EQ(m.prune_sequence.values[1024 * 2 * width - 1], 456.0);
  EXPECT_EQ(at(m, false, 1024, 1, 1, DataRole::ROLE_TRAINING), 2.0);
  EXPECT_EQ(block(m, false, 2047, 1)[width - 1], 0.0);  // new rows zero-filled

  table(sm, true, 1);
  for (int r = 0; r < 2; ++r) {
    ASSERT_EQ(gx::append_sequence_row(&m, -1, nullptr, 1, nullptr, nullptr, nullptr, nullptr),
              GX_OK);
  }
  EXPECT_EQ(m.summary_sequence.row_capacity, 1025);
  EXPECT_EQ(m.summary_sequence.row_count, 2);
  EXPECT_EQ(at(m, true, 0, 1, 1, DataRole::ROLE_TRAINING), 2.0);
  EXPECT_EQ(at(m, true, 1, 1, 1, DataRole::ROLE_TRAINING), 2.0);
}

TEST_F(SequenceRowsTest, NoTreesStillCountsARowAndNoTableDoesNothing) {
  StatsModel sm(2, 1, false, false, false);
  gx::ModelContext& m = sm.model();
  m.params.metrics = bits({0, 1, 2});
  m.metric_columns = 3;
  EXPECT_EQ(gx::append_sequence_row(&m, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), GX_OK);
  EXPECT_EQ(m.prune_sequence.row_count, 0);
  table(sm, false, 1024);
  m.tree_count = 0;
  EXPECT_EQ(gx::append_sequence_row(&m, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), GX_OK);
  EXPECT_EQ(m.prune_sequence.row_count, 1);
  m.tree_count = 1;
}

// A failing AUC: its column missing, nothing further of the row (the
// later columns, the leaf sums, the next tree), the row counted.
TEST_F(SequenceRowsTest, FailingAucStopsTheRow) {
  StatsModel sm(2, 2, true, false, true);
  make(sm, bits({0, 1, 2, 6, 19, 21}), 2, true, false);
  gx::ModelContext& m = sm.model();
  table(sm, false, 1024);
  host::faults().alloc.arm(1, "regtree pool");
  const GxStatus s = gx::append_sequence_row(&m, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  host::faults().alloc.disarm();
  EXPECT_EQ(s, GX_OUT_OF_MEMORY);
  EXPECT_EQ(m.prune_sequence.row_count, 1);
  const DataRole T = DataRole::ROLE_TRAINING;
  EXPECT_EQ(at(m, false, 0, 0, 2, T), 2.0);
  EXPECT_TRUE(same_bits(at(m, false, 0, 0, 19, T), gx::kMissing));
  EXPECT_EQ(at(m, false, 0, 0, 21, T), 0.0);
  EXPECT_EQ(at(m, false, 0, 0, 6, T), 0.0);  // no leaf sums
  EXPECT_EQ(at(m, false, 0, 1, 1, T), 0.0);  // the next tree not written
}

// With an out array: the cross-validation form, nothing appended.
TEST_F(SequenceRowsTest, CrossValidationFormTakesTheSummaryValues) {
  StatsModel sm(2, 1, false, false, true);
  make(sm, bits({0, 1, 2, 5, 6, 13, 14, 20}), 1, false, false);
  gx::ModelContext& m = sm.model();
  table(sm, false, 1024);
  double summary[20] = {};
  summary[4] = 7;
  summary[11] = 0.125;
  summary[18] = 0.25;
  m.cv_summary = summary;
  double confusion[4] = {3, 2, 2, 6};  // event level 1: 6 of 8 either way
  m.stored_confusion = confusion;
  double* out = nullptr;
  ASSERT_EQ(gx::append_sequence_row(&m, 0, nullptr, 1, nullptr, nullptr, nullptr, &out), GX_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(m.prune_sequence.row_count, 0);
  // One column per set bit: 0, 1, 2, 5, 6, 13, 14, 20.
  EXPECT_TRUE(same_bits(out[0], dash()));
  EXPECT_EQ(out[2], 7.0);
  EXPECT_EQ(out[3], 0.125);
  EXPECT_EQ(out[4], 0.25);
  EXPECT_TRUE(same_bits(out[5], dash()));
  EXPECT_TRUE(same_bits(out[6], dash()));
  EXPECT_DOUBLE_EQ(out[7], 6.0 / 8.0);
  sm.pool()->free(sm.pool(), out);
  m.cv_summary = nullptr;
  m.stored_confusion = nullptr;
}

}  // namespace
}  // namespace prune_test
