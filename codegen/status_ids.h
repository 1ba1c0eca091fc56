// The status ids the code generator (codegen/) answers, the catalogue texts
// its table notes write and the phase it records, each under a comment that
// quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together. Also answered
// here: TEXT_BUFFER_FULL (frame/util/status_ids.h) and ST_MODEL_NOT_FOUND
// (data/status_ids.h).
#pragma once

#include "platform/status_ids.h"

namespace gx {

// ---- conditions, node rules and the outline ----

// "The level texts of a class variable are not available."
// A nominal rule or split on an input without a level record, or a class
// target without one (node rules, result tables).
inline constexpr GxStatus ST_NO_LEVEL_TEXTS = 0x867fd820u;

// "The model has no trees."
inline constexpr GxStatus ST_NO_TREES = 0x867fd887u;

// ---- the table notes of a condition ----

// "or missing"
// After the values of a child that also takes missing values.
inline constexpr GxStatus MSG_ALSO_MISSING = 0x867fdd0bu;

// "Missing"
// A child that takes only missing values.
inline constexpr GxStatus MSG_ONLY_MISSING = 0x867fdd0cu;

// "Not missing"
// The child of a split without values, in the path table.
inline constexpr GxStatus MSG_NOT_MISSING_PATHS = 0x867fdd0du;

// "Missing value"
// MSG_ONLY_MISSING in the node table with long column names.
inline constexpr GxStatus MSG_ONLY_MISSING_LONG = 0x867fdd0eu;

// "or missing value"
// MSG_ALSO_MISSING in the node table with long column names.
inline constexpr GxStatus MSG_ALSO_MISSING_LONG = 0x867fdd0fu;

// "Not missing"
// The child of a split without values, in the node tables.
inline constexpr GxStatus MSG_NOT_MISSING = 0x867fdd10u;

// ---- phase of the timing log ----

// "Generate code"
inline constexpr GxStatus PHASE_GENERATE_CODE = 0x867fdde6u;

}  // namespace gx
