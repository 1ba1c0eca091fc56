// Contiguous grouping of ordered rows: the bins of an interval input, the
// levels of an ordinal input, and the levels of a nominal input that the
// split search has put in an order of its own. group_ordered_levels chooses
// up to K cut positions; a cut c closes a group after row c, so the cuts
// c1 < c2 < ... < cm form the groups 0..c1, c1+1..c2, ..., cm+1..R-1.
#pragma once

#include <cstdint>

namespace gx {

// rows: R rows of cells + 1 doubles; the first double of a row is its key
// (not read), the others a level row (one weight per target level; a group
// weighs the sum of its cells) or, for SCORE_SSE and SCORE_F_TEST, a moment
// row (weight, weighted sum, weighted sum of squares, count; a group weighs
// its first cell).
// running: a table of the same shape; cells 1 .. cells of row i receive the
// sums over rows 0 .. i (the key cells are left alone).
// cuts: room for at least min(R - 1, max_cuts) entries (the driver gives
// twice max_cuts); the first m receive the result in ascending order and
// nothing past min(R - 1, max_cuts) is written.
//
// Procedure: with method 0 and at least two cuts possible, every set of up
// to K' = min(R - 1, max_cuts) cuts is scored and the first best kept (fewer
// cuts win ties); otherwise, for SCORE_FAST_CHAID (and 3, which counts as
// it), cuts are added one at a time at the largest distance between the
// target levels' cumulative shares within a segment, while that distance
// reaches distance_threshold; for every other code cuts are added one at a
// time at the best single cut of the pass, up to K'.
//
// Every group, and every part of a candidate cut, must weigh more than 0 and
// at least min_branch_weight. Scores without a number never win.
//
// Of equal scores the set visited first wins (so fewer cuts win ties); the
// enumeration adds a set's group terms from its last group to its first,
// which fixes the last bits of scores that are equal in exact arithmetic.
//
// Returns the number of cuts m (0: the rows are not divided). With R < 2,
// max_cuts < 1, cells < 1 (moment rows: fewer than 3), or a null array it
// returns 0 and writes nothing. Allocates nothing; the enumeration keeps up
// to 21 KiB of group terms and their parts on the stack.
std::int32_t group_ordered_levels(double min_branch_weight, std::int32_t row_count,
                                  std::int32_t cells, const double* rows, double* running,
                                  std::int32_t* cuts, std::int32_t max_cuts,
                                  double distance_threshold, std::int32_t method,
                                  std::int32_t score_code);

// Where the cells of the rows lie when they are read in place (from a node
// table, say) rather than as key-led rows: cell j of row i at
// first[i * row_stride + j * cell_stride].
struct OrderedCells {
  const double* first = nullptr;
  std::int64_t row_stride = 0;
  std::int64_t cell_stride = 0;
};

// group_ordered_levels over cells read in place; the same cuts, bit for bit,
// as over key-led rows holding the same cells.
std::int32_t group_ordered_cells(double min_branch_weight, std::int32_t row_count,
                                 std::int32_t cells, const OrderedCells& rows, double* running,
                                 std::int32_t* cuts, std::int32_t max_cuts,
                                 double distance_threshold, std::int32_t method,
                                 std::int32_t score_code);

}  // namespace gx
