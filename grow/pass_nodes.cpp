/*
 * Keeps a growth pass's working arrays, one entry per node slot, through the cycle of a pass. The
 * arrays are made and seeded with the tree roots, then the slots without a root are marked done.
 * Row keys and child counts are derived from the chosen nodes and keys. One worker's choices reach
 * the others through pointers in the model, which each copies into its own arrays.
 */
#include "grow/pass_nodes.h"

#include <algorithm>
#include <cstring>

#include "grow/node_stats.h"
#include "tree/ranked.h"

namespace gx {

bool PassNodes::make(MemoryPool* pool) {
  const std::int64_t T = plan_.trees;
  const std::int64_t K = plan_.node_slots;
  if (!chosen.make(pool, K) || !keys.make(pool, K) || !done.make(pool, K) || !child_counts.make(pool, K) ||
      !level_rows.make(pool, K) || !row_keys.make(pool, K) || !tree_rows.make(pool, T)) {
    return false;
  }
  // Until the first split meeting slot t is tree t (the model's slot map
  // is set there, so nothing here reads it).
  for (std::int64_t t = 0; t < T; ++t) {
    // Writing by tree number into slot arrays relies on the plan giving at least as many slots as
    // trees.
    const std::int64_t S = level_rows_between(model_, static_cast<std::int32_t>(t), 0, plan_.positions);
    tree_rows[TreeIndex{static_cast<std::int32_t>(t)}] = S;
    level_rows[t] = S;
    max_tree_rows_ = std::max(max_tree_rows_, S);
    chosen[t] = model_->trees[t] != nullptr ? model_->trees[t]->root : nullptr;
  }
  return true;
}

void PassNodes::start(bool first_worker) {
  for (std::int32_t t = 0; t < plan_.trees; ++t) {
    done[one_split_slot(TreeIndex{t})] = chosen[t] == nullptr ? 1 : 0;
    keys[t] = -1;
    // The ranked lists belong to the shared model, so one worker alone unlinks.
    if (first_worker && model_->leaf_lists != nullptr && chosen[t] != nullptr) {
      unlink_ranked_leaf(chosen[t], &model_->leaf_lists[t]);
    }
  }
  for (std::int32_t s = plan_.trees; s < plan_.node_slots; ++s) {
    done[SlotIndex{s}] = 1;
    keys[s] = -1;
  }
}

bool PassNodes::all_keyed() const {
  for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
    // A done slot cannot hold the answer back, so with every slot done the result is true.
    if (done[SlotIndex{s}] == 0 && keys[s] < 0) return false;
  }
  return true;
}

void PassNodes::set_row_keys() {
  for (std::int64_t s = 0; s < plan_.node_slots; ++s) {
    const TreeNode* node = chosen[s];
    // Key 7 stays 7; with key -1 a root of registry index 0 gives 0, and an empty slot -1.
    row_keys[s] = keys[s] >= 0 ? keys[s] : (node != nullptr ? node->registry_index : -1);
  }
}

std::int64_t PassNodes::plan_children(SlotIndex slot) {
  const std::int32_t s = index_of(slot);
  const TreeNode* node = chosen[s];
  // Done is tested first because a done slot's node may be null. An unsplit leaf counts as its own
  // single child; a node split three ways gives 3.
  const std::int64_t n = done[slot] != 0 ? 0 : (node->is_leaf != 0 ? 1 : node->child_count);
  child_counts[slot] = static_cast<std::uint8_t>(n);
  return n;
}

PassTrees PassNodes::pass_trees() const {
  const auto K = static_cast<std::size_t>(plan_.node_slots);
  return {{chosen.get(), K}, {done.get(), K}, {child_counts.get(), K}};
}

void PassNodes::publish() const {
  // Only pointers are stored, so these arrays must outlive the other workers' copying and stay
  // unchanged during it.
  model_->pass_chosen = chosen.get();
  model_->pass_keys = keys.get();
  model_->pass_done = done.get();
}

void PassNodes::adopt_published() {
  const auto K = static_cast<std::size_t>(plan_.node_slots);
  // The publishing worker finds its own array here and has nothing to copy.
  if (model_->pass_chosen == chosen.get()) return;
  std::memcpy(chosen.get(), model_->pass_chosen, K * sizeof(TreeNode*));
  std::memcpy(keys.get(), model_->pass_keys, K * sizeof(std::int32_t));
  std::memcpy(done.get(), model_->pass_done, K * sizeof(std::int32_t));
}

}  // namespace gx
