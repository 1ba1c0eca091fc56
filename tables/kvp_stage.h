// The key/value stage: the middle stage of every result-table chain. Its
// define adds up to 29 pairs ("_kvp_" keys) that describe the model to the
// table's definition: the leaf count, the first and last target levels under
// their column-name forms, the assessment measure's value and text, the
// reference slope, the AUC per data role, the prune value, the
// cross-validation results, the event level and the target's name. Its write
// and close pass their calls on unchanged. The pairs live only during define.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/engine_instance.h"
#include "platform/sinks.h"

namespace gx {

struct KvpStageState {
  MemoryPool* pool;
  const ResultSink* downstream;  // the buffered stage
  ModelContext* model;
  EngineInstance* instance;
};

// The number of keys the stage may add.
inline constexpr std::int32_t kKvpKeyCount = 29;

// A zero-filled state from the pool and the sink record that names it; null
// when the pool fails.
KvpStageState* make_kvp_stage(ResultSink* sink, MemoryPool* pool, const ResultSink* downstream,
                              ModelContext* model);
void release_kvp_stage(KvpStageState** state);

GxStatus kvp_stage_define(std::int32_t column_count, const VariableNode* const* columns,
                          const std::int32_t* column_ids, std::int32_t table_id, void* context,
                          const KvpPair* pairs, std::int32_t pair_count);
GxStatus kvp_stage_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                         std::int32_t row_count, std::int32_t table_id, void* context);
GxStatus kvp_stage_close(std::int32_t table_id, void* context);

}  // namespace gx
