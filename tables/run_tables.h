// The tables the result-table operation writes itself: the phase timings
// of the instance (14), the cross-validation results kept in the model (17
// best step per leaf count, 18 every step, 19 summary), a dump of every
// packed row (24) and the observation counts (26). Each defines once with no
// column ids and no pairs of its own, writes one row per write and closes;
// the first failure ends it with its status.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/engine_instance.h"
#include "platform/sinks.h"
#include "prune/status_ids.h"
#include "tables/status_ids.h"

namespace gx {

// The phases the timing table shows under their own names; every other
// phase id of the log is rewritten to the "Other" phase.
inline constexpr GxStatus kResultPhaseIds[] = {PHASE_CROSS_VALIDATION, PHASE_PREPARE_VIEW,
                                               PHASE_RESULT_TABLES,    PHASE_GROW_TREES,
                                               PHASE_PRUNE_TREES,      PHASE_SCORE_DATA};

GxStatus write_timing_table(EngineInstance* instance, const ResultSink* sink);
GxStatus write_cv_table(EngineInstance* instance, ModelContext* model, std::int32_t table_id,
                        const ResultSink* sink);
GxStatus write_row_block_dump(EngineInstance* instance, ModelContext* model,
                              const ResultSink* sink);
GxStatus write_observation_count_table(EngineInstance* instance, ModelContext* model,
                                       const ResultSink* sink);

}  // namespace gx
