#include "grow/block_route.h"

namespace gx {

void route_block_rows(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                      bool waits, std::int32_t rows, const BlockRows& b) {
  const std::int32_t input = node->split_input;
  std::int32_t* ids = b.ids;
  std::uint8_t* branches = b.branches;
  for (std::int32_t r = 0; r < rows; ++r) {
    if (ids[r] != key || (waits && columns.missing(input, r))) {
      branches[r] = kRowNotInNode;
      continue;
    }
    const TreeNode* child = route_row_by_split(node, columns, r);
    if (child == nullptr) {
      ids[r] = kNoChildNodeId;
      branches[r] = kRowNotInNode;
      continue;
    }
    ids[r] = child->registry_index;
    branches[r] = child->child_index;
    count_block_row(b, child->child_index, r);
  }
}

}  // namespace gx
