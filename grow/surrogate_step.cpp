/*
 * Takes one worker through the surrogate rules of a pass. The scratch is sized from the plan, the
 * node each tree split last is noted, and the search and the sharing over processes both read that
 * list of nodes. So pick_nodes has to run before search and share in a pass, and make before all
 * three.
 */
#include "grow/surrogate_step.h"

#include <algorithm>

#include "grow/surrogate_rules.h"
#include "grow/surrogate_search.h"

namespace gx {

bool SurrogateStep::make(MemoryPool* pool) {
  const std::int64_t B = plan_.slots;
  const std::int64_t L = plan_.max_levels;
  // The first block that cannot be made ends the chain with false. With B = 3 and L = 10 the
  // totals take 33 doubles, the weights 30 and the child bytes 10.
  return rule_nodes_.make(pool, plan_.trees) && running_totals_.make(pool, B * (L + 1)) &&
         weight_rows_.make(pool, B * L) && rule_cuts_.make(pool, B) && rule_children_.make(pool, std::max(L, B));
}

void SurrogateStep::pick_nodes(const PassNodes& nodes) {
  // With rules a pass splits one leaf per tree: slot t is tree t.
  for (std::int32_t t = 0; t < plan_.trees; ++t) {
    TreeNode* node = nodes.chosen[t];
    const bool done = nodes.done[PassNodes::one_split_slot(TreeIndex{t})] != 0;
    // Null stands for a tree that gets no rules: it is done, has no chosen node, or its node is
    // still a leaf.
    rule_nodes_[t] = !done && node != nullptr && node->is_leaf == 0 ? node : nullptr;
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
