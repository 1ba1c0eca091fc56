// The node slots of a growth pass (grow/grow_pass.cpp) as every worker
// keeps them: per slot the node the pass works on (the node split last,
// then the leaf chosen to split), the key of its rows, whether its tree is
// done, its child count this pass and its level rows; per tree its level
// rows. The split meeting publishes worker 0's through the model and the
// others adopt them.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "grow/node_stats.h"
#include "grow/pass_exchange.h"
#include "grow/pass_plan.h"
#include "tree/split_choice.h"
#include "tree/store.h"

namespace gx {

// Whether the best-leaf pick may choose the leaf: a usable choice, above
// the depth limit, and significant where the criterion is a p-value.
inline bool may_split(const TreeNode* leaf, const ModelParams& p, bool smallest) {
  const SplitChoice* choice = leaf->split_choice;
  if (choice == nullptr || is_no_value(choice->worth) || choice->kind < 0) return false;
  if (p.max_depth >= 0 && leaf->depth >= p.max_depth) return false;
  return !(smallest && choice->worth > p.significance);
}

// The child node c of a node this pass examines (a leaf is its own child).
inline TreeNode* child_of(TreeNode* node, std::int64_t c) {
  if (node->is_leaf != 0) return node;
  return node->children[c];
}

// A block of the pass indexed by one kind of index only (a slot's or a
// tree's), so that a tree's index given for a slot does not compile.
template <typename T, typename Index>
class IndexedBlock {
 public:
  bool make(MemoryPool* pool, std::int64_t count) { return block_.make(pool, count); }
  T& operator[](Index i) const { return block_[index_of(i)]; }
  T* get() const { return block_.get(); }
  std::span<T> span() const { return block_.span(); }

 private:
  PoolBlock<T> block_;
};
template <typename T>
using SlotBlock = IndexedBlock<T, SlotIndex>;
template <typename T>
using TreeBlock = IndexedBlock<T, TreeIndex>;

class PassNodes {
 public:
  PassNodes(ModelContext* model, const PassPlan& plan) : model_(model), plan_(plan) {}

  // The slots' and trees' arrays, each tree's root in its slot and the
  // trees' level rows. False when memory runs short.
  bool make(MemoryPool* pool);
  // After the task's first meeting: a tree without a root is done; each
  // root leaf leaves the ranked list (worker 0). Slots past the trees are
  // done.
  void start(bool first_worker);

  std::int64_t count() const { return plan_.node_slots; }
  // The tree of slot s (through the model's slot map).
  TreeIndex tree_of(SlotIndex s) const { return TreeIndex{slot_tree(model_, index_of(s))}; }
  // The one slot of tree t where a pass splits one leaf per tree (slot t):
  // without several splits a pass, with surrogate rules or a leaf limit.
  static SlotIndex one_split_slot(TreeIndex t) { return SlotIndex{index_of(t)}; }

  // Whether every slot not done routes its rows from the lists (its node
  // has been split): from then on a pass may count rows as it routes them
  // and derive a child's counts. Every worker decides alike.
  bool all_keyed() const;
  // The key of the rows each slot's pass routes and counts: the leaf split
  // last, or before the first split the root leaf itself.
  void set_row_keys();
  // Per slot its child count this pass (0 when done).
  std::int64_t plan_children(SlotIndex s);

  PassTrees pass_trees() const;
  // The split meeting's slots to the model, and each worker's copy of them.
  void publish() const;
  void adopt_published();

  // The largest tree's level rows S.
  std::int64_t max_tree_rows() const { return max_tree_rows_; }

  PoolBlock<TreeNode*> chosen;
  PoolBlock<std::int32_t> keys;
  PoolBlock<std::int32_t> row_keys;  // per slot: the key of the rows this pass counts
  SlotBlock<std::int32_t> done;
  SlotBlock<std::uint8_t> child_counts;
  PoolBlock<std::int64_t> level_rows;  // per slot: its tree's
  TreeBlock<std::int64_t> tree_rows;   // per tree: S

 private:
  ModelContext* model_;
  const PassPlan& plan_;
  std::int64_t max_tree_rows_ = 0;
};

}  // namespace gx
