#include "codegen/outline.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "codegen/code_line.h"
#include "codegen/split_values.h"
#include "codegen/status_ids.h"
#include "codegen/variable_text.h"

namespace gx {
namespace {

using namespace std::string_view_literals;

constexpr std::u16string_view kIndentation = u"                                        "sv;
constexpr std::int32_t kIndentStep = 4;
static_assert(kIndentation.size() == 10 * kIndentStep);

// A split node being written and the branch that comes next.
struct Frame {
  const TreeNode* node;
  std::int32_t next_branch;
  std::int32_t branches;
};

// The frames of the walk: a few hundred levels in place, deeper trees in a
// block of the tree's pool.
class FrameStack {
 public:
  explicit FrameStack(MemoryPool* pool) : pool_(pool) {}
  ~FrameStack() {
    if (frames_ != local_) pool_->free(pool_, frames_);
  }
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  bool empty() const { return size_ == 0; }
  std::int32_t depth() const { return size_ - 1; }  // of the top frame
  Frame& top() { return frames_[size_ - 1]; }
  void pop() { --size_; }
  GxStatus push(const Frame& frame) {
    if (size_ == capacity_) {
      if (const GxStatus s = grow(); s != GX_OK) return s;
    }
    frames_[size_++] = frame;
    return GX_OK;
  }

 private:
  GxStatus grow() {
    const std::int64_t capacity = 2 * static_cast<std::int64_t>(capacity_);
    if (pool_ == nullptr || capacity > INT32_MAX) return GX_OUT_OF_MEMORY;
    auto* frames = static_cast<Frame*>(
        pool_->alloc(pool_, static_cast<std::size_t>(capacity) * sizeof(Frame), 0));
    if (frames == nullptr) return GX_OUT_OF_MEMORY;
    std::memcpy(frames, frames_, static_cast<std::size_t>(size_) * sizeof(Frame));
    if (frames_ != local_) pool_->free(pool_, frames_);
    frames_ = frames;
    capacity_ = static_cast<std::int32_t>(capacity);
    return GX_OK;
  }

  static constexpr std::int32_t kLocalFrames = 256;
  MemoryPool* pool_;
  Frame local_[kLocalFrames];
  Frame* frames_ = local_;
  std::int32_t size_ = 0;
  std::int32_t capacity_ = kLocalFrames;
};

class Outline {
 public:
  Outline(std::span<VariableNode* const> inputs, const VariableNode* target, CodeWriter writer,
          void* writer_data, Transcoder* transcoder, std::uint8_t first_level_kept,
          const LevelTexts* level_texts)
      : inputs_(inputs),
        target_(target),
        writer_(writer),
        writer_data_(writer_data),
        transcoder_(transcoder),
        level_shift_(first_level_kept != 0 ? 0 : 1),
        level_texts_(level_texts),
        line_(buffer_, CODE_LINE_MAX) {}

  GxStatus write(const TreeNode* root) {
    if (root->is_leaf != 0) return leaf_line(root, 0);
    FrameStack stack(root->tree != nullptr ? root->tree->pool : nullptr);
    GxStatus status = enter(stack, root);
    while (status == GX_OK && !stack.empty()) {
      Frame& frame = stack.top();
      if (frame.next_branch >= frame.branches) {
        stack.pop();
        continue;
      }
      const std::int32_t depth = stack.depth();
      const std::int32_t branch = frame.next_branch++;
      const TreeNode* child = nullptr;
      status = branch_line(frame.node, branch, frame.branches, depth, &child);
      if (status != GX_OK || child == nullptr) continue;
      status = child->is_leaf != 0 ? leaf_line(child, depth + 1) : enter(stack, child);
    }
    return status;
  }

 private:
  GxStatus enter(FrameStack& stack, const TreeNode* node) {
    std::int32_t branches = node->child_count;
    if (node->split_kind == SPLIT_NOMINAL) {
      const LevelRecord* record = class_level_record(input(node->split_input));
      if (record == nullptr) return ST_NO_LEVEL_TEXTS;
      branches = std::max(record->level_count, 0);
    }
    return stack.push({node, 0, branches});
  }

  // Branch line `branch` of the node; `child` receives the subtree below it
  // (none for a level of no child).
  GxStatus branch_line(const TreeNode* node, std::int32_t branch, std::int32_t branches,
                       std::int32_t depth, const TreeNode** child) {
    const VariableNode* variable = input(node->split_input);
    indent(depth);
    if (branch > 0) line_.text(u"ELSE "sv);
    const bool last = branch == branches - 1;
    if (node->split_kind == SPLIT_NOMINAL) {
      const auto map = nominal_map(node);
      const std::uint8_t code =
          static_cast<std::size_t>(branch) < map.size() ? map[branch] : LEVEL_MAP_NO_CHILD;
      if (!last) {
        line_.text(u"IF "sv).text(variable_label_or_name(variable)).text(u" = "sv);
        level(node->split_input, variable, branch).text(u" "sv);
      }
      line_.text(u"THEN "sv);
      if (code == LEVEL_MAP_NO_CHILD) {
        line_.text(u"[Masked]"sv);
      } else {
        *child = child_at(node, code == LEVEL_MAP_MISSING_CHILD ? node->missing_child : code);
      }
    } else {
      if (!last) {
        line_.text(u"IF "sv);
        if (branch < split_value_count(node)) {
          line_.text(variable_label_or_name(variable)).text(u" <= "sv);
          line_.number(split_cut(node, branch), 8).text(u" "sv);
        } else {
          line_.text(u"NOT MISSING("sv).text(variable_label_or_name(variable)).text(u") "sv);
        }
      }
      line_.text(u"THEN "sv);
      *child = child_at(node, static_cast<std::uint32_t>(branch));
    }
    return line_.send(writer_, writer_data_, WRITE_TEXT);
  }

  GxStatus leaf_line(const TreeNode* leaf, std::int32_t depth) {
    indent(depth);
    const std::int32_t kind =
        leaf->tree != nullptr ? leaf->tree->target_kind : leaf->target_kind;
    if (kind != TARGET_KIND_INTERVAL) {
      line_.text(variable_label_or_name(target_)).text(u" = "sv);
      const std::int32_t target_slot = static_cast<std::int32_t>(inputs_.size());
      level(target_slot, target_, leaf->predicted_level + level_shift_);
    } else {
      line_.number(leaf->predicted_mean, 8);
    }
    return line_.send(writer_, writer_data_, WRITE_TEXT);
  }

  // A level's text: from the call's table when it has it.
  CodeLine& level(std::int32_t slot, const VariableNode* variable, std::int32_t level) {
    if (level_texts_ != nullptr) {
      const std::u16string_view made = level_texts_->plain(slot, level);
      if (made.data() != nullptr) return line_.text(made);
    }
    return line_.level(variable, level, transcoder_);
  }

  void indent(std::int32_t depth) {
    line_.text({kIndentation.data(),
                static_cast<std::size_t>(std::clamp(depth, 0, 10) * kIndentStep)});
  }

  const VariableNode* input(std::int32_t index) const {
    return index >= 0 && static_cast<std::size_t>(index) < inputs_.size() ? inputs_[index]
                                                                           : nullptr;
  }
  static const TreeNode* child_at(const TreeNode* node, std::uint32_t index) {
    return node->children != nullptr && index < node->child_count ? node->children[index]
                                                                  : nullptr;
  }

  std::span<VariableNode* const> inputs_;
  const VariableNode* target_;
  CodeWriter writer_;
  void* writer_data_;
  Transcoder* transcoder_;
  std::int32_t level_shift_;
  const LevelTexts* level_texts_;
  char16_t buffer_[CODE_LINE_MAX];
  CodeLine line_;
};

}  // namespace

GxStatus write_if_then_else_text(const TreeNode* root, std::span<VariableNode* const> inputs,
                                 const VariableNode* target, CodeWriter writer,
                                 void* writer_data, Transcoder* transcoder,
                                 std::uint8_t first_level_kept,
                                 const LevelTexts* level_texts) {
  if (root == nullptr) return GX_OK;
  Outline outline(inputs, target, writer, writer_data, transcoder, first_level_kept,
                  level_texts);
  return outline.write(root);
}

}  // namespace gx
