// The model: the record that carries one model through the engine, from
// create model to its release (its parameters are the wire record of
// platform/model_params.h), and the model list's own operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/engine_instance.h"
#include "frame/util/fixed_sum.h"
#include "platform/model_params.h"

namespace gx {

struct RowBlock;
struct SplitCandidate;
struct HistoryLeafSums;
struct Springsem;
struct SplitOrder;
struct TreeHeader;
struct TreeNode;
struct VariableDictionary;
struct VariableNode;

// SplitCriterion: one bit per criterion. A model carries a mask of them and
// grows one tree per set bit; `ModelContext.tree_criterion` holds each
// tree's bit.
enum SplitCriterion : std::uint32_t {
  CRITERION_ENTROPY = 1,
  CRITERION_GINI = 2,
  CRITERION_FAST_CHAID = 4,
  CRITERION_IGR = 8,
  CRITERION_SIR = 16,
  CRITERION_CHI_SQUARE = 32,
  CRITERION_CHAID = 64,
  CRITERION_VARIANCE = 128,
  CRITERION_F_TEST = 256,
};

// The criteria whose split values are log p-values (the smaller wins); the
// others score a worth (the larger wins).
constexpr bool criterion_is_p_value(std::uint32_t criterion) {
  return criterion == CRITERION_FAST_CHAID || criterion == CRITERION_CHI_SQUARE ||
         criterion == CRITERION_CHAID || criterion == CRITERION_F_TEST;
}

// One of the three sequence tables a model keeps.
struct SubtreeSequenceTable {
  double* values;  // null when the model keeps no such table
  std::int32_t row_count;
  std::int32_t row_capacity;
};

// One model. Zero-filled when made; every array it points to comes from the
// instance pool, its row blocks from the pools of the workers that loaded
// them, each tree from a pool of its own.
struct ModelContext {
  EngineInstance* instance;
  std::int32_t model_id;
  std::int32_t reserved_id;
  ModelParams params;
  std::int32_t tree_count;
  std::int32_t reserved_tree_count;
  std::uint32_t* tree_criterion;
  std::int32_t* tree_input;
  TreeHeader** trees;       // 2 x tree_count: trees, then the leaf lists
  TreeNode** leaf_lists;    // the second half of `trees`, or null
  VariableNode* target_node;
  VariableNode* partition_node;
  std::int32_t target_level_count;
  std::int32_t partition_level_count;
  std::int32_t* input_levels;
  double* input_stats;
  std::uint32_t* input_storage;
  VariableNode** input_nodes;
  std::int32_t* search_ranges;
  double** best_values;       // per tree: best value per input position and child
  double** gathered_values;   // per tree: the grid root's receive buffer of best values
  SplitCandidate** split_candidates;  // per tree: a candidate per input position and child
  std::int32_t* gather_counts;
  std::int32_t* gather_offsets;
  TreeNode** pass_chosen;     // per pass slot: the node chosen in the current pass
  std::int32_t* pass_keys;    // per pass slot: the chosen node's key
  std::int32_t* pass_done;    // per pass slot: its done flag
  // The tree of each slot of the growth pass while it splits several leaves
  // of a tree per pass (pass_slot_count slots); null: slot t is tree t.
  std::int32_t* pass_slot_trees;
  std::int32_t pass_slot_count;
  std::int32_t reserved_pass_slots;
  // What that growth keeps to put its trees in the one-split order
  // (grow/split_order.h); null otherwise.
  SplitOrder* split_order;
  // The growth history's leaf sums kept as running sums while the growth
  // task writes the history (grow/growth_history.h); null otherwise.
  HistoryLeafSums* history_leaf_sums;
  RowBlock*** training_blocks;
  RowBlock*** validation_blocks;
  RowBlock*** test_blocks;
  std::int32_t chains_per_worker;
  std::int32_t reserved_chains;
  ModelContext* prev;
  ModelContext* next;
  Springsem* barrier;
  std::uint8_t all_done;
  std::uint8_t reduce_all;
  std::uint8_t record_sequence;
  std::uint8_t first_level_kept;
  std::int32_t reserved_flags;
  std::int64_t counts[13];
  std::int64_t missing_target_rows;
  std::int64_t bad_weight_rows;
  std::int64_t other_rows;
  double weight_sums[6];
  // Scoring into an output table: set by the score operation for one call
  // and read by its workers; create model leaves them zero.
  VariableDictionary* output_dictionary;  // the output columns' own dictionary
  VariableNode** output_columns;          // the columns in position order
  std::int32_t output_column_count;
  std::int32_t prediction_count;  // P_ (and V_) cells: target levels, 1 for an interval target
  std::int32_t output_row_width;  // bytes, as the family services report it
  std::int32_t rows_per_batch;
  std::uint8_t* fill_buffer;   // the workers' rings: each scores its rows into its own
  std::uint8_t* write_buffer;  // the batch handed over: a part of a worker's ring
  Event* rows_ready;           // a batch waits in the write buffer
  Event* buffer_free;          // posted with the status of the write that freed the buffer
  std::int32_t ready_count;    // rows of that batch; 0 ends the output
  GxStatus write_status;       // the status a worker last read from buffer_free
  std::uint32_t output_ended;  // 1 once the end of the output was posted (atomic access)
  std::int32_t reserved_output;
  std::int32_t other_variable_count;
  VariableNode** other_variables;
  std::int32_t event_level;
  std::int32_t metric_count;
  SubtreeSequenceTable growth_history;
  SubtreeSequenceTable prune_sequence;
  SubtreeSequenceTable summary_sequence;
  std::uint8_t* numbered_absent;
  double* change_pairs;
  std::int32_t metric_columns;
  std::int32_t role_metric_count;
  std::uint8_t* input_unusable;
  std::int32_t chosen_tree;
  std::int32_t reserved_chosen;
  std::int32_t* group_choice;
  std::int32_t partition_levels[3];
  std::int32_t reserved_partition;
  std::uint8_t* input_has_missing;
  std::int32_t cells_per_entry;
  std::int32_t reserved_cells;
  // Training, test and validation in this order: use lift_depth_for_role.
  double lift_depth_weights[3];
  std::int32_t* tree_depths;
  std::int32_t* tree_leaves;
  double* fold_train_weights;
  double* fold_holdout_weights;
  std::int64_t* fold_row_counts;
  double* sequence_errors;
  std::int32_t* sequence_leaves;
  std::int32_t sequence_length;
  std::int32_t cv_fold_count;
  double* cv_summary;  // the cross-validation summary row
  std::int32_t search_count;
  std::int32_t reserved_search;
  std::int32_t* search_row_counts;
  double** prune_value_rows;  // per search: its table of candidate rows
  ModelContext* source_model;
  double* prune_thresholds;
  double final_metric;
  double cv_ase_upper;
  double cv_ase;
  double cv_misc_upper;
  double cv_misc;
  double cv_leaves;
  double* stored_confusion;
  // What the result tables print with: path mode, value decimals, condition
  // decimals and count decimals (TableParameter order); create model sets
  // the defaults.
  std::int32_t table_parameters[4];
  // Workers inside the growth task (read and written atomically): the
  // worker that frees the task's shared state waits until it is 0, so that
  // an abort that unwinds it early cannot free what another worker still
  // reads.
  std::int32_t grow_workers_active;
  // Fold draws made on a cross-validation working copy so far: the first
  // one moves each block's kept fold column to the previous one.
  std::int32_t fold_draws;
  std::int32_t reserved_draws;
  // Beta quantiles the last pessimistic pruning run solved: one per leaf of
  // the grown trees and one per node valued as a twig.
  std::int64_t prune_beta_solves;
  // How the model's sums of weights and targets are added: as fixed-point
  // numbers on this scale where `exact` is set (an interval target, or
  // weights whose sums doubles would round), so that they have the same
  // bits for any worker count and grid; set by create model.
  FixedScale fixed_scale;
};
static_assert(offsetof(ModelContext, params) == 16);

// Positions in ModelContext.table_parameters.
enum TableParameter : std::int32_t {
  TABLE_PARAM_PATH_MODE = 0,
  TABLE_PARAM_VALUE_DECIMALS = 1,
  // Numbers of conditions: a negative count -d prints d decimals only when
  // the number has a fraction.
  TABLE_PARAM_CONDITION_DECIMALS = 2,
  TABLE_PARAM_COUNT_DECIMALS = 3,
};
// The values of TABLE_PARAM_PATH_MODE: which rows the path table has. Any
// other value: as PATH_EVERY_NODE.
enum PathMode : std::int32_t {
  PATH_NONE = 0,        // no path table
  PATH_EVERY_NODE = 1,  // every node, after the nodes on its path from the root
  PATH_LEAVES = 2,      // the leaves only, each after its path from the root
  PATH_NODE_ALONE = 3,  // every node, without its path
};
// The defaults create model sets: the path table written, per-level values
// with four decimals, cut points with six decimals when they have a fraction,
// weights with two.
inline constexpr std::int32_t kDefaultTableParameters[4] = {PATH_EVERY_NODE, 4, -6, -2};

// ---- the instance's model list ----

ModelContext* find_model(EngineInstance* instance, std::int32_t model_id);
// Puts a made model at the head of the list with the next id.
void link_model_at_head(EngineInstance* instance, ModelContext* model);
// Takes a model out of the list (the model itself stays).
void unlink_model(EngineInstance* instance, ModelContext* model);
// Releases one model that is already out of the list: its row blocks, its
// arrays, its trees (what their nodes own in the instance pool first, see
// data/tree_stats.h), its barrier and the record.
void free_model_context(EngineInstance* instance, ModelContext* model);
// Releases every model of the list and empties it.
void free_all_models(EngineInstance* instance);

}  // namespace gx
