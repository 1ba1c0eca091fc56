// The two records that carry one model through the engine: the parameters of
// the create-model operation (a wire record: its offsets are part of the
// format) and the model itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/engine.h"

namespace gx {

struct RowBlock;
struct Springsem;
struct TreeHeader;
struct TreeNode;
struct VariableNode;

// The parameters of create model, in their wire layout: 584 bytes at the
// current protocol level, the first 272 at level 0.
struct ModelParams {
  std::uint64_t host_word0;            // 0
  std::uint64_t host_word1;            // 8
  std::uint64_t host_word2;            // 16
  std::uint64_t keep_growth_history;   // 24
  std::uint64_t keep_prune_sequence;   // 32
  std::uint64_t host_word5;            // 40
  std::uint64_t host_word6;            // 48
  std::uint64_t host_word7;            // 56
  std::int32_t max_depth;              // 64
  std::int32_t max_branches;           // 68
  std::int32_t bins;                   // 72
  std::int32_t target_index;           // 76
  std::int32_t partition_index;        // 80
  std::int32_t input_count;            // 84
  const std::int32_t* input_ids;       // 88
  std::int32_t criteria;               // 96
  std::int32_t missing_policy;         // 100
  double validation_fraction;          // 104
  double distance_threshold;           // 112
  double significance;                 // 120
  std::int32_t field128;               // 128
  std::int32_t reduce_mode;            // 132
  const char* training_level;          // 136
  std::int32_t training_level_length;  // 144
  std::int32_t field148;
  const char* validation_level;          // 152
  std::int32_t validation_level_length;  // 160
  std::int32_t pruning_method;           // 164
  std::int32_t assessment_measure;       // 168
  std::int32_t stop_operator;            // 172
  double prune_value;                    // 176
  std::uint64_t metrics;                 // 184
  std::int32_t seed;                     // 192
  std::int32_t field196;
  const char* event_level;          // 200
  std::int32_t event_level_length;  // 208
  std::int32_t field212;
  double min_branch_weight;           // 216
  double min_level_count;             // 224
  std::int32_t exhaustive_limit;      // 232
  std::int32_t merge_limit;           // 236
  std::int32_t search_method;         // 240
  std::int32_t score_code;            // 244
  std::int32_t best_tree_criterion;   // 248
  std::int32_t field252;
  double sir_weight;                  // 256
  std::int32_t bonferroni;            // 264
  std::int32_t per_input_trees;       // 268
  std::int32_t rows_per_block;        // 272
  std::int32_t max_surrogates;        // 276
  std::int32_t field280;              // 280
  std::int32_t leaf_limit;            // 284
  std::int32_t field288;              // 288
  std::int32_t field292;              // 292
  double min_impurity;                // 296
  double lift_depth;                  // 304
  std::int32_t missing_criterion;     // 312
  std::int32_t field316;              // 316
  std::uint16_t field320[3];          // 320
  std::uint16_t field326;
  std::uint64_t keep_summary;         // 328
  const std::uint8_t* ordinal_inputs; // 336
  double test_fraction;               // 344
  const char* test_level;             // 352
  std::int32_t test_level_length;     // 360
  std::int32_t field364;
  void* field368;                     // 368
  std::int32_t role_source;           // 376
  std::int32_t split_once;            // 380
  std::int32_t spare_ints[9];         // 384..416
  std::int32_t field420;
  std::int64_t spare_int64[10];       // 424..496
  double spare_doubles[10];           // 504..576
};
static_assert(sizeof(ModelParams) == 584);
static_assert(offsetof(ModelParams, max_depth) == 64);
static_assert(offsetof(ModelParams, input_ids) == 88);
static_assert(offsetof(ModelParams, validation_fraction) == 104);
static_assert(offsetof(ModelParams, training_level) == 136);
static_assert(offsetof(ModelParams, validation_level_length) == 160);
static_assert(offsetof(ModelParams, prune_value) == 176);
static_assert(offsetof(ModelParams, metrics) == 184);
static_assert(offsetof(ModelParams, seed) == 192);
static_assert(offsetof(ModelParams, event_level) == 200);
static_assert(offsetof(ModelParams, min_branch_weight) == 216);
static_assert(offsetof(ModelParams, sir_weight) == 256);
static_assert(offsetof(ModelParams, bonferroni) == 264);
static_assert(offsetof(ModelParams, rows_per_block) == 272);
static_assert(offsetof(ModelParams, leaf_limit) == 284);
static_assert(offsetof(ModelParams, min_impurity) == 296);
static_assert(offsetof(ModelParams, lift_depth) == 304);
static_assert(offsetof(ModelParams, field320) == 320);
static_assert(offsetof(ModelParams, keep_summary) == 328);
static_assert(offsetof(ModelParams, test_fraction) == 344);
static_assert(offsetof(ModelParams, test_level) == 352);
static_assert(offsetof(ModelParams, role_source) == 376);
static_assert(offsetof(ModelParams, spare_ints) == 384);
static_assert(offsetof(ModelParams, spare_int64) == 424);
static_assert(offsetof(ModelParams, spare_doubles) == 504);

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
  void* best_values;
  void* gathered_values;
  void* split_candidates;
  std::int32_t* gather_counts;
  std::int32_t* gather_offsets;
  void* pass_chosen;
  void* pass_keys;
  void* pass_done;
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
  // The scoring subsystem's own working fields; create model leaves them zero.
  void* score_output;
  void* score_columns;
  std::int64_t score_rows_per_batch;
  Event* rows_ready;
  std::int64_t ready_count;
  Event* buffer_free;
  GxStatus write_status;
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
  void* cv_summary;
  std::int32_t search_count;
  std::int32_t reserved_search;
  std::int32_t* search_row_counts;
  void* prune_value_rows;
  ModelContext* source_model;
  double* prune_thresholds;
  double final_metric;
  double cv_ase_upper;
  double cv_ase;
  double cv_misc_upper;
  double cv_misc;
  double cv_leaves;
  double* stored_confusion;
};
static_assert(offsetof(ModelContext, params) == 16);

}  // namespace gx
