// The writers of the tables that walk a model's trees (node, importance,
// leaf-rule, path, model-key, ROC and confusion tables) and what they share:
// the call the table builder received, its first tree's pool and shape, and
// the small row helpers every one of them uses.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frame/util/missing.h"
#include "platform/kernel.h"
#include "platform/sinks.h"
#include "platform/variable_node.h"
#include "tables/table_context.h"
#include "tables/table_layout.h"
#include "tree/store.h"

namespace gx {

// One call of the table builder: the trees written (any node of each is its
// handle), their inputs when the model grows one tree per input, the
// model's inputs and target, the table id, the head of the chain and the
// context the driver filled.
struct TableCall {
  std::span<TreeNode* const> trees;
  const std::int32_t* tree_inputs;  // per tree its own input, or null
  std::span<VariableNode* const> inputs;
  const VariableNode* target;
  std::int32_t table_id;
  const ResultSink* sink;
  const TableContext* context;

  // The first tree decides a table's shape and lends its pool.
  const TreeHeader& first() const { return *trees[0]->tree; }
  TreeNode* first_root() const { return trees[0]->tree->root; }
  MemoryPool* pool() const { return trees[0]->tree->pool; }
  bool interval_target() const { return first().target_kind == TARGET_KIND_INTERVAL; }
  // L: the target levels of a class target, 1 for an interval target.
  std::int32_t level_count() const {
    return interval_target() ? 1 : (first().cells > 0 ? first().cells : 0);
  }
  // The tree's criterion name, `criterion_width` units.
  std::u16string_view criterion(std::int32_t position) const;
  // The input by index, or null outside the inputs.
  const VariableNode* input(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= inputs.size()) return nullptr;
    return inputs[static_cast<std::size_t>(index)];
  }
  // Model level k as a level of the target variable.
  std::int32_t variable_level(std::int32_t k) const {
    return k + (context->first_level_kept != 0 ? 0 : 1);
  }
};

// A catalogue status that does not end a table: success, or a text cut to
// fit its buffer.
inline bool text_ok(GxStatus status) { return status == GX_OK || status == GX_TEXT_CUT; }

// Names a column and labels it with the catalogue text of `label` (0: no
// label); the catalogue's status when it fails.
GxStatus name_column(TableLayout& layout, std::int32_t k, std::u16string_view name,
                     GxStatus label, void* locale_context);

// Describes column k: a number (width 0) or a UTF-16 text of `width`
// bytes, named and labelled as name_column does.
GxStatus describe_column(TableLayout& layout, std::int32_t k, std::u16string_view name,
                         GxStatus label, std::int64_t width, void* locale_context);

// Replaces the last three units before `end` (at most the text's start)
// with "...": the mark of a text cut to its cell.
void mark_cut(char16_t* text, std::int64_t end);

// ---- importance ----

// One candidate row of the importance table (id 4).
struct ImportanceRow {
  std::int32_t tree;   // position in the selection
  std::int32_t input;  // input index
  double validation;   // 0 without validation sums
  double training;
  double split_count;
  const char16_t* name;
  std::int32_t name_length;
};

// The order of the importance table: validation, training importance and
// split count, each larger first (a difference that is not a number ties);
// then the names unit by unit, and where one begins the other, the longer
// first. -1, 0 or 1.
std::int32_t compare_importance_rows(const ImportanceRow& a, const ImportanceRow& b);

// ---- the capture stage of the merged confusion tables ----

// Turns the one-partition tables written into it into one table for the
// downstream sink: the first define defines it with three more columns
// (Partition, Control, LevelMisclassRate), every row gains their cells, and
// every close only marks a partition boundary.
struct MergedTableState {
  const ResultSink* downstream;
  MemoryPool* pool;
  void* locale_context;
  std::int32_t table_id;  // 25 or 27
  std::int32_t merged_row_size;
  std::uint8_t* row;
  std::int32_t incoming_row_size;
  std::uint8_t boundary;  // a partition was closed; the next row shows it
  std::uint8_t defined;
  std::uint8_t reserved[2];
  GxStatus first_partition_text;  // the training text, or 0
  std::int32_t* offsets;          // merged offsets
  VariableNode** columns;         // copies of the incoming descriptions
  const VariableNode** pointers;  // incoming copies, then the three new ones
  VariableNode* added;            // the three new descriptions
  char16_t* added_texts;          // their names and labels
  std::int32_t* column_ids;       // copy with 0 for the new columns, or null
  std::int32_t merged_count;
  std::int32_t incoming_count;
  std::int32_t row_counter;
  std::int32_t reserved2;
};

GxStatus merged_table_define(std::int32_t column_count, const VariableNode* const* columns,
                             const std::int32_t* column_ids, std::int32_t table_id,
                             void* context, const KvpPair* pairs, std::int32_t pair_count);
GxStatus merged_table_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                            std::int32_t row_count, std::int32_t table_id, void* context);
GxStatus merged_table_close(std::int32_t table_id, void* context);
// A zero-filled state from the pool in front of `downstream`, and the sink
// record that names it; null when the pool fails.
MergedTableState* make_merged_table_state(ResultSink* sink, MemoryPool* pool,
                                          const ResultSink* downstream, void* locale_context,
                                          std::int32_t table_id);
// Frees the state and everything it holds, and clears the reference.
void release_merged_table_state(MergedTableState** state);

// ---- rows of the leaf-rule and key/value tables ----

struct LeafRuleContext;
struct KeyValueRuleContext;

// A leaf's rows of the leaf-rule table: 0 to go on, 1 when a write failed
// (its status is in the context). The leaf callback of the table's walk.
std::int32_t write_leaf_rule_rows(TreeNode* leaf, void* leaf_rule_context);
// A leaf's prediction and path facts of the key/value table: 0, or 1 when
// a write failed (its status is in the context).
std::int32_t write_node_rule_rows(TreeNode* leaf, void* key_value_rule_context);
// Seven rows per variable (name, role, level, type and format) with the
// sequence numbers -(s + 1) counted on from *sequence; an input whose usage
// is 0 or less is skipped. The first failing write's status.
GxStatus write_variable_dictionary_rows(const VariableNode* const* variables, std::int32_t count,
                                        std::int32_t* sequence, std::int32_t role,
                                        TableLayout& layout, const ResultSink* sink,
                                        const std::int32_t* usage);

// ---- rows of the path table ----

// What the path rows need of the table with each node: the shape, the
// tree's position, the path stack, whether the tree's first path is still
// to come, and the status of a failure.
struct PathRowContext;
// The rows of the path that ends at the node: 0, or 1 with the failure
// status in the context.
std::int32_t write_path_rows(TreeNode* node, void* path_row_context);

// ---- the writers ----

GxStatus write_node_table(const TableCall& call);
GxStatus write_importance_table(const TableCall& call);
GxStatus write_importance_table_transposed(const TableCall& call);
GxStatus write_confusion_table(const TableCall& call, std::int32_t pass_id,
                               const ResultSink* sink);
GxStatus write_merged_confusion_table(const TableCall& call);
GxStatus write_leaf_rule_table(const TableCall& call);
GxStatus write_path_table(const TableCall& call);
GxStatus write_model_key_table(const TableCall& call);
GxStatus write_roc_table(const TableCall& call);

}  // namespace gx
