// How a packed row finds its child at a split node: the one routing rule of
// growth, the holdout pass and scoring, over create model's cell decoder and
// the tree store's child lookups.
//
// The value of an input is read from its packed column: a number from a
// double column, a level index (0 upwards, -1 missing) from every other
// column. What a lookup receives follows the rule's kind:
//   interval  the number (a level column hands its level index as a number,
//             missing as the missing value);
//   ordinal   the level index + 1, levels counting from 1 and 0 missing;
//   nominal   the level index, -1 missing.
// A level rule over a double column sees every row as missing.
#pragma once

#include <cstdint>
#include <span>

#include "data/row_block.h"
#include "frame/util/missing.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {

// The node id of a row whose value reaches no child of the node it was in:
// no node has it, so the row takes no further part in growth or holdout
// counts.
inline constexpr std::int32_t kNoChildNodeId = -2;

// The packed input columns of one row block, by input index.
struct RowColumns {
  std::span<const PackedColumn> inputs;

  bool missing(std::int32_t input, std::int32_t row) const {
    if (input < 0 || static_cast<std::size_t>(input) >= inputs.size()) return true;
    return inputs[static_cast<std::size_t>(input)].missing_at(row);
  }
};

// Fills `out` (one entry per input of the model) with the views of the
// block's input columns; an interval target's leading target column is
// skipped.
void row_columns_of(const RowBlock* block, std::span<const std::uint32_t> storage,
                    bool interval_target, std::span<PackedColumn> out);

namespace route_detail {

// The child the rule (-1: the node's own split) gives the row's value of
// `input`, the value read as the rule's kind reads it.
inline TreeNode* child_by_rule(const TreeNode* node, std::int32_t rule, std::int32_t kind,
                               const RowColumns& columns, std::int32_t input, std::int32_t row) {
  const bool known = input >= 0 && static_cast<std::size_t>(input) < columns.inputs.size();
  const PackedColumn* c = known ? &columns.inputs[static_cast<std::size_t>(input)] : nullptr;
  const bool number_column = c != nullptr && c->format == ColumnFormat::Double;
  switch (kind) {
    case SPLIT_INTERVAL: {
      double x = kMissing;
      if (number_column) {
        x = c->number_at(row);
      } else if (c != nullptr) {
        const std::int32_t level = c->level_at(row);
        if (level >= 0) x = static_cast<double>(level);
      }
      return child_for_interval(node, x, rule);
    }
    case SPLIT_ORDINAL: {
      const std::int32_t level = c != nullptr && !number_column ? c->level_at(row) : -1;
      return child_for_ordinal(node, level + 1, rule);
    }
    case SPLIT_NOMINAL: {
      const std::int32_t level = c != nullptr && !number_column ? c->level_at(row) : -1;
      return child_for_nominal(node, level, rule);
    }
    default:
      return nullptr;
  }
}

}  // namespace route_detail

// The child by the node's own split alone; a missing value goes to the
// missing-value child. Null when the value reaches no child.
inline TreeNode* route_row_by_split(const TreeNode* node, const RowColumns& columns,
                                    std::int32_t row) {
  return route_detail::child_by_rule(node, -1, node->split_kind, columns, node->split_input, row);
}

// The child of the split node that the row goes to: the node's own split
// when the row has a value of its input; else the first surrogate rule,
// best first, whose input has a value; else the node's split with a missing
// value (the missing-value child). Null when the value reaches no child (a
// nominal level the map sends nowhere or beyond the map).
inline TreeNode* route_row_child(const TreeNode* node, const RowColumns& columns,
                                 std::int32_t row) {
  if (!columns.missing(node->split_input, row)) return route_row_by_split(node, columns, row);
  for (std::int32_t r = 0; node->surrogates != nullptr && r < node->surrogate_count; ++r) {
    const SurrogateRule& rule = node->surrogates[r];
    if (!columns.missing(rule.input, row)) {
      return route_detail::child_by_rule(node, r, rule.kind, columns, rule.input, row);
    }
  }
  return route_row_by_split(node, columns, row);
}

}  // namespace gx
