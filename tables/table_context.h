// What the result-table operation hands the table builder for every table
// it does not write itself (the node tables and the table families of
// importance, leaf rules, paths, model keys, ROC points and confusion
// matrices): the record below, filled by the operation and only read by the
// writers, and the builder's entry.
#pragma once

#include <cstdint>

#include "platform/variable_node.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/sinks.h"
#include "tree/store.h"

namespace gx {

// Units of one entry of TableContext.criterion_texts, and the units of the
// blank-padded name at its start.
inline constexpr std::int32_t kCriterionTextUnits = 128;
inline constexpr std::int32_t kCriterionWidth = 32;

struct TableContext {
  Transcoder* transcoder;  // 8-bit level texts to UTF-16
  std::int32_t locale_id;  // handed to the name server
  std::int32_t reserved12;
  void* locale_context;    // catalogue texts and formatted numbers
  // One entry of kCriterionTextUnits units per tree of the model; the first
  // n (n the trees written) hold, in order, the criterion names of the
  // trees written, blank-padded to `criterion_width` units.
  const char16_t* criterion_texts;
  std::int32_t criterion_width;
  std::int32_t reserved36;
  // Tables 1 and 4: rows with a missing value, training rows used,
  // validation rows used, rows with a missing target. Null otherwise.
  const double* observation_summary;
  std::uint8_t first_level_kept;  // model level k is variable level k (1) or k + 1 (0)
  std::uint8_t sort_levels;       // the long node table sorts its level columns
  std::uint8_t missing_suffix;    // conditions may append their missing-value note
  std::uint8_t reserved51;
  std::int32_t text_option;       // handed to the name server
  std::int32_t path_mode;         // which rows the path table has
  std::int32_t value_decimals;    // per-level values in the level text columns
  std::int32_t condition_decimals;  // numbers of conditions
  std::int32_t count_decimals;    // weights in the count text column
  // Tables 25 and 27: the confusion matrix cross-validation stored with the
  // model (L x L, predicted level p and actual level a at p x L + a). Null
  // otherwise.
  const double* stored_confusion;
};

// Writes table `table_id` of the trees (any node of each serves as its
// handle) through the sink. tree_inputs: per tree written its input when the
// model grew one tree per input, else null; group_choice: per input its
// chosen tree, with group_count the number of inputs (0 without groups).
GxStatus write_output_table(TreeNode* const* trees, const std::int32_t* tree_inputs,
                            std::int32_t tree_count, const std::int32_t* group_choice,
                            std::int32_t group_count, VariableNode* const* input_nodes,
                            std::int32_t input_count, const VariableNode* target,
                            std::int32_t table_id, const ResultSink* sink,
                            const TableContext* context);

}  // namespace gx
