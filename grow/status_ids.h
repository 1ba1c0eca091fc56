// The status ids the growth floor (grow/) answers, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together. The node
// statistics pass hands on the statuses of the barrier and the grid; the
// growth pass adds those of the split.
#pragma once

#include "platform/status_ids.h"

namespace gx {

// "A grid process cannot find the leaf chosen for splitting."
inline constexpr GxStatus ST_LEAF_KEY_NOT_FOUND = 0x867fd819u;

// "A split on a grid process gave a leaf instead of a split node."
inline constexpr GxStatus ST_PEER_SPLIT_GAVE_LEAF = 0x867fd81cu;

// "A split on the grid root gave a leaf instead of a split node."
inline constexpr GxStatus ST_ROOT_SPLIT_GAVE_LEAF = 0x867fd81du;

// "A split gave a leaf instead of a split node."
inline constexpr GxStatus ST_SPLIT_GAVE_LEAF = 0x867fd81eu;

// "A grid process received a split that does not fit the model."
inline constexpr GxStatus ST_PEER_SPLIT_UNFIT = 0x867fd8d9u;

}  // namespace gx
