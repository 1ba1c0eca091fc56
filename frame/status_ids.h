// The status ids the runtime (frame/) answers, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "platform/status_ids.h"

namespace gx {

// ---- worker pool ----

// "A worker was asked to run a task, but no task was given."
// Command 1 (run a task) came without a task.
inline constexpr GxStatus ST_WORKER_NO_TASK = 0x867fd808u;

// "A worker received an unknown command."
// A command other than 0 (exit) or 1 (run a task).
inline constexpr GxStatus ST_WORKER_BAD_COMMAND = 0x867fd809u;

// ---- phases of the timing log ----

// "Idle"
// The phase every operation ends in.
inline constexpr GxStatus PHASE_IDLE = 0x867fddddu;

}  // namespace gx
