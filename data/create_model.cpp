#include "data/create_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "data/binning.h"
#include "data/dictionary.h"
#include "data/grid_share.h"
#include "data/load_rows.h"
#include "data/prepare.h"
#include "data/random_method.h"
#include "data/row_block.h"
#include "data/score_code.h"
#include "frame/grid_ref.h"
#include "frame/messages.h"
#include "frame/phase_log.h"
#include "frame/springsem.h"
#include "frame/util/journal.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/text_buffer.h"
#include "frame/worker_pool.h"
#include "platform/variable_node.h"
#include "tree/metrics.h"
#include "tree/store.h"

namespace gx {
namespace {

// Every SplitCriterion bit.
constexpr std::uint32_t kCriterionBits = CRITERION_ENTROPY | CRITERION_GINI | CRITERION_FAST_CHAID |
                                         CRITERION_IGR | CRITERION_SIR | CRITERION_CHI_SQUARE |
                                         CRITERION_CHAID | CRITERION_VARIANCE | CRITERION_F_TEST;
static_assert(kCriterionBits == 0x1FFu);
// Criteria an interval target takes.
constexpr std::uint32_t kIntervalCriteria = CRITERION_CHAID | CRITERION_VARIANCE | CRITERION_F_TEST;
// Criteria a class target refuses.
constexpr std::uint32_t kIntervalOnlyCriteria = CRITERION_VARIANCE | CRITERION_F_TEST;
// Metrics an interval target refuses: Entropy, Lift, MiscRate, Gini, and
// AUC and every bit above it (Sensitivity, Specificity, ...).
constexpr MetricMask kClassOnlyMetrics = ~INTERVAL_TARGET_METRICS;
static_assert(kClassOnlyMetrics ==
              (metric_bit(AssessmentMetric::METRIC_ENTROPY) | metric_bit(AssessmentMetric::METRIC_LIFT) |
               metric_bit(AssessmentMetric::METRIC_MISC_RATE) | metric_bit(AssessmentMetric::METRIC_GINI) |
               ~(metric_bit(AssessmentMetric::METRIC_AUC) - 1)));
// Metrics of a target of two levels only.
constexpr MetricMask kTwoLevelMetrics = metric_bit(AssessmentMetric::METRIC_AUC) |
                                        metric_bit(AssessmentMetric::METRIC_SENSITIVITY) |
                                        metric_bit(AssessmentMetric::METRIC_SPECIFICITY);
// Metrics every model keeps.
constexpr MetricMask kAlwaysMetrics =
    metric_bit(AssessmentMetric::METRIC_ITERATION) | metric_bit(AssessmentMetric::METRIC_TREE_NUM) |
    metric_bit(AssessmentMetric::METRIC_NUM_LEAVES) | metric_bit(AssessmentMetric::METRIC_FINAL_SUBTREE);
constexpr MetricMask kLiftMetric = metric_bit(AssessmentMetric::METRIC_LIFT);
constexpr std::int32_t kNoteUnits = 2048;
// The sizes of weights and of an interval target's values that the model's
// statistics carry (ST_WEIGHT_RANGE, ST_TARGET_SUM_OVERFLOW,
// ST_TARGET_TOO_SMALL).
// - The most the sum of the weights may be over the smallest weight: a
//   row's share of a node's weight is at least the smallest weight over the
//   sum; within 2^52 it is at least a unit in the last place of 1, so that 1
//   less the shares (impurities, errors) never loses a row that the counts
//   of misclassified rows keep. Unweighted data, whose sum is its row count,
//   is always within.
// - Every weight from kLeastWeight up, their sum up to kLargestSum: every
//   node's weight and the squares the impurities take of it (and of its
//   weighted counts) are normal doubles, so that weights in any unit within
//   give the same trees and statistics.
// - An interval target's values up to kLargestSum in size, the sizes of the
//   weighted values w |y| adding up to at most kLargestSum and the w y y to
//   at most kLargestSquares: every node's sums, their squares and the
//   variances are finite, whatever cancels at the root.
// - At the small end, the lightest weight times the target's largest size
//   at least kLeastWeight and times its square at least kLeastSquare: the
//   fixed-point grid of every sum then lies among the normal doubles, so
//   that the sums are read back with all their bits, as in a middle unit,
//   and the squares of weighted sums stay normal numbers.
constexpr double kWeightSpread = 0x1p52;
constexpr double kLargestSum = 1e150;
constexpr double kLeastWeight = 1e-150;
constexpr double kLargestSquares = 1e300;
constexpr double kLeastSquare = 1e-270;
constexpr std::int32_t kSequenceCapacity = 1024;

bool interval_target(const EngineInstance* instance) {
  return instance->params.interval_target != 0;
}

VariableNode* find_role0(EngineInstance* instance, std::int32_t index) {
  VariableDictionary* dict = instance->dictionary;
  if (dict == nullptr) return nullptr;
  VariableNode key{};
  key.type = ROLE_INPUT;
  key.index = index;
  return dict->find(dict, &key, DICT_FIND_INDEX_ROLE);
}

// The level count of a class variable from the prepared tables; -1 when the
// variable lies outside them.
std::int32_t prepared_level_count(const EngineInstance* instance, const VariableNode* v) {
  const std::int32_t classes = instance->class_count + instance->class_flagged_count;
  if (v->kind_position < 0 || v->kind_position >= classes || instance->level_counts == nullptr) {
    return -1;
  }
  return instance->level_counts[v->kind_position];
}

// Appends a catalogue text to the instance's message buffer.
GxStatus append_note(EngineInstance* instance, GxStatus id, const std::int64_t* count) {
  char16_t text[kNoteUnits];
  std::int64_t length = 0;
  const GxStatus s = count != nullptr
                         ? jnl_format_message(instance->journal, id, text, kNoteUnits, &length,
                                              static_cast<long long>(*count))
                         : jnl_format_message(instance->journal, id, text, kNoteUnits, &length);
  if (s != GX_OK) return s;
  return append_text(text, length, instance->message_text, &instance->message_length,
                     instance->message_capacity, nullptr);
}

struct Builder {
  EngineInstance* instance;
  ModelContext* model;
  ModelParams& p;
  std::int32_t L = 0;  // target levels (class target)
  bool has_validation = false;
  bool has_test = false;

  MemoryPool* pool() const { return instance->pool; }

  // The model's own copy of the request and of its arrays, its barrier and
  // its reduce form; then its tree slots.
  GxStatus copy_and_check_request(const ModelParams* host) {
    std::memcpy(&p, host, sizeof(ModelParams));
    // Until the model has its own copies, the copy points at none of the
    // host's arrays (the release of a refused model frees what they point at).
    p.input_ids = nullptr;
    p.ordinal_inputs = nullptr;
    // check_record has refused a bin count that leaves no room for this one.
    p.bins += 1;  // the bin of missing values
    model->instance = instance;
    model->chosen_tree = 0;
    std::copy(std::begin(kDefaultTableParameters), std::end(kDefaultTableParameters),
              model->table_parameters);
    model->barrier = springsem_create(pool(), instance->worker_count);
    if (model->barrier == nullptr) return GX_OUT_OF_MEMORY;
    // The model keeps its own copies of the host's arrays.
    auto* ids = pool_array<std::int32_t>(pool(), p.input_count, 0);
    if (ids == nullptr) return GX_OUT_OF_MEMORY;
    std::memcpy(ids, host->input_ids, sizeof(std::int32_t) * static_cast<std::size_t>(p.input_count));
    p.input_ids = ids;
    if (host->ordinal_inputs != nullptr) {
      auto* ordinal = pool_array<std::uint8_t>(pool(), p.input_count, 0);
      if (ordinal == nullptr) return GX_OUT_OF_MEMORY;
      std::memcpy(ordinal, host->ordinal_inputs, static_cast<std::size_t>(p.input_count));
      p.ordinal_inputs = ordinal;
    }
    switch (p.reduce_mode) {
      case REDUCE_BY_RANGES: model->reduce_all = 0; break;
      case REDUCE_WHOLE_BELOW_20000_INPUTS: model->reduce_all = p.input_count < 20000; break;
      case REDUCE_WHOLE_BELOW_6000_INPUTS: model->reduce_all = p.input_count < 6000; break;
      default: model->reduce_all = 1; break;
    }
    return make_tree_slots();
  }

  // One tree slot per selected criterion (per input too when every input
  // grows its own tree).
  GxStatus make_tree_slots() {
    const auto mask = static_cast<std::uint32_t>(p.criteria) & kCriterionBits;
    std::uint32_t bits[9];
    std::int32_t P = 0;
    for (std::uint32_t b = 0; b < 9; ++b) {
      if ((mask >> b) & 1u) bits[P++] = 1u << b;
    }
    if (P == 0) return ST_NO_CRITERION;
    const bool per_input = (static_cast<std::uint32_t>(p.per_input_trees) & 0xFFu) != 0;
    const std::int64_t T = per_input ? static_cast<std::int64_t>(P) * p.input_count : P;
    if (T > std::numeric_limits<std::int32_t>::max() / 2) return GX_OUT_OF_MEMORY;
    model->tree_count = static_cast<std::int32_t>(T);
    model->tree_criterion = pool_array<std::uint32_t>(pool(), T, ALLOC_ZERO);
    if (model->tree_criterion == nullptr) return GX_OUT_OF_MEMORY;
    if (per_input) {
      model->tree_input = pool_array<std::int32_t>(pool(), T, ALLOC_ZERO);
      model->group_choice = pool_array<std::int32_t>(pool(), p.input_count, ALLOC_ZERO);
      if (model->tree_input == nullptr || model->group_choice == nullptr) return GX_OUT_OF_MEMORY;
    }
    for (std::int64_t s = 0; s < T; ++s) {
      const auto r = static_cast<std::int32_t>(per_input ? s % P : s);
      if (per_input) model->tree_input[s] = static_cast<std::int32_t>(s / P);
      model->tree_criterion[s] = bits[r];
    }
    return GX_OK;
  }

  // The target: found among the inputs of role 0, its kind against the
  // criteria, pruning and metrics asked for, its levels, the event level and
  // the minimum impurity.
  GxStatus check_target() {
    model->target_node = find_role0(instance, p.target_index);
    if (model->target_node == nullptr) return ST_NO_TARGET;
    const auto criteria = static_cast<std::uint32_t>(p.criteria);
    // The p-value criteria stop at the log of the significance level: a
    // level outside (0, 1] would give a threshold of -inf or NaN, and a NaN
    // threshold would accept every split.
    constexpr std::uint32_t kPValueCriteria =
        CRITERION_FAST_CHAID | CRITERION_CHI_SQUARE | CRITERION_CHAID | CRITERION_F_TEST;
    if ((criteria & kPValueCriteria) != 0 && !(p.significance > 0.0 && p.significance <= 1.0)) {
      return ST_SIGNIFICANCE_RANGE;
    }
    if (interval_target(instance)) {
      model->target_level_count = -1;
      model->cells_per_entry = 4;
      if ((p.metrics & kClassOnlyMetrics) != 0) return ST_METRICS_INTERVAL;
      if ((criteria & ~kIntervalCriteria) != 0) return ST_CRITERION_INTERVAL;
      const std::int32_t m = p.pruning_method;
      const std::int32_t a = p.assessment_measure;
      if (m != PRUNE_ERROR) {
        const bool measure_ok = a == PRUNE_NONE || a == PRUNE_ASE || a == PRUNE_LEAVES || a == PRUNE_RSS;
        if (!((m == PRUNE_NONE || m == PRUNE_ASE || m == PRUNE_RSS) && measure_ok)) return ST_PRUNING_INTERVAL;
      }
      const auto shifted = static_cast<std::int64_t>(
          static_cast<std::int32_t>(1u << (static_cast<std::uint32_t>(p.best_tree_criterion) & 31u)));
      if ((static_cast<std::uint64_t>(shifted) & kClassOnlyMetrics) != 0) return ST_BEST_TREE_INTERVAL;
    } else {
      L = prepared_level_count(instance, model->target_node);
      model->target_level_count = L;
      model->cells_per_entry = L;
      if ((criteria & kIntervalOnlyCriteria) != 0) return ST_CRITERION_CLASS;
      if (p.pruning_method == PRUNE_PESSIMISTIC && (!(p.prune_value > 0.0) || p.prune_value > 1.0)) {
        return ST_PRUNE_CONFIDENCE;
      }
      if (L > 2) p.metrics &= ~kTwoLevelMetrics;
      // A class target needs two levels at least and at most the largest count.
      if (L == 1) return ST_ONE_TARGET_LEVEL;
      if (L < 2) return ST_NO_TARGET_LEVELS;
      if (L > kMaxTargetLevels) return ST_TOO_MANY_TARGET_LEVELS;
    }
    return GX_OK;
  }

  // The event level, named by its formatted text: found by a local instance
  // or the grid root, which hands the index to every grid process.
  GxStatus find_event_level() {
    model->event_level = 0;
    if (p.event_level_length <= 0) return GX_OK;
    if (interval_target(instance)) return ST_EVENT_FOR_INTERVAL;
    std::int32_t found[2] = {GX_OK, -1};  // status, index
    if (decides_for_grid(instance)) {
      if (model->target_node->level_record == nullptr) {
        found[0] = static_cast<std::int32_t>(ST_EVENT_NO_RECORD);
      } else {
        found[1] = find_formatted_level(p.event_level, p.event_level_length,
                                        model->target_node->level_record, L);
      }
    }
    if (const GxStatus s = grid_share(instance, found, 2, GridItem::Int32); s != GX_OK) return s;
    if (found[0] != GX_OK) return static_cast<GxStatus>(found[0]);
    if (found[1] < 0) return ST_EVENT_NOT_A_LEVEL;
    model->event_level = found[1];
    return GX_OK;
  }

  // The minimum impurity and the score code.
  GxStatus check_impurity() const {
    if (p.min_impurity < 0.0) return ST_NEGATIVE_IMPURITY;
    return check_score_code();
  }

  // A score code for every tree must fit the target: the split search would
  // otherwise read level rows as moment rows or take logarithms of weighted
  // sums of the target.
  GxStatus check_score_code() const {
    const auto code = static_cast<std::uint32_t>(p.score_code);
    if (code > SCORE_LAST) return GX_OK;  // per tree, from its criterion
    const bool moments = score_reads_moments(static_cast<std::int32_t>(code));
    const bool fits = interval_target(instance)
                          ? moments
                          : (!moments || instance->params.numbered_levels != 0);
    return fits ? GX_OK : ST_SCORE_CODE_TARGET;
  }

  // The partition variable and its training, validation and test levels.
  GxStatus check_partition() {
    std::int32_t* levels = model->partition_levels;
    levels[0] = levels[1] = levels[2] = -1;
    if (p.role_source != 0 || p.partition_index < 0) return GX_OK;
    model->partition_node = find_role0(instance, p.partition_index);
    VariableNode* part = model->partition_node;
    if (part == nullptr) return ST_NO_PARTITION;
    model->partition_level_count = std::max(prepared_level_count(instance, part), 0);
    struct Named {
      const char* text;
      std::int32_t length;
      GxStatus not_found;
    };
    const Named named[3] = {{p.training_level, p.training_level_length, ST_TRAINING_NOT_A_LEVEL},
                            {p.validation_level, p.validation_level_length, ST_VALIDATION_NOT_A_LEVEL},
                            {p.test_level, p.test_level_length, ST_TEST_NOT_A_LEVEL}};
    for (int r = 0; r < 3; ++r) {
      if (named[r].length <= 0) continue;
      // Found by a local instance or the grid root; every process stores it.
      if (decides_for_grid(instance)) {
        levels[r] = find_formatted_level(named[r].text, named[r].length, part->level_record,
                                         model->partition_level_count);
      }
      if (const GxStatus s = grid_share(instance, &levels[r], 1, GridItem::Int32); s != GX_OK) {
        return s;
      }
      if (levels[r] < 0) return named[r].not_found;
    }
    const std::int32_t train = levels[0];
    const std::int32_t valid = levels[1];
    const std::int32_t test = levels[2];
    if (test >= 0) {
      if (train < 0) return ST_TEST_WITHOUT_TRAINING;
      if (test == train) return ST_TEST_IS_TRAINING;
      if (test == valid) return ST_TEST_IS_VALIDATION;
    }
    if (valid >= 0) {
      if (train < 0) return ST_VALIDATION_WITHOUT_TRAINING;
      if (valid == train) return ST_VALIDATION_IS_TRAINING;
    }
    if (valid < 0) return ST_NO_VALIDATION_LEVEL;
    return GX_OK;
  }

  // The input tables: node, storage code, levels and statistics of each input.
  GxStatus make_input_tables() {
    const std::int32_t n = p.input_count;
    model->input_nodes = pool_array<VariableNode*>(pool(), n, ALLOC_ZERO);
    model->input_storage = pool_array<std::uint32_t>(pool(), n, ALLOC_ZERO);
    model->input_levels = pool_array<std::int32_t>(pool(), n, ALLOC_ZERO);
    model->input_stats = pool_array<double>(pool(), 4 * static_cast<std::int64_t>(n), ALLOC_ZERO);
    model->input_unusable = pool_array<std::uint8_t>(pool(), n, ALLOC_ZERO);
    model->input_has_missing = pool_array<std::uint8_t>(pool(), n, ALLOC_ZERO);
    if (model->input_nodes == nullptr || model->input_storage == nullptr ||
        model->input_levels == nullptr || model->input_stats == nullptr ||
        model->input_unusable == nullptr || model->input_has_missing == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    for (std::int32_t i = 0; i < n; ++i) {
      VariableNode* v = find_role0(instance, p.input_ids[i]);
      if (v == nullptr || v->list_position < 0 || v->list_position >= instance->variable_count) {
        return ST_NO_INPUT_NODE;
      }
      model->input_nodes[i] = v;
      const std::uint32_t code = instance->storage_codes[v->list_position];
      model->input_storage[i] = code;
      double* stats = model->input_stats + 4 * static_cast<std::int64_t>(i);
      stats[0] = stats[1] = kMissing;
      if (code != STORAGE_DOUBLE) {
        const std::int64_t levels = static_cast<std::int64_t>(prepared_level_count(instance, v)) + 1;
        model->input_levels[i] = static_cast<std::int32_t>(std::max<std::int64_t>(levels, 0));
        if (levels < 2) model->input_unusable[i] = 1;
      } else {
        model->input_levels[i] = -1;
      }
    }
    return GX_OK;
  }

  // The variables that are neither target nor input: the numbered ones the
  // model lacks, and the other variables of the data view.
  GxStatus list_other_variables() {
    const std::int32_t target = p.target_index;
    const std::int32_t numbered = instance->numbered_variable_count;
    if (instance->numbered_variables != nullptr && numbered > 0) {
      model->numbered_absent = pool_array<std::uint8_t>(pool(), numbered, ALLOC_ZERO);
      if (model->numbered_absent == nullptr) return GX_OUT_OF_MEMORY;
      for (std::int32_t k = 0; k < numbered; ++k) {
        const VariableNode* v = instance->numbered_variables[k];
        model->numbered_absent[k] = v != nullptr && v->index != target;
      }
    }
    const auto* view = static_cast<const DataView*>(instance->data_view);
    if (view == nullptr || view->variables == nullptr || view->variable_count < 1) return GX_OK;
    model->other_variables = pool_array<VariableNode*>(pool(), view->variable_count, ALLOC_ZERO);
    if (model->other_variables == nullptr) return GX_OUT_OF_MEMORY;
    for (std::int32_t j = 0; j < view->variable_count; ++j) {
      auto* v = static_cast<VariableNode*>(view->variables[j]);
      if (v == nullptr) continue;
      for (std::int32_t k = 0; model->numbered_absent != nullptr && k < numbered; ++k) {
        const VariableNode* u = instance->numbered_variables[k];
        if (u != nullptr && u->index == v->index) model->numbered_absent[k] = 0;
      }
      if (v->index != target) model->other_variables[model->other_variable_count++] = v;
    }
    if (model->other_variable_count == 0) {
      pool()->free(pool(), model->other_variables);
      model->other_variables = nullptr;
    }
    return GX_OK;
  }

  // Which roles the rows take (training, validation, test) and a chain array
  // per worker for each.
  GxStatus make_role_tables() {
    const bool partition = model->partition_node != nullptr;
    const auto role_bits = static_cast<std::uint32_t>(p.role_source);
    has_validation = partition ? model->partition_levels[1] >= 0
                               : ((p.validation_fraction > 0.0 && p.validation_fraction < 0.9) ||
                                  (role_bits & 2u) != 0);
    has_test = partition ? model->partition_levels[2] >= 0
                         : ((p.test_fraction > 0.0 && p.test_fraction < 0.9) || (role_bits & 4u) != 0);
    model->chains_per_worker = interval_target(instance) ? 2 : L;
    const std::int32_t W = instance->worker_count;
    model->training_blocks = pool_array<RowBlock**>(pool(), W, ALLOC_ZERO);
    if (model->training_blocks == nullptr) return GX_OUT_OF_MEMORY;
    if (has_validation) {
      model->validation_blocks = pool_array<RowBlock**>(pool(), W, ALLOC_ZERO);
      if (model->validation_blocks == nullptr) return GX_OUT_OF_MEMORY;
    }
    if (has_test) {
      model->test_blocks = pool_array<RowBlock**>(pool(), W, ALLOC_ZERO);
      if (model->test_blocks == nullptr) return GX_OUT_OF_MEMORY;
    }
    return GX_OK;
  }

  // The workers' row counts and weights, summed into the model (over the
  // grid too).
  GxStatus sum_counts() {
    WorkerRecord* workers = instance->workers;
    const std::int32_t W = instance->worker_count;
    std::int64_t counts[13] = {};
    double weights[6] = {};
    for (std::int32_t w = 0; w < W; ++w) {
      for (int k = 0; k < 13; ++k) counts[k] += workers[w].load_counts[k];
      for (int k = 0; k < 6; ++k) weights[k] += workers[w].load_weights[k];
    }
    // Over every grid process.
    GxStatus s = grid_fold(instance, counts, 13, GridItem::Int64, GridFold::Sum);
    if (s == GX_OK) s = grid_fold(instance, weights, 6, GridItem::Double, GridFold::Sum);
    for (std::int32_t w = 0; w < W; ++w) {
      std::memcpy(workers[w].load_counts, counts, sizeof counts);
      std::memcpy(workers[w].load_weights, weights, sizeof weights);
    }
    std::memcpy(model->counts, counts, sizeof counts);
    std::memcpy(model->weight_sums, weights, sizeof weights);
    model->missing_target_rows = counts[4] + counts[5] + counts[6];
    model->bad_weight_rows = counts[7] + counts[8] + counts[9];
    model->other_rows = counts[10] + counts[11] + counts[12];
    if (instance->journal != nullptr && model->bad_weight_rows > 0) {
      append_note(instance, ST_BAD_WEIGHT_NOTE, &model->bad_weight_rows);  // a note only
    }
    model->first_level_kept = 1;
    return s;
  }

  RowBlock**** role_table(int r) {
    return r == 0 ? &model->training_blocks
                  : (r == 1 ? &model->validation_blocks : &model->test_blocks);
  }

  // Chain 0 (an interval target's missing targets, or a class
  // target's missing level) leaves every worker's chains. Only the rows and
  // weight the chain really held are taken off the packed totals: rows with
  // a missing target that were never packed (a bad weight, option bit 0)
  // were never in them.
  GxStatus drop_first_chain() {
    const std::int32_t C = model->chains_per_worker;
    std::int64_t rows[3] = {};
    double weight[3] = {};
    for (int r = 0; r < 3; ++r) {
      RowBlock*** table = *role_table(r);
      if (table == nullptr) continue;
      for (std::int32_t w = 0; w < instance->worker_count; ++w) {
        RowBlock** chains = table[w];
        if (chains == nullptr) continue;
        for (RowBlock* b = chains[0]; b != nullptr; b = b->next) {
          rows[r] += b->row_count;
          if (b->weights == nullptr) {
            weight[r] += b->row_count;
          } else {
            for (std::int32_t i = 0; i < b->row_count; ++i) weight[r] += b->weights[i];
          }
        }
        free_block_list(&instance->workers[w], chains[0]);
        for (std::int32_t k = 1; k < C; ++k) chains[k - 1] = chains[k];
        chains[C - 1] = nullptr;
      }
    }
    // What the chain held on every grid process.
    GxStatus s = grid_fold(instance, rows, 3, GridItem::Int64, GridFold::Sum);
    if (s == GX_OK) s = grid_fold(instance, weight, 3, GridItem::Double, GridFold::Sum);
    for (int r = 0; r < 3; ++r) {
      model->counts[r] -= rows[r];
      model->weight_sums[r] -= weight[r];
    }
    for (std::int32_t w = 0; w < instance->worker_count; ++w) {
      std::memcpy(instance->workers[w].load_counts, model->counts, sizeof model->counts);
      std::memcpy(instance->workers[w].load_weights, model->weight_sums, sizeof model->weight_sums);
    }
    model->chains_per_worker = C - 1;
    if (!interval_target(instance)) {
      model->target_level_count -= 1;
      model->cells_per_entry -= 1;
    }
    model->first_level_kept = 0;
    if (model->event_level > 0) model->event_level -= 1;
    return s;
  }

  // The growth limits: branches, the depth (or the leaf limit instead), and
  // the surrogate rules against the missing-value policy and the inputs.
  GxStatus set_limits(GxStatus pending) {
    p.max_branches = std::clamp(p.max_branches, 2, 50);
    const bool per_input = (static_cast<std::uint32_t>(p.per_input_trees) & 0xFFu) != 0;
    if (p.max_depth < 0) {
      if (p.leaf_limit < 0) p.max_depth = per_input ? 1 : automatic_depth(p.max_branches);
    } else if (p.leaf_limit >= 0) {
      return ST_DEPTH_AND_LEAVES;
    }
    if (p.max_surrogates > 0 && p.missing_policy == MISSING_OWN_BRANCH) return ST_SURROGATES_POLICY;
    if (p.max_surrogates >= p.input_count) {
      const GxStatus note = p.input_count >= 2 ? ST_SURROGATES_LOWERED : ST_SURROGATES_NONE;
      p.max_surrogates = p.input_count - 1;
      const GxStatus s = append_note(instance, note, nullptr);
      if (pending == GX_OK) return s;
    }
    return pending;
  }

  // The metrics the model keeps, and the sequence tables that hold them.
  GxStatus make_metric_tables(GxStatus pending) {
    p.metrics |= kAlwaysMetrics;
    for (std::int32_t k = 0; k < kMetricCount; ++k) {
      if (((p.metrics >> k) & 1u) == 0) continue;
      ++model->metric_count;
      if (metric_defined_per_role(k) != 0) ++model->role_metric_count;
      model->metric_columns += metric_per_branch(k) ? p.max_branches : 1;
    }
    const std::int64_t m = model->metric_columns;
    const std::int64_t T = model->tree_count;
    auto table = [&](SubtreeSequenceTable& t, std::int64_t rows_room, std::int32_t capacity) {
      t.values = pool_array<double>(pool(), m * rows_room * T, ALLOC_ZERO);
      t.row_capacity = capacity;
      t.row_count = 0;
      return t.values != nullptr;
    };
    // The growth history is kept where the growth is decided.
    if (p.keep_growth_history != 0 && decides_for_grid(instance) &&
        !table(model->growth_history, 1024, kSequenceCapacity)) {
      return GX_OUT_OF_MEMORY;
    }
    if (pending != GX_OK) return pending;
    if (p.keep_prune_sequence != 0 && !table(model->prune_sequence, 2048, kSequenceCapacity)) {
      return GX_OUT_OF_MEMORY;
    }
    if (p.keep_summary != 0 && !table(model->summary_sequence, 3, 1)) return GX_OUT_OF_MEMORY;
    return GX_OK;
  }

  // A role that received no rows is dropped, with a note.
  GxStatus drop_empty_role(RowBlock**** table, std::int64_t rows, GxStatus note) {
    if (*table == nullptr || rows >= 1) return GX_OK;
    const GxStatus s = append_note(instance, note, nullptr);
    free_role_blocks(instance, table, model->chains_per_worker);
    if (table == &model->validation_blocks) has_validation = false;
    if (table == &model->test_blocks) has_test = false;
    return s;
  }

  // The workers' findings on each input merged: whether it has missing
  // values and, for an interval input, its range and sums; a range that bins
  // nothing marks the input unusable.
  GxStatus merge_input_stats() {
    const std::int32_t n = p.input_count;
    constexpr double kLargest = std::numeric_limits<double>::max();
    for (std::int32_t i = 0; i < n; ++i) {
      double* out = model->input_stats + 4 * static_cast<std::int64_t>(i);
      for (std::int32_t w = 0; w < instance->worker_count; ++w) {
        const WorkerRecord& worker = instance->workers[w];
        if (worker.input_has_missing == nullptr || worker.load_input_count != n) continue;
        if (worker.input_has_missing[i] != 0) model->input_has_missing[i] = 1;
        if (model->input_storage[i] != STORAGE_DOUBLE) continue;
        const double* s = worker.input_stats + 4 * static_cast<std::int64_t>(i);
        if (!is_missing(s[0]) && (is_missing(out[0]) || s[0] < out[0])) out[0] = s[0];
        if (!is_missing(s[1]) && (is_missing(out[1]) || s[1] > out[1])) out[1] = s[1];
        out[2] += s[2];
        out[3] += s[3];
      }
    }
    const GxStatus reduced = on_grid(instance) ? reduce_input_stats() : GX_OK;
    for (std::int32_t i = 0; i < n; ++i) {
      const double* out = model->input_stats + 4 * static_cast<std::int64_t>(i);
      if (model->input_storage[i] != STORAGE_DOUBLE) continue;
      // A range that is absent, not finite, or a single value bins nothing.
      const double lo = out[0];
      const double hi = out[1];
      if (is_missing(lo) || is_missing(hi) || !std::isfinite(lo) || !std::isfinite(hi) ||
          std::fabs(lo) == kLargest || std::fabs(hi) == kLargest || lo == hi) {
        model->input_unusable[i] = 1;
      }
    }
    return reduced;
  }

  // The input findings over every grid process: the ranges by their
  // smallest and largest values, the sums added, a missing value flagged
  // anywhere flagged everywhere. An input without a value on a process
  // enters with the largest finite double as its smallest value and its
  // negative as its largest; one without a value anywhere gets its missing
  // range back, as on a local instance.
  GxStatus reduce_input_stats() {
    const std::int32_t n = p.input_count;
    constexpr double kLargest = std::numeric_limits<double>::max();
    MemoryPool* pool = instance->pool;
    auto* low = pool_array<double>(pool, n, 0);
    auto* high = pool_array<double>(pool, n, 0);
    auto* sums = pool_array<double>(pool, 2 * static_cast<std::int64_t>(n), 0);
    auto* flags = pool_array<std::int32_t>(pool, n, 0);
    GxStatus s = low != nullptr && high != nullptr && sums != nullptr && flags != nullptr
                     ? GX_OK
                     : GX_OUT_OF_MEMORY;
    // A process without room still joins every call, with neutral values.
    s = combine_grid_status(instance, s);
    if (s == GX_OK) {
      for (std::int32_t i = 0; i < n; ++i) {
        const double* in = model->input_stats + 4 * static_cast<std::int64_t>(i);
        low[i] = is_missing(in[0]) ? kLargest : in[0];
        high[i] = is_missing(in[1]) ? -kLargest : in[1];
        sums[2 * i] = in[2];
        sums[2 * i + 1] = in[3];
        flags[i] = model->input_has_missing[i];
      }
      s = grid_fold(instance, low, n, GridItem::Double, GridFold::Min);
      if (s == GX_OK) s = grid_fold(instance, high, n, GridItem::Double, GridFold::Max);
      if (s == GX_OK) s = grid_fold(instance, sums, 2 * static_cast<std::int64_t>(n), GridItem::Double, GridFold::Sum);
      if (s == GX_OK) s = grid_fold(instance, flags, n, GridItem::Int32, GridFold::Sum);
    }
    if (s == GX_OK) {
      for (std::int32_t i = 0; i < n; ++i) {
        model->input_has_missing[i] = flags[i] != 0 ? 1 : 0;
        if (model->input_storage[i] != STORAGE_DOUBLE) continue;
        double* out = model->input_stats + 4 * static_cast<std::int64_t>(i);
        const bool none = low[i] == kLargest && high[i] == -kLargest;
        out[0] = none ? kMissing : low[i];
        out[1] = none ? kMissing : high[i];
        out[2] = sums[2 * i];
        out[3] = sums[2 * i + 1];
      }
    }
    pool_release(pool, low);
    pool_release(pool, high);
    pool_release(pool, sums);
    pool_release(pool, flags);
    return s;
  }

  // One tree per slot, each with its root leaf; with lift measured, the
  // ranked leaf lists start at the roots.
  GxStatus make_trees() {
    const std::int64_t T = model->tree_count;
    model->trees = pool_array<TreeHeader*>(pool(), 2 * T, ALLOC_ZERO);
    if (model->trees == nullptr) return GX_OUT_OF_MEMORY;
    const bool class_target = !interval_target(instance);
    model->leaf_lists = class_target && (p.metrics & kLiftMetric) != 0 &&
                                decides_for_grid(instance)
                            ? reinterpret_cast<TreeNode**>(model->trees + T)
                            : nullptr;
    const std::int32_t kind = instance->params.numbered_levels != 0
                                  ? TARGET_KIND_NUMBERED_LEVELS
                                  : (class_target ? TARGET_KIND_CLASS : TARGET_KIND_INTERVAL);
    for (std::int64_t s = 0; s < T; ++s) {
      const std::int32_t input = model->tree_input != nullptr ? model->tree_input[s] : -1;
      TreeNode* root = create_tree(kind, input, model->cells_per_entry, model->event_level,
                                   p.max_surrogates);
      if (root == nullptr) return GX_OUT_OF_MEMORY;
      model->trees[s] = root->tree;
      if (model->leaf_lists != nullptr) model->leaf_lists[s] = root;
    }
    return GX_OK;
  }

  // An interval target's sum of the sizes of its weighted values, w |y|,
  // and of w y y, over the rows kept in every role here.
  void add_target_sums(double* sums) {
    for (int r = 0; r < 3; ++r) {
      RowBlock*** table = *role_table(r);
      for (std::int32_t w = 0; table != nullptr && w < instance->worker_count; ++w) {
        RowBlock** chains = table[w];
        for (std::int32_t k = 0; chains != nullptr && k < model->chains_per_worker; ++k) {
          for (const RowBlock* b = chains[k]; b != nullptr; b = b->next) {
            const PackedColumn y = packed_column(b, 0, STORAGE_DOUBLE);
            for (std::int32_t i = 0; i < b->row_count; ++i) {
              const double v = y.number_at(i);
              const double wy = (b->weights != nullptr ? b->weights[i] : 1.0) * v;
              sums[0] += std::fabs(wy);
              sums[1] += wy * v;
            }
          }
        }
      }
    }
  }

  // Calls visit(block, weights) for every block of every role here, its
  // row weights (null: every row weighs 1).
  template <typename Visit>
  void for_each_kept_block(Visit visit) {
    for (int r = 0; r < 3; ++r) {
      RowBlock*** table = *role_table(r);
      for (std::int32_t w = 0; table != nullptr && w < instance->worker_count; ++w) {
        RowBlock** chains = table[w];
        for (std::int32_t k = 0; chains != nullptr && k < model->chains_per_worker; ++k) {
          for (const RowBlock* b = chains[k]; b != nullptr; b = b->next) visit(r, b);
        }
      }
    }
  }

  // How the model's sums are added (ModelContext.fixed_scale): exactly, as
  // fixed-point numbers, where doubles would round them in an order that
  // follows the workers and the grid (an interval target; weights that are
  // not whole numbers, or whose sum passes 2^52); the scale from the
  // largest weight and target size of every process's rows. The training,
  // validation and test weights are then summed exactly too.
  GxStatus set_fixed_scale() {
    double largest[2] = {0.0, 0.0};  // weight, target size
    double smallest = std::numeric_limits<double>::max();  // weight
    double fractional = 0.0;         // 1 when some weight is not a whole number
    const bool interval = interval_target(instance);
    for_each_kept_block([&](int, const RowBlock* b) {
      if (b->weights == nullptr) {
        largest[0] = std::max(largest[0], b->row_count > 0 ? 1.0 : 0.0);
        if (b->row_count > 0) smallest = std::min(smallest, 1.0);
      } else {
        for (std::int32_t i = 0; i < b->row_count; ++i) {
          const double w = b->weights[i];
          largest[0] = std::max(largest[0], w);
          smallest = std::min(smallest, w);
          if (w != std::floor(w)) fractional = 1.0;
        }
      }
      if (!interval) return;
      const PackedColumn y = packed_column(b, 0, STORAGE_DOUBLE);
      for (std::int32_t i = 0; i < b->row_count; ++i) largest[1] = std::max(largest[1], std::fabs(y.number_at(i)));
    });
    GxStatus s = grid_fold(instance, largest, 2, GridItem::Double, GridFold::Max);
    if (s == GX_OK) s = grid_fold(instance, &smallest, 1, GridItem::Double, GridFold::Min);
    if (s == GX_OK) s = grid_fold(instance, &fractional, 1, GridItem::Double, GridFold::Max);
    if (s != GX_OK) return s;
    const bool weighted = instance->frequency_variable != nullptr;
    const double plain_total = model->weight_sums[0] + model->weight_sums[1] + model->weight_sums[2];
    const bool exact = interval || (weighted && (fractional != 0.0 || !(plain_total < 0x1p52)));
    // The grid from the largest weight itself: weights all far below 1
    // would otherwise fall below it.
    model->fixed_scale = make_fixed_scale(exact, largest[0] > 0.0 ? largest[0] : 1.0, largest[1],
                                          model->counts[0] + model->counts[1] + model->counts[2],
                                          interval && !weighted);
    if (weighted) {
      if (const GxStatus s = check_weight_range(exact, smallest, plain_total); s != GX_OK) return s;
    }
    return interval ? check_target_sizes(largest[1], smallest) : GX_OK;
  }

  // The weights' sizes against what the statistics carry (above), refused
  // by the frequency variable's name, with the smallest weight and the sum.
  GxStatus check_weight_range(bool exact, double smallest, double plain_total) {
    if (smallest < kLeastWeight || (exact && !fixed_weights_fit(model->fixed_scale, smallest))) {
      return refuse_sums(ST_WEIGHT_RANGE, instance->frequency_variable, smallest, plain_total);
    }
    if (exact) {
      if (const GxStatus summed = sum_role_weights(); summed != GX_OK) return summed;
    }
    // The sums exact (or whole numbers below 2^52): the same decision for
    // any worker count and grid.
    const double total = model->weight_sums[0] + model->weight_sums[1] + model->weight_sums[2];
    if (total > kWeightSpread * smallest || total > kLargestSum) {
      return refuse_sums(ST_WEIGHT_RANGE, instance->frequency_variable, smallest, total);
    }
    return GX_OK;
  }

  // An interval target's sizes against what the statistics carry (above),
  // from its largest size and the lightest weight of every process's rows;
  // refused by the target's name, with the sizes found.
  GxStatus check_target_sizes(double largest, double lightest) {
    double sums[2] = {0.0, 0.0};
    add_target_sums(sums);
    if (const GxStatus s = grid_fold(instance, sums, 2, GridItem::Double, GridFold::Sum);
        s != GX_OK) {
      return s;
    }
    if (!(largest <= kLargestSum && sums[0] <= kLargestSum && sums[1] <= kLargestSquares)) {
      return refuse_sums(ST_TARGET_SUM_OVERFLOW, model->target_node, largest, sums[0], sums[1]);
    }
    // A target of zeros alone is a target like any other.
    const double size = std::min(largest, 1.0);
    if (largest > 0.0 && (lightest * size < kLeastWeight || lightest * size * size < kLeastSquare)) {
      return refuse_sums(ST_TARGET_TOO_SMALL, model->target_node, largest, lightest);
    }
    return GX_OK;
  }

  // The training, validation and test weights, each summed exactly over
  // every process.
  GxStatus sum_role_weights() {
    FixedCell sums[3] = {};
    const FixedScale& scale = model->fixed_scale;
    for_each_kept_block([&](int r, const RowBlock* b) {
      for (std::int32_t i = 0; i < b->row_count; ++i) {
        add_fixed(sums[r], fixed_weight(scale, b->weights != nullptr ? b->weights[i] : 1.0));
      }
    });
    fixed_to_sum_limbs(sums, 3);
    const GxStatus s = grid_fold(instance, sums, 6, GridItem::Int64, GridFold::Sum);
    fixed_from_sum_limbs(sums, 3);
    if (s != GX_OK) return s;
    for (int r = 0; r < 3; ++r) {
      model->weight_sums[r] = fixed_value(scale, FixedLane::weight, fixed_of(sums[r]));
    }
    return GX_OK;
  }

  // Refuses the model by the variable's name; the values its message
  // tells (doubles) follow.
  template <typename... Values>
  GxStatus refuse_sums(GxStatus status, const VariableNode* v, Values... values) const {
    const int length = v != nullptr ? static_cast<int>(v->name_length) : 0;
    if (append_status_message(instance, status, length, v != nullptr ? v->name : u"", values...)) {
      instance->message_status = status;
    }
    return status;
  }

  // Every weight sum the model's statistics start from must be a number: a
  // sum past the largest double (a frequency near 1e308) would reach the
  // tables as inf and leave the predictions empty. Such a model is refused,
  // naming the variable, before anything is said of the target, whose
  // weighted sums such a weight makes large as well.
  GxStatus check_finite_weights() {
    for (const double w : model->weight_sums) {
      if (!std::isfinite(w)) return refuse_sums(ST_WEIGHT_SUM_OVERFLOW, instance->frequency_variable);
    }
    return GX_OK;
  }

  // The bins of an interval input divide its range: finite values that lie
  // further apart than the largest double have no range to divide (every
  // value would fall in the first bin, and the input would never split).
  GxStatus check_input_ranges() const {
    for (std::int32_t i = 0; i < p.input_count; ++i) {
      if (model->input_storage[i] != STORAGE_DOUBLE) continue;
      const double* stats = model->input_stats + 4 * static_cast<std::int64_t>(i);
      if (std::isfinite(stats[0]) && std::isfinite(stats[1]) && !std::isfinite(stats[1] - stats[0])) {
        return refuse_sums(ST_INPUT_RANGE_OVERFLOW, model->input_nodes[i]);
      }
    }
    return GX_OK;
  }

  // Ends a step: on a grid the status is combined over every process, so
  // that all take the same branch; a local instance keeps its own.
  GxStatus step(GxStatus status) const { return combine_grid_status(instance, status); }

  GxStatus run_load_and_merge() {
    log_phase_time(instance, PHASE_CREATE_LOAD);  // its status is not used
    GxStatus s = step(
        post_worker_task(instance, WORKER_RUN_TASK, load_rows_task, 1, model, nullptr));
    if (s != GX_OK) return s;
    const GxStatus pending = log_phase_time(instance, PHASE_CREATE_MERGE);
    if ((s = step(sum_counts())) != GX_OK) return s;
    if (interval_target(instance) || model->missing_target_rows > 0) {
      if ((s = step(drop_first_chain())) != GX_OK) return s;
    }
    if (!interval_target(instance)) {
      const std::int32_t levels = model->target_level_count;
      if (levels == 1) s = ST_ONE_USED_TARGET_LEVEL;
      else if (levels < 2) s = ST_NO_TARGET_LEVELS;
      else if (levels > kMaxTargetLevels - 1) s = ST_TOO_MANY_TARGET_LEVELS;
    }
    if (s == GX_OK) s = pending;
    if ((s = step(s)) != GX_OK) return s;
    if ((s = step(check_finite_weights())) != GX_OK) return s;
    if ((s = step(set_limits(GX_OK))) != GX_OK) return s;
    if ((s = step(make_metric_tables(GX_OK))) != GX_OK) return s;
    s = drop_empty_role(&model->validation_blocks, model->counts[1], ST_EMPTY_VALIDATION_NOTE);
    const GxStatus t = drop_empty_role(&model->test_blocks, model->counts[2], ST_EMPTY_TEST_NOTE);
    if ((s = step(s != GX_OK ? s : t)) != GX_OK) return s;
    if (model->counts[0] < 1) return ST_NO_TRAINING_ROWS;  // the same count everywhere
    if ((s = step(set_fixed_scale())) != GX_OK) return s;
    if ((s = step(merge_input_stats())) != GX_OK) return s;
    if ((s = step(check_input_ranges())) != GX_OK) return s;
    if (!interval_target(instance)) {
      if (!(p.lift_depth > 0.0)) return ST_LIFT_NOT_POSITIVE;
      if (p.lift_depth > 1.0) return ST_LIFT_ABOVE_ONE;
      model->lift_depth_weights[0] = p.lift_depth * model->weight_sums[0];
      model->lift_depth_weights[1] = p.lift_depth * model->weight_sums[2];
      model->lift_depth_weights[2] = p.lift_depth * model->weight_sums[1];
    }
    if ((s = step(make_trees())) != GX_OK) return s;
    return step(bin_interval_inputs(instance, model));
  }

  // The binning task on every worker.
  static GxStatus bin_interval_inputs(EngineInstance* instance, ModelContext* model) {
    return post_worker_task(instance, WORKER_RUN_TASK, bin_interval_inputs_task, 1, model, nullptr);
  }

  // The steps in order; on a grid every process combines the status of
  // each before the next, and the collective calls inside a step are made
  // by every process whatever the step found.
  GxStatus build(const ModelParams* host) {
    GxStatus s = step(copy_and_check_request(host));
    if (s == GX_OK) s = step(check_target());
    if (s == GX_OK) s = step(find_event_level());
    if (s == GX_OK) s = step(check_impurity());
    if (s == GX_OK) s = step(check_partition());
    if (s == GX_OK) s = step(make_input_tables());
    if (s == GX_OK) s = step(list_other_variables());
    if (s == GX_OK) s = step(make_role_tables());
    if (s == GX_OK) s = step(check_random_method(instance, draws_roles(model), true));
    if (s == GX_OK) s = run_load_and_merge();
    return s;
  }
};

// The checks of a record that need no model: done before anything is
// allocated, so that a refused size never reaches an allocation.
GxStatus check_record(const ModelParams& p) {
  if (p.missing_policy < MISSING_LARGEST_UNCHANGED || p.missing_policy > MISSING_NEAREST_BRANCH) {
    return ST_MISSING_POLICY;
  }
  if (p.input_count < 1) return ST_NO_INPUTS;
  if (p.input_ids == nullptr) return GX_NULL_ARGUMENT;
  if (p.bins < 1) return ST_TOO_FEW_BINS;
  // The model's count holds one more bin (missing values) in the same
  // signed 32-bit field.
  if (p.bins == std::numeric_limits<std::int32_t>::max()) return ST_BAD_BIN_COUNT;
  if (block_capacity_for(p.rows_per_block) == 0) return ST_BLOCK_TOO_LARGE;
  return GX_OK;
}

}  // namespace

std::int32_t find_formatted_level(const char* text, std::int32_t length, const void* level_record,
                                  std::int32_t level_count) {
  const auto* record = static_cast<const LevelRecord*>(level_record);
  if (text == nullptr || length != kFormattedLevelBytes || record == nullptr ||
      record->levels == nullptr) {
    return -1;
  }
  const std::int32_t count = std::min(level_count, record->level_count);
  const auto width = static_cast<std::size_t>(
      std::clamp(record->formatted_width, 0, kFormattedLevelBytes));
  for (std::int32_t i = 0; i < count; ++i) {
    char buffer[kFormattedLevelBytes];
    std::memset(buffer, ' ', sizeof buffer);
    const char* level = record->levels[i].text;
    for (std::size_t k = 0; level != nullptr && k < width && level[k] != '\0'; ++k) {
      buffer[k] = level[k];
    }
    if (std::memcmp(buffer, text, sizeof buffer) == 0) return i;
  }
  return -1;
}

std::int32_t automatic_depth(std::int32_t max_branches) {
  return static_cast<std::int32_t>(std::ceil(10.0 / log2_exact(static_cast<double>(max_branches))));
}

GxStatus create_model(EngineMethods* handle, std::int32_t* model_id, const ModelParams* params) {
  if (handle == nullptr || handle->instance == nullptr || params == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  EngineInstance* instance = handle->instance;
  if (instance->inputs_prepared == 0) {
    return ST_INPUTS_NOT_PREPARED;
  }
  // The phase opens and the request record is checked before anything is made.
  if (const GxStatus s = combine_grid_status(instance, log_phase_time(instance, PHASE_CREATE_CHECKS));
      s != GX_OK) {
    return s;
  }
  if (const GxStatus s = check_record(*params); s != GX_OK) {
    return s;
  }
  MemoryPool* pool = instance->pool;
  auto* model = static_cast<ModelContext*>(pool->alloc(pool, sizeof(ModelContext), ALLOC_ZERO));
  if (const GxStatus s = combine_grid_status(instance, model != nullptr ? GX_OK : GX_OUT_OF_MEMORY);
      s != GX_OK) {
    if (model != nullptr) pool->free(pool, model);
    return s;
  }
  Builder builder{instance, model, model->params};
  if (const GxStatus s = builder.build(params); s != GX_OK) {
    free_model_context(instance, model);
    return s;
  }
  // The significance is kept as its log; the model joins the list.
  model->params.significance = std::log(model->params.significance);
  link_model_at_head(instance, model);
  if (model_id != nullptr) {
    *model_id = model->model_id;
  }
  return log_phase_time(instance, PHASE_IDLE);
}

}  // namespace gx
