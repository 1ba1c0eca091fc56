// The status ids the result tables (tables/) answer, and the phase they
// record, each under a comment that quotes its catalogue text. A new id gets
// its text in host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "codegen/status_ids.h"
#include "frame/status_ids.h"
#include "tree/status_ids.h"
#include "platform/status_ids.h"

namespace gx {

// ---- the sink chain ----

// "The result table is already defined."
// A second define of the buffered stage (or one after its close).
inline constexpr GxStatus ST_SINK_ALREADY_DEFINED = 0x867fd8b5u;

// "A result table stage was called without its state."
inline constexpr GxStatus ST_SINK_NO_STATE = 0x867fd8b6u;

// "The result table is not defined."
// A write before the buffered stage's define or after its close.
inline constexpr GxStatus ST_SINK_NOT_DEFINED = 0x867fd8b7u;

// "The result table is already closed."
inline constexpr GxStatus ST_SINK_ALREADY_CLOSED = 0x867fd8b8u;

// "The row size differs from that of the first rows written."
inline constexpr GxStatus ST_SINK_ROW_SIZE = 0x867fd8b9u;

// "A column offset differs from that of the first rows written."
inline constexpr GxStatus ST_SINK_OFFSETS = 0x867fd8bau;

// "The narrowed row is wider than the rows written."
inline constexpr GxStatus ST_SINK_NARROW_WIDER = 0x867fd8bbu;

// "A list of columns to keep and a list of columns to drop cannot both be given."
inline constexpr GxStatus ST_FILTER_TWO_LISTS = 0x867fd8c8u;

// "The key/value stage was called without its state."
inline constexpr GxStatus ST_KVP_NO_STATE = 0x867fd8c2u;

// "A key/value pair of a result table has no key."
// A pair whose key is missing or empty.
inline constexpr GxStatus ST_PAIR_WITHOUT_KEY = 0x867fd8cfu;

// "A column is missing from the table definition."
// A column description that is missing or has no name.
inline constexpr GxStatus ST_COLUMN_MISSING = 0x867fd827u;

// ---- the operation ----

// "The model has no stored confusion matrix."
// Table 27 of a model that cross-validation stored no matrix with.
inline constexpr GxStatus ST_NO_STORED_CONFUSION = 0x867fd8c6u;

// ST_TREE_INDEX_RANGE (codegen/status_ids.h): a tree selector at or past
// the model's tree count.

// ---- the tables that walk trees ----

// GX_CONFUSION_NEEDS_CLASS and GX_ROC_NEEDS_CLASS (tree/status_ids.h): a
// confusion or ROC table of an interval target.

// "There is no validation data."
// The confusion table of validation rows of a tree without them.
inline constexpr GxStatus ST_NO_VALIDATION_DATA = 0x867fd8afu;

// "There is no test data."
inline constexpr GxStatus ST_NO_TEST_DATA = 0x867fd8b0u;

// "There are too many ROC columns."
inline constexpr GxStatus ST_TOO_MANY_ROC_COLUMNS = 0x867fd8b2u;

// "An incoming row has an unexpected size."
// A row of a merged confusion table's partition of another size than the
// first partition's.
inline constexpr GxStatus ST_MERGED_ROW_SIZE = 0x867fd8c4u;

// "The path stack ran out of memory."
inline constexpr GxStatus ST_PATH_STACK_MEMORY = 0x867fd895u;

// "The path stack holds an item of an unexpected kind."
inline constexpr GxStatus ST_PATH_STACK_KIND = 0x867fd896u;

// "A path item does not fit its buffer."
inline constexpr GxStatus ST_PATH_ITEM_SIZE = 0x867fd897u;

// "There is no path stack."
inline constexpr GxStatus ST_NO_PATH_STACK = 0x867fd898u;

// ---- the cross-validation tables ----

// "The model has no cross-validation summary."
inline constexpr GxStatus ST_NO_CV_SUMMARY = 0x867fd8a5u;

// "The model has no cross-validation steps."
inline constexpr GxStatus ST_NO_CV_STEPS = 0x867fd8a6u;

// ---- per-level column names ----

// ST_NO_LEVEL_TEXTS (codegen/status_ids.h): a class target without its
// level record.

// "The target variable has no levels to name."
inline constexpr GxStatus ST_NO_LEVELS_TO_NAME = 0x867fd821u;

// Also answered: ST_NO_NAMING_JOB and ST_OUTPUT_NAME_REFUSED
// (codegen/status_ids.h), as scoring answers them.

// ---- phases of the timing log ----

// "Result tables"
inline constexpr GxStatus PHASE_RESULT_TABLES = 0x867fdde7u;

// "Total"
// The timing table's last row: the time of every phase together.
inline constexpr GxStatus PHASE_TOTAL = 0x867fddeau;

// "Other"
// The timing table's row for every phase it shows under no name of its own.
inline constexpr GxStatus PHASE_OTHER = 0x867fddecu;

}  // namespace gx
