#include "codegen/node_rules.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "codegen/code_line.h"
#include "codegen/condition.h"
#include "codegen/status_ids.h"
#include "codegen/variable_text.h"
#include "frame/util/missing.h"
#include "tree/impurity.h"

namespace gx {
namespace {

using namespace std::string_view_literals;

constexpr std::u16string_view kRule =
    u"*------------------------------------------------------------*"sv;
static_assert(kRule.size() == 62);
constexpr std::u16string_view kPredicted = u"    PREDICTED "sv;

// A target level's readable text: from the call's table when it has it.
CodeLine& target_level(CodeLine& line, const NodeRulesContext& c, std::int32_t level) {
  if (c.level_texts != nullptr) {
    const std::u16string_view made =
        c.level_texts->readable(static_cast<std::int32_t>(c.inputs.size()), level);
    if (made.data() != nullptr) return line.text(made);
  }
  return line.readable_level(c.target, level, c.transcoder);
}

ConditionRequest condition_request(NodeRulesContext& c, CodeLine& line) {
  ConditionRequest request;
  request.style = CONDITION_RULES;
  request.table_id = ~CODE_NODE_RULES;
  request.inputs = c.inputs;
  request.transcoder = c.transcoder;
  request.locale = c.locale;
  request.writer = c.writer;
  request.writer_data = c.writer_data;
  request.buffer = line.buffer();
  request.position = line.position();
  request.capacity = line.capacity();
  request.truncated = line.truncated();
  request.write_variable = 1;
  request.number_width = 8;
  request.level_texts = c.level_texts;
  return request;
}

// The kept pieces of the edge into `node` after its opening piece, made
// the first time they are asked for; a view without data when the edge is
// not kept (its condition is then written anew).
std::u16string_view kept_edge(const TreeNode* node, NodeRulesContext& c) {
  bool refused = false;
  const std::u16string_view kept = c.edges->kept(node, node->node_number, &refused);
  if (kept.data() != nullptr || refused) return kept;
  char16_t buffer[CODE_LINE_MAX];
  CodeLine line(buffer, CODE_LINE_MAX);
  ConditionRequest request = condition_request(c, line);
  request.writer = EdgePieces::recorder();
  request.writer_data = c.edges->recorder_data();
  c.edges->begin(node, node->node_number, 1);  // the opening piece is the leaf's own
  const GxStatus s = write_path_condition(node->parent, node->child_index, request);
  return c.edges->finish(s == GX_OK, line.view(), WRITE_NAME);
}

// The conditions of the leaf's path, from the edge into the leaf up to the
// edge out of the root, one line each: "" or "AND " ahead of the condition
// (mode 3), the condition's pieces, the line's end (mode 1). The edge into
// the leaf is listed once; an edge higher up, once per leaf below it, from
// its kept pieces.
GxStatus write_path(const TreeNode* leaf, NodeRulesContext& c, CodeLine& line) {
  std::int32_t edge = 0;
  for (const TreeNode* node = leaf; node->parent != nullptr; node = node->parent, ++edge) {
    const std::u16string_view opening = edge > 0 ? u"AND "sv : u""sv;
    if (c.edges != nullptr && node->is_leaf == 0) {
      const std::u16string_view kept = kept_edge(node, c);
      if (kept.data() != nullptr) {
        GxStatus s = static_cast<GxStatus>(c.writer(opening.data(),
                                                    static_cast<std::int32_t>(opening.size()),
                                                    c.writer_data, WRITE_CONDITION_START));
        if (s == GX_OK) s = EdgePieces::replay(kept, c.writer, c.writer_data);
        if (s != GX_OK) return s;
        continue;
      }
    }
    line.clear();
    line.text(opening);
    if (const GxStatus s =
            write_path_condition(node->parent, node->child_index, condition_request(c, line));
        s != GX_OK) {
      return s;
    }
    if (const GxStatus s = line.send(c.writer, c.writer_data, WRITE_NAME); s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

// Interval target: the mean, the weight and the variance of the leaf's
// training rows.
GxStatus write_interval_prediction(const TreeNode* leaf, std::int32_t cells,
                                   NodeRulesContext& c, CodeLine& line) {
  double weight = 0.0;
  double variance = kMissing;
  const double mean =
      node_mean_variance(leaf->train_sums, 1, cells, &weight, &variance, kMissing, 1);
  line.clear();
  GxStatus s = line.text(u"    PREDICTED VALUE IS "sv)
                   .full(mean, c.number_texts)
                   .send(c.writer, c.writer_data, WRITE_TEXT);
  if (s == GX_OK) {
    s = line.text(u"    Weight = "sv).number(weight, 6, c.number_texts).send(c.writer, c.writer_data, WRITE_TEXT);
  }
  if (s == GX_OK) {
    s = line.text(u"    Variance = "sv)
            .number(variance, 6, c.number_texts)
            .send(c.writer, c.writer_data, WRITE_TEXT);
  }
  return s;
}

// Class target: per level its share of the leaf's training weight, then the
// count and the total.
GxStatus write_class_prediction(const TreeNode* leaf, std::int32_t cells, std::int32_t shift,
                                NodeRulesContext& c, CodeLine& line) {
  if (class_level_record(c.target) == nullptr) {
    return ST_NO_LEVEL_TEXTS;
  }
  const std::span<const double> counts(leaf->train_sums, static_cast<std::size_t>(cells));
  double total = 0.0;
  for (const double n : counts) total += n;
  for (std::int32_t i = 0; i < cells; ++i) {
    line.clear();
    target_level(line.text(kPredicted), c, i + shift).text(u" = "sv);
    if (total != 0.0) {
      line.number(counts[static_cast<std::size_t>(i)] / total, 4, c.number_texts);
    } else {
      line.text(u"PERCENTAGE NOT AVAILABLE"sv);
    }
    line.text(u"( "sv).number(counts[static_cast<std::size_t>(i)], 6, c.number_texts).text(u"/"sv);
    line.number(total, 6, c.number_texts).text(u")"sv);
    if (const GxStatus s = line.send(c.writer, c.writer_data, WRITE_TEXT); s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

// A fixed line, from where it lies.
GxStatus send_rule(NodeRulesContext& c) {
  return static_cast<GxStatus>(
      c.writer(kRule.data(), static_cast<std::int32_t>(kRule.size()), c.writer_data, WRITE_TEXT));
}

GxStatus write_leaf_block(TreeNode* leaf, NodeRulesContext& c) {
  char16_t buffer[CODE_LINE_MAX];
  CodeLine line(buffer, CODE_LINE_MAX);
  GxStatus s = send_rule(c);
  if (s == GX_OK) {
    s = line.text(u"NODE = "sv)
            .integer(leaf->node_number)
            .send(c.writer, c.writer_data, WRITE_TEXT);
  }
  if (s == GX_OK) s = send_rule(c);
  if (s == GX_OK) s = write_path(leaf, c, line);
  if (s != GX_OK) return s;

  const std::int32_t shift = c.first_level_kept != 0 ? 0 : 1;
  if (c.target != nullptr && c.target->level_kind == LEVEL_KIND_CLASS) {
    line.clear();
    s = target_level(line.text(u"    PREDICTED VALUE IS "sv), c, leaf->predicted_level + shift)
            .send(c.writer, c.writer_data, WRITE_TEXT);
    if (s != GX_OK) return s;
  }
  const TreeHeader* tree = leaf->tree;
  if (leaf->train_sums != nullptr && tree != nullptr) {
    s = tree->target_kind == TARGET_KIND_INTERVAL
            ? write_interval_prediction(leaf, tree->cells, c, line)
            : write_class_prediction(leaf, tree->cells, shift, c, line);
    if (s != GX_OK) return s;
  }
  if (c.leaf_hook != nullptr) {
    char16_t hook_buffer[kLeafHookUnits];
    std::copy(kPredicted.begin(), kPredicted.end(), hook_buffer);
    return c.leaf_hook(leaf, CODE_NODE_RULES, c.writer, c.writer_data, c.model, hook_buffer,
                       static_cast<std::int64_t>(kPredicted.size()));
  }
  return GX_OK;
}

}  // namespace

std::int32_t write_node_rules(TreeNode* leaf, NodeRulesContext* context) {
  context->status = write_leaf_block(leaf, *context);
  return context->status != GX_OK ? 1 : 0;
}

}  // namespace gx
