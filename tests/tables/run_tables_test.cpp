// The tables the operation writes itself: phase timings (14), the
// cross-validation results (17, 18, 19), the row dump (24) and the
// observation counts (26).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "data/row_block.h"
#include "data/status_ids.h"
#include "frame/phase_log.h"
#include "frame/util/missing.h"
#include "host/host.h"
#include "prune/status_ids.h"
#include "tables/run_tables.h"
#include "tables/status_ids.h"
#include "tables_fixture.h"

namespace tables_test {
namespace {

using Names = std::vector<std::u16string>;

// Runs the writers of tables 14, 17, 18, 19, 24 and 26 on a small instance and compares the
// recorded table with values worked out by hand. Each test makes an instance and then plants the
// state its writer reads: the phase log, the cross-validation rows, the loaded data rows or the
// observation counts. Between writes a test changes option bits or model fields to see the same
// state in another layout, and clears writer_ before it reads the next table.
constexpr GxStatus kGrow = gx::PHASE_GROW_TREES;
constexpr GxStatus kPrune = gx::PHASE_PRUNE_TREES;
constexpr GxStatus kCreate = gx::PHASE_CREATE_CHECKS;

class TimingTableTest : public TablesFixture {
 protected:
  // four_phases replaces the clock through the host, not through the instance, so the real one is
  // put back here for the tests that follow.
  void TearDown() override {
    host::set_real_clock();
    TablesFixture::TearDown();
  }
  // A log of four phases on a clock that moves `step` microseconds per
  // reading: grow, prune, grow, create model.
  void four_phases(std::uint64_t step) {
    make_tables_instance();
    add_model();
    host::set_fixed_clock(5000, 0, step);
    // Empties the log after the instance and model are made, so that nothing logged during set-up
    // adds a row or time to the table.
    instance_->phase_count = 0;
    for (const GxStatus phase : {kGrow, kPrune, kGrow, kCreate}) {
      ASSERT_EQ(gx::log_phase_time(instance_, phase), 0u);
    }
  }
  struct Row {
    std::u16string task;
    double time, share;
  };
  std::vector<Row> rows() const {
    std::vector<Row> out;
    const host::RecordedTable& t = writer_.last();
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      out.push_back({t.text(r, 0), t.number(r, 1), t.number(r, 2)});
    }
    return out;
  }
};

TEST_F(TimingTableTest, PhasesOfOneKindShareARow) {
  four_phases(250000);
  ASSERT_EQ(write_table(14), 0u);
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(t.column_names(), (Names{u"Task", u"Time", u"RelTime"}));
  const std::vector<Row> r = rows();
  // The two grow phases are merged, prune has its own row and create model falls under Other. The
  // phase of writing the tables and the total complete the five.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].task, u"Grow trees");
  // Each phase lasts until the next one is logged, one step of 0.25 seconds. The two grow phases
  // add up to 0.5 of a total of 4 * 0.25 = 1.
  EXPECT_EQ(r[0].time, 0.5);
  EXPECT_EQ(r[0].share, 0.5);
  EXPECT_EQ(r[1].task, u"Prune trees");
  EXPECT_EQ(r[1].time, 0.25);
  EXPECT_EQ(r[2].task, u"Other") << "create model is not among the phases shown";
  EXPECT_EQ(r[2].share, 0.25);
  EXPECT_EQ(r[3].task, u"Result tables");
  EXPECT_EQ(r[3].time, 0.0) << "the open phase has no duration yet";
  EXPECT_EQ(r[4].task, u"Total");
  EXPECT_EQ(r[4].time, 1.0);
  EXPECT_EQ(r[4].share, 1.0);
  // The log keeps the new label.
  EXPECT_EQ(static_cast<GxStatus>(instance_->phase_log[3].phase_id), gx::PHASE_OTHER);
}

TEST_F(TimingTableTest, OneRowPerEntryWithBitSix) {
  four_phases(250000);
  // Bit 6 turns the merging off, so the four logged phases, the open one and the total make six
  // rows, and the second grow phase stays in third place with its own 0.25.
  instance_->params.options |= 1u << 6;
  ASSERT_EQ(write_table(14), 0u);
  const std::vector<Row> r = rows();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].task, u"Grow trees");
  EXPECT_EQ(r[2].task, u"Grow trees");
  EXPECT_EQ(r[2].time, 0.25);
  EXPECT_EQ(r[5].task, u"Total");
}

TEST_F(TimingTableTest, NoTimeAtAll) {
  // With a step of 0 the clock stands still and the total is 0, the case in which a share cannot
  // be had by dividing.
  four_phases(0);
  ASSERT_EQ(write_table(14), 0u);
  for (const Row& row : rows()) {
    EXPECT_EQ(row.time, 0.0);
    EXPECT_EQ(row.share, 0.0) << "a total below 1e-7 seconds shares nothing";
  }
}

// ---- cross-validation ----

class CvTableTest : public TablesFixture {
 protected:
  static constexpr std::int32_t kFolds = 2;
  // A result row has 25 fixed positions and three more per fold, so 31 with two folds.
  static constexpr std::int32_t kWidth = 25 + 3 * kFolds;
  // Blocks of result rows; row i of block b holds 100 b + i at every
  // position but the leaf count (4) and the average squared error (11).
  void steps(const std::vector<std::vector<std::pair<double, double>>>& blocks,
             std::uint64_t options = 1u << 7, bool interval = false) {
    make_tables_instance(interval, options);
    ModelSpec spec;
    // A level count of -1 marks an interval target.
    if (interval) spec.levels = -1;
    add_model(spec);
    model_->cv_fold_count = kFolds;
    model_->search_count = static_cast<std::int32_t>(blocks.size());
    model_->search_row_counts = pool_array<std::int32_t>(model_->search_count);
    model_->prune_value_rows = pool_array<double*>(model_->search_count);
    auto** tables = model_->prune_value_rows;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      model_->search_row_counts[b] = static_cast<std::int32_t>(blocks[b].size());
      // A block without rows keeps its count of 0 and gets no table, so a writer has to go by the
      // count before it reads the block.
      if (blocks[b].empty()) continue;
      tables[b] = pool_array<double>(static_cast<std::int64_t>(blocks[b].size()) * kWidth);
      // Remembered because TearDown frees these tables itself.
      owned_.push_back(tables[b]);
      for (std::size_t i = 0; i < blocks[b].size(); ++i) {
        double* row = tables[b] + i * kWidth;
        for (std::int32_t p = 0; p < kWidth; ++p) row[p] = static_cast<double>(100 * b + i);
        row[4] = blocks[b][i].first;
        row[11] = blocks[b][i].second;
      }
    }
  }
  void TearDown() override {
    // The tables are freed here, not with the model.
    if (model_ != nullptr) model_->search_count = 0;
    // This has to come before the base TearDown, since the pool is reached through the instance.
    for (double* t : owned_) instance_->pool->free(instance_->pool, t);
    TablesFixture::TearDown();
  }
  std::vector<double*> owned_;
};

TEST_F(CvTableTest, BestStepPerLeafCount) {
  steps({{{5, 0.3}, {5, 0.2}, {3, 0.4}, {3, 0.1}, {3, 0.1}}});
  ASSERT_EQ(write_table(17), 0u);
  const host::RecordedTable& t = writer_.last();
  ASSERT_EQ(t.columns.size(), static_cast<std::size_t>(kWidth));
  // The five steps have only two leaf counts, 5 and 3, and each count keeps one step.
  ASSERT_EQ(t.rows.size(), 2u);
  // Position 0 holds the step's index within block 0, which shows the step chosen: step 1 with
  // error 0.2 beats step 0 with 0.3. Among the 3-leaf steps, 3 and 4 tie at 0.1 and step 4 is
  // kept.
  EXPECT_EQ(t.number(0, 0), 1.0) << "the better of the two 5-leaf steps";
  EXPECT_EQ(t.number(1, 0), 4.0) << "of two equal errors the later step";
  EXPECT_EQ(t.number(1, 4), 3.0);
}

TEST_F(CvTableTest, EveryStepOfEveryBlock) {
  steps({{{4, 1}, {3, 1}, {2, 1}}, {}, {{4, 1}, {3, 1}, {2, 1}}});
  ASSERT_EQ(write_table(18), 0u);
  const host::RecordedTable& t = writer_.last();
  // The empty middle block adds no rows, so there are 3 + 0 + 3. Row 3 is then the first step of
  // block 2, whose cells hold 100 * 2 + 0 = 200.
  ASSERT_EQ(t.rows.size(), 6u);
  EXPECT_EQ(t.number(3, 0), 200.0);
  // Each fold has three columns side by side after the 25 fixed ones: fold 1 at 25 to 27, fold 2
  // at 28 to 30.
  EXPECT_EQ(t.column_names()[25], u"NumLeaves1");
  EXPECT_EQ(t.column_names()[30], u"MiscRate2");
  EXPECT_EQ(t.columns[25].label, u"Number of Leaves in Fold 1");
  EXPECT_EQ(t.columns[29].label, u"Average Squared Error in Fold 2");
}

TEST_F(CvTableTest, SummaryAndMissingResults) {
  steps({});
  // The summary and the steps are separate results with separate statuses: table 19 needs
  // cv_summary, while 17 and 18 need prune_value_rows.
  EXPECT_EQ(write_table(19), gx::ST_NO_CV_SUMMARY);
  model_->prune_value_rows = nullptr;
  EXPECT_EQ(write_table(17), gx::ST_NO_CV_STEPS);
  EXPECT_EQ(write_table(18), gx::ST_NO_CV_STEPS);
  model_->cv_summary = pool_array<double>(kWidth);
  auto* summary = model_->cv_summary;
  for (std::int32_t p = 0; p < kWidth; ++p) summary[p] = p;
  writer_.clear();
  ASSERT_EQ(write_table(19), 0u);
  const host::RecordedTable& t = writer_.last();
  // The summary leaves out the first four positions of a result row, so 31 - 4 = 27 columns remain
  // and column k shows position 4 + k.
  ASSERT_EQ(t.columns.size(), static_cast<std::size_t>(21 + 3 * kFolds));
  EXPECT_EQ(t.columns[0].name, u"NLeaves");
  ASSERT_EQ(t.rows.size(), 1u);
  for (std::int32_t k = 0; k < 21 + 3 * kFolds; ++k) EXPECT_EQ(t.number(0, k), 4 + k);
}

TEST_F(CvTableTest, KeepLists) {
  // Options of 0 leave bit 7 clear, which steps() sets by default. Without it the writers keep a
  // fixed list of columns and drop those of the single folds.
  steps({{{4, 1}}}, 0);
  model_->cv_summary = pool_array<double>(kWidth);
  ASSERT_EQ(write_table(18), 0u);
  EXPECT_EQ(writer_.last().column_names(),
            (Names{u"NLeaves", u"PruningParameter", u"Selected", u"ASEMin", u"ASEAverage",
                   u"ASEStdErr", u"ASEMax", u"NLeavesMin", u"NLeavesMedian", u"NLeavesMax",
                   u"MiscMin", u"MiscAverage", u"MiscStdErr", u"MiscMax"}));
  writer_.clear();
  ASSERT_EQ(write_table(19), 0u);
  EXPECT_EQ(writer_.last().columns.size(), 12u) << "no PruningParameter, no Selected";
  writer_.clear();
  // Only the model's level count changes, and the step rows stay as they are. The four Misc
  // columns go, which leaves 14 - 4 = 10.
  model_->target_level_count = -1;
  ASSERT_EQ(write_table(18), 0u);
  EXPECT_EQ(writer_.last().columns.size(), 10u) << "an interval target keeps no Misc columns";
}

// ---- the row dump ----

class DumpTest : public TablesFixture {
 protected:
  // (worker, partition, target, a, x) of every dumped row.
  using Tuple = std::tuple<double, double, double, double, double>;
  // A multiset compares the rows without regard to their order, yet still notices a row that is
  // dumped twice or left out.
  std::multiset<Tuple> dumped() const {
    const host::RecordedTable& t = writer_.last();
    std::multiset<Tuple> out;
    // Missing values become -99, which no loaded row holds, so the tuples can be ordered and
    // compared as plain numbers.
    const auto value = [](double v) { return gx::is_missing(v) ? -99.0 : v; };
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      out.insert({t.number(r, 1), t.number(r, 7), t.number(r, 3), value(t.number(r, 11)),
                  value(t.number(r, 12))});
    }
    return out;
  }
  // Row r of load_model: worker r % 2, role r % 3 (or 0), target, a
  // ((r / 2) % 2; missing in row 3), x (r; missing in row 5).
  static std::multiset<Tuple> expected(bool holdout, bool interval) {
    std::multiset<Tuple> out;
    for (std::int32_t r = 0; r < 10; ++r) {
      // Row 5 with holdout, for example, has worker 1, role 5 % 3 = 2, target 1, a = (5 / 2) % 2 =
      // 0 and a missing x. For an interval target the value would be 0.5 * 5 = 2.5.
      out.insert({r % 2, holdout ? r % 3 : 0, interval ? 0.5 * r : r % 2,
                  r == 3 ? -99.0 : (r / 2) % 2, r == 5 ? -99.0 : r});
    }
    return out;
  }
};

TEST_F(DumpTest, EveryRowOfEveryBlock) {
  make_tables_instance();
  load_model();
  ASSERT_EQ(write_table(24), 0u);
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(t.column_names(),
            (Names{u"_NodeNum_", u"_ThreadNum_", u"_BlockNum_", u"_Target_", u"_NTrees_",
                   u"_Leaf0_", u"_Weight_", u"_Partition_", u"_Fold_", u"_LastFold_",
                   u"_HaveMissing_", u"a", u"x"}));
  EXPECT_EQ(t.columns[11].label, u"N=0 T=FT_BIT N=0 Levs=2 m=MISSING M=MISSING");
  EXPECT_EQ(t.columns[12].label, u"N=1 T=FT_DBL N=1 Levs=0 m=0 M=9");
  EXPECT_EQ(dumped(), expected(false, false));
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    EXPECT_EQ(t.number(r, 0), -1.0) << "the grid rank of a local instance";
    EXPECT_EQ(t.number(r, 6), 1.0);
    // No folds are in use here, so _Fold_ is missing in every row.
    EXPECT_TRUE(gx::is_missing(t.number(r, 8)));
    const bool missing = gx::is_missing(t.number(r, 11)) || gx::is_missing(t.number(r, 12));
    // The flag covers all inputs of a row: it is 1 in the row without a and in the row without x,
    // and 0 elsewhere.
    EXPECT_EQ(t.number(r, 10), missing ? 1.0 : 0.0);
  }
}

TEST_F(DumpTest, HoldoutRowsAndAnIntervalTarget) {
  make_tables_instance();
  load_model(true);
  ASSERT_EQ(write_table(24), 0u);
  EXPECT_EQ(dumped(), expected(true, false));
  writer_.clear();
  // The first instance has to go before make_tables_instance sets up another, this time with an
  // interval target.
  methods_->destroy_engine_instance(&methods_);
  make_tables_instance(true);
  load_model();
  ASSERT_EQ(write_table(24), 0u);
  EXPECT_EQ(dumped(), expected(false, true));
}

// "_Leaf0_" shows each row's own node of tree 0; a storage code past the
// known ones reads 0.
TEST_F(DumpTest, EachRowShowsItsOwnNodeAndUnknownCodesReadZero) {
  make_tables_instance();
  gx::ModelContext* m = load_model();
  // Numbers the rows in the order worker, chain, block, row. The dump walks them the same way, so
  // its row r must show 100 + r. A writer that took one node for a whole block would repeat a
  // number.
  std::int32_t next = 100;
  for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
    for (std::int32_t c = 0; c < m->chains_per_worker; ++c) {
      for (gx::RowBlock* b = m->training_blocks[w][c]; b != nullptr; b = b->next) {
        for (std::int32_t r = 0; r < b->row_count; ++r) b->node_ids[0][r] = next++;
      }
    }
  }
  // Code 9 matches no known storage: the cells read 0, even in the row where a was missing, and
  // the type in the column label is left blank.
  m->input_storage[0] = 9;
  ASSERT_EQ(write_table(24), 0u);
  const host::RecordedTable& t = writer_.last();
  ASSERT_EQ(t.rows.size(), 10u);
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    EXPECT_EQ(t.number(r, 5), 100.0 + static_cast<double>(r));
    EXPECT_EQ(t.number(r, 11), 0.0);
  }
  EXPECT_EQ(t.columns[11].label, u"N=0 T= N=0 Levs=2 m=MISSING M=MISSING");
  // The known code is put back before TearDown releases the model.
  m->input_storage[0] = gx::STORAGE_TWO_LEVELS;
}

// ---- observation counts ----

class CountTableTest : public TablesFixture {};

TEST_F(CountTableTest, ColumnsAndRowsFollowTheRoles) {
  make_tables_instance();
  add_model();
  // Distinct values show which counts enter a sum. The three used ones give 1 + 2 + 3 = 6 and
  // counts 5 to 13 give 81, while the fourth is left out of both.
  for (int k = 0; k < 13; ++k) model_->counts[k] = k + 1;
  ASSERT_EQ(write_table(26), 0u);
  host::RecordedTable t = writer_.last();
  EXPECT_EQ(t.column_names(), (Names{u"Label", u"N", u"NObsRead", u"NObsUsed", u"SumFreqsUsed",
                                     u"TrainingNObsUsed", u"TrainingSumFreqsUsed"}));
  // Without test or validation data there are only the rows for observations read and used.
  ASSERT_EQ(t.rows.size(), 2u);
  // Used: 1 + 2 + 3; read: used and the counts 5 to 13.
  EXPECT_EQ(t.text(0, 0), u"Number of Observations Read");
  EXPECT_EQ(t.number(0, 1), 6 + 81);
  EXPECT_EQ(t.number(1, 1), 6);
  EXPECT_EQ(t.number(1, 2), 87);
  // With option bit 0 the rows read count those with a missing value.
  writer_.clear();
  // The fourth count now replaces the 81, so the rows read drop to 6 + 4 = 10. The bit stays set
  // for the later writes.
  instance_->params.options |= 1;
  ASSERT_EQ(write_table(26), 0u);
  EXPECT_EQ(writer_.last().number(0, 1), 6 + 4);

  writer_.clear();
  ModelSpec spec;
  spec.test = true;
  add_model(spec);
  ASSERT_EQ(write_table(26), 0u);
  t = writer_.last();
  // A test role adds two columns, its count and its frequency sum. The rows grow from two to four,
  // as training gets a row of its own as well.
  ASSERT_EQ(t.columns.size(), 9u);
  EXPECT_EQ(t.columns[7].name, u"TestNObsUsed");
  EXPECT_EQ(t.columns[7].label, u"Number of Test Observations Used");
  EXPECT_EQ(t.rows.size(), 4u);

  writer_.clear();
  spec.validation = true;
  add_model(spec);
  model_->weight_sums[0] = 1.5;
  model_->weight_sums[1] = 2.25;
  model_->weight_sums[2] = 3.5;
  ASSERT_EQ(write_table(26), 0u);
  t = writer_.last();
  // Validation adds two more columns and one row, and the test row stays last.
  ASSERT_EQ(t.columns.size(), 11u);
  ASSERT_EQ(t.rows.size(), 5u);
  // The sum is 1.5 + 2.25 + 3.5 = 7.25, which is cut to 7. Cutting each part first would give 1 +
  // 2 + 3 = 6.
  EXPECT_EQ(t.number(0, 4), 7.0) << "the weight sums added and cut to a whole number";
  EXPECT_EQ(t.text(4, 0), u"Number of Test Observations Used");
}

}  // namespace
}  // namespace tables_test
