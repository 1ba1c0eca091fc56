#include "grow/kept_counts.h"

#include <algorithm>
#include <limits>

#include "grow/node_rows.h"
#include "grow/node_stats.h"
#include "grow/pass_search.h"
#include "grow/search_counts.h"

namespace gx {

bool KeptCounts::make(const PassNodes& nodes) {
  if (!slot_counts_.make(worker_->work_pool, plan_.node_slots) ||
      !derived_.make(worker_->work_pool, plan_.node_slots)) {
    return false;
  }
  worker_->leaf_counts = nullptr;
  return worker_->index != 0 || make_tables(nodes);
}

// Worker 0's kept leaf counts, where a local process's rows may all count 1
// or its sums are exact (every_worker_may_keep); without them every child
// is counted. False when memory runs short.
bool KeptCounts::make_tables(const PassNodes& nodes) {
  if (plan_.kept == PassKept::none || model_->training_blocks == nullptr) return true;
  const std::int64_t K = plan_.node_slots;
  std::int64_t* cells = pool_array<std::int64_t>(worker_->work_pool, K, 0);
  if (cells == nullptr) return false;
  // A slot of several per tree may hold a node of any tree: every table
  // is then as large as the largest tree's.
  std::int64_t largest = 0;
  for (std::int32_t t = 0; t < plan_.trees; ++t) largest = std::max(largest, nodes.tree_rows[TreeIndex{t}]);
  // A fixed-point number takes the room of four counts.
  const std::int64_t room = slots_.exact() ? static_cast<std::int64_t>(sizeof(FixedCell) / sizeof(std::int32_t)) : 1;
  for (std::int64_t s = 0; s < K; ++s) {
    cells[s] = (plan_.slots_past_trees() ? largest : nodes.level_rows[s]) * plan_.cells * room;
  }
  const bool made = leaf_counts_.make(model_->instance->pool, {cells, static_cast<std::size_t>(K)}, plan_.slots);
  pool_release(worker_->work_pool, cells);
  if (made) worker_->leaf_counts = &leaf_counts_;
  return made;
}

KeptFit KeptCounts::fit() const {
  return every_worker_may_keep() && tables() != nullptr ? KeptFit::fits : KeptFit::none;
}

// Whether leaves keep their counts: every worker's rows listed and either
// counting 1 (a class target without weights), at most 2^31 - 1 of them in
// all (a kept count is 32 bits), or summed exactly in fixed point; a local
// process (the split search merges the tables item by item), no surrogate
// rules (plan_pass). After the task's first meeting, before the plan is
// settled.
bool KeptCounts::every_worker_may_keep() const {
  if (plan_.kept == PassKept::none) return false;
  const EngineInstance* instance = model_->instance;
  std::int64_t rows = 0;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    const NodeRowLists* lists = instance->workers[w].node_rows;
    if (lists == nullptr || (!slots_.exact() && !worker_rows_tallied(model_, w))) return false;
    rows += lists->capacity;
  }
  return slots_.exact() || rows <= std::numeric_limits<std::int32_t>::max();
}

const DerivedChild* KeptCounts::derived_children(const SearchCounts& counts) {
  if (!keeps()) return nullptr;
  for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
    derived_[s] = counts.counts(s) ? DerivedChild{} : tables()->derived(s);
  }
  return derived_.get();
}

std::span<const SlotKeptCounts> KeptCounts::search_slots(bool derive) {
  if (!keeps()) return {};
  for (std::int32_t s = 0; s < plan_.node_slots; ++s) slot_counts_[s] = tables()->slot(s, derive);
  return {slot_counts_.get(), static_cast<std::size_t>(plan_.node_slots)};
}

GxStatus KeptCounts::keep_children(GxStatus status, const PassNodes& nodes, const PassSearch& search) {
  if (!keeps() || status != GX_OK) return status;
  const SearchCounts& counts = search.counts();
  // The children of a slot the search counts have fewer rows still: the
  // search counts them too, and they keep nothing. Where the search counts
  // every node of fewer rows than the bins, nor do the children of that
  // weight (their training sums' first number: rows, or their weights).
  const double fewest = search.counts_few_rows() ? static_cast<double>(plan_.max_levels) : 0.0;
  for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
    TreeNode* node = nodes.done[SlotIndex{s}] == 0 && !counts.counts(s) ? nodes.chosen[s] : nullptr;
    const double* weights = node != nullptr && fewest > 0.0 ? node->train_sums : nullptr;
    if (!tables()->keep_children(s, node, model_->params.max_depth, weights, plan_.cells, fewest)) {
      return GX_OUT_OF_MEMORY;
    }
  }
  return GX_OK;
}

void KeptCounts::drop_unsplittable(TreeIndex t, TreeNode* node) {
  if (!keeps()) return;
  const bool smallest = criterion_is_p_value(model_->tree_criterion[index_of(t)]);
  const std::int64_t n = node->is_leaf != 0 ? 1 : node->child_count;
  for (std::int64_t c = 0; c < n; ++c) {
    const TreeNode* leaf = child_of(node, c);
    if (leaf != nullptr && !may_split(leaf, model_->params, smallest)) tables()->drop_leaf(leaf);
  }
}

}  // namespace gx
