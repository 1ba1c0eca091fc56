// The collective calls of prepare inputs and create model: on a grid every
// process makes the same calls in the same order over the instance's
// communicator; on a local instance each call does nothing and succeeds.
#pragma once

#include <cstdint>

#include "data/status_ids.h"
#include "frame/engine_instance.h"

namespace gx {

// Whether the instance is a grid process (a grid rank of 0 or more).
bool on_grid(const EngineInstance* instance);
// Whether this process computes what the grid shares: a local instance or
// the grid root.
bool decides_for_grid(const EngineInstance* instance);

// The element kinds that travel.
enum class GridItem { Byte, Int32, Int64, Double };

// The root's `count` items reach every process. GX_TRANSFER_FAILED when the
// count does not fit a call or the grid cannot carry it.
GxStatus grid_share(EngineInstance* instance, void* items, std::int64_t count, GridItem kind);

// Every process's `count` items combined in place over the grid (sum,
// smallest or largest), the same result on every process.
enum class GridFold { Sum, Min, Max };
GxStatus grid_fold(EngineInstance* instance, void* items, std::int64_t count, GridItem kind,
                   GridFold fold);

}  // namespace gx
