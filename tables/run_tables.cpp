/*
 * Turns data already held by the instance and the model into result tables on a sink: phase times,
 * cross-validation steps, packed rows and observation counts. Each writer follows the same path
 * through a TableLayout: reserve the columns, give them type, name and label, finish and define
 * the table, then clear, fill and send one row at a time and close. The cross-validation tables
 * and the dump use a class each, whose methods share the layout; timings and counts do the work in
 * one function with small lambdas. The timing writer also changes phase ids in the instance's log.
 */
#include "tables/run_tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <string_view>

#include "data/row_block.h"
#include "frame/phase_log.h"
#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"
#include "tables/model_view.h"
#include "tables/pool_memory.h"
#include "tables/status_ids.h"
#include "tables/table_layout.h"

namespace gx {
namespace {

// Reached only after the last row was written without an error; an earlier failure returns its
// status before this call.
GxStatus close_table(const ResultSink* sink, std::int32_t table_id) {
  return sink->close(table_id, sink->close_context);
}

// ---- table 14: timings ----

constexpr std::int32_t kTimingTable = 14;
// A total below this counts as no time at all, which keeps the relative times from being divided
// by zero and makes them 0.
constexpr double kNoTime = 1e-7;
// Half of the 32 given to set_text_column for the same column; the count table keeps that ratio
// with 64 and 128, so the two numbers change together.
constexpr std::int64_t kTaskUnits = 16;

// The array in the header is the one place to extend: an id added there keeps its own timing row,
// and the id itself serves as the message id of the Task text.
bool shown_phase(GxStatus id) {
  return std::find(std::begin(kResultPhaseIds), std::end(kResultPhaseIds), id) !=
         std::end(kResultPhaseIds);
}

// The log keeps ids in the wide form that gx_status_wide produces; the cast narrows one back to
// the status used for the lookup and for the message.
GxStatus phase_of(const PhaseEntry& entry) { return static_cast<GxStatus>(entry.phase_id); }

// ---- tables 17 to 19: cross-validation ----

struct FixedColumn {
  std::u16string_view name;
  // Message id of the label; for the per-fold columns the message also takes the fold number as an
  // argument.
  GxStatus label;
};

// The order is that of the values in a stored cross-validation row: CvWriter::write copies by
// position, so an entry moved here would put numbers under the wrong heading. kCvFixed,
// kSummarySkipped, kLeavesAt and kAseAt are sizes or positions in this array and have to follow
// any change.
constexpr FixedColumn kCvColumns[25] = {
    {u"AdjType", 0x867fda3cu},      {u"Selected", 0x867fda3du},    {u"Step", 0x867fda3eu},
    {u"PruningParameter", 0x867fda3fu}, {u"NLeaves", 0x867fda43u}, {u"NLeavesMedian", 0x867fda44u},
    {u"NLeavesStdErr", 0x867fda4fu}, {u"NLeavesUB", 0x867fda50u},  {u"NLeavesLB", 0x867fda51u},
    {u"NLeavesMax", 0x867fda45u},   {u"NLeavesMin", 0x867fda46u},  {u"ASEAverage", 0x867fda40u},
    {u"ASEMedian", 0x867fda47u},    {u"ASEStdErr", 0x867fda52u},   {u"ASEUB", 0x867fda53u},
    {u"ASELB", 0x867fda54u},        {u"ASEMax", 0x867fda48u},      {u"ASEMin", 0x867fda49u},
    {u"MiscAverage", 0x867fda4au},  {u"MiscMedian", 0x867fda4cu},  {u"MiscStdErr", 0x867fda55u},
    {u"MiscUB", 0x867fda56u},       {u"MiscLB", 0x867fda57u},      {u"MiscMax", 0x867fda4du},
    {u"MiscMin", 0x867fda4eu},
};
// Repeated for each fold after the fixed columns. These three entries are the 3 in row_width() and
// in the column count of define(); fold f starts at value 25 + 3 * (f - 1), so fold 2 begins at
// 28.
constexpr FixedColumn kFoldColumns[3] = {
    {u"NumLeaves", 0x867fda42u}, {u"AvgSqErr", 0x867fda41u}, {u"MiscRate", 0x867fda4bu}};
constexpr std::int32_t kCvFixed = 25;
constexpr std::int32_t kSummarySkipped = 4;  // the summary has no AdjType .. PruningParameter
// Index of NLeaves, the value best_per_leaf_count groups by.
constexpr std::int32_t kLeavesAt = 4;
// Index of ASEAverage, the value that decides which row of a group is kept.
constexpr std::int32_t kAseAt = 11;

// The leaf count of a result row as a whole number; a value without one
// (missing, infinite) stands for itself.
double leaf_key(double leaves) { return std::isfinite(leaves) ? std::trunc(leaves) : leaves; }

bool same_key(double a, double b) {
  return a == b || (std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b));
}

// Writes one of the three cross-validation tables. The constructor fixes the fold count and the
// skipped columns, and define() and write() both follow them, so headings and values stay in step.
// With 5 folds a stored row has 25 + 15 = 40 values, of which the summary shows 36.
class CvWriter {
 public:
  // A negative fold count becomes 0, so a row is never narrower than the 25 fixed values. The
  // model is held by reference and the sink by pointer; both must outlive the writer.
  CvWriter(EngineInstance* instance, ModelContext& model, std::int32_t table_id,
           const ResultSink* sink)
      : instance_(instance),
        model_(model),
        table_id_(table_id),
        sink_(sink),
        layout_(instance->pool),
        folds_(std::max(model.cv_fold_count, 0)),
        skipped_(table_id == TABLE_CV_SUMMARY ? kSummarySkipped : 0) {}

  GxStatus run() {
    // Both source checks come before define(), so a model without the data gets a status back and
    // the sink sees no table.
    if (table_id_ == TABLE_CV_SUMMARY && model_.cv_summary == nullptr) return ST_NO_CV_SUMMARY;
    if (table_id_ != TABLE_CV_SUMMARY && model_.prune_value_rows == nullptr) return ST_NO_CV_STEPS;
    if (const GxStatus s = define(); s != GX_OK) return s;
    GxStatus s = GX_OK;
    if (table_id_ == TABLE_CV_SUMMARY) {
      s = write(model_.cv_summary);
    } else {
      const double* const* blocks = model_.prune_value_rows;
      // A failed write ends the loop through its condition, and the status is returned ahead of
      // the close.
      for (std::int32_t b = 0; s == GX_OK && b < model_.search_count; ++b) {
        const std::int32_t rows =
            model_.search_row_counts != nullptr ? model_.search_row_counts[b] : 0;
        // A search without rows or without a block adds nothing. If search_row_counts is null this
        // holds for each search, and the table is closed with columns but no rows.
        if (rows <= 0 || blocks[b] == nullptr) continue;
        s = table_id_ == TABLE_CV_RESULTS ? every_row(blocks[b], rows) : best_per_leaf_count(blocks[b], rows);
      }
    }
    if (s != GX_OK) return s;
    return close_table(sink_, table_id_);
  }

 private:
  // Distance between two rows of a block, counted in doubles. It does not depend on the table, as
  // skipped columns are still stored. The 64-bit type also makes products such as i * row_width()
  // 64-bit.
  std::int64_t row_width() const { return kCvFixed + 3 * static_cast<std::int64_t>(folds_); }

  GxStatus define() {
    void* context = message_context(instance_);
    const std::int32_t fixed = kCvFixed - skipped_;
    if (const GxStatus s = layout_.reserve(fixed + 3 * folds_); s != GX_OK) return s;
    std::int32_t k = 0;
    // c is the place in the stored row and k the place in the table. In the summary c starts at 4
    // while k starts at 0, so its first column is NLeaves; write() applies the same shift when it
    // reads.
    for (std::int32_t c = skipped_; c < kCvFixed; ++c, ++k) {
      layout_.set_number_column(k);
      layout_.append_name(k, kCvColumns[c].name);
      layout_.append_label_message(k, context, kCvColumns[c].label);
    }
    // Folds count from 1 in names and labels, so fold 2 gives NumLeaves2, AvgSqErr2 and MiscRate2.
    // k runs on from the fixed columns.
    for (std::int32_t fold = 1; fold <= folds_; ++fold) {
      for (const FixedColumn& column : kFoldColumns) {
        layout_.set_number_column(k);
        layout_.append_name(k, column.name);
        layout_.append_name_integer(k, fold);
        layout_.append_label_message(k, context, column.label, fold);
        ++k;
      }
    }
    if (const GxStatus s = layout_.finish(); s != GX_OK) return s;
    return layout_.define(sink_, table_id_);
  }

  // Expects a pointer to a full-width row, also for the summary: column k takes row[4 + k] there
  // and row[k] in the other two tables.
  GxStatus write(const double* row) {
    layout_.clear_row();
    for (std::int32_t k = 0; k < layout_.column_count(); ++k) {
      layout_.put_number(k, row[skipped_ + k]);
    }
    return layout_.write_row(sink_, table_id_);
  }

  GxStatus every_row(const double* block, std::int32_t rows) {
    for (std::int32_t i = 0; i < rows; ++i) {
      if (const GxStatus s = write(block + i * row_width()); s != GX_OK) return s;
    }
    return GX_OK;
  }

  // One row per run of rows with the same leaf count: the least average
  // squared error, the later row on a tie.
  GxStatus best_per_leaf_count(const double* block, std::int32_t rows) {
    std::int32_t i = 0;
    // Nothing is sorted here, so only adjacent rows with equal leaf counts form a group: counts 7,
    // 7, 5, 7 give three groups and three output rows. If the first two rows have errors 0.30 and
    // 0.30, the second is kept, because <= lets the later equal one win.
    while (i < rows) {
      const double key = leaf_key(block[i * row_width() + kLeavesAt]);
      std::int32_t best = i;
      std::int32_t j = i + 1;
      for (; j < rows && same_key(leaf_key(block[j * row_width() + kLeavesAt]), key); ++j) {
        if (block[j * row_width() + kAseAt] <= block[best * row_width() + kAseAt]) best = j;
      }
      if (const GxStatus s = write(block + best * row_width()); s != GX_OK) return s;
      // j stopped at the first row of the next group, or at the end, so no row is looked at as
      // part of two groups and i moves on by at least 1.
      i = j;
    }
    return GX_OK;
  }

  EngineInstance* instance_;
  ModelContext& model_;
  std::int32_t table_id_;
  const ResultSink* sink_;
  TableLayout layout_;
  std::int32_t folds_;
  std::int32_t skipped_;
};

// ---- table 24: the row dump ----

constexpr std::int32_t kDumpTable = 24;

// Labels here are literal text and not message ids, so the dump's headings do not need the message
// context.
struct DumpColumn {
  std::u16string_view name;
  std::u16string_view label;
};

// Must keep the order of DumpCell: define() puts entry k into column k, and dump_chain() fills
// that column through the enumerator.
constexpr DumpColumn kDumpColumns[] = {
    {u"_NodeNum_", u"Node Number"},
    {u"_ThreadNum_", u"Thread Number"},
    {u"_BlockNum_", u"Block Number"},
    {u"_Target_", u"Target value/number"},
    {u"_NTrees_", u"Number of Trees"},
    {u"_Leaf0_", u"Leaf Assignment for tree 0"},
    {u"_Weight_", u"Weight of the observation"},
    {u"_Partition_", u"Partition"},
    {u"_Fold_", u"Fold assignment"},
    {u"_LastFold_", u"Previous fold assignment"},
    {u"_HaveMissing_", u"Contains a missing in the xvars"},
};
enum DumpCell : std::int32_t {
  DUMP_NODE,
  DUMP_THREAD,
  DUMP_BLOCK,
  DUMP_TARGET,
  DUMP_TREES,
  DUMP_LEAF0,
  DUMP_WEIGHT,
  DUMP_PARTITION,
  DUMP_FOLD,
  DUMP_LAST_FOLD,
  DUMP_HAVE_MISSING,
  // Equals the number of entries in kDumpColumns, 11, so input i is written to column 11 + i, the
  // one define() names for it.
  DUMP_FIRST_INPUT,
};

// Indexed by storage code; the name appears after T= in the label of an input column.
constexpr std::u16string_view kStorageNames[kStorageCodeCount] = {
    u"FT_DBL", u"FT_UINT", u"FT_USHOORT", u"FT_UCHAR", u"FT_MBIT", u"FT_TBIT", u"FT_QBIT", u"FT_BIT"};

// Writes the dump by walking workers, then data roles, then chains, and each chain's blocks from
// its head. The column set depends on the model, so define() and dump_chain() both take the number
// of inputs from inputs().
class DumpWriter {
 public:
  DumpWriter(EngineInstance* instance, ModelContext& model, const ResultSink* sink)
      : instance_(instance), model_(model), sink_(sink), layout_(instance->pool) {}

  GxStatus run() {
    if (const GxStatus s = define(); s != GX_OK) return s;
    // The position in this array becomes the _Partition_ value: 0 for training, 1 for validation,
    // 2 for test.
    RowBlock*** roles[3] = {model_.training_blocks, model_.validation_blocks, model_.test_blocks};
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      for (std::int32_t r = 0; r < 3; ++r) {
        // A role may be absent from the model or from a single worker; either way its chains are
        // skipped.
        if (roles[r] == nullptr || roles[r][w] == nullptr) continue;
        for (std::int32_t chain = 0; chain < model_.chains_per_worker; ++chain) {
          const GxStatus s = dump_chain(roles[r][w][chain], w, r, chain);
          if (s != GX_OK) return s;
        }
      }
    }
    return close_table(sink_, kDumpTable);
  }

 private:
  std::int32_t inputs() const { return std::max(model_.params.input_count, 0); }

  GxStatus define() {
    const std::int32_t fixed = static_cast<std::int32_t>(std::size(kDumpColumns));
    if (const GxStatus s = layout_.reserve(fixed + inputs()); s != GX_OK) return s;
    for (std::int32_t k = 0; k < fixed; ++k) {
      layout_.set_number_column(k);
      layout_.append_name(k, kDumpColumns[k].name);
      layout_.append_label(k, kDumpColumns[k].label);
    }
    for (std::int32_t i = 0; i < inputs(); ++i) {
      const std::int32_t k = fixed + i;
      layout_.set_number_column(k);
      // An input without a node still gets its column, with a label but no name, so the columns
      // after it keep their places.
      const VariableNode* input = model_.input_nodes != nullptr ? model_.input_nodes[i] : nullptr;
      if (input != nullptr) {
        layout_.append_name(k, std::u16string_view(input->name,
                                                   static_cast<std::size_t>(input->name_length)));
      }
      label_input(k, i);
    }
    if (const GxStatus s = layout_.finish(); s != GX_OK) return s;
    return layout_.define(sink_, kDumpTable);
  }

  void label_input(std::int32_t k, std::int32_t i) {
    const std::uint32_t code = model_.input_storage[i];
    // Without a level array this is -1 and prints as 0, just as for an interval input. An entry of
    // 5 prints as 4.
    const std::int32_t levels = model_.input_levels != nullptr ? model_.input_levels[i] : -1;
    // Each input has four stored statistics and the label uses the first two, so input 3 reads
    // entries 12 and 13.
    const double* stats = model_.input_stats + 4 * static_cast<std::int64_t>(i);
    layout_.append_label(k, u"N=");
    layout_.append_label_integer(k, i);
    layout_.append_label(k, u" T=");
    // A code outside the known range leaves the text after T= empty, since it would index past the
    // end of kStorageNames.
    if (code < kStorageCodeCount) layout_.append_label(k, kStorageNames[code]);
    layout_.append_label(k, u" N=");
    layout_.append_label_integer(k, i);
    layout_.append_label(k, u" Levs=");
    // A class input's entry counts its levels and one more; an interval
    // input's is -1.
    layout_.append_label_integer(k, levels > 0 ? levels - 1 : 0);
    layout_.append_label(k, u" m=");
    layout_.append_label_number(k, stats[0]);
    layout_.append_label(k, u" M=");
    layout_.append_label_number(k, stats[1]);
  }

  // The held pointer need not be the head of its chain, so the walk goes back over prev first. A
  // null chain stays null, and dump_chain() then writes nothing.
  static RowBlock* first_block(RowBlock* block) {
    while (block != nullptr && block->prev != nullptr) block = block->prev;
    return block;
  }

  GxStatus dump_chain(RowBlock* held, std::int32_t worker, std::int32_t role,
                      std::int32_t chain) {
    // Block numbers count from the head and start again at 0 in each chain.
    std::int32_t number = 0;
    for (RowBlock* b = first_block(held); b != nullptr; b = b->next, ++number) {
      for (std::int32_t r = 0; r < b->row_count; ++r) {
        layout_.clear_row();
        layout_.put_number(DUMP_NODE, instance_->params.grid_rank);
        layout_.put_number(DUMP_THREAD, worker);
        layout_.put_number(DUMP_BLOCK, number);
        layout_.put_number(DUMP_TARGET, target_of(b, r, chain));
        layout_.put_number(DUMP_TREES, b->tree_count);
        // Each row shows its own node of tree 0.
        layout_.put_number(DUMP_LEAF0, b->tree_count > 0 && b->node_ids != nullptr
                                           ? static_cast<double>(b->node_ids[0][r])
                                           : kMissing);
        // Without a weight array each row counts as 1, whereas an absent fold or leaf assignment
        // shows as missing.
        layout_.put_number(DUMP_WEIGHT, b->weights != nullptr ? b->weights[r] : 1.0);
        layout_.put_number(DUMP_PARTITION, role);
        layout_.put_number(DUMP_FOLD, b->fold_column != nullptr ? b->fold_column[r] : kMissing);
        layout_.put_number(DUMP_LAST_FOLD, b->previous_fold_column != nullptr
                                               ? b->previous_fold_column[r]
                                               : kMissing);
        // This value belongs to the block, so all rows of a block show the same one.
        layout_.put_number(DUMP_HAVE_MISSING, b->missing_kind);
        for (std::int32_t i = 0; i < inputs(); ++i) {
          layout_.put_number(DUMP_FIRST_INPUT + i, input_value(b, i, r));
        }
        if (const GxStatus s = layout_.write_row(sink_, kDumpTable); s != GX_OK) return s;
      }
    }
    return GX_OK;
  }

  double target_of(const RowBlock* b, std::int32_t r, std::int32_t chain) const {
    // Without an interval target the chain index itself is reported as the target; otherwise the
    // value comes from packed column 0.
    if (!is_interval_model(model_)) return chain;
    return packed_column(b, 0, STORAGE_DOUBLE).number_at(r);
  }

  // The input's packed value decoded by its storage code; a missing code
  // reads as the missing value, a code above 7 as 0.
  double input_value(const RowBlock* b, std::int32_t i, std::int32_t r) const {
    const std::uint32_t code = model_.input_storage[i];
    if (code >= kStorageCodeCount) return 0.0;
    // An interval model keeps its target in packed column 0, which moves the inputs up by one:
    // input 2 is column 3 there and column 2 otherwise.
    const std::int32_t column = i + (is_interval_model(model_) ? 1 : 0);
    const PackedColumn packed = packed_column(b, column, code);
    // Doubles are returned as stored. The level test below is for the other formats, where a
    // negative level marks a missing value.
    if (packed.format == ColumnFormat::Double) return packed.number_at(r);
    const std::int32_t level = packed.level_at(r);
    return level < 0 ? kMissing : level;
  }

  EngineInstance* instance_;
  ModelContext& model_;
  const ResultSink* sink_;
  TableLayout layout_;
};

// ---- table 26: observation counts ----

constexpr std::int32_t kCountTable = 26;
// Label of entry 0 of the count columns; entry p uses this id plus p, so names, values and
// messages share one numbering.
constexpr GxStatus kCountLabels = 0x867fdc05u;

}  // namespace

// Goes over the log twice: the first pass folds phase ids and sums the total, the second merges
// entries by id and needs that total for the shares. Entries of 2 seconds growing, 1 pruning and 3
// growing give rows of 5 and 1 and a total of 6, with relative times of about 0.83, 0.17 and 1.
GxStatus write_timing_table(EngineInstance* instance, const ResultSink* sink) {
  void* context = message_context(instance);
  TableLayout layout(instance->pool);
  if (const GxStatus s = layout.reserve(3); s != GX_OK) return s;
  layout.set_text_column(0, 32);
  layout.append_name(0, u"Task");
  layout.append_label_message(0, context, 0x867fda2du);
  layout.set_number_column(1);
  layout.append_name(1, u"Time");
  layout.append_label_message(1, context, 0x867fda2eu);
  layout.set_number_column(2);
  layout.append_name(2, u"RelTime");
  layout.append_label_message(2, context, 0x867fda2fu);
  if (const GxStatus s = layout.finish(); s != GX_OK) return s;
  if (const GxStatus s = layout.define(sink, kTimingTable); s != GX_OK) return s;
  PhaseEntry* log = instance->phase_log;
  const std::int32_t n = log != nullptr ? instance->phase_count : 0;
  double total = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    // This changes the instance's own log, so a later reader finds the folded id too. It has to
    // come before the merge, which can then gather the unlisted phases in a single row.
    if (!shown_phase(phase_of(log[i]))) log[i].phase_id = gx_status_wide(PHASE_OTHER);
    total += log[i].duration;
  }
  // One mark per entry, set once its time has gone into a row; the scan below relies on the marks
  // starting at 0.
  std::uint8_t* used = pool_array<std::uint8_t>(instance->pool, n);
  if (used == nullptr) return GX_OUT_OF_MEMORY;
  // With option bit 6 set the inner loop does not run, and each log entry gets its own row in log
  // order.
  const bool every_entry = instance_option_bit(instance, 6) != 0;
  const auto share = [&](double seconds) { return total < kNoTime ? 0.0 : seconds / total; };
  const auto write = [&](GxStatus phase, double seconds, double relative) {
    layout.clear_row();
    layout.put_message(0, context, phase, kTaskUnits);
    layout.put_number(1, seconds);
    layout.put_number(2, relative);
    return layout.write_row(sink, kTimingTable);
  };
  GxStatus status = GX_OK;
  for (std::int32_t i = 0; status == GX_OK && i < n; ++i) {
    if (used[i] != 0) continue;
    used[i] = 1;
    double seconds = log[i].duration;
    // Looking ahead is enough: an earlier entry with the same id would already have taken this one
    // and marked it. A merged row therefore stands where its phase first occurs in the log.
    for (std::int32_t j = i + 1; !every_entry && j < n; ++j) {
      if (used[j] == 0 && log[j].phase_id == log[i].phase_id) {
        seconds += log[j].duration;
        used[j] = 1;
      }
    }
    status = write(phase_of(log[i]), seconds, share(seconds));
  }
  // Released before the status is tested, so a failed row write gives the memory back as well.
  pool_release(instance->pool, used);
  if (status == GX_OK) status = write(PHASE_TOTAL, total, total < kNoTime ? 0.0 : 1.0);
  if (status != GX_OK) return status;
  return close_table(sink, kTimingTable);
}

// Any id other than TABLE_CV_SUMMARY and TABLE_CV_RESULTS gets the best row per leaf count.
GxStatus write_cv_table(EngineInstance* instance, ModelContext* model, std::int32_t table_id,
                        const ResultSink* sink) {
  CvWriter writer(instance, *model, table_id, sink);
  return writer.run();
}

GxStatus write_row_block_dump(EngineInstance* instance, ModelContext* model,
                              const ResultSink* sink) {
  DumpWriter writer(instance, *model, sink);
  return writer.run();
}

// Starts from eleven candidate columns, drops those of absent data roles, then writes one row per
// count. Only the label and N differ between rows; the remaining cells repeat the same totals.
GxStatus write_observation_count_table(EngineInstance* instance, ModelContext* model,
                                       const ResultSink* sink) {
  const std::int64_t* c = model->counts;
  const double* w = model->weight_sums;
  const bool validation = has_validation_rows(*model);
  const bool test = has_test_rows(*model);
  const double used = static_cast<double>(c[0] + c[1] + c[2]);
  double read = used;
  // The rest of the rows read is either the single count c[3] or the sum of c[4] to c[12],
  // depending on option bit 0; the two are never added together.
  if (instance_option_bit(instance, 0) != 0) {
    read += static_cast<double>(c[3]);
  } else {
    for (std::int32_t k = 4; k <= 12; ++k) read += static_cast<double>(c[k]);
  }
  // Runs parallel to kNames. The first two entries are fillers, because the label and N are set
  // per row and the loop that fills the other cells starts at 2.
  const double values[11] = {0.0,
                             0.0,
                             read,
                             used,
                             std::trunc(w[0] + w[2] + w[1]),
                             static_cast<double>(c[0]),
                             w[0],
                             static_cast<double>(c[1]),
                             w[1],
                             static_cast<double>(c[2]),
                             w[2]};
  constexpr std::u16string_view kNames[11] = {
      u"Label",           u"N",          u"NObsRead",           u"NObsUsed",
      u"SumFreqsUsed",    u"TrainingNObsUsed", u"TrainingSumFreqsUsed", u"ValidationNObsUsed",
      u"ValidationSumFreqsUsed", u"TestNObsUsed", u"TestSumFreqsUsed"};
  // Maps a table column to its entry in kNames and values. With test rows but no validation rows
  // it holds 0 to 6, 9 and 10, so n is 9 and column 7 takes the name, label and value of
  // TestNObsUsed.
  std::int32_t shown[11];
  std::int32_t n = 0;
  for (std::int32_t p = 0; p < 11; ++p) {
    if ((p == 7 || p == 8) && !validation) continue;
    if ((p == 9 || p == 10) && !test) continue;
    shown[n++] = p;
  }
  void* context = message_context(instance);
  TableLayout layout(instance->pool);
  if (const GxStatus s = layout.reserve(n); s != GX_OK) return s;
  for (std::int32_t k = 0; k < n; ++k) {
    if (shown[k] == 0) {
      layout.set_text_column(k, 128);
    } else {
      layout.set_number_column(k);
    }
    layout.append_name(k, kNames[shown[k]]);
    layout.append_label_message(k, context, kCountLabels + static_cast<GxStatus>(shown[k]));
  }
  if (const GxStatus s = layout.finish(); s != GX_OK) return s;
  if (const GxStatus s = layout.define(sink, kCountTable); s != GX_OK) return s;
  const auto row = [&](GxStatus label, double count) {
    layout.clear_row();
    layout.put_message(0, context, label, 64);
    layout.put_number(1, count);
    for (std::int32_t k = 2; k < n; ++k) layout.put_number(k, values[shown[k]]);
    return layout.write_row(sink, kCountTable);
  };
  // The row labels reuse column labels: these ids are kCountLabels plus 2, 3, 5, 7 and 9, matching
  // NObsRead, NObsUsed and the three per-role counts.
  GxStatus s = row(0x867fdc07u, read);
  if (s == GX_OK) s = row(0x867fdc08u, used);
  // With training rows alone this row is left out, as the row of used observations already covers
  // them.
  if (s == GX_OK && (validation || test)) s = row(0x867fdc0au, static_cast<double>(c[0]));
  if (s == GX_OK && validation) s = row(0x867fdc0cu, static_cast<double>(c[1]));
  if (s == GX_OK && test) s = row(0x867fdc0eu, static_cast<double>(c[2]));
  if (s != GX_OK) return s;
  return close_table(sink, kCountTable);
}

}  // namespace gx
