// A model made by hand over a pool of its own, whose trees carry what the
// grower leaves on them: training arrays (split nodes own theirs, leaves
// borrow their rows), split-choice arrays with their inner arrays, and
// surrogate rules with values and slot maps. The pool's live block count
// tells what the ownership rules leave behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "data/model.h"
#include "data/tree_stats.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/pool_alloc.h"
#include "host/host.h"
#include "prune/prune_steps.h"
#include "tree/ranked.h"
#include "tree/split_choice.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace prune_test {

inline constexpr char kPoolName[] = "stats test pool";

class StatsModel {
 public:
  StatsModel(std::int32_t cells, std::int32_t trees, bool validation, bool test, bool lists) {
    gx::set_kernel(host::services());
    const PoolAttributes attributes{POOL_FLAGS_OWNED_TREE, 0, {}};
    pool_ = host::services()->create_pool(&attributes, nullptr, kPoolName);
    instance_.pool = pool_;
    instance_.params.grid_rank = -1;
    auto& m = model_;
    m.instance = &instance_;
    m.cells_per_entry = cells;
    m.target_level_count = cells;
    m.event_level = 1;
    m.params.max_branches = 4;
    m.tree_count = trees;
    m.trees = gx::pool_array<gx::TreeHeader*>(pool_, 2 * trees, ALLOC_ZERO);
    if (lists) m.leaf_lists = reinterpret_cast<gx::TreeNode**>(m.trees + trees);
    if (validation) m.validation_blocks = &no_blocks_;
    if (test) m.test_blocks = &no_blocks_;
    start_ = live();
  }
  ~StatsModel() {
    for (std::int32_t t = 0; t < model_.tree_count; ++t) {
      if (model_.trees[t] == nullptr) continue;
      gx::TreeNode* root = model_.trees[t]->root;
      gx::release_tree_stats(&model_, root, t);
      gx::free_tree(&root);
    }
    pool_->destroy(pool_);
  }
  StatsModel(const StatsModel&) = delete;
  StatsModel& operator=(const StatsModel&) = delete;

  gx::ModelContext& model() { return model_; }
  MemoryPool* pool() { return pool_; }
  std::int64_t live() const { return host::pool_stats(pool_).live_blocks; }
  std::int64_t start() const { return start_; }
  std::int32_t cells() const { return model_.cells_per_entry; }

  double* array(std::int64_t count, double first) {
    auto* a = gx::pool_array<double>(pool_, count, 0);
    for (std::int64_t i = 0; i < count; ++i) a[i] = first + static_cast<double>(i);
    return a;
  }

  // A split-choice array of max_branches + 1 records, each with arrays.
  gx::SplitChoice* choices(std::uint8_t children) {
    const std::int32_t records = model_.params.max_branches + 1;
    auto* c = gx::pool_array<gx::SplitChoice>(pool_, records, ALLOC_ZERO);
    for (std::int32_t i = 0; i < children; ++i) {
      c[i].values = array(2, 0.5);
      c[i].child_sums = array(2 * cells(), 1.0);
      c[i].child_levels = gx::pool_array<std::int32_t>(pool_, 2, ALLOC_ZERO);
    }
    return c;
  }

  // Tree t as the grower leaves its first pass: a root leaf with its own
  // training array and split choices.
  gx::TreeNode* root_leaf(std::int32_t t, double first) {
    gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, cells(), 1, 2);
    model_.trees[t] = root->tree;
    root->train_sums = array(cells(), first);
    root->split_choice = choices(1);
    if (model_.leaf_lists != nullptr) model_.leaf_lists[t] = root;
    return root;
  }

  // Splits a leaf by cut points as the grower does: the leaf's own arrays
  // and choices released, the split node's training array and choices
  // made, the children pointed at their rows and records and ranked.
  gx::TreeNode* split(std::int32_t t, gx::TreeNode* leaf, std::vector<double> cuts,
                      std::int32_t input, double first, bool separate_missing = false) {
    if (model_.leaf_lists != nullptr) gx::unlink_ranked_leaf(leaf, &model_.leaf_lists[t]);
    gx::release_subtree_stats(leaf, &model_, -1);
    gx::TreeNode* node =
        gx::split_leaf_interval(leaf, {}, input, separate_missing ? 1 : 0, cuts);
    EXPECT_NE(node, nullptr);
    const std::int64_t n = node->child_count;
    node->train_sums = array(n * cells(), first);
    node->split_choice = choices(node->child_count);
    for (std::int64_t b = 0; b < n; ++b) {
      gx::TreeNode* child = node->children[b];
      child->train_sums = node->train_sums + b * cells();
      child->split_choice = node->split_choice + b;
      child->predicted_level = static_cast<std::int32_t>(b % cells());
      if (model_.leaf_lists != nullptr) {
        gx::insert_leaf_by_event_share(child, &model_.leaf_lists[t], cells(), 1);
      }
    }
    return node;
  }

  // Two surrogate rules: an interval rule with a slot map and a nominal
  // rule over four levels.
  void add_surrogates(gx::TreeNode* node) {
    auto* rules = gx::pool_array<gx::SurrogateRule>(pool_, 2, ALLOC_ZERO);
    rules[0].input = 2;
    rules[0].kind = gx::SPLIT_INTERVAL;
    rules[0].value_count = 2;
    rules[0].values = array(2, 10.0);
    rules[0].child_map = gx::pool_array<std::uint8_t>(pool_, node->child_count, 0);
    for (std::uint32_t b = 0; b < node->child_count; ++b) {
      rules[0].child_map[b] = static_cast<std::uint8_t>(node->child_count - 1 - b);
    }
    rules[0].agreement = 0.75;
    rules[1].input = 3;
    rules[1].kind = gx::SPLIT_NOMINAL;
    rules[1].value_count = 4;
    auto* map = gx::pool_array<std::uint8_t>(pool_, 4, 0);
    const std::uint8_t bytes[4] = {0, 1, 254, 255};
    std::memcpy(map, bytes, 4);
    rules[1].values = map;
    node->surrogates = rules;
    node->surrogate_count = 2;
  }

  // The tree of the ownership tests: a root split three ways, its middle
  // child split again with a separate missing-value child, surrogates on
  // both split nodes.
  gx::TreeNode* grow(std::int32_t t) {
    gx::TreeNode* root = split(t, root_leaf(t, 1.0), {1.0, 2.0}, 0, 100.0);
    add_surrogates(root);
    gx::TreeNode* inner = split(t, root->children[1], {0.5}, 1, 200.0, true);
    add_surrogates(inner);
    return root;
  }

 private:
  MemoryPool* pool_ = nullptr;
  EngineInstance instance_{};
  gx::ModelContext model_{};
  gx::RowBlock** no_blocks_ = nullptr;
  std::int64_t start_ = 0;
};

// The collapse of a split node into a leaf as pruning does it.
inline gx::TreeNode* collapse(gx::ModelContext& model, std::int32_t t, gx::TreeNode* node) {
  gx::TreeNode* leaf = gx::collapse_to_leaf(&model, t, node, nullptr, nullptr);
  EXPECT_NE(leaf, nullptr);
  return leaf;
}

}  // namespace prune_test
