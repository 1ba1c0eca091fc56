// The status ids the data floor (data/) answers, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "platform/status_ids.h"

namespace gx {

// ---- the model list ----

// "No model has the given identifier."
// Every operation that takes a model id answers it for an id not in the
// instance's list.
inline constexpr GxStatus ST_MODEL_NOT_FOUND = 0x867fd806u;

// ---- prepare inputs ----

// "A variable has no level information."
inline constexpr GxStatus ST_NO_LEVEL_RECORD = 0x867fd801u;

// "A class variable has no levels."
inline constexpr GxStatus ST_NO_LEVELS = 0x867fd802u;

// "The class variables have too many levels in total."
// The class variables' levels add up to more than a 32-bit count.
inline constexpr GxStatus ST_TOO_MANY_LEVELS = 0x867fd8ccu;

// "A formatted level is longer than 200 characters."
inline constexpr GxStatus ST_LEVEL_TOO_WIDE = 0x867fddedu;

// ---- create model: the parameters and the variables ----

// "No splitting criterion was selected."
inline constexpr GxStatus ST_NO_CRITERION = 0x867fd803u;

// "The target variable cannot be found."
inline constexpr GxStatus ST_NO_TARGET = 0x867fd804u;

// "An input variable cannot be found."
inline constexpr GxStatus ST_NO_INPUT_NODE = 0x867fd805u;

// "The missing-value policy is not valid."
inline constexpr GxStatus ST_MISSING_POLICY = 0x867fd80au;

// (A target of too many levels, ST_TOO_MANY_TARGET_LEVELS, is refused with a
// status of platform/status_ids.h, which the program acts on.)

// "The target variable has no levels."
inline constexpr GxStatus ST_NO_TARGET_LEVELS = 0x867fd812u;

// "The target variable has only one level in the data used."
inline constexpr GxStatus ST_ONE_USED_TARGET_LEVEL = 0x867fd813u;

// "No input variables were given."
inline constexpr GxStatus ST_NO_INPUTS = 0x867fd823u;

// "The partition variable cannot be found."
inline constexpr GxStatus ST_NO_PARTITION = 0x867fd82au;

// (An event level that is no level of the target, ST_EVENT_NOT_A_LEVEL, is
// refused with a status of platform/status_ids.h, which the program acts on.)

// "There are no training observations."
inline constexpr GxStatus ST_NO_TRAINING_ROWS = 0x867fd84cu;

// "The event level cannot be found because the target variable has no level information."
inline constexpr GxStatus ST_EVENT_NO_RECORD = 0x867fd84du;

// "The validation level is not a level of the partition variable."
inline constexpr GxStatus ST_VALIDATION_NOT_A_LEVEL = 0x867fd850u;

// "The training level is not a level of the partition variable."
inline constexpr GxStatus ST_TRAINING_NOT_A_LEVEL = 0x867fd851u;

// "A validation level was given without a training level."
inline constexpr GxStatus ST_VALIDATION_WITHOUT_TRAINING = 0x867fd852u;

// "The validation level is the same as the training level."
inline constexpr GxStatus ST_VALIDATION_IS_TRAINING = 0x867fd853u;

// "An event level cannot be given for an interval target."
inline constexpr GxStatus ST_EVENT_FOR_INTERVAL = 0x867fd86eu;

// "The partition variable has no level for the validation role."
inline constexpr GxStatus ST_NO_VALIDATION_LEVEL = 0x867fd871u;

// "The test level is the same as the validation level."
inline constexpr GxStatus ST_TEST_IS_VALIDATION = 0x867fd872u;

// "The test level is the same as the training level."
inline constexpr GxStatus ST_TEST_IS_TRAINING = 0x867fd873u;

// "A test level was given without a training level."
inline constexpr GxStatus ST_TEST_WITHOUT_TRAINING = 0x867fd874u;

// "The test level is not a level of the partition variable."
inline constexpr GxStatus ST_TEST_NOT_A_LEVEL = 0x867fd875u;

// "The splitting criterion cannot be used with an interval target."
inline constexpr GxStatus ST_CRITERION_INTERVAL = 0x867fd878u;

// "The splitting criterion cannot be used with a class target."
inline constexpr GxStatus ST_CRITERION_CLASS = 0x867fd879u;

// "The pruning method and assessment measure cannot be combined for an interval target."
inline constexpr GxStatus ST_PRUNING_INTERVAL = 0x867fd87au;

// "The requested assessment statistics cannot be used with an interval target."
inline constexpr GxStatus ST_METRICS_INTERVAL = 0x867fd87cu;

// "The best-tree criterion cannot be used with an interval target."
inline constexpr GxStatus ST_BEST_TREE_INTERVAL = 0x867fd87du;

// "The minimum impurity cannot be negative."
inline constexpr GxStatus ST_NEGATIVE_IMPURITY = 0x867fd87eu;

// "The lift depth cannot be greater than 1."
inline constexpr GxStatus ST_LIFT_ABOVE_ONE = 0x867fd87fu;

// "The lift depth must be greater than 0."
inline constexpr GxStatus ST_LIFT_NOT_POSITIVE = 0x867fd880u;

// "A maximum depth and a leaf limit cannot both be given."
inline constexpr GxStatus ST_DEPTH_AND_LEAVES = 0x867fd888u;

// "Surrogate rules cannot be used with this missing-value policy."
inline constexpr GxStatus ST_SURROGATES_POLICY = 0x867fd889u;

// "The target variable has only one level."
inline constexpr GxStatus ST_ONE_TARGET_LEVEL = 0x867fd894u;

// "The confidence level for pruning must be greater than 0 and at most 1."
inline constexpr GxStatus ST_PRUNE_CONFIDENCE = 0x867fd8abu;

// "The significance level must be greater than 0 and at most 1."
inline constexpr GxStatus ST_SIGNIFICANCE_RANGE = 0x867fd8d4u;

// "The inputs must be prepared before a model is created."
// A create model before a successful prepare inputs.
inline constexpr GxStatus ST_INPUTS_NOT_PREPARED = 0x867fd8cau;

// "The number of rows per block is larger than allowed."
// ModelParams.rows_per_block above kMaxRowsPerBlock.
inline constexpr GxStatus ST_BLOCK_TOO_LARGE = 0x867fd8cbu;

// "The number of bins must be at least 1."
// ModelParams.bins below 1: no bin would hold a value. (A count of INT32_MAX gives
// ST_BAD_BIN_COUNT: the bin of missing values would not fit.)
inline constexpr GxStatus ST_TOO_FEW_BINS = 0x867fd8cdu;

// "The score code does not fit the target: codes 0 to 4 need a class target,
// codes 5 and 6 an interval target or a class target whose levels are
// numbers."
// A score code for every tree (ModelParams.score_code 0 to 6) that the
// target cannot be scored by: codes 0 to 4 count target levels, which an
// interval target has not; codes 5 and 6 read the target as a number, which
// a class target is only when its level indexes serve as numbers.
inline constexpr GxStatus ST_SCORE_CODE_TARGET = 0x867fd8d0u;

// "Too many bins were requested for interval inputs."
// Too many bins (B = 0xFFFFFFFF), or fewer than one bin of values (B < 2).
inline constexpr GxStatus ST_BAD_BIN_COUNT = 0x867fd8c5u;

// ---- create model: notes (the model is made) ----

// "%lld observations with a missing or non-positive weight were not used."
inline constexpr GxStatus ST_BAD_WEIGHT_NOTE = 0x867fd860u;

// "No observations were assigned to the validation role; the model is built without validation
// data."
inline constexpr GxStatus ST_EMPTY_VALIDATION_NOTE = 0x867fd861u;

// "No observations were assigned to the test role; the model is built without test data."
inline constexpr GxStatus ST_EMPTY_TEST_NOTE = 0x867fd862u;

// "The number of surrogate rules was lowered to one less than the number of inputs."
inline constexpr GxStatus ST_SURROGATES_LOWERED = 0x867fd88du;

// "Surrogate rules are not used because the model has only one input."
inline constexpr GxStatus ST_SURROGATES_NONE = 0x867fd88eu;

// ---- create model and cross-validation: the random-number method ----
// (A method that needs a key, ST_RANDOM_METHOD_NEEDS_KEY, is refused with
// a status of platform/status_ids.h, which the program acts on.)

// "The random-number method name '%.*S' is not known; the default method %hs is used."
// A warning: the option names no method.
inline constexpr GxStatus ST_RANDOM_METHOD_UNKNOWN = 0x867fd8d6u;

// ---- create model: data the statistics cannot carry ----
// (Weights too small, too far apart or too large, ST_WEIGHT_RANGE and
// ST_WEIGHT_SUM_OVERFLOW, an interval target's values too large or too
// small, ST_TARGET_SUM_OVERFLOW and ST_TARGET_TOO_SMALL, and an input's
// range too large, ST_INPUT_RANGE_OVERFLOW, are refused with statuses of
// platform/status_ids.h, which the program acts on.)

// ---- create model: loading the rows ----

// "An input variable is missing from the data."
inline constexpr GxStatus ST_INPUT_COLUMN_MISSING = 0x867fd80fu;

// "The target or partition variable is missing from the data."
inline constexpr GxStatus ST_TARGET_COLUMN_MISSING = 0x867fd810u;

// "The frequency variable is missing from the data."
inline constexpr GxStatus ST_WEIGHT_COLUMN_MISSING = 0x867fd877u;

// "A class value has a level index outside the levels of its variable."
// A class cell whose level index is not below its variable's level count.
inline constexpr GxStatus ST_BAD_LEVEL_INDEX = 0x867fd8c9u;

// ---- phases of the timing log ----

// "Open data"
inline constexpr GxStatus PHASE_PREPARE_VIEW = 0x867fdddeu;

// "Prepare inputs"
inline constexpr GxStatus PHASE_PREPARE_TABLES = 0x867fdddfu;

// "Create model"
inline constexpr GxStatus PHASE_CREATE_CHECKS = 0x867fdde0u;

// "Load data"
inline constexpr GxStatus PHASE_CREATE_LOAD = 0x867fdde1u;

// "Summarize data"
inline constexpr GxStatus PHASE_CREATE_MERGE = 0x867fdde2u;

// ---- labels of output columns ----

// "Output: %.*S"
// The label of output kind 0; kind k has this id + k (0 to 49).
inline constexpr GxStatus MSG_OUTPUT_LABEL_FIRST = 0x87ffc001u;

// "Warnings"
// The label of the warning column.
inline constexpr GxStatus MSG_WARNINGS_LABEL = 0x87ffc028u;

}  // namespace gx
