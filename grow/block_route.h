// The first routing of growth over one row block of one tree slot: the rows
// of the node split last (their node id is the leaf's key) go to the child
// their value of the split input gives; each is counted into its child's
// row of the slot's child table. Beside the growth pass, which shares its
// blocks out over the workers.
#pragma once

#include <cstdint>

#include "grow/node_kernels.h"
#include "grow/row_route.h"
#include "tree/store.h"

namespace gx {

// What routing reads and writes of a block's rows of one tree slot.
struct BlockRows {
  const double* weights;  // null: every row weighs 1
  const double* targets;  // an interval target's values, else null
  double* table;          // the slot's child table: a row of `cells` per child
  std::int64_t cells;
  std::int32_t* ids;      // node ids
  std::uint8_t* branches; // branch bytes
  std::int64_t chain;     // class target: the chain's target level
};

// Adds row r into child row c: the row's weight in the chain's cell for a
// class target; for an interval target the four sums {weight, weight x
// target, weight x target squared, count}.
inline void count_block_row(const BlockRows& b, std::int64_t c, std::int32_t r) {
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
// is decoded only for the rows of the node.
void route_block_rows(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                      bool waits, std::int32_t rows, const BlockRows& b);

}  // namespace gx
