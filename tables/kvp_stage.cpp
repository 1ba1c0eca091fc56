/*
 * Adds pairs that describe a model to a result table's definition as it travels down a chain of
 * sinks. make_kvp_stage fills a sink record whose three callbacks share one pool-allocated state
 * as their context. On define, the facts are gathered into a ModelFacts and turned into pairs in a
 * PairList that starts with copies of the caller's pairs, and the combined list goes to the
 * downstream define. The list owns its memory and frees it when define returns, whatever the
 * outcome. Rows and the close call go straight to the downstream sink.
 */
#include "tables/kvp_stage.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"
#include "tables/level_names.h"
#include "tables/model_view.h"
#include "tables/pool_memory.h"
#include "tables/sink_chain.h"
#include "tables/status_ids.h"
#include "tree/metrics.h"
#include "tree/roc.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Units of every text the stage makes.
constexpr std::int64_t kPairTextUnits = 64;

// A null context comes back as null, which each callback turns into ST_KVP_NO_STATE before it
// touches the stage.
KvpStageState* stage_of(void* context) { return static_cast<KvpStageState*>(context); }

// What a model's pairs report of assessment measure m (1 to 9): the metric
// summed over the first tree's leaves (none: the model's final metric
// value) and the text of each data role.
struct MeasureRow {
  // A bit position, not a mask: work_out_measure shifts 1 by it, so kFinalValue (-1) has to be
  // sorted out before the shift.
  std::int32_t metric_bit;  // an AssessmentMetric bit, or -1
  // Indexed by the DataRole cast to an integer, so the order here must match the values of that
  // enum.
  GxStatus text_ids[3];     // training, validation, test
};

constexpr GxStatus kNoText = 0;
constexpr std::int32_t kFinalValue = -1;

constexpr std::int32_t bit(AssessmentMetric metric) { return static_cast<std::int32_t>(metric); }

// By PruneMeasure, from PRUNE_PESSIMISTIC.
constexpr MeasureRow kMeasureRows[PRUNE_ERROR] = {
    {kFinalValue, {0x867fda75u, 0x867fda7du, 0x867fda85u}},  // pessimistic error
    {bit(AssessmentMetric::METRIC_GINI), {0x867fda76u, 0x867fda7eu, 0x867fda86u}},
    {bit(AssessmentMetric::METRIC_ENTROPY), {0x867fda77u, 0x867fda7fu, 0x867fda87u}},
    {bit(AssessmentMetric::METRIC_LIFT), {0x867fda78u, 0x867fda80u, 0x867fda88u}},
    {bit(AssessmentMetric::METRIC_ASE), {0x867fda79u, 0x867fda81u, 0x867fda89u}},
    {bit(AssessmentMetric::METRIC_MISC_RATE), {0x867fda7au, 0x867fda82u, 0x867fda8au}},
    {kFinalValue, {kNoText, kNoText, kNoText}},              // (number of leaves: none)
    {kFinalValue, {0x867fda7bu, 0x867fda83u, 0x867fda8bu}},  // sum of squared errors
    {kFinalValue, {0x867fda7bu, 0x867fda83u, 0x867fda8bu}},  // error
};

// The row of measure m, or null for a measure without a value.
const MeasureRow* measure_row(std::int32_t m) {
  // PRUNE_LEAVES lies inside the range and has a placeholder row, which keeps the rows after it at
  // the right index. Refusing it here keeps kNoText from reaching the message lookup.
  if (m < PRUNE_PESSIMISTIC || m > PRUNE_ERROR || m == PRUNE_LEAVES) return nullptr;
  return &kMeasureRows[m - PRUNE_PESSIMISTIC];
}

// What the keys report of the model.
struct ModelFacts {
  bool validation = false;
  bool test = false;
  // Set when the target's level count is negative; the column names then say "Response" instead of
  // naming a level.
  bool interval = false;
  std::int32_t levels = 0;  // L
  std::int32_t first = 0;   // variable level of model level 0
  double auc[3] = {kMissing, kMissing, kMissing};
  // While this is missing, neither the metric value nor its text is added to the pairs.
  double metric_value = kMissing;
  GxStatus metric_text = kNoText;
  double reference_slope = kMissing;
};

// Test rows win over validation rows, and training is the fallback when the model has neither.
DataRole assessment_role(const ModelFacts& f) {
  if (f.test) return DataRole::ROLE_TEST;
  return f.validation ? DataRole::ROLE_VALIDATION : DataRole::ROLE_TRAINING;
}

// Replaces the two indirect settings by a concrete measure. The order matters: PRUNE_LEAVES first
// takes the pruning method, and if that is PRUNE_ERROR the second step still applies. With
// validation rows, a 3-level target then gives PRUNE_MISCLASSIFICATION and an interval target
// (negative count) gives PRUNE_ASE. If the pruning method is PRUNE_LEAVES too, no row is found and
// no metric is reported.
std::int32_t assessment_measure(const ModelContext& model, const ModelFacts& f) {
  std::int32_t m = model.params.assessment_measure;
  if (m == PRUNE_LEAVES) m = model.params.pruning_method;
  if (m == PRUNE_ERROR && f.validation) m = f.levels > 0 ? PRUNE_MISCLASSIFICATION : PRUNE_ASE;
  return m;
}

// Fills the metric's value and text and the reference slope. It reads the validation, test and
// levels facts, so those must be set before the call. For the METRIC_ASE row with test rows
// present, role index 2 selects text 0x867fda89 and the leaves are summed for the test role.
void work_out_measure(ModelContext& model, TreeNode* first_tree, ModelFacts& f) {
  const std::int32_t m = assessment_measure(model, f);
  const MeasureRow* row = measure_row(m);
  if (row == nullptr) return;
  const DataRole role = assessment_role(f);
  f.metric_text = row->text_ids[static_cast<std::int32_t>(role)];
  // These measures take the stored value and leave before the slope is read, so their tables carry
  // no reference slope pair.
  if (row->metric_bit == kFinalValue) {
    f.metric_value = model.final_metric;
    return;
  }
  double sum = 0.0;
  // The context points at sum, into which the leaf visits add. The weight sum and the role must
  // describe the same data. Without a tree nothing is visited and the value reported is 0, not
  // missing.
  MetricContext context{metric_model(model), &sum, model.weight_sums[static_cast<std::int32_t>(role)],
                        MetricMask{1} << row->metric_bit, role};
  if (first_tree != nullptr) for_each_leaf(first_tree, &context, add_leaf_metrics);
  f.metric_value = sum;
  if (model.prune_thresholds != nullptr && model.params.stop_operator != STOP_WITHOUT_SLOPE) {
    f.reference_slope = model.prune_thresholds[0];
  }
}

// The pairs being made: the caller's copies first, then the stage's own.
class PairList {
 public:
  // Takes over the array and the first count pairs in it. The capacity starts at 0, so reserve
  // must succeed before any pair can be added.
  PairList(MemoryPool* pool, KvpPair* pairs, std::int32_t count)
      : pool_(pool), pairs_(pairs), count_(count) {}
  // Frees the copied pairs and the added ones alike, which is why lists are handed around by
  // reference.
  ~PairList() { free_kvp_pairs(pool_, &pairs_, count_); }

  const KvpPair* pairs() const { return pairs_; }
  std::int32_t count() const { return count_; }

  GxStatus add_number(std::u16string_view key, double value) {
    KvpPair* pair = add(key);
    if (pair == nullptr) return GX_OUT_OF_MEMORY;
    pair->kind = KVP_NUMBER;
    pair->number = value;
    return GX_OK;
  }

  // A text pair whose text `fill` appends into a fresh 64-unit buffer.
  template <typename Fill>
  GxStatus add_text(std::u16string_view key, Fill fill) {
    // The buffer is obtained before the pair, so a failure here leaves the list as it was; if the
    // pair then fails, the buffer is not yet owned by the list and must be released by hand.
    auto* text = pool_array<char16_t>(pool_, kPairTextUnits, false);
    if (text == nullptr) return GX_OUT_OF_MEMORY;
    KvpPair* pair = add(key);
    if (pair == nullptr) {
      pool_release(pool_, text);
      return GX_OUT_OF_MEMORY;
    }
    std::int64_t position = 0;
    fill(text, &position);  // its status is not looked at: a long text is cut
    pair->kind = KVP_TEXT;
    pair->text = text;
    // The fill advanced position from 0, so it is now the length in units, at most 64 when the
    // appenders keep to their capacity.
    pair->text_length = static_cast<std::int32_t>(position);
    return GX_OK;
  }

  // Makes room for `more` pairs beyond those present: 3 pairs from the caller plus 29 keys give a
  // capacity of 32. Doing this once up front means add never moves the array, so the pointer it
  // returns stays usable while the pair is filled in.
  GxStatus reserve(std::int32_t more) {
    const std::int64_t room = static_cast<std::int64_t>(count_) + more;
    void* grown = pairs_ == nullptr
                      ? pool_->alloc(pool_, static_cast<std::size_t>(room) * sizeof(KvpPair), 0)
                      : pool_->realloc(pool_, pairs_, static_cast<std::size_t>(room) * sizeof(KvpPair));
    // The member is replaced only after success, so the list still holds its earlier array when
    // this returns.
    if (grown == nullptr) return GX_OUT_OF_MEMORY;
    pairs_ = static_cast<KvpPair*>(grown);
    capacity_ = static_cast<std::int32_t>(room);
    return GX_OK;
  }

 private:
  // Appends a blank pair with its own copy of the key. Null means either that the copy could not
  // be allocated or that the reserved room is used up; callers report both as GX_OUT_OF_MEMORY.
  KvpPair* add(std::u16string_view key) {
    auto* copy = pool_array<char16_t>(pool_, static_cast<std::int64_t>(key.size()), false);
    if (copy == nullptr || count_ >= capacity_) {
      pool_release(pool_, copy);
      return nullptr;
    }
    std::memcpy(copy, key.data(), key.size() * sizeof(char16_t));
    KvpPair& pair = pairs_[count_++];
    // The slot comes from raw pool memory, so it is cleared before its fields are set; it already
    // counts as part of the list when freed.
    pair = KvpPair{};
    pair.key = copy;
    pair.key_length = static_cast<std::int32_t>(key.size());
    return &pair;
  }

  MemoryPool* pool_;
  KvpPair* pairs_;
  std::int32_t count_;
  std::int32_t capacity_ = 0;
};

// Adds the stage's pairs in the order of its key table, each when its
// condition holds.
GxStatus add_model_pairs(PairList& list, const KvpStageState& stage, TreeNode* first_tree,
                         const ModelFacts& f) {
  const ModelContext& model = *stage.model;
  EngineInstance* instance = stage.instance;
  Transcoder* transcoder = instance->locale;
  void* context = message_context(instance);
  const VariableNode* target = model.target_node;
  const std::int32_t first = f.first;
  // For an interval target the negative count makes this number meaningless, but the "Response"
  // form of the name does not read the level.
  const std::int32_t last = f.first + f.levels - 1;
  const auto level_name = [&](std::int32_t level, std::int32_t kind) {
    return [=](char16_t* text, std::int64_t* position) {
      append_level_column_name(target, level, kind, f.interval ? 1 : 0, transcoder, text,
                               position, kPairTextUnits, nullptr, model.first_level_kept);
    };
  };
  const auto message = [&](GxStatus id) {
    return [=](char16_t* text, std::int64_t* position) {
      append_message_text(context, id, text, position, kPairTextUnits, nullptr);
    };
  };
  // An interval target reuses the "T" prefix here, so its selected pairs read "TResponse" and not
  // "SelectedResponse".
  const std::int32_t selected_kind = f.interval ? LEVEL_PREFIX_TARGET : LEVEL_PREFIX_SELECTED;
  GxStatus s = GX_OK;
  // Keeps the first failure. The add calls are evaluated as arguments, so later pairs are still
  // attempted after an error; the list owns them and define drops them all.
  const auto step = [&](GxStatus status) {
    if (s == GX_OK) s = status;
  };
  step(list.add_number(u"_kvp_n_leaves_", first_tree != nullptr ? tree_leaf_count(first_tree) : 0));
  step(list.add_text(u"_kvp_n_leaves_text_", message(0x867fda74u)));
  step(list.add_text(u"_kvp_first_pred_tlev_", level_name(first, LEVEL_PREFIX_PREDICTED)));
  step(list.add_text(u"_kvp_last_pred_tlev_", level_name(last, LEVEL_PREFIX_PREDICTED)));
  step(list.add_text(u"_kvp_first_selected_tlev_", level_name(first, selected_kind)));
  step(list.add_text(u"_kvp_last_selected_tlev_", level_name(last, selected_kind)));
  step(list.add_text(u"_kvp_first_tlev_", level_name(first, LEVEL_PREFIX_TARGET)));
  step(list.add_text(u"_kvp_last_tlev_", level_name(last, LEVEL_PREFIX_TARGET)));
  if (f.validation) {
    step(list.add_text(u"_kvp_first_valid_tlev_", level_name(first, LEVEL_PREFIX_VALIDATION)));
    step(list.add_text(u"_kvp_last_valid_tlev_", level_name(last, LEVEL_PREFIX_VALIDATION)));
  }
  if (f.test) {
    step(list.add_text(u"_kvp_first_test_tlev_", level_name(first, LEVEL_PREFIX_EVENT)));
    step(list.add_text(u"_kvp_last_test_tlev_", level_name(last, LEVEL_PREFIX_EVENT)));
  }
  if (!is_missing(f.metric_value)) {
    step(list.add_number(u"_kvp_metric_value_", f.metric_value));
    step(list.add_text(u"_kvp_metric_text_", message(f.metric_text)));
  }
  if (!is_missing(f.reference_slope)) {
    step(list.add_number(u"_kvp_reference_slope_", f.reference_slope));
  }
  // Added even when missing, as for an interval target; only the validation and test AUCs depend
  // on their rows being present.
  step(list.add_number(u"_kvp_auc_", f.auc[0]));
  step(list.add_text(u"_kvp_auc_text_", message(0x867fda8du)));
  if (f.validation) {
    step(list.add_number(u"_kvp_vauc_", f.auc[1]));
    step(list.add_text(u"_kvp_vauc_text_", message(0x867fda8eu)));
  }
  if (f.test) {
    step(list.add_number(u"_kvp_tauc_", f.auc[2]));
    step(list.add_text(u"_kvp_tauc_text_", message(0x867fda8fu)));
  }
  step(list.add_number(u"_kvp_prune_value_", model.params.prune_value));
  step(list.add_number(u"_kvp_cv_ase_ub_", model.cv_ase_upper));
  step(list.add_number(u"_kvp_cv_min_avg_ase_", model.cv_ase));
  step(list.add_number(u"_kvp_cv_fmed_nleaves_", model.cv_leaves));
  if (f.levels == 2) {
    // event_level counts model levels, so the first variable level is added: with first 1, event
    // level 1 is variable level 2. This text keeps its spaces and signs, unlike the column-name
    // forms above.
    step(list.add_text(u"_kvp_event_level_", [&](char16_t* text, std::int64_t* position) {
      append_level_text(target, first + model.event_level, transcoder, text, position,
                        kPairTextUnits, nullptr);
    }));
  }
  step(list.add_text(u"_kvp_target_var_", [&](char16_t* text, std::int64_t* position) {
    append_var_name(target, text, position, kPairTextUnits, nullptr);
  }));
  step(list.add_number(u"_kvp_cv_misc_ub_", model.cv_misc_upper));
  step(list.add_number(u"_kvp_cv_min_avg_misc_", model.cv_misc));
  return s;
}

}  // namespace

KvpStageState* make_kvp_stage(ResultSink* sink, MemoryPool* pool, const ResultSink* downstream,
                              ModelContext* model) {
  *sink = ResultSink{};
  // The sink was cleared first, so after a failure here it holds no callbacks.
  auto* state = pool_array<KvpStageState>(pool, 1);
  if (state == nullptr) return nullptr;
  state->pool = pool;
  // The state keeps bare pointers to the downstream sink and the model, so both must outlive it.
  state->downstream = downstream;
  state->model = model;
  state->instance = model->instance;
  sink->define = kvp_stage_define;
  sink->write = kvp_stage_write;
  sink->close = kvp_stage_close;
  sink->define_context = sink->write_context = sink->close_context = state;
  return state;
}

void release_kvp_stage(KvpStageState** state) {
  if (state == nullptr || *state == nullptr) return;
  // The pool is read out first because the state that names it is what gets released.
  MemoryPool* pool = (*state)->pool;
  pool_release(pool, *state);
}

GxStatus kvp_stage_define(std::int32_t column_count, const VariableNode* const* columns,
                          const std::int32_t* column_ids, std::int32_t table_id, void* context,
                          const KvpPair* pairs, std::int32_t pair_count) {
  KvpStageState* stage = stage_of(context);
  if (stage == nullptr) return ST_KVP_NO_STATE;
  ModelContext& model = *stage->model;
  TreeNode* first_tree = model_tree(model, 0);
  ModelFacts f;
  // An interval target has no ROC curve: its AUCs stay missing.
  if (first_tree != nullptr) {
    // GX_ROC_NEEDS_CLASS is accepted as a normal result. Other errors return before anything is
    // copied, so there is nothing to free yet.
    const GxStatus auc = tree_auc(first_tree, &f.auc[0], &f.auc[1], &f.auc[2]);
    if (auc != GX_OK && auc != GX_ROC_NEEDS_CLASS) return auc;
  }
  KvpPair* copied = nullptr;
  if (const GxStatus s = copy_kvp_pairs(stage->pool, pairs, pair_count, &copied); s != GX_OK) {
    return s;
  }
  // From here on the list owns the copies, so every later return frees them. A null copy is paired
  // with a count of 0.
  PairList list(stage->pool, copied, copied != nullptr ? pair_count : 0);
  f.validation = has_validation_rows(model);
  f.test = has_test_rows(model);
  f.levels = model.target_level_count;
  f.interval = f.levels < 0;
  f.first = first_variable_level(model);
  work_out_measure(model, first_tree, f);
  // A key added to add_model_pairs needs kKvpKeyCount raised with it; otherwise a model that meets
  // every condition runs out of room and define fails with GX_OUT_OF_MEMORY.
  if (const GxStatus s = list.reserve(kKvpKeyCount); s != GX_OK) return s;
  if (const GxStatus s = add_model_pairs(list, *stage, first_tree, f); s != GX_OK) return s;
  const ResultSink* next = stage->downstream;
  // The list is destroyed only after this call returns, so the downstream stage must copy any pair
  // it wants to keep.
  return next->define(column_count, columns, column_ids, table_id, next->define_context,
                      list.pairs(), list.count());
}

GxStatus kvp_stage_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                         std::int32_t row_count, std::int32_t table_id, void* context) {
  KvpStageState* stage = stage_of(context);
  if (stage == nullptr) return ST_KVP_NO_STATE;
  const ResultSink* next = stage->downstream;
  // Each stage has its own context, so the downstream one is passed on in place of this stage's.
  return next->write(rows, offsets, row_size, row_count, table_id, next->write_context);
}

GxStatus kvp_stage_close(std::int32_t table_id, void* context) {
  KvpStageState* stage = stage_of(context);
  if (stage == nullptr) return ST_KVP_NO_STATE;
  const ResultSink* next = stage->downstream;
  return next->close(table_id, next->close_context);
}

}  // namespace gx
