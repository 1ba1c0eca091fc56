// The model-information tables: how the model was grown and pruned (table
// 12) and how many rows and how much weight each data role used (table 13),
// as name/value rows; and the subtree-sequence tables (2, 3, 5, 6 and 8):
// one column per selected assessment metric, one row per tree and step of a
// sequence array that growth and pruning keep in the model.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/engine_instance.h"
#include "platform/sinks.h"

namespace gx {

// Table 12 or 13 through the sink.
GxStatus write_name_value_tables(EngineInstance* instance, ModelContext* model,
                                 std::int32_t table_id, const ResultSink* sink);

// Table 2, 3, 5, 6 or 8 for every tree (tree -2) or tree `tree` alone. A
// sequence array the model does not keep writes nothing and answers 0.
GxStatus write_subtree_sequence_table(EngineInstance* instance, ModelContext* model,
                                      std::int32_t table_id, const ResultSink* sink,
                                      std::int32_t tree);

}  // namespace gx
