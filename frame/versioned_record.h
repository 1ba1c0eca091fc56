// Versioned records between a grid client and the grid root. The newer side
// converts: a sender converts a record down to the receiver's protocol
// level before sending it, a receiver converts what it read up to the
// current level. Records, sizes and layouts: platform/versioned_records.h.
#pragma once

#include <cstdint>

#include "frame/engine_instance.h"
#include "frame/status_ids.h"
#include "platform/versioned_records.h"

namespace gx {

// Converts a record of the current level down to `level` into
// `destination` (the record's size at that level is written). Unless
// `skip_check` is nonzero, a field the level lacks must hold its default
// (zero, or the value the level implies) and a few values the older level
// cannot take are refused: ST_RECORD_NOT_EXPRESSIBLE. A type the table does
// not know: ST_RECORD_TYPE_UNKNOWN (at level 4 such a type copies nothing).
GxStatus downconvert_record(EngineInstance* instance, std::int32_t level, std::int32_t type,
                            const void* source, void* destination, std::int32_t skip_check);

// Converts a record read at `level` up to the current level into
// `destination` (the record's current size is written): the fields the
// level lacks get their defaults.
GxStatus upconvert_record(EngineInstance* instance, std::int32_t level, std::int32_t type,
                          const void* source, void* destination);

// Sends a record from the client to the root or back, converted down to the
// peer's level through `work` (a buffer of the record's current size). A peer
// above level 0 first receives the conversion status as 8 bytes, then the
// record when that status is 0. Returns the conversion status, or
// GX_TRANSFER_FAILED when a send failed. A grid node sends nothing and
// returns 0.
GxStatus send_versioned_record(EngineInstance* instance, std::int32_t type, const void* record,
                               void* work);

// Receives a record sent by send_versioned_record into `destination`,
// reading through `work` (a buffer of the record's current size). A nonzero
// status sent ahead of the record is returned (its low 32 bits; a status
// whose low 32 bits are 0 is a failed transfer) and the record is not read;
// a failed read gives GX_TRANSFER_FAILED and leaves `destination` as it
// was. A grid node reads nothing and returns 0.
GxStatus receive_versioned_record(EngineInstance* instance, std::int32_t type,
                                  void* destination, void* work);

// The note that the two sides speak different levels, appended to the
// instance's message buffer once per instance, when its levels differ.
void give_level_note(EngineInstance* instance);

}  // namespace gx
