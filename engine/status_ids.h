// The status ids the engine (engine/) answers, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "data/status_ids.h"
#include "frame/status_ids.h"
#include "platform/status_ids.h"

namespace gx {

// ---- instance creation ----

// "No variables are available: the variable lookup service is missing or no variables were
// given."
inline constexpr GxStatus ST_NO_VARIABLES = 0x867fd814u;

// "A variable of the first variable list cannot be found."
inline constexpr GxStatus ST_FIRST_LIST_VARIABLE_MISSING = 0x867fd815u;

// "A variable of the fourth variable list cannot be found."
inline constexpr GxStatus ST_FOURTH_LIST_VARIABLE_MISSING = 0x867fd816u;

// "A variable of the fifth variable list cannot be found."
inline constexpr GxStatus ST_FIFTH_LIST_VARIABLE_MISSING = 0x867fd817u;

// "A variable of the third variable list cannot be found."
inline constexpr GxStatus ST_THIRD_LIST_VARIABLE_MISSING = 0x867fd818u;

// "A variable of the second variable list cannot be found."
inline constexpr GxStatus ST_SECOND_LIST_VARIABLE_MISSING = 0x867fd82cu;

// "A variable given by number cannot be found."
inline constexpr GxStatus ST_NO_NUMBERED = 0x867fd84au;

// "The frequency variable cannot be found."
inline constexpr GxStatus ST_NO_FREQUENCY = 0x867fd876u;

// "The engine's journal cannot be created."
inline constexpr GxStatus ST_NO_OWN_JOURNAL = 0x867fd88cu;

// "The version check refused the connection between the client and the grid."
inline constexpr GxStatus ST_PEER_REFUSED = 0x867fd89au;

// ---- the grid: handshake, node loop and proxies ----
// (What the client learns of any failure on the grid, ST_FAILED_ON_GRID,
// is in platform/status_ids.h, for the program.)
// "An unknown command code was received."
inline constexpr GxStatus ST_UNKNOWN_COMMAND = 0x867fd80du;
// "A grid process has no handler for the requested command."
inline constexpr GxStatus ST_NO_HANDLER = 0x867fd80eu;
// "Grid: %.*S"
// The note text the grid sends with a nonzero verdict of the version check.
inline constexpr GxStatus NOTE_GRID_TEXT = 0x867fd89cu;
// "The client and the grid versions are not compatible."
inline constexpr GxStatus ST_VERSIONS_INCOMPATIBLE = 0x867fd89du;
// "The grid does not support cross-validation."
inline constexpr GxStatus ST_NO_GRID_CROSS_VALIDATION = 0x867fd8a7u;

// ---- result tables over the grid ----
// "The client refused the table definition."
inline constexpr GxStatus ST_TABLE_REFUSED = 0x867fd857u;
// "The client refused a table row."
inline constexpr GxStatus ST_ROW_REFUSED = 0x867fd858u;
// "The table definition has no columns."
inline constexpr GxStatus ST_TABLE_NO_COLUMNS = 0x867fd826u;
// "The number of column values does not match the number of columns."
inline constexpr GxStatus ST_COLUMN_VALUES_COUNT = 0x867fd8bdu;
// "A key or text received from the client is empty."
// Also a client's answer to an empty key or text from the grid.
inline constexpr GxStatus ST_PAIR_TEXT_EMPTY = 0x867fd8c1u;

// ---- the model list (the id of an unknown model is the data floor's) ----

// "The model exists."
// Cross-validation answers the same id to an unknown fold method under the
// name ST_FOLD_METHOD_UNKNOWN (prune/status_ids.h), the id its callers
// expect.
inline constexpr GxStatus ST_MODEL_FOUND = 0x867fd807u;

// ---- operation slots ----

// "The operation is not available."
// The answer of an operation slot whose operation does not exist yet.
inline constexpr GxStatus ST_OPERATION_NOT_AVAILABLE = 0x867fd8e8u;

// ---- phases of the timing log ----

// "Initialize"
inline constexpr GxStatus PHASE_CREATE_START = 0x867fdddcu;

}  // namespace gx
