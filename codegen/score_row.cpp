/*
 * Scoring here has a set-up stage and a per-row stage. Set-up matches the delivered columns to the
 * model's variables by key, checks their types, and gathers the tree and the output offsets into a
 * layout. For each row, score_one_row copies the row's own values, walks the tree through
 * route_row and child_for_row, and turns the leaf's counts into shares. The per-row code indexes
 * cells through the map and checks only its largest column, so the map must come from a
 * map_score_columns call that returned GX_OK.
 */
#include "codegen/score_row.h"

#include <algorithm>
#include <cstring>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/util/missing.h"
#include "tree/impurity.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Delivered columns with this type code are no variable of the model.
constexpr std::uint32_t kNotAVariable = 11;
constexpr std::uint64_t kCellAlign = 8;

// A null descriptor stays null; map_score_columns tests for it, and later callers use only columns
// that were matched through a descriptor.
const VariableNode* descriptor(const DataCell& cell) {
  return static_cast<const VariableNode*>(cell.variable);
}

bool known_type(std::uint32_t type) {
  return type == COLUMN_TYPE_CHAR8 || type == COLUMN_TYPE_DOUBLE || type == COLUMN_TYPE_CHAR16;
}

// Copies bytes, so the value need not be aligned as a double, but its pointer must not be null.
double number_of(const DataCell& cell) {
  double x;
  std::memcpy(&x, cell.value, sizeof x);
  return x;
}

void put_number(std::uint8_t* row, std::int32_t offset, double value) {
  std::memcpy(row + offset, &value, sizeof value);
}

// ---- routing ----

// The child a level code reaches through a nominal map (the node's, rule
// -1, or a surrogate rule's): a negative code, and a code past the map
// (a value without a level of the model), the missing-value child; 254 the
// missing-value child; 255 none.
const TreeNode* class_child(const TreeNode* node, std::int32_t rule, std::int32_t level) {
  // A surrogate rule replaces the map, its length and its kind together; the children and the
  // missing-value child remain the node's.
  const void* values = node->split_values;
  std::int32_t count = node->value_count;
  std::int32_t kind = node->split_kind;
  if (rule >= 0) {
    const SurrogateRule& r = node->surrogates[rule];
    values = r.values;
    count = r.value_count;
    kind = r.kind;
  }
  if (kind != SPLIT_NOMINAL) return nullptr;
  // Preset so that an unusable level or an absent map needs no branch of its own: with 3 map
  // entries, level 5 leaves the code at 254.
  std::uint8_t code = LEVEL_MAP_MISSING_CHILD;
  if (level >= 0 && level < count && values != nullptr) {
    code = static_cast<const std::uint8_t*>(values)[level];
  }
  if (code == LEVEL_MAP_NO_CHILD) return nullptr;
  const std::uint8_t child = code == LEVEL_MAP_MISSING_CHILD ? node->missing_child : code;
  // With 2 children, missing_child 1 and the map {0, 1, 254}, level 2 goes to child 1. A child
  // number not below child_count gives null instead of a read past the array.
  return child < node->child_count && node->children != nullptr ? node->children[child] : nullptr;
}

const TreeNode* missing_value_child(const TreeNode* node) {
  return node->missing_child < node->child_count && node->children != nullptr
             ? node->children[node->missing_child]
             : nullptr;
}

// The child of a present value of input i: through the node's own split
// (rule -1) or surrogate rule r.
const TreeNode* present_child(const ScoreRowLayout& layout, const TreeNode* node,
                              std::int32_t rule, std::int32_t input, const DataCell& cell) {
  if (layout.input_storage[static_cast<std::size_t>(input)] != 0) {
    return class_child(node, rule, cell.level);
  }
  return child_for_interval(node, number_of(cell), rule);
}

// A split node's child for the row: the split input's value when present;
// else the first surrogate rule whose input is present; else the
// missing-value child.
const TreeNode* child_for_row(const ScoreRowLayout& layout, const ScoreRowMap& map,
                              const DataCell* cells, const TreeNode* node) {
  const auto inputs = static_cast<std::int32_t>(map.inputs.size());
  const std::int32_t i = node->split_input;
  // The null ends the walk in route_row, and score_one_row then returns ST_NO_BRANCH.
  if (i < 0 || i >= inputs) return nullptr;
  const DataCell& cell = cells[map.inputs[static_cast<std::size_t>(i)]];
  // A present value decides alone: if its level leads to no child, the result is null and no
  // surrogate is tried.
  if (cell_is_missing(cell) == 0) return present_child(layout, node, -1, i, cell);
  for (std::int32_t r = 0; node->surrogates != nullptr && r < node->surrogate_count; ++r) {
    const std::int32_t j = node->surrogates[r].input;
    // A rule naming an input outside the map is passed over, so a later rule can still route the
    // row.
    if (j < 0 || j >= inputs) continue;
    const DataCell& other = cells[map.inputs[static_cast<std::size_t>(j)]];
    if (cell_is_missing(other) == 0) return present_child(layout, node, r, j, other);
  }
  return missing_value_child(node);
}

// Looks at every mapped input, including those that no split on the row's path would use.
bool any_input_absent(const ScoreRowMap& map, const DataCell* cells) {
  for (const std::int32_t c : map.inputs) {
    if (cell_is_missing(cells[c]) != 0) return true;
  }
  return false;
}

// ---- cells ----

// A copied value: a number as it is (missing when the row has none); a
// text blank-filled over its cell and filler, then the delivered bytes, at
// most the narrower of the two widths.
void write_value(const VariableNode& column, const DataCell& cell, std::uint8_t* row) {
  std::uint8_t* out = row + column.row_offset;
  const bool has_value = cell.value != nullptr && cell.missing == 0;
  if (column.data_type == COLUMN_TYPE_DOUBLE) {
    double value = kMissing;
    if (has_value) value = number_of(cell);
    std::memcpy(out, &value, sizeof value);
    return;
  }
  // Rounds the width up to whole 8-byte cells: 10 bytes give (10 + 7) / 8 * 8 = 16, so the filler
  // is blanked too.
  const std::uint64_t span = (column.width + kCellAlign - 1) / kCellAlign * kCellAlign;
  if (column.data_type == COLUMN_TYPE_CHAR16) {
    constexpr char16_t kBlank = u' ';
    for (std::uint64_t k = 0; k < span; k += sizeof kBlank) std::memcpy(out + k, &kBlank, sizeof kBlank);
  } else {
    std::memset(out, ' ', span);
  }
  if (!has_value) return;
  const std::uint64_t delivered = descriptor(cell)->width;
  // Both widths count bytes. A 12-byte column takes 12 bytes of a 20-byte value; from a 5-byte
  // value it takes 5 and keeps the blanks after them.
  std::memcpy(out, cell.value, std::min(column.width, delivered));
}

void write_missing(std::uint8_t* row, std::int32_t offset, std::int32_t count) {
  for (std::int32_t k = 0; k < count; ++k) put_number(row, offset + 8 * k, kMissing);
}

// The n shares of a leaf's count array: each count times 1 over their sum
// (all missing when the sum is not above 0); an interval target's mean
// (missing without weight). A leaf without the array gives missing cells.
void write_shares(const double* sums, std::int32_t n, bool class_target, std::uint8_t* row,
                  std::int32_t offset) {
  if (sums == nullptr) return write_missing(row, offset, class_target ? n : 1);
  if (!class_target) {
    put_number(row, offset, node_mean_variance(sums, 1, 4, nullptr, nullptr, kMissing, 1));
    return;
  }
  double total = 0.0;
  for (std::int32_t k = 0; k < n; ++k) total += sums[k];
  // Written as a negation so that a NaN sum also gives missing cells. Counts 30 and 10 give the
  // scale 0.025 and the shares 0.75 and 0.25.
  if (!(total > 0.0)) return write_missing(row, offset, n);
  const double scale = 1.0 / total;
  for (std::int32_t k = 0; k < n; ++k) put_number(row, offset + 8 * k, sums[k] * scale);
}

}  // namespace

GxStatus map_score_columns(const ScoreColumnKeys& keys, std::span<const DataCell> cells,
                           std::span<std::int32_t> inputs, std::span<std::int32_t> values,
                           std::int32_t* last) {
  // -1 means "no column yet"; both the matching and the completeness checks below rely on it.
  std::fill(inputs.begin(), inputs.end(), -1);
  std::fill(values.begin(), values.end(), -1);
  const std::size_t carried = keys.carried.size();
  // Slot 0 is the target, then come the carried variables, then the numbered ones: with 2 carried
  // variables the numbered start at slot 3.
  std::span<std::int32_t> numbered = values.subspan(1 + carried);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const VariableNode* v = descriptor(cells[c]);
    if (v == nullptr || v->type == kNotAVariable) continue;
    // The first entry without a column whose key is the column's.
    auto take = [&](std::span<const std::int32_t> wanted, std::span<std::int32_t> map) {
      for (std::size_t k = 0; k < wanted.size(); ++k) {
        // A filled entry is skipped, so a second column with the same key goes to the next entry
        // or list wanting it.
        if (map[k] < 0 && wanted[k] == v->index) {
          map[k] = static_cast<std::int32_t>(c);
          return true;
        }
      }
      return false;
    };
    // The short circuit sets the priority and gives a column to one list only. If target and input
    // share a key, the first such column serves the target and the second the input.
    if (!take(keys.numbered, numbered) && !take({&keys.target, 1}, values.first(1))) {
      take(keys.inputs, inputs);
    }
  }
  // Carried variables claim nothing: they may share a column with another entry or with each
  // other.
  for (std::size_t k = 0; k < carried; ++k) {
    for (std::size_t c = 0; c < cells.size() && values[1 + k] < 0; ++c) {
      const VariableNode* v = descriptor(cells[c]);
      if (v != nullptr && v->index == keys.carried[k]) values[1 + k] = static_cast<std::int32_t>(c);
    }
  }
  auto found = [](std::span<const std::int32_t> map) {
    return std::none_of(map.begin(), map.end(), [](std::int32_t c) { return c < 0; });
  };
  // Once these three checks pass, no entry is negative, so the type checks below can index the
  // cells. An empty list counts as found.
  if (!found(numbered)) return ST_NUMBERED_COLUMN_MISSING;
  if (!found(inputs) || !found(values.subspan(1, carried))) return ST_INPUT_COLUMN_MISSING;
  if (values[0] < 0) return ST_TARGET_COLUMN_MISSING;
  // Every mapped column is of a type its cells are read as.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint32_t type = descriptor(cells[static_cast<std::size_t>(inputs[i])])->data_type;
    // A class input may arrive in any known type, because routing reads its level code and not its
    // value.
    const bool interval = keys.input_storage[i] == 0;
    if (!known_type(type) || (interval && type != COLUMN_TYPE_DOUBLE)) return ST_DELIVERED_TYPE_UNFIT;
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::uint32_t type = descriptor(cells[static_cast<std::size_t>(values[k])])->data_type;
    // The types must be equal because write_value copies bytes in the output column's format and
    // converts nothing.
    if (!known_type(type) || type != keys.value_types[k]) return ST_DELIVERED_TYPE_UNFIT;
  }
  // Keeping the largest column lets score_one_row check a row's length with one comparison:
  // columns 4, 2, 0 and 7 need at least 8 cells.
  std::int32_t largest = -1;
  for (const std::int32_t c : inputs) largest = std::max(largest, c);
  for (const std::int32_t c : values) largest = std::max(largest, c);
  *last = largest;
  return GX_OK;
}

// The layout holds pointers and spans into the model, the tree and `columns`, so these must
// outlive it.
ScoreRowLayout score_row_layout(const ModelContext& model, const TreeNode* root,
                                std::span<const VariableNode* const> columns,
                                std::int32_t value_column_count, std::uint8_t with_validation,
                                std::uint8_t unrouted_when_absent) {
  ScoreRowLayout layout;
  layout.root = root;
  layout.input_storage = {model.input_storage, static_cast<std::size_t>(model.params.input_count)};
  const auto values = static_cast<std::size_t>(value_column_count);
  layout.value_columns = columns.first(values);
  layout.class_target = model.target_level_count >= 0 ? 1 : 0;
  layout.prediction_count = layout.class_target != 0 ? model.target_level_count : 1;
  // With 3 value columns, _Node_ is column 3, _Leaf_ 4 and the first P_ 5; with 3 target levels
  // the first V_ is 8. Only first offsets are kept, so the cells of each group must lie 8 bytes
  // apart.
  layout.node_offset = columns[values]->row_offset;
  layout.leaf_offset = columns[values + 1]->row_offset;
  layout.prediction_offset = columns[values + 2]->row_offset;
  if (with_validation != 0) {
    layout.validation_offset =
        columns[values + 2 + static_cast<std::size_t>(layout.prediction_count)]->row_offset;
  }
  layout.unrouted_when_absent = unrouted_when_absent;
  return layout;
}

// Stops at a leaf or at the first null child; a null root gives null as well.
const TreeNode* route_row(const ScoreRowLayout& layout, const ScoreRowMap& map,
                          const DataCell* cells) {
  const TreeNode* node = layout.root;
  while (node != nullptr && node->is_leaf == 0) node = child_for_row(layout, map, cells, node);
  return node;
}

GxStatus score_one_row(const ScoreRowLayout& layout, const ScoreRowMap& map,
                       std::span<const DataCell> cells, std::uint8_t* row) {
  if (map.last < 0 || static_cast<std::size_t>(map.last) >= cells.size()) {
    return ST_INPUT_COLUMN_MISSING;
  }
  const DataCell* cell = cells.data();
  // Copied before routing, so a row that is left unrouted still carries its target, carried and
  // numbered values.
  for (std::size_t k = 0; k < layout.value_columns.size(); ++k) {
    write_value(*layout.value_columns[k], cell[map.values[k]], row);
  }
  const std::int32_t n = layout.prediction_count;
  const bool validation = layout.validation_offset >= 0;
  // Such a row is a success, unlike one that a split sends to no child.
  if (layout.unrouted_when_absent != 0 && any_input_absent(map, cell)) {
    put_number(row, layout.node_offset, kMissing);
    put_number(row, layout.leaf_offset, kMissing);
    write_missing(row, layout.prediction_offset, n);
    if (validation) write_missing(row, layout.validation_offset, n);
    return GX_OK;
  }
  const TreeNode* leaf = route_row(layout, map, cell);
  if (leaf == nullptr) return ST_NO_BRANCH;
  put_number(row, layout.node_offset, static_cast<double>(leaf->node_number));
  put_number(row, layout.leaf_offset, static_cast<double>(leaf->leaf_number));
  const bool class_target = layout.class_target != 0;
  write_shares(leaf->train_sums, n, class_target, row, layout.prediction_offset);
  if (validation) write_shares(leaf->valid_sums, n, class_target, row, layout.validation_offset);
  return GX_OK;
}

}  // namespace gx
