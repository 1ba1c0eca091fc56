/*
 * Turns a grown model into text. generate_code looks up the model, gathers its trees, inputs and
 * settings into a CodeRequest and times the work as a phase. generate_model_code numbers the nodes
 * where the kind shows them, makes the level and number texts that the writers share, and picks
 * the writer by code kind; for node rules write_model_rules visits the leaves tree by tree. The
 * shared texts are locals of generate_model_code, so they last just as long as the writing.
 */
#include "codegen/generate.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "codegen/code_line.h"
#include "codegen/outline.h"
#include "codegen/scoring_code.h"
#include "codegen/status_ids.h"
#include "data/model.h"
#include "data/status_ids.h"
#include "frame/phase_log.h"
#include "frame/status_ids.h"

namespace gx {
namespace {

using namespace std::string_view_literals;

constexpr std::u16string_view kTreeRule =
    u"*////////////////////////////////////////////////////////////////"sv;
static_assert(kTreeRule.size() == 65);

// " ", the rule, "TREE j", the rule.
GxStatus write_tree_banner(std::int32_t index, const CodeRequest& r) {
  char16_t buffer[CODE_LINE_MAX];
  CodeLine line(buffer, CODE_LINE_MAX);
  GxStatus s = line.text(u" "sv).send(r.writer, r.writer_data, WRITE_TEXT);
  if (s == GX_OK) s = line.text(kTreeRule).send(r.writer, r.writer_data, WRITE_TEXT);
  if (s == GX_OK) {
    s = line.text(u"TREE "sv).integer(index).send(r.writer, r.writer_data, WRITE_TEXT);
  }
  if (s == GX_OK) s = line.text(kTreeRule).send(r.writer, r.writer_data, WRITE_TEXT);
  return s;
}

// The leaves of every tree in the order their records were made (so the
// node numbers need not rise from block to block).
GxStatus write_model_rules(const CodeRequest& r) {
  // Two trees without chosen_per_group get banners; two trees with it filled and a group_count of
  // 1 get none.
  const bool banners =
      r.trees.size() > 1 && (r.chosen_per_group.empty() || r.group_count > 1);
  for (std::size_t j = 0; j < r.trees.size(); ++j) {
    TreeHeader* tree = r.trees[j];
    // A skipped tree keeps its place in the count: with the second of three trees empty, the
    // banners read TREE 0 and TREE 2.
    if (tree == nullptr || tree->root == nullptr) continue;
    if (banners) {
      if (const GxStatus s = write_tree_banner(static_cast<std::int32_t>(j), r); s != GX_OK) {
        return s;
      }
    }
    NodeRulesContext context{};
    context.inputs = r.inputs;
    context.target = r.target;
    context.code_kind = CODE_NODE_RULES;
    context.leaf_hook = r.leaf_hook;
    context.model = r.model;
    context.writer = r.writer;
    context.writer_data = r.writer_data;
    context.transcoder = r.transcoder;
    context.first_level_kept = r.first_level_kept;
    context.locale = r.locale;
    context.level_texts = r.level_texts;
    context.number_texts = r.number_texts;
    // Every node is numbered below the count of nodes in use.
    EdgePieces edges(tree->pool, static_cast<std::int64_t>(tree->leaves_in_use) +
                                     static_cast<std::int64_t>(tree->splits_in_use));
    // The store serves this tree alone: its slots are sized by this tree's node count, and its
    // blocks return to the pool when the loop pass ends.
    context.edges = &edges;
    for_each_leaf(tree->root, &context, [](TreeNode* leaf, void* data) {
      return write_node_rules(leaf, static_cast<NodeRulesContext*>(data));
    });
    if (context.status != GX_OK) return context.status;
  }
  return GX_OK;
}

// The leaf hook that generate_code passes: it writes nothing after a leaf and reports success, so
// the rules go on.
GxStatus no_leaf_hook(TreeNode*, std::int32_t, CodeWriter, void*, ModelContext*, char16_t*,
                      std::int64_t) {
  return GX_OK;
}

// A null array or a negative count gives an empty span, so callers can pass the model's fields
// unchecked.
template <typename T>
std::span<T> model_array(T* data, std::int32_t count) {
  return data == nullptr ? std::span<T>{} : std::span<T>(data, static_cast<std::size_t>(std::max(count, 0)));
}

}  // namespace

GxStatus generate_model_code(const CodeRequest& request) {
  // The first tree must exist even when others do, since its pool holds the shared texts and the
  // outline is written from its root.
  if (request.trees.empty() || request.trees[0] == nullptr || request.trees[0]->root == nullptr) {
    return ST_NO_TREES;
  }
  // The outline shows no node numbers; the other kinds do.
  for (TreeHeader* tree : request.trees) {
    if (request.code_kind == CODE_IF_THEN_ELSE || tree == nullptr || tree->root == nullptr) continue;
    if (const GxStatus s = number_tree_nodes(tree->root); s != GX_OK) return s;
  }
  // Every level text once for the whole call, however many rules list it.
  LevelTexts level_texts;
  if (const GxStatus s = level_texts.make(request.trees[0]->pool, request.inputs, request.target,
                                          request.transcoder);
      s != GX_OK) {
    return s;
  }
  NumberTexts number_texts;
  number_texts.make(request.trees[0]->pool);
  CodeRequest r = request;
  r.level_texts = &level_texts;
  r.number_texts = &number_texts;
  switch (r.code_kind) {
    case CODE_NODE_RULES:
      return write_model_rules(r);
    case CODE_IF_THEN_ELSE:
      return write_if_then_else_text(
          r.trees[0]->root, r.inputs, r.target, r.writer, r.writer_data, r.transcoder,
          r.first_level_kept, r.level_texts,
          // One flag per input of the model (input_count), as the inputs.
          r.model != nullptr && r.model->input_has_missing != nullptr
              ? std::span<const std::uint8_t>(r.model->input_has_missing, r.inputs.size())
              : std::span<const std::uint8_t>{});
    default:
      return write_scoring_code(r);
  }
}

GxStatus generate_code(EngineMethods* handle, std::int32_t model_id, std::int32_t code_kind,
                       CodeWriter writer, void* writer_data) {
  EngineInstance* instance = handle->instance;
  ModelContext* model = find_model(instance, model_id);
  // Both refusals come before the phase is opened, so neither is timed; an unknown model is
  // reported ahead of a missing writer.
  if (model == nullptr) return ST_MODEL_NOT_FOUND;
  if (writer == nullptr) return GX_NULL_ARGUMENT;
  log_phase_time(instance, PHASE_GENERATE_CODE);  // an untimed phase is no failure

  CodeRequest request;
  const auto all_trees = model_array(model->trees, model->tree_count);
  const std::int32_t input_count = model->params.input_count;
  // With one tree per input every tree goes out, else only the chosen one: chosen_tree 2 of 5
  // gives a span of one, whose index 0 is that tree. A choice out of range leaves the span empty,
  // and generate_model_code answers ST_NO_TREES.
  if (model->tree_input != nullptr) {
    request.trees = all_trees;
    request.tree_inputs = model_array<const std::int32_t>(model->tree_input, model->tree_count);
    request.chosen_per_group = model_array<const std::int32_t>(model->group_choice, input_count);
    request.group_count = input_count;
  } else if (model->chosen_tree >= 0 &&
             static_cast<std::size_t>(model->chosen_tree) < all_trees.size()) {
    request.trees = all_trees.subspan(static_cast<std::size_t>(model->chosen_tree), 1);
  }
  request.inputs = model_array<VariableNode* const>(model->input_nodes, input_count);
  request.target = model->target_node;
  request.code_kind = code_kind;
  request.leaf_hook = no_leaf_hook;
  request.model = model;
  request.writer = writer;
  request.writer_data = writer_data;
  request.transcoder = instance->locale;
  request.locale_id = instance->locale_id;
  request.locale = instance->journal;
  request.message_context =
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(instance->locale_context));
  request.first_level_kept = model->first_level_kept;
  request.text_option = instance->params.text_option;
  request.normalize = static_cast<std::uint8_t>(instance_option_bit(instance, 3));
  const GxStatus status = generate_model_code(request);

  // Logged whether or not the text succeeded. Running out of memory here replaces only a GX_OK, so
  // a failure of the text is the one returned.
  const GxStatus idle = log_phase_time(instance, PHASE_IDLE);
  return status == GX_OK && idle == GX_OUT_OF_MEMORY ? GX_OUT_OF_MEMORY : status;
}

// A null tree counts as one without a root, so walk_tree is not called with a null node.
std::int32_t walk_tree_from_root(TreeHeader* tree, const TreeVisitor* visitor,
                                 std::uint8_t order) {
  return tree == nullptr || tree->root == nullptr ? 0 : walk_tree(tree->root, visitor, order);
}

}  // namespace gx
