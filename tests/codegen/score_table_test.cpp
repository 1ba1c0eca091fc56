// The score operation on worker threads: batches in input order, the
// hand-over when the writer or the rows fail, the statuses of every step,
// and a sweep of failed allocations, events and writes after which nothing
// leaks or hangs and the output is closed.
#include <gtest/gtest.h>

#include <algorithm>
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

// A case's rows per worker, "300_10": its name and its printout.
std::string rows_text(const std::vector<std::int32_t>& rows) {
  std::string text;
  for (const std::int32_t r : rows) text += (text.empty() ? "" : "_") + std::to_string(r);
  return text;
}
void PrintTo(const BatchCase& c, std::ostream* os) { *os << "rows " << rows_text(c.rows); }

class Batches : public ScoreTableTest, public ::testing::WithParamInterface<BatchCase> {};

// Each worker's rows in the order delivered, worker 0's first; a batch
// never spans two workers. Worker 0 scores in its turn and hands over at
// most 256 rows a batch; a later worker hands the rows it scored ahead of
// its turn over in one batch.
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
                                           BatchCase{{10, 300, 257}, {10, 300, 257}},
                                           BatchCase{{2, 3, 1, 0, 4, 1, 1, 2}, {2, 3, 1, 4, 1, 1, 2}}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           return "Rows" + rows_text(info.param.rows);
                         });

// The workers score at once, each into its own ring, and hand their rows
// over in turns. Whatever the worker count and however the rows fall on
// batch and ring boundaries, the output is the rows of every worker in
// worker order, each row's cells as the tree gives them (worked out here
// from the split by hand). No batch spans two workers; worker 0's batches,
// and every later worker's after its first (the rows it scored ahead),
// hold at most 256 rows.
struct TurnsCase {
  std::vector<std::int32_t> rows;  // per worker
};
void PrintTo(const TurnsCase& c, std::ostream* os) { *os << "rows " << rows_text(c.rows); }

class Turns : public ScoreTableTest, public ::testing::WithParamInterface<TurnsCase> {};

// Whether the batches fall on the workers' rows as they should.
::testing::AssertionResult batches_fit(const std::vector<std::int64_t>& batches,
                                       const std::vector<std::int32_t>& rows) {
  std::size_t b = 0;
  for (std::size_t w = 0; w < rows.size(); ++w) {
    std::int64_t left = rows[w];
    for (bool first = true; left > 0; first = false, ++b) {
      if (b >= batches.size()) return ::testing::AssertionFailure() << "too few batches";
      const bool large = w > 0 && first;
      if (batches[b] > left || (!large && batches[b] > gx::kScoreRowsPerBatch)) {
        return ::testing::AssertionFailure() << "batch " << b << " of worker " << w << ": " << batches[b];
      }
      left -= batches[b];
    }
  }
  if (b != batches.size()) return ::testing::AssertionFailure() << "batches after the last row";
  return ::testing::AssertionSuccess();
}

TEST_P(Turns, EveryRowOnceInWorkerOrderWithItsCells) {
  const std::vector<std::int32_t>& rows = GetParam().rows;
  constexpr double kCut = 2500.5;
  ready(std::vector<std::int32_t>(rows.size(), 1), 0, kCut);
  engine_.source->clear_rows();
  std::fill(rows_made_.begin(), rows_made_.end(), 0);
  for (std::size_t w = 0; w < rows.size(); ++w) {
    for (std::int32_t r = 0; r < rows[w]; ++r) {
      RowSpec spec;
      spec.y = r % 3 == 0 ? 1 : 0;
      spec.x_missing = r % 7 == 3;
      spec.n2_missing = r % 5 == 1;
      add_row(static_cast<std::int32_t>(w), spec);
    }
  }
  ASSERT_EQ(score(), GX_OK);
  EXPECT_TRUE(batches_fit(output_->batch_sizes, rows));
  const auto column = [&](std::u16string_view name) {
    return static_cast<std::size_t>(output_->column(name));
  };
  std::size_t at = 0;
  for (std::size_t w = 0; w < rows.size(); ++w) {
    for (std::int32_t r = 0; r < rows[w]; ++r, ++at) {
      SCOPED_TRACE(::testing::Message() << "worker " << w << " row " << r);
      ASSERT_LT(at, output_->rows.size());
      const double id = 1000.0 * static_cast<double>(w) + r;
      // A missing x goes to the missing-value child, the lower one here.
      const bool lower = r % 7 == 3 || id < kCut;
      EXPECT_EQ(output_->text(at, 0), r % 3 == 0 ? "yes" : "no");
      EXPECT_EQ(output_->number(at, column(u"id")), id);
      EXPECT_EQ(output_->number(at, column(u"n1")), id + 0.25);
      if (r % 5 == 1) {
        EXPECT_TRUE(gx::is_missing(output_->number(at, column(u"n2"))));
      } else {
        EXPECT_EQ(output_->number(at, column(u"n2")), id + 0.5);
      }
      EXPECT_EQ(output_->number(at, column(u"_Node_")), lower ? 1.0 : 2.0);
      EXPECT_EQ(output_->number(at, column(u"_Leaf_")), lower ? 0.0 : 1.0);
      EXPECT_EQ(output_->number(at, column(u"P_yno")), lower ? 0.25 : 0.5);
      EXPECT_EQ(output_->number(at, column(u"P_yyes")), lower ? 0.75 : 0.5);
    }
  }
  EXPECT_EQ(output_->rows.size(), at);
  EXPECT_EQ(output_->closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Score, Turns,
    ::testing::Values(TurnsCase{{0}}, TurnsCase{{513}}, TurnsCase{{0, 0, 0}},
                      TurnsCase{{256, 0, 257}},
                      // Worker 2's ring holds a share of the rows: the rest
                      // goes round it in its turn.
                      TurnsCase{{0, 0, 2000}}, TurnsCase{{700, 3, 1}},
                      TurnsCase{{1, 255, 256, 257, 511, 512, 513, 0}},
                      TurnsCase{{300, 300, 300, 300, 300, 300, 300, 300}}),
    [](const ::testing::TestParamInfo<TurnsCase>& info) { return "Rows" + rows_text(info.param.rows); });

// A failure that a later worker meets while it scores ahead of its turn
// is told in its turn: the rows of the workers before it are written, then
// its own rows before the failure (with the row the data source delivered
// with its status); no row of a later worker is written.
struct AheadFailureCase {
  const char* what;
  std::int32_t worker;  // of 3, each with 40 rows
  std::int32_t row;
  bool no_branch;  // else the data source's status comes with the row
  std::int32_t rows_written_of_worker;
};

TEST_F(ScoreTableTest, AFailureMetAheadIsToldInItsTurn) {
  constexpr std::int32_t kSourceFailure = 0x2345;
  const AheadFailureCase cases[] = {
      {"no child, worker 1", 1, 9, true, 9},
      {"no child, worker 2", 2, 0, true, 0},
      {"a status, worker 1", 1, 9, false, 10},
      {"a status, worker 2's last row", 2, 39, false, 40},
  };
  for (const AheadFailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    make({0, 0, 0});
    for (std::int32_t w = 0; w < 3; ++w) {
      for (std::int32_t r = 0; r < 40; ++r) {
        const bool failing = w == c.worker && r == c.row;
        add_row(w, RowSpec{0, failing && c.no_branch ? 2 : r % 2, 0,
                           failing && !c.no_branch ? kSourceFailure : 0});
      }
    }
    ASSERT_EQ(create(), GX_OK);
    split_on_c({0, 1, 255});
    output_->rows.clear();
    EXPECT_EQ(score(), c.no_branch ? gx::ST_NO_BRANCH : static_cast<GxStatus>(kSourceFailure));
    std::vector<double> want;
    for (std::int32_t w = 0; w < c.worker; ++w) want = concat(want, ids_of(w, 0, 40));
    want = concat(want, ids_of(c.worker, 0, c.rows_written_of_worker));
    EXPECT_EQ(written_ids(), want);
    EXPECT_EQ(output_->closes, output_->opens);
    engine_.close();
  }
}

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
  std::int64_t rows_read;  // by worker 0
};
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << "write " << c.fail_at << " fails"; }

class WriteFailures : public ScoreTableTest,
                      public ::testing::WithParamInterface<WriteFailureCase> {};

// A failed write (the first, second, third and last of four) is the result
// and the instance's last status; a worker stops at its next hand-over
// (worker 0 scores on into its ring while a batch is written); the rows
// before stay written. Worker 1 has read all its rows ahead of its turn,
// and none of them is written after the failure.
TEST_P(WriteFailures, TheWritersStatusComesBack) {
  const WriteFailureCase& c = GetParam();
  ready({600, 50});
  output_->fail_write(c.fail_at, kWriteFailure);
  EXPECT_EQ(score(), kWriteFailure);
  EXPECT_EQ(engine_.instance->last_status, kWriteFailure);
  EXPECT_EQ(written_ids(), ids_of(0, 0, static_cast<std::int32_t>(c.rows_kept)));
  EXPECT_EQ(scored_reads(0), c.rows_read);
  EXPECT_EQ(scored_reads(1), 50);
  EXPECT_EQ(output_->closes, 1);
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  EXPECT_EQ(engine_.methods->fetch_messages(engine_.methods, &length, &text),
            kWriteFailure);
}

INSTANTIATE_TEST_SUITE_P(Score, WriteFailures,
                         ::testing::Values(WriteFailureCase{1, 0, 512}, WriteFailureCase{2, 256, 600},
                                           WriteFailureCase{3, 512, 600},
                                           WriteFailureCase{4, 600, 600}),
                         [](const ::testing::TestParamInfo<WriteFailureCase>& info) {
                           return "Write" + std::to_string(info.param.fail_at) + "Fails";
                         });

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
  EXPECT_EQ(scored_reads(1), 3);  // read ahead of its turn, never written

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
  EXPECT_EQ(scored_reads(1), 20);  // read ahead of its turn, never written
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
