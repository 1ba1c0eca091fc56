// The importance tables: table 4's rows, order, scales and widths, and
// table 1's rows per tree and kind, or per tree for one tree per input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "tables/tree_tables.h"
#include "tests/tables/tree_tables_fixture.h"
#include "tree/importance.h"

namespace tables_test {
namespace {

// Compares bit patterns, because the test must tell this missing value from the plain one, which a
// comparison by value cannot be relied on to do.
bool is_dash(double v) {
  return std::bit_cast<std::uint64_t>(v) == gx::kMissingDashBits;
}
// The plain missing value is what table 1 holds for an undefined ratio, where table 4 holds the
// dash one, so the two checks are not interchangeable.
bool is_plain_missing(double v) { return std::bit_cast<std::uint64_t>(v) == gx::kMissingBits; }

// Builds a row from just the keys the order looks at. It borrows the characters of name, so the
// string must outlive the row.
gx::ImportanceRow row(double validation, double training, double count, const std::u16string& name) {
  return {0, 0, validation, training, count, name.data(), static_cast<std::int32_t>(name.size())};
}

// A negative result puts the left row first. Each case gives the right row the advantage in a
// later key, to show that the earlier key alone decides.
TEST(ImportanceOrder, ValidationFirstThenTrainingCountAndName) {
  const std::u16string ab = u"AB";
  const std::u16string abc = u"ABC";
  const std::u16string b = u"B";
  // Validation leads even over a larger training importance.
  EXPECT_LT(gx::compare_importance_rows(row(2, 1, 1, b), row(1, 9, 9, ab)), 0);
  // Validation ties at 0, so training 3 beats 2 although the other row has the larger count, 9
  // against 1.
  EXPECT_LT(gx::compare_importance_rows(row(0, 3, 1, b), row(0, 2, 9, ab)), 0);
  EXPECT_LT(gx::compare_importance_rows(row(0, 2, 3, b), row(0, 2, 1, ab)), 0);
  // Equal numbers: by name, and a name that begins another comes after it.
  EXPECT_LT(gx::compare_importance_rows(row(0, 2, 1, ab), row(0, 2, 1, b)), 0);
  EXPECT_LT(gx::compare_importance_rows(row(0, 2, 1, abc), row(0, 2, 1, ab)), 0);
  // The same pair the other way round must change sign, or a sort using this comparison would have
  // no consistent order.
  EXPECT_GT(gx::compare_importance_rows(row(0, 2, 1, ab), row(0, 2, 1, abc)), 0);
  EXPECT_EQ(gx::compare_importance_rows(row(0, 2, 1, ab), row(0, 2, 1, ab)), 0);
  // A missing difference ties and the next key decides.
  EXPECT_LT(gx::compare_importance_rows(row(gx::kMissing, 1, 5, b), row(3, 1, 2, ab)), 0);
}

// Expected importances come from the engine's own tree_importance, so these tests check which rows
// and columns appear, their order and their scaling, not the importance formula itself.
class ImportanceTableTest : public TreeTablesTest {
 protected:
  // Root on "ABC" (input 0) at 5; its first child on "AB" (input 1) at 3.
  gx::TreeNode* two_split_tree(bool validation = false) {
    b_.class_target(u"Response", {"no", "yes"});
    b_.interval_input(u"ABC");
    b_.interval_input(u"AB");
    // Never split on, so it shows how each table treats an idle input; its index 2 is also what
    // the surrogate test refers to.
    b_.interval_input(u"Unused");
    gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
    gx::TreeNode* top = b_.split_interval(root, 0, {5});
    gx::TreeNode* low = b_.split_interval(b_.child(top, 0), 1, {3});
    // The leaves add up to {7, 5} below the lower split and {8, 14} below the top one.
    set_counts(top, {{b_.child(low, 0), {6, 1}}, {b_.child(low, 1), {1, 4}}, {b_.child(top, 1), {1, 9}}});
    if (validation) {
      // On these counts the lower split separates the levels fully, {3, 0} against {0, 3}, while
      // the two sides of the top split, {3, 3} and {2, 2}, have the same mix. Validation and
      // training therefore need not rank the inputs alike.
      set_counts(top, {{b_.child(low, 0), {3, 0}}, {b_.child(low, 1), {0, 3}}, {b_.child(top, 1), {2, 2}}},
                 &gx::TreeNode::valid_sums);
    }
    return top;
  }
  std::vector<double> importance(gx::TreeNode* tree, gx::ImportanceKind kind) {
    // Sized to one value per input before the call, so that results can be read by input index,
    // with unused inputs included.
    std::vector<double> v(b_.inputs().size());
    gx::tree_importance(tree, kind, v);
    return v;
  }
};

TEST_F(ImportanceTableTest, RowsPerUsedInputSortedAndScaled) {
  gx::TreeNode* tree = two_split_tree();
  // With no surrogates allowed, table 4 has no NumSurrogates column and table 1 no NSURROGATES
  // row, which the fixed row positions below depend on.
  tree->tree->max_surrogates = 0;
  ASSERT_EQ(write({tree}, 4), 0u);
  const host::RecordedTable& t = table();
  EXPECT_EQ(t.column_names(), (std::vector<std::u16string>{u"TreeNum", u"Criterion", u"Variable",
                                                           u"RelativeImportance", u"SSEImportance",
                                                           u"Count"}));
  const std::vector<double> training = importance(tree, gx::IMPORTANCE_TRAINING);
  ASSERT_GT(training[0], 0.0);
  ASSERT_GT(training[1], 0.0);
  ASSERT_EQ(t.rows.size(), 2u) << "the unused input has no row";
  // The test does not assume which split matters more. On a tie it takes ABC, which agrees with
  // the name order, where a longer name precedes its own beginning.
  const std::size_t top = training[0] >= training[1] ? 0 : 1;
  const std::u16string names[2] = {u"ABC", u"AB"};
  EXPECT_EQ(text(0, u"Variable"), names[top]);
  EXPECT_EQ(text(1, u"Variable"), names[1 - top]);
  EXPECT_EQ(number(0, u"RelativeImportance"), 1.0);
  EXPECT_DOUBLE_EQ(number(1, u"RelativeImportance"), training[1 - top] / training[top]);
  EXPECT_EQ(number(0, u"SSEImportance"), training[top]);
  EXPECT_EQ(number(0, u"Count"), 1.0);
  EXPECT_EQ(number(0, u"TreeNum"), 1.0);
  EXPECT_EQ(text(0, u"Criterion"), u"GINI");
  EXPECT_TRUE(t.closed);
  // Transposed: no validation, no surrogates: COUNT, SSE, Import.
  writer_.clear();
  ASSERT_EQ(write({tree}, 1), 0u);
  const host::RecordedTable& u = table();
  ASSERT_EQ(u.rows.size(), 3u);
  // Seven fixed columns come first, then one per input in input order, so input i is at column 7 +
  // i: ABC at 7, AB at 8, Unused at 9.
  EXPECT_EQ(u.columns.size(), 7u + 3u);
  EXPECT_EQ(u.columns[7].name, u"ABC");
  EXPECT_EQ(text(0, u"ITYPE"), u"COUNT");
  EXPECT_EQ(text(1, u"ITYPE"), u"SSE");
  EXPECT_EQ(text(2, u"ITYPE"), u"Import");
  EXPECT_EQ(u.number(0, 7), 1.0);
  EXPECT_EQ(u.number(0, 9), 0.0) << "an unused input keeps its column";
  EXPECT_EQ(u.number(1, 7), training[0]);
  EXPECT_DOUBLE_EQ(u.number(2, 8), training[1] / std::max(training[0], training[1]));
  EXPECT_EQ(number(0, u"_TREENUM_"), 1.0);
  EXPECT_TRUE(is_plain_missing(number(0, u"_OBSMISS_"))) << "no observation summary";
}

TEST_F(ImportanceTableTest, ValidationColumnsAndRows) {
  gx::TreeNode* tree = two_split_tree(true);
  tree->tree->max_surrogates = 0;
  ASSERT_EQ(write({tree}, 4), 0u);
  const std::vector<double> validation = importance(tree, gx::IMPORTANCE_VALIDATION);
  const std::vector<double> training = importance(tree, gx::IMPORTANCE_TRAINING);
  // With validation data the rows are sorted by validation importance, so the first row is not
  // always the input with the largest training importance.
  const std::size_t first = validation[0] >= validation[1] ? 0 : 1;
  EXPECT_EQ(table().columns.size(), 9u);
  EXPECT_DOUBLE_EQ(number(0, u"ValidSSEImport"), validation[first]);
  EXPECT_EQ(number(0, u"ValidRelImport"), 1.0);
  const double relative = training[first] / std::max(training[0], training[1]);
  // The ratio is validation relative importance over training relative importance. The first row
  // has 1 for the former, so a training value of 0.5 would give 2.
  EXPECT_DOUBLE_EQ(number(0, u"ImportanceRatio"), 1.0 / relative);

  // The four items fill _OBSMISS_, _OBSUSED_, _OBSVALID_ and _OBSTMISS_ in that order, and the
  // same values are repeated on every row of the table.
  double summary[4] = {1, 20, 8, 2};
  context().observation_summary = summary;
  writer_.clear();
  ASSERT_EQ(write({tree}, 1), 0u);
  const host::RecordedTable& u = table();
  ASSERT_EQ(u.rows.size(), 5u);
  EXPECT_EQ(text(3, u"ITYPE"), u"VSSE");
  EXPECT_EQ(text(4, u"ITYPE"), u"VImport");
  EXPECT_DOUBLE_EQ(u.number(3, 7), validation[0]);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(number(r, u"_OBSMISS_"), 1.0);
    EXPECT_EQ(number(r, u"_OBSUSED_"), 20.0);
    EXPECT_EQ(number(r, u"_OBSVALID_"), 8.0);
    EXPECT_EQ(number(r, u"_OBSTMISS_"), 2.0);
  }
}

TEST_F(ImportanceTableTest, AnInputUsedOnlyAsASurrogateHasARow) {
  gx::TreeNode* tree = two_split_tree();
  // Adds input 2 as a surrogate on the top split; the surrogate limit is left as the builder set
  // it, so the surrogate column and row appear.
  b_.interval_surrogate(tree, 2, {4}, {});
  ASSERT_EQ(write({tree}, 4), 0u);
  const host::RecordedTable& t = table();
  ASSERT_GE(t.column(u"NumSurrogates"), 0);
  ASSERT_EQ(t.rows.size(), 3u);
  bool found = false;
  for (std::size_t r = 0; r < 3; ++r) {
    // The row is looked up by name because its place depends on the importances; found makes the
    // test fail if no row matches.
    if (text(r, u"Variable") != u"Unused") continue;
    found = true;
    EXPECT_EQ(number(r, u"Count"), 0.0);
    EXPECT_EQ(number(r, u"NumSurrogates"), 1.0);
  }
  EXPECT_TRUE(found);
  writer_.clear();
  ASSERT_EQ(write({tree}, 1), 0u);
  EXPECT_EQ(text(1, u"ITYPE"), u"NSURROGATES");
  // Row 1 is NSURROGATES, directly after COUNT, and column 9 is 7 + input 2.
  EXPECT_EQ(table().number(1, 9), 1.0);
}

TEST_F(ImportanceTableTest, ASingleLeafTree) {
  b_.class_target(u"Response", {"no", "yes"});
  b_.interval_input(u"Age");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  set_counts(root, {{root, {3, 1}}});
  ASSERT_EQ(write({root}, 4), 0u);
  // Without a split no input is used, so table 4 is defined and closed with no rows, while table 1
  // still writes one row per kind.
  EXPECT_TRUE(table().rows.empty());
  EXPECT_TRUE(table().closed);
  writer_.clear();
  ASSERT_EQ(write({root}, 1), 0u);
  const host::RecordedTable& u = table();
  ASSERT_EQ(u.rows.size(), 4u);  // COUNT, NSURROGATES, SSE, Import
  EXPECT_EQ(text(2, u"ITYPE"), u"SSE");
  EXPECT_EQ(u.number(2, 7), 0.0);
  // The largest importance is 0, so scaling by it would be 0 / 0 and gives missing, whereas the
  // unscaled SSE row stays 0.
  EXPECT_TRUE(is_plain_missing(u.number(3, 7)));
}

TEST_F(ImportanceTableTest, VariableWidthFollowsTheLongestName) {
  gx::TreeNode* tree = two_split_tree();
  ASSERT_EQ(write({tree}, 4), 0u);
  EXPECT_EQ(table().columns[2].width, 16u) << "names of at most 5 units";
  EXPECT_EQ(table().column(u"VariableLabel"), -1);

  const std::u16string forty(40, u'x');
  // No split uses this input, yet it widens the Variable column and brings in the label column:
  // both depend on all inputs, not only on those with a row. The 64 bytes hold 32 two-byte units.
  b_.interval_input(forty, u"A label");
  writer_.clear();
  ASSERT_EQ(write({tree}, 4), 0u);
  EXPECT_EQ(table().columns[2].width, 64u);
  EXPECT_GE(table().column(u"VariableLabel"), 0);
}

TEST_F(ImportanceTableTest, LongNamesAreCutTo32Units) {
  b_.class_target(u"Response", {"no", "yes"});
  // Forty different letters, so a cut at the wrong place or from the wrong end would show in the
  // comparison.
  const std::u16string forty = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  b_.interval_input(forty);
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* split = b_.split_interval(root, 0, {1});
  set_counts(split, {{b_.child(split, 0), {3, 0}}, {b_.child(split, 1), {0, 3}}});
  ASSERT_EQ(write({split}, 4), 0u);
  EXPECT_EQ(text(0, u"Variable"), forty.substr(0, 32));
  writer_.clear();
  ASSERT_EQ(write({split}, 1), 0u);
  EXPECT_EQ(table().columns[7].name, forty.substr(0, 32));
}

// Per-input trees: one row per tree for its own input, scaled by the
// largest own-input importance over all trees.
TEST_F(ImportanceTableTest, OneTreePerInput) {
  b_.class_target(u"Response", {"no", "yes"});
  b_.interval_input(u"A");
  b_.interval_input(u"B");
  std::vector<gx::TreeNode*> trees;
  // Both trees send {0, 5} to the right. Input B's left leaf {5, 0} separates the levels fully and
  // A's {4, 1} does not, so B must come out more important.
  const std::vector<std::vector<double>> left = {{4, 1}, {5, 0}};
  for (std::int32_t input = 0; input < 2; ++input) {
    gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
    root->tree->max_surrogates = 0;
    gx::TreeNode* split = b_.split_interval(root, input, {1});
    set_counts(split, {{b_.child(split, 0), left[static_cast<std::size_t>(input)]},
                       {b_.child(split, 1), {0, 5}}});
    trees.push_back(split);
  }
  context(2);
  ASSERT_EQ(write(trees, 4, {0, 1}), 0u);
  ASSERT_EQ(table().rows.size(), 2u);
  const double a = importance(trees[0], gx::IMPORTANCE_TRAINING)[0];
  const double b = importance(trees[1], gx::IMPORTANCE_TRAINING)[1];
  ASSERT_GT(b, a);
  // The rows stay in tree order: A comes first although its importance is smaller, unlike the
  // sorted rows of a single tree.
  EXPECT_EQ(text(0, u"Variable"), u"A");
  EXPECT_EQ(number(0, u"TreeNum"), 1.0);
  EXPECT_DOUBLE_EQ(number(0, u"RelativeImportance"), a / b);
  EXPECT_EQ(text(1, u"Variable"), u"B");
  EXPECT_EQ(number(1, u"RelativeImportance"), 1.0);

  writer_.clear();
  ASSERT_EQ(write(trees, 1, {0, 1}), 0u);
  const host::RecordedTable& u = table();
  // In this form table 1 has neither ITYPE nor a column per input; each row names its input in
  // _VARNAME_ and carries the raw and the scaled importance.
  EXPECT_EQ(u.column_names(), (std::vector<std::u16string>{
                                  u"_TREENUM_", u"_CRITERION_", u"_OBSMISS_", u"_OBSUSED_",
                                  u"_OBSVALID_", u"_OBSTMISS_", u"_VARNAME_", u"_SSEIMPORT_",
                                  u"_SSERIMPORT_"}));
  ASSERT_EQ(u.rows.size(), 2u);
  EXPECT_EQ(text(1, u"_VARNAME_"), u"B");
  EXPECT_EQ(number(1, u"_SSEIMPORT_"), b);
  EXPECT_DOUBLE_EQ(number(0, u"_SSERIMPORT_"), a / b);
}

// Table 4 marks undefined ratios with the special missing value of "_".
TEST_F(ImportanceTableTest, UndefinedRatiosAreTheDashMissingValue) {
  b_.class_target(u"Response", {"no", "yes"});
  b_.interval_input(u"A");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  // Keeps NSURROGATES out of table 1, so that Import is row 2 and VImport row 4.
  root->tree->max_surrogates = 0;
  gx::TreeNode* split = b_.split_interval(root, 0, {1});
  // A split that reduces no error: importance 0, and one split counted.
  set_counts(split, {{b_.child(split, 0), {2, 2}}, {b_.child(split, 1), {1, 1}}});
  set_counts(split, {{b_.child(split, 0), {1, 1}}, {b_.child(split, 1), {1, 1}}},
             &gx::TreeNode::valid_sums);
  ASSERT_EQ(write({split}, 4), 0u);
  // The row is there because the input has a split, even though its importance is 0.
  ASSERT_EQ(table().rows.size(), 1u);
  // Both leaves have the parent's even mix, {2, 2} and {1, 1} out of {3, 3}, so the largest
  // importance is 0 and each ratio is undefined.
  EXPECT_TRUE(is_dash(number(0, u"RelativeImportance")));
  EXPECT_TRUE(is_dash(number(0, u"ValidRelImport")));
  EXPECT_TRUE(is_dash(number(0, u"ImportanceRatio")));
  writer_.clear();
  ASSERT_EQ(write({split}, 1), 0u);
  EXPECT_TRUE(is_plain_missing(table().number(2, 7)));  // Import
  EXPECT_TRUE(is_plain_missing(table().number(4, 7)));  // VImport
}

}  // namespace
}  // namespace tables_test
