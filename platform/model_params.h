// The parameters of the create-model operation as the caller hands them
// over: a wire record whose offsets are part of the format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gx {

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
static_assert(offsetof(ModelParams, host_word0) == 0);
static_assert(offsetof(ModelParams, host_word1) == 8);
static_assert(offsetof(ModelParams, host_word2) == 16);
static_assert(offsetof(ModelParams, keep_growth_history) == 24);
static_assert(offsetof(ModelParams, keep_prune_sequence) == 32);
static_assert(offsetof(ModelParams, host_word5) == 40);
static_assert(offsetof(ModelParams, host_word6) == 48);
static_assert(offsetof(ModelParams, host_word7) == 56);
static_assert(offsetof(ModelParams, max_branches) == 68);
static_assert(offsetof(ModelParams, bins) == 72);
static_assert(offsetof(ModelParams, target_index) == 76);
static_assert(offsetof(ModelParams, partition_index) == 80);
static_assert(offsetof(ModelParams, input_count) == 84);
static_assert(offsetof(ModelParams, criteria) == 96);
static_assert(offsetof(ModelParams, missing_policy) == 100);
static_assert(offsetof(ModelParams, distance_threshold) == 112);
static_assert(offsetof(ModelParams, significance) == 120);
static_assert(offsetof(ModelParams, field128) == 128);
static_assert(offsetof(ModelParams, reduce_mode) == 132);
static_assert(offsetof(ModelParams, training_level_length) == 144);
static_assert(offsetof(ModelParams, validation_level) == 152);
static_assert(offsetof(ModelParams, pruning_method) == 164);
static_assert(offsetof(ModelParams, assessment_measure) == 168);
static_assert(offsetof(ModelParams, stop_operator) == 172);
static_assert(offsetof(ModelParams, event_level_length) == 208);
static_assert(offsetof(ModelParams, min_level_count) == 224);
static_assert(offsetof(ModelParams, exhaustive_limit) == 232);
static_assert(offsetof(ModelParams, merge_limit) == 236);
static_assert(offsetof(ModelParams, search_method) == 240);
static_assert(offsetof(ModelParams, score_code) == 244);
static_assert(offsetof(ModelParams, best_tree_criterion) == 248);
static_assert(offsetof(ModelParams, per_input_trees) == 268);
static_assert(offsetof(ModelParams, max_surrogates) == 276);
static_assert(offsetof(ModelParams, field280) == 280);
static_assert(offsetof(ModelParams, field288) == 288);
static_assert(offsetof(ModelParams, field292) == 292);
static_assert(offsetof(ModelParams, missing_criterion) == 312);
static_assert(offsetof(ModelParams, field316) == 316);
static_assert(offsetof(ModelParams, ordinal_inputs) == 336);
static_assert(offsetof(ModelParams, test_level_length) == 360);
static_assert(offsetof(ModelParams, field368) == 368);
static_assert(offsetof(ModelParams, split_once) == 380);

// The codes of ModelParams.pruning_method and ModelParams.assessment_measure.
// As a method, 0 asks for the target's default (ASE for an interval target,
// entropy for a class target); as a measure, 0 asks for none. A measure of
// PRUNE_LEAVES stands for the method's own measure where a table names it.
enum PruneMeasure : std::int32_t {
  PRUNE_NONE = 0,
  PRUNE_PESSIMISTIC = 1,
  PRUNE_GINI = 2,
  PRUNE_ENTROPY = 3,
  PRUNE_LIFT = 4,
  PRUNE_ASE = 5,
  PRUNE_MISCLASSIFICATION = 6,
  PRUNE_LEAVES = 7,
  PRUNE_RSS = 8,
  PRUNE_ERROR = 9,
};
static_assert(PRUNE_NONE == 0 && PRUNE_PESSIMISTIC == 1 && PRUNE_GINI == 2 && PRUNE_ENTROPY == 3 &&
              PRUNE_LIFT == 4 && PRUNE_ASE == 5 && PRUNE_MISCLASSIFICATION == 6 &&
              PRUNE_LEAVES == 7 && PRUNE_RSS == 8 && PRUNE_ERROR == 9);

// The codes of ModelParams.stop_operator: how the pruning stop test
// compares a measure x with the prune value v (times the scale), and a
// tree's leaf count L with v. Any other code: the test always holds for a
// measure, and compares L <= v.
enum StopOperator : std::int32_t {
  STOP_MEASURE_AT_LEAST = 1,    // x >= v; L <= v
  STOP_BELOW = 2,               // x < v; L < v
  STOP_AT_MOST = 3,             // x <= v; L <= v
  STOP_ABOVE = 4,               // x > v; L > v
  STOP_AT_LEAST = 5,            // x >= v; L >= v
  STOP_WITHOUT_SLOPE = 6,       // as any other code, and no reference slope is taken
  STOP_ALWAYS = 7,              // with the leaf-count measure only: the test always holds
};
static_assert(STOP_MEASURE_AT_LEAST == 1 && STOP_BELOW == 2 && STOP_AT_MOST == 3 &&
              STOP_ABOVE == 4 && STOP_AT_LEAST == 5 && STOP_WITHOUT_SLOPE == 6 &&
              STOP_ALWAYS == 7);

// The codes of ModelParams.missing_policy: where the rows whose input value
// is missing go in a split. Create model admits these five.
enum MissingPolicy : std::int32_t {
  MISSING_LARGEST_UNCHANGED = 0,  // the largest branch, the table left as it is
  MISSING_OWN_BRANCH = 1,
  MISSING_LARGEST_BRANCH = 2,
  MISSING_BEST_BRANCH = 3,
  MISSING_NEAREST_BRANCH = 4,
};
static_assert(MISSING_LARGEST_UNCHANGED == 0 && MISSING_OWN_BRANCH == 1 && MISSING_LARGEST_BRANCH == 2 &&
              MISSING_BEST_BRANCH == 3 && MISSING_NEAREST_BRANCH == 4);

// The codes of ModelParams.reduce_mode: how the node tables of a grid meet
// at the root, whole or by input ranges. Any other code: always whole.
enum ReduceMode : std::int32_t {
  REDUCE_WHOLE_BELOW_6000_INPUTS = 1,
  REDUCE_WHOLE_BELOW_20000_INPUTS = 2,
  REDUCE_BY_RANGES = 3,
};
static_assert(REDUCE_WHOLE_BELOW_6000_INPUTS == 1 && REDUCE_WHOLE_BELOW_20000_INPUTS == 2 &&
              REDUCE_BY_RANGES == 3);

}  // namespace gx
