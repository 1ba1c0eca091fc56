// The ranked leaf list of a class tree: its leaves linked in descending
// order of their training event share (ties by ascending registry index),
// and the readers of the event rate at a depth of weight along it.
//
// The readers answer the missing value for a depth of 0 or below, where a
// rate per unit of depth does not exist.
#pragma once

#include <cstdint>

#include "tree/metrics.h"
#include "tree/store.h"

namespace gx {

// Share of the event level in a count array: event count / total when the
// total is above 0, else 0. Both outputs are written when given; a missing
// array (or an event level outside the cells) gives 0 for the event count.
double event_share(const double* counts, std::int32_t cells, std::int32_t event_level,
                   double* out_event_count, double* out_total);

// The callback data of insert_leaf_visitor.
struct RankingContext {
  TreeNode* head;
  std::int32_t cells;
  std::int32_t event_level;
};

// Inserts the leaf at its place and returns its new successor (null when it
// became the last). A leaf that is already in the list is taken out first.
TreeNode* insert_leaf_by_event_share(TreeNode* leaf, TreeNode** head, std::int32_t cells,
                                     std::int32_t event_level);

// Links a leaf that is in no list right after `after` (null: at the head);
// the caller knows that this is its place. Returns its new successor.
TreeNode* link_ranked_leaf_after(TreeNode* leaf, TreeNode** head, TreeNode* after);

// The order of the list: a leaf of training event share `share_a` and key
// `key_a` goes before one of `share_b` and `key_b`.
inline bool ranks_before(double share_a, std::int32_t key_a, double share_b, std::int32_t key_b) {
  return share_a > share_b || (share_a == share_b && key_a < key_b);
}

// The walk along a depth of weight: each step adds one piece (a leaf or an
// item) and reports when the depth is reached. Every reader of a rate at a
// depth takes its pieces through this, so that the same pieces give the
// same bits.
struct DepthWalk {
  double depth;
  double passed = 0.0;
  double events = 0.0;

  // Adds a piece of event weight `event` and weight `weight`; true when the
  // depth is reached (the rate is then final).
  bool take(double event, double weight) {
    const double reached = passed + weight;
    if (weight > 0.0) events += reached > depth ? event * (depth - passed) / weight : event;
    if (reached >= depth) return true;
    passed = reached;
    return false;
  }
  double rate() const { return events / depth; }
};

// Takes the leaf out of the list and clears both its links. Whether it was
// the head is decided by the head itself: a leaf without a predecessor that
// is not the head is not in the list, and the list stays as it is.
void unlink_ranked_leaf(TreeNode* leaf, TreeNode** head);

// Leaf callbacks: clear both links; insert into RankingContext.head.
std::int32_t clear_leaf_links(TreeNode* node, void* unused);
std::int32_t insert_leaf_visitor(TreeNode* leaf, void* ranking_context);

// Rebuilds the tree's list from scratch (any node of the tree).
void build_leaf_ranking(TreeNode* any_node, TreeNode** out_head, std::int32_t cells,
                        std::int32_t event_level);

// Whether the list is in its order: every share a number and each leaf
// ranked strictly before the next.
bool ranked_list_in_order(const TreeNode* head, std::int32_t cells, std::int32_t event_level);

// Links the leaves chained through next_ranked from `chain` (`count` of
// them, each in no list, with a share that is a number) into a list in its
// order, in one walk along it: the list that inserting them one after
// another gives.
void merge_ranked_leaves(TreeNode* chain, std::int64_t count, TreeNode** head, std::int32_t cells,
                         std::int32_t event_level);

// Event rate of the best-ranked leaves up to a depth of weight, for a role.
double event_rate_at_depth(const TreeNode* first, std::int32_t cells, std::int32_t event_level,
                           double depth, DataRole role);

// Event rate of a single node taken as the only leaf of a ranking (test
// falls back to validation, then training).
double node_event_rate_at_depth(const TreeNode* node, std::int32_t cells,
                                std::int32_t event_level, double depth, DataRole role);

// The event rate of the list with the skipped leaves left out and the item
// tables merged in by their share.
double lift_at_depth(const double* const* item_tables, const std::int32_t* item_rows,
                     std::int32_t item_count, const TreeNode* const* skipped,
                     std::int32_t skipped_count, const TreeNode* first, std::int32_t cells,
                     std::int32_t event_level, double depth, DataRole role);

// The same function under the name pruning calls.
double lift_at_depth_checked(const double* const* item_tables, const std::int32_t* item_rows,
                             std::int32_t item_count, const TreeNode* const* skipped,
                             std::int32_t skipped_count, const TreeNode* first,
                             std::int32_t cells, std::int32_t event_level, double depth,
                             DataRole role);

// Event weight and weight of the ranking up to and including the node;
// returns the last leaf ranked ahead of it, or null.
const TreeNode* ranked_prefix_totals(const TreeNode* node, const TreeNode* first,
                                     std::int32_t cells, std::int32_t event_level,
                                     double* out_event_weight, double* out_weight);

}  // namespace gx
