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
