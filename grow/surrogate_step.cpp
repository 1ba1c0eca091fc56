#include "grow/surrogate_step.h"

#include <algorithm>

#include "grow/surrogate_rules.h"
#include "grow/surrogate_search.h"

namespace gx {

bool SurrogateStep::make(MemoryPool* pool) {
  if (!shape_.surrogates) return true;
  const std::int64_t B = shape_.slots;
  const std::int64_t L = shape_.max_levels;
  return rule_nodes_.make(pool, shape_.trees) && running_totals_.make(pool, B * (L + 1)) &&
         weight_rows_.make(pool, B * L) && rule_cuts_.make(pool, B) && rule_children_.make(pool, std::max(L, B));
}

void SurrogateStep::pick_nodes(const PassNodes& nodes) {
  for (std::int64_t t = 0; t < shape_.trees; ++t) {
    TreeNode* node = nodes.chosen[t];
    rule_nodes_[t] = nodes.done[t] == 0 && node != nullptr && node->is_leaf == 0 ? node : nullptr;
  }
}

void SurrogateStep::search(const PassNodes& nodes) {
  search_surrogates(worker_, worker_->instance, model_, nodes.child_counts.span(), rule_nodes_.span(),
                    running_totals_.span(), weight_rows_.span(), rule_cuts_.span(), rule_children_.span());
}

GxStatus SurrogateStep::share(GxStatus status) {
  return share_surrogate_rules(model_, worker_->instance, rule_nodes_.span(), status);
}

}  // namespace gx
