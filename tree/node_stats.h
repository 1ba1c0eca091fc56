// The node statistics pass of tree growth.
//
// Before a split search, every tree slot needs, for the node that its tree
// split last (or its root leaf before the first split), the weighted counts
// of the training rows by input level and branch. Every worker fills its own
// table of every slot from its own training row blocks; the workers meet at
// the model's barrier, and the one that the barrier lets through adds the
// other workers' tables into worker 0's, sums them over the grid processes,
// sets the predictions of the new leaves and puts them into the ranked leaf
// lists.
//
// Table layouts (S the slot's level rows, M(p) the level rows before input
// position p, n the branch count, L the input's level rows, C the cells per
// count entry):
//   class target:    (k * S + M(p)) * n + b * L + c      target level k
//   interval target: ((M(p) * n + b * L + c) * 4 + j)    moment j
// Every index is computed in 64 bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "data/row_block.h"
#include "frame/util/missing.h"
#include "platform/kernel.h"

namespace gx {

struct ModelContext;
struct TreeNode;
struct WorkerRecord;

// The mode flag of gather_node_tables.
inline constexpr std::uint8_t NODE_STATS_SPLIT_SEARCH = 0;  // every pass
inline constexpr std::uint8_t NODE_STATS_SURROGATES = 1;    // before the surrogate search

// Branch byte of a row that is not in the slot's node.
inline constexpr std::uint8_t kRowNotInNode = 255;
// Numbers per reduce piece are this many times the instance's reduce factor.
inline constexpr std::int64_t kReducePieceUnit = 8192;
// The largest count one reduce call takes (its count is 32-bit).
inline constexpr std::int64_t kMaxReduceCount = 0x7fffffff;

// Counts the training rows of every slot's node into the worker's tables,
// meets the other workers at the model's barrier and, on the worker that
// the barrier lets through, merges, reduces over the grid, sets predictions
// and ranked lists. Every worker of the instance calls it with the same
// arguments apart from its own record:
//   slot_done        per slot, nonzero: the slot is passed over entirely;
//   slot_level_rows  per slot S, the sum of L over the slot's input positions;
//   slot_nodes       per slot the node whose branches are counted;
//   mode             NODE_STATS_SPLIT_SEARCH or NODE_STATS_SURROGATES.
// Returns the barrier's status: 0 unless some worker handed in a failure at
// this barrier earlier, or a grid call of the serial part failed.
GxStatus gather_node_tables(WorkerRecord* worker, ModelContext* model,
                            const std::int32_t* slot_done, const std::int64_t* slot_level_rows,
                            TreeNode* const* slot_nodes, std::uint8_t mode);

// ---- the pieces of the pass, for its callers and tests ----

// How one slot takes part in a call.
struct SlotUse {
  bool visited;         // false: done, or a leaf in surrogate mode
  bool table_built;     // cleared, filled, merged and reduced
  std::int64_t branches;  // n
};
SlotUse slot_use(const ModelContext* model, const TreeNode* node, std::int32_t done,
                 std::uint8_t mode);

// The input positions of a slot (1 for a one-tree-per-input model) and the
// input at a position.
std::int64_t slot_positions(const ModelContext* model);
std::int32_t input_at_position(const ModelContext* model, std::int32_t slot, std::int64_t p);
// L(Q): the bin count for an interval input, else its level rows.
std::int64_t input_level_rows(const ModelContext* model, std::int32_t input);

// The contiguous block of input positions dealt to one rank of `ranks`.
struct PositionDeal {
  std::int64_t first;
  std::int64_t count;
};
PositionDeal deal_positions(std::int64_t positions, std::int64_t rank, std::int64_t ranks);

// The largest number of values one reduce-all piece holds: the factor times
// 8192, a factor below 1 taken as 2, capped at the largest count of a call.
std::int64_t reduce_piece_limit(std::int32_t reduce_chunk);

// A bin computed from the value, for blocks that carry no bin codes:
// x * s + o truncated, capped at B - 2, then raised to 0; a usable range
// needs max > min with a finite scale. Unusable ranges and NaN give bin 0.
struct BinScale {
  double scale;
  double offset;
  double limit;            // B - 1 as a double
  std::uint32_t top;       // B - 2, raised to 0
  std::uint32_t missing;   // B - 1
  bool usable;
};
BinScale bin_scale(double min, double max, std::int64_t bins);
inline std::uint32_t computed_bin(double x, const BinScale& s) {
  if (!s.usable) return 0;
  const double t = x * s.scale + s.offset;
  if (t != t) return 0;  // never converted to an integer
  if (t >= s.limit) return s.top;
  if (t < 1.0) return 0;
  return static_cast<std::uint32_t>(t);  // 1 <= t < B - 1
}

// ---- code readers: the level (or bin) row of each row of one column ----
namespace node_codes {

template <typename T>
inline T load(const std::uint8_t* data, std::int64_t row) {
  T v;
  std::memcpy(&v, data + row * static_cast<std::int64_t>(sizeof(T)), sizeof v);
  return v;
}

// 32-bit levels; mapped: negative (-1) is the missing row.
template <bool Mapped>
struct Int32Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::int32_t v = load<std::int32_t>(data, r);
    if constexpr (Mapped) {
      if (v < 0) return last;
    }
    return static_cast<std::uint32_t>(v);
  }
};

// 16-bit levels; mapped: 0xFFFF is the missing row.
template <bool Mapped>
struct Uint16Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::uint32_t v = load<std::uint16_t>(data, r);
    if constexpr (Mapped) {
      if (v == 0xFFFFu) return last;
    }
    return v;
  }
};

// Byte levels; mapped: 255 is the missing row.
template <bool Mapped>
struct ByteCodes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::uint32_t v = data[r];
    if constexpr (Mapped) {
      if (v == 0xFFu) return last;
    }
    return v;
  }
};

// One bit per row: row r in bit r mod 8 of byte r div 8 (shifts, no division).
struct Bit1Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    return (static_cast<std::uint32_t>(data[r >> 3]) >> (r & 7)) & 1u;
  }
};

// Two bits per row, lower bit first; mapped: 3 is the missing row.
template <bool Mapped>
struct Bit2Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::uint32_t v = (static_cast<std::uint32_t>(data[r >> 2]) >> ((r & 3) << 1)) & 3u;
    if constexpr (Mapped) {
      if (v == 3u) return last;
    }
    return v;
  }
};

// Bin codes of a binned interval input, used as they are.
template <typename T>
struct BinCodes {
  const std::uint8_t* data;
  std::uint32_t operator()(std::int64_t r) const {
    return static_cast<std::uint32_t>(load<T>(data, r));
  }
};

// Bins computed from the values; with missing: a missing value is bin B - 1.
template <bool WithMissing>
struct ComputedBins {
  const std::uint8_t* data;
  BinScale scale;
  std::uint32_t operator()(std::int64_t r) const {
    const double x = load<double>(data, r);
    if constexpr (WithMissing) {
      if (is_missing(x)) return scale.missing;
    }
    return computed_bin(x, scale);
  }
};

}  // namespace node_codes

// ---- the rows a kernel visits ----

// Every row of [begin, end); all of them lie in the node.
struct DenseRows {
  std::int64_t begin;
  std::int64_t end;
  template <typename F>
  void for_each(F&& f) const {
    for (std::int64_t r = begin; r < end; ++r) f(r);
  }
};

// The rows named by a list (rows whose branch byte is not 255).
struct ListedRows {
  const std::int32_t* rows;
  std::int64_t count;
  template <typename F>
  void for_each(F&& f) const {
    for (std::int64_t i = 0; i < count; ++i) f(static_cast<std::int64_t>(rows[i]));
  }
};

// ---- the row kernels ----
//
// `cells` is the first cell of the input's block; every visited row adds to
// cell b * L + c (class) or to the four moments at (b * L + c) * 4
// (interval). The rows passed are only rows of the node (branch byte not
// 255). Without weights every row weighs 1. The mapped forms are these
// kernels with a mapped code reader: the missing code of the column lands
// in the input's last level row L - 1.

template <bool Weighted, typename Codes, typename Rows>
inline void add_count_cells(const std::uint8_t* branches, Codes codes, const double* weights,
                            std::int64_t level_rows, double* cells, Rows rows) {
  rows.for_each([&](std::int64_t r) {
    const std::int64_t cell = static_cast<std::int64_t>(branches[r]) * level_rows + codes(r);
    if constexpr (Weighted) {
      cells[cell] += weights[r];
    } else {
      cells[cell] += 1.0;
    }
  });
}

template <bool Weighted, typename Codes, typename Rows>
inline void add_moment_cells(const std::uint8_t* branches, Codes codes, const double* weights,
                             const double* targets, std::int64_t level_rows, double* cells,
                             Rows rows) {
  rows.for_each([&](std::int64_t r) {
    const std::int64_t cell = static_cast<std::int64_t>(branches[r]) * level_rows + codes(r);
    double* m = cells + cell * 4;
    const double y = targets[r];
    if constexpr (Weighted) {
      const double w = weights[r];
      m[0] += w;
      m[1] += w * y;
      m[2] += w * y * y;
    } else {
      m[0] += 1.0;
      m[1] += y;
      m[2] += y * y;
    }
    m[3] += 1.0;
  });
}

}  // namespace gx
