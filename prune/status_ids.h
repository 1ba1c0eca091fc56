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

// ---- phases of the timing log ----

// "Grow trees"
inline constexpr GxStatus PHASE_GROW_TREES = 0x867fdde3u;

// "Assess holdout"
inline constexpr GxStatus PHASE_ASSESS_HOLDOUT = 0x867fdde9u;

}  // namespace gx
