#include "frame/grid_ref.h"

namespace gx {
namespace {
// Zero-initialised: no code runs at load time.
constinit GridComm* g_grid = nullptr;
}  // namespace

GridComm* grid_comm() { return g_grid; }

// Set before any grid run, while no task runs, so no lock.
void set_grid_comm(GridComm* grid) { g_grid = grid; }

}  // namespace gx
