// A tree laid out by hand for the measure tests: a header whose pool is a
// host pool named "regtree pool", a registry of leaf records, and either a
// single root leaf or a split root whose children are the leaves. Count
// arrays are laid out as the store's owners lay them out: the split root
// holds one row per child and every child points at its row.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/store.h"

namespace measures_test {

struct LeafCounts {
  std::vector<double> train;
  std::optional<std::vector<double>> valid;
  std::optional<std::vector<double>> test;
};

class FakeTree {
 public:
  FakeTree(std::int32_t cells, std::int32_t event_level,
           std::int32_t target_kind = gx::TARGET_KIND_CLASS) {
    gx::set_kernel(host::services());
    PoolAttributes attributes{};
    attributes.flags = POOL_FLAGS_OWNED_TREE;
    header_.pool = host::services()->create_pool(&attributes, nullptr, "regtree pool");
    header_.cells = cells;
    header_.event_level = event_level;
    header_.target_kind = target_kind;
    header_.input = -1;
  }
  ~FakeTree() {
    if (header_.pool != nullptr) header_.pool->destroy(header_.pool);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  // Lays out the leaves: one leaf becomes the root, several go under a split
  // root in the given order (registry order too). Roles absent from the
  // first leaf are absent from the root.
  void build(const std::vector<LeafCounts>& leaves) {
    const std::int32_t k = header_.cells;
    const std::size_t n = leaves.size();
    for (std::size_t i = 0; i < n; ++i) {
      gx::TreeNode* leaf = new_node(1);
      leaf->registry_index = static_cast<std::int32_t>(registry_.size());
      registry_.push_back(leaf);
    }
    if (n == 1) {
      gx::TreeNode* leaf = registry_.back();
      leaf->child_index = 0;
      leaf->train_sums = copy(leaves[0].train);
      if (leaves[0].valid) leaf->valid_sums = copy(*leaves[0].valid);
      if (leaves[0].test) leaf->test_sums = copy(*leaves[0].test);
      header_.root = leaf;
    } else {
      gx::TreeNode* root = new_node(0);
      root->child_count = static_cast<std::uint8_t>(n);
      children_ = std::vector<gx::TreeNode*>(registry_.end() - static_cast<std::ptrdiff_t>(n),
                                            registry_.end());
      root->children = children_.data();
      root->train_sums = rows(leaves, [](const LeafCounts& l) { return &l.train; });
      if (leaves[0].valid) {
        root->valid_sums = rows(leaves, [](const LeafCounts& l) { return &*l.valid; });
      }
      if (leaves[0].test) {
        root->test_sums = rows(leaves, [](const LeafCounts& l) { return &*l.test; });
      }
      for (std::size_t i = 0; i < n; ++i) {
        gx::TreeNode* leaf = children_[i];
        leaf->parent = root;
        leaf->child_index = static_cast<std::uint8_t>(i);
        leaf->depth = 1;
        const std::size_t at = i * static_cast<std::size_t>(k);
        leaf->train_sums = root->train_sums + at;
        if (root->valid_sums != nullptr) leaf->valid_sums = root->valid_sums + at;
        if (root->test_sums != nullptr) leaf->test_sums = root->test_sums + at;
      }
      header_.root = root;
    }
    header_.leaf_registry = registry_.data();
    header_.leaf_count = static_cast<std::int32_t>(registry_.size());
    header_.leaves_in_use = static_cast<std::int32_t>(n);
  }

  // A free record in the registry (child index 255, not the root).
  gx::TreeNode* add_free_leaf(const std::vector<double>& train) {
    gx::TreeNode* leaf = new_node(1);
    leaf->registry_index = static_cast<std::int32_t>(registry_.size());
    leaf->train_sums = copy(train);
    registry_.push_back(leaf);
    header_.leaf_registry = registry_.data();
    header_.leaf_count = static_cast<std::int32_t>(registry_.size());
    return leaf;
  }

  gx::TreeHeader& header() { return header_; }
  gx::TreeNode* root() { return header_.root; }
  gx::TreeNode* leaf(std::size_t i) { return registry_.at(i); }
  MemoryPool* pool() { return header_.pool; }

 private:
  gx::TreeNode* new_node(std::uint8_t is_leaf) {
    nodes_.emplace_back();
    gx::TreeNode* node = &nodes_.back();
    node->is_leaf = is_leaf;
    node->child_index = gx::NODE_INDEX_DETACHED;
    node->tree = &header_;
    node->target_kind = header_.target_kind;
    node->event_level = header_.event_level;
    node->split_input = -1;
    return node;
  }
  double* copy(const std::vector<double>& values) {
    arrays_.push_back(values);
    arrays_.back().resize(static_cast<std::size_t>(header_.cells), 0.0);
    return arrays_.back().data();
  }
  template <typename Pick>
  double* rows(const std::vector<LeafCounts>& leaves, Pick pick) {
    std::vector<double> all;
    for (const LeafCounts& l : leaves) {
      std::vector<double> row = *pick(l);
      row.resize(static_cast<std::size_t>(header_.cells), 0.0);
      all.insert(all.end(), row.begin(), row.end());
    }
    arrays_.push_back(std::move(all));
    return arrays_.back().data();
  }

  gx::TreeHeader header_{};
  std::deque<gx::TreeNode> nodes_;
  std::vector<gx::TreeNode*> registry_;
  std::vector<gx::TreeNode*> children_;
  std::deque<std::vector<double>> arrays_;
};

}  // namespace measures_test
