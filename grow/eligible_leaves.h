// The leaves that passes of several splits may still take, between passes.
//
// A pass that splits several leaves takes the eligible leaves of every tree
// in tree order and each tree's registry order, as many as its node slots
// hold. A leaf's eligibility is settled once its choice is made (its
// choice, its depth and its worth do not change while it is a leaf), and
// leaves come only from the splits of the passes: so the leaves a pass may
// take are those left over from the passes before and the children of the
// nodes split last, and the pass needs no walk over every leaf of a tree.
// They wait here, least (tree, registry key) first: a record keeps its key
// while it is a leaf.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/kernel.h"

namespace gx {

class EligibleLeaves {
 public:
  EligibleLeaves() = default;
  EligibleLeaves(const EligibleLeaves&) = delete;
  EligibleLeaves& operator=(const EligibleLeaves&) = delete;
  ~EligibleLeaves() { release(); }

  // Room for `room` waiting leaves at first (it grows as leaves come).
  // False when memory runs short.
  bool make(MemoryPool* pool, std::int64_t room);
  void release();

  // The leaf of tree `tree` waits when it may be split (grow/pass_nodes.h's
  // may_split under the tree's criterion); GX_OUT_OF_MEMORY when it cannot.
  GxStatus offer(const ModelContext* model, std::int32_t tree, TreeNode* leaf);
  // Fills slots [0, room) with the waiting leaves of least (tree, key),
  // their trees into `slot_trees`, and lets them go; returns how many.
  std::int32_t take(TreeNode** slots, std::int32_t* slot_trees, std::int32_t room);
  std::int64_t waiting() const { return count_; }

 private:
  struct Waiting {
    std::int32_t tree;
    std::int32_t key;
    TreeNode* leaf;
  };
  bool grow();

  MemoryPool* pool_ = nullptr;
  Waiting* heap_ = nullptr;  // a heap of least (tree, key) on top
  std::int64_t count_ = 0;
  std::int64_t room_ = 0;
};

}  // namespace gx
