/*
 * Keeps the waiting leaves as a binary heap in one pool array, which offer fills and take drains
 * through pop and push. Call make first, since growth allocates from the pool it stores.
 */
#include "grow/eligible_leaves.h"

#include <algorithm>
#include <cstring>

#include "data/tree_stats.h"
#include "frame/util/pool_alloc.h"
#include "grow/pass_nodes.h"

namespace gx {
namespace {

// The heap's order: the least (tree, key) on top.
struct LaterFirst {
  template <typename W>
  bool operator()(const W& a, const W& b) const {
    // The standard heap functions put the greatest element on top, so the comparison is reversed:
    // (0, 7) comes out before (1, 2).
    return a.tree != b.tree ? a.tree > b.tree : a.key > b.key;
  }
};

}  // namespace

bool EligibleLeaves::make(MemoryPool* pool, std::int64_t room) {
  release();
  pool_ = pool;
  room_ = std::max<std::int64_t>(room, 1);
  heap_ = pool_array<Waiting>(pool, room_, 0);
  if (heap_ == nullptr) room_ = 0;
  return heap_ != nullptr;
}

void EligibleLeaves::release() {
  if (pool_ != nullptr) pool_release(pool_, heap_);
  heap_ = nullptr;
  count_ = 0;
  room_ = 0;
}

bool EligibleLeaves::grow() {
  const std::int64_t room = std::max<std::int64_t>(2 * room_, 16);
  auto* grown = pool_array<Waiting>(pool_, room, 0);
  // Returning before the old array is released keeps the waiting leaves intact.
  if (grown == nullptr) return false;
  // Copying in array order keeps the heap valid without rebuilding it.
  if (count_ > 0) std::memcpy(grown, heap_, static_cast<std::size_t>(count_) * sizeof(Waiting));
  pool_release(pool_, heap_);
  heap_ = grown;
  room_ = room;
  return true;
}

GxStatus EligibleLeaves::offer(const ModelContext* model, std::int32_t tree, TreeNode* leaf) {
  if (leaf == nullptr || leaf->is_leaf == 0) return GX_OK;
  if (!may_split(leaf, model->params, criterion_is_p_value(model->tree_criterion[tree]))) return GX_OK;
  if (count_ == room_ && !grow()) return GX_OUT_OF_MEMORY;
  push({tree, leaf->registry_index, leaf});
  return GX_OK;
}

EligibleLeaves::Waiting EligibleLeaves::pop() {
  std::pop_heap(heap_, heap_ + count_, LaterFirst{});
  return heap_[--count_];
}

void EligibleLeaves::push(const Waiting& w) {
  // No room check here: offer grows the array first, and take puts back only leaves it popped.
  heap_[count_++] = w;
  std::push_heap(heap_, heap_ + count_, LaterFirst{});
}

}  // namespace gx
