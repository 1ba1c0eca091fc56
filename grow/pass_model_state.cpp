#include "grow/pass_model_state.h"

#include <algorithm>

#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "grow/growth_history.h"
#include "grow/pass_exchange.h"
#include "grow/split_search.h"

namespace gx {

void PassModelState::clear() const {
  model_->search_ranges = nullptr;
  model_->best_values = nullptr;
  model_->split_candidates = nullptr;
  model_->change_pairs = nullptr;
  model_->history_leaf_sums = nullptr;
}

GxStatus PassModelState::make(CandidateMaps maps, HistoryState history) {
  made_ = true;
  const std::int64_t T = plan_.node_slots;
  const std::int64_t per_tree = plan_.positions * plan_.slots;
  model_->search_ranges = pool_array<std::int32_t>(pool_, 2 * T, ALLOC_ZERO);
  if (model_->search_ranges == nullptr) return GX_OUT_OF_MEMORY;
  if (make_value_tables(pool_, T, per_tree, model_->best_values) != GX_OK) return GX_OUT_OF_MEMORY;
  auto** candidates = pool_array<SplitCandidate*>(pool_, T, ALLOC_ZERO);
  model_->split_candidates = candidates;
  if (candidates == nullptr) return GX_OUT_OF_MEMORY;
  // Every slot's candidates in one block, their arrays in another: a slot
  // that no pass uses then costs no page of memory touched.
  if (T > 0) {
    candidates[0] = pool_array<SplitCandidate>(pool_, T * per_tree, ALLOC_ZERO);
    if (candidates[0] == nullptr) return GX_OUT_OF_MEMORY;
    for (std::int64_t t = 1; t < T; ++t) candidates[t] = candidates[0] + t * per_tree;
    if (!make_candidate_arrays(candidates, per_tree, maps)) return GX_OUT_OF_MEMORY;
  }
  if (history == HistoryState::kept) {
    const std::int64_t doubles = 2 * plan_.trees * change_pairs_per_tree(model_);
    model_->change_pairs = pool_array<double>(pool_, doubles, 0);
    if (model_->change_pairs == nullptr) return GX_OUT_OF_MEMORY;
    std::fill_n(model_->change_pairs, doubles, kMissing);
    if (make_history_leaf_sums(model_) != GX_OK) return GX_OUT_OF_MEMORY;
  }
  return GX_OK;
}

void PassModelState::release() {
  if (!made_) return;
  made_ = false;
  const std::int64_t T = plan_.node_slots;
  pool_release(pool_, model_->change_pairs);
  release_history_leaf_sums(model_);
  pool_release(pool_, model_->search_ranges);
  release_value_tables(pool_, model_->best_values, T);
  SplitCandidate** candidates = model_->split_candidates;
  if (candidates != nullptr && T > 0 && candidates[0] != nullptr) {
    // Every slot's candidates are one block, their arrays another, from
    // the first candidate's.
    pool_release(pool_, candidates[0][0].values);
    pool_release(pool_, candidates[0]);
  }
  pool_release(pool_, candidates);
  model_->change_pairs = nullptr;
  model_->search_ranges = nullptr;
  model_->split_candidates = nullptr;
}

// The arrays of the `per_slot` candidates of each slot, as
// large as the searches may fill them, cut from one zeroed block (whose
// start is the first candidate's values): a model grown with several node
// slots has thousands of candidates. The surrogate search uses the first
// entry of each input position of a slot, with a child map.
bool PassModelState::make_candidate_arrays(SplitCandidate* const* candidates, std::int64_t per_slot,
                                           CandidateMaps maps) {
  const std::int64_t slots = plan_.node_slots;
  const std::int64_t b = plan_.slots - 1;
  const auto round = [](std::int64_t bytes) { return (bytes + 15) / 16 * 16; };
  const std::int64_t values = round(std::max(plan_.max_class_levels, 8 * b));
  const std::int64_t branch = round(plan_.slots * (slots_.interval() ? sizeof(double) : sizeof(std::int32_t)));
  const std::int64_t sums = round((b + 2) * plan_.cells * std::int64_t{sizeof(double)});
  const std::int64_t remap = maps == CandidateMaps::per_position ? round(plan_.slots) : 0;
  const std::int64_t each = values + branch + sums;
  const std::int64_t mapped = std::min(plan_.positions, per_slot);
  auto* block = pool_array<std::uint8_t>(pool_, slots * (per_slot * each + mapped * remap), ALLOC_ZERO);
  if (block == nullptr) return false;
  std::uint8_t* at = block;
  for (std::int64_t t = 0; t < slots; ++t) {
    for (std::int64_t i = 0; i < per_slot; ++i) {
      SplitCandidate& c = candidates[t][i];
      c.values = at;
      if (slots_.interval()) {
        c.branch_means = reinterpret_cast<double*>(at + values);
      } else {
        c.branch_levels = reinterpret_cast<std::int32_t*>(at + values);
      }
      c.branch_sums = reinterpret_cast<double*>(at + values + branch);
      at += each;
    }
    for (std::int64_t i = 0; remap > 0 && i < mapped; ++i) {
      candidates[t][i].remap = at;
      at += remap;
    }
  }
  return true;
}

}  // namespace gx
