// Status ids and catalogue ids the code generator answers or writes. The
// catalogue's text of each is in the comment.
#pragma once

#include "platform/kernel.h"

namespace gx {

// "The level texts of a class variable are not available."
inline constexpr GxStatus ST_LEVEL_TEXTS_MISSING = 0x867fd820u;
// "The model has no trees."
inline constexpr GxStatus ST_NO_TREES = 0x867fd887u;
// Also answered here: TEXT_BUFFER_FULL (frame/util/text_buffer.h, "The text
// does not fit its buffer and was truncated.") and ST_MODEL_NOT_FOUND
// (data/model.h, "No model has the given identifier.").

// Table notes of a condition: "or missing", "Missing", "Not missing",
// "Missing value", "or missing value", "Not missing".
inline constexpr GxStatus MSG_ALSO_MISSING = 0x867fdd0bu;
inline constexpr GxStatus MSG_ONLY_MISSING = 0x867fdd0cu;
inline constexpr GxStatus MSG_NOT_MISSING_PATHS = 0x867fdd0du;
inline constexpr GxStatus MSG_ONLY_MISSING_LONG = 0x867fdd0eu;
inline constexpr GxStatus MSG_ALSO_MISSING_LONG = 0x867fdd0fu;
inline constexpr GxStatus MSG_NOT_MISSING = 0x867fdd10u;

// Phase of the timing log: "Generate code".
inline constexpr GxStatus PHASE_GENERATE_CODE = 0x867fdde6u;

}  // namespace gx
