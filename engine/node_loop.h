// The loop every process of a grid runs: it makes an engine instance of
// this module and serves the client's commands until the client says stop.
#pragma once

#include <cstdint>

#include "platform/grid.h"

namespace gx {

// Results of the loop; every process of the grid leaves with the same one,
// except that a command code only the root could not read or accept makes
// the root's result kNodeLoopError while the others see a stop.
inline constexpr int kNodeLoopDone = 0;
inline constexpr int kNodeLoopNoFamily = 1;     // the family services cannot be loaded
inline constexpr int kNodeLoopNoGridInit = 2;   // their grid initialisation failed
inline constexpr int kNodeLoopError = 3;        // a failed read, a bad code, a missing handler
inline constexpr int kNodeLoopNoInstance = 4;   // the module or its instance cannot be made

// Runs on every process of the grid with the client link (the root's; null
// elsewhere) and the process's rank. The grid's message-passing service
// must be in place (set_grid_comm).
int grid_node_main_loop(ClientConnection* connection, std::int32_t rank);

}  // namespace gx
