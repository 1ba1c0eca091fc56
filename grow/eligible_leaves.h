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
  // their trees into `slot_trees`, and lets them go; returns how many. Of
  // the leaves for which big(tree, leaf) holds it takes at most `big_room`:
  // the others wait on, ahead of those it takes after them.
  std::int32_t take(TreeNode** slots, std::int32_t* slot_trees, std::int32_t room) {
    return take(slots, slot_trees, room, room, [](std::int32_t, const TreeNode*) { return false; });
  }
  template <typename Big>
  std::int32_t take(TreeNode** slots, std::int32_t* slot_trees, std::int32_t room, std::int32_t big_room,
                    Big big) {
    const std::int64_t end = count_;
    std::int32_t taken = 0;
    std::int32_t bigs = 0;
    std::int64_t held = 0;  // big leaves passed over, at the array's end
    while (taken < room && count_ > 0) {
      const Waiting w = pop();
      if (big(w.tree, w.leaf)) {
        if (bigs >= big_room) {
          heap_[end - 1 - held++] = w;  // a place of a leaf popped before
          continue;
        }
        ++bigs;
      }
      slots[taken] = w.leaf;
      slot_trees[taken] = w.tree;
      ++taken;
    }
    for (std::int64_t i = end - held; i < end; ++i) push(heap_[i]);
    return taken;
  }
  std::int64_t waiting() const { return count_; }

 private:
  struct Waiting {
    std::int32_t tree;
    std::int32_t key;
    TreeNode* leaf;
  };
  bool grow();
  // The least waiting leaf out of the heap (its place, just past the heap,
  // is free then); a leaf back in (within the room).
  Waiting pop();
  void push(const Waiting& w);

  MemoryPool* pool_ = nullptr;
  Waiting* heap_ = nullptr;  // a heap of least (tree, key) on top
  std::int64_t count_ = 0;
  std::int64_t room_ = 0;
};

}  // namespace gx
