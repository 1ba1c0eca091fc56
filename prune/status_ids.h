// The status ids the grow step, the holdout pass and the sequence rows
// (prune/) answer, and the phases they record, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "platform/status_ids.h"

namespace gx {

// ---- the grow step ----

// "The model has no target variable."
// Grow and prune was asked for a model that has no target.
inline constexpr GxStatus ST_MODEL_WITHOUT_TARGET = 0x867fd81au;

// "A worker has no validation or test observations."
// The holdout pass was posted for a model without holdout chains.
inline constexpr GxStatus ST_NO_HOLDOUT_CHAINS = 0x867fd864u;

// ---- pruning ----

// "A pruning step refers to a node that the tree does not have."
// A step from the grid root names a tree, split node or level that this
// process's trees do not have; the rest of the run's steps are drained.
inline constexpr GxStatus ST_PRUNE_STEP_REFUSED = 0x867fd849u;

// "The pruning method is not valid."
// A metric run's method is outside 2 to 9, or is 7 (the leaf count).
inline constexpr GxStatus ST_PRUNE_METHOD = 0x867fd831u;

// "The pruning measure is not valid."
// A metric run's assessment measure is above 9, below 0, or 1.
inline constexpr GxStatus ST_PRUNE_MEASURE = 0x867fd832u;

// "The pruning method or measure cannot be used with an interval target."
// Gini, entropy, lift and misclassification need a class target.
inline constexpr GxStatus ST_PRUNE_INTERVAL = 0x867fd86fu;

// "The pruning stop rule cannot be used with this assessment measure."
// Stop operator 7 goes only with measure 7.
inline constexpr GxStatus ST_PRUNE_STOP_RULE = 0x867fd8b4u;

// "A tree of the model is missing before pruning."
inline constexpr GxStatus ST_TREE_MISSING_BEFORE_PRUNING = 0x867fd8beu;

// "A tree of the model is missing after pruning."
inline constexpr GxStatus ST_TREE_MISSING_AFTER_PRUNING = 0x867fd8bfu;

// ---- cross-validation ----

// "No cross-validation request was given."
inline constexpr GxStatus ST_CV_NO_REQUEST = 0x867fd89fu;

// "The number of cross-validation items does not match the request."
// The item count differs from bit 0 of the request's flags.
inline constexpr GxStatus ST_CV_ITEM_COUNT = 0x867fd8a0u;

// "Cross-validation needs a model with exactly one tree."
inline constexpr GxStatus ST_CV_TREE_COUNT = 0x867fd8a1u;

// "A cross-validation item has neither a step count nor a step size."
inline constexpr GxStatus ST_CV_NO_STEP = 0x867fd8a3u;

// "The cross-validation request has no place for its results."
// A search was asked for without a result record or its values.
inline constexpr GxStatus ST_CV_NO_RESULT = 0x867fd8a4u;

// "No candidate pruning value gave an average squared error."
inline constexpr GxStatus ST_CV_NO_CANDIDATE_ASE = 0x867fd8a8u;

// "The observations cannot be divided into folds that all hold observations."
// No good fold draw in all attempts.
inline constexpr GxStatus ST_FOLD_DRAW_FAILED = 0x867fd8a9u;

// "There are fewer training observations than folds."
inline constexpr GxStatus ST_FEWER_ROWS_THAN_FOLDS = 0x867fd8aau;

// "The fold method is not valid."
// Fold method 0.
inline constexpr GxStatus ST_FOLD_METHOD_MISSING = 0x867fd8acu;

// "The model exists."
// The reply to a fold method other than 0 and 1 (and, on a grid, to a
// client below protocol level 3): the id its callers expect. An alias of
// ST_MODEL_FOUND (engine/status_ids.h, above this floor), the answer to a
// model-exists query.
inline constexpr GxStatus ST_FOLD_METHOD_UNKNOWN = 0x867fd807u;

// "Pruning left no usable sequence of subtrees."
// The full-data tree of pruning method 9 recorded no subtree with an error.
inline constexpr GxStatus ST_CV_NO_SEQUENCE = 0x867fd8b3u;

// "No saved fold trees are available."
// A grid process was told to clone saved fold trees it does not have.
inline constexpr GxStatus ST_CV_NO_SAVED_TREES = 0x867fd8c0u;

// "The random stream for the folds could not be opened."
// Nothing was drawn; the fold data are released.
inline constexpr GxStatus ST_FOLD_STREAM = 0x867fd8e9u;

// "The number of folds must be from 2 to 1000."
inline constexpr GxStatus ST_FOLD_COUNT = 0x867fd8eau;

// "A cross-validation item holds a value that is not a finite number."
inline constexpr GxStatus ST_CV_ITEM_NOT_FINITE = 0x867fd8ebu;

// "A cross-validation item has a negative step count."
inline constexpr GxStatus ST_CV_NEGATIVE_STEPS = 0x867fd8ecu;

// "The step of a cross-validation item leads away from its last value."
inline constexpr GxStatus ST_CV_STEP_SIGN = 0x867fd8edu;

// "A cross-validation item asks for more than 1000 candidate values."
inline constexpr GxStatus ST_CV_TOO_MANY_CANDIDATES = 0x867fd8eeu;

// ---- phases of the timing log ----

// "Grow trees"
inline constexpr GxStatus PHASE_GROW_TREES = 0x867fdde3u;

// "Prune trees"
inline constexpr GxStatus PHASE_PRUNE_TREES = 0x867fdde4u;

// "Select tree"
inline constexpr GxStatus PHASE_SELECT_TREE = 0x867fdde5u;

// "Assess holdout"
inline constexpr GxStatus PHASE_ASSESS_HOLDOUT = 0x867fdde9u;

// "Cross-validate"
inline constexpr GxStatus PHASE_CROSS_VALIDATION = 0x867fddebu;

}  // namespace gx
