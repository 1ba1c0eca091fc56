// Scoring code: a model written as a program in the kernel's language that,
// run on one observation at a time, routes it to a leaf of the model's tree
// as the engine does and sets the model's new variables.
//
// Single-tree mode (the model's trees use all inputs) writes the chosen
// tree and sets _Node_, _Leaf_, one P_ variable per target level (one for an
// interval target) and, when the tree has validation counts, one V_
// variable per level. Group mode (one tree per input) writes every group's
// chosen tree and sets one GRP_ variable per group: the number of the leaf
// the observation reaches, counted from 1.
//
// The program has four sections: labels of the new variables, temporary
// variables that hold the formatted value of every class input used
// ("_RT_{input}_{width}", compared against the level texts), the node
// assignment (nested IF ... THEN DO; ... END; blocks, the missing-value
// child last as ELSE DO;) and a trailer. An input whose name is not an
// identifier, or is a word that joins the terms of a condition (NOT, AND,
// OR, IN), is named by a name literal: the name in quotes, quotes inside
// doubled, then n ('Wr.Hnd'n, 'not'n). Every name, level text and cut point of the
// trees is checked before the first piece goes out: a name with a control
// character, a level text with one, or a missing cut refuses the program.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codegen/default_format.h"
#include "codegen/generate.h"

namespace gx {

// What the four emitters of the node-assignment walk share.
struct ScoringCodeState {
  std::span<VariableNode* const> inputs;  // by input index
  const VariableNode* target = nullptr;
  std::int32_t code_kind = CODE_SCORING;
  ModelContext* model = nullptr;
  CodeWriter writer = nullptr;
  void* writer_data = nullptr;
  Transcoder* transcoder = nullptr;
  // Per input the name of its formatted-value variable (null data: none).
  std::span<const std::u16string_view> formatted_names;
  // Per input the variable as the program names it: its name, or the name
  // literal ('Wr.Hnd'n) of a name that is no identifier.
  std::span<const std::u16string_view> code_names;
  // The P_ (group mode: GRP_) names, then the V_ names (empty: none made).
  std::span<const std::u16string_view> first_names;
  std::span<const std::u16string_view> validation_names;
  std::int32_t first_count = 0;
  char16_t* indentation = nullptr;  // blanks
  std::int32_t indentation_capacity = 0;
  std::int32_t indentation_length = 0;
  GxStatus status = GX_OK;  // why an emitter stopped the walk
  char16_t* line = nullptr;
  std::int64_t line_capacity = 0;  // 128 with the normalisation option, else 4096
  std::int32_t group = 0;
  std::span<const std::int32_t> tree_inputs;
  Journal* locale = nullptr;
  const LevelTexts* level_texts = nullptr;  // of the inputs; null: none made
  NumberTexts* number_texts = nullptr;      // null: every number text is asked of the host
};

// Writes the program. 0; ST_TREE_INDEX_RANGE (a group's chosen tree, or its
// input, outside the model); GX_OUT_OF_MEMORY; ST_NO_LEVEL_TEXTS;
// ST_NO_NAME_SERVER; ST_NO_NAMING_JOB; ST_OUTPUT_NAME_REFUSED;
// ST_GROUP_NAME_REFUSED; ST_CODE_NAME_UNUSABLE, ST_CODE_LEVEL_CONTROL or
// ST_CODE_CUT_MISSING (posted to the request's journal with the variable's
// name; nothing written); TEXT_BUFFER_FULL; the writer's result; the
// condition writer's status. The naming job and the name server are
// released and every table goes back to the tree pool on every path.
GxStatus write_scoring_code(const CodeRequest& request);

// The emitters, installed in the walk's TreeVisitor with the state as the
// data of all four. Each returns 0 to go on and 1 to stop, leaving the
// status in the state; without a node they return their own status.
std::int32_t emit_branch_visitor(TreeNode* node, std::int32_t child, void* state);
std::int32_t emit_branch_switch(TreeNode* node, std::int32_t child, void* state);
std::int32_t emit_end_block(TreeNode* node, void* state);
std::int32_t emit_leaf_assignments(TreeNode* leaf, void* state);
std::int32_t emit_id_assignment(TreeNode* leaf, void* state);

// One IF line: `indentation` blanks, "ELSE " when asked, "IF ", the
// condition of the edge into the child, " THEN DO;". When the condition
// leaves too little room for " THEN DO;", what the line holds goes out
// first (mode 2) and " THEN DO;" follows alone; TEXT_BUFFER_FULL only for a
// line capacity below its 9 units.
GxStatus emit_else_if_then_do(const TreeNode* node, std::int32_t child, ScoringCodeState& state,
                              std::int32_t indentation, bool with_else);

}  // namespace gx
