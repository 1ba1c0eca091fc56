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

namespace gx {

// The phases the timing table shows under their own names; every other
// phase id of the log is rewritten to the "Other" phase.
inline constexpr GxStatus kResultPhaseIds[] = {0x867fddebu, 0x867fdddeu, 0x867fdde7u,
                                               0x867fdde3u, 0x867fdde4u, 0x867fdde8u};
inline constexpr GxStatus PHASE_OTHER = 0x867fddecu;
inline constexpr GxStatus PHASE_TOTAL = 0x867fddeau;

GxStatus write_timing_table(EngineInstance* instance, const ResultSink* sink);
GxStatus write_cv_table(EngineInstance* instance, ModelContext* model, std::int32_t table_id,
                        const ResultSink* sink);
GxStatus write_row_block_dump(EngineInstance* instance, ModelContext* model,
                              const ResultSink* sink);
GxStatus write_observation_count_table(EngineInstance* instance, ModelContext* model,
                                       const ResultSink* sink);

}  // namespace gx
