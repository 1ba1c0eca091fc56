// The confusion tables: one partition's matrix, the merged table of every
// partition with its three added columns, the stored matrix, and the
// statuses of tables a tree cannot give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/util/kernel_calls.h"
#include "tables/status_ids.h"
#include "tables/tree_tables.h"
#include "tests/tables/tree_tables_fixture.h"

namespace tables_test {
namespace {

using Call = host::RecordingTableWriter::Call;

// Returns the catalogue text of a message id, cut to the length the formatter reports. Partition
// cells are compared with this and not with literal strings, so the tests pin which message a
// partition uses and not its wording.
std::u16string catalogue(GxStatus id) {
  char16_t buffer[256];
  std::int64_t length = 0;
  gx::format_catalog_message(nullptr, id, buffer, 256, &length);
  return {buffer, static_cast<std::size_t>(length)};
}

// Each test builds a small tree whose leaf counts can be added up by hand, writes one table id
// into the recording writer and reads the cells back. The ids are 21 for training, 22 validation,
// 23 test, 25 the merged table and 27 a stored matrix.
class ConfusionTableTest : public TreeTablesTest {
 protected:
  // Three leaves of a class tree, on Age at 30 and 50.
  gx::TreeNode* tree(std::vector<std::string> levels, const std::vector<std::vector<double>>& train,
                     const std::vector<std::vector<double>>& valid = {},
                     const std::vector<std::vector<double>>& test = {}) {
    // The cell count comes from the training rows, not from levels, which lets a test pass one
    // more level text than the leaves have cells.
    const auto cells = static_cast<std::int32_t>(train[0].size());
    b_.class_target(u"Response", levels);
    b_.interval_input(u"Age");
    gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, cells);
    gx::TreeNode* split = b_.split_interval(root, 0, {30, 50});
    const auto counts = [&](const std::vector<std::vector<double>>& rows) {
      Counts c;
      // Row i goes to child i. The two cuts give three children and child() does not check its
      // index, so a matrix may have at most three rows.
      for (std::size_t i = 0; i < rows.size(); ++i) c[b_.child(split, static_cast<std::int32_t>(i))] = rows[i];
      return c;
    };
    set_counts(split, counts(train));
    if (!valid.empty()) set_counts(split, counts(valid), &gx::TreeNode::valid_sums);
    if (!test.empty()) set_counts(split, counts(test), &gx::TreeNode::test_sums);
    return split;
  }
};

TEST_F(ConfusionTableTest, TwoLevelsTrainingOnly) {
  // Leaves predict no, yes, no (the tie {2, 2} counts for the lower level).
  gx::TreeNode* t = tree({"no", "yes"}, {{5, 1}, {1, 6}, {2, 2}});
  ASSERT_EQ(write({t}, 21), 0u);
  const host::RecordedTable& m = table();
  EXPECT_EQ(m.column_names(),
            (std::vector<std::u16string>{u"ActualValue", u"Predicted1", u"Predicted2"}));
  EXPECT_EQ(m.columns[1].label, u"no");
  EXPECT_EQ(m.columns[2].label, u"yes");
  EXPECT_EQ(m.columns[0].width, 64u);
  ASSERT_TRUE(m.column_ids.has_value());
  EXPECT_EQ(*m.column_ids, (std::vector<std::int32_t>{0, 1, 1}));
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.row_size, 64 + 16);
  // Rows are actual levels, columns predicted ones.
  EXPECT_EQ(text(0, u"ActualValue"), u"no");
  // Leaves one and three predict no and hold 5 + 2 = 7 actual no and 1 + 2 = 3 actual yes; leaf
  // two predicts yes with 1 and 6.
  EXPECT_EQ(number(0, u"Predicted1"), 7.0);
  EXPECT_EQ(number(0, u"Predicted2"), 1.0);
  EXPECT_EQ(number(1, u"Predicted1"), 3.0);
  EXPECT_EQ(number(1, u"Predicted2"), 6.0);
  EXPECT_TRUE(m.closed);

  writer_.clear();
  ASSERT_EQ(write({t}, 25), 0u);
  const host::RecordedTable& merged = table();
  EXPECT_EQ(merged.column_names(),
            (std::vector<std::u16string>{u"ActualValue", u"Predicted1", u"Predicted2", u"Partition",
                                         u"Control", u"LevelMisclassRate"}));
  // The offsets follow the widths: 64 bytes of text and two 8-byte counts end at 80, Partition
  // takes 64 bytes up to 144, Control 8 up to 152, and the rate the last 8 up to 160.
  EXPECT_EQ(merged.columns[3].offset, 80);
  EXPECT_EQ(merged.columns[4].offset, 144);
  EXPECT_EQ(merged.columns[5].offset, 152);
  EXPECT_EQ(merged.row_size, 160);
  EXPECT_EQ(merged.columns[3].label, u"");
  EXPECT_EQ(*merged.column_ids, (std::vector<std::int32_t>{0, 1, 1, 0, 0, 0}));
  ASSERT_EQ(merged.rows.size(), 2u);
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(text(r, u"Partition"), catalogue(0x867fda94u));
    EXPECT_EQ(merged.raw_text(r, 4), u" ");
  }
  // The rate is the row's weight outside its own level over the row's total: 1 of 7 + 1 for no, 3
  // of 3 + 6 for yes.
  EXPECT_DOUBLE_EQ(number(0, u"LevelMisclassRate"), 1.0 / 8.0);
  EXPECT_DOUBLE_EQ(number(1, u"LevelMisclassRate"), 3.0 / 9.0);
  EXPECT_EQ(writer_.count(Call::Define), 1);
  EXPECT_EQ(writer_.count(Call::Close), 1);
}

TEST_F(ConfusionTableTest, ThreeLevelsWithValidationAndTest) {
  gx::TreeNode* t = tree({"a", "b", "c"}, {{5, 1, 0}, {1, 6, 0}, {0, 1, 4}},
                         {{2, 0, 0}, {0, 2, 1}, {0, 0, 2}}, {{1, 0, 0}, {0, 1, 0}, {1, 0, 1}});
  ASSERT_EQ(write({t}, 25), 0u);
  const host::RecordedTable& m = table();
  ASSERT_EQ(m.rows.size(), 9u);
  const std::vector<GxStatus> partitions = {0x867fda91u, 0x867fda90u, 0x867fda92u};
  for (std::size_t r = 0; r < 9; ++r) {
    EXPECT_EQ(text(r, u"Partition"), catalogue(partitions[r / 3])) << r;
    // Control is "1" only on the first row of each partition after the first; with three levels
    // those are rows 3 and 6.
    EXPECT_EQ(text(r, u"Control"), r == 3 || r == 6 ? u"1" : u"") << r;
  }
  // Validation row of level b: 2 predicted b, 0 elsewhere; c: 1 b, 2 c.
  EXPECT_EQ(number(4, u"Predicted2"), 2.0);
  EXPECT_EQ(number(5, u"Predicted2"), 1.0);
  EXPECT_EQ(number(5, u"Predicted3"), 2.0);
  EXPECT_DOUBLE_EQ(number(5, u"LevelMisclassRate"), 1.0 / 3.0);
  EXPECT_EQ(writer_.count(Call::Define), 1);

  // One partition alone.
  writer_.clear();
  ASSERT_EQ(write({t}, 23), 0u);
  EXPECT_EQ(table().table_id, 23);
  // A leaf's prediction comes from its training counts: leaf three has test counts {1, 0, 1}, a
  // tie that would fall to "a" by itself, yet its one case of level a is counted under Predicted3.
  EXPECT_EQ(number(0, u"Predicted1"), 1.0);
  EXPECT_EQ(number(0, u"Predicted3"), 1.0);
  EXPECT_EQ(number(2, u"Predicted3"), 1.0);
}

TEST_F(ConfusionTableTest, AStoredMatrixComesLast) {
  gx::TreeNode* t = tree({"no", "yes"}, {{5, 1}, {1, 6}, {2, 2}});
  const double stored[4] = {3, 1, 2, 4};  // predicted p, actual a at p x 2 + a
  context().stored_confusion = stored;
  ASSERT_EQ(write({t}, 25), 0u);
  ASSERT_EQ(table().rows.size(), 4u);
  EXPECT_EQ(text(0, u"Partition"), catalogue(0x867fda94u));
  EXPECT_EQ(text(2, u"Partition"), catalogue(0x867fda95u));
  EXPECT_EQ(text(2, u"Control"), u"1");
  // The stored array runs by predicted level first while table rows are actual levels, so row no
  // takes items 0 and 2 (3 and 2) and row yes begins with item 1.
  EXPECT_EQ(number(2, u"Predicted1"), 3.0);
  EXPECT_EQ(number(2, u"Predicted2"), 2.0);
  EXPECT_EQ(number(3, u"Predicted1"), 1.0);

  writer_.clear();
  ASSERT_EQ(write({t}, 27), 0u);
  ASSERT_EQ(table().rows.size(), 2u);
  EXPECT_EQ(table().table_id, 27);
  EXPECT_EQ(text(0, u"Partition"), catalogue(0x867fda95u));
  // Written alone, the stored matrix has no partition before it, so its first row has an empty
  // Control.
  EXPECT_EQ(text(0, u"Control"), u"");
}

TEST_F(ConfusionTableTest, ALevelWithoutWeightHasNoRate) {
  gx::TreeNode* t = tree({"a", "b", "c"}, {{5, 0, 1}, {1, 0, 6}, {2, 0, 2}});
  ASSERT_EQ(write({t}, 25), 0u);
  EXPECT_EQ(number(1, u"Predicted1"), 0.0);
  // Level b weighs 0 in every leaf, so its rate would be 0 / 0; the cell must be missing, not 0.
  EXPECT_TRUE(is_missing_value(number(1, u"LevelMisclassRate")));
  // The tie of {2, 0, 2} counts for "a".
  EXPECT_EQ(number(0, u"Predicted1"), 7.0);
  EXPECT_EQ(number(2, u"Predicted1"), 3.0);
}

TEST_F(ConfusionTableTest, FirstLevelDroppedShiftsTextsNotNames) {
  gx::TreeNode* t = tree({"none", "no", "yes"}, {{5, 1}, {1, 6}, {2, 2}});
  // With the first level dropped, cell 0 stands for the second text: Predicted1 is labelled no
  // instead of none, and the second row is yes.
  context().first_level_kept = 0;
  ASSERT_EQ(write({t}, 21), 0u);
  EXPECT_EQ(table().columns[1].name, u"Predicted1");
  EXPECT_EQ(table().columns[1].label, u"no");
  EXPECT_EQ(text(1, u"ActualValue"), u"yes");
}

TEST_F(ConfusionTableTest, TablesATreeCannotGive) {
  gx::TreeNode* t = tree({"no", "yes"}, {{5, 1}, {1, 6}, {2, 2}});
  EXPECT_EQ(write({t}, 22), gx::ST_NO_VALIDATION_DATA);
  EXPECT_EQ(write({t}, 23), gx::ST_NO_TEST_DATA);
  EXPECT_TRUE(writer_.events().empty());

  b_.interval_target(u"Amount");
  gx::TreeNode* interval = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  // These sums describe one observation of weight 1 with target value 2: weight 1, sum 2, sum of
  // squares 4, count 1.
  set_counts(interval, {{interval, {1, 2, 4, 1}}});
  for (const std::int32_t id : {21, 22, 23}) {
    EXPECT_EQ(write({interval}, id), gx::GX_CONFUSION_NEEDS_CLASS) << id;
  }
  EXPECT_TRUE(writer_.events().empty());
  EXPECT_EQ(write({interval}, 25), gx::GX_CONFUSION_NEEDS_CLASS);
  // The merged table closes the chain all the same.
  ASSERT_EQ(writer_.events().size(), 1u);
  EXPECT_EQ(writer_.events()[0].call, Call::Close);
}

TEST_F(ConfusionTableTest, CaptureStageRefusesRowsOfAnotherSize) {
  ResultSink capture{};
  MemoryPool* pool = nullptr;
  gx::TreeNode* t = tree({"no", "yes"}, {{5, 1}, {1, 6}, {2, 2}});
  pool = t->tree->pool;
  // The baseline is taken just before the state is made, so the last check sees only blocks the
  // state left behind.
  const std::int64_t blocks = host::pool_stats(pool).live_blocks;
  gx::MergedTableState* state =
      gx::make_merged_table_state(&capture, pool, writer_.sink(), nullptr, 25);
  ASSERT_NE(state, nullptr);
  gx::VariableNode column{};
  const std::u16string name = u"X";
  column.name = name.data();
  column.name_length = 1;
  column.data_type = gx::COLUMN_TYPE_DOUBLE;
  column.width = 8;
  const gx::VariableNode* columns[] = {&column};
  ASSERT_EQ(capture.define(1, columns, nullptr, 21, capture.define_context, nullptr, 0), 0u);
  // Two doubles, so that the refused 16-byte write still points at 16 real bytes; the defined
  // column makes a row 8 bytes.
  const double row[2] = {1, 2};
  const std::int32_t offsets[] = {0};
  EXPECT_EQ(capture.write(row, offsets, 16, 1, 21, capture.write_context), gx::ST_MERGED_ROW_SIZE);
  EXPECT_EQ(capture.write(row, offsets, 8, 1, 21, capture.write_context), 0u);
  EXPECT_EQ(capture.close(21, capture.close_context), 0u);
  EXPECT_EQ(writer_.count(Call::Close), 0) << "a partition's close only marks a boundary";
  gx::release_merged_table_state(&state);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
}

}  // namespace
}  // namespace tables_test
