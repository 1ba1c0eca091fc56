// The cross-validation form of a subtree-sequence row: what the sequence
// tables show for the cross-validated choice of a model, computed from the
// results cross-validation kept in the model rather than from a walk of the
// trees.
#pragma once

#include "data/model.h"
#include "platform/kernel.h"

namespace gx {

// Per tree a block of 2m doubles (m = ModelContext.metric_columns) from the
// instance pool, zero-filled, holding one value per set bit of the metric
// mask in bit order (bits 13 and 14 one value each): NumLeaves, ASE and
// MiscRate are entries 4, 11 and 18 of the cross-validation summary when the
// model holds one, else the special missing value of '_'; Sensitivity and
// Specificity come from the stored confusion matrix (training role) when the
// model holds one, else the missing value; every other bit gets the special
// missing value of '_'. The caller frees the array through the instance
// pool. 0, GX_OUT_OF_MEMORY, or the status of a failing sensitivity and
// specificity (the array is then released and *out null).
GxStatus cross_validation_sequence_blocks(ModelContext* model, double** out);

// The position of a metric bit's value in a block of that form: the number
// of set bits below it.
std::int32_t cross_validation_position(std::uint64_t mask, std::int32_t bit);

}  // namespace gx
