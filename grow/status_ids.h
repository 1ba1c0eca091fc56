// The status ids the growth floor (grow/) answers, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together. None yet: the
// node statistics pass hands on the statuses of the barrier and the grid.
#pragma once

#include "platform/status_ids.h"

namespace gx {

}  // namespace gx
