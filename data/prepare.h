// Prepare inputs (operation 0): every variable's storage code, the level
// counts and level values of the class variables and the statistics of the
// interval variables, kept in the instance for every model made after.
#pragma once

#include <cstdint>

#include "data/row_block.h"
#include "frame/engine_instance.h"

namespace gx {

inline constexpr GxStatus ST_NO_LEVEL_RECORD = 0x867fd801u;
inline constexpr GxStatus ST_NO_LEVELS = 0x867fd802u;
inline constexpr GxStatus ST_LEVEL_TOO_WIDE = 0x867fddedu;
// The class variables' levels add up to more than a 32-bit count.
inline constexpr GxStatus ST_TOO_MANY_LEVELS = 0x867fd8ccu;

inline constexpr GxStatus PHASE_PREPARE_VIEW = 0x867fddde;
inline constexpr GxStatus PHASE_PREPARE_TABLES = 0x867fdddf;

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
