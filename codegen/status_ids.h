// The status ids the code generator and scoring (codegen/) answer, the
// catalogue texts their table notes and columns write and the phases they
// record, each under a comment that quotes its catalogue text. A new id gets
// its text in host/catalogue_table.inc too; a test holds the two together.
// Also answered here: TEXT_BUFFER_FULL (frame/util/status_ids.h),
// ST_MODEL_NOT_FOUND (data/status_ids.h), and the refusals of what scoring
// code cannot express, which the program acts on (ST_CODE_NAME_UNUSABLE,
// ST_CODE_LEVEL_CONTROL, ST_CODE_CUT_MISSING: platform/status_ids.h).
#pragma once

#include "data/status_ids.h"
#include "platform/status_ids.h"

namespace gx {

// ---- conditions, node rules and the outline ----

// "The level texts of a class variable are not available."
// A nominal rule or split on an input without a level record, or a class
// target without one (node rules, result tables).
inline constexpr GxStatus ST_NO_LEVEL_TEXTS = 0x867fd820u;

// "The model has no trees."
// Also a model whose chosen tree is not among its trees.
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
// selector, a group's chosen tree, the tree that scoring routes through).
inline constexpr GxStatus ST_TREE_INDEX_RANGE = 0x867fd8ceu;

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

// ---- scoring into an output table ----
// Also answered: ST_INPUT_COLUMN_MISSING and ST_TARGET_COLUMN_MISSING
// (data/status_ids.h) for variables the delivered rows lack; the name
// server's ST_NO_NAME_SERVER, ST_NO_NAMING_JOB and ST_OUTPUT_NAME_REFUSED
// as scoring code answers them.

// "The level texts of the target variable are not available."
// A class target whose variable has no level record.
inline constexpr GxStatus ST_TARGET_NO_LEVEL_TEXTS = 0x867fd82du;

// "The number of target levels does not match the model."
inline constexpr GxStatus ST_TARGET_LEVELS_DIFFER = 0x867fd82eu;

// "A variable to be copied to the output is missing from the data."
// A numbered variable that scoring copies has no column in the rows.
inline constexpr GxStatus ST_NUMBERED_COLUMN_MISSING = 0x867fd84bu;

// "An observation cannot be assigned to a branch of the tree."
// A split's level map names no child for the row's value.
inline constexpr GxStatus ST_NO_BRANCH = 0x867fd856u;

// "A variable is delivered with a data type that does not fit it."
// A column the scoring map takes has no known ColumnType, a copied value
// comes in another type than its output column's, or an interval input
// comes as text.
inline constexpr GxStatus ST_DELIVERED_TYPE_UNFIT = 0x867fd8e0u;

// "The output table reports a row width other than its columns'."
inline constexpr GxStatus ST_OUTPUT_WIDTH_DIFFERS = 0x867fd8e1u;

// "Node"
// The label of the _Node_ column.
inline constexpr GxStatus MSG_NODE_LABEL = 0x867fdaefu;

// "Leaf"
// The label of the _Leaf_ column.
inline constexpr GxStatus MSG_LEAF_LABEL = 0x867fdaf1u;

// ---- phases of the timing log ----

// "Generate code"
inline constexpr GxStatus PHASE_GENERATE_CODE = 0x867fdde6u;

// "Score data"
inline constexpr GxStatus PHASE_SCORE_DATA = 0x867fdde8u;

}  // namespace gx
