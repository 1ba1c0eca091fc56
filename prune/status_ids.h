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

// ---- phases of the timing log ----

// "Grow trees"
inline constexpr GxStatus PHASE_GROW_TREES = 0x867fdde3u;

// "Prune trees"
inline constexpr GxStatus PHASE_PRUNE_TREES = 0x867fdde4u;

// "Select tree"
inline constexpr GxStatus PHASE_SELECT_TREE = 0x867fdde5u;

// "Assess holdout"
inline constexpr GxStatus PHASE_ASSESS_HOLDOUT = 0x867fdde9u;

}  // namespace gx
