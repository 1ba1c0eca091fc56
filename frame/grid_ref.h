// The process-wide reference to the grid's message-passing table: empty at
// load (no grid), set from outside before any grid run, read by the module.
#pragma once

#include "frame/engine_instance.h"
#include "platform/grid.h"

namespace gx {

GridComm* grid_comm();
void set_grid_comm(GridComm* grid);

// Every process of a grid takes the same branch after a step that can fail:
// the status, sign-extended to 64 bits, is combined with the minimum over
// the instance's communicator, so any failure beats success. A local
// instance (negative grid rank) gets its own status back. A grid process
// without its transport, or whose combine call fails, gets
// GX_TRANSFER_FAILED.
GxStatus combine_grid_status(const EngineInstance* instance, GxStatus status);

}  // namespace gx
