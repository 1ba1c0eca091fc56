// The model-information tables (12, 13) and the subtree-sequence tables
// (2, 3, 5, 6, 8).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "host/host.h"
#include "tables_fixture.h"

namespace tables_test {
namespace {

using Names = std::vector<std::u16string>;

// The tests fill the model's number blocks with values that follow from their positions, write a
// table by its id, and compare the recorded cells. A wrong offset therefore shows up as a wrong
// number and not just as a missing one.
class ModelTablesTest : public TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
  }
  // Every table in full: no keep lists.
  void make(bool interval = false, std::vector<std::string> levels = {"no", "yes"}) {
    make_tables_instance(interval, 1u << 7, std::move(levels));
  }
  // The Description column of every row, then the TextValue column.
  static Names column(const host::RecordedTable& t, std::int32_t k) {
    Names out;
    for (std::size_t r = 0; r < t.rows.size(); ++r) out.push_back(t.text(r, k));
    return out;
  }
};

TEST_F(ModelTablesTest, ModelInformationOfAOneTreeModel) {
  make();
  add_model();
  model_->params.pruning_method = 1;
  model_->params.assessment_measure = 5;
  model_->event_level = 1;
  ASSERT_EQ(write_table(12), 0u);
  // This is a reference into the writer and not a copy, so it is used before the writer is cleared
  // or another table is written.
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(t.column_names(), (Names{u"Description", u"TextValue", u"NumericValue"}));
  EXPECT_EQ(column(t, 0), (Names{u"Splitting Criterion", u"Pruning Method", u"Assessment Measure",
                                 u"Maximum Branches", u"Depth of Grown Tree",
                                 u"Depth of Final Tree", u"Leaves in Grown Tree",
                                 u"Leaves in Final Tree", u"Event Level"}));
  // The grown tree's depth and leaves print MISSING because the test sets no tree_depths or
  // tree_leaves, while the final tree's values are there.
  EXPECT_EQ(column(t, 1), (Names{u"Entropy", u"Pessimistic Error", u"Average Squared Error", u"2",
                                 u"MISSING", u"1", u"MISSING", u"2", u"yes"}));
  EXPECT_EQ(t.number(3, 2), 2.0);
  // A row whose value is a text, such as the event level, has a missing number; the row of maximum
  // branches above carries both "2" and 2.0.
  EXPECT_TRUE(gx::is_missing(t.number(8, 2)));
}

TEST_F(ModelTablesTest, ModelInformationOfSeveralTrees) {
  make(false, {"no", "yes", "maybe"});
  ModelSpec spec;
  spec.levels = 3;
  spec.trees = 2;
  add_model(spec);
  // The chosen tree is a zero-based index, and it selects both the criterion shown and the entry
  // read from the two per-tree arrays below.
  model_->chosen_tree = 1;  // GINI
  model_->params.search_method = 0;
  model_->params.best_tree_criterion = 6;
  model_->params.max_depth = 4;
  model_->params.leaf_limit = 9;
  model_->tree_depths = pool_array<std::int32_t>(2);
  model_->tree_leaves = pool_array<std::int32_t>(2);
  // Only entry 1 is filled in, so the 3 and 7 expected below can come from the chosen tree alone.
  model_->tree_depths[1] = 3;
  model_->tree_leaves[1] = 7;
  ASSERT_EQ(write_table(12), 0u);
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(column(t, 0), (Names{u"Split Search Settings", u"Splitting Criterion", u"Best Tree Criterion",
                                 u"Pruning Method", u"Assessment Measure", u"Maximum Branches",
                                 u"Maximum Depth", u"Maximum Number of Leaves",
                                 u"Depth of Grown Tree", u"Depth of Final Tree",
                                 u"Leaves in Grown Tree", u"Leaves in Final Tree"}));
  EXPECT_EQ(column(t, 1)[0], u"User Specified");
  EXPECT_EQ(column(t, 1)[1], u"Gini");
  EXPECT_EQ(column(t, 1)[2], u"Misclassification Rate");
  EXPECT_EQ(column(t, 1)[6], u"4");
  EXPECT_EQ(column(t, 1)[8], u"3");
  EXPECT_EQ(column(t, 1)[10], u"7");
}

TEST_F(ModelTablesTest, ObservationCounts) {
  make();
  add_model();
  ASSERT_EQ(write_table(13), 0u);
  EXPECT_EQ(column(writer_.last(), 0),
            (Names{u"Observations with Missing Values", u"Training Observations Used",
                   u"Training Observations with Missing Target"}))
      << "no frequency variable, no validation or test rows: three rows";
  // With a frequency variable and holdout rows.
  writer_.clear();
  ModelSpec spec;
  spec.validation = true;
  spec.test = true;
  add_model(spec);
  model_->weight_sums[0] = 12.75;
  // Each count gets a different value, so a row that reads the wrong counter can't pass by chance.
  for (int k = 0; k < 13; ++k) model_->counts[k] = 100 + k;
  instance_->frequency_variable = node("x");
  const GxStatus s = write_table(13);
  // The variable is taken off the instance before the assertion, because a failing ASSERT leaves
  // the test at once and would skip this line.
  instance_->frequency_variable = nullptr;
  ASSERT_EQ(s, 0u);
  const host::RecordedTable& t = writer_.last();
  ASSERT_EQ(t.rows.size(), 13u);
  EXPECT_EQ(t.text(1, 1), u"12") << "a weight sum of 12.75 is shown as its whole number";
  EXPECT_EQ(t.number(1, 2), 12.75);
  // After the first row the rows come in groups of four, a weight sum followed by three counts:
  // 12.75 with 100, 104 and 107, then 7 with 101, 105 and 108, then 7 with 102, 106 and 109.
  const double expected[] = {103, 12.75, 100, 104, 107, 7, 101, 105, 108, 7, 102, 106, 109};
  for (std::size_t r = 0; r < 13; ++r) EXPECT_EQ(t.number(r, 2), expected[r]) << r;
}

// Bits 0, 1, 2, 5 and 15 with validation rows: the names of both name sets
// and the values of every tree's block.
TEST_F(ModelTablesTest, PruningSequenceColumns) {
  make();
  ModelSpec spec;
  spec.validation = true;
  spec.trees = 2;
  // 0x8027 is 0x8000 + 0x20 + 7, that is bits 15, 5, 2, 1 and 0. Each takes one column, hence the
  // width of 5.
  spec.metrics = 0x8027;
  add_model(spec);
  const std::int32_t w = model_->metric_columns;
  ASSERT_EQ(w, 5);
  ASSERT_EQ(model_->role_metric_count, 1);
  // Two rows of two trees, each block 2w numbers.
  model_->prune_sequence.values = pool_array<double>(2 * 2 * 2 * w);
  model_->prune_sequence.row_count = 2;
  for (std::int32_t i = 0; i < 2 * 2 * 2 * w; ++i) model_->prune_sequence.values[i] = i;
  model_->prune_thresholds = pool_array<double>(2);
  model_->prune_thresholds[0] = 0.5;
  model_->prune_thresholds[1] = 1.5;
  ASSERT_EQ(write_table(6), 0u);
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(t.column_names(), (Names{u"RefSlope", u"Iteration", u"TreeNum", u"NumLeaves", u"ASE",
                                     u"FinalSubtree", u"ValidASE"}));
  EXPECT_EQ(t.columns[4].label, u"Train: Average Squared Error");
  EXPECT_EQ(t.columns[6].label, u"Valid: Average Squared Error");
  ASSERT_TRUE(t.column_ids.has_value());
  EXPECT_EQ(*t.column_ids, std::vector<std::int32_t>(7, 0));
  ASSERT_EQ(t.rows.size(), 4u);
  // Row r, tree c: block at (r x 2 + c) x 2w; its first w + 1 numbers.
  for (std::size_t r = 0; r < 4; ++r) {
    // The slope alternates with the tree while the blocks run straight on: the four rows expect
    // 0.5, 1.5, 0.5 and 1.5 beside first values of 0, 10, 20 and 30.
    EXPECT_EQ(t.number(r, 0), r % 2 == 0 ? 0.5 : 1.5);
    for (std::int32_t k = 0; k < 6; ++k) {
      // With k up to 5 this goes one past the training part: position w holds the validation
      // error, so the last cell of row 3 is 3 x 10 + 5 = 35.
      EXPECT_EQ(t.number(r, 1 + k), static_cast<double>(r * 2 * w + static_cast<std::size_t>(k)));
    }
  }
  writer_.clear();
  ASSERT_EQ(write_table(3), 0u);
  EXPECT_EQ(writer_.last().column_names(), (Names{u"REFSLOPE", u"ITERATION", u"TREENUM", u"NLEAVES",
                                                  u"_ASE_", u"FINALTREE", u"_VASE_"}));
  // Tables 3 and 6 share their layout; the short names come without column ids.
  EXPECT_FALSE(writer_.last().column_ids.has_value());
  // One tree alone.
  writer_.clear();
  // The tree is passed by address, since a call without the argument means every tree.
  const std::int32_t second = 1;
  ASSERT_EQ(write_table(6, &second), 0u);
  ASSERT_EQ(writer_.last().rows.size(), 2u);
  // The second tree's first block starts at number 2w = 10, right behind the first tree's block.
  EXPECT_EQ(writer_.last().number(0, 1), 2.0 * w);
}

TEST_F(ModelTablesTest, BranchColumnsOfTheChangeMetrics) {
  make();
  ModelSpec spec;
  spec.metrics = 0xa027;  // Iteration, TreeNum, NumLeaves, ASE, CChange, FinalSubtree
  spec.max_branches = 3;
  add_model(spec);
  const std::int32_t w = model_->metric_columns;
  // Six metrics are selected, but the change metric takes one column per possible branch: 5 + 3 =
  // 8.
  ASSERT_EQ(w, 8);
  // A growth block is a single part of w numbers, unlike the summary blocks further down, which
  // have three parts.
  model_->growth_history.values = pool_array<double>(w);
  model_->growth_history.row_count = 1;
  for (std::int32_t k = 0; k < w; ++k) model_->growth_history.values[k] = 10 + k;
  ASSERT_EQ(write_table(5), 0u);
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(t.column_names(), (Names{u"Iteration", u"TreeNum", u"NumLeaves", u"ASE", u"CChange_0",
                                     u"CChange_1", u"CChange_2", u"FinalSubtree"}));
  // The 1s mark the columns that belong together as branches of one metric; the column behind them
  // goes back to 0.
  EXPECT_EQ(*t.column_ids, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1, 1, 0}));
  EXPECT_EQ(t.columns[5].label, u"Change by Branch_1");
  for (std::int32_t k = 0; k < w; ++k) EXPECT_EQ(t.number(0, k), 10 + k);

  // Table 8 takes the three values from the block's training part; the
  // metric after them keeps its own value.
  writer_.clear();
  // The block has room for all three data roles even though this model has training rows alone, so
  // rows are 3w apart.
  model_->summary_sequence.values = pool_array<double>(3 * w);
  model_->summary_sequence.row_count = 1;
  for (std::int32_t k = 0; k < 3 * w; ++k) model_->summary_sequence.values[k] = 100 + k;
  ASSERT_EQ(write_table(8), 0u);
  const host::RecordedTable& s = writer_.last();
  EXPECT_EQ(s.column_names(), (Names{u"DataSet", u"Criterion", u"Iteration", u"TreeNum",
                                     u"NumLeaves", u"ASE", u"CChange_0", u"CChange_1",
                                     u"CChange_2", u"FinalSubtree"}));
  EXPECT_EQ(*s.column_ids, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 0}));
  ASSERT_EQ(s.rows.size(), 1u);
  // With no holdout rows the training part is labelled as all the data.
  EXPECT_EQ(s.text(0, 0), u"All Data");
  EXPECT_EQ(s.text(0, 1), u"Entropy");
  for (std::int32_t k = 0; k < w; ++k) EXPECT_EQ(s.number(0, 2 + k), 100 + k);
}

class SummaryTableTest : public ModelTablesTest {
 protected:
  // Two trees with validation and test rows; bits 0, 1, 2, 5, 6 and 15; one
  // row whose blocks hold tree t's value v at 1000 t + v.
  void SetUp() override {
    ModelTablesTest::SetUp();
    make();
    ModelSpec spec;
    spec.validation = true;
    spec.test = true;
    spec.trees = 2;
    // 0x8067 sets bits 0, 1, 2, 5, 6 and 15, which gives a width of 6. Bits 5 and 6 are the two
    // metrics kept per role.
    spec.metrics = 0x8067;
    add_model(spec);
    w_ = model_->metric_columns;
    // Two trees with three parts of 6 make 36 numbers; value 8 of the second tree is 1008.
    model_->summary_sequence.values = pool_array<double>(2 * 3 * w_);
    model_->summary_sequence.row_count = 1;
    for (std::int32_t t = 0; t < 2; ++t) {
      for (std::int32_t v = 0; v < 3 * w_; ++v) {
        model_->summary_sequence.values[t * 3 * w_ + v] = 1000 * t + v;
      }
    }
  }
  std::int32_t w_ = 0;
};

// The first tree's training, validation and test rows, the table's first
// three: training the training part; validation and test the per-role
// metrics from their parts (from position w, then w + 2), the others from
// training.
void expect_first_tree_roles(const host::RecordedTable& t) {
  const double training[] = {0, 1, 2, 3, 4, 5};
  // Positions 3 and 4 are replaced by 6 and 7, the start of the validation part at w = 6; the test
  // row uses 8 and 9. The final-subtree value 5 is the training one in all three rows.
  const double validation[] = {0, 1, 2, 6, 7, 5};
  const double test[] = {0, 1, 2, 8, 9, 5};
  // The data set and criterion texts fill the first two columns, so the metrics start at column 2.
  for (std::int32_t k = 0; k < 6; ++k) {
    EXPECT_EQ(t.number(0, 2 + k), training[k]);
    EXPECT_EQ(t.number(1, 2 + k), validation[k]);
    EXPECT_EQ(t.number(2, 2 + k), test[k]);
  }
}

TEST_F(SummaryTableTest, OneTreeHasARowPerDataSet) {
  const std::int32_t first = 0;
  ASSERT_EQ(write_table(8, &first), 0u);
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(t.column_names(), (Names{u"DataSet", u"Criterion", u"Iteration", u"TreeNum",
                                     u"NumLeaves", u"ASE", u"MiscRate", u"FinalSubtree"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(column(t, 0), (Names{u"Training", u"Validation", u"Test"}));
  expect_first_tree_roles(t);
}

TEST_F(SummaryTableTest, AllTreesShowTheLastDataSet) {
  ASSERT_EQ(write_table(8), 0u);
  const host::RecordedTable& t = writer_.last();
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(column(t, 0), (Names{u"Test", u"Test"}));
  EXPECT_EQ(column(t, 1), (Names{u"Entropy", u"Gini"}));
  // Column 5 is the average squared error, the first per-role metric, so the test part of the
  // second tree gives 1000 + 6 + 2.
  EXPECT_EQ(t.number(1, 5), 1008.0);
}

// After a cross-validation the final tree's rows of every data role the
// model has, as without it, then the cross-validation's estimate; a model
// of training rows alone shows them as all the data.
TEST_F(SummaryTableTest, CrossValidationRow) {
  model_->cv_summary = pool_array<double>(25 + 3 * 2);
  auto* summary = model_->cv_summary;
  summary[4] = 6;      // leaves
  summary[11] = 0.25;  // average squared error
  summary[18] = 0.125;  // misclassification
  // This is a special kind of missing value, used for the metrics that a cross-validation doesn't
  // estimate.
  const double underscore = gx::missing_value_for(u'_');
  const double cv[] = {underscore, underscore, 6, 0.25, 0.125, underscore};
  const auto expect_cv_row = [&](const host::RecordedTable& t, std::size_t row) {
    for (std::int32_t k = 0; k < 6; ++k) {
      // Missing values don't compare equal as numbers, and a general missing check wouldn't tell
      // one kind from another, so the eight bytes are compared as stored in the row.
      EXPECT_EQ(std::memcmp(&cv[k], &t.rows[row][static_cast<std::size_t>(t.columns[2 + k].offset)], 8), 0)
          << k;
    }
  };
  const std::int32_t first = 0;
  ASSERT_EQ(write_table(8, &first), 0u);
  {
    const host::RecordedTable& t = writer_.last();
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_EQ(column(t, 0), (Names{u"Training", u"Validation", u"Test", u"Cross-Validation"}));
    expect_first_tree_roles(t);
    expect_cv_row(t, 3);
  }
  // Every tree: the cross-validation's row alone, as before.
  ASSERT_EQ(write_table(8), 0u);
  EXPECT_EQ(column(writer_.last(), 0), (Names{u"Cross-Validation", u"Cross-Validation"}));
  // Without validation and test rows.
  auto* const validation_blocks = model_->validation_blocks;
  auto* const test_blocks = model_->test_blocks;
  model_->validation_blocks = nullptr;
  model_->test_blocks = nullptr;
  const GxStatus written = write_table(8, &first);
  // The blocks go back before anything is asserted, so a failed write can't leave the model
  // without them.
  model_->validation_blocks = validation_blocks;
  model_->test_blocks = test_blocks;
  ASSERT_EQ(written, 0u);
  const host::RecordedTable& t = writer_.last();
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(column(t, 0), (Names{u"All Data", u"Cross-Validation"}));
  // The error comes from position 3 of the training part, the same cell as in the Training row
  // above.
  EXPECT_EQ(t.number(0, 5), 3.0);
  expect_cv_row(t, 1);
}

}  // namespace
}  // namespace tables_test
