// Tables 12 (model information) and 13 (observation counts).
#include <cmath>

#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"
#include "tables/model_tables.h"
#include "tables/model_view.h"
#include "tables/table_layout.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Writes two small report tables that share one three-column shape, a description, a text value
// and a number. NameValueRows owns the layout and turns each description and value into a sink
// row, while the two writer functions decide which rows a model gets and in what order. The entry
// function defines the columns first, hands the row writer to one of those functions and closes
// the table last. A failing status stops further rows and skips the close, whereas a text cut to
// fit its cell does not count as a failure.
constexpr std::int32_t kDescription = 0;
constexpr std::int32_t kTextValue = 1;
constexpr std::int32_t kNumericValue = 2;
constexpr std::int64_t kCellUnits = 64;
constexpr GxStatus kUserSpecified = 0x867fdce2u;

// A catalogue status that does not end the table: success, or a text cut to
// fit its cell.
bool text_ok(GxStatus status) { return status == GX_OK || status == GX_TEXT_CUT; }

// One name/value row at a time through the sink.
class NameValueRows {
 public:
  // Keeps the instance and sink as plain pointers, so both must outlive this object.
  NameValueRows(EngineInstance* instance, const ResultSink* sink, std::int32_t table_id)
      : instance_(instance), layout_(instance->pool), sink_(sink), table_id_(table_id) {}

  // Must succeed before the first row is written, because the rows fill cells of the layout
  // finished here.
  GxStatus define() {
    void* context = message_context(instance_);
    if (const GxStatus s = layout_.reserve(3); s != GX_OK) return s;
    const struct {
      std::u16string_view name;
      GxStatus label;
    } columns[3] = {
        {u"Description", 0x867fda29u}, {u"TextValue", 0x867fda2bu}, {u"NumericValue", 0x867fda2au}};
    for (std::int32_t k = 0; k < 3; ++k) {
      if (k == kNumericValue) {
        layout_.set_number_column(k);
      } else {
        // Column widths are in bytes and cell limits in 16-bit units, so 64 units need 128 bytes.
        layout_.set_text_column(k, 2 * kCellUnits);
      }
      layout_.append_name(k, columns[k].name);
      const GxStatus labelled = layout_.append_label_message(k, context, columns[k].label);
      if (!text_ok(labelled)) return labelled;
    }
    if (const GxStatus s = layout_.finish(); s != GX_OK) return s;
    return layout_.define(sink_, table_id_);
  }

  // TextValue: the number cut to an integer, in the width-8 number text.
  GxStatus number_row(GxStatus description, double number) {
    // Only the text is cut to a whole number, and NumericValue keeps the full value: 12.7 gives a
    // text made from 12 beside the number 12.7, and -3.7 is cut toward zero to -3.
    return row(description, number, [&](char16_t* cell, std::int64_t* position) {
      return append_number_text8(whole(number), cell, position, kCellUnits, nullptr);
    });
  }

  // TextValue: the catalogue text of `text` (a number row's text for 0).
  GxStatus text_row(GxStatus description, double number, GxStatus text) {
    // Zero is reserved here to mean "no catalogue text", so a real text must never have the id 0.
    if (text == 0) return number_row(description, number);
    return row(description, number, [&](char16_t* cell, std::int64_t* position) {
      return append_message_text(message_context(instance_), text, cell, position, kCellUnits,
                                 nullptr);
    });
  }

  // For a row whose text is the same whatever the model holds.
  GxStatus fixed_text_row(GxStatus description, double number) {
    return text_row(description, number, kUserSpecified);
  }

  // TextValue: the text the filler appends; when it comes out empty, the
  // number-row text of the missing value.
  template <typename Fill>
  GxStatus row(GxStatus description, double number, Fill fill) {
    // The layout is reused for every row, so it is cleared before the cells are filled again.
    layout_.clear_row();
    const GxStatus named =
        layout_.put_message(kDescription, message_context(instance_), description, kCellUnits);
    if (!text_ok(named)) return named;
    std::int64_t position = 0;
    char16_t* value = layout_.text_cell(kTextValue);
    const GxStatus filled = fill(value, &position);
    // A full buffer is accepted here as well as a cut text, so a long value still yields its row,
    // with whatever fitted.
    if (!text_ok(filled) && filled != TEXT_BUFFER_FULL) return filled;
    // The position moves only when the filler appends something, so zero means the cell is still
    // empty.
    if (position == 0) append_number_text8(kMissing, value, &position, kCellUnits, nullptr);
    layout_.put_number(kNumericValue, number);
    return layout_.write_row(sink_, table_id_);
  }

  GxStatus close() { return sink_->close(table_id_, sink_->close_context); }

 private:
  // The number cut to a whole number; a missing one stays missing.
  static double whole(double number) { return is_missing(number) ? number : std::trunc(number); }

  EngineInstance* instance_;
  TableLayout layout_;
  const ResultSink* sink_;
  std::int32_t table_id_;
};

// Matches the whole value, not single bits: zero or a combination of criteria gets the default
// text.
GxStatus criterion_text(std::uint32_t bit) {
  switch (bit) {
    case CRITERION_GINI: return 0x867fdce3u;
    case CRITERION_FAST_CHAID: return 0x867fdce4u;
    case CRITERION_IGR: return 0x867fdce5u;
    case CRITERION_SIR: return 0x867fdce6u;
    case CRITERION_CHI_SQUARE: return 0x867fdce7u;
    case CRITERION_CHAID: return 0x867fdce8u;
    case CRITERION_VARIANCE: return 0x867fdce9u;
    case CRITERION_F_TEST: return 0x867fdceau;
    default: return 0x867fdcebu;
  }
}

// The text of a best-tree criterion, an AssessmentMetric number.
GxStatus best_tree_text(std::int32_t criterion) {
  switch (static_cast<AssessmentMetric>(criterion)) {
    case AssessmentMetric::METRIC_NUM_LEAVES: return 0x867fdd07u;
    case AssessmentMetric::METRIC_ENTROPY: return 0x867fdd00u;
    case AssessmentMetric::METRIC_LIFT: return 0x867fdd03u;
    case AssessmentMetric::METRIC_ASE: return 0x867fdd04u;
    case AssessmentMetric::METRIC_MISC_RATE: return 0x867fdd05u;
    case AssessmentMetric::METRIC_GINI: return 0x867fdd02u;
    case AssessmentMetric::METRIC_RSS: return 0x867fdd06u;
    default: return 0x867fdcffu;
  }
}

// The flag changes the answer for PRUNE_NONE alone. When it is false, that value shares the
// default text; when it is true, it has a text of its own. PRUNE_RSS and PRUNE_ERROR share one
// text.
GxStatus measure_text(std::int32_t measure, bool none_for_zero) {
  switch (measure) {
    case PRUNE_NONE: return none_for_zero ? 0x867fdcecu : 0x867fdcedu;
    case PRUNE_PESSIMISTIC: return 0x867fdceeu;
    case PRUNE_GINI: return 0x867fdcefu;
    case PRUNE_LIFT: return 0x867fdcf0u;
    case PRUNE_ASE: return 0x867fdcf1u;
    case PRUNE_MISCLASSIFICATION: return 0x867fdcf3u;
    case PRUNE_LEAVES: return 0x867fdcf4u;
    case PRUNE_RSS:
    case PRUNE_ERROR: return 0x867fdcf5u;
    default: return 0x867fdcedu;
  }
}

// Answers missing for an absent array or an index outside 0 to count - 1, so a model without a
// chosen tree still gets its row.
double entry_or_missing(const std::int32_t* values, std::int32_t t, std::int32_t count) {
  return values != nullptr && t >= 0 && t < count ? static_cast<double>(values[t]) : kMissing;
}

GxStatus write_model_information(EngineInstance* instance, ModelContext& model,
                                 NameValueRows& rows) {
  const ModelParams& p = model.params;
  const std::int32_t t = model.chosen_tree;
  TreeNode* tree = model_tree(model, t);
  // Zero stands for no recorded criterion, and criterion_text then picks its default text.
  const std::uint32_t criterion =
      model.tree_criterion != nullptr && t >= 0 && t < model.tree_count ? model.tree_criterion[t]
                                                                        : 0u;
  GxStatus s = GX_OK;
  // Keeps the first failing status: once s is not GX_OK, the later steps do nothing and that
  // status is returned.
  const auto step = [&](auto&& write) {
    if (s == GX_OK) s = write();
  };
  if (p.search_method >= 0 || p.score_code >= 0) {
    step([&] { return rows.fixed_text_row(0x867fdbe8u, kMissing); });
  }
  step([&] { return rows.text_row(0x867fdbe9u, kMissing, criterion_text(criterion)); });
  // With a single tree nothing was chosen between, so the row is left out.
  if (model.tree_count > 1) {
    step([&] { return rows.text_row(0x867fdc04u, kMissing, best_tree_text(p.best_tree_criterion)); });
  }
  step([&] { return rows.text_row(0x867fdbeau, kMissing, measure_text(p.pruning_method, false)); });
  step([&] { return rows.text_row(0x867fdbebu, kMissing, measure_text(p.assessment_measure, true)); });
  step([&] { return rows.number_row(0x867fdbfdu, p.max_branches); });
  // A limit below 1 gets no row, here and for the leaf limit.
  if (p.max_depth >= 1) step([&] { return rows.number_row(0x867fdbfeu, p.max_depth); });
  if (p.leaf_limit >= 1) step([&] { return rows.number_row(0x867fdc01u, p.leaf_limit); });
  // This depth comes from the array stored per tree, while the next row measures the tree as it
  // stands now. The two leaf rows below form the same pair.
  step([&] { return rows.number_row(0x867fdbffu, entry_or_missing(model.tree_depths, t, model.tree_count)); });
  step([&] {
    return rows.number_row(0x867fdc00u, tree != nullptr ? max_leaf_depth(tree) : kMissing);
  });
  step([&] { return rows.number_row(0x867fdc02u, entry_or_missing(model.tree_leaves, t, model.tree_count)); });
  step([&] {
    return rows.number_row(0x867fdc03u, tree != nullptr ? tree_leaf_count(tree) : kMissing);
  });
  // Only a two-level target has an event level to show. The model level is shifted to the
  // variable's own numbering: when the first level was dropped, model level 0 is variable level 1.
  if (model.target_level_count == 2) {
    step([&] {
      return rows.row(0x867fdd11u, kMissing, [&](char16_t* cell, std::int64_t* position) {
        return append_level_text(model.target_node,
                                 first_variable_level(model) + model.event_level,
                                 instance->locale, cell, position, 64, nullptr);
      });
    });
  }
  return s;
}

GxStatus write_observation_counts(EngineInstance* instance, ModelContext& model,
                                  NameValueRows& rows) {
  // For role r (0 training, 1 validation, 2 test) the entries read are c[r], c[4 + r], c[7 + r]
  // and w[r]; validation thus uses c[1], c[5], c[8] and w[1]. c[3] stands outside this pattern and
  // fills the first row.
  const std::int64_t* c = model.counts;
  const double* w = model.weight_sums;
  const bool frequency = instance->frequency_variable != nullptr;
  const auto count = [](std::int64_t n) { return static_cast<double>(n); };
  GxStatus s = GX_OK;
  // A row that does not apply is skipped without touching the status, and after a failure nothing
  // more is written.
  const auto row = [&](bool present, GxStatus description, double value) {
    if (s == GX_OK && present) s = rows.number_row(description, value);
  };
  row(true, 0x867fdbf0u, count(c[3]));
  row(frequency, 0x867fdbf1u, w[0]);
  row(true, 0x867fdbf2u, count(c[0]));
  row(true, 0x867fdbf3u, count(c[4]));
  row(frequency, 0x867fdbf4u, count(c[7]));
  const bool validation = has_validation_rows(model);
  row(validation && frequency, 0x867fdbf5u, w[1]);
  row(validation, 0x867fdbf6u, count(c[1]));
  row(validation, 0x867fdbf7u, count(c[5]));
  row(validation && frequency, 0x867fdbf8u, count(c[8]));
  const bool test = has_test_rows(model);
  row(test && frequency, 0x867fdbf9u, w[2]);
  row(test, 0x867fdbfau, count(c[2]));
  row(test, 0x867fdbfbu, count(c[6]));
  row(test && frequency, 0x867fdbfcu, count(c[9]));
  return s;
}

}  // namespace

GxStatus criterion_text_id(std::uint32_t criterion) { return criterion_text(criterion); }

// Each id other than TABLE_MODEL_INFO gets the observation counts, so the caller must pass only
// the two ids meant for this function.
GxStatus write_name_value_tables(EngineInstance* instance, ModelContext* model,
                                 std::int32_t table_id, const ResultSink* sink) {
  NameValueRows rows(instance, sink, table_id);
  if (const GxStatus s = rows.define(); s != GX_OK) return s;
  const GxStatus s = table_id == TABLE_MODEL_INFO ? write_model_information(instance, *model, rows)
                                    : write_observation_counts(instance, *model, rows);
  if (s != GX_OK) return s;
  return rows.close();
}

}  // namespace gx
