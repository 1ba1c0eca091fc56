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

// ---- scoring code ----

// "The naming component cannot be loaded."
inline constexpr GxStatus ST_NO_NAME_SERVER = 0x867fd824u;

// "The naming component cannot start a naming job."
// The name server offers no operation that opens a job, or opens none.
inline constexpr GxStatus ST_NO_NAMING_JOB = 0x867fd825u;

// "A name for a predicted or validation output variable cannot be made."
inline constexpr GxStatus ST_OUTPUT_NAME_REFUSED = 0x867fd88au;

// "A name for a group output variable cannot be made."
inline constexpr GxStatus ST_GROUP_NAME_REFUSED = 0x867fd88bu;

// "The code generator received no node for the leaf assignments."
inline constexpr GxStatus ST_NO_NODE_LEAF_ASSIGNMENTS = 0x867fd881u;

// "The code generator received no node for the node assignment."
inline constexpr GxStatus ST_NO_NODE_ID_ASSIGNMENT = 0x867fd882u;

// "The code generator received no node for a branch."
inline constexpr GxStatus ST_NO_NODE_BRANCH = 0x867fd884u;

// "The code generator received no node for a branch switch."
inline constexpr GxStatus ST_NO_NODE_BRANCH_SWITCH = 0x867fd885u;

// "The code generator received no node for a condition."
inline constexpr GxStatus ST_NO_NODE_CONDITION = 0x867fd886u;

// "The tree index is not below the number of trees of the model."
// A tree selector at or past the model's tree count (a result table's
// selector, or a group's chosen tree).
inline constexpr GxStatus ST_TREE_INDEX_RANGE = 0x867fd8ceu;

// "Scoring code cannot use the name %.*S: a name must be letters, digits
// and underscores of at most 32 characters, not starting with a digit, and
// a formatted width at least 1."
// A variable, format or output name that is no identifier of at most 32
// units (a format may start with "$"), or a class input whose formatted
// width is below 1. Nothing is written; the journal names the variable.
inline constexpr GxStatus ST_CODE_NAME_UNUSABLE = 0x867fd8f0u;

// "A level of the variable %.*S holds a control character and cannot be
// written in scoring code."
// A level that a line break or another control character would split in
// the generated program, where it could never match.
inline constexpr GxStatus ST_CODE_LEVEL_CONTROL = 0x867fd8f1u;

// "A cut point of a split on the variable %.*S is missing."
inline constexpr GxStatus ST_CODE_CUT_MISSING = 0x867fd8f2u;

// "'Node'"
// The label of _Node_ in scoring code, a complete quoted literal.
inline constexpr GxStatus MSG_CODE_NODE_LABEL = 0x867fdaeeu;

// "'Leaf'"
// The label of _Leaf_ in scoring code, a complete quoted literal.
inline constexpr GxStatus MSG_CODE_LEAF_LABEL = 0x867fdaf0u;

// "'Warnings'"
// The label of _WARN_ in scoring code, a complete quoted literal.
inline constexpr GxStatus MSG_CODE_WARN_LABEL = 0x867fdaf2u;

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
