// The path table in its three modes, with conditions, weights and
// per-level values of every node on a path, and the ROC table of the first
// tree per data role.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tables/status_ids.h"
#include "tests/tables/tree_tables_fixture.h"

namespace tables_test {
namespace {

using Call = host::RecordingTableWriter::Call;

// Tests of table 15 share one small class-target tree, so the expected rows, weights and shares
// can be worked out by hand from the leaf counts in five_nodes.
class PathTableTest : public TreeTablesTest {
 protected:
  // Root on Age at 30; its first child on Color (red left, green right).
  // Nodes: 0 root, 1 Color split, 2 leaf, 3 and 4 Color's leaves.
  gx::TreeNode* five_nodes(bool validation = false) {
    b_.class_target(u"Response", {"no", "yes"});
    const std::int32_t age = b_.interval_input(u"Age");
    const std::int32_t color = b_.class_input(u"Color", {"red", "green"});
    gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
    gx::TreeNode* top = b_.split_interval(root, age, {30});
    gx::TreeNode* lower = b_.split_nominal(b_.child(top, 0), color, 2, {0, 1});
    // Only leaves get counts; the tests rely on the inner nodes holding the sums. Color becomes
    // {4, 1} + {1, 3} = {5, 4}, and the root {5, 4} + {0, 5} = {5, 9}.
    set_counts(top, {{b_.child(lower, 0), {4, 1}}, {b_.child(lower, 1), {1, 3}},
                     {b_.child(top, 1), {0, 5}}});
    // The validation counts add up to {1, 3} at the root, while node 2 stays at {0, 0}, so one
    // node has no validation weight to divide by.
    if (validation) {
      set_counts(top, {{b_.child(lower, 0), {1, 1}}, {b_.child(lower, 1), {0, 2}},
                       {b_.child(top, 1), {0, 0}}},
                 &gx::TreeNode::valid_sums);
    }
    return top;
  }
};

TEST_F(PathTableTest, ModeOneGivesEveryPathFromTheRoot) {
  gx::TreeNode* tree = five_nodes();
  context().path_mode = 1;
  ASSERT_EQ(write({tree}, 15), 0u);
  const host::RecordedTable& t = table();
  // The last four names are taken from the table itself, so this comparison fixes the first seven
  // names and the number of columns only.
  EXPECT_EQ(t.column_names(),
            (std::vector<std::u16string>{u"ID", u"StringID", u"Path", u"TreeNum", u"Criterion",
                                         u"Control", u"Weight", t.columns[7].name,
                                         t.columns[8].name, t.columns[9].name, t.columns[10].name}));
  EXPECT_EQ(t.columns.size(), 11u);
  EXPECT_EQ(t.columns[1].width, 10u);
  EXPECT_EQ(t.columns[5].width, 2u);
  EXPECT_EQ(t.columns[8].width, 8u) << "a Selected column";
  ASSERT_TRUE(t.column_ids.has_value());
  // Seven common columns have id 0. Each of the two target levels then adds a pair: its share (id
  // 2) and its Selected mark (id 3), so columns 7 and 8 belong to level "no", 9 and 10 to "yes".
  EXPECT_EQ(*t.column_ids, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 0, 2, 3, 2, 3}));
  // Paths of nodes 0, 1, 2, 3, 4: 1 + 2 + 2 + 3 + 3 rows.
  ASSERT_EQ(t.rows.size(), 11u);
  // ID names the end node of the path, not the node the row describes. Node 3's path therefore
  // fills rows 5, 6 and 7, which describe the root, Color and the leaf.
  const std::vector<double> ids = {0, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4};
  for (std::size_t r = 0; r < ids.size(); ++r) {
    EXPECT_EQ(number(r, u"ID"), ids[r]) << r;
    EXPECT_EQ(number(r, u"TreeNum"), 0.0);
  }
  EXPECT_EQ(text(0, u"Control"), u"") << "the tree's first path";
  // The first row of each path after the first carries the mark. Paths of 1, 2, 2, 3 and 3 rows
  // start at rows 0, 1, 3, 5 and 8, and row 0 stays empty.
  for (const std::size_t r : {1u, 3u, 5u, 8u}) EXPECT_EQ(text(r, u"Control"), u"1") << r;
  EXPECT_EQ(text(2, u"Control"), u"");
  EXPECT_EQ(text(1, u"Path"), text(0, u"Path")) << "every path starts at the root";
  EXPECT_EQ(text(2, u"Path").substr(0, 4), u"Age ");
  EXPECT_EQ(text(7, u"Path").substr(0, 6), u"Color ");
  // Values of the rows of node 3's path: root {5, 9}, Color {5, 4}, leaf {4, 1}.
  EXPECT_EQ(number(5, u"Weight"), 14.0);
  EXPECT_DOUBLE_EQ(t.number(5, 7), 5.0 / 14.0);
  EXPECT_EQ(number(6, u"Weight"), 9.0);
  EXPECT_EQ(number(7, u"Weight"), 5.0);
  // The leaf holds {4, 1}, so level "no" has 4 / 5 = 0.8 and is the predicted level, which puts
  // the mark in column 8 and leaves column 10 empty.
  EXPECT_DOUBLE_EQ(t.number(7, 7), 0.8);
  // The end node's predicted level is marked, and only on its own row.
  EXPECT_EQ(t.text(7, 8), u"*");
  EXPECT_EQ(t.text(7, 10), u"");
  EXPECT_EQ(t.text(5, 8), u"");
  EXPECT_EQ(t.text(5, 10), u"");
  // Row 0 is both the start and the end of its path. With {5, 9} the root predicts "yes", so the
  // mark is in column 10, whereas the same root in row 5 has none.
  EXPECT_EQ(t.text(0, 10), u"*") << "the root's own path";
  EXPECT_TRUE(t.closed);
}

TEST_F(PathTableTest, ModesTwoThreeAndZero) {
  gx::TreeNode* tree = five_nodes();
  // Mode 3 writes one row per node, each being that node's own row, so row r belongs to node r and
  // no row needs a Control mark.
  context().path_mode = 3;
  ASSERT_EQ(write({tree}, 15), 0u);
  ASSERT_EQ(table().rows.size(), 5u);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(number(r, u"ID"), static_cast<double>(r));
    EXPECT_EQ(text(r, u"Control"), u"");
  }
  writer_.clear();
  context_.path_mode = 2;
  ASSERT_EQ(write({tree}, 15), 0u);
  // Leaves 2, 3 and 4: 2 + 3 + 3 rows.
  EXPECT_EQ(table().rows.size(), 8u);
  // Paths of inner nodes are left out in mode 2, so the first path written is that of node 2, the
  // lowest numbered leaf.
  EXPECT_EQ(number(0, u"ID"), 2.0);

  writer_.clear();
  // Mode 0 is a success without output: not even a definition or a close reaches the writer.
  context_.path_mode = 0;
  EXPECT_EQ(write({tree}, 15), 0u);
  EXPECT_TRUE(writer_.events().empty());
}

TEST_F(PathTableTest, ValidationColumns) {
  gx::TreeNode* tree = five_nodes(true);
  context().path_mode = 3;
  ASSERT_EQ(write({tree}, 15), 0u);
  const host::RecordedTable& t = table();
  // Seven common columns, a share and a mark for each of two levels, VWeight, and one validation
  // share per level make 14. The validation shares have no mark columns.
  ASSERT_EQ(t.columns.size(), 7u + 4u + 1u + 2u);
  EXPECT_EQ(t.columns[11].name, u"VWeight");
  EXPECT_EQ((std::vector<std::int32_t>(t.column_ids->begin() + 11, t.column_ids->end())),
            (std::vector<std::int32_t>{0, 5, 5}));
  EXPECT_EQ(number(0, u"VWeight"), 4.0);
  // The root's validation counts are {1, 3}, so level "no" has 1 / 4.
  EXPECT_DOUBLE_EQ(t.number(0, 12), 0.25);
  EXPECT_TRUE(is_missing_value(t.number(2, 12))) << "a validation weight of 0";
}

TEST_F(PathTableTest, IntervalTarget) {
  b_.interval_target(u"Amount");
  const std::int32_t age = b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  gx::TreeNode* split = b_.split_interval(root, age, {30});
  // In these sums the mean is the second entry over the first, the last entry repeating the first.
  // The root adds up to {5, 16, 74, 5}, which gives the 16 / 5 expected below.
  set_counts(split, {{b_.child(split, 0), {2, 10, 60, 2}}, {b_.child(split, 1), {3, 6, 14, 3}}});
  set_counts(split, {{b_.child(split, 0), {1, 4, 16, 1}}, {b_.child(split, 1), {0, 0, 0, 0}}},
             &gx::TreeNode::valid_sums);
  context().path_mode = 3;
  ASSERT_EQ(write({split}, 15), 0u);
  const host::RecordedTable& t = table();
  ASSERT_EQ(t.columns.size(), 10u);
  // An interval target needs no pair per level: one mean column (id 1) follows the seven common
  // ones, and the validation mean (id 4) comes last.
  EXPECT_EQ((std::vector<std::int32_t>(t.column_ids->begin() + 7, t.column_ids->end())),
            (std::vector<std::int32_t>{1, 0, 4}));
  EXPECT_DOUBLE_EQ(t.number(0, 7), 16.0 / 5.0);
  EXPECT_DOUBLE_EQ(t.number(1, 7), 5.0);
  EXPECT_DOUBLE_EQ(t.number(1, 9), 4.0);
  // Node 2 has validation sums of zero, so its mean is a missing value and not 0.
  EXPECT_TRUE(is_missing_value(t.number(2, 9)));
}

TEST_F(PathTableTest, StringIdsInBase62) {
  b_.class_target(u"Response", {"no", "yes"});
  const std::int32_t age = b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  std::vector<double> cuts;
  // 62 cuts make 63 leaves, numbered 1 to 63, just enough to go past 61, the last id that fits in
  // one base-62 digit.
  for (std::int32_t i = 1; i <= 62; ++i) cuts.push_back(i);
  gx::TreeNode* split = b_.split_interval(root, age, cuts);
  context().path_mode = 1;
  ASSERT_EQ(write({split}, 15), 0u);
  // Node n's path is the root's row and its own, from row 2n - 1 on.
  EXPECT_EQ(text(0, u"StringID"), u"0");
  EXPECT_EQ(text(2 * 61 - 1, u"StringID"), u"z");
  EXPECT_EQ(text(2 * 61, u"StringID"), u"z") << "every row of a path carries its end node";
  EXPECT_EQ(number(2 * 62 - 1, u"ID"), 62.0);
  // 62 is 1 * 62 + 0, hence "10". Node 62 fills rows 123 and 124, and this is the second of them.
  EXPECT_EQ(text(2 * 62, u"StringID"), u"10");
}

TEST_F(PathTableTest, ALongPathTextEndsInDots) {
  b_.class_target(u"Response", {"no", "yes"});
  std::vector<std::string> levels;
  for (std::int32_t i = 0; i < 20; ++i) levels.push_back("level" + std::to_string(i));
  const std::int32_t code = b_.class_input(u"Code", levels);
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  std::vector<std::uint8_t> map(20, 0);
  // Nineteen levels go to the first child and only the last to the second, which gives one
  // condition too long for the column and one that fits.
  map[19] = 1;
  gx::TreeNode* split = b_.split_nominal(root, code, 2, map);
  context().path_mode = 3;
  ASSERT_EQ(write({split}, 15), 0u);
  const std::u16string path = table().raw_text(1, table().column(u"Path"));
  EXPECT_EQ(path.size(), 64u);
  // The dots are part of the 64 units: 61 units of the condition are kept and the last three
  // places are replaced.
  EXPECT_EQ(path.substr(61), u"...");
  EXPECT_EQ(text(2, u"Path").find(u"..."), std::u16string::npos);
}

// A nominal split on an input without level texts: its condition fails,
// and the node whose own row it is ends the table with that status.
TEST_F(PathTableTest, AFailedConditionOfTheEndNodeEndsTheTable) {
  b_.class_target(u"Response", {"no", "yes"});
  const std::int32_t code = b_.class_input_without_record(u"Code");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* split = b_.split_nominal(root, code, 2, {0, 1});
  context().path_mode = 3;
  const GxStatus status = write({split}, 15);
  EXPECT_NE(status, 0u);
  // In mode 3 the row of node 1 is already that node's own, so its failed condition stops the
  // table there and node 2 is never reached.
  EXPECT_EQ(table().rows.size(), 2u) << "the root's row and the failing node's own";
  // On this path the table writer returns without closing the sink.
  EXPECT_EQ(writer_.count(Call::Close), 0);
}

TEST_F(PathTableTest, TwoTreesCountFromZero) {
  gx::TreeNode* first = five_nodes();
  gx::TreeNode* second = b_.tree(gx::TARGET_KIND_CLASS, 2);
  context(2).path_mode = 3;
  ASSERT_EQ(write({first, second}, 15), 0u);
  // Five rows come from the first tree and one from the second, which is a lone root, so row 5 is
  // the second tree's only row.
  ASSERT_EQ(table().rows.size(), 6u);
  EXPECT_EQ(number(5, u"TreeNum"), 1.0);
  EXPECT_EQ(text(5, u"Criterion"), u"Entropy");
}

// ---- ROC ----

class RocTableTest : public TreeTablesTest {
 protected:
  gx::TreeNode* tree(bool validation, bool test) {
    b_.class_target(u"Response", {"no", "yes"});
    const std::int32_t age = b_.interval_input(u"Age");
    gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
    // Level 1, "yes", is the event, so the second number of each leaf's counts is its events and
    // the first its non-events.
    root->tree->event_level = 1;
    gx::TreeNode* split = b_.split_interval(root, age, {30, 50});
    const Counts counts = {{b_.child(split, 0), {4, 1}}, {b_.child(split, 1), {1, 3}},
                           {b_.child(split, 2), {0, 5}}};
    set_counts(split, counts);
    // Each holdout role gets the same counts as training, so the tree differs between cases only
    // in which roles are present.
    if (validation) set_counts(split, counts, &gx::TreeNode::valid_sums);
    if (test) set_counts(split, counts, &gx::TreeNode::test_sums);
    return split;
  }
};

TEST_F(RocTableTest, ColumnsForEveryRoleCombination) {
  struct Case {
    bool validation;
    bool test;
    std::vector<std::u16string> names;
  };
  const std::vector<Case> cases = {
      {false, false, {u"Specificity", u"Sensitivity"}},
      {true, false, {u"Specificity", u"Sensitivity", u"Specificity_V", u"Sensitivity_V"}},
      {false, true, {u"Specificity", u"Sensitivity", u"Specificity_E", u"Sensitivity_E"}},
      {true, true,
       {u"Specificity", u"Sensitivity", u"Specificity_V", u"Sensitivity_V", u"Specificity_E",
        u"Sensitivity_E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.validation << c.test);
    gx::TreeNode* t = tree(c.validation, c.test);
    writer_.clear();
    ASSERT_EQ(write({t}, 20), 0u);
    const host::RecordedTable& r = table();
    EXPECT_EQ(r.column_names(), c.names);
    ASSERT_FALSE(r.rows.empty());
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(c.names.size()); ++k) {
      // Even columns are specificities and odd ones sensitivities. At the first point no leaf
      // counts as an event yet, so specificity is 1 and sensitivity 0 for each role.
      EXPECT_EQ(r.number(0, k), k % 2 == 0 ? 1.0 : 0.0) << "the first point is (1, 0)";
    }
    EXPECT_TRUE(r.closed);
  }
}

TEST_F(RocTableTest, PointsOfTheLeavesByShare) {
  gx::TreeNode* t = tree(false, false);
  ASSERT_EQ(write({t}, 20), 0u);
  // Shares 1, 0.75, 0.2: events 5, 3, 1 of 9; non-events 0, 1, 4 of 5.
  const std::vector<std::pair<double, double>> points = {
      {1, 0}, {1, 5.0 / 9.0}, {4.0 / 5.0, 8.0 / 9.0}, {0, 1}};
  ASSERT_EQ(table().rows.size(), points.size());
  for (std::size_t b = 0; b < points.size(); ++b) {
    EXPECT_DOUBLE_EQ(table().number(b, 0), points[b].first) << b;
    EXPECT_DOUBLE_EQ(table().number(b, 1), points[b].second) << b;
  }
}

TEST_F(RocTableTest, AnIntervalTargetHasNoRoc) {
  b_.interval_target(u"Amount");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  // The target kind is checked before anything is sent, so the writer sees no call at all.
  EXPECT_EQ(write({root}, 20), gx::GX_ROC_NEEDS_CLASS);
  EXPECT_TRUE(writer_.events().empty());
}

}  // namespace
}  // namespace tables_test
