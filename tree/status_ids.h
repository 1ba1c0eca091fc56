// The status ids the tree floor (tree/) answers, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "platform/status_ids.h"

namespace gx {

// ---- assessment measures ----

// "ROC curves need a class target."
inline constexpr GxStatus GX_ROC_NEEDS_CLASS = 0x867fd8adu;

// "A confusion matrix needs a class target."
// Also an event level outside the target's levels.
inline constexpr GxStatus GX_CONFUSION_NEEDS_CLASS = 0x867fd8aeu;

// "The tree has more leaves than expected."
inline constexpr GxStatus GX_TOO_MANY_LEAVES = 0x867fd8b1u;

}  // namespace gx
