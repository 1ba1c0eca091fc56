// Node rules: one block of text per leaf, with the condition of every edge
// of its path and its prediction.
//
//   *------------------------------------------------------------*
//   NODE = 6
//   *------------------------------------------------------------*
//   (Color IS ONE OF red, blue)
//   AND (Age < 30)
//       PREDICTED VALUE IS yes
//       PREDICTED yes = 0.75( 15/20)
//       PREDICTED no = 0.25( 5/20)
//
// The conditions run from the leaf up to the root. Every line but a
// condition goes out whole in mode 0; a condition line goes in the pieces of
// the condition text, its end (often empty) last in mode 1.
#pragma once

#include <cstdint>
#include <span>

#include "codegen/edge_pieces.h"
#include "codegen/level_texts.h"
#include "codegen/number_texts.h"
#include "platform/variable_node.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/sinks.h"
#include "tree/store.h"

namespace gx {

struct ModelContext;

// Called after a leaf's prediction lines with the leaf, the code kind, the
// writer, the model and a line buffer (capacity kLeafHookUnits) that holds
// "    PREDICTED " (its length given); its result becomes the leaf's status.
using LeafHook = GxStatus (*)(TreeNode* leaf, std::int32_t code_kind, CodeWriter writer,
                              void* writer_data, ModelContext* model, char16_t* buffer,
                              std::int64_t length);
inline constexpr std::int64_t kLeafHookUnits = 512;

// What the node rules of one tree read; zero-filled, then set.
struct NodeRulesContext {
  std::span<VariableNode* const> inputs;
  const VariableNode* target;
  std::int32_t code_kind;  // CODE_NODE_RULES
  LeafHook leaf_hook;      // null: none
  ModelContext* model;
  CodeWriter writer;
  void* writer_data;
  Transcoder* transcoder;
  std::uint8_t first_level_kept;  // 0: model level k is the target's level k + 1
  GxStatus status;                // the first failure of a leaf, 0 while none
  Journal* locale;                // catalogue texts and formatted numbers
  const LevelTexts* level_texts;  // of the inputs and the target; null: none made
  // The kept condition pieces of the tree's edges, by the number of the
  // node an edge leads to; null: every condition is made where it is listed.
  EdgePieces* edges;
  NumberTexts* number_texts;  // null: every number text is asked of the host
};

// Writes the block of one leaf. 0 to go on, 1 to stop, the failure then in
// `context->status`: the writer's result, TEXT_BUFFER_FULL (a banner or
// prediction line over 4096 units: not handed over), ST_NO_LEVEL_TEXTS
// (a class target without level texts, after the leaf's banner, conditions
// and "PREDICTED VALUE IS" line), or a condition's failure.
std::int32_t write_node_rules(TreeNode* leaf, NodeRulesContext* context);

}  // namespace gx
