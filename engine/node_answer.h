// The close of every node handler: the statuses of all grid processes are
// agreed and the root answers the client.
#pragma once

#include "engine/grid_commands.h"

namespace gx {

// Agrees the statuses; the root answers the client: 0, or for a failure
// 0x867fd893 with the failure's text in its message buffer. Model exists
// passes its two answers through unchanged, fetch messages its last status.
// Returns the agreed status.
GxStatus agree_and_answer(EngineInstance* instance, GxStatus status, GridCommand code);

}  // namespace gx
