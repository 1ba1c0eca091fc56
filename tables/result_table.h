// Operation 9 of an engine instance: write one result table of a model
// through a chain of stages in front of the caller's table writer (a keep-list
// filter for the tables that have one, the key/value stage, the buffered
// stage). The chain lives for the call.
//
// Once the model is found and the arguments are accepted, the caller's
// writer receives exactly one close in every case: after the table, after a
// failure of any stage or of its own define or writes (rows held so far are
// handed over first), and alone, with table id 0, when no table was defined.
#pragma once

#include <cstdint>

#include "platform/engine.h"
#include "platform/sinks.h"
#include "tables/sink_chain.h"

namespace gx {

// Table ids of the operation (OutputTableType).
enum OutputTableType : std::int32_t {
  TABLE_NODES = 0,
  TABLE_IMPORTANCE_BY_KIND = 1,
  TABLE_SEQUENCE_SHORT = 2,
  TABLE_SEQUENCE_VALID_SHORT = 3,
  TABLE_IMPORTANCE = 4,
  TABLE_SEQUENCE = 5,
  TABLE_SEQUENCE_VALID = 6,
  TABLE_NODES_ALT = 7,
  TABLE_SEQUENCE_SUMMARY = 8,
  TABLE_LEAF_RULES = 9,
  TABLE_LEAF_RULES_ALT = 10,
  TABLE_NODES_LONG = 11,
  TABLE_MODEL_INFO = 12,
  TABLE_MODEL_COUNTS = 13,
  TABLE_TIMING = 14,
  TABLE_PATHS = 15,
  TABLE_MODEL_KEYS = 16,
  TABLE_CV_BEST_STEPS = 17,
  TABLE_CV_RESULTS = 18,
  TABLE_CV_SUMMARY = 19,
  TABLE_ROC = 20,
  TABLE_CONFUSION_TRAIN = 21,
  TABLE_CONFUSION_VALID = 22,
  TABLE_CONFUSION_TEST = 23,
  TABLE_DATA_DUMP = 24,
  TABLE_CONFUSION_MERGED = 25,
  TABLE_OBS_COUNTS = 26,
  TABLE_CONFUSION_STORED = 27,
};

// The keep list of a table id for a class or an interval target (a list
// ended by an empty entry), or null when the table has none.
const ColumnListEntry* keep_list_for(std::int32_t table_id, bool interval_target);

// 0x867fd806 for a model id not in the list (nothing happens, no phase);
// GX_NULL_ARGUMENT for a writer without its three operations and
// ST_TREE_INDEX_RANGE for a selected tree at or past the model's tree count
// (nothing is written, no phase); otherwise the table's status.
GxStatus output_result_table(EngineMethods* handle, std::int32_t model_id,
                             std::int32_t table_id, const ResultSink* writer,
                             const std::int32_t* tree_selector, ResultTableInfo* info);

}  // namespace gx
