/*
 * Answers a request for one result table of a model. It puts a chain of sinks in front of the
 * caller's writer, fills the optional info block, makes sure the instance has a transcoder, and
 * passes the table id to the writer that produces it. Rows enter at the head of the chain, pass an
 * optional column filter, the key-value stage and the buffer, and then reach the caller's writer.
 * Tables without a writer of their own go through BuilderCall, which gathers trees, inputs and
 * context for write_output_table. Once the chain has been started, it is finished on success and
 * failure alike.
 */
#include "tables/result_table.h"

#include <algorithm>
#include <string_view>

#include "frame/util/kernel_ref.h"
#include "data/model.h"
#include "data/status_ids.h"
#include "frame/engine_instance.h"
#include "frame/phase_log.h"
#include "frame/stop_watch.h"
#include "frame/util/text.h"
#include "tables/kvp_stage.h"
#include "tables/model_tables.h"
#include "tables/model_view.h"
#include "tables/pool_memory.h"
#include "tables/run_tables.h"
#include "tables/status_ids.h"
#include "tables/table_context.h"
#include "tree/walk.h"

namespace gx {
namespace {

// ---- keep lists ----

constexpr ColumnListEntry name(std::u16string_view text) {
  // Borrows the characters, so text must outlive the lists; the literals used here do.
  return {text.data(), static_cast<std::int64_t>(text.size()), 0, 0};
}
// A null name marks an entry that selects by column id. An id of 0 would equal kEnd and end the
// list early, so usable ids start at 1.
constexpr ColumnListEntry id(std::int32_t value) { return {nullptr, 0, value, 0}; }
constexpr ColumnListEntry kEnd{nullptr, 0, 0, 0};

constexpr ColumnListEntry kImportanceKeep[] = {
    name(u"Variable"),       name(u"VariableLabel"), name(u"RelativeImportance"),
    name(u"SSEImportance"),  name(u"ValidRelImport"), name(u"ValidSSEImport"),
    name(u"ImportanceRatio"), name(u"Count"),        name(u"NumSurrogates"), kEnd};
constexpr ColumnListEntry kSummaryKeep[] = {
    name(u"DataSet"), name(u"NumLeaves"), name(u"ASE"),         name(u"MiscRate"),
    name(u"Sensitivity"), name(u"Specificity"), name(u"Entropy"), name(u"Gini"),
    name(u"Lift"),    name(u"RSS"),       name(u"AUC"),         kEnd};
constexpr ColumnListEntry kModelInfoKeep[] = {name(u"Description"), name(u"TextValue"), kEnd};
// Ids 1 to 5 are the ones the path table gives its level columns: 1 and 4 for an interval target,
// 2, 3 and 5 for a class target. One list therefore serves both kinds. ID, TreeNum, Criterion and
// Control are dropped.
constexpr ColumnListEntry kPathKeep[] = {name(u"StringID"), name(u"Path"), name(u"Weight"),
                                         id(1),           id(2),         id(3),
                                         name(u"VWeight"), id(4),        id(5),
                                         kEnd};
// The interval form is the first ten entries (no "Misc" columns).
constexpr ColumnListEntry kCvClassKeep[] = {
    name(u"NLeaves"),    name(u"PruningParameter"), name(u"Selected"),   name(u"ASEMin"),
    name(u"ASEAverage"), name(u"ASEStdErr"),        name(u"ASEMax"),     name(u"NLeavesMin"),
    name(u"NLeavesMedian"), name(u"NLeavesMax"),    name(u"MiscMin"),    name(u"MiscAverage"),
    name(u"MiscStdErr"), name(u"MiscMax"),          kEnd};
constexpr ColumnListEntry kCvIntervalKeep[] = {
    name(u"NLeaves"),    name(u"PruningParameter"), name(u"Selected"),   name(u"ASEMin"),
    name(u"ASEAverage"), name(u"ASEStdErr"),        name(u"ASEMax"),     name(u"NLeavesMin"),
    name(u"NLeavesMedian"), name(u"NLeavesMax"),    kEnd};
constexpr ColumnListEntry kMergedConfusionKeep[] = {name(u"Partition"), name(u"ActualValue"),
                                                    id(1), name(u"LevelMisclassRate"), kEnd};
constexpr ColumnListEntry kStoredConfusionKeep[] = {name(u"ActualValue"), id(1),
                                                    name(u"LevelMisclassRate"), kEnd};

// ---- the chain ----

struct Chain {
  MemoryPool* pool = nullptr;
  const ResultSink* writer = nullptr;
  ResultSink buffered_sink{};
  BufferedSinkState* buffered = nullptr;
  ResultSink kvp_sink{};
  KvpStageState* kvp = nullptr;
  ResultSink filter_sink{};
  // Points at kvp_sink or filter_sink inside this same object, and the stages are linked by such
  // addresses too, so a Chain must not be copied or moved after build.
  const ResultSink* head = nullptr;
  StopWatch* stop = nullptr;

  // Builds from the writer's end backwards, since each stage needs the address of the one it
  // feeds. On a failure the stages made so far stay in place, and finish must still be called to
  // release them.
  GxStatus build(ModelContext* model, EngineInstance* instance, std::int32_t table_id) {
    buffered = make_buffered_sink(&buffered_sink, pool, writer);
    if (buffered == nullptr) return GX_OUT_OF_MEMORY;
    buffered->stop = stop;
    kvp = make_kvp_stage(&kvp_sink, pool, &buffered_sink, model);
    if (kvp == nullptr) return GX_OUT_OF_MEMORY;
    head = &kvp_sink;
    // With option bit 7 set the filter is left out and the table keeps its full set of columns.
    if (instance_option_bit(instance, 7) != 0) return GX_OK;
    const ColumnListEntry* keep = keep_list_for(table_id, is_interval_model(*model));
    if (keep == nullptr) return GX_OK;
    if (const GxStatus s = make_column_filter_sink(&filter_sink, pool, head, keep, nullptr);
        s != GX_OK) {
      return s;
    }
    // The head moves only after the filter was made, so until then it names a stage that is
    // complete.
    head = &filter_sink;
    return GX_OK;
  }

  // Closes what a table writer left open, then releases every stage. The
  // statuses of these closes do not change the operation's.
  void finish() {
    // Without a buffer no stage could have passed a close on, so the writer is closed directly,
    // under table id 0.
    if (buffered == nullptr) {
      writer->close(0, writer->close_context);  // the one close of the call
    } else if (buffered->state != SINK_STATE_CLOSED) {
      // Uses the table id kept in the buffer's state, because finish isn't told which table was
      // being written.
      buffered_sink_close(buffered->table_id, buffered);
    }
    if (column_filter_defined(&filter_sink)) {
      column_filter_close(column_filter_table_id(&filter_sink), filter_sink.close_context);
    }
    // The stages go in the reverse order of build, so none is released while a stage that feeds it
    // still stands.
    release_column_filter_sink(&filter_sink);
    release_kvp_stage(&kvp);
    release_buffered_sink(&buffered);
  }
};

// Checked before the chain is built, because finish may call the writer's close directly, without
// a test.
bool writer_usable(const ResultSink* writer) {
  return writer != nullptr && writer->define != nullptr && writer->write != nullptr &&
         writer->close != nullptr;
}

// The tree count, chosen tree and criterion are filled only when the selector asks for the chosen
// tree; otherwise those fields keep what the caller had in them. The other fields are set whenever
// info is given.
void fill_info(const ModelContext& model, const std::int32_t* selector, ResultTableInfo* info) {
  if (info == nullptr) return;
  const std::int32_t t = model.chosen_tree;
  if (selector != nullptr && *selector == TREE_SELECT_CHOSEN) {
    info->tree_count = model.tree_count;
    info->chosen_tree = t;
    // The chosen tree may be out of range or the criteria absent; the criterion is then 0 and the
    // array isn't read.
    info->chosen_criterion = model.tree_criterion != nullptr && t >= 0 && t < model.tree_count
                                 ? static_cast<std::int32_t>(model.tree_criterion[t])
                                 : 0;
  }
  info->target_levels = model.target_level_count;
  info->has_validation = model.weight_sums[1] > 0.0 ? 1 : 0;
  info->has_test = model.weight_sums[2] > 0.0 ? 1 : 0;
  TreeNode* chosen = model_tree(model, t);
  info->chosen_depth = chosen != nullptr ? max_leaf_depth(chosen) : 0;
}

// The transcoder is kept in the instance, so only the first table that needs one creates it. A
// missing service and a failed creation give the same status.
GxStatus ensure_transcoder(EngineInstance* instance) {
  if (instance->locale != nullptr) return GX_OK;
  NlsService* nls = kernel()->nls;
  if (nls != nullptr) instance->locale = nls->transcoder(nls, instance->locale_id, 0, 0);
  return instance->locale != nullptr ? GX_OK : ST_NO_LOCALE_SERVICES;
}

std::u16string_view criterion_name(std::uint32_t bit) {
  switch (bit) {
    case CRITERION_ENTROPY: return u"Entropy";
    case CRITERION_GINI: return u"GINI";
    case CRITERION_FAST_CHAID: return u"FastCHAID";
    case CRITERION_IGR: return u"IGR";
    case CRITERION_SIR: return u"SIR";
    case CRITERION_CHI_SQUARE: return u"Chi-Square";
    case CRITERION_CHAID: return u"CHAID";
    case CRITERION_VARIANCE: return u"Variance";
    case CRITERION_F_TEST: return u"F-Test";
    default: return u"Unknown";
  }
}

// The trees a builder table shows, their inputs and the context it reads;
// every buffer lives for the call.
class BuilderCall {
 public:
  BuilderCall(EngineInstance* instance, ModelContext& model)
      : instance_(instance), model_(model), pool_(instance->pool) {}
  // The pointers start as null and pool_release passes over null, so this is right after a run
  // that stopped halfway through its allocations too.
  ~BuilderCall() {
    pool_release(pool_, trees_);
    pool_release(pool_, inputs_);
    pool_release(pool_, criteria_);
  }

  // Shows every tree for a null selector or TREE_SELECT_ALL, otherwise one: the chosen tree for
  // another negative value, else the tree of that index. The upper bound must have been checked by
  // the caller. When all are asked for and there are none, the allocations still succeed and
  // write_output_table answers GX_NULL_ARGUMENT.
  GxStatus run(std::int32_t table_id, const std::int32_t* selector, const ResultSink* sink) {
    const std::int32_t T = std::max(model_.tree_count, 0);
    const bool all = selector == nullptr || *selector == TREE_SELECT_ALL;
    const std::int32_t count = all ? T : 1;
    trees_ = pool_array<TreeNode*>(pool_, count);
    criteria_ = pool_array<char16_t>(pool_, static_cast<std::int64_t>(T) * kCriterionTextUnits);
    if (trees_ == nullptr || criteria_ == nullptr) return GX_OUT_OF_MEMORY;
    if (model_.tree_input != nullptr &&
        (inputs_ = pool_array<std::int32_t>(pool_, count)) == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    for (std::int32_t k = 0; k < count; ++k) {
      // k is the position in the output and t the index in the model. With selector 2, k is 0 and
      // t is 2, so tree 2 lands in slot 0, and its criterion text too, as TableCall::criterion
      // looks texts up by position.
      const std::int32_t t = all ? k : (*selector < 0 ? model_.chosen_tree : *selector);
      trees_[k] = model_tree(model_, t);
      if (inputs_ != nullptr) inputs_[k] = model_.tree_input[t];
      char16_t* text = criteria_ + static_cast<std::int64_t>(k) * kCriterionTextUnits;
      // The text is read at a fixed width without a terminator, so the blanks go in first and the
      // name is copied over them.
      fill_wide(text, u' ', kCriterionWidth);
      const std::u16string_view name = criterion_name(
          model_.tree_criterion != nullptr ? model_.tree_criterion[t] : 0u);
      std::copy(name.begin(), name.end(), text);
    }
    TableContext context{};
    fill_context(context, table_id);
    const bool groups = model_.tree_input != nullptr && model_.group_choice != nullptr;
    const std::int32_t inputs = model_.params.input_count;
    return write_output_table(trees_, inputs_, count, groups ? model_.group_choice : nullptr,
                              groups ? inputs : 0, model_.input_nodes, inputs,
                              model_.target_node, table_id, sink, &context);
  }

 private:
  void fill_context(TableContext& c, std::int32_t table_id) {
    c.transcoder = instance_->locale;
    c.locale_id = instance_->locale_id;
    c.locale_context = message_context(instance_);
    c.criterion_texts = criteria_;
    c.criterion_width = kCriterionWidth;
    const std::int64_t* counts = model_.counts;
    summary_[0] = static_cast<double>(counts[3]);
    summary_[1] = static_cast<double>(counts[0]);
    summary_[2] = static_cast<double>(counts[1]);
    summary_[3] = static_cast<double>(counts[4] + counts[5] + counts[6]);
    // Points at a member of this object, so the context must not outlive it. Only the two
    // importance tables receive the summary; the others see null.
    c.observation_summary =
        table_id == TABLE_IMPORTANCE_BY_KIND || table_id == TABLE_IMPORTANCE ? summary_ : nullptr;
    c.first_level_kept = model_.first_level_kept;
    c.text_option = instance_->params.text_option;
    c.path_mode = model_.table_parameters[TABLE_PARAM_PATH_MODE];
    c.value_decimals = model_.table_parameters[TABLE_PARAM_VALUE_DECIMALS];
    c.condition_decimals = model_.table_parameters[TABLE_PARAM_CONDITION_DECIMALS];
    c.count_decimals = model_.table_parameters[TABLE_PARAM_COUNT_DECIMALS];
    c.sort_levels = static_cast<std::uint8_t>(instance_option_bit(instance_, 4));
    const bool plain = instance_option_bit(instance_, 0) != 0 || counts[3] <= 0;
    // The suffix is switched off in one case alone: the long node table, when option bit 0 is set
    // or counts[3] isn't positive.
    c.missing_suffix = table_id == TABLE_NODES_LONG && plain ? 0 : 1;
    c.stored_confusion = table_id == TABLE_CONFUSION_MERGED || table_id == TABLE_CONFUSION_STORED
                             ? model_.stored_confusion
                             : nullptr;
  }

  EngineInstance* instance_;
  ModelContext& model_;
  MemoryPool* pool_;
  TreeNode** trees_ = nullptr;
  std::int32_t* inputs_ = nullptr;
  char16_t* criteria_ = nullptr;
  double summary_[4] = {};
};

// The tree argument of the sequence tables: -2 for all trees.
std::int32_t sequence_tree(const ModelContext& model, const std::int32_t* selector) {
  // A value below TREE_SELECT_CHOSEN means all trees here, while BuilderCall::run takes a negative
  // value other than TREE_SELECT_ALL as the chosen tree.
  if (selector == nullptr || *selector < TREE_SELECT_CHOSEN) return TREE_SELECT_ALL;
  return *selector == TREE_SELECT_CHOSEN ? model.chosen_tree : *selector;
}

// Cases that return have their own writers, and of those only the sequence tables look at the
// selector. Whatever leaves the switch is a builder table, so a new id without a case ends up in
// write_output_table.
GxStatus dispatch(EngineInstance* instance, ModelContext* model, std::int32_t table_id,
                  const std::int32_t* selector, const ResultSink* head) {
  switch (table_id) {
    case TABLE_DATA_DUMP:
      return write_row_block_dump(instance, model, head);
    case TABLE_CV_BEST_STEPS:
    case TABLE_CV_RESULTS:
    case TABLE_CV_SUMMARY:
      return write_cv_table(instance, model, table_id, head);
    case TABLE_SEQUENCE_SHORT:
    case TABLE_SEQUENCE_VALID_SHORT:
    case TABLE_SEQUENCE:
    case TABLE_SEQUENCE_VALID:
    case TABLE_SEQUENCE_SUMMARY:
      return write_subtree_sequence_table(instance, model, table_id, head,
                                          sequence_tree(*model, selector));
    case TABLE_MODEL_INFO:
    case TABLE_MODEL_COUNTS:
      return write_name_value_tables(instance, model, table_id, head);
    case TABLE_OBS_COUNTS:
      return write_observation_count_table(instance, model, head);
    case TABLE_TIMING:
      return write_timing_table(instance, head);
    case TABLE_CONFUSION_STORED:
      // Tested here so that the builder isn't started without the stored matrix its context would
      // point to.
      if (model->stored_confusion == nullptr) return ST_NO_STORED_CONFUSION;
      break;
    default:
      break;
  }
  BuilderCall call(instance, *model);
  return call.run(table_id, selector, head);
}

}  // namespace

// Null means no filter, so the table keeps all its columns. The kind of target matters only for
// the two cross-validation tables. The lists are constants and need no release.
const ColumnListEntry* keep_list_for(std::int32_t table_id, bool interval_target) {
  switch (table_id) {
    case TABLE_IMPORTANCE:
      return kImportanceKeep;
    case TABLE_SEQUENCE_SUMMARY:
      return kSummaryKeep;
    case TABLE_MODEL_INFO:
      return kModelInfoKeep;
    case TABLE_PATHS:
      return kPathKeep;
    case TABLE_CV_RESULTS:
    case TABLE_CV_SUMMARY:
      return interval_target ? kCvIntervalKeep : kCvClassKeep;
    case TABLE_CONFUSION_MERGED:
      return kMergedConfusionKeep;
    case TABLE_CONFUSION_STORED:
      return kStoredConfusionKeep;
    default:
      return nullptr;
  }
}

// The argument checks return before the chain exists, so on those errors the writer isn't called
// at all, not even to close. From build onwards the path always leads through finish.
GxStatus output_result_table(EngineMethods* handle, std::int32_t model_id,
                             std::int32_t table_id, const ResultSink* writer,
                             const std::int32_t* tree_selector, ResultTableInfo* info) {
  EngineInstance* instance = handle->instance;
  ModelContext* model = find_model(instance, model_id);
  if (model == nullptr) return ST_MODEL_NOT_FOUND;
  if (!writer_usable(writer)) return GX_NULL_ARGUMENT;
  // Only the upper end is an error, since negative selectors are modes and not indexes.
  if (tree_selector != nullptr && *tree_selector >= model->tree_count) return ST_TREE_INDEX_RANGE;
  log_phase_time(instance, PHASE_RESULT_TABLES);  // a log that cannot grow is no failure here
  // Declared before the chain, whose buffer stage keeps a pointer to it, so it outlives that
  // stage.
  StopWatch stop(instance, StopPhase::Tables);
  Chain chain;
  chain.pool = instance->pool;
  chain.writer = writer;
  chain.stop = &stop;
  GxStatus status = chain.build(model, instance, table_id);
  if (status == GX_OK) {
    // Filled before the table is written, so info is set even when the writing fails later, but
    // not when build failed.
    fill_info(*model, tree_selector, info);
    status = ensure_transcoder(instance);
  }
  if (status == GX_OK) status = dispatch(instance, model, table_id, tree_selector, chain.head);
  chain.finish();
  const GxStatus logged = log_phase_time(instance, PHASE_IDLE);
  // The table's own error comes first. A failure to log is reported only after a table that
  // succeeded, and then as lack of memory.
  return status == GX_OK && logged != GX_OK ? GX_OUT_OF_MEMORY : status;
}

}  // namespace gx
