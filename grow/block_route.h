// The first routing of growth over one row block of one tree slot: the rows
// of the node split last (their node id is the leaf's key) go to the child
// their value of the split input gives; each is counted into its child's
// row of the slot's child table. Beside the growth pass, which shares its
// blocks out over the workers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "grow/node_kernels.h"
#include "grow/row_route.h"
#include "tree/store.h"

namespace gx {

struct ModelContext;

// A split's routing by the rows' codes instead of their values, made once
// per split: per code the child a row of that code goes to. The codes are
// an interval input's bin codes (1 or 2 bytes), or a class input's level +
// 1 (0 missing) in a column of at most 255 levels. Made only where the child
// is a function of the code: a class split reads the level itself, and an
// interval split qualifies when each cut point is the lowest value of its
// bin (then a value lies below the cut exactly when its code lies below the
// cut's code, so every comparison the value route makes has the same
// outcome). Otherwise `source` is None and rows are routed by value.
struct CodeRoute {
  enum class Source : std::uint8_t { None, Bins, Levels };
  // Cut codes a bin route compares with in place of its table, when they
  // are at most this many and ascending.
  static constexpr std::uint32_t kMaxCompared = 7;
  Source source;
  // Whether the table holds every value code (a bin route over at most 256
  // value codes without the compared form, a level route): blocks of 1-byte
  // codes may go by it. 2-byte codes have no table and go only by the
  // compared form.
  bool table;
  std::array<std::int32_t, 256> ids;     // the child's registry index, or kNoChildNodeId
  std::array<std::uint8_t, 256> branches;  // the child's index, or kRowNotInNode
  // 1 when the table decides the code's rows; 0 for the missing bin, whose
  // values need not all go one way, and for a missing level that waits for
  // the surrogate rules: such rows are routed by value.
  std::array<std::uint8_t, 256> decided;
  // The compared form of a bin route (compared_cuts 0: none): a code's slot
  // is the number of cut codes at or below it, and codes from missing_code
  // up are routed by value.
  std::uint8_t compared_cuts;
  std::uint16_t missing_code;
  std::array<std::uint16_t, kMaxCompared> cut_codes;
  std::array<std::int32_t, kMaxCompared + 1> slot_ids;
  std::array<std::uint8_t, kMaxCompared + 1> slot_branches;
};

// Makes `route` for the split of `node` over the model's binning; `waits`
// as for route_block_rows. The source is None where codes do not decide.
void plan_code_route(const TreeNode* node, const ModelContext* model, bool waits,
                     CodeRoute& route);

// A block's bin codes of one column: 1 or 2 bytes a row (blocks of one
// model may differ: one without missing rows may hold 1-byte codes where
// the others hold 2-byte ones).
struct BinCodes {
  const std::uint8_t* data = nullptr;
  std::uint8_t bytes = 0;
};

// The bin codes of the block's column (the column index counts an interval
// target's leading column), as the block's bin_width says; no data when the
// block has none, or wider ones.
BinCodes block_bin_codes(const RowBlock* block, std::int32_t column);

// What routing reads and writes of a block's rows of one tree slot.
struct BlockRows {
  const double* weights;  // null: every row weighs 1
  const double* targets;  // an interval target's values, else null
  double* table;          // the slot's child table: a row of `cells` per child
  std::int64_t cells;
  std::int32_t* ids;      // node ids
  std::uint8_t* branches; // branch bytes
  std::int64_t chain;     // class target: the chain's target level
  // Where the model's sums are exact (frame/util/fixed_sum.h): the child
  // table as fixed-point sums, which the rows go into instead, and their
  // scale; null otherwise.
  FixedCell* fixed = nullptr;
  const FixedScale* scale = nullptr;
};

// count_block_row into the fixed-point child table.
void count_fixed_row(const BlockRows& b, std::int64_t c, std::int32_t r);

// Adds row r into child row c: the row's weight in the chain's cell for a
// class target; for an interval target the four sums {weight, weight x
// target, weight x target squared, count}.
inline void count_block_row(const BlockRows& b, std::int64_t c, std::int32_t r) {
  if (b.fixed != nullptr) {
    count_fixed_row(b, c, r);
    return;
  }
  const double w = b.weights != nullptr ? b.weights[r] : 1.0;
  double* row = b.table + c * b.cells;
  if (b.targets == nullptr) {
    row[b.chain] += w;
    return;
  }
  const double y = b.targets[r];
  row[0] += w;
  row[1] += w * y;
  row[2] += w * y * y;
  row[3] += 1.0;
}

// Routes the block's `rows` rows by the split of `node` (key: the node id
// its rows carry). A row of another node gets branch byte 255. With `waits`
// a row whose split value is missing gets 255 and keeps its node id (the
// surrogate rules route it later). A row whose value reaches no child gets
// branch byte 255 and node id kNoChildNodeId. Every other row takes its
// child's registry index and child index and is counted. The split input
// is decoded only for the rows of the node. With a code route planned for
// the node (and, for bins, the block's bin codes of the split input), the
// rows go by their codes: the same children, ids and counts.
void route_block_rows(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                      bool waits, std::int32_t rows, const BlockRows& b,
                      const CodeRoute* route = nullptr, BinCodes bin_codes = {});

// The same routing for the listed rows of one block, all of them rows of
// the node (ascending): the children, ids and counts route_block_rows gives
// them, without a look at the block's other rows.
void route_listed_rows(const TreeNode* node, const RowColumns& columns, bool waits,
                       std::span<const std::int32_t> rows, const BlockRows& b,
                       const CodeRoute* route = nullptr, BinCodes bin_codes = {});

}  // namespace gx
