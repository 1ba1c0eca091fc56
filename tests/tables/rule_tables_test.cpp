// The leaf-rule and model key/value tables: the interval or levels of the
// last edge into every leaf, the variables a model uses, and every leaf's
// prediction and path as key/value facts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tables/tree_tables_fixture.h"

namespace tables_test {
namespace {

// Grows small trees by hand, writes them through write() as table 9, 10 or 16, and checks the
// recorded rows cell by cell. The leaf-rule tests (9 and 10) start from one class target, an
// interval input and a three-level class input declared in SetUp, so a test body mostly adds
// splits. The key/value tests (16) declare their own variables and read the rows back as facts,
// picked out by sequence number and grouped by attribute number. A test that writes twice clears
// writer_ in between, so its later checks concern the second table alone.
class LeafRuleTableTest : public TreeTablesTest {
 protected:
  void SetUp() override {
    // This override hides the base version, so it has to be called by hand, and before b_ is used
    // to declare the variables.
    TreeTablesTest::SetUp();
    b_.class_target(u"Response", {"no", "yes"});
    age_ = b_.interval_input(u"Age");
    color_ = b_.class_input(u"Color", {"red", "green", "blue"});
  }
  // An open interval end is stored as a missing value, not as a special number, so it needs this
  // check instead of a comparison.
  bool missing(std::size_t r, std::u16string_view column) const {
    return is_missing_value(number(r, column));
  }
  // The input numbers handed out by b_, which the split calls take. SetUp assigns both before each
  // test body, so the zeros here are not relied on.
  std::int32_t age_ = 0;
  std::int32_t color_ = 0;
};

TEST_F(LeafRuleTableTest, IntervalCutsAndTheMissingValueChild) {
  gx::TreeNode* root = b_.tree();
  // Cuts 30 and 50 and a separate missing-value child (index 3).
  gx::TreeNode* split = b_.split_interval(root, age_, {30, 50}, true, 3);
  ASSERT_EQ(write({split}, 9), 0u);
  const host::RecordedTable& t = table();
  EXPECT_EQ(t.column_names(), (std::vector<std::u16string>{u"TREENUM", u"CRITERION", u"VARNAME",
                                                           u"_Leaf_", u"LOWER", u"UPPER", u"VALUE",
                                                           u"MISSASSIGN"}));
  // The width counts bytes: the 5 units of Color are rounded up to 8, and 8 units of 2 bytes give
  // 16.
  EXPECT_EQ(t.columns[2].width, 16u) << "the longest name, 5 units, taken up to 8";
  // Two cuts make three intervals, children 0 to 2, and the missing-value child is the fourth
  // leaf. Each leaf has one row here because its last edge is an interval.
  ASSERT_EQ(t.rows.size(), 4u);
  // A side without a bound reads as missing: the first interval has no lower end, the last no
  // upper end, and the missing-value child has neither. Neighbouring intervals share their cut, so
  // 30 is the UPPER of row 0 and the LOWER of row 1.
  EXPECT_TRUE(missing(0, u"LOWER"));
  EXPECT_EQ(number(0, u"UPPER"), 30.0);
  EXPECT_EQ(number(1, u"LOWER"), 30.0);
  EXPECT_EQ(number(1, u"UPPER"), 50.0);
  EXPECT_EQ(number(2, u"LOWER"), 50.0);
  EXPECT_TRUE(missing(2, u"UPPER"));
  EXPECT_TRUE(missing(3, u"LOWER"));
  EXPECT_TRUE(missing(3, u"UPPER"));
  EXPECT_EQ(number(3, u"MISSASSIGN"), 1.0);
  EXPECT_EQ(number(0, u"MISSASSIGN"), 0.0);
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(number(r, u"TREENUM"), 0.0) << "trees count from 0 here";
    // Leaves count from 1 in this table although trees count from 0.
    EXPECT_EQ(number(r, u"_Leaf_"), static_cast<double>(r + 1));
    EXPECT_EQ(text(r, u"VARNAME"), u"Age");
    EXPECT_EQ(text(r, u"CRITERION"), u"GINI");
    EXPECT_EQ(text(r, u"VALUE"), u"");
  }
  EXPECT_TRUE(t.closed);
}

TEST_F(LeafRuleTableTest, NominalLevelsOfEachChild) {
  gx::TreeNode* root = b_.tree();
  // red and blue left, green right, nothing to the third child; missing
  // values go right.
  gx::TreeNode* split = b_.split_nominal(root, color_, 3, {0, 1, 0}, 1);
  ASSERT_EQ(write({split}, 9), 0u);
  // The map {0, 1, 0} is indexed by level: red and blue go to child 0, green to child 1. A leaf
  // gets one row per level, so there are 2 + 1 rows, and one more for the child without levels.
  ASSERT_EQ(table().rows.size(), 4u);
  EXPECT_EQ(text(0, u"VALUE"), u"red");
  EXPECT_EQ(text(1, u"VALUE"), u"blue");
  // Both rows belong to leaf 1, and the flag describes the leaf, not the level, so the two must
  // agree.
  EXPECT_EQ(number(0, u"MISSASSIGN"), number(1, u"MISSASSIGN"));
  EXPECT_EQ(number(0, u"_Leaf_"), 1.0);
  EXPECT_EQ(number(1, u"_Leaf_"), 1.0);
  EXPECT_EQ(text(2, u"VALUE"), u"green");
  EXPECT_EQ(number(2, u"MISSASSIGN"), 1.0);
  EXPECT_EQ(text(3, u"VALUE"), u"") << "a child without levels has one blank row";
  EXPECT_TRUE(missing(3, u"LOWER"));
}

// A map of exactly the level count: its last entry is a real level, and
// it is read. A map one longer ends in the missing-value cell, which is no
// level.
TEST_F(LeafRuleTableTest, TheLastLevelOfAMapIsRead) {
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_nominal(root, color_, 2, {0, 1, 1});
  ASSERT_EQ(write({split}, 9), 0u);
  // Red gives one row for child 0, green and blue give two for child 1. If the last map entry were
  // skipped, blue would vanish and only two rows would remain.
  ASSERT_EQ(table().rows.size(), 3u);
  EXPECT_EQ(text(1, u"VALUE"), u"green");
  EXPECT_EQ(text(2, u"VALUE"), u"blue");

  gx::TreeNode* other = b_.tree();
  // Three levels but four entries: all levels go to child 0, and the final 1 only says where
  // missing values go. Child 1 therefore has no level, and its single blank row comes fourth,
  // after the three of child 0.
  gx::TreeNode* longer = b_.split_nominal(other, color_, 2, {0, 0, 0, 1}, 1);
  writer_.clear();
  ASSERT_EQ(write({longer}, 9), 0u);
  ASSERT_EQ(table().rows.size(), 4u);
  EXPECT_EQ(text(3, u"VALUE"), u"");
  EXPECT_EQ(number(3, u"MISSASSIGN"), 1.0);
}

// A tree that is just its root has a leaf with no edge into it. It still gets a row, with open
// bounds, no variable name and a MISSASSIGN of 0.
TEST_F(LeafRuleTableTest, ARootLeafAndOwnInputs) {
  gx::TreeNode* root = b_.tree();
  ASSERT_EQ(write({root}, 10), 0u);
  ASSERT_EQ(table().rows.size(), 1u);
  EXPECT_EQ(table().table_id, 10);
  EXPECT_TRUE(missing(0, u"LOWER"));
  EXPECT_TRUE(missing(0, u"UPPER"));
  EXPECT_EQ(number(0, u"MISSASSIGN"), 0.0);
  EXPECT_EQ(number(0, u"_Leaf_"), 1.0);
  EXPECT_EQ(text(0, u"VARNAME"), u"");

  writer_.clear();
  // Passing inputs of its own to the write changes the layout: GROUP takes position 3, where
  // _Leaf_ stands otherwise, and the root leaf is named after Color although no split uses it.
  ASSERT_EQ(write({root}, 10, {color_}), 0u);
  EXPECT_EQ(table().columns[3].name, u"GROUP");
  EXPECT_EQ(text(0, u"VARNAME"), u"Color");
}

TEST_F(LeafRuleTableTest, IdsNineAndTenDifferOnlyInTheirId) {
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, age_, {30});
  b_.split_nominal(b_.child(split, 1), color_, 2, {0, 1, 0});
  ASSERT_EQ(write({split}, 9), 0u);
  // Held by value, so clearing the writer and writing again cannot change what is compared below.
  const host::RecordedTable nine = table();
  writer_.clear();
  ASSERT_EQ(write({split}, 10), 0u);
  EXPECT_EQ(nine.column_names(), table().column_names());
  EXPECT_EQ(nine.rows, table().rows);
  // One row for the leaf below 30, then two for red and blue and one for green under the second
  // split.
  EXPECT_EQ(nine.rows.size(), 4u);
  EXPECT_EQ(table().table_id, 10);
}

TEST_F(LeafRuleTableTest, LongNamesAreCutTo32Units) {
  const std::u16string forty = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  const std::int32_t input = b_.interval_input(forty);
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, input, {1});
  ASSERT_EQ(write({split}, 9), 0u);
  // The 40 units of the name are cut to 32, and at 2 bytes a unit the column is 64 bytes wide.
  EXPECT_EQ(table().columns[2].width, 64u);
  EXPECT_EQ(text(0, u"VARNAME"), forty.substr(0, 32));
}

// ---- the key/value table ----

class KeyTableTest : public TreeTablesTest {
 protected:
  // One row of the table. The value is text even where it holds a number, so shares and cuts are
  // compared as strings such as "0.75" or "30".
  struct Fact {
    double sequence;
    double attribute;
    std::u16string key;
    std::u16string value;
  };
  std::vector<Fact> facts() const {
    std::vector<Fact> out;
    for (std::size_t r = 0; r < table().rows.size(); ++r) {
      out.push_back({number(r, u"SEQUENCE"), number(r, u"ATTRIBUTE"), text(r, u"KEY"),
                     text(r, u"VALUE")});
    }
    return out;
  }
  // The facts of one leaf from its first path group on (after the 3L + 3
  // prediction rows of a class target of L levels).
  std::vector<std::vector<std::u16string>> path_groups(double leaf_sequence, std::size_t levels) {
    std::vector<std::vector<std::u16string>> groups;
    double attribute = 0;
    std::size_t seen = 0;
    for (const Fact& f : facts()) {
      if (f.sequence != leaf_sequence) continue;
      // Only rows of the wanted leaf reach this count. With 2 levels the first 3 * 2 + 3 = 9 are
      // predictions, so the tenth is the first one kept.
      if (++seen <= 3 * levels + 3) continue;
      // Rows of one group share an attribute number, and a change of number opens the next group.
      // Attributes count from 1, so the start value 0 makes the first kept row open a group before
      // back() is used.
      if (f.attribute != attribute) {
        groups.emplace_back();
        attribute = f.attribute;
      }
      groups.back().push_back(f.value);
    }
    return groups;
  }
};

TEST_F(KeyTableTest, VariablesOfAThreeLevelModel) {
  b_.class_target(u"Response", {"low", "mid", "high"});
  const std::int32_t age = b_.interval_input(u"Age");
  const std::int32_t color = b_.class_input(u"Color", {"red", "green"});
  b_.interval_input(u"Unused");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* split = b_.split_interval(root, age, {30});
  b_.split_nominal(b_.child(split, 0), color, 2, {0, 1});
  ASSERT_EQ(write({split}, 16), 0u);
  const std::vector<Fact> f = facts();
  // Six variables of seven rows each: Age, Color, Response and three P_ columns, one per target
  // level. The input Unused appears in no split and adds nothing. The assertion also guards the
  // indexing below.
  ASSERT_GE(f.size(), 42u);
  const std::vector<std::u16string> keys = {u"NAME",   u"ROLE",    u"LEVEL",  u"TYPE",
                                            u"FORMAT", u"FORMATL", u"FORMATD"};
  for (std::size_t r = 0; r < 42; ++r) {
    // Variables count down from -1 and their keys count up from 1. Row 9, for example, has
    // sequence -(9 / 7 + 1) = -2 and attribute 9 % 7 + 1 = 3, the LEVEL of Color.
    EXPECT_EQ(f[r].sequence, -static_cast<double>(r / 7 + 1)) << r;
    EXPECT_EQ(f[r].attribute, static_cast<double>(r % 7 + 1)) << r;
    EXPECT_EQ(f[r].key, keys[r % 7]) << r;
  }
  EXPECT_EQ(f[0].value, u"Age");
  EXPECT_EQ(f[1].value, u"INPUT");
  EXPECT_EQ(f[2].value, u"INTERVAL");
  EXPECT_EQ(f[3].value, u"DECIMAL");
  EXPECT_EQ(f[4].value, u"BEST");
  EXPECT_EQ(f[5].value, u"32");
  EXPECT_EQ(f[6].value, u"");
  EXPECT_EQ(f[7].value, u"Color");
  EXPECT_EQ(f[9].value, u"NOMINAL");
  EXPECT_EQ(f[10].value, u"STRING");
  EXPECT_EQ(f[11].value, u"$");
  // The target.
  EXPECT_EQ(f[14].value, u"Response");
  EXPECT_EQ(f[15].value, u"PREDICTEDVALUE");
  // The three P_ columns.
  for (std::size_t r = 21; r < 42; r += 7) {
    EXPECT_EQ(f[r + 1].value, u"NODESTAT");
    EXPECT_EQ(f[r + 2].value, u"INTERVAL");
    EXPECT_EQ(f[r + 3].value, u"DECIMAL");
    EXPECT_EQ(f[r + 4].value, u"BEST");
    EXPECT_EQ(f[r + 5].value, u"32");
    EXPECT_EQ(f[r].value.substr(0, 2), u"P_");
  }
  // Then the leaves (sequence = leaf number + 1), none negative again.
  for (std::size_t r = 42; r < f.size(); ++r) EXPECT_GT(f[r].sequence, 0.0);
  EXPECT_TRUE(table().closed);
}

TEST_F(KeyTableTest, PredictionGroupsOfALeaf) {
  b_.class_target(u"Response", {"no", "yes"});
  b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* split = b_.split_interval(root, 0, {30});
  // The counts per target level become the shares: {3, 1} gives 3 / 4 = 0.75 and 1 / 4 = 0.25,
  // while {0, 0} has a total of zero and so no share to give.
  set_counts(split, {{b_.child(split, 0), {3, 1}}, {b_.child(split, 1), {0, 0}}});
  ASSERT_EQ(write({split}, 16), 0u);
  std::vector<Fact> leaf;
  for (const Fact& f : facts()) {
    // Sequence 1 is the leaf numbered 0, the child below 30.
    if (f.sequence == 1.0) leaf.push_back(f);
  }
  ASSERT_GE(leaf.size(), 9u);
  // P_ of level 0, the target, P_ of level 1, each a group of three rows.
  EXPECT_EQ(leaf[0].key, u"VARIABLE");
  EXPECT_EQ(leaf[1].value, u"EQ");
  EXPECT_EQ(leaf[2].key, u"CRITERION1");
  EXPECT_EQ(leaf[2].value, u"0.75");
  EXPECT_EQ(leaf[3].value, u"Response");
  // The target's group names the level with the larger share, here no with 0.75.
  EXPECT_EQ(leaf[5].value, u"no");
  EXPECT_EQ(leaf[8].value, u"0.25");
  EXPECT_EQ(leaf[0].attribute, 1.0);
  EXPECT_EQ(leaf[3].attribute, 2.0);
  EXPECT_EQ(leaf[6].attribute, 3.0);
  // A leaf without weight has missing shares.
  for (const Fact& f : facts()) {
    if (f.sequence == 2.0 && f.key == u"CRITERION1" && f.attribute == 1.0) {
      EXPECT_EQ(f.value, u"MISSING");
    }
  }
}

TEST_F(KeyTableTest, TwoSplitsOnOneInputMakeOneRange) {
  b_.class_target(u"Response", {"no", "yes"});
  const std::int32_t age = b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* top = b_.split_interval(root, age, {30});
  // Age >= 30 then Age < 50 below it: the leaf of [30, 50) is leaf 1.
  gx::TreeNode* below = b_.split_interval(b_.child(top, 1), age, {50});
  ASSERT_EQ(write({top}, 16), 0u);
  const double sequence = b_.child(below, 0)->leaf_number + 1.0;
  const auto groups = path_groups(sequence, 2);
  ASSERT_EQ(groups.size(), 1u);
  // The lower bound comes from the top edge and the upper bound from the edge below it. They are
  // merged into one half-open group, not listed as a GE and an LT group.
  EXPECT_EQ(groups[0], (std::vector<std::u16string>{u"Age", u"[RANGE)", u"30", u"50"}));
}

TEST_F(KeyTableTest, MissingValuesOfAnEdge) {
  b_.class_target(u"Response", {"no", "yes"});
  const std::int32_t age = b_.interval_input(u"Age");
  const std::int32_t color = b_.class_input(u"Color", {"red", "green"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  // Missing values go to the upper child.
  gx::TreeNode* top = b_.split_interval(root, age, {30}, false, 1);
  gx::TreeNode* lower = b_.split_nominal(b_.child(top, 0), color, 2, {0, 1}, 0);
  ASSERT_EQ(write({top}, 16), 0u);
  // Age < 30 (missing elsewhere), then Color red (missing here).
  const auto groups = path_groups(b_.child(lower, 0)->leaf_number + 1.0, 2);
  // Two edges with a value group and a missing-value group each make four. The edge nearest the
  // leaf comes first, so Color precedes Age.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], (std::vector<std::u16string>{u"Color", u"EQ", u"red"}));
  // A missing-value group has no operand row, so it holds two values where a comparison holds
  // three.
  EXPECT_EQ(groups[1], (std::vector<std::u16string>{u"Color", u"ISMISSING"}));
  EXPECT_EQ(groups[2], (std::vector<std::u16string>{u"Age", u"LT", u"30"}));
  EXPECT_EQ(groups[3], (std::vector<std::u16string>{u"Age", u"NOTMISSING"}));
  // Age >= 30 with missing values: a GE group and an ISMISSING group.
  const auto upper = path_groups(b_.child(top, 1)->leaf_number + 1.0, 2);
  ASSERT_EQ(upper.size(), 2u);
  EXPECT_EQ(upper[0], (std::vector<std::u16string>{u"Age", u"GE", u"30"}));
  EXPECT_EQ(upper[1], (std::vector<std::u16string>{u"Age", u"ISMISSING"}));
}

TEST_F(KeyTableTest, AnUnusedInputHasNoRows) {
  b_.class_target(u"Response", {"no", "yes"});
  b_.interval_input(u"Unused");
  const std::int32_t age = b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  b_.split_interval(root, age, {30});
  // The result of the split is not kept, so the top node is fetched through the tree.
  ASSERT_EQ(write({root->tree->root}, 16), 0u);
  const std::vector<Fact> f = facts();
  EXPECT_EQ(f[0].value, u"Age");
  // Unused is declared before Age, yet Age gets -1: sequence numbers count the variables in use,
  // not the declared ones.
  EXPECT_EQ(f[0].sequence, -1.0);
  EXPECT_EQ(f[7].value, u"Response");
  EXPECT_EQ(f[7].sequence, -2.0);
}

}  // namespace
}  // namespace tables_test
