#include "grow/block_route.h"

#include <array>
#include <bit>
#include <cstring>

namespace gx {
namespace {

// One row of the node by the node's own split, whatever its kind: the
// rule every path comes back to. Counted unless `counted_later`.
inline void route_one(const TreeNode* node, const RowColumns& columns, std::int32_t r,
                      const BlockRows& b, bool counted_later = false) {
  const TreeNode* child = route_row_by_split(node, columns, r);
  if (child == nullptr) {
    b.ids[r] = kNoChildNodeId;
    b.branches[r] = kRowNotInNode;
    return;
  }
  b.ids[r] = child->registry_index;
  b.branches[r] = child->child_index;
  if (!counted_later) count_block_row(b, child->child_index, r);
}

// Marks the block's rows in one sweep without branches: branch byte 0 for a
// row of the node (its node id is the key), kRowNotInNode for any other.
void mark_node_rows(const std::int32_t* ids, std::uint8_t* branches, std::int32_t rows,
                    std::int32_t key) {
  for (std::int32_t r = 0; r < rows; ++r) branches[r] = ids[r] == key ? 0 : kRowNotInNode;
}

// Calls visit(r) for every row that mark_node_rows marked 0, in order: the
// bytes are read eight at a time, and the rows of the node among them found
// from the bytes' high bits (every byte is 0 or 255), so that rows outside
// the node cost next to nothing (deep in a tree nearly every row is). visit
// may rewrite the byte of its own row.
template <typename Visit>
void for_each_marked_row(const std::uint8_t* branches, std::int32_t rows, Visit visit) {
  static_assert(kRowNotInNode == 0xff);
  static_assert(std::endian::native == std::endian::little);
  std::int32_t r = 0;
  for (; r + 8 <= rows; r += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, branches + r, sizeof eight);
    // Little-endian order: byte i is row r + i.
    std::uint64_t marked = ~eight & 0x8080808080808080ull;
    while (marked != 0) {
      visit(r + (__builtin_ctzll(marked) >> 3));
      marked &= marked - 1;
    }
  }
  for (; r < rows; ++r) {
    if (branches[r] == 0) visit(r);
  }
}

// Rows per branch byte of a block: one counting run per child when the
// children are few (each run compares bytes, no chain of increments).
void count_branches(const std::uint8_t* branches, std::int32_t rows, std::uint32_t children,
                    std::array<std::int64_t, 256>& tally) {
  if (children <= 8) {
    for (std::uint32_t c = 0; c < children; ++c) {
      std::int64_t n = 0;
      for (std::int32_t r = 0; r < rows; ++r) n += branches[r] == c ? 1 : 0;
      tally[c] = n;
    }
    return;
  }
  for (std::int32_t r = 0; r < rows; ++r) ++tally[branches[r]];
}

// Cut points over a number column, the most common split of growth: the
// node's cuts, children and their ids are read once per block, not once
// per row, only the node's rows are decoded, and the rows of an unweighted
// class target are counted per child from the branch bytes afterwards and
// added once (sums of ones below 2^53 are exact, so the table gets the
// same bits as from one addition per row, without a chain of additions
// into one cell). An unordered value (missing, or another NaN) takes the
// general path.
void route_by_cuts(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                   const PackedColumn& column, bool waits, std::int32_t rows, const BlockRows& b) {
  const auto* cuts = static_cast<const double*>(node->split_values);
  const auto k = static_cast<std::uint32_t>(node->value_count);
  const std::uint32_t children = node->child_count;
  // Per slot (0 .. k) its child's id and branch byte; a slot without a
  // child sends the row nowhere.
  std::array<std::int32_t, 256> slot_id{};
  std::array<std::uint8_t, 256> slot_branch{};
  for (std::uint32_t s = 0; s <= k && s < 256; ++s) {
    const TreeNode* child = s < children ? node->children[s] : nullptr;
    slot_id[s] = child != nullptr ? child->registry_index : kNoChildNodeId;
    slot_branch[s] = child != nullptr ? child->child_index : kRowNotInNode;
  }
  const bool tallied = b.weights == nullptr && b.targets == nullptr;
  // Only the rows of the node are decoded.
  mark_node_rows(b.ids, b.branches, rows, key);
  // The first rows of the node, for counting a block with few of them.
  std::array<std::int32_t, 128> seen;
  std::int32_t found = 0;
  for_each_marked_row(b.branches, rows, [&](std::int32_t r) {
    if (found < static_cast<std::int32_t>(seen.size())) seen[static_cast<std::size_t>(found)] = r;
    ++found;
    const double x = column.number_at(r);
    if (!(x == x)) [[unlikely]] {
      if (waits && is_missing(x)) {
        b.branches[r] = kRowNotInNode;
      } else {
        route_one(node, columns, r, b, tallied);
      }
      return;
    }
    const std::uint32_t s = lookup_detail::slot_of(cuts, k, x);
    b.ids[r] = slot_id[s];
    b.branches[r] = slot_branch[s];
    if (!tallied && slot_branch[s] != kRowNotInNode) count_block_row(b, slot_branch[s], r);
  });
  if (!tallied || found == 0) return;
  // The rows of child c are those whose byte is c: those seen when they are
  // all there are, else every row of the block (each got its byte above).
  std::array<std::int64_t, 256> tally{};
  if (found <= static_cast<std::int32_t>(seen.size())) {
    for (std::int32_t i = 0; i < found; ++i) ++tally[b.branches[seen[static_cast<std::size_t>(i)]]];
  } else {
    count_branches(b.branches, rows, children, tally);
  }
  for (std::uint32_t c = 0; c < children; ++c) {
    if (tally[c] != 0) b.table[c * b.cells + b.chain] += static_cast<double>(tally[c]);
  }
}

}  // namespace

void route_block_rows(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                      bool waits, std::int32_t rows, const BlockRows& b) {
  const std::int32_t input = node->split_input;
  const bool known = input >= 0 && static_cast<std::size_t>(input) < columns.inputs.size();
  if (known && node->split_kind == SPLIT_INTERVAL && node->value_count > 0 &&
      node->value_count < 256 &&
      node->split_values != nullptr && node->children != nullptr &&
      columns.inputs[static_cast<std::size_t>(input)].format == ColumnFormat::Double) {
    route_by_cuts(node, key, columns, columns.inputs[static_cast<std::size_t>(input)], waits, rows, b);
    return;
  }
  mark_node_rows(b.ids, b.branches, rows, key);
  for_each_marked_row(b.branches, rows, [&](std::int32_t r) {
    if (waits && columns.missing(input, r)) {
      b.branches[r] = kRowNotInNode;
      return;
    }
    route_one(node, columns, r, b);
  });
}

}  // namespace gx
