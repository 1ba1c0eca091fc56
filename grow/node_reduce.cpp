#include "grow/node_reduce.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "data/model.h"
#include "frame/worker_pool.h"
#include "grow/node_stats.h"

namespace gx {
namespace {

// Sums `count` numbers (doubles, or 64-bit integers) at `data` onto
// `receiving`, in pieces of at most `piece`; with `call_when_empty` an
// empty run still makes one call.
template <typename T>
GxStatus reduce_numbers(const GridSide& g, T* data, std::int64_t count, std::int32_t receiving,
                        std::int64_t piece, bool call_when_empty) {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>);
  const GridHandle type = std::is_same_v<T, double> ? g.grid->type_double : g.grid->type_int64;
  GxStatus status = 0;
  std::int64_t done = 0;
  bool called = false;
  while (done < count || (call_when_empty && !called)) {
    const std::int64_t part = std::min(count - done, piece);
    T* at = data + done;
    const bool own = g.rank == receiving;
    const std::int32_t rc =
        g.grid->reduce(own ? g.grid->in_place : at, own ? at : nullptr,
                       static_cast<std::int32_t>(part), type, g.grid->op_sum, receiving, g.comm);
    if (rc != 0) status = first_failure(status, GX_TRANSFER_FAILED);
    done += part;
    called = true;
  }
  return status;
}

// The run of `count` numbers at `first` of worker 0's table of the slot
// summed onto `receiving`, which then has them as doubles in its node
// table: the fixed-point sums where the model's sums are exact (each number
// as two 64-bit integers, frame/util/fixed_sum.h), else the doubles.
GxStatus reduce_run(const GridSide& g, const EngineInstance* instance, const ModelContext* model,
                    std::int32_t slot, std::int64_t first, std::int64_t count,
                    std::int32_t receiving, std::int64_t piece, bool call_when_empty) {
  if (model->fixed_scale.exact == 0) {
    return reduce_numbers(g, instance->workers[0].node_tables[slot] + first, count, receiving,
                          piece, call_when_empty);
  }
  // Every process knows the grid's size and refuses alike.
  if (static_cast<std::int64_t>(g.root) + 1 > kFixedMaxRanks) return GX_TRANSFER_FAILED;
  FixedCell* cells = instance->workers[0].fixed_tables[slot] + first;
  fixed_to_sum_limbs(cells, count);
  const GxStatus status = reduce_numbers(g, reinterpret_cast<std::int64_t*>(cells), 2 * count,
                                         receiving, piece, call_when_empty);
  fixed_from_sum_limbs(cells, count);
  if (g.rank == receiving) fixed_tables_to_doubles(instance, model, slot, {first, first + count});
  return status;
}

std::int32_t clamp_to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

GxStatus reduce_whole(const GridSide& g, const EngineInstance* instance, ModelContext* model,
                      std::int32_t slot, std::int64_t size) {
  const GxStatus status = reduce_run(g, instance, model, slot, 0, size, g.root,
                                     reduce_piece_limit(instance->reduce_chunk), false);
  set_grid_search_range(g, model, slot, true);
  return status;
}

GxStatus reduce_dealt(const GridSide& g, const EngineInstance* instance, ModelContext* model,
                      std::int32_t slot, std::int64_t S, std::int64_t n) {
  const std::int64_t positions = slot_positions(model);
  const std::int64_t ranks = static_cast<std::int64_t>(g.root) + 1;
  set_grid_search_range(g, model, slot, false);
  if (g.rank == g.root) set_gather_layout(model, ranks, n);
  // M(first(r)) and the level-row span of every rank, in rank order.
  auto rank_rows = [&](std::int64_t r, std::int64_t* start, std::int64_t* span) {
    const PositionDeal d = deal_positions(positions, r, ranks);
    *start = level_rows_between(model, slot, 0, d.first);
    *span = level_rows_between(model, slot, d.first, d.first + d.count);
  };
  GxStatus status = 0;
  const std::int64_t piece = kMaxReduceCount;
  // Plane by plane (one per class of a class target, one of four moments
  // per cell for an interval target), each rank's positions in turn.
  const NodeTableLayout layout = node_table_layout(model, S, n);
  for (std::int64_t k = 0; k < layout.planes(); ++k) {
    for (std::int64_t r = 0; r < ranks; ++r) {
      std::int64_t m = 0, span = 0;
      rank_rows(r, &m, &span);
      status = first_failure(status, reduce_run(g, instance, model, slot, layout.position_start(k, m),
                                                layout.rows_size(span), static_cast<std::int32_t>(r), piece,
                                                true));
    }
  }
  return status;
}

void set_gather_layout(ModelContext* model, std::int64_t ranks, std::int64_t n) {
  if (model->gather_counts == nullptr || model->gather_offsets == nullptr) return;
  const std::int64_t positions = slot_positions(model);
  for (std::int64_t r = 0; r < ranks; ++r) {
    const PositionDeal d = deal_positions(positions, r, ranks);
    model->gather_counts[r] = clamp_to_i32(d.count * n);
    model->gather_offsets[r] = clamp_to_i32(d.first * n);
  }
}

void set_grid_search_range(const GridSide& g, ModelContext* model, std::int32_t slot, bool whole) {
  const std::int64_t positions = slot_positions(model);
  if (whole) {
    set_search_range(model, slot, 0, g.rank == g.root ? positions : 0);
    return;
  }
  const PositionDeal own = deal_positions(positions, g.rank, static_cast<std::int64_t>(g.root) + 1);
  set_search_range(model, slot, own.first, own.first + own.count);
}

std::int32_t position_owner(std::int64_t positions, std::int64_t p, std::int64_t ranks) {
  for (std::int64_t r = 0; r < ranks; ++r) {
    const PositionDeal d = deal_positions(positions, r, ranks);
    if (p >= d.first && p < d.first + d.count) return static_cast<std::int32_t>(r);
  }
  return static_cast<std::int32_t>(std::max<std::int64_t>(ranks - 1, 0));
}

PositionDeal deal_positions(std::int64_t positions, std::int64_t rank, std::int64_t ranks) {
  if (ranks < 1 || rank < 0 || rank >= ranks || positions < 1) return {0, 0};
  const std::int64_t base = positions / ranks;
  const std::int64_t extra = positions % ranks;
  const std::int64_t count = base + (rank < extra ? 1 : 0);
  const std::int64_t first = rank * base + std::min(rank, extra);
  return {first, count};
}

std::int64_t reduce_piece_limit(std::int32_t reduce_chunk) {
  const std::int64_t factor = reduce_chunk < 1 ? 2 : reduce_chunk;
  return std::min(factor * kReducePieceUnit, kMaxReduceCount);
}

}  // namespace gx
