// The node table: its columns in both name sets, a row per node in
// pre-order with weights, predictions and per-level values, the legend rows
// and sorted level texts of the long table, and cut texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "data/model.h"
#include "platform/status_ids.h"
#include "tables/table_context.h"
#include "tests/tables/tree_tables_fixture.h"

namespace tables_test {
namespace {

using Call = host::RecordingTableWriter::Call;

// The tests build a tree with b_, give counts to its leaves, write the table through the context
// and read cells back by row and column name. The tree from three_level_tree serves several tests,
// so a change to its counts alters expected numbers in each of them.
class NodeTableTest : public TreeTablesTest {
 protected:
  // Age splits the root at 30 and 50; the first child splits again on
  // Color (red and blue left, green right).
  gx::TreeNode* three_level_tree(bool validation) {
    b_.class_target(u"Response", {"low", "mid", "high"});
    age_ = b_.interval_input(u"Age", u"Age in years");
    color_ = b_.class_input(u"Color", {"red", "green", "blue"});
    gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
    // Two cuts make three children. From here on the node returned by the split stands for the
    // root, as it does in the other tests that split one.
    gx::TreeNode* age = b_.split_interval(root, age_, {30, 50});
    // The map gives a child per level in level order, so {0, 1, 0} sends green to the second child
    // and the other two to the first.
    gx::TreeNode* color = b_.split_nominal(b_.child(age, 0), color_, 2, {0, 1, 0});
    const Counts train = {{b_.child(color, 0), {6, 2, 2}},
                          {b_.child(color, 1), {1, 4, 0}},
                          {b_.child(age, 1), {0, 3, 7}},
                          {b_.child(age, 2), {2, 2, 1}}};
    // Counts are given for the leaves alone. The tests expect inner nodes to hold their sums: the
    // root's first level is 6 + 1 + 0 + 2 = 9, and the whole root is {9, 11, 10}.
    set_counts(age, train);
    if (validation) {
      set_counts(age, {{b_.child(color, 0), {1, 1, 0}},
                       {b_.child(color, 1), {0, 2, 0}},
                       {b_.child(age, 1), {0, 0, 3}},
                       {b_.child(age, 2), {1, 0, 0}}},
                 &gx::TreeNode::valid_sums);
    }
    return age;
  }

  std::int32_t age_ = 0;
  std::int32_t color_ = 0;
};

TEST_F(NodeTableTest, ColumnCountsOfBothNameSets) {
  struct Case {
    bool interval;
    bool validation;
    std::int32_t table_id;
    std::size_t columns;
  };
  // 24 + 3V + L(1 + V + 2 long) with L = 3 (class) or 1 (interval).
  const Case cases[] = {
      {false, false, 0, 27}, {false, true, 0, 33},  {false, false, 11, 33},
      {false, true, 11, 39}, {true, false, 7, 25},  {true, true, 7, 29},
      {true, false, 11, 27}, {true, true, 11, 31},
  };
  // For a class target with validation in the long table the formula gives 24 + 3 + 3 x (1 + 1 +
  // 2) = 39; the short table without validation gives 24 + 3 = 27.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << c.validation << c.table_id);
    gx::TreeNode* root = nullptr;
    if (c.interval) {
      b_.interval_target(u"Amount");
      const std::int32_t age = b_.interval_input(u"Age");
      root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
      gx::TreeNode* split = b_.split_interval(root, age, {30});
      set_counts(split, {{b_.child(split, 0), {2, 10, 60, 2}}, {b_.child(split, 1), {3, 6, 14, 3}}});
      if (c.validation) {
        set_counts(split, {{b_.child(split, 0), {1, 4, 16, 1}}, {b_.child(split, 1), {1, 2, 4, 1}}},
                   &gx::TreeNode::valid_sums);
      }
      root = split;
    } else {
      root = three_level_tree(c.validation);
    }
    writer_.clear();
    ASSERT_EQ(write({root}, c.table_id), 0u);
    const host::RecordedTable& t = table();
    EXPECT_EQ(t.columns.size(), c.columns);
    EXPECT_EQ(t.table_id, c.table_id);
    EXPECT_EQ(t.column_ids.has_value(), c.table_id == 11);
    const bool legend = c.table_id == 11 && !c.interval;
    // The class tree has six nodes and the interval tree three. The three legend rows, one per
    // level, come on top in the long class table.
    EXPECT_EQ(t.rows.size(), (c.interval ? 3u : 6u) + (legend ? 3u : 0u));
    EXPECT_TRUE(t.closed);
    // Offsets are running sums of the widths, each taken up to 8 bytes.
    std::int32_t offset = 0;
    for (const host::RecordedColumn& col : t.columns) {
      EXPECT_EQ(col.offset, offset) << std::string(col.name.begin(), col.name.end());
      EXPECT_EQ(col.type_code, 10u);
      // Integer division rounds up to the next multiple of 8: a width of 10 becomes 17 / 8 x 8 =
      // 16, and 8 stays 8.
      offset += static_cast<std::int32_t>((col.width + 7) / 8 * 8);
    }
    // The final sum is also the row size, so nothing follows the last column's padding.
    EXPECT_EQ(t.row_size, offset);
  }
}

TEST_F(NodeTableTest, RowsInPreOrderWithWeightsAndPredictions) {
  gx::TreeNode* root = three_level_tree(false);
  ASSERT_EQ(write({root}, 0), 0u);
  const host::RecordedTable& t = table();
  ASSERT_EQ(t.rows.size(), 6u);
  // Pre-order: root, Color split, its two leaves, then Age's other children.
  const std::vector<double> ids = {0, 1, 4, 5, 2, 3};
  const std::vector<double> weights = {30, 15, 10, 5, 10, 5};
  const std::vector<double> depths = {0, 1, 2, 2, 1, 1};
  for (std::size_t r = 0; r < 6; ++r) {
    EXPECT_EQ(number(r, u"ID"), ids[r]) << r;
    EXPECT_EQ(number(r, u"N"), weights[r]) << r;
    EXPECT_EQ(number(r, u"DEPTH"), depths[r]) << r;
    EXPECT_EQ(number(r, u"TREENUM"), 1.0);
    EXPECT_EQ(text(r, u"CRITERION"), u"GINI");
    // The width is the node's share of the root's weight on a scale of 10, so the Color split with
    // 15 of 30 gets 5.
    EXPECT_DOUBLE_EQ(number(r, u"LINKWIDTH"), 10.0 * weights[r] / 30.0) << r;
  }
  // The root's parent is a missing value, because 0 would be the root's own id.
  EXPECT_TRUE(is_missing_value(number(0, u"PARENT")));
  EXPECT_EQ(number(1, u"PARENT"), 0.0);
  EXPECT_EQ(number(2, u"PARENT"), 1.0);
  EXPECT_EQ(text(0, u"SPLITVAR"), u"Age in years") << "the label before the name";
  EXPECT_EQ(text(1, u"SPLITVAR"), u"Color");
  EXPECT_EQ(text(2, u"SPLITVAR"), u"");
  EXPECT_EQ(text(1, u"INSPLITVAR"), u"Age in years");
  // This column gives the variable's name, where the one above prefers its label.
  EXPECT_EQ(text(1, u"InSplitVariable"), u"Age");
  EXPECT_EQ(text(0, u"DECISION"), u"");
  EXPECT_FALSE(text(4, u"DECISION").empty());
  // Inner nodes have no leaf number. Among the leaves, ids 2 and 3 come first as 0 and 1, so id 4
  // in row 2 is leaf 2.
  EXPECT_TRUE(is_missing_value(number(0, u"LEAF")));
  EXPECT_EQ(number(2, u"LEAF"), 2.0) << "leaves are numbered breadth-first";
  EXPECT_EQ(number(4, u"LEAF"), 0.0);
  // Root: {9, 11, 10} of 30 predicts "mid"; the Color split {7, 6, 2}
  // predicts "low"; the leaf {0, 3, 7} predicts "high".
  EXPECT_EQ(text(0, u"PREDICTEDVALUE"), u"mid");
  EXPECT_EQ(text(1, u"PREDICTEDVALUE"), u"low");
  EXPECT_EQ(text(4, u"PREDICTEDVALUE"), u"high");
  EXPECT_DOUBLE_EQ(number(0, u"P_PRED"), 11.0 / 30.0);
  EXPECT_DOUBLE_EQ(number(4, u"P_PRED"), 0.7);
  // The level columns are read by position: without validation they start right after the 24 fixed
  // columns.
  EXPECT_DOUBLE_EQ(t.number(0, 24), 9.0 / 30.0);
  EXPECT_DOUBLE_EQ(t.number(0, 25), 11.0 / 30.0);
  EXPECT_DOUBLE_EQ(t.number(0, 26), 10.0 / 30.0);
  EXPECT_EQ(text(0, u"STR_ID"), u"0");
  EXPECT_FALSE(text(0, u"ALLTEXT").empty());
  EXPECT_EQ(text(0, u"TVCount_Val"), u"30");
}

TEST_F(NodeTableTest, ValidationColumnsAndPredictions) {
  gx::TreeNode* root = three_level_tree(true);
  ASSERT_EQ(write({root}, 0), 0u);
  const host::RecordedTable& t = table();
  ASSERT_EQ(t.columns.size(), 33u);
  // The three validation columns sit between the fixed columns and the level groups, so the groups
  // begin at 27 and not at 24.
  EXPECT_EQ(t.columns[24].name, u"Nvalid");
  EXPECT_EQ(t.columns[25].name, u"PR_V");
  EXPECT_EQ(t.columns[26].name, u"P_PR_V");
  // Root validation {2, 3, 3}: weight 8, predicts "mid" (first maximum).
  EXPECT_EQ(number(0, u"Nvalid"), 8.0);
  // Levels 1 and 2 tie at 3 rows each, and the earlier level is taken.
  EXPECT_EQ(text(0, u"PR_V"), u"mid");
  EXPECT_DOUBLE_EQ(number(0, u"P_PR_V"), 3.0 / 8.0);
  // Groups: training, then validation, per level.
  EXPECT_DOUBLE_EQ(t.number(0, 27), 9.0 / 30.0);
  EXPECT_DOUBLE_EQ(t.number(0, 28), 2.0 / 8.0);
  EXPECT_EQ(text(0, u"TVCount_Val"), u"30 / 8");
}

TEST_F(NodeTableTest, ARootLeafIsOneRow) {
  b_.class_target(u"Response", {"no", "yes"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  set_counts(root, {{root, {3, 1}}});
  ASSERT_EQ(write({root}, 0), 0u);
  ASSERT_EQ(table().rows.size(), 1u);
  EXPECT_TRUE(is_missing_value(number(0, u"PARENT")));
  // The root is compared with its own weight, so it gets the full 10 even with no children.
  EXPECT_EQ(number(0, u"LINKWIDTH"), 10.0);
  EXPECT_EQ(text(0, u"DECISION"), u"");
  EXPECT_EQ(number(0, u"LEAF"), 0.0);
  EXPECT_EQ(number(0, u"ID"), 0.0);
  EXPECT_EQ(text(0, u"PREDICTEDVALUE"), u"no");
}

TEST_F(NodeTableTest, LongClassTableStartsWithLegendRows) {
  gx::TreeNode* root = three_level_tree(false);
  ASSERT_EQ(write({root}, 11), 0u);
  const host::RecordedTable& t = table();
  ASSERT_EQ(t.rows.size(), 9u);
  const std::vector<std::u16string> ids = {u"1=low", u"2=mid", u"3=high"};
  const std::vector<std::u16string> texts = {u"low", u"mid", u"high"};
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(text(r, u"MapID"), ids[r]);
    EXPECT_EQ(text(r, u"PredValue"), texts[r]);
    EXPECT_EQ(text(r, u"MapValue"), u"");
    // Numeric cells of a legend row are missing and not zero, so a legend row can't be mistaken
    // for a node with a weight of 0. Text columns are skipped because they hold no number to read.
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(t.columns.size()); ++k) {
      if (t.columns[static_cast<std::size_t>(k)].type == gx::COLUMN_TYPE_DOUBLE) {
        EXPECT_TRUE(is_missing_value(t.number(r, k))) << r << " " << k;
      }
    }
  }
  // Row 3 is the first node row, just behind one legend row per level.
  EXPECT_EQ(number(3, u"NodeID"), 0.0);
  // Names of the level groups and their ids.
  EXPECT_EQ(t.columns[24].name, u"Training0");
  EXPECT_EQ(t.columns[25].name, u"TVLev_Name0");
  EXPECT_EQ(t.columns[26].name, u"TVLev_Val0");
  // Each level has three columns here, so the last text of level 2 is at 24 + 3 x 2 + 2 = 32.
  EXPECT_EQ(t.columns[32].name, u"TVLev_Val2");
  EXPECT_EQ(t.columns[24].label, u"0");
  const std::vector<std::int32_t> expected_ids = {1, 2, 3};
  ASSERT_TRUE(t.column_ids.has_value());
  // The id is the place within a level's group, starting from 1; columns outside the groups have
  // 0.
  EXPECT_EQ((std::vector<std::int32_t>(t.column_ids->begin() + 24, t.column_ids->begin() + 27)),
            expected_ids);
  EXPECT_EQ((*t.column_ids)[0], 0);
}

TEST_F(NodeTableTest, ANumericTargetShowsItsNameInMapValue) {
  b_.class_target(u"Grade", {"1", "2"});
  // The data type is what switches the legend: with a numeric target the id stands alone as "1",
  // and MapValue carries the name together with the level.
  b_.target()->data_type = 1;
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  set_counts(root, {{root, {1, 3}}});
  ASSERT_EQ(write({root}, 11), 0u);
  EXPECT_EQ(text(0, u"MapID"), u"1");
  EXPECT_EQ(text(1, u"MapValue"), u"Grade=2");
}

TEST_F(NodeTableTest, LevelTextsInOrderOrSortedByShare) {
  b_.class_target(u"Response", {"a", "b", "c", "d"});
  b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 4);
  // The shares are 0.1, 0.5, 0.1 and 0.3 of 10 rows; two of them are equal on purpose so that the
  // order of ties can be seen.
  set_counts(root, {{root, {1, 5, 1, 3}}});
  context().value_decimals = 2;
  ASSERT_EQ(write({root}, 11), 0u);
  // Four legend rows, 0 to 3, come before the single node.
  std::size_t row = 4;  // after the legend
  EXPECT_EQ(text(row, u"TVLev_Name0"), u"1");
  EXPECT_EQ(text(row, u"TVLev_Val0"), u"0.10");
  EXPECT_EQ(text(row, u"PredValueMap"), u"2");
  EXPECT_EQ(text(row, u"PredValueFrac"), u"0.50");

  writer_.clear();
  // The same context is used again, so the two decimals set earlier still apply to the sorted
  // texts.
  context_.sort_levels = 1;
  ASSERT_EQ(write({root}, 11), 0u);
  // Largest share first, the tie of levels 1 and 3 in level order.
  const std::vector<std::u16string> names = {u"2", u"4", u"1", u"3"};
  const std::vector<std::u16string> values = {u"0.50", u"0.30", u"0.10", u"0.10"};
  for (std::size_t i = 0; i < 4; ++i) {
    // The column suffix is built from one digit, which is enough for the four levels here.
    const std::u16string k = std::u16string(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(text(row, u"TVLev_Name" + k), names[i]);
    EXPECT_EQ(text(row, u"TVLev_Val" + k), values[i]);
  }
  // Only the text members move: the training values keep level order.
  EXPECT_DOUBLE_EQ(number(row, u"Training0"), 0.1);
  EXPECT_DOUBLE_EQ(number(row, u"Training1"), 0.5);
  // The predicted level keeps its own number, 2, and doesn't become its rank in the sorted list.
  EXPECT_EQ(text(row, u"PredValueMap"), u"2");
}

TEST_F(NodeTableTest, MissingValuesSortLast) {
  b_.class_target(u"Response", {"a", "b"});
  b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* split = b_.split_interval(root, 0, {1});
  // The parent has rows; the split's own children carry none of validation.
  set_counts(split, {{b_.child(split, 0), {1, 3}}, {b_.child(split, 1), {2, 0}}});
  // The counts are taken away after set_counts has run, so the leaf alone loses them while its
  // parent's sums were made from the full data.
  b_.child(split, 1)->train_sums = nullptr;  // a leaf without counts
  context().sort_levels = 1;
  ASSERT_EQ(write({split}, 11), 0u);
  // The row of the leaf without counts: every value missing, level order.
  const std::size_t row = 2 + 2;
  EXPECT_EQ(text(row, u"TVLev_Name0"), u"1");
  EXPECT_EQ(text(row, u"TVLev_Val0"), u".");
  EXPECT_TRUE(is_missing_value(number(row, u"Training0")));
}

TEST_F(NodeTableTest, FirstLevelDroppedShiftsTheTexts) {
  b_.class_target(u"Response", {"missing", "no", "yes"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  set_counts(root, {{root, {1, 3}}});
  // With the first level left out, model level k uses text k + 1: the two model levels are "no"
  // and "yes", and "missing" appears nowhere in the legend.
  context().first_level_kept = 0;
  ASSERT_EQ(write({root}, 11), 0u);
  EXPECT_EQ(text(0, u"MapID"), u"1=no");
  EXPECT_EQ(text(1, u"MapID"), u"2=yes");
  // Row 2 is the node itself. Its counts {1, 3} predict model level 1, whose text is the third
  // one.
  EXPECT_EQ(text(2, u"PredValue"), u"yes");
}

TEST_F(NodeTableTest, ALongConditionEndsInDots) {
  b_.class_target(u"Response", {"no", "yes"});
  std::vector<std::string> levels;
  for (std::int32_t i = 0; i < 300; ++i) levels.push_back("level" + std::to_string(i));
  const std::int32_t input = b_.class_input(u"Code", levels);
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  std::vector<std::uint8_t> map(300, 0);
  // One level goes right and 299 go left. At six or more characters each, the left condition needs
  // well over the 1024 units of the column, while the right one fits easily.
  map[299] = 1;
  gx::TreeNode* split = b_.split_nominal(root, input, 2, map);
  set_counts(split, {{b_.child(split, 0), {1, 3}}, {b_.child(split, 1), {2, 0}}});
  ASSERT_EQ(write({split}, 0), 0u);
  // The raw text is read so that the full stored length can be checked, dots included.
  const std::u16string decision = table().raw_text(1, table().column(u"DECISION"));
  ASSERT_EQ(decision.size(), 1024u);
  EXPECT_EQ(decision.substr(1021), u"...");
  EXPECT_EQ(text(2, u"DECISION").find(u"..."), std::u16string::npos);
}

TEST_F(NodeTableTest, IdsZeroAndSevenGiveOneTableAndTreesCountFromOne) {
  gx::TreeNode* first = three_level_tree(false);
  gx::TreeNode* second = b_.tree(gx::TARGET_KIND_CLASS, 3);
  set_counts(second, {{second, {1, 1, 1}}});
  // The context has to know of two trees before both are written.
  context(2);
  ASSERT_EQ(write({first, second}, 0), 0u);
  // This one is a copy, because the writer is cleared before the second table is compared with it.
  const host::RecordedTable zero = table();
  writer_.clear();
  ASSERT_EQ(write({first, second}, 7), 0u);
  const host::RecordedTable& seven = table();
  EXPECT_EQ(zero.column_names(), seven.column_names());
  ASSERT_EQ(seven.rows.size(), 7u);
  // The conditions print cut points as the table id asks (fixed point in
  // table 0); every other cell is the same.
  const std::int32_t decision = seven.column(u"DECISION");
  EXPECT_EQ(zero.text(1, decision), u"< 30.00");
  EXPECT_EQ(seven.text(1, decision), u"< 30");
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(seven.columns.size()); ++k) {
      // Comparing raw cells covers padding and numbers alike; the conditions are left out because
      // their number format depends on the table id.
      if (k != decision) {
        EXPECT_EQ(zero.raw_text(r, k), seven.raw_text(r, k)) << r << " " << k;
      }
    }
  }
  // The first tree fills rows 0 to 5 and the single-leaf second tree is row 6.
  EXPECT_EQ(number(5, u"TREENUM"), 1.0);
  EXPECT_EQ(number(6, u"TREENUM"), 2.0);
  EXPECT_EQ(text(6, u"CRITERION"), u"Entropy");
  // A single tree is tree 1 whatever its place in the model.
  writer_.clear();
  ASSERT_EQ(write({second}, 0), 0u);
  EXPECT_EQ(number(0, u"TREENUM"), 1.0);
}

// Under a model's default table settings (condition decimals -6) each
// DECISION of table 7 reads back to its node's cut points, as in table 0:
// cut s - 1 after ">= ", cut s after "< ".
TEST_F(NodeTableTest, TableSevenShowsTheCutsOfTheDefaultSettings) {
  b_.interval_target(u"Amount");
  const std::int32_t age = b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  // All four cuts are exact in binary (0.015625 is 1/64), so a text with all their digits reads
  // back to the very same double and EXPECT_EQ is fair.
  const std::vector<double> cuts = {0.015625, 165.5, 1234.75, 98765.25};
  gx::TreeNode* split = b_.split_interval(root, age, cuts);
  Counts counts;
  for (std::uint32_t c = 0; c < split->child_count; ++c) {
    counts[b_.child(split, static_cast<std::int32_t>(c))] = {1, 2, 4, 1};
  }
  set_counts(split, counts);
  context().condition_decimals = gx::kDefaultTableParameters[gx::TABLE_PARAM_CONDITION_DECIMALS];
  context_.missing_suffix = 0;
  for (const std::int32_t id : {7, 0}) {
    SCOPED_TRACE(id);
    writer_.clear();
    ASSERT_EQ(write({split}, id), 0u);
    // Four cuts make five children, and the root adds one more row.
    ASSERT_EQ(table().rows.size(), cuts.size() + 2);
    for (std::size_t s = 0; s <= cuts.size(); ++s) {
      // Row 0 is the root, which has no condition, so child s is in row s + 1.
      const std::string decision = host::narrow(text(s + 1, u"DECISION"));
      SCOPED_TRACE(decision);
      double low = 0.0, high = 0.0;
      if (s == 0) {
        ASSERT_EQ(std::sscanf(decision.c_str(), "< %lf", &high), 1);
      } else if (s == cuts.size()) {
        ASSERT_EQ(std::sscanf(decision.c_str(), ">= %lf", &low), 1);
      } else {
        // Both numbers have to be converted for a result of 2. For s = 1 they are the cuts
        // 0.015625 and 165.5.
        ASSERT_EQ(std::sscanf(decision.c_str(), ">= %lf AND < %lf", &low, &high), 2);
      }
      // The first child has no lower bound and the last one no upper bound, so each comparison is
      // made only where a cut exists.
      if (s > 0) {
        EXPECT_EQ(low, cuts[s - 1]);
      }
      if (s < cuts.size()) {
        EXPECT_EQ(high, cuts[s]);
      }
    }
  }
}

TEST_F(NodeTableTest, IntervalTarget) {
  b_.interval_target(u"Amount");
  b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  gx::TreeNode* split = b_.split_interval(root, 0, {30});
  set_counts(split, {{b_.child(split, 0), {2, 10, 60, 2}}, {b_.child(split, 1), {3, 6, 14, 3}}});
  ASSERT_EQ(write({split}, 11), 0u);
  const host::RecordedTable& t = table();
  ASSERT_EQ(t.rows.size(), 3u) << "no legend rows";
  EXPECT_EQ(t.columns[7].type, gx::COLUMN_TYPE_DOUBLE);
  // The leaves have sums 10 and 6 over weights 2 and 3, so the root's mean is 16 / 5 and the first
  // child's is 10 / 2.
  EXPECT_DOUBLE_EQ(number(0, u"PredValue"), 16.0 / 5.0);
  EXPECT_DOUBLE_EQ(number(1, u"PredValue"), 5.0);
  EXPECT_DOUBLE_EQ(number(0, u"Training0"), 16.0 / 5.0);
  EXPECT_DOUBLE_EQ(number(0, u"P_PRED"), 16.0 / 5.0);
  // An interval prediction has no level, so the level number and its share stay empty texts.
  EXPECT_EQ(text(0, u"PredValueMap"), u"");
  EXPECT_EQ(text(0, u"PredValueFrac"), u"");
  EXPECT_FALSE(text(0, u"TVLev_Name0").empty());
  // The second child holds 3 of the 5 rows, and 10 x 3 / 5 is 6.
  EXPECT_DOUBLE_EQ(number(2, u"LinkWidth"), 6.0);
}

TEST_F(NodeTableTest, ARootWeightOfZeroGivesLinkWidthZero) {
  b_.class_target(u"Response", {"no", "yes"});
  b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* split = b_.split_interval(root, 0, {1});
  set_counts(split, {{b_.child(split, 0), {0, 0}}, {b_.child(split, 1), {0, 0}}});
  ASSERT_EQ(write({split}, 0), 0u);
  // The root's width is 10 whatever its weight. The child's share would be 0 / 0, and the table is
  // expected to show 0 for it and for its prediction.
  EXPECT_EQ(number(0, u"LINKWIDTH"), 10.0);
  EXPECT_EQ(number(1, u"LINKWIDTH"), 0.0);
  EXPECT_EQ(number(1, u"P_PRED"), 0.0);
}

// Level texts come from user data and level codes from the model: an index
// past the level list, or a record with fewer levels than the tree's
// cells, prints "MISSING" and reads nothing outside the list.
TEST_F(NodeTableTest, LevelsOutsideTheLevelListPrintMissing) {
  b_.class_target(u"Response", {"negative", "positive"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  // The tree has three cells but the target has two texts. The largest count is in the third cell,
  // so the prediction itself points past the list.
  set_counts(root, {{root, {0, 1, 5}}});
  ASSERT_EQ(write({root}, 11), 0u);
  EXPECT_EQ(text(2, u"MapID"), u"3=MISSING");
  EXPECT_EQ(text(3, u"PredValue"), u"MISSING");
  // This is set after the counts so that they can't replace it. Index 1000 is past both the texts
  // and the counts, hence MISSING with a probability of 0.
  root->predicted_level = 1000;
  writer_.clear();
  ASSERT_EQ(write({root}, 0), 0u);
  EXPECT_EQ(text(0, u"PREDICTEDVALUE"), u"MISSING");
  EXPECT_EQ(number(0, u"P_PRED"), 0.0);
}

TEST_F(NodeTableTest, FiveHundredTwelveLevelsKeepUniqueNames) {
  std::vector<std::string> levels;
  for (std::int32_t i = 0; i < 512; ++i) levels.push_back("L" + std::to_string(i));
  b_.class_target(u"Response", levels);
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 512);
  std::vector<double> counts(512, 1.0);
  set_counts(root, {{root, counts}});
  ASSERT_EQ(write({root}, 11), 0u);
  const host::RecordedTable& t = table();
  ASSERT_EQ(t.columns.size(), 24u + 512u * 3u);
  EXPECT_EQ(t.columns.back().name, u"TVLev_Val511");
  const auto names = t.column_names();
  // A set drops duplicates, so equal sizes mean that each of the 1560 names is different.
  EXPECT_EQ(std::set<std::u16string>(names.begin(), names.end()).size(), names.size());
  // There are 512 legend rows and one node row.
  EXPECT_EQ(t.rows.size(), 513u);

  // With validation: 24 + 3 + 512 x 4.
  writer_.clear();
  set_counts(root, {{root, counts}}, &gx::TreeNode::valid_sums);
  ASSERT_EQ(write({root}, 11), 0u);
  EXPECT_EQ(table().columns.size(), 24u + 3u + 512u * 4u);
}

// A failing define or write ends the table with its status and no close;
// the first tree's pool failing at any allocation gives out of memory, and
// nothing stays allocated.
TEST_F(NodeTableTest, FailuresEndTheTableAndLeaveNothingBehind) {
  gx::TreeNode* root = three_level_tree(true);
  // This first run succeeds and gives the number of writer calls, which is the range of failure
  // points tried below.
  ASSERT_EQ(write({root}, 11), 0u);
  const std::int64_t calls = writer_.calls();
  MemoryPool* pool = root->tree->pool;
  // The block count is taken after one complete run, so the later comparisons start from the state
  // a successful write leaves.
  const std::int64_t blocks = host::pool_stats(pool).live_blocks;
  const std::int64_t before = host::pool_stats(pool).allocations;
  writer_.clear();
  ASSERT_EQ(write({root}, 11), 0u);
  // The allocations are counted over a second run, so blocks made just once by the first don't
  // extend the loop to failures that would never happen.
  const std::int64_t allocations = host::pool_stats(pool).allocations - before;
  constexpr GxStatus kRefused = gx::ST_FAILED_ON_GRID;
  for (std::int64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    writer_.clear();
    writer_.fail_at(n, kRefused);
    EXPECT_EQ(write({root}, 11), kRefused);
    writer_.fail_at(0, 0);
    // Failing call n stops the table there, so a close is seen just when the close itself, the
    // last call, is the one refused.
    EXPECT_EQ(writer_.count(Call::Close), n == calls ? 1 : 0) << "a close only as the last call";
    EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
  }
  for (std::int64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    writer_.clear();
    // The fault goes to the pool the tree came from, by its name, and is reset before the checks
    // so that it can't fire in them.
    host::faults().alloc.arm(n, "regtree pool");
    const GxStatus status = write({root}, 11);
    host::reset_faults();
    EXPECT_EQ(status, GX_OUT_OF_MEMORY);
    EXPECT_EQ(writer_.count(Call::Close), 0);
    EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
  }
}

}  // namespace
}  // namespace tables_test
