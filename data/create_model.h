// Create model (operation 1): checks a ModelParams record, builds the model,
// loads every worker's rows into row blocks by data role, bins the interval
// inputs, makes one root per tree and links the model at the head of the
// instance's model list.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "data/status_ids.h"
#include "frame/engine_instance.h"

namespace gx {

// Formatted levels are compared over this many bytes, blank padded.
inline constexpr std::int32_t kFormattedLevelBytes = 32;
// Largest number of target levels a model takes.
inline constexpr std::int32_t kMaxTargetLevels = 513;

// Operation 1 of the method table. On success the id is written and the
// model heads the instance's model list; on failure nothing is left behind.
// A record with a refused policy, input count, bin count or block size is
// refused before anything is allocated.
GxStatus create_model(EngineMethods* handle, std::int32_t* model_id, const ModelParams* params);

// The index of the level whose formatted text, blank padded to 32 bytes,
// equals the text byte for byte; -1 when none does, when the text is not
// exactly 32 bytes long, or without a record.
std::int32_t find_formatted_level(const char* text, std::int32_t length, const void* level_record,
                                  std::int32_t level_count);

// The depth limit create model sets for an automatic (negative) depth.
std::int32_t automatic_depth(std::int32_t max_branches);

}  // namespace gx
