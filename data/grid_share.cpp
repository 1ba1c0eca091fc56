/*
 * Carries arrays from the root to all processes, or combines them across the processes, through
 * the grid library's function table. Both calls take one path: succeed at once on a local instance
 * or for no items, check that the table has the function and that the count fits, then translate
 * the item kind and the fold into the library's handles. A nonzero result from the library becomes
 * GX_TRANSFER_FAILED.
 */
#include "data/grid_share.h"

#include <limits>

#include "frame/grid_ref.h"
#include "frame/grid_role.h"

namespace gx {
namespace {

GridHandle item_type(const GridComm* grid, GridItem kind) {
  switch (kind) {
    case GridItem::Byte: return grid->type_byte;
    case GridItem::Int32: return grid->type_int;
    case GridItem::Int64: return grid->type_int64;
    case GridItem::Double: return grid->type_double;
  }
  return grid->type_byte;
}

GridHandle fold_op(const GridComm* grid, GridFold fold) {
  switch (fold) {
    case GridFold::Sum: return grid->op_sum;
    case GridFold::Min: return grid->op_min;
    case GridFold::Max: return grid->op_max;
  }
  return grid->op_sum;
}

// The library takes a 32-bit count, so 2147483647 items are the most for one call; larger arrays
// are refused, not split.
bool fits_call(std::int64_t count) {
  return count >= 0 && count <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

bool on_grid(const EngineInstance* instance) { return instance->params.grid_rank >= 0; }

bool decides_for_grid(const EngineInstance* instance) {
  const GridRole role = grid_role(instance);
  return role == GridRole::Local || role == GridRole::Root;
}

GxStatus grid_share(EngineInstance* instance, void* items, std::int64_t count, GridItem kind) {
  if (!on_grid(instance) || count == 0) return GX_OK;
  const GridComm* grid = grid_comm();
  if (grid == nullptr || grid->bcast == nullptr || !fits_call(count)) return GX_TRANSFER_FAILED;
  return grid->bcast(items, static_cast<std::int32_t>(count), item_type(grid, kind),
                     grid->root_rank, instance->communicator) == 0
             ? GX_OK
             : GX_TRANSFER_FAILED;
}

GxStatus grid_fold(EngineInstance* instance, void* items, std::int64_t count, GridItem kind,
                   GridFold fold) {
  if (!on_grid(instance) || count == 0) return GX_OK;
  const GridComm* grid = grid_comm();
  if (grid == nullptr || grid->allreduce == nullptr || !fits_call(count)) {
    return GX_TRANSFER_FAILED;
  }
  // Passing in_place as the source makes items both input and result.
  return grid->allreduce(grid->in_place, items, static_cast<std::int32_t>(count),
                         item_type(grid, kind), fold_op(grid, fold), instance->communicator) == 0
             ? GX_OK
             : GX_TRANSFER_FAILED;
}

}  // namespace gx
