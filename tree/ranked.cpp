/*
 * Keeps the leaves of a tree in a doubly linked list ordered by their training event share, with
 * the registry index deciding between equal shares, and walks that list down to a given depth to
 * measure event rates. The list is made by single insertions, by sorting all leaves at once, or by
 * merging a loose chain into it. The links sit in the nodes themselves, so a leaf can be in one
 * list at a time. Shares are computed from the current counts whenever they are needed, so a leaf
 * whose training counts change must be unlinked and inserted again. The rate functions may measure
 * another role's counts, but the order stays that of training.
 */
#include "tree/ranked.h"

#include <cmath>

#include "frame/util/missing.h"
#include "tree/walk.h"

namespace gx {

namespace {

// Event weight and weight of a table of rows.
struct EventWeight {
  double event = 0.0;
  double weight = 0.0;
};

// Sums the event column and all cells over the rows. The row {3, 7} with event level 1 gives event
// 7 and weight 10. An event level outside the row leaves the event at 0 but still counts the
// weight.
EventWeight table_event_weight(const double* table, std::int32_t rows, std::int32_t cells,
                               std::int32_t event_level) {
  EventWeight w;
  if (table == nullptr || cells < 1) return w;
  const bool event_in_row = event_level >= 0 && event_level < cells;
  for (std::int32_t r = 0; r < rows; ++r) {
    const double* row = table + static_cast<std::int64_t>(r) * cells;
    if (event_in_row) w.event += row[event_level];
    for (std::int32_t j = 0; j < cells; ++j) w.weight += row[j];
  }
  return w;
}

// A leaf without weight gets share 0 and so still has a place in the order. A NaN can only come
// from the counts themselves, not from 0 / 0.
double share_of(const EventWeight& w) { return w.weight > 0.0 ? w.event / w.weight : 0.0; }

double training_share(const TreeNode* leaf, std::int32_t cells, std::int32_t event_level) {
  return event_share(leaf->train_sums, cells, event_level, nullptr, nullptr);
}

// The head has no predecessor, so a null prev_ranked alone does not prove that a leaf is unlinked;
// the head has to be compared as well.
bool in_list(const TreeNode* leaf, TreeNode* const* head) {
  return leaf->prev_ranked != nullptr || (head != nullptr && *head == leaf);
}

// The comparison is also false for NaN, so such a depth is refused together with 0 and negative
// ones.
bool usable_depth(double depth) { return depth > 0.0; }

}  // namespace

// Both outputs are written even without a table, then as 0, so callers need not preset them.
double event_share(const double* counts, std::int32_t cells, std::int32_t event_level,
                   double* out_event_count, double* out_total) {
  const EventWeight w = table_event_weight(counts, 1, cells, event_level);
  if (out_event_count != nullptr) *out_event_count = w.event;
  if (out_total != nullptr) *out_total = w.weight;
  return share_of(w);
}

// A leaf that has no predecessor and is not the head leaves the list untouched and only loses its
// own links, so unlinking twice does no harm. The node itself is not freed.
void unlink_ranked_leaf(TreeNode* leaf, TreeNode** head) {
  if (leaf == nullptr) return;
  TreeNode* prev = leaf->prev_ranked;
  TreeNode* next = leaf->next_ranked;
  if (prev != nullptr) {
    prev->next_ranked = next;
    if (next != nullptr) next->prev_ranked = prev;
  } else if (head != nullptr && *head == leaf) {
    *head = next;
    if (next != nullptr) next->prev_ranked = nullptr;
  }
  leaf->prev_ranked = nullptr;
  leaf->next_ranked = nullptr;
}

// Walks from the head to the first leaf that the new one ranks before, and links it just ahead of
// that one. With shares 0.9, 0.6 and 0.2 in the list, a leaf of 0.5 stops at 0.2, goes in after
// 0.6, and the 0.2 leaf is returned.
TreeNode* insert_leaf_by_event_share(TreeNode* leaf, TreeNode** head, std::int32_t cells,
                                     std::int32_t event_level) {
  // A second insertion would link the leaf to itself.
  if (in_list(leaf, head)) unlink_ranked_leaf(leaf, head);
  const double share = training_share(leaf, cells, event_level);
  TreeNode* after = nullptr;
  for (TreeNode* q = *head; q != nullptr; q = q->next_ranked) {
    if (ranks_before(share, leaf->registry_index, training_share(q, cells, event_level),
                     q->registry_index)) {
      break;
    }
    after = q;
  }
  return link_ranked_leaf_after(leaf, head, after);
}

// Links the leaf behind `after`, or at the head when that is null, and returns its new follower or
// null. It checks neither the order nor whether the leaf is already linked; both are up to the
// caller.
TreeNode* link_ranked_leaf_after(TreeNode* leaf, TreeNode** head, TreeNode* after) {
  if (after != nullptr) {
    leaf->next_ranked = after->next_ranked;
    leaf->prev_ranked = after;
    // This must come before after->next_ranked is changed: the old follower is reached through
    // that link, and afterwards the leaf would become its own predecessor.
    if (after->next_ranked != nullptr) after->next_ranked->prev_ranked = leaf;
    after->next_ranked = leaf;
  } else {
    leaf->prev_ranked = nullptr;
    leaf->next_ranked = *head;
    if (*head != nullptr) (*head)->prev_ranked = leaf;
    *head = leaf;
  }
  return leaf->next_ranked;
}

// Neither the neighbours nor any list head are corrected, so this suits only a walk that clears
// every leaf of a list whose head is then dropped.
std::int32_t clear_leaf_links(TreeNode* node, void* /*unused*/) {
  node->next_ranked = nullptr;
  node->prev_ranked = nullptr;
  return 0;
}

std::int32_t insert_leaf_visitor(TreeNode* leaf, void* ranking_context) {
  auto* ctx = static_cast<RankingContext*>(ranking_context);
  insert_leaf_by_event_share(leaf, &ctx->head, ctx->cells, ctx->event_level);
  return 0;
}

namespace {

// One object is passed by reference through the whole sort, so that no_number, once set by any
// comparison, is still set when the sort returns.
struct SortKeys {
  std::int32_t cells;
  std::int32_t event_level;
  bool no_number = false;  // a share met that is no number

  bool before(const TreeNode* a, const TreeNode* b) {
    const double share_a = training_share(a, cells, event_level);
    const double share_b = training_share(b, cells, event_level);
    no_number = no_number || std::isnan(share_a) || std::isnan(share_b);
    return ranks_before(share_a, a->registry_index, share_b, b->registry_index);
  }
};

// The leaves chained through next_ranked, sorted by a merge sort of the
// chain: the order is total (the keys differ) wherever every share is a
// number, so the sort gives the list that one insertion after another
// gives, in n log n steps and without memory of its own.
TreeNode* sorted_chain(TreeNode* first, std::int64_t count, SortKeys& keys) {
  // Cutting the link here is what ends each sorted piece; the split above it leaves the two halves
  // joined.
  if (count <= 1) {
    if (first != nullptr) first->next_ranked = nullptr;
    return first;
  }
  const std::int64_t half = count / 2;
  TreeNode* second = first;
  // The start of the second half must be found before the first half is sorted, because sorting
  // rewrites the links followed here. The chain must hold at least `count` leaves. A count of 5
  // splits into 2 and 3.
  for (std::int64_t i = 0; i < half; ++i) second = second->next_ranked;
  TreeNode* a = sorted_chain(first, half, keys);
  TreeNode* b = sorted_chain(second, count - half, keys);
  TreeNode* head = nullptr;
  TreeNode** tail = &head;
  while (a != nullptr && b != nullptr) {
    // The second half's leaf is taken only when it ranks strictly before the other, so leaves that
    // the keys do not separate keep their order.
    TreeNode** taken = keys.before(b, a) ? &b : &a;
    *tail = *taken;
    // `tail` points at the link to fill next. It has to be set before *taken moves on, or it would
    // point into the wrong leaf.
    tail = &(*taken)->next_ranked;
    *taken = (*taken)->next_ranked;
  }
  *tail = a != nullptr ? a : b;
  // Only next_ranked is valid at this point; prev_ranked is for the caller to restore.
  return head;
}

struct Chain {
  TreeNode* first = nullptr;
  TreeNode* last = nullptr;
  std::int64_t count = 0;
};

// Appends the leaf to the chain in constant time and drops its links from an earlier ranking, so
// that an old prev_ranked cannot make it look listed.
std::int32_t chain_leaf(TreeNode* leaf, void* data) {
  auto* chain = static_cast<Chain*>(data);
  leaf->prev_ranked = nullptr;
  leaf->next_ranked = nullptr;
  if (chain->last != nullptr) {
    chain->last->next_ranked = leaf;
  } else {
    chain->first = leaf;
  }
  chain->last = leaf;
  ++chain->count;
  return 0;
}

}  // namespace

// Ranks all leaves from scratch: chains them in walk order, sorts the chain, then repairs the
// backward links. Any earlier list over these leaves is destroyed, so an old head pointer must not
// be used afterwards. A tree yielding no leaves gives a null head.
void build_leaf_ranking(TreeNode* any_node, TreeNode** out_head, std::int32_t cells,
                        std::int32_t event_level) {
  Chain chain;
  for_each_leaf(any_node, &chain, chain_leaf);
  SortKeys keys{cells, event_level};
  TreeNode* head = sorted_chain(chain.first, chain.count, keys);
  if (keys.no_number) {
    // Shares that are no number order nothing: the leaves go in one by one.
    RankingContext ctx{nullptr, cells, event_level};
    // The sort has left its own next_ranked links behind; they are cleared so that the insertions
    // start from unlinked leaves.
    for_each_leaf(any_node, nullptr, clear_leaf_links);
    for_each_leaf(any_node, &ctx, insert_leaf_visitor);
    *out_head = ctx.head;
    return;
  }
  // The sort ignores prev_ranked. Without this pass every leaf but the head would look unlinked to
  // in_list, and unlink_ranked_leaf would not take it out.
  TreeNode* prev = nullptr;
  for (TreeNode* p = head; p != nullptr; p = p->next_ranked) {
    p->prev_ranked = prev;
    prev = p;
  }
  *out_head = head;
}

// Comparing neighbours is enough because the order is transitive. An empty list passes, a share
// that is NaN fails, and the backward links are not examined.
bool ranked_list_in_order(const TreeNode* head, std::int32_t cells, std::int32_t event_level) {
  const TreeNode* prev = nullptr;
  double prev_share = 0.0;
  for (const TreeNode* q = head; q != nullptr; q = q->next_ranked) {
    const double share = training_share(q, cells, event_level);
    if (std::isnan(share)) return false;
    if (prev != nullptr &&
        !ranks_before(prev_share, prev->registry_index, share, q->registry_index)) {
      return false;
    }
    prev = q;
    prev_share = share;
  }
  return true;
}

// The chain is joined through next_ranked, holds `count` leaves, and must share none with the
// list, as no membership test is made. With 0.9, 0.5 and 0.1 listed and 0.3 and 0.7 in the chain,
// 0.7 goes after 0.9, then the walk passes 0.5 and puts 0.3 behind it, without starting again at
// the head.
void merge_ranked_leaves(TreeNode* chain, std::int64_t count, TreeNode** head, std::int32_t cells,
                         std::int32_t event_level) {
  SortKeys keys{cells, event_level};
  TreeNode* sorted = sorted_chain(chain, count, keys);
  // One walk along the list: each leaf goes after the last leaf that it does
  // not rank before, where an insertion's walk from the head places it.
  TreeNode* after = nullptr;
  TreeNode* q = *head;
  while (sorted != nullptr) {
    TreeNode* leaf = sorted;
    // The successor is read first because linking the leaf overwrites its next_ranked.
    sorted = sorted->next_ranked;
    const double share = training_share(leaf, cells, event_level);
    while (q != nullptr && !ranks_before(share, leaf->registry_index,
                                         training_share(q, cells, event_level),
                                         q->registry_index)) {
      after = q;
      q = q->next_ranked;
    }
    link_ranked_leaf_after(leaf, head, after);
    // The next leaf ranks behind this one, so it may not go in ahead of it even if `q` does not
    // move. `q` remains the follower of `after` throughout.
    after = leaf;
  }
}

// Takes leaves in training order but adds up the role's own counts, until the walk reports that it
// is finished. If the list ends first, the rate comes from what was taken.
double event_rate_at_depth(const TreeNode* first, std::int32_t cells, std::int32_t event_level,
                           double depth, DataRole role) {
  if (!usable_depth(depth)) return kMissing;
  DepthWalk walk{depth};
  for (const TreeNode* p = first; p != nullptr; p = p->next_ranked) {
    const EventWeight w = table_event_weight(measured_sums(p, role), 1, cells, event_level);
    if (walk.take(w.event, w.weight)) return walk.rate();
  }
  return walk.rate();
}

double node_event_rate_at_depth(const TreeNode* node, std::int32_t cells,
                                std::int32_t event_level, double depth, DataRole role) {
  if (!usable_depth(depth)) return kMissing;
  const double* sums = node->train_sums;
  if (role == DataRole::ROLE_VALIDATION && node->valid_sums != nullptr) sums = node->valid_sums;
  // Test counts fall back to validation before training, unlike measured_sums, which goes straight
  // to the training table.
  if (role == DataRole::ROLE_TEST) {
    if (node->test_sums != nullptr) {
      sums = node->test_sums;
    } else if (node->valid_sums != nullptr) {
      sums = node->valid_sums;
    }
  }
  if (sums == nullptr) return 0.0;
  const EventWeight w = table_event_weight(sums, node_row_count(node), cells, event_level);
  if (!(w.weight > 0.0)) return 0.0;
  // With event weight 6 in a weight of 20, a depth of 10 gives 6 / 20 = 0.3. A depth of 40 reaches
  // past the node, so the same events are spread over it: 6 / 40 = 0.15. The two forms agree where
  // depth equals weight.
  return depth < w.weight ? w.event / w.weight : w.event / depth;
}

namespace {

bool is_skipped(const TreeNode* p, const TreeNode* const* skipped, std::int32_t count) {
  if (skipped == nullptr) return false;
  for (std::int32_t i = 0; i < count; ++i) {
    if (skipped[i] == p) return true;
  }
  return false;
}

// Without a row array each item counts as one row. An item without a table or rows weighs nothing
// and has share 0, yet keeps its index.
EventWeight item_event_weight(const double* const* tables, const std::int32_t* rows,
                              std::int32_t i, std::int32_t cells, std::int32_t event_level) {
  const double* table = tables[i];
  const std::int32_t n = rows != nullptr ? rows[i] : 1;
  if (table == nullptr || n <= 0) return {};
  return table_event_weight(table, n, cells, event_level);
}

}  // namespace

// Measures the list as if the skipped leaves were gone and the items stood in their place, without
// changing any link. Items are read once in array order, so they should come sorted by falling
// share. With leaves 0.8 and 0.5 and an item of 0.6, the order taken is 0.8, 0.6, 0.5.
double lift_at_depth(const double* const* item_tables, const std::int32_t* item_rows,
                     std::int32_t item_count, const TreeNode* const* skipped,
                     std::int32_t skipped_count, const TreeNode* first, std::int32_t cells,
                     std::int32_t event_level, double depth, DataRole role) {
  if (!usable_depth(depth)) return kMissing;
  const std::int32_t items = item_tables != nullptr && item_count > 0 ? item_count : 0;
  DepthWalk walk{depth};
  std::int32_t next_item = 0;
  bool have_previous = false;
  double previous_share = 0.0;
  for (const TreeNode* p = first; p != nullptr; p = p->next_ranked) {
    if (is_skipped(p, skipped, skipped_count)) continue;
    const EventWeight leaf = table_event_weight(measured_sums(p, role), 1, cells, event_level);
    const double leaf_share = share_of(leaf);
    // Items go before the leaf while their share is at least the leaf's and
    // below the share of the leaf taken before (a higher one waits).
    while (next_item < items) {
      const EventWeight item = item_event_weight(item_tables, item_rows, next_item, cells,
                                                 event_level);
      const double g = share_of(item);
      // Leaf shares here come from the role's counts while the list follows training, so they need
      // not fall along the list. An item that fails the test also holds back those behind it. The
      // negated form makes a NaN share stop the loop.
      if (!(g >= leaf_share && (!have_previous || g < previous_share))) break;
      if (walk.take(item.event, item.weight)) return walk.rate();
      ++next_item;
    }
    if (walk.take(leaf.event, leaf.weight)) return walk.rate();
    have_previous = true;
    previous_share = leaf_share;
  }
  // Items that ranked below every leaf or were held back are taken last; with no leaves left to
  // visit, this loop handles them all.
  for (; next_item < items; ++next_item) {
    const EventWeight item = item_event_weight(item_tables, item_rows, next_item, cells,
                                               event_level);
    if (walk.take(item.event, item.weight)) return walk.rate();
  }
  return walk.rate();
}

// Gives exactly the result of lift_at_depth for the same arguments, including the missing value
// for an unusable depth.
double lift_at_depth_checked(const double* const* item_tables, const std::int32_t* item_rows,
                             std::int32_t item_count, const TreeNode* const* skipped,
                             std::int32_t skipped_count, const TreeNode* first,
                             std::int32_t cells, std::int32_t event_level, double depth,
                             DataRole role) {
  return lift_at_depth(item_tables, item_rows, item_count, skipped, skipped_count, first, cells,
                       event_level, depth, role);
}

// Starts from the node's own counts and adds each leaf ranking before it, so the node need not be
// in the list. With leaves of 9 in 10 and 6 in 10 ahead of a node of 5 in 10, the totals are 20
// and 30. The last leaf added is returned, or null when none ranks before the node.
const TreeNode* ranked_prefix_totals(const TreeNode* node, const TreeNode* first,
                                     std::int32_t cells, std::int32_t event_level,
                                     double* out_event_weight, double* out_weight) {
  EventWeight sum = table_event_weight(node->train_sums, 1, cells, event_level);
  const double share = share_of(sum);
  const TreeNode* last = nullptr;
  for (const TreeNode* q = first; q != nullptr; q = q->next_ranked) {
    // Stopping at the node itself keeps its counts, already in the sum, from being added twice.
    if (q == node) break;
    const EventWeight w = table_event_weight(q->train_sums, 1, cells, event_level);
    if (!ranks_before(share_of(w), q->registry_index, share, node->registry_index)) break;
    sum.event += w.event;
    sum.weight += w.weight;
    last = q;
  }
  if (out_event_weight != nullptr) *out_event_weight = sum.event;
  if (out_weight != nullptr) *out_weight = sum.weight;
  return last;
}

}  // namespace gx
