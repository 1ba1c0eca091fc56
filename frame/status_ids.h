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

// ---- versioned records ----

// "The client and the grid use different protocol levels; features of the
// newer level are not available."
// The note added once per instance to the message buffer when a record is
// converted between unlike levels.
inline constexpr GxStatus NOTE_PROTOCOL_LEVELS_DIFFER = 0x867fd88fu;

// "The request cannot be expressed at the protocol level of the grid."
// A field the peer's level lacks is not at its default, a value it cannot
// take is set, or the level has no such record.
inline constexpr GxStatus ST_RECORD_NOT_EXPRESSIBLE = 0x867fd890u;

// "The record type is not known."
inline constexpr GxStatus ST_RECORD_TYPE_UNKNOWN = 0x867fd892u;

// ---- the instance's services ----

// "The locale services are not available."
// The instance has no transcoder and none can be made: instance creation
// fails with it, and so does a result table asked of such an instance.
inline constexpr GxStatus ST_NO_LOCALE_SERVICES = 0x867fd822u;

// ---- phases of the timing log ----

// "Idle"
// The phase every operation ends in.
inline constexpr GxStatus PHASE_IDLE = 0x867fddddu;

}  // namespace gx
