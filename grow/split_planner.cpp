/*
 * Scans a tree's leaves for the one whose split choice has the best worth, and turns a split
 * choice into new tree nodes. SplitPlanner walks the leaves with one of the two visitors when a
 * pass splits one leaf per tree; apply_split serves both kinds of pass.
 */
#include "grow/split_planner.h"

#include "grow/grow_pass.h"
#include "grow/node_stats.h"

namespace gx {
namespace {

template <bool Smallest>
std::int32_t pick_leaf(TreeNode* leaf, void* data) {
  auto* visit = static_cast<BestLeafVisit*>(data);
  if (!may_split(leaf, visit->model->params, Smallest)) return 0;
  const SplitChoice* choice = leaf->split_choice;
  TreeNode*& best = *visit->best;
  if (best == nullptr) {
    best = leaf;
    *visit->runner_up = nullptr;
    return 0;
  }
  const double top = best->split_choice->worth;
  // The strict comparison keeps the earlier leaf on ties. The displaced leader becomes the
  // runner-up: worths 5, 9, 7, largest wanted, leave 9 best and 5 runner-up.
  if (Smallest ? choice->worth < top : choice->worth > top) {
    *visit->runner_up = best;
    best = leaf;
  }
  return 0;
}

}  // namespace

std::int32_t pick_largest_worth_leaf(TreeNode* leaf, void* visit) { return pick_leaf<false>(leaf, visit); }

std::int32_t pick_smallest_worth_leaf(TreeNode* leaf, void* visit) { return pick_leaf<true>(leaf, visit); }

TreeNode* apply_split(const ModelContext* model, TreeNode* leaf, const SplitChoice& choice, bool& refused) {
  refused = false;
  const std::int32_t children = choice.last_child + 1;
  const std::span<const double> means =
      choice.child_means != nullptr ? std::span<const double>(choice.child_means, static_cast<std::size_t>(children))
                                    : std::span<const double>();
  switch (choice.kind) {
    case SPLIT_NOMINAL: {
      const std::int64_t L = input_level_rows(model, choice.input);
      return split_leaf_nominal(leaf, means, choice.input, static_cast<std::uint8_t>(children),
                                {static_cast<const std::uint8_t*>(choice.values), static_cast<std::size_t>(L)});
    }
    case SPLIT_ORDINAL:
      return split_leaf_ordinal(leaf, means, choice.input,
                                {static_cast<const std::int32_t*>(choice.values),
                                 static_cast<std::size_t>(choice.last_child)});
    case SPLIT_INTERVAL:
      // The flag is 1 when a child remains beyond the cuts' ranges: 2 cuts make 3 ranges, so
      // last_child 3 adds a fourth child, for missing values.
      return split_leaf_interval(leaf, means, choice.input, choice.value_count < choice.last_child ? 1 : 0,
                                 {static_cast<const double*>(choice.values),
                                  static_cast<std::size_t>(choice.value_count)});
    default:
      // Kind -1, which make_choices starts each record with, lands here; the flag keeps
      // split_leaf_by from returning GX_OUT_OF_MEMORY.
      refused = true;
      return nullptr;
  }
}

}  // namespace gx
