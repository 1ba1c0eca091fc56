// Where the missing values of a candidate split go. The branch table holds
// the candidate's branches row after row and, as its last row, the rows
// whose input value is missing (with, for a nominal input, the levels set
// aside for being light). assign_missing_row names the branch that receives
// them and, for most policies, adds the missing-value row into it so that
// the candidate is scored with the missing values where they will go.
#pragma once

#include <cstdint>
#include <span>

#include "platform/model_params.h"

namespace gx {

// table: `rows` rows of `cells` doubles; rows 0 .. rows - 2 are the
// branches B, row B = rows - 1 the missing-value row (never changed).
// Level rows (one weight per target level; a row weighs the sum of its
// cells) or, with moment_rows set, moment rows (weight, weighted sum,
// weighted sum of squares, count; a row weighs its first cell).
//
// Writes *missing_branch: the chosen branch, or B for a branch of their own
// (policy 1). Under policies 2, 3 and 4, and whenever the missing-value row
// is empty, the missing-value row is added cell by cell into the chosen
// branch row; under policies 0 and 1 the table is left unchanged.
//   policy 1: a branch of their own;
//   policy 2 (and 0, and any value outside 0 to 4): the branch with the
//     largest weight, of equal weights the later;
//   policy 3: the branch whose trial (the missing-value row added into it)
//     gives the smallest weighted measure over the branches, of equal values
//     the earlier; the measure by `criterion` (an assessment metric number:
//     7 Gini, 5 ASE, 10 RSS, 6 misclassification, else entropy for level
//     rows; 5 ASE, else RSS for moment rows). Falls back to policy 2 when no
//     trial has a value (a table without weight);
//   policy 4: the branch nearest to the missing-value row by the chi-square
//     of the two rows, of equal distances the earlier; branches without
//     weight are never chosen; moment rows, or no branch with a distance,
//     fall back to policy 2.
// An empty missing-value row (its cells summing to 0 or less) takes the
// policy-2 path under every policy.
//
// scratch: room for `cells` doubles, where policy 3 keeps the trial row's
// cells to put them back bit for bit; with less room policy 3 decides as
// policy 2.
//
// Bad shapes (cells < 1, fewer than two rows, more than 255 branches, a null
// table or missing_branch) write nothing.
void assign_missing_row(double* table, std::int32_t cells, std::int32_t rows,
                        std::uint8_t* missing_branch, std::uint8_t moment_rows,
                        std::int32_t criterion, std::int32_t policy, std::span<double> scratch);

}  // namespace gx
