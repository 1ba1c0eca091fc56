// Shared set-up of the tree-store tests: the host kernel, a tree that is
// freed at the end, and ways to look at a tree's free lists and blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace treetest {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::reset_faults();
  }
  void TearDown() override {
    host::reset_faults();
    for (gx::TreeNode*& handle : trees_) gx::free_tree(&handle);
  }
  // A new class tree (3 levels) that the fixture frees at the end.
  gx::TreeNode* make_tree(std::int32_t kind = gx::TARGET_KIND_CLASS, std::int32_t cells = 3) {
    gx::TreeNode* root = gx::create_tree(kind, -1, cells, 0, 2);
    trees_.push_back(root);
    return root;
  }
  // Hands a tree made elsewhere (a clone) to the fixture for freeing.
  gx::TreeNode* adopt(gx::TreeNode* handle) {
    trees_.push_back(handle);
    return handle;
  }
  // Frees one of the fixture's trees now.
  void free_now(gx::TreeNode* handle) {
    for (gx::TreeNode*& h : trees_) {
      if (h == handle) gx::free_tree(&h);
    }
  }

 private:
  std::vector<gx::TreeNode*> trees_;
};

inline std::int32_t list_length(const gx::TreeNode* head) {
  std::int32_t n = 0;
  for (; head != nullptr; head = head->parent) ++n;
  return n;
}

inline std::int32_t slab_count(const gx::NodeSlab* slab) {
  std::int32_t n = 0;
  for (; slab != nullptr; slab = slab->next) ++n;
  return n;
}

inline std::vector<std::int32_t> child_keys(const gx::TreeNode* split) {
  std::vector<std::int32_t> keys;
  for (int i = 0; i < split->child_count; ++i) keys.push_back(split->children[i]->registry_index);
  return keys;
}

// Keys of the records in the tree: (is leaf, key).
inline std::set<std::pair<int, std::int32_t>> live_keys(gx::TreeNode* any) {
  std::set<std::pair<int, std::int32_t>> keys;
  gx::for_each_leaf(any, &keys, [](gx::TreeNode* n, void* d) {
    static_cast<std::set<std::pair<int, std::int32_t>>*>(d)->insert({1, n->registry_index});
    return 0;
  });
  gx::for_each_split_node(any, &keys, [](gx::TreeNode* n, void* d) {
    static_cast<std::set<std::pair<int, std::int32_t>>*>(d)->insert({0, n->registry_index});
    return 0;
  });
  return keys;
}

// The blocks the tree should hold in its pool: the header, two registries,
// the slabs, and each live split node's children and value arrays. Anything
// more in the pool is a leak.
inline std::int64_t accounted_blocks(gx::TreeNode* any) {
  const gx::TreeHeader* t = any->tree;
  std::int64_t blocks = 1 + 2 + slab_count(t->leaf_slabs) + slab_count(t->split_slabs);
  gx::for_each_split_node(any, &blocks, [](gx::TreeNode* n, void* d) {
    auto* b = static_cast<std::int64_t*>(d);
    // A children array of up to four lives in the room after its record.
    const bool own_block = n->children != nullptr && n->child_count > 4;
    *b += (own_block ? 1 : 0) + (n->split_values != nullptr ? 1 : 0);
    return 0;
  });
  return blocks;
}

inline std::int64_t pool_blocks(const gx::TreeNode* any) {
  return host::pool_stats(any->tree->pool).live_blocks;
}

}  // namespace treetest
