// The result-table operation: finding the model, the table information, the
// keep lists, the transcoder, and what the caller's writer receives when a
// stage, the caller's writer itself or the instance pool fails.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/model.h"
#include "data/status_ids.h"
#include "frame/phase_log.h"
#include "host/host.h"
#include "platform/status_ids.h"
#include "tables/result_table.h"
#include "tables/status_ids.h"
#include "tables_fixture.h"

namespace tables_test {
namespace {

using Call = host::RecordingTableWriter::Call;
using Names = std::vector<std::u16string>;

// The status the caller's writer is told to fail with; the sweeps expect it back from the
// operation unchanged.
constexpr GxStatus kRefused = gx::ST_FAILED_ON_GRID;

class ResultTableTest : public TablesFixture {
 protected:
  // Entries in the instance's phase log. An unchanged count shows that a call was turned down
  // before the operation entered its phase.
  std::int32_t phases() const { return instance_->phase_count; }
  // Blocks now allocated in the instance pool, compared before and after a failing run to find
  // anything left behind.
  std::int64_t live_blocks() const { return host::pool_stats(instance_->pool).live_blocks; }
  // Exactly one close reached the caller, and it came last.
  void expect_one_close() const {
    ASSERT_FALSE(writer_.events().empty());
    EXPECT_EQ(writer_.count(Call::Close), 1);
    EXPECT_EQ(writer_.events().back().call, Call::Close);
  }
};

TEST_F(ResultTableTest, UnknownModelChangesNothing) {
  make_tables_instance();
  add_model();
  const std::int32_t before = phases();
  EXPECT_EQ(gx::output_result_table(methods_, model_->model_id + 7, 12, writer_.sink(), nullptr,
                                    nullptr),
            gx::ST_MODEL_NOT_FOUND);
  // The model is looked up before the phase begins, so an unknown id leaves neither a log entry
  // nor a close.
  EXPECT_EQ(phases(), before);
  EXPECT_TRUE(writer_.events().empty());
}

TEST_F(ResultTableTest, RefusedArgumentsReachNoWriter) {
  make_tables_instance();
  add_model();
  const std::int32_t before = phases();
  // A copy of the sink that lacks only its close call. It is refused at the start, since a run
  // that gets going has to end with a close.
  ResultSink without_close = *writer_.sink();
  without_close.close = nullptr;
  EXPECT_EQ(gx::output_result_table(methods_, model_->model_id, 12, &without_close, nullptr,
                                    nullptr),
            GX_NULL_ARGUMENT);
  EXPECT_EQ(gx::output_result_table(methods_, model_->model_id, 12, nullptr, nullptr, nullptr),
            GX_NULL_ARGUMENT);
  // Selectors count from 0 and this model has one tree, so 1 is the first index out of range.
  for (const std::int32_t selector : {1, 5}) {
    EXPECT_EQ(write_table(12, &selector), gx::ST_TREE_INDEX_RANGE);
    EXPECT_EQ(write_table(2, &selector), gx::ST_TREE_INDEX_RANGE);
  }
  EXPECT_EQ(phases(), before);
  // Refused arguments differ from a failing stage: here the writer is not even closed.
  EXPECT_TRUE(writer_.events().empty());
}

// The kernel reaches the operation through the slot of code 9.
TEST_F(ResultTableTest, TheMethodTableHoldsTheOperation) {
  make_tables_instance();
  add_model();
  ASSERT_NE(methods_->output_result_table, nullptr);
  const OutputResultTableOp op = methods_->output_result_table;
  ResultTableInfo info{};
  EXPECT_EQ(op(methods_, model_->model_id, 13, writer_.sink(), nullptr, &info), 0u);
  EXPECT_EQ(info.target_levels, 2);
  EXPECT_EQ(writer_.count(Call::Close), 1);
  // The same slot reports an unknown model too. The close count is checked before this call, so it
  // covers the successful run alone.
  EXPECT_EQ(op(methods_, model_->model_id + 1, 13, writer_.sink(), nullptr, nullptr),
            gx::ST_MODEL_NOT_FOUND);
}

TEST_F(ResultTableTest, TheOperationIsAPhase) {
  make_tables_instance();
  add_model();
  const std::int32_t before = phases();
  ASSERT_EQ(write_table(13), 0u);
  // One entry marks the start of the phase and a second the return to idle, so a finished run adds
  // exactly two.
  ASSERT_EQ(phases(), before + 2);
  EXPECT_EQ(static_cast<GxStatus>(instance_->phase_log[before].phase_id), gx::PHASE_RESULT_TABLES);
  EXPECT_EQ(static_cast<GxStatus>(instance_->phase_log[before + 1].phase_id), gx::PHASE_IDLE);
}

TEST_F(ResultTableTest, TableInformation) {
  make_tables_instance();
  ModelSpec spec;
  spec.trees = 3;
  spec.test = true;
  // Two trees of a single leaf come before a real one, so a depth of 1 can only be reported if
  // tree 2, the chosen one, was looked at.
  spec.tree_leaves = {{{{1, 1}}}, {{{1, 1}}}, standard_leaves(2, false, true)};
  add_model(spec);
  model_->chosen_tree = 2;
  // The selector -1 stands for the model's chosen tree.
  const std::int32_t chosen = -1;
  ResultTableInfo info;
  // Filling the structure with a pattern shows which fields the operation writes: a field it
  // leaves alone still reads 0x4d4d4d4d, as reserved0 does.
  std::memset(&info, 0x4d, sizeof info);
  ASSERT_EQ(write_table(13, &chosen, &info), 0u);
  EXPECT_EQ(info.reserved0, 0x4d4d4d4d);
  EXPECT_EQ(info.tree_count, 3);
  EXPECT_EQ(info.chosen_tree, 2);
  EXPECT_EQ(info.chosen_criterion, 1);
  EXPECT_EQ(info.target_levels, 2);
  EXPECT_EQ(info.has_validation, 0);
  EXPECT_EQ(info.has_test, 1);
  EXPECT_EQ(info.chosen_depth, 1);
  // With no selector, or with the one for all trees, the tree count, chosen tree and chosen
  // criterion are left as the caller had them, while the target levels and the depth are still
  // filled in.
  for (const std::int32_t* selector : {static_cast<const std::int32_t*>(nullptr),
                                       static_cast<const std::int32_t*>(&TREE_SELECT_ALL)}) {
    std::memset(&info, 0x4d, sizeof info);
    ASSERT_EQ(write_table(13, selector, &info), 0u);
    EXPECT_EQ(info.tree_count, 0x4d4d4d4d);
    EXPECT_EQ(info.chosen_tree, 0x4d4d4d4d);
    EXPECT_EQ(info.chosen_criterion, 0x4d4d4d4d);
    EXPECT_EQ(info.target_levels, 2);
    EXPECT_EQ(info.chosen_depth, 1);
  }
}

TEST_F(ResultTableTest, KeepListOfTheModelInformation) {
  make_tables_instance();
  add_model();
  ASSERT_EQ(write_table(12), 0u);
  EXPECT_EQ(writer_.last().column_names(), (Names{u"Description", u"TextValue"}));
  EXPECT_EQ(writer_.last().columns[1].index, 1);
  writer_.clear();
  // Option bit 7 turns off the dropping of NumericValue, so the same table now has three columns.
  instance_->params.options |= 1u << 7;
  ASSERT_EQ(write_table(12), 0u);
  EXPECT_EQ(writer_.last().column_names(), (Names{u"Description", u"TextValue", u"NumericValue"}));
}

// A table that is never defined still closes the caller's writer, once,
// with table id 0.
TEST_F(ResultTableTest, UndefinedTablesCloseWithTableIdZero) {
  make_tables_instance();
  add_model();
  // The stage fails before it defines a table, yet the caller still gets its close, as the only
  // event.
  EXPECT_EQ(write_table(27), gx::ST_NO_STORED_CONFUSION);
  ASSERT_EQ(writer_.events().size(), 1u);
  EXPECT_EQ(writer_.events()[0].call, Call::Close);
  EXPECT_EQ(writer_.events()[0].table_id, 0);

  // Ids outside 0 to 27 go to the table builder, which writes them as the
  // node table with short names.
  writer_.clear();
  EXPECT_EQ(write_table(99), 0u);
  ASSERT_EQ(writer_.tables().size(), 1u);
  EXPECT_EQ(writer_.last().table_id, 99);
  EXPECT_EQ(writer_.last().columns[1].name, u"N");
  EXPECT_EQ(writer_.count(Call::Close), 1);

  writer_.clear();
  EXPECT_EQ(write_table(19), gx::ST_NO_CV_SUMMARY);
  ASSERT_EQ(writer_.events().size(), 1u);
  EXPECT_EQ(writer_.events()[0].table_id, 0);

  writer_.clear();
  EXPECT_EQ(write_table(3), 0u) << "a sequence the model does not keep is an empty answer";
  ASSERT_EQ(writer_.events().size(), 1u);
  EXPECT_EQ(writer_.events()[0].call, Call::Close);

  // Without a transcoder and without a service to make one.
  writer_.clear();
  // The fixture's transcoder is set aside so that the operation finds none and has to ask for one.
  Transcoder* kept = instance_->locale;
  instance_->locale = nullptr;
  host::set_nls_enabled(false);
  EXPECT_EQ(write_table(12), gx::ST_NO_LOCALE_SERVICES);
  // Turned on again before the ASSERT below, because a failing ASSERT leaves the test at once and
  // the switch would stay off.
  host::set_nls_enabled(true);
  ASSERT_EQ(writer_.events().size(), 1u);
  EXPECT_EQ(writer_.events()[0].table_id, 0);
  // The next call makes one and keeps it.
  writer_.clear();
  EXPECT_EQ(write_table(12), 0u);
  EXPECT_NE(instance_->locale, nullptr);
  // The transcoder made by the last call is released here before the fixture's own takes its place
  // again; otherwise the new one would be lost.
  instance_->locale->release(instance_->locale);
  instance_->locale = kept;
}

// The sweeps: the caller's writer failing at its Nth call, and the instance
// pool failing at its Nth allocation, for every N of a table. Every outcome
// is one close, the failing status, rows that are a prefix of the table's,
// and no block left behind.
class SweepTest : public ResultTableTest {
 protected:
  // What an undisturbed run used and produced: the two counts bound the sweeps' loops, and the
  // table is a copy, so it outlives the clearing of the writer.
  struct Clean {
    std::int64_t calls;
    std::int64_t allocations;
    host::RecordedTable table;
  };
  Clean clean_run(std::int32_t table_id) {
    writer_.clear();
    // The pool's allocation count is a running total, so the run's own share is the difference.
    const std::int64_t before = host::pool_stats(instance_->pool).allocations;
    EXPECT_EQ(write_table(table_id), 0u);
    Clean c{writer_.calls(), host::pool_stats(instance_->pool).allocations - before,
            writer_.last()};
    expect_one_close();
    return c;
  }
  // Every delivered row equals the clean table's row of the same place in
  // its number cells and in the leading units of its text cells.
  void expect_prefix(const host::RecordedTable& clean) const {
    // A failure before or at the definition leaves no table, and no rows is a valid prefix.
    if (writer_.tables().empty()) return;
    const host::RecordedTable& got = writer_.last();
    // This has to stop the check, since the loop below indexes the clean table by the delivered
    // row numbers.
    ASSERT_LE(got.rows.size(), clean.rows.size());
    for (std::size_t r = 0; r < got.rows.size(); ++r) {
      for (std::int32_t k = 0; k < static_cast<std::int32_t>(got.columns.size()); ++k) {
        if (got.columns[static_cast<std::size_t>(k)].type == gx::COLUMN_TYPE_DOUBLE) {
          const double a = got.number(r, k);
          const double b = clean.number(r, k);
          // The bits are compared, not the values: a missing value that is a NaN would never equal
          // itself.
          EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "row " << r << " column " << k;
        } else {
          EXPECT_EQ(got.text(r, k), clean.text(r, k));
        }
      }
    }
  }
  // The caller's writer failing at each of its calls; `unchanged` checks
  // that nothing stayed allocated.
  void writer_failures(std::int32_t table_id, const Clean& clean,
                       const std::function<void()>& unchanged) {
    // Calls count from 1. A clean run ends with its close, so the last round makes the close
    // itself fail, and even then it must be called just once.
    for (std::int64_t n = 1; n <= clean.calls; ++n) {
      SCOPED_TRACE(n);
      writer_.clear();
      writer_.fail_at(n, kRefused);
      EXPECT_EQ(write_table(table_id), kRefused);
      // Disarms the writer before the checks, so no failure is pending when the next round starts.
      writer_.fail_at(0, 0);
      expect_one_close();
      expect_prefix(clean.table);
      unchanged();
    }
  }
  void sweep(std::int32_t table_id) {
    SCOPED_TRACE(table_id);
    const Clean clean = clean_run(table_id);
    ASSERT_GT(clean.calls, 2);
    // Taken after the clean run, so anything that run left in the instance for later calls is part
    // of the baseline and not counted as a leak.
    const std::int64_t blocks = live_blocks();
    writer_failures(table_id, clean, [&] { EXPECT_EQ(live_blocks(), blocks); });
    // One round more than the clean run's allocations, to include a run in which the fault is
    // armed but not reached.
    for (std::int64_t n = 1; n <= clean.allocations + 1; ++n) {
      SCOPED_TRACE(n);
      writer_.clear();
      host::faults().alloc.arm(n, "wrkPool");
      const GxStatus status = write_table(table_id);
      // Read before the reset below, while the counter still belongs to this run. With n = 5 and
      // only 4 allocations the fault never fired, and the run must succeed.
      const bool tripped = host::faults().alloc.calls() >= n;
      host::reset_faults();
      EXPECT_EQ(status, tripped ? GX_OUT_OF_MEMORY : 0u);
      expect_one_close();
      expect_prefix(clean.table);
      EXPECT_EQ(live_blocks(), blocks);
    }
  }
};

// The tables of the tree writers take their memory from the first tree's
// pool: the same sweep of the caller's writer, then that pool failing at
// each of its allocations.
class TreeTableSweepTest : public SweepTest {
 protected:
  // Counts allocations in the first tree's pool around a clean run, then fails each of them in
  // turn. Both that pool and the instance pool must return to their earlier number of blocks.
  void sweep_tree_pool(std::int32_t table_id) {
    SCOPED_TRACE(table_id);
    MemoryPool* pool = model_->trees[0]->pool;
    const std::int64_t before = host::pool_stats(pool).allocations;
    const Clean clean = clean_run(table_id);
    const std::int64_t allocations = host::pool_stats(pool).allocations - before;
    // Without this a table that never used the tree pool would pass with an empty loop.
    ASSERT_GT(allocations, 0);
    const std::int64_t blocks = host::pool_stats(pool).live_blocks;
    const std::int64_t instance_blocks = live_blocks();
    const auto unchanged = [&] {
      EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
      EXPECT_EQ(live_blocks(), instance_blocks);
    };
    writer_failures(table_id, clean, unchanged);
    // Stops at the last counted allocation, unlike sweep, so every round must hit its fault and
    // end out of memory.
    for (std::int64_t n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(n);
      writer_.clear();
      host::faults().alloc.arm(n, "regtree pool");
      const GxStatus status = write_table(table_id);
      host::reset_faults();
      EXPECT_EQ(status, GX_OUT_OF_MEMORY);
      expect_one_close();
      expect_prefix(clean.table);
      unchanged();
    }
  }
};

TEST_F(TreeTableSweepTest, LongNodeTable) {
  make_tables_instance();
  ModelSpec spec;
  spec.validation = true;
  add_model(spec);
  sweep_tree_pool(11);
  // This table is swept against the instance pool as well, which covers the memory the operation
  // takes outside the tree writer.
  sweep(11);
}

TEST_F(TreeTableSweepTest, MergedConfusionTable) {
  make_tables_instance();
  ModelSpec spec;
  spec.validation = true;
  spec.test = true;
  add_model(spec);
  sweep_tree_pool(25);
}

TEST_F(TreeTableSweepTest, ImportanceTable) {
  make_tables_instance();
  ModelSpec spec;
  spec.validation = true;
  add_model(spec);
  sweep_tree_pool(4);
}

TEST_F(TreeTableSweepTest, PathTable) {
  make_tables_instance();
  ModelSpec spec;
  spec.validation = true;
  add_model(spec);
  // Mode 1 writes a path for every node, giving the longest table to interrupt; mode 0 would send
  // nothing to sweep.
  model_->table_parameters[gx::TABLE_PARAM_PATH_MODE] = 1;
  sweep_tree_pool(15);
}

TEST_F(SweepTest, ModelInformation) {
  make_tables_instance();
  ModelSpec spec;
  spec.trees = 2;
  add_model(spec);
  model_->event_level = 1;
  sweep(12);
}

TEST_F(SweepTest, GrowthHistory) {
  make_tables_instance();
  add_model();
  model_->growth_history.values = pool_array<double>(4 * 3);
  model_->growth_history.row_count = 3;
  // Twelve different values for 3 rows of 4, so a row delivered in the wrong place would differ
  // from the clean table.
  for (std::int32_t k = 0; k < 12; ++k) model_->growth_history.values[k] = k;
  sweep(5);
}

TEST_F(SweepTest, RowDump) {
  make_tables_instance();
  load_model(true);
  sweep(24);
}

// Every table of these writers is written for an interval-target model.
TEST_F(ResultTableTest, IntervalTargetModelsHaveEveryTable) {
  make_tables_instance(true);
  ModelSpec spec;
  // A level count of -1 gives the model an interval target.
  spec.levels = -1;
  spec.validation = true;
  spec.metrics = 0x8027;  // Iteration, TreeNum, NumLeaves, ASE, FinalSubtree
  add_model(spec);
  model_->params.assessment_measure = 5;
  for (gx::SubtreeSequenceTable* t :
       {&model_->growth_history, &model_->prune_sequence, &model_->summary_sequence}) {
    t->values = pool_array<double>(3 * 5);
    t->row_count = 1;
  }
  model_->cv_fold_count = 2;
  model_->cv_summary = pool_array<double>(31);
  model_->search_count = 1;
  model_->search_row_counts = pool_array<std::int32_t>(1);
  // Must agree with the array set below: two rows of 31 numbers each, 62 in all.
  model_->search_row_counts[0] = 2;
  model_->prune_value_rows = pool_array<double*>(1);
  model_->prune_value_rows[0] = pool_array<double>(2 * 31);
  for (const std::int32_t id : {2, 3, 5, 6, 8, 12, 13, 14, 17, 18, 19, 26}) {
    writer_.clear();
    EXPECT_EQ(write_table(id), 0u) << id;
    ASSERT_EQ(writer_.tables().size(), 1u) << id;
    EXPECT_FALSE(writer_.last().rows.empty()) << id;
    EXPECT_NE(writer_.last().pair(u"_kvp_target_var_"), nullptr) << id;
  }
  const auto steps = model_->prune_value_rows;
  instance_->pool->free(instance_->pool, steps[0]);
  // steps is a copy of the model's pointer, so this clears the model's own slot and leaves it no
  // pointer to the freed row.
  steps[0] = nullptr;
}

// Writing every table of a model with every metric, holdout roles, trees
// grown together and cross-validation results looks up no id that the
// catalogue lacks.
TEST_F(ResultTableTest, EveryTableFindsItsTextsInTheCatalogue) {
  for (const bool interval : {false, true}) {
    SCOPED_TRACE(interval);
    // The second round needs an instance with another target kind, so the one from the first round
    // is destroyed before its replacement is made.
    if (methods_ != nullptr) methods_->destroy_engine_instance(&methods_);
    make_tables_instance(interval, 0, {"no", "yes"});
    ModelSpec spec;
    spec.levels = interval ? -1 : 2;
    spec.validation = true;
    spec.test = true;
    spec.trees = 2;
    // The class mask sets bits 0 to 21. The interval mask has 15 of them, leaving out bits 3, 4,
    // 6, 7 and 19 to 21.
    spec.metrics = interval ? 0x7ff27u : 0x3fffffu;
    add_model(spec);
    model_->params.assessment_measure = interval ? 5 : 2;
    model_->params.search_method = 1;
    model_->params.max_depth = 3;
    model_->params.leaf_limit = 9;
    model_->event_level = 1;
    model_->prune_thresholds = pool_array<double>(2);
    // Sized from the column count the built model reports, so it follows the metrics mask: 10
    // columns would give 60 numbers.
    const std::int64_t block = 3 * static_cast<std::int64_t>(model_->metric_columns) * 2;
    for (gx::SubtreeSequenceTable* t :
         {&model_->growth_history, &model_->prune_sequence, &model_->summary_sequence}) {
      t->values = pool_array<double>(block);
      t->row_count = 1;
    }
    model_->cv_fold_count = 3;
    model_->search_count = 1;
    model_->search_row_counts = pool_array<std::int32_t>(1);
    model_->search_row_counts[0] = 1;
    model_->prune_value_rows = pool_array<double*>(1);
    auto** steps = model_->prune_value_rows;
    steps[0] = pool_array<double>(34);
    // A path mode of 0 would make table 15 succeed without output, and its texts would not be
    // looked up.
    model_->table_parameters[gx::TABLE_PARAM_PATH_MODE] = 1;
    for (const std::int32_t id : {0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 24, 26}) {
      EXPECT_EQ(write_table(id), 0u) << id;
    }
    // The ROC and confusion tables need a class target; in the interval round their refusal is the
    // expected result.
    EXPECT_EQ(write_table(20), interval ? gx::GX_ROC_NEEDS_CLASS : 0u);
    for (const std::int32_t id : {21, 22, 23, 25}) {
      EXPECT_EQ(write_table(id), interval ? gx::GX_CONFUSION_NEEDS_CLASS : 0u) << id;
    }
    // Set only now, so table 8 is written both without and with a cross-validation summary. Table
    // 19 fails without one, so it is asked for only here.
    model_->cv_summary = pool_array<double>(34);
    for (const std::int32_t id : {8, 19}) EXPECT_EQ(write_table(id), 0u) << id;
    instance_->pool->free(instance_->pool, steps[0]);
    steps[0] = nullptr;
  }
  EXPECT_TRUE(host::catalogue_misses().empty());
  // Names each missing id in hexadecimal, which the check above does not do; with no misses the
  // loop adds nothing.
  for (const GxStatus id : host::catalogue_misses()) ADD_FAILURE() << std::hex << id;
}

}  // namespace
}  // namespace tables_test
