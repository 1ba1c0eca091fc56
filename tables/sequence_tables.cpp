// The subtree-sequence tables: the growth history (2 short names, 5 long),
// the pruning sequence (3, 6) and the assessment of the subtrees by data
// role (8).
//
// A row of a sequence array holds a block of w x d numbers per tree (w the
// model's metric columns, d the data roles of the array): the training value
// of every selected metric in bit order (bits 13 and 14 with one value per
// branch), then from position w the validation values of the metrics
// computed per data role, then their test values.
#include <algorithm>
#include <string_view>

#include "frame/util/missing.h"
#include "frame/util/text.h"
#include "prune/cv_sequence.h"
#include "prune/sequence_rows.h"
#include "tables/model_tables.h"
#include "tables/model_view.h"
#include "tables/pool_memory.h"
#include "tables/table_layout.h"
#include "tree/metrics.h"

namespace gx {
namespace {

// CrossValidation has no part in a sequence block; it occurs only as a row of table 8, filled from
// the writer's summary_ array.
enum class DataSet : std::int32_t { Training, Validation, Test, CrossValidation };

struct MetricLabels {
  GxStatus long_label;
  GxStatus short_label;
};

// Indexed by metric bit, so the entries follow the bit order of the model's metrics mask; a new
// metric needs its pair at the matching position.
constexpr MetricLabels kMetricLabels[kMetricCount] = {
    {0x867fda04u, 0x867fdb04u}, {0x867fd9fcu, 0x867fdafcu}, {0x867fda05u, 0x867fdb05u},
    {0x867fda06u, 0x867fdb06u}, {0x867fda07u, 0x867fdb07u}, {0x867fda08u, 0x867fdb08u},
    {0x867fda09u, 0x867fdb09u}, {0x867fda0au, 0x867fdb0au}, {0x867fda0bu, 0x867fdb0bu},
    {0x867fda0cu, 0x867fdb0cu}, {0x867fda0du, 0x867fdb0du}, {0x867fda0eu, 0x867fdb0eu},
    {0x867fda0fu, 0x867fdb0fu}, {0x867fda10u, 0x867fdb10u}, {0x867fda11u, 0x867fdb11u},
    {0x867fda17u, 0x867fdb17u}, {0x867fda23u, 0x867fdb22u}, {0x867fda24u, 0x867fdb23u},
    {0x867fda25u, 0x867fdb24u}, {0x867fda6fu, 0x867fdb40u}, {0x867fda70u, 0x867fdb41u},
    {0x867fda71u, 0x867fdb42u},
};

// These four go in front of the metric's own label when it is computed per data role, in the long
// or short form that matches the table's names.
constexpr GxStatus kTrainPrefixLong = 0x867fda21u;
constexpr GxStatus kValidPrefixLong = 0x867fda1fu;
constexpr GxStatus kTrainPrefixShort = 0x867fdb20u;
constexpr GxStatus kValidPrefixShort = 0x867fdb1eu;

// One metric column of the table: the bit, which branch of a per-branch bit,
// and where its values lie in a block.
struct MetricColumn {
  std::int32_t bit;
  std::int32_t branch;     // -1 for a metric of one value
  // In table 8 the columns all carry the first set, and the row being written decides which values
  // are read.
  DataSet set;
  std::int32_t training;   // position in the training part
  // Counts per-role metrics only, so it falls behind the training position once a metric without
  // per-role values, or one with several branches, comes earlier.
  std::int32_t role;       // position among the per-role metrics, or -1
};

// What one call writes.
struct SequenceTable {
  std::int32_t table_id;
  // Points into the model, which has to outlive this description.
  const SubtreeSequenceTable* array;
  // Sets the block width, so it describes how the array is stored and not which roles have rows.
  std::int32_t roles;  // d
  // Four places cover the fullest case, table 8 with validation rows, test rows and
  // cross-validation.
  DataSet sets[4];
  std::int32_t set_count;
  bool summary_row;    // table 8
  bool cross_validation;  // table 8 ends with the cross-validation's row
  bool long_names;
  bool ref_slope;      // a RefSlope column leads
  std::int32_t branches;  // k
};

// A negative branch count gives no columns; it would otherwise move the training positions
// backward.
std::int32_t branch_columns(std::int32_t k) { return std::max(k, 0); }

// Every metric column, data set by data set (table 8: the first only).
std::int32_t list_metric_columns(const ModelContext& model, const SequenceTable& t,
                                 MetricColumn* out) {
  // Called twice with the same arguments: a null out only counts, the caller then allocates, and
  // the second call fills. The count must not depend on out, or the array would have the wrong
  // size.
  const MetricMask mask = model.params.metrics;
  std::int32_t count = 0;
  const std::int32_t sets = t.summary_row ? 1 : t.set_count;
  for (std::int32_t s = 0; s < sets; ++s) {
    // Take a per-role metric, then a per-branch metric with k = 3 that is not per role, then
    // another per-role metric. Their training positions are 0, 1 to 3, and 4, and their role
    // numbers 0, none and 1. With a validation set the list has five training columns followed by
    // two validation columns.
    std::int32_t training = 0;
    std::int32_t role = 0;
    for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
      if (((mask >> bit) & 1u) == 0) continue;
      const bool per_role = metric_defined_per_role(bit) != 0;
      const std::int32_t values = metric_per_branch(bit) ? branch_columns(t.branches) : 1;
      if (s == 0 || per_role) {
        for (std::int32_t j = 0; j < values; ++j) {
          // With k = 1 the single value is treated like an ordinary metric and gets no branch
          // suffix.
          const std::int32_t branch = metric_per_branch(bit) && t.branches >= 2 ? j : -1;
          if (out != nullptr) {
            out[count] = {bit, branch, t.sets[s], training + j, per_role ? role : -1};
          }
          ++count;
        }
      }
      // Both counters also advance past metrics that got no column in this set, because they
      // describe places in the block and not in the table.
      training += values;
      if (per_role) ++role;
    }
  }
  return count;
}

// Name and label grow piece by piece, so the order of the calls is the order of the text. A
// per-role metric Abc becomes Abc and ValidAbc in the long style, _ABC_ and _VABC_ in the short
// one. Metrics without per-role values, and all metrics in table 8, take no prefix.
void name_metric_column(TableLayout& layout, std::int32_t k, const MetricColumn& c,
                        const SequenceTable& t, void* context) {
  const MetricNames names = metric_names(c.bit);
  const MetricLabels labels = kMetricLabels[c.bit];
  const bool per_role = c.role >= 0 && !t.summary_row;
  const bool validation = c.set == DataSet::Validation;
  if (t.long_names) {
    if (per_role) {
      if (validation) layout.append_name(k, u"Valid");
      layout.append_label_message(k, context, validation ? kValidPrefixLong : kTrainPrefixLong);
    }
    layout.append_name(k, names.name);
    layout.append_label_message(k, context, labels.long_label);
  } else {
    if (per_role) {
      layout.append_name(k, validation ? u"_V" : u"_");
      layout.append_label_message(k, context, validation ? kValidPrefixShort : kTrainPrefixShort);
    }
    layout.append_name(k, names.upper_name);
    if (per_role) layout.append_name(k, u"_");
    layout.append_label_message(k, context, labels.short_label);
  }
  // The suffix counts from 0 and goes on both name and label, which keeps the columns of one
  // metric apart.
  if (c.branch >= 0) {
    layout.append_name(k, u"_");
    layout.append_name_integer(k, c.branch);
    layout.append_label(k, u"_");
    layout.append_label_integer(k, c.branch);
  }
}

// The training rows are all the data unless validation or test rows were
// held out.
GxStatus data_set_text(DataSet set, bool any_holdout) {
  switch (set) {
    case DataSet::Training:
      return any_holdout ? 0x867fdd08u : 0x867fda94u;
    case DataSet::Validation:
      return 0x867fdd09u;
    case DataSet::Test:
      return 0x867fdd0au;
    case DataSet::CrossValidation:
      return 0x867fda95u;
  }
  // Reached only for a value outside the enumeration, which gets the text for training rows beside
  // held-out ones.
  return 0x867fdd08u;
}

// Writes one sequence table and owns the pool arrays it needs on the way. It keeps a reference to
// the SequenceTable, which therefore must live at least as long as the writer.
class SequenceWriter {
 public:
  SequenceWriter(EngineInstance* instance, ModelContext& model, const SequenceTable& table,
                 const ResultSink* sink)
      : instance_(instance), model_(model), t_(table), sink_(sink), layout_(instance->pool) {}

  // Runs however run() ends, so its early returns need no release of their own. A member whose
  // array was never requested is still null here.
  ~SequenceWriter() {
    pool_release(instance_->pool, columns_);
    pool_release(instance_->pool, ids_);
    pool_release(instance_->pool, summary_);
  }

  GxStatus run(std::int32_t tree) {
    // Fetched before define(), so a failure here sends nothing to the sink.
    if (t_.cross_validation) {
      if (const GxStatus s = cross_validation_sequence_blocks(&model_, &summary_); s != GX_OK) {
        return s;
      }
    }
    // A sequence that was not stored is no error: the call succeeds and the sink gets no table.
    if (t_.array->values == nullptr) return GX_OK;
    if (const GxStatus s = define(); s != GX_OK) return s;
    // A tree of -2 asks for all trees. Other values are taken as one tree index, so 3 runs from 3
    // up to but not including 4.
    const std::int32_t first = tree == -2 ? 0 : tree;
    const std::int32_t last = tree == -2 ? model_.tree_count : tree + 1;
    for (std::int32_t r = 0; r < t_.array->row_count; ++r) {
      for (std::int32_t tr = first; tr < last; ++tr) {
        const GxStatus s = t_.summary_row ? summary_rows(r, tr, tree == -2) : row(r, tr);
        if (s != GX_OK) return s;
      }
    }
    return sink_->close(t_.table_id, sink_->close_context);
  }

 private:
  // Number of columns ahead of the first metric; define() and row() both add it to a metric's
  // index.
  std::int32_t leading() const { return t_.summary_row ? 2 : (t_.ref_slope ? 1 : 0); }

  GxStatus define() {
    void* context = message_context(instance_);
    metric_count_ = list_metric_columns(model_, t_, nullptr);
    columns_ = pool_array<MetricColumn>(instance_->pool, metric_count_);
    if (columns_ == nullptr) return GX_OUT_OF_MEMORY;
    list_metric_columns(model_, t_, columns_);
    const std::int32_t lead = leading();
    const std::int32_t n = lead + metric_count_;
    if (const GxStatus s = layout_.reserve(n); s != GX_OK) return s;
    if (t_.summary_row) {
      layout_.set_text_column(0, 32);
      layout_.append_name(0, u"DataSet");
      layout_.append_label_message(0, context, 0x867fda30u);
      layout_.set_text_column(1, 32);
      layout_.append_name(1, u"Criterion");
      layout_.append_label_message(1, context, 0x867fd9fdu);
    } else if (t_.ref_slope) {
      layout_.set_number_column(0);
      layout_.append_name(0, t_.long_names ? u"RefSlope" : u"REFSLOPE");
      layout_.append_label_message(0, context, t_.long_names ? 0x867fda6eu : 0x867fdb3fu);
    }
    for (std::int32_t c = 0; c < metric_count_; ++c) {
      layout_.set_number_column(lead + c);
      name_metric_column(layout_, lead + c, columns_[c], t_, context);
    }
    if (const GxStatus s = layout_.finish(); s != GX_OK) return s;
    if (!t_.long_names) return layout_.define(sink_, t_.table_id);
    ids_ = pool_array<std::int32_t>(instance_->pool, n);
    if (ids_ == nullptr) return GX_OUT_OF_MEMORY;
    for (std::int32_t c = 0; c < metric_count_; ++c) {
      // Per-branch columns get 1 and other metrics 0. Only tables with long names reach this point
      // and pass the ids on to the sink.
      ids_[lead + c] = columns_[c].branch >= 0 ? 1 : 0;
    }
    return layout_.define(sink_, t_.table_id, ids_);
  }

  // The block of tree `tree` in row r, and the numbers it holds.
  const double* block(std::int32_t r, std::int32_t tree) const {
    // Within a row the blocks follow each other tree by tree. With 10 trees and a width of 6, row
    // 2 and tree 3 start at (2 * 10 + 3) * 6 = 138.
    const std::int64_t width = block_width();
    return t_.array->values +
           (static_cast<std::int64_t>(r) * model_.tree_count + tree) * width;
  }
  std::int64_t block_width() const {
    return static_cast<std::int64_t>(std::max(model_.metric_columns, 0)) * t_.roles;
  }
  // Turns a position outside the block, such as the -1 that position() can return, into a missing
  // cell; otherwise the read could land in another tree's block.
  double value_at(const double* b, std::int64_t position) const {
    return position >= 0 && position < block_width() ? b[position] : kMissing;
  }

  GxStatus row(std::int32_t r, std::int32_t tree) {
    layout_.clear_row();
    // The threshold depends on the tree alone, so it repeats in each sequence row of that tree.
    if (t_.ref_slope) layout_.put_number(0, model_.prune_thresholds[tree]);
    const double* b = block(r, tree);
    for (std::int32_t c = 0; c < metric_count_; ++c) {
      // The column number doubles as the position in the block: training columns come first in bit
      // order, and the validation columns listed after them start at w. This relies on
      // metric_columns being equal to the number of training columns.
      layout_.put_number(leading() + c, value_at(b, c));
    }
    return layout_.write_row(sink_, t_.table_id);
  }

  // Where the value of a column lies for a data set: a role's part starts
  // where the sequence layout puts it.
  std::int64_t position(const MetricColumn& c, DataSet set) const {
    // A metric without per-role values has just its training value, which then appears in the
    // validation and test rows too.
    if (c.role < 0 || set == DataSet::Training) return c.training;
    const SequenceLayout layout = sequence_layout_of(model_, t_.summary_row);
    // If the role's part starts at 8, the second per-role metric, with role number 1, lies at 9. A
    // negative start is passed on as -1 and ends up as a missing cell.
    const std::int64_t start = sequence_role_start(
        layout, set == DataSet::Validation ? DataRole::ROLE_VALIDATION : DataRole::ROLE_TEST);
    return start < 0 ? -1 : start + c.role;
  }

  GxStatus summary_rows(std::int32_t r, std::int32_t tree, bool all_trees) {
    void* context = message_context(instance_);
    // Training and cross-validation are not held-out sets, so they are discounted: training plus
    // cross-validation makes 2 sets and no holdout, while training plus validation makes 2 against
    // a limit of 1.
    const bool any_holdout = t_.set_count > (t_.cross_validation ? 2 : 1);
    const std::uint32_t criterion =
        model_.tree_criterion != nullptr ? model_.tree_criterion[tree] : 0u;
    const double* b = block(r, tree);
    // A single tree gets a row for each data set. A run over all trees writes only the last set in
    // the list, for example just the validation row when the sets are training and validation.
    for (std::int32_t s = all_trees ? t_.set_count - 1 : 0; s < t_.set_count; ++s) {
      const DataSet set = t_.sets[s];
      layout_.clear_row();
      layout_.put_message(0, context, data_set_text(set, any_holdout), 16);
      layout_.put_message(1, context, criterion_text_id(criterion), 16);
      for (std::int32_t c = 0; c < metric_count_; ++c) {
        const MetricColumn& column = columns_[c];
        double v = kMissing;
        if (set == DataSet::CrossValidation) {
          // The cross-validation block holds one value per set bit.
          const std::int32_t at = cross_validation_position(model_.params.metrics, column.bit);
          if (at < 2 * model_.metric_columns) v = summary_[at];
        } else {
          v = value_at(b, position(column, set));
        }
        layout_.put_number(2 + c, v);
      }
      if (const GxStatus st = layout_.write_row(sink_, t_.table_id); st != GX_OK) return st;
    }
    return GX_OK;
  }

  EngineInstance* instance_;
  ModelContext& model_;
  const SequenceTable& t_;
  const ResultSink* sink_;
  TableLayout layout_;
  MetricColumn* columns_ = nullptr;
  std::int32_t metric_count_ = 0;
  std::int32_t* ids_ = nullptr;
  double* summary_ = nullptr;
};

// An id that the switch does not name is handled as table 8.
SequenceTable table_for(const ModelContext& model, std::int32_t table_id) {
  SequenceTable t{};
  t.table_id = table_id;
  t.branches = model.params.max_branches;
  t.long_names = table_id == TABLE_SEQUENCE || table_id == TABLE_SEQUENCE_VALID ||
                 table_id == TABLE_SEQUENCE_SUMMARY;
  // Training has to be first, because list_metric_columns gives metrics without per-role values a
  // column only for set 0.
  t.sets[t.set_count++] = DataSet::Training;
  switch (table_id) {
    case TABLE_SEQUENCE_SHORT:
    case TABLE_SEQUENCE:
      t.array = &model.growth_history;
      t.roles = 1;
      break;
    case TABLE_SEQUENCE_VALID_SHORT:
    case TABLE_SEQUENCE_VALID:
      t.array = &model.prune_sequence;
      t.roles = 2;
      // Without validation rows the columns are left out but roles stays 2, since the stored
      // blocks keep their width.
      if (has_validation_rows(model)) t.sets[t.set_count++] = DataSet::Validation;
      break;
    default:
      t.array = &model.summary_sequence;
      t.roles = 3;
      t.summary_row = true;
      // The final trees' rows of every role the model has, then the
      // cross-validation's estimate when it judged them.
      if (has_validation_rows(model)) t.sets[t.set_count++] = DataSet::Validation;
      if (has_test_rows(model)) t.sets[t.set_count++] = DataSet::Test;
      t.cross_validation = model.cv_summary != nullptr;
      // Must stay the last set added: a run over all trees writes only the final one, which makes
      // cross-validation the estimate shown when it exists.
      if (t.cross_validation) t.sets[t.set_count++] = DataSet::CrossValidation;
      break;
  }
  // Applies to the growth tables as well as the pruning tables whenever the model has thresholds.
  t.ref_slope = !t.summary_row && model.prune_thresholds != nullptr;
  return t;
}

}  // namespace

GxStatus write_subtree_sequence_table(EngineInstance* instance, ModelContext* model,
                                      std::int32_t table_id, const ResultSink* sink,
                                      std::int32_t tree) {
  // Declared ahead of the writer, which refers to it and is destroyed first.
  const SequenceTable table = table_for(*model, table_id);
  SequenceWriter writer(instance, *model, table, sink);
  return writer.run(tree);
}

}  // namespace gx
