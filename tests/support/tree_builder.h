// Inputs, level records and trees made by hand through the tree-store API,
// for the tests of what the engine writes about a model (conditions, node
// rules, outline, scoring code, tables). Everything the store does not own
// (count arrays, surrogate rules, the variables) lives in the builder; the
// trees are freed with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/variable_node.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/store.h"

namespace support {

// One variable with the texts and level record it points to.
struct Variable {
  gx::VariableNode node{};
  std::u16string name;
  std::u16string label;
  std::vector<std::string> texts;  // each padded to the level width
  std::vector<gx::LevelEntry> entries;
  std::vector<std::int64_t> values;
  gx::LevelRecord record{};
};

class TreeBuilder {
 public:
  TreeBuilder() { gx::set_kernel(host::services()); }
  ~TreeBuilder() {
    for (gx::TreeNode*& root : trees_) gx::free_tree(&root);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // ---- variables ----

  // A new input; its index among the inputs is returned.
  std::int32_t interval_input(const std::u16string& name, const std::u16string& label = {}) {
    return add_input(make_interval(name, label));
  }
  // A class input whose levels have the given 8-bit texts (stored blank
  // padded to the longest).
  std::int32_t class_input(const std::u16string& name, const std::vector<std::string>& levels,
                           const std::u16string& label = {}) {
    return add_input(make_class(name, levels, label));
  }
  // A class input without a level record.
  std::int32_t class_input_without_record(const std::u16string& name) {
    Variable* v = make_interval(name, {});
    v->node.level_kind = gx::LEVEL_KIND_CLASS;
    return add_input(v);
  }
  // A class input whose record holds no level texts (levels known by number).
  std::int32_t class_input_without_texts(const std::u16string& name, std::int32_t count) {
    Variable* v = make_class(name, std::vector<std::string>(static_cast<std::size_t>(count)), {});
    v->record.level_values = nullptr;
    return add_input(v);
  }
  gx::VariableNode* class_target(const std::u16string& name,
                                 const std::vector<std::string>& levels,
                                 const std::u16string& label = {}) {
    target_ = make_class(name, levels, label);
    return &target_->node;
  }
  gx::VariableNode* interval_target(const std::u16string& name) {
    target_ = make_interval(name, {});
    return &target_->node;
  }
  // A class target without a level record.
  gx::VariableNode* class_target_without_record(const std::u16string& name) {
    target_ = make_interval(name, {});
    target_->node.level_kind = gx::LEVEL_KIND_CLASS;
    return &target_->node;
  }

  std::span<gx::VariableNode* const> inputs() const { return inputs_; }
  gx::VariableNode* input(std::int32_t i) const { return inputs_[static_cast<std::size_t>(i)]; }
  gx::VariableNode* target() const { return target_ == nullptr ? nullptr : &target_->node; }

  // ---- trees ----

  // A new tree (its root leaf); class targets by default.
  gx::TreeNode* tree(std::int32_t target_kind = gx::TARGET_KIND_CLASS, std::int32_t cells = 2) {
    gx::TreeNode* root = gx::create_tree(target_kind, -1, cells, 0, 4);
    trees_.push_back(root);
    return root;
  }
  static gx::TreeHeader* header(const gx::TreeNode* any) { return any->tree; }

  // Splits the leaf on an interval input; k cuts give k+1 children (k+2
  // with a separate missing-value child, the last). missing_child names the
  // child that takes missing values; -1 names none (255), or the separate
  // one. Returns the split node.
  gx::TreeNode* split_interval(gx::TreeNode* leaf, std::int32_t input,
                               const std::vector<double>& cuts, bool separate_missing = false,
                               std::int32_t missing_child = -1) {
    gx::TreeNode* split =
        gx::split_leaf_interval(leaf, {}, input, separate_missing ? 1 : 0, cuts);
    if (split != nullptr && (missing_child >= 0 || !separate_missing)) {
      split->missing_child = static_cast<std::uint8_t>(missing_child >= 0 ? missing_child : 255);
    }
    return split;
  }
  // Splits the leaf on a class input into n children by a level map (child
  // index, 254 the missing-value child, 255 no child).
  gx::TreeNode* split_nominal(gx::TreeNode* leaf, std::int32_t input, std::uint8_t n,
                              const std::vector<std::uint8_t>& map,
                              std::int32_t missing_child = -1) {
    gx::TreeNode* split = gx::split_leaf_nominal(leaf, {}, input, n, map);
    if (split != nullptr) {
      split->missing_child = static_cast<std::uint8_t>(missing_child >= 0 ? missing_child : 255);
    }
    return split;
  }
  static gx::TreeNode* child(const gx::TreeNode* split, std::int32_t i) {
    return split->children[i];
  }

  // Surrogate rules, kept in the order added (best first).
  void interval_surrogate(gx::TreeNode* split, std::int32_t input, const std::vector<double>& cuts,
                          const std::vector<std::uint8_t>& slot_children) {
    auto& rule = new_rule(split);
    rule.input = input;
    rule.kind = gx::SPLIT_INTERVAL;
    rule.value_count = static_cast<std::int32_t>(cuts.size());
    rule.values = keep_bytes(cuts.data(), cuts.size() * sizeof(double));
    rule.child_map = slot_children.empty()
                         ? nullptr
                         : static_cast<std::uint8_t*>(
                               keep_bytes(slot_children.data(), slot_children.size()));
    link_rules(split);
  }
  void nominal_surrogate(gx::TreeNode* split, std::int32_t input,
                         const std::vector<std::uint8_t>& map) {
    auto& rule = new_rule(split);
    rule.input = input;
    rule.kind = gx::SPLIT_NOMINAL;
    rule.value_count = static_cast<std::int32_t>(map.size());
    rule.values = keep_bytes(map.data(), map.size());
    link_rules(split);
  }

  // The leaf's training counts (a class target's weighted counts per
  // level; an interval target's {sum w, sum w*y, sum w*y*y, count}).
  void counts(gx::TreeNode* leaf, const std::vector<double>& sums) {
    leaf->train_sums = static_cast<double*>(keep_bytes(sums.data(), sums.size() * sizeof(double)));
  }

 private:
  Variable* make_interval(const std::u16string& name, const std::u16string& label) {
    auto v = std::make_unique<Variable>();
    v->name = name;
    v->label = label;
    v->node.level_kind = gx::LEVEL_KIND_INTERVAL;
    v->node.data_type = 1;
    point_texts(*v);
    variables_.push_back(std::move(v));
    return variables_.back().get();
  }
  Variable* make_class(const std::u16string& name, const std::vector<std::string>& levels,
                       const std::u16string& label) {
    Variable* v = make_interval(name, label);
    v->node.level_kind = gx::LEVEL_KIND_CLASS;
    v->node.data_type = 0;
    std::size_t width = 1;
    for (const std::string& t : levels) width = std::max(width, t.size());
    for (const std::string& t : levels) v->texts.push_back(t + std::string(width - t.size(), ' '));
    for (std::size_t i = 0; i < levels.size(); ++i) {
      v->entries.push_back({v->texts[i].data()});
      v->values.push_back(static_cast<std::int64_t>(i));
    }
    v->record = {static_cast<std::int32_t>(levels.size()), static_cast<std::int32_t>(width),
                 v->values.data(), v->entries.data()};
    v->node.level_record = &v->record;
    v->node.formatted_width = static_cast<std::int32_t>(width);
    v->node.length = width;
    return v;
  }
  static void point_texts(Variable& v) {
    v.node.name = v.name.data();
    v.node.name_length = static_cast<std::int64_t>(v.name.size());
    v.node.label = v.label.empty() ? nullptr : v.label.data();
    v.node.label_length = static_cast<std::int64_t>(v.label.size());
  }
  std::int32_t add_input(Variable* v) {
    v->node.index = static_cast<std::int32_t>(inputs_.size());
    inputs_.push_back(&v->node);
    return v->node.index;
  }
  void* keep_bytes(const void* data, std::size_t bytes) {
    blocks_.emplace_back(bytes == 0 ? 1 : bytes);
    if (bytes > 0) std::memcpy(blocks_.back().data(), data, bytes);
    return blocks_.back().data();
  }
  gx::SurrogateRule& new_rule(gx::TreeNode* split) {
    auto& list = rules_[split];
    list.push_back({});
    return list.back();
  }
  void link_rules(gx::TreeNode* split) {
    auto& list = rules_[split];
    split->surrogates = list.data();
    split->surrogate_count = static_cast<std::int32_t>(list.size());
  }

  std::vector<std::unique_ptr<Variable>> variables_;
  std::vector<gx::VariableNode*> inputs_;
  Variable* target_ = nullptr;
  std::vector<gx::TreeNode*> trees_;
  std::deque<std::vector<unsigned char>> blocks_;
  std::map<gx::TreeNode*, std::vector<gx::SurrogateRule>> rules_;
};

}  // namespace support
