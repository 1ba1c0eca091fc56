#include "frame/grid_ref.h"

#include <cstdint>

namespace gx {
namespace {
// Zero-initialised: no code runs at load time.
constinit GridComm* g_grid = nullptr;
}  // namespace

GridComm* grid_comm() { return g_grid; }

// Set before any grid run, while no task runs, so no lock.
void set_grid_comm(GridComm* grid) { g_grid = grid; }

GxStatus combine_grid_status(const EngineInstance* instance, GxStatus status) {
  if (instance->params.grid_rank < 0) {
    return status;
  }
  GridComm* grid = g_grid;
  if (grid == nullptr || grid->allreduce == nullptr) {
    return GX_TRANSFER_FAILED;
  }
  std::int64_t value = static_cast<std::int32_t>(status);
  if (grid->allreduce(grid->in_place, &value, 1, grid->type_int64, grid->op_min,
                      instance->communicator) != 0) {
    return GX_TRANSFER_FAILED;
  }
  return static_cast<GxStatus>(static_cast<std::uint32_t>(value));
}

}  // namespace gx
