// The process-wide reference to the grid's message-passing table: empty at
// load (no grid), set from outside before any grid run, read by the module.
#pragma once

#include "platform/grid.h"

namespace gx {

GridComm* grid_comm();
void set_grid_comm(GridComm* grid);

}  // namespace gx
