// The generate-code operation: one model written out as text through the
// caller's CodeWriter, as node rules, an IF/THEN/ELSE outline or scoring
// code (platform/sinks.h: CodeKind).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codegen/node_rules.h"
#include "codegen/number_texts.h"
#include "platform/variable_node.h"
#include "frame/engine_instance.h"
#include "platform/engine.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/sinks.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {

struct ModelContext;

// What generate_model_code writes and with what.
struct CodeRequest {
  std::span<TreeHeader* const> trees;       // the trees to write
  std::span<const std::int32_t> tree_inputs;  // per tree its input (one tree per input), or empty
  // Per group its chosen tree, or empty; with group_count the model's input
  // count when one tree per input was grown, else 0.
  std::span<const std::int32_t> chosen_per_group;
  std::int32_t group_count = 0;
  std::span<VariableNode* const> inputs;  // the model's inputs by input index
  const VariableNode* target = nullptr;
  std::int32_t code_kind = CODE_NODE_RULES;
  LeafHook leaf_hook = nullptr;  // node rules: after each leaf's prediction lines
  ModelContext* model = nullptr;
  CodeWriter writer = nullptr;
  void* writer_data = nullptr;
  Transcoder* transcoder = nullptr;
  std::int32_t locale_id = 0;
  Journal* locale = nullptr;  // catalogue texts and formatted numbers; refusals are posted here
  // The instance's locale context: the owner of the catalogue messages that
  // labels are made from (null: the kernel's own).
  void* message_context = nullptr;
  std::uint8_t first_level_kept = 1;
  // Read only by scoring code.
  std::u16string_view group_prefix;
  std::int32_t text_option = 0;
  std::uint8_t normalize = 0;
  // The level texts of the inputs and the target, made by
  // generate_model_code; null: each writer makes its level texts itself.
  const LevelTexts* level_texts = nullptr;
  // Number texts kept for the call; null: each is asked of the host.
  NumberTexts* number_texts = nullptr;
};

// Numbers every tree breadth-first (the node table shows the same numbers)
// unless it writes the outline, which shows none, then writes by kind: node rules of every tree (with a four-line "TREE j"
// banner before each when there are several trees and they are not the
// trees of a single input), the outline of the first tree, or scoring code
// (every other kind). 0, ST_NO_TREES (no trees, or none first), the
// numbering's GX_OUT_OF_MEMORY, or the first failure of the text.
GxStatus generate_model_code(const CodeRequest& request);

// The local operation of command code 6: the model's chosen tree (every tree
// when one tree per input was grown) written through the writer, timed as a
// phase of the instance's log. ST_MODEL_NOT_FOUND (and no phase) for an
// unknown model id, GX_NULL_ARGUMENT without a writer, the result of
// generate_model_code, or GX_OUT_OF_MEMORY when the log cannot take the
// phase after the text.
GxStatus generate_code(EngineMethods* handle, std::int32_t model_id, std::int32_t code_kind,
                       CodeWriter writer, void* writer_data);

// walk_tree from the tree's current root; 0 for a tree without one.
std::int32_t walk_tree_from_root(TreeHeader* tree, const TreeVisitor* visitor,
                                 std::uint8_t order);

}  // namespace gx
