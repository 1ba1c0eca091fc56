// One delivered row scored by a tree: the row routed from the root to a
// leaf, and its cells in the output table's layout: the row's own values
// (target, carried and numbered variables), the node and leaf numbers, the
// predicted share of every target level (the mean for an interval target)
// and the same from the validation counts.
//
// score_one_row is a pure function: it reads the tree, the layout, the map
// and the delivered cells, writes only the output row, and keeps no state,
// so every worker calls it at once and the scoring-code evaluator uses it
// as its reference.
#pragma once

#include <cstdint>
#include <span>

#include "codegen/status_ids.h"
#include "platform/components.h"
#include "platform/variable_node.h"

namespace gx {

struct ModelContext;
struct TreeNode;

// What every row is scored with; read only while rows are scored.
struct ScoreRowLayout {
  const TreeNode* root = nullptr;
  // Per input its StorageCode: 0 for an interval input, whose splits cut
  // numbers; any other for a class input, whose splits map level codes.
  std::span<const std::uint32_t> input_storage;
  // The output columns that copy a value of the row: the target, the
  // carried variables, the numbered variables (data_type, width, row_offset).
  std::span<const VariableNode* const> value_columns;
  std::int32_t node_offset = 0;        // _Node_
  std::int32_t leaf_offset = 0;        // _Leaf_
  std::int32_t prediction_offset = 0;  // the first P_ cell
  std::int32_t validation_offset = -1;  // the first V_ cell; -1 without V_ cells
  std::int32_t prediction_count = 0;   // P_ cells: the target levels, 1 for an interval target
  std::uint8_t class_target = 0;
  // A row with an absent input is not routed: its node, leaf and prediction
  // cells are missing.
  std::uint8_t unrouted_when_absent = 0;
};

// Where a worker finds the model's variables among the delivered columns.
struct ScoreRowMap {
  std::span<const std::int32_t> inputs;  // per input
  std::span<const std::int32_t> values;  // per value column, in the layout's order
  std::int32_t last = -1;                // the largest column either names
};

// The delivered-column keys (VariableNode.index) of what the map finds.
struct ScoreColumnKeys {
  std::span<const std::int32_t> inputs;
  std::int32_t target = -1;
  std::span<const std::int32_t> carried;
  std::span<const std::int32_t> numbered;
  // Per input: nonzero for a class input (StorageCode other than 0).
  std::span<const std::uint32_t> input_storage;
  // Per value column (target, carried, numbered) its output ColumnType.
  std::span<const std::uint32_t> value_types;
};

// The map of the delivered columns of a worker's first row, into `inputs`
// (one entry per input) and `values` (target, carried, numbered). Columns
// whose descriptor has type code 11 take no part. Each column goes to the
// first of: a numbered variable without a column, the target without one,
// the first input without one; then every carried variable takes the first
// column of its key. Statuses: ST_NUMBERED_COLUMN_MISSING, then
// ST_INPUT_COLUMN_MISSING (an input or a carried variable), then
// ST_TARGET_COLUMN_MISSING; ST_DELIVERED_TYPE_UNFIT for a mapped column of
// no ColumnType, a value column delivered in another type than its output
// column's, or an interval input not delivered as a number.
GxStatus map_score_columns(const ScoreColumnKeys& keys, std::span<const DataCell> cells,
                           std::span<std::int32_t> inputs, std::span<std::int32_t> values,
                           std::int32_t* last);

// The layout of a model's rows: `columns` are the output columns in
// position order (target, carried, numbered, _Node_, _Leaf_, P_..., V_...).
ScoreRowLayout score_row_layout(const ModelContext& model, const TreeNode* root,
                                std::span<const VariableNode* const> columns,
                                std::int32_t value_column_count, std::uint8_t with_validation,
                                std::uint8_t unrouted_when_absent);

// The leaf the row reaches, or null when a split sends it to no child.
const TreeNode* route_row(const ScoreRowLayout& layout, const ScoreRowMap& map,
                          const DataCell* cells);

// Writes the row's output cells into `row` (the layout's row width). 0;
// ST_INPUT_COLUMN_MISSING when the row has no column the map names;
// ST_NO_BRANCH when a split sends the row to no child (the row is then
// incomplete).
GxStatus score_one_row(const ScoreRowLayout& layout, const ScoreRowMap& map,
                       std::span<const DataCell> cells, std::uint8_t* row);

}  // namespace gx
