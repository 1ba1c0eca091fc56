// Importance of the inputs in one tree: how often each input splits a node
// or serves as a surrogate, or how much its splits reduce the residual sum
// of squares on training or validation rows.
#pragma once

#include <cstdint>
#include <span>

#include "tree/store.h"

namespace gx {

enum ImportanceKind : std::int32_t {
  IMPORTANCE_SPLIT_COUNT = 0,  // also any value not named below
  IMPORTANCE_TRAINING = 1,     // square root of the RSS reduction on training rows
  IMPORTANCE_VALIDATION = 2,   // the same on validation rows, with training predictions
  IMPORTANCE_SURROGATE_COUNT = 3,
};

// Writes out[i] for every input i < out.size() from the split records of
// the tree that `node` belongs to; inputs beyond the vector are not counted.
// A surrogate rule adds the gain times its agreement to its input. Reads the
// tree only; never allocates.
void tree_importance(const TreeNode* node, ImportanceKind kind, std::span<double> out);

}  // namespace gx
