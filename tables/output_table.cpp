// The table builder: numbers the trees written, then hands the call to the
// writer of its table id; every id no other writer claims is a node table.
#include <algorithm>

#include "tables/status_ids.h"
#include "tables/table_context.h"
#include "tables/tree_tables.h"
#include "tree/walk.h"

namespace gx {

// Slots lie kCriterionTextUnits apart whatever the width, so position p starts at p *
// kCriterionTextUnits and only the returned length follows the clamped width. The view points into
// the context's buffer and is valid no longer than that buffer. A null buffer or a negative
// position gives an empty view; the upper end of position is left to the caller.
std::u16string_view TableCall::criterion(std::int32_t position) const {
  if (context->criterion_texts == nullptr || position < 0) return {};
  const std::int32_t width = std::clamp(context->criterion_width, 0, kCriterionTextUnits);
  return {context->criterion_texts + static_cast<std::int64_t>(position) * kCriterionTextUnits,
          static_cast<std::size_t>(width)};
}

// The status of the label message goes through text_ok, and whatever that accepts becomes GX_OK,
// so callers need only compare with GX_OK. A label of 0 leaves the column with its name alone.
GxStatus name_column(TableLayout& layout, std::int32_t k, std::u16string_view name,
                     GxStatus label, void* locale_context) {
  layout.append_name(k, name);
  if (label == 0) return GX_OK;
  const GxStatus status = layout.append_label_message(k, locale_context, label);
  return text_ok(status) ? GX_OK : status;
}

// A width of 0 is the mark for a number column, so a text column must come with a width other than
// 0.
GxStatus describe_column(TableLayout& layout, std::int32_t k, std::u16string_view name,
                         GxStatus label, std::int64_t width, void* locale_context) {
  if (width == 0) {
    layout.set_number_column(k);
  } else {
    layout.set_text_column(k, width);
  }
  return name_column(layout, k, name, label, locale_context);
}

// Overwrites the last three units before end and keeps the length: with end 64, units 61 to 63
// become dots; with end 2 the start is held at 0 and two dots are written.
void mark_cut(char16_t* text, std::int64_t end) {
  for (std::int64_t i = std::max<std::int64_t>(end - 3, 0); i < end; ++i) text[i] = u'.';
}

GxStatus write_output_table(TreeNode* const* trees, const std::int32_t* tree_inputs,
                            std::int32_t tree_count, const std::int32_t* /*group_choice*/,
                            std::int32_t /*group_count*/, VariableNode* const* input_nodes,
                            std::int32_t input_count, const VariableNode* target,
                            std::int32_t table_id, const ResultSink* sink,
                            const TableContext* context) {
  // Every table takes its shape and its memory from the first tree.
  if (trees == nullptr || tree_count < 1 || sink == nullptr || context == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  // The whole list is checked before the first tree is numbered, so a null entry late in the list
  // leaves the node numbers untouched.
  for (std::int32_t k = 0; k < tree_count; ++k) {
    if (trees[k] == nullptr || trees[k]->tree == nullptr || trees[k]->tree->root == nullptr) {
      return GX_NULL_ARGUMENT;
    }
  }
  // Table writers print node_number, so the numbering has to come before the switch.
  for (std::int32_t k = 0; k < tree_count; ++k) {
    if (const GxStatus s = number_tree_nodes(trees[k]); s != GX_OK) return s;
  }
  const TableCall call{
      {trees, static_cast<std::size_t>(tree_count)},
      tree_inputs,
      {input_nodes, input_nodes == nullptr ? 0u : static_cast<std::size_t>(std::max(input_count, 0))},
      target,
      table_id,
      sink,
      context};
  switch (table_id) {
    case TABLE_IMPORTANCE_BY_KIND:
      return write_importance_table_transposed(call);
    case TABLE_IMPORTANCE:
      return write_importance_table(call);
    case TABLE_LEAF_RULES:
    case TABLE_LEAF_RULES_ALT:
      return write_leaf_rule_table(call);
    case TABLE_PATHS:
      return write_path_table(call);
    case TABLE_MODEL_KEYS:
      return write_model_key_table(call);
    case TABLE_ROC:
      return write_roc_table(call);
    case TABLE_CONFUSION_TRAIN:
    case TABLE_CONFUSION_VALID:
    case TABLE_CONFUSION_TEST:
      return write_confusion_table(call, table_id, sink);
    case TABLE_CONFUSION_MERGED:
    case TABLE_CONFUSION_STORED:
      return write_merged_confusion_table(call);
    default:
      return write_node_table(call);
  }
}

}  // namespace gx
