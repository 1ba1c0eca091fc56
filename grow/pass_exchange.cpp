/*
 * Allocates and frees tables of values, and carries out the exchange steps of a growing pass when
 * the candidates already lie in the model's own slots. Each step takes the status so far and hands
 * it on. The winning candidate of each child is copied into its split choice before a split is
 * shared from the leaf.
 */
#include "grow/pass_exchange.h"

#include <algorithm>

#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "grow/node_stats.h"
#include "grow/split_exchange.h"
#include "grow/split_search.h"
#include "grow/status_ids.h"
#include "tree/store.h"

namespace gx {

// On failure nothing is freed here: the zeroed outer array leaves unreached entries null, so
// release_value_tables can still walk all of them.
GxStatus make_value_tables(MemoryPool* pool, std::int64_t count, std::int64_t each, double**& tables) {
  tables = pool_array<double*>(pool, count, ALLOC_ZERO);
  if (tables == nullptr) return GX_OUT_OF_MEMORY;
  for (std::int64_t t = 0; t < count; ++t) {
    tables[t] = pool_array<double>(pool, each, 0);
    if (tables[t] == nullptr) return GX_OUT_OF_MEMORY;
    std::fill_n(tables[t], each, kMissing);
  }
  return GX_OK;
}

// The count must not exceed the one the tables were made with.
void release_value_tables(MemoryPool* pool, double**& tables, std::int64_t count) {
  for (std::int64_t t = 0; tables != nullptr && t < count; ++t) pool_release(pool, tables[t]);
  pool_release(pool, tables);
  tables = nullptr;
}

GxStatus take_candidate(ModelContext* model, std::int32_t t, std::int64_t children, std::int64_t c,
                        SplitChoice& record) {
  if (is_no_value(record.worth)) return GX_OK;
  // Candidates lie by input position, then child: with 3 children, child 1 of position 2 is at 2 *
  // 3 + 1 = 7.
  const SplitCandidate& k = slot_candidates(model, t)[record.input_position * children + c];
  const std::int64_t slots = static_cast<std::int64_t>(std::max(model->params.max_branches, 0)) + 1;
  const bool shape_ok = k.input == record.input && candidate_fits(model, k, slots);
  GX_EXPECT(shape_ok);
  if (!shape_ok) {
    // A mismatched candidate costs only this record its split; the status stays GX_OK, so the
    // other children are still handled.
    record.worth = kMissing;
    return GX_OK;
  }
  return copy_candidate(model, k, record);
}

GxStatus LocalExchange::sum_node_table(GxStatus status, const NodeTable& table) {
  if (table.built) set_search_range(model_, table.slot, 0, slot_positions(model_));
  return status;
}

GxStatus LocalExchange::transfer_candidates(GxStatus status, const PassTrees& trees) {
  for (std::size_t t = 0; t < trees.chosen.size(); ++t) {
    // Finished trees are skipped; after a failure no further candidate is copied.
    if (trees.done[t] != 0) continue;
    const std::int64_t n = trees.child_counts[t];
    for (std::int64_t c = 0; c < n && status == GX_OK; ++c) {
      status = take_candidate(model_, static_cast<std::int32_t>(t), n, c, trees.chosen[t]->split_choice[c]);
    }
  }
  return status;
}

GxStatus LocalExchange::share_split(std::int32_t t, GxStatus status, const PassTrees& trees,
                                    SharedSplit& split) {
  if (status != GX_OK) return status;
  TreeNode* leaf = trees.chosen[static_cast<std::size_t>(t)];
  split.leaf = leaf;
  // Without a leaf the key is -1 and the choice keeps what it held.
  split.key = leaf != nullptr ? leaf->registry_index : -1;
  if (leaf != nullptr) split.choice = *leaf->split_choice;
  return GX_OK;
}

GxStatus LocalExchange::split_gave_leaf() const { return ST_SPLIT_GAVE_LEAF; }

}  // namespace gx
