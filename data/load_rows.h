// The load task: each worker reads the rows the data source deals it, gives
// each its data role, counts it, and packs the rows it keeps into its own
// row-block chains (one per role and target level).
#pragma once

#include <cstdint>

#include "data/status_ids.h"
#include "frame/worker_pool.h"

namespace gx {

struct ModelContext;

// Data roles of a row.
inline constexpr std::int32_t ROLE_TRAINING = 0;
inline constexpr std::int32_t ROLE_VALIDATION = 1;
inline constexpr std::int32_t ROLE_TEST = 2;
inline constexpr std::int32_t ROLE_SKIP = -1;

// The role of a row from its uniform draw u, given the two fractions.
constexpr std::int32_t role_for_draw(double u, double validation, double test) {
  if (validation > 0.0 && test > 0.0) {
    return u < validation ? ROLE_VALIDATION : (u < validation + test ? ROLE_TEST : ROLE_TRAINING);
  }
  if (validation > 0.0) {
    return u < validation ? ROLE_VALIDATION : ROLE_TRAINING;
  }
  return u < test ? ROLE_TEST : ROLE_TRAINING;
}

// The seed of a worker's role stream.
constexpr double role_stream_seed(std::int32_t seed, std::int32_t grid_rank,
                                  std::int32_t worker_count, std::int32_t worker) {
  double s = static_cast<double>(seed);
  if (grid_rank >= 0) {
    s += static_cast<double>(grid_rank) * static_cast<double>(worker_count);
  }
  return s + static_cast<double>(worker);
}

// Whether the rows take their roles by a random draw: no role source, no
// partition variable, and a validation or test role. A data source that
// tells each row's place (DataSource.row_place) has the draw follow from
// the place and the seed alone (keyed_uniform), whatever the workers and
// the grid; without it each worker draws from its own random stream.
bool draws_roles(const ModelContext* model);

// The worker task; the context is the ModelContext.
GxStatus load_rows_task(WorkerRecord* worker, void* context);

}  // namespace gx
