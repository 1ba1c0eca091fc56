#include "codegen/outline.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "codegen/code_line.h"
#include "codegen/number_texts.h"
#include "codegen/split_values.h"
#include "codegen/status_ids.h"
#include "codegen/variable_text.h"

namespace gx {
namespace {

using namespace std::string_view_literals;

constexpr std::u16string_view kIndentation = u"                                        "sv;
constexpr std::int32_t kIndentStep = 4;
static_assert(kIndentation.size() == 10 * kIndentStep);

// Units a branch or leaf line takes beside the variable and level texts it
// shows: its indentation, a number's text (an exact text, or what stands
// for a missing number, is at most kExactNumberUnits) and its words
// ("ELSE ", "IF ", " < " or "NOT MISSING(" and ")", " = ", " or MISSING",
// " THEN ": fewer than 64).
constexpr std::int64_t kLineWordsUnits =
    static_cast<std::int64_t>(kIndentation.size() + kExactNumberUnits) + 64;

// A split node being written and where its branches stand: the next child
// (or, for a nominal split, the masked group or the end), and whether a
// branch line was written already.
struct Frame {
  const TreeNode* node;
  std::int32_t next;
  bool started;
};

// One branch line of a split: the child it leads to (none for the masked
// levels), its group (a child index; for a nominal split kMaskedGroup for
// the levels of no child), and whether it is the split's last line.
struct Branch {
  const TreeNode* child = nullptr;
  std::int32_t group = 0;
  bool first = false;
  bool last = false;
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
          const LevelTexts* level_texts, std::span<const std::uint8_t> first_level_missing)
      : inputs_(inputs),
        first_level_missing_(first_level_missing),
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
      const std::int32_t depth = stack.depth();
      Branch branch;
      if (!next_branch(stack.top(), branch)) {
        stack.pop();
        continue;
      }
      status = stack.top().node->split_kind == SPLIT_NOMINAL
                   ? nominal_branch(stack.top().node, branch, depth)
                   : interval_branch(stack.top().node, branch, depth);
      if (status != GX_OK || branch.child == nullptr) continue;
      status = branch.child->is_leaf != 0 ? leaf_line(branch.child, depth + 1)
                                          : enter(stack, branch.child);
    }
    return status;
  }

 private:
  // The groups of a nominal split: a level goes to the child its map byte
  // names (the missing-value child for 254); a byte of no child, or of a
  // child the node does not have, puts it among the masked levels.
  static constexpr std::int32_t kMaskedGroup = 256;
  static constexpr std::int32_t kNoGroups = kMaskedGroup + 1;

  GxStatus enter(FrameStack& stack, const TreeNode* node) {
    if (node->split_kind == SPLIT_NOMINAL &&
        class_level_record(input(node->split_input)) == nullptr) {
      return ST_NO_LEVEL_TEXTS;
    }
    return stack.push({node, 0, false});
  }

  std::int32_t level_count(const TreeNode* node) const {
    return std::max(class_level_record(input(node->split_input))->level_count, 0);
  }

  // The child of a split that takes the rows whose split value is missing,
  // as a group; -1 when none does.
  static std::int32_t missing_group(const TreeNode* node) {
    const std::uint32_t m = node->missing_child;
    return m < node->child_count && m < kMaskedGroup ? static_cast<std::int32_t>(m) : -1;
  }

  // Whether the level of the split's input is the level of its missing
  // values: its rows go with them, whatever the map says.
  bool missing_level(const TreeNode* node, std::int32_t level) const {
    const auto input = static_cast<std::size_t>(node->split_input);
    return level == 0 && node->split_input >= 0 && input < first_level_missing_.size() &&
           first_level_missing_[input] != 0 && missing_group(node) >= 0;
  }

  std::int32_t group_of(const TreeNode* node, std::span<const std::uint8_t> map,
                        std::int32_t level) const {
    if (missing_level(node, level)) return missing_group(node);
    const std::uint32_t code = static_cast<std::size_t>(level) < map.size()
                                   ? map[static_cast<std::size_t>(level)]
                                   : LEVEL_MAP_NO_CHILD;
    const std::uint32_t child = code == LEVEL_MAP_MISSING_CHILD ? node->missing_child : code;
    return code != LEVEL_MAP_NO_CHILD && child < node->child_count && child < kMaskedGroup
               ? static_cast<std::int32_t>(child)
               : kMaskedGroup;
  }

  // The first level from `from` on in the group that a list shows (not the
  // level of missing values); L when none.
  std::int32_t next_level(const TreeNode* node, std::span<const std::uint8_t> map,
                          std::int32_t L, std::int32_t group, std::int32_t from) const {
    while (from < L && (group_of(node, map, from) != group || missing_level(node, from))) ++from;
    return from;
  }

  // The frame's next branch; false when it has none left. An interval split
  // has a branch per child; a nominal split one per child that some level
  // leads to, in child order, then one for the masked levels.
  bool next_branch(Frame& frame, Branch& branch) const {
    const TreeNode* node = frame.node;
    branch.first = !frame.started;
    if (node->split_kind != SPLIT_NOMINAL) {
      const auto children = static_cast<std::int32_t>(node->child_count);
      if (frame.next >= children) return false;
      branch.group = frame.next++;
      branch.last = frame.next == children;
      branch.child = child_at(node, static_cast<std::uint32_t>(branch.group));
      frame.started = true;
      return true;
    }
    if (frame.next >= kNoGroups) return false;
    const std::int32_t L = level_count(node);
    const auto map = nominal_map(node);
    bool present[kNoGroups] = {};
    for (std::int32_t l = 0; l < L; ++l) present[group_of(node, map, l)] = true;
    // The missing-value child has its branch even when no level leads to it.
    if (const std::int32_t m = missing_group(node); m >= 0) present[m] = true;
    std::int32_t group = frame.next;
    while (group < kNoGroups && !present[group]) ++group;
    if (group >= kNoGroups) {
      frame.next = kNoGroups;
      return false;
    }
    std::int32_t after = group + 1;
    while (after < kNoGroups && !present[after]) ++after;
    frame.next = group + 1;
    frame.started = true;
    branch.group = group;
    branch.last = after >= kNoGroups;
    branch.child = group == kMaskedGroup ? nullptr
                                         : child_at(node, static_cast<std::uint32_t>(group));
    return true;
  }

  // The branch that takes the missing values says so: " or MISSING" after
  // its condition, or after the "ELSE" of the last branch, unless it is
  // the split's only branch.
  void missing_note(const TreeNode* node, const Branch& branch) {
    if (branch.first && branch.last) return;
    if (branch.group == missing_group(node)) line_.text(u" or MISSING"sv);
  }

  // The opening of a branch line: "ELSE " before every branch but the
  // first; the last branch is "ELSE" alone (with its note), whose subtree
  // follows without a THEN.
  void branch_opening(const Branch& branch, std::int32_t depth) {
    indent(depth);
    if (branch.first) return;
    line_.text(branch.last ? u"ELSE"sv : u"ELSE "sv);
  }

  // The end of a branch line: " THEN " after a condition; a split's only
  // branch reads "THEN ".
  void branch_end(const TreeNode* node, const Branch& branch) {
    if (!branch.last) {
      missing_note(node, branch);
      line_.text(u" THEN "sv);
    } else if (branch.first) {
      line_.text(u"THEN "sv);
    } else {
      missing_note(node, branch);
    }
  }

  // "IF Age < 30 THEN ": a value on a cut point belongs to the upper child.
  // A branch without a cut point of its own reads "IF NOT MISSING(Age)".
  GxStatus interval_branch(const TreeNode* node, const Branch& branch, std::int32_t depth) {
    if (counting_ && surely_fits(name_units(node->split_input))) return count_line();
    const VariableNode* variable = input(node->split_input);
    branch_opening(branch, depth);
    if (!branch.last) {
      line_.text(u"IF "sv);
      if (branch.group < split_value_count(node)) {
        line_.readable(variable_label_or_name(variable)).text(u" < "sv);
        line_.full(split_cut(node, branch.group));
      } else {
        line_.text(u"NOT MISSING("sv).readable(variable_label_or_name(variable)).text(u")"sv);
      }
    }
    branch_end(node, branch);
    return send();
  }

  // "IF Region = north, south THEN " for the levels of one child, in level
  // order, each in its readable form; "IF MISSING(Region) THEN " for a
  // missing-value child no level leads to; "[Masked]" after the THEN (or
  // the last ELSE) for the levels of no child. A level list that passes
  // the line's room goes on in further lines, each indented like the
  // branch line.
  GxStatus nominal_branch(const TreeNode* node, const Branch& branch, std::int32_t depth) {
    branch_opening(branch, depth);
    if (!branch.last) {
      const VariableNode* variable = input(node->split_input);
      const std::int32_t L = level_count(node);
      if (next_level(node, nominal_map(node), L, branch.group, 0) >= L) {
        line_.text(u"IF MISSING("sv).readable(variable_label_or_name(variable)).text(u")"sv);
        line_.text(u" THEN "sv);
      } else {
        line_.text(u"IF "sv).readable(variable_label_or_name(variable)).text(u" = "sv);
        if (const GxStatus s = level_list(node, variable, branch.group, depth); s != GX_OK) {
          line_.clear();
          return s;
        }
        branch_end(node, branch);
      }
    } else {
      branch_end(node, branch);
    }
    if (branch.group == kMaskedGroup) line_.text(branch.last && !branch.first ? u" [Masked]"sv : u"[Masked]"sv);
    return send();
  }

  // The group's level texts separated by ", ", with room left after the
  // last for " or MISSING THEN ". A line that would pass the limit ends
  // after a comma and goes to the writer; a level that fits no fresh line
  // fails.
  GxStatus level_list(const TreeNode* node, const VariableNode* variable, std::int32_t group,
                      std::int32_t depth) {
    constexpr std::int64_t kClosing = 17;  // " or MISSING THEN "
    const std::int32_t L = level_count(node);
    const auto map = nominal_map(node);
    const std::int32_t slot = node->split_input;
    bool first = true;
    for (std::int32_t l = next_level(node, map, L, group, 0); l < L;) {
      const std::int32_t following = next_level(node, map, L, group, l + 1);
      const std::int64_t after = following < L ? 1 : kClosing;
      if (!append_level(first ? u""sv : u" "sv, slot, variable, l, after)) {
        if (line_.status() != GX_OK) return line_.status();
        if (const GxStatus s = send(); s != GX_OK) return s;
        indent(depth);
        if (!append_level(u""sv, slot, variable, l, after)) {
          return line_.status() != GX_OK ? line_.status() : TEXT_BUFFER_FULL;
        }
      }
      if (following < L) line_.text(u","sv);
      first = false;
      l = following;
    }
    return line_.status();
  }

  // Appends the separator and the level's text when both fit with `after`
  // units to spare; otherwise false, the line as it was when only the room
  // was short (its status tells any other failure).
  bool append_level(std::u16string_view separator, std::int32_t slot,
                    const VariableNode* variable, std::int32_t level_index, std::int64_t after) {
    if (line_.status() != GX_OK) return false;
    const std::int64_t mark = line_.mark();
    line_.text(separator);
    level(slot, variable, level_index);
    if (line_.status() == GX_OK && line_.room() >= after) return true;
    if (line_.status() == GX_OK || line_.status() == TEXT_BUFFER_FULL) line_.rewind(mark);
    return false;
  }

  GxStatus leaf_line(const TreeNode* leaf, std::int32_t depth) {
    const std::int32_t kind =
        leaf->tree != nullptr ? leaf->tree->target_kind : leaf->target_kind;
    if (counting_ && (kind == TARGET_KIND_INTERVAL || surely_fits(class_leaf_units(leaf)))) {
      return count_line();
    }
    indent(depth);
    if (kind != TARGET_KIND_INTERVAL) {
      line_.readable(variable_label_or_name(target_)).text(u" = "sv);
      const std::int32_t target_slot = static_cast<std::int32_t>(inputs_.size());
      level(target_slot, target_, leaf->predicted_level + level_shift_);
    } else {
      line_.full(leaf->predicted_mean);
    }
    return send();
  }

  // Hands the line over, or once the writer keeps no more text
  // (CODE_WRITER_FULL) only its count: an empty piece. A line that failed
  // to be made fails alike either way.
  GxStatus send() {
    if (counting_) {
      const GxStatus made = line_.status();
      line_.clear();
      return made != GX_OK ? made : count_line();
    }
    const GxStatus status = line_.send(writer_, writer_data_, WRITE_TEXT);
    if (status != static_cast<GxStatus>(CODE_WRITER_FULL)) return status;
    counting_ = true;
    return GX_OK;
  }

  // A line the writer only counts, its text not made.
  GxStatus count_line() {
    const auto status = static_cast<GxStatus>(writer_(buffer_, 0, writer_data_, WRITE_TEXT));
    return status == static_cast<GxStatus>(CODE_WRITER_FULL) ? GX_OK : status;
  }

  // Whether a line showing variable and level texts of `units` units fits
  // its buffer whatever its words and number: made, it would be one line
  // handed over whole. A text the call's table lacks counts as too long
  // (such a line is made to be counted).
  static bool surely_fits(std::size_t units) {
    return static_cast<std::int64_t>(std::min<std::size_t>(units, CODE_LINE_MAX)) + kLineWordsUnits <=
           CODE_LINE_MAX;
  }
  // The units of a variable's readable name in the call's table; past the
  // limit when the table lacks it.
  std::size_t name_units(std::int32_t slot) const {
    const std::u16string_view name = level_texts_ != nullptr ? level_texts_->name(slot) : std::u16string_view{};
    return name.data() != nullptr ? name.size() : CODE_LINE_MAX;
  }
  // The units of a class leaf's texts: the target's readable name and its
  // predicted level's; past the limit when the table lacks either.
  std::size_t class_leaf_units(const TreeNode* leaf) const {
    const auto slot = static_cast<std::int32_t>(inputs_.size());
    const std::u16string_view level = level_texts_ != nullptr
                                          ? level_texts_->readable(slot, leaf->predicted_level + level_shift_)
                                          : std::u16string_view{};
    if (level.data() == nullptr) return CODE_LINE_MAX;
    return name_units(slot) + level.size();
  }

  // A level's readable text: from the call's table when it has it.
  CodeLine& level(std::int32_t slot, const VariableNode* variable, std::int32_t level) {
    if (level_texts_ != nullptr) {
      const std::u16string_view made = level_texts_->readable(slot, level);
      if (made.data() != nullptr) return line_.text(made);
    }
    return line_.readable_level(variable, level, transcoder_);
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
  std::span<const std::uint8_t> first_level_missing_;
  const VariableNode* target_;
  CodeWriter writer_;
  void* writer_data_;
  Transcoder* transcoder_;
  std::int32_t level_shift_;
  const LevelTexts* level_texts_;
  char16_t buffer_[CODE_LINE_MAX];
  CodeLine line_;
  bool counting_ = false;  // the writer keeps no more text: lines are counted
};

}  // namespace

GxStatus write_if_then_else_text(const TreeNode* root, std::span<VariableNode* const> inputs,
                                 const VariableNode* target, CodeWriter writer,
                                 void* writer_data, Transcoder* transcoder,
                                 std::uint8_t first_level_kept,
                                 const LevelTexts* level_texts,
                                 std::span<const std::uint8_t> first_level_missing) {
  if (root == nullptr) return GX_OK;
  Outline outline(inputs, target, writer, writer_data, transcoder, first_level_kept,
                  level_texts, first_level_missing);
  return outline.write(root);
}

}  // namespace gx
