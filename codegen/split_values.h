// The cut points of a split or rule as the text writers read them: every
// rule that is not nominal is read as cut points, an ordinal rule's 32-bit
// boundaries converted to numbers.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tree/store.h"

namespace gx {

// Cut point i (0 <= i < the value count) of values of the kind.
inline double cut_point(std::int32_t kind, const void* values, std::int32_t i) {
  if (kind == SPLIT_ORDINAL) return static_cast<const std::int32_t*>(values)[i];
  return static_cast<const double*>(values)[i];
}

// The split's value count; 0 without values.
inline std::int32_t split_value_count(const TreeNode* node) {
  return node->split_values == nullptr ? 0 : std::max(node->value_count, 0);
}

inline double split_cut(const TreeNode* node, std::int32_t i) {
  return cut_point(node->split_kind, node->split_values, i);
}

}  // namespace gx
