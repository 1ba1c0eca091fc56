#include "grow/pass_exchange.h"

#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "grow/split_exchange.h"
#include "grow/split_search.h"
#include "grow/status_ids.h"
#include "tree/store.h"

namespace gx {

GxStatus take_candidate(ModelContext* model, std::int32_t t, std::int64_t children, std::int64_t c,
                        SplitChoice& record) {
  if (is_no_value(record.worth)) return GX_OK;
  const SplitCandidate& k = slot_candidates(model, t)[record.input_position * children + c];
  const std::int64_t slots = static_cast<std::int64_t>(std::max(model->params.max_branches, 0)) + 1;
  const bool shape_ok = k.input == record.input && candidate_fits(model, k, slots);
  GX_EXPECT(shape_ok);
  if (!shape_ok) {
    record.worth = kMissing;
    return GX_OK;
  }
  return copy_candidate(model, k, record);
}

GxStatus LocalExchange::transfer_candidates(GxStatus status, const PassTrees& trees) {
  for (std::size_t t = 0; t < trees.chosen.size(); ++t) {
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
  split.key = leaf != nullptr ? leaf->registry_index : -1;
  if (leaf != nullptr) split.choice = *leaf->split_choice;
  return GX_OK;
}

GxStatus LocalExchange::split_gave_leaf() const { return ST_SPLIT_GAVE_LEAF; }

}  // namespace gx
