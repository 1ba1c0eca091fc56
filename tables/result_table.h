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

// Table ids: OutputTableType (platform/sinks.h).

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
