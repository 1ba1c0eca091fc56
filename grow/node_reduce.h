// The grid side of the node statistics pass: after the workers' tables are
// merged, each process's table of a slot is summed over the grid, either
// whole onto the root or dealt out by input positions, one block of
// positions summed onto each rank. Serves the grid form of the pass's
// exchange (grow/grid_exchange.h) and nothing else: the kernels below it
// know nothing of the grid.
#pragma once

#include <cstdint>

#include "frame/engine_instance.h"
#include "platform/grid.h"

namespace gx {

struct ModelContext;

// Numbers per reduce piece are this many times the instance's reduce factor.
inline constexpr std::int64_t kReducePieceUnit = 8192;
// The largest count one reduce call takes (its count is 32-bit).
inline constexpr std::int64_t kMaxReduceCount = 0x7fffffff;

// The contiguous block of input positions dealt to one rank of `ranks`.
struct PositionDeal {
  std::int64_t first;
  std::int64_t count;
};
PositionDeal deal_positions(std::int64_t positions, std::int64_t rank, std::int64_t ranks);

// The rank whose block of `positions` holds position p (blocks follow one
// another in rank order).
std::int32_t position_owner(std::int64_t positions, std::int64_t p, std::int64_t ranks);

// The largest number of values one reduce-all piece holds: the factor times
// 8192, a factor below 1 taken as 2, capped at the largest count of a call.
std::int64_t reduce_piece_limit(std::int32_t reduce_chunk);

// The first failure of two statuses.
constexpr GxStatus first_failure(GxStatus status, GxStatus next) {
  return status != 0 ? status : next;
}

// One process's place on the grid.
struct GridSide {
  GridComm* grid;
  GridHandle comm;
  std::int32_t rank;
  std::int32_t root;
};

// The receive counts and displacements of the grid root's gather of one
// slot's best values, into the model's gather arrays: per rank the
// positions dealt to it times the slot's branch count n, and its first
// position times n. Nothing when the arrays are absent (not the root).
void set_gather_layout(ModelContext* model, std::int64_t ranks, std::int64_t n);

// Records the input positions this process searches for the slot: all of
// them on the root and none elsewhere when the whole table goes to the
// root, else the block dealt to this rank.
void set_grid_search_range(const GridSide& g, ModelContext* model, std::int32_t slot, bool whole);

// Sums worker 0's table of the slot (`size` numbers) onto the root; the
// root then holds every input position, the others none.
GxStatus reduce_whole(const GridSide& g, const EngineInstance* instance, ModelContext* model,
                      std::int32_t slot, std::int64_t size);
// Sums the slot's table block by block: the positions dealt to rank r are
// summed onto r (S the slot's level rows, n its branches).
GxStatus reduce_dealt(const GridSide& g, const EngineInstance* instance, ModelContext* model,
                      std::int32_t slot, std::int64_t S, std::int64_t n);

}  // namespace gx
