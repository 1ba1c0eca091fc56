// The score operation on worker threads: batches in input order, the
// hand-over when the writer or the rows fail, the statuses of every step,
// and a sweep of failed allocations, events and writes after which nothing
// leaks or hangs and the output is closed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/util/missing.h"
#include "frame/worker_pool.h"
#include "platform/engine.h"
#include "score_fixture.h"

namespace score_test {
namespace {

constexpr GxStatus kWriteFailure = 0x80ab0001u;

std::vector<double> ids_of(std::int32_t worker, std::int32_t first, std::int32_t count) {
  std::vector<double> ids;
  for (std::int32_t r = first; r < first + count; ++r) ids.push_back(1000.0 * worker + r);
  return ids;
}

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ScoreTableTest : public ScoreFixture {
 protected:
  // Instance, model and a tree split on x (every row reaches a leaf).
  void ready(const std::vector<std::int32_t>& rows, std::uint64_t options = 0,
             double cut = 1500.0) {
    make(rows, options);
    ASSERT_EQ(create(), GX_OK);
    split_on_x(cut);
  }
};

TEST_F(ScoreTableTest, NoRowsGiveAHeaderOnlyTable) {
  ready({3});
  engine_.source->clear_rows();
  ASSERT_EQ(score(), GX_OK);
  EXPECT_EQ(output_->opens, 1);
  EXPECT_EQ(output_->closes, 1);
  EXPECT_TRUE(output_->batch_sizes.empty());
  EXPECT_EQ(output_->csv(), "y,id,n1,n2,_Node_,_Leaf_,P_yno,P_yyes\r\n");
}

struct BatchCase {
  std::vector<std::int32_t> rows;  // per worker
  std::vector<std::int64_t> batches;
};

class Batches : public ScoreTableTest, public ::testing::WithParamInterface<BatchCase> {};

// Each worker's rows in the order delivered, worker 0's first; a batch
// holds at most 256 rows and never spans two workers.
TEST_P(Batches, RowsArriveInWorkerOrder) {
  const BatchCase& c = GetParam();
  ready(c.rows);
  ASSERT_EQ(score(), GX_OK);
  EXPECT_EQ(output_->batch_sizes, c.batches);
  std::vector<double> want;
  for (std::size_t w = 0; w < c.rows.size(); ++w) {
    want = concat(want, ids_of(static_cast<std::int32_t>(w), 0, c.rows[w]));
  }
  EXPECT_EQ(written_ids(), want);
  EXPECT_EQ(output_->closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Score, Batches,
                         ::testing::Values(BatchCase{{256}, {256}}, BatchCase{{257}, {256, 1}},
                                           BatchCase{{300, 10}, {256, 44, 10}},
                                           BatchCase{{0, 5, 0}, {5}},
                                           BatchCase{{2, 3, 1, 0, 4, 1, 1, 2}, {2, 3, 1, 4, 1, 1, 2}}));

// The cells of one written row: the target text, the carried and numbered
// values, the node and leaf numbers and the shares of the leaf's counts.
TEST_F(ScoreTableTest, CellsOfAWrittenRow) {
  ready({2, 2}, 0, 500.0);
  ASSERT_EQ(score(), GX_OK);
  ASSERT_EQ(output_->rows.size(), 4u);
  const std::int32_t p_no = output_->column(u"P_yno");
  const std::int32_t p_yes = output_->column(u"P_yyes");
  const std::int32_t node = output_->column(u"_Node_");
  const std::int32_t leaf = output_->column(u"_Leaf_");
  EXPECT_EQ(output_->text(0, 0), "yes");  // row 0 of worker 0: y level 1
  EXPECT_EQ(output_->text(1, 0), "no");
  EXPECT_EQ(output_->number(0, static_cast<std::size_t>(output_->column(u"n1"))), 0.25);
  EXPECT_EQ(output_->number(2, static_cast<std::size_t>(output_->column(u"n2"))), 1000.5);
  // Worker 0's rows (x < 1500) reach leaf 0: {1, 3}; worker 1's leaf 1: {2, 2}.
  EXPECT_EQ(output_->number(0, static_cast<std::size_t>(node)), 1.0);
  EXPECT_EQ(output_->number(0, static_cast<std::size_t>(leaf)), 0.0);
  EXPECT_EQ(output_->number(0, static_cast<std::size_t>(p_no)), 0.25);
  EXPECT_EQ(output_->number(0, static_cast<std::size_t>(p_yes)), 0.75);
  EXPECT_EQ(output_->number(3, static_cast<std::size_t>(node)), 2.0);
  EXPECT_EQ(output_->number(3, static_cast<std::size_t>(leaf)), 1.0);
  EXPECT_EQ(output_->number(3, static_cast<std::size_t>(p_no)), 0.5);
}

struct WriteFailureCase {
  std::int64_t fail_at;
  std::size_t rows_kept;
  std::int64_t rows_read;         // by worker 0
  std::int64_t second_rows_read;  // by worker 1
};

class WriteFailures : public ScoreTableTest,
                      public ::testing::WithParamInterface<WriteFailureCase> {};

// A failed write (the first, second, third and last of four) is the result
// and the instance's last status; a worker stops at its next hand-over
// (worker 1, which starts once worker 0 has handed over its last batch, at
// its first; worker 0, after the last, at the end of the output); the rows
// before stay written.
TEST_P(WriteFailures, TheWritersStatusComesBack) {
  const WriteFailureCase& c = GetParam();
  ready({600, 50});
  output_->fail_write(c.fail_at, kWriteFailure);
  EXPECT_EQ(score(), kWriteFailure);
  EXPECT_EQ(engine_.instance->last_status, kWriteFailure);
  EXPECT_EQ(written_ids(), ids_of(0, 0, static_cast<std::int32_t>(c.rows_kept)));
  EXPECT_EQ(scored_reads(0), c.rows_read);
  EXPECT_EQ(scored_reads(1), c.second_rows_read);
  EXPECT_EQ(output_->closes, 1);
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  EXPECT_EQ(engine_.methods->fetch_messages(engine_.methods, &length, &text),
            kWriteFailure);
}

INSTANTIATE_TEST_SUITE_P(Score, WriteFailures,
                         ::testing::Values(WriteFailureCase{1, 0, 512, 0},
                                           WriteFailureCase{2, 256, 600, 0},
                                           WriteFailureCase{3, 512, 600, 50},
                                           WriteFailureCase{4, 600, 600, 50}));

// A level map byte of 255 on worker 1's tenth row: that row reaches no
// child; every row before it is written, worker 1's first nine after
// worker 0's.
TEST_F(ScoreTableTest, NoChildStopsAfterTheRowsBefore) {
  make({20, 0});
  for (std::int32_t r = 0; r < 15; ++r) add_row(1, RowSpec{0, r == 9 ? 2 : r % 2, 0, 0});
  ASSERT_EQ(create(), GX_OK);
  split_on_c({0, 1, 255});
  EXPECT_EQ(score(), gx::ST_NO_BRANCH);
  EXPECT_EQ(written_ids(), concat(ids_of(0, 0, 20), ids_of(1, 0, 9)));
  EXPECT_EQ(output_->closes, 1);
  EXPECT_EQ(engine_.instance->last_status, gx::ST_NO_BRANCH);
}

// A status delivered with a row: the row is scored, then the status comes
// back. No row with a failure is that failure, never the end of the rows.
TEST_F(ScoreTableTest, TheDataSourcesStatusComesBack) {
  constexpr std::int32_t kSourceFailure = 0x12345;
  ready({8, 3});
  engine_.source->clear_rows();
  std::fill(rows_made_.begin(), rows_made_.end(), 0);
  for (std::int32_t r = 0; r < 8; ++r) add_row(0, RowSpec{0, 0, 0, r == 5 ? kSourceFailure : 0});
  for (std::int32_t r = 0; r < 3; ++r) add_row(1, RowSpec{});
  EXPECT_EQ(score(), static_cast<GxStatus>(kSourceFailure));
  EXPECT_EQ(written_ids(), ids_of(0, 0, 6));
  EXPECT_EQ(scored_reads(1), 0);

  engine_.source->clear_rows();
  std::fill(rows_made_.begin(), rows_made_.end(), 0);
  for (std::int32_t r = 0; r < 4; ++r) add_row(0, RowSpec{});
  engine_.source->end_rows_with(0, kSourceFailure);
  EXPECT_EQ(score(), static_cast<GxStatus>(kSourceFailure));
  EXPECT_EQ(written_ids(), ids_of(0, 0, 4));
  EXPECT_EQ(output_->closes, 2);
}

// The operation's statuses, each with the output closed when it was
// opened and nothing left behind.
TEST_F(ScoreTableTest, StatusesOfTheSteps) {
  ready({4, 4});
  const host::LiveCounts before = host::live_counts();
  auto* target = static_cast<gx::LevelRecord*>(model()->target_node->level_record);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> restore;
    GxStatus status;
    bool opened;
  };
  const gx::LevelRecord kept = *target;
  const std::int32_t chosen = model()->chosen_tree;
  const Case cases[] = {
      {"a tree selector past the trees", [&] { model()->chosen_tree = model()->tree_count; },
       [&] { model()->chosen_tree = chosen; }, gx::ST_TREE_INDEX_RANGE, false},
      {"a negative tree selector", [&] { model()->chosen_tree = -1; },
       [&] { model()->chosen_tree = chosen; }, gx::ST_TREE_INDEX_RANGE, false},
      {"no level record of the target", [&] { model()->target_node->level_record = nullptr; },
       [&] { model()->target_node->level_record = target; }, gx::ST_TARGET_NO_LEVEL_TEXTS, false},
      {"another level count", [&] { target->level_count = 3; }, [&] { *target = kept; },
       gx::ST_TARGET_LEVELS_DIFFER, false},
      {"no name server", [] { host::set_component_missing("vqfelip", true); },
       [] { host::set_component_missing("vqfelip", false); }, gx::ST_NO_NAME_SERVER, false},
      {"no operation to open a job", [] { host::set_naming_mode(host::NamingMode::NoOpen); },
       [] { host::set_naming_mode(host::NamingMode::Normal); }, gx::ST_NO_NAMING_JOB, false},
      {"no job", [] { host::set_naming_mode(host::NamingMode::NoJob); },
       [] { host::set_naming_mode(host::NamingMode::Normal); }, gx::ST_NO_NAMING_JOB, false},
      {"a numbered column missing", [&] { hide_column(kN2); },
       [&] { engine_.source->set_columns(delivered_); }, gx::ST_NUMBERED_COLUMN_MISSING, true},
      {"an input column missing", [&] { hide_column(kX); },
       [&] { engine_.source->set_columns(delivered_); }, gx::ST_INPUT_COLUMN_MISSING, true},
      {"a carried column missing", [&] { hide_column(kId); },
       [&] { engine_.source->set_columns(delivered_); }, gx::ST_INPUT_COLUMN_MISSING, true},
      {"the target column missing", [&] { hide_column(kY); },
       [&] { engine_.source->set_columns(delivered_); }, gx::ST_TARGET_COLUMN_MISSING, true},
      {"the output refuses the request", [&] { output_->refuse_select(kWriteFailure); },
       [&] { output_->refuse_select(GX_OK); }, kWriteFailure, false},
      {"the output cannot open", [&] { output_->refuse_open(kWriteFailure); },
       [&] { output_->refuse_open(GX_OK); }, kWriteFailure, false},
      {"a row width other than the layout's", [&] { output_->report_width(8); },
       [&] { output_->report_width(-1); }, gx::ST_OUTPUT_WIDTH_DIFFERS, true},
      {"no output at all", [] { host::set_output_writer(nullptr); },
       [&] { host::set_output_writer(output_); }, GX_COMPONENT_MISSING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t opens = output_->opens;
    const std::int32_t closes = output_->closes;
    c.arrange();
    EXPECT_EQ(score(), c.status);
    c.restore();
    EXPECT_EQ(engine_.instance->last_status, c.status);
    EXPECT_EQ(output_->opens - opens, c.opened ? 1 : 0);
    EXPECT_EQ(output_->closes - closes, c.opened ? 1 : 0);
    EXPECT_TRUE(output_->rows.empty() || !c.opened);
    const host::LiveCounts after = host::live_counts();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.events, before.events);
    EXPECT_EQ(after.components, before.components);
    EXPECT_EQ(host::live_naming_jobs(), 0);
  }
  // An unknown model opens nothing.
  const std::int32_t opens = output_->opens;
  EXPECT_EQ(score(model_id_ + 7), gx::ST_MODEL_NOT_FOUND);
  EXPECT_EQ(output_->opens, opens);
  EXPECT_EQ(engine_.instance->last_status, gx::ST_MODEL_NOT_FOUND);
  // And the model scores as ever.
  EXPECT_EQ(score(), GX_OK);
  EXPECT_EQ(output_->rows.size(), 8u);
}

// A target name so long that the label of a P_ column cannot be made.
TEST_F(ScoreTableTest, APredictionNameThatCannotBeMade) {
  make({3}, 0, false, std::string(300, 't'));
  ASSERT_EQ(create(), GX_OK);
  EXPECT_EQ(score(), gx::ST_OUTPUT_NAME_REFUSED);
  EXPECT_EQ(output_->opens, 0);
}

// The columns: names, labels, types and offsets; V_ columns only with
// validation rows; a numbered variable of the view is carried once, one
// outside it copied once.
TEST_F(ScoreTableTest, ColumnsOfTheOutputTable) {
  make({8}, 0, true);
  ASSERT_EQ(create(), GX_OK);
  ASSERT_NE(model()->validation_blocks, nullptr);
  split_on_x(3.5);
  ASSERT_EQ(score(), GX_OK);
  std::vector<std::u16string> names;
  for (const host::CsvCell& c : output_->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"y", u"id", u"n1", u"n2", u"_Node_", u"_Leaf_",
                                                u"P_yno", u"P_yyes", u"V_yno", u"V_yyes"}));
  std::size_t offset = 0;
  for (const host::CsvCell& c : output_->columns) {
    EXPECT_EQ(c.offset, offset);
    offset += (c.width + 7) / 8 * 8;
  }
  EXPECT_EQ(static_cast<std::size_t>(output_->row_width), offset);
  EXPECT_EQ(output_->columns[0].type, gx::COLUMN_TYPE_CHAR8);
  EXPECT_EQ(output_->columns[0].width, 8u);
  // The V_ cells: the leaves have no validation counts here.
  EXPECT_TRUE(gx::is_missing(output_->number(0, 8)));
}

// The column map cannot be taken on one worker: the end is still posted,
// nothing hangs, nothing is written.
TEST_F(ScoreTableTest, AWorkerWithoutItsColumnMap) {
  ready({5, 5, 5});
  host::faults().alloc.arm(1LL << 40);
  ASSERT_EQ(score(), GX_OK);
  const std::int64_t total = host::faults().alloc.calls();
  host::faults().alloc.disarm();
  output_->rows.clear();
  // The workers take their maps last: the first of them fails.
  host::faults().alloc.arm(total - 2);
  EXPECT_EQ(score(), GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  EXPECT_EQ(output_->opens, 2);
  EXPECT_EQ(output_->closes, 2);
  EXPECT_TRUE(output_->rows.empty());
}

// The calling thread's wait for rows fails: it frees the workers with the
// failure before it waits for them.
TEST_F(ScoreTableTest, TheCallingThreadsWaitFails) {
  ready({600, 20});
  const host::LiveCounts before = host::live_counts();
  host::faults().task_wait.arm(1, "main");
  const GxStatus s = score();
  host::faults().task_wait.disarm();
  EXPECT_EQ(s, GX_NO_OWNER);
  EXPECT_TRUE(output_->rows.empty());
  EXPECT_EQ(output_->closes, 1);
  EXPECT_EQ(scored_reads(1), 0);
  EXPECT_EQ(host::live_counts().blocks, before.blocks);
  EXPECT_EQ(score(), GX_OK);
  EXPECT_EQ(output_->rows.size(), 620u);
}

// The workers are aborted while rows are written: the end of the output is
// posted by an aborted task, the operation returns, and the next one runs.
TEST_F(ScoreTableTest, AbortedWorkersStillEndTheOutput) {
  ready({600, 20});
  EngineInstance* instance = engine_.instance;
  output_->on_write = [instance](std::int64_t write) {
    if (write != 1) return;
    std::vector<Task*> tasks;
    for (std::int32_t w = 0; w < instance->worker_count; ++w) {
      tasks.push_back(host::task_of(instance->workers[w].thread));
    }
    host::abort_tasks(tasks, 1);
  };
  EXPECT_EQ(score(), GX_TASK_ABORTED);
  output_->on_write = nullptr;
  EXPECT_EQ(output_->rows.size(), 256u);
  EXPECT_EQ(output_->closes, 1);
  output_->rows.clear();
  EXPECT_EQ(score(), GX_OK);
  EXPECT_EQ(output_->rows.size(), 620u);
}

// Every allocation, event and write made to fail in turn: the status comes
// back, nothing leaks, and an opened output is closed.
TEST_F(ScoreTableTest, SweepOfFailures) {
  ready({300, 7, 0});
  ASSERT_EQ(score(), GX_OK);  // the first call grows the phase log
  const host::LiveCounts before = host::live_counts();
  struct Point {
    const char* what;
    host::FaultPoint* point;
  };
  const Point points[] = {{"allocation", &host::faults().alloc},
                          {"event", &host::faults().event_create}};
  for (const Point& p : points) {
    for (std::int64_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << p.what << " " << n);
      const std::int32_t opens = output_->opens;
      const std::int32_t closes = output_->closes;
      p.point->arm(n);
      const GxStatus s = score();
      const bool tripped = p.point->calls() >= n;
      p.point->disarm();
      EXPECT_EQ(output_->opens - opens, output_->closes - closes);
      const host::LiveCounts after = host::live_counts();
      EXPECT_EQ(after.blocks, before.blocks);
      EXPECT_EQ(after.events, before.events);
      EXPECT_EQ(after.pools, before.pools);
      EXPECT_EQ(after.components, before.components);
      EXPECT_EQ(host::live_naming_jobs(), 0);
      if (!tripped) {
        EXPECT_EQ(s, GX_OK);
        break;
      }
      EXPECT_NE(s, GX_OK);
      ASSERT_LT(n, 10000);
    }
  }
  for (std::int64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    output_->fail_write(n, kWriteFailure);
    EXPECT_EQ(score(), kWriteFailure);
    EXPECT_EQ(host::live_counts().blocks, before.blocks);
  }
  output_->fail_write(0, GX_OK);
}

}  // namespace
}  // namespace score_test
