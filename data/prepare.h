// Prepare inputs (operation 0): every variable's storage code, the level
// counts and level values of the class variables and the statistics of the
// interval variables, kept in the instance for every model made after.
#pragma once

#include <cstdint>

#include "data/row_block.h"
#include "data/status_ids.h"
#include "frame/engine_instance.h"

namespace gx {

// Widest formatted level accepted (bytes).
inline constexpr std::int64_t kMaxFormattedWidth = 200;

// The storage code of a class variable with n levels (n of 0 or less gives
// STORAGE_TWO_LEVELS; the caller refuses it).
constexpr StorageCode storage_code_for_levels(std::int64_t n) {
  if (n <= 2) return STORAGE_TWO_LEVELS;
  if (n == 3) return STORAGE_THREE_LEVELS;
  if (n == 4) return STORAGE_FOUR_LEVELS;
  if (n <= 254) return STORAGE_BYTE;
  if (n <= 65534) return STORAGE_UINT16;
  return STORAGE_INT32;
}

// Operation 0 of the method table.
GxStatus prepare_inputs(EngineMethods* handle);

}  // namespace gx
