// The split planner of a growth pass: the split meeting's serial part on
// every process, which makes each slot's split choices, picks the leaves to
// split and splits them, and publishes the slots to the workers.
//
// A pass splits one leaf per tree (the best of all its leaves, as serial
// best-first growth does), or where a process splits alone, without a leaf
// limit and without surrogate rules, every eligible leaf of every tree as
// far as the node slots hold them (grow/split_order.h); the growth history
// is then written once every tree is grown, in the order of one split per
// pass, from the split order this planner keeps. Which of the two the
// passes take (PassSplits) and how the history is written (PassHistory)
// are the plan's dimensions this planner owns, settled after the task's
// first meeting: several splits need every worker's rows in lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "data/model.h"
#include "data/tree_stats.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "grow/eligible_leaves.h"
#include "grow/grow_pass.h"
#include "grow/growth_history.h"
#include "grow/kept_counts.h"
#include "grow/node_rows.h"
#include "grow/pass_exchange.h"
#include "grow/pass_nodes.h"
#include "grow/pass_plan.h"
#include "grow/split_order.h"
#include "grow/split_search.h"
#include "grow/status_ids.h"
#include "tree/ranked.h"
#include "tree/split_choice.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {

// Whether v is a better split value than `than` under the criterion.
inline bool better_value(std::uint32_t criterion, double v, double than) {
  return criterion_is_p_value(criterion) ? v < than : v > than;
}

// Splits the leaf by the choice: the new split node, or null (`refused`:
// the choice is of no kind the kernels split by; else memory ran short).
TreeNode* apply_split(const ModelContext* model, TreeNode* leaf, const SplitChoice& choice, bool& refused);

template <PassExchange Exchange>
class SplitPlanner {
 public:
  SplitPlanner(ModelContext* model, const PassPlan& plan, Exchange& exchange, PassNodes& nodes,
               KeptCounts& kept)
      : model_(model), plan_(plan), exchange_(exchange), nodes_(nodes), kept_(kept) {}
  SplitPlanner(const SplitPlanner&) = delete;
  SplitPlanner& operator=(const SplitPlanner&) = delete;

  // Worker 0 (before the plan is settled): the split order, where a pass
  // may split several leaves.
  GxStatus make_order(MemoryPool* pool) {
    model_->pass_slot_trees = nullptr;
    model_->pass_slot_count = 0;
    model_->split_order = nullptr;
    if (!several()) return GX_OK;
    pool_ = pool;
    if (make_split_order(pool, plan_.trees, static_cast<std::int32_t>(plan_.node_slots), order_) != GX_OK ||
        !eligible_.make(pool, plan_.node_slots)) {
      return GX_OUT_OF_MEMORY;
    }
    order_.eligible = &eligible_;
    model_->split_order = &order_;
    return GX_OK;
  }
  void release_order() {
    if (pool_ == nullptr) return;
    pool_ = nullptr;
    eligible_.release();
    release_split_order(model_, order_);
    model_->split_order = nullptr;
    model_->pass_slot_trees = nullptr;
    model_->pass_slot_count = 0;
  }

  // Whether the passes write the growth history as they go (with several
  // splits per pass it is written once every tree is grown).
  bool history_live() const { return plan_.history == PassHistory::live; }
  // Whether this process writes the growth history at all.
  bool writes_history() const { return plan_.history != PassHistory::none; }

  // Marks done every tree that has reached the leaf limit; true when every
  // tree is done. Every worker applies it to its own slots (the trees do
  // not change between the node statistics and the split meeting).
  // A leaf limit keeps a pass to one split per tree: slot t is tree t.
  bool apply_leaf_limit() {
    if (model_->params.leaf_limit < 0) return false;
    bool all = true;
    for (std::int32_t t = 0; t < plan_.trees; ++t) {
      const SlotIndex s = PassNodes::one_split_slot(TreeIndex{t});
      if (nodes_.done[s] == 0 && tree_leaf_count(nodes_.chosen[t]) >= model_->params.leaf_limit) {
        nodes_.done[s] = 1;
      }
      all = all && nodes_.done[s] != 0;
    }
    return all;
  }

  // The serial part of the split meeting: the process that decides makes
  // every slot's choices from the best values, each child's winning
  // candidate comes into its choice record, the leaves to split are picked
  // and split, and the slots are published to the workers. Once the
  // choices' status is shared, every process takes every exchange step to
  // the end (a process that has failed meanwhile with neutral content), and
  // one status combine closes the meeting, so that every process leaves it
  // together.
  GxStatus split_meeting(GxStatus status) {
    const PassTrees trees = nodes_.pass_trees();
    status = exchange_.collect_best_values(status, trees);
    if (exchange_.decides()) {
      for (std::int32_t s = 0; s < plan_.node_slots && status == GX_OK; ++s) {
        if (nodes_.done[SlotIndex{s}] == 0) status = make_choices(SlotIndex{s});
      }
    }
    bool go_on = false;
    status = exchange_.share_choice_status(status, go_on);
    if (go_on) {
      status = exchange_.transfer_candidates(status, trees);
      if (several()) {
        if (status == GX_OK) status = split_several();
      } else {
        if (exchange_.decides() && status == GX_OK) {
          for (std::int32_t t = 0; t < plan_.trees; ++t) {
            if (nodes_.done[PassNodes::one_split_slot(TreeIndex{t})] == 0) pick_best_leaf(TreeIndex{t});
          }
        }
        for (std::int32_t t = 0; t < plan_.trees; ++t) {
          if (nodes_.done[PassNodes::one_split_slot(TreeIndex{t})] == 0) status = split_tree(TreeIndex{t}, status);
        }
      }
      status = exchange_.combine(status);
    }
    bool all = true;
    for (std::int32_t s = 0; s < plan_.node_slots; ++s) all = all && nodes_.done[SlotIndex{s}] != 0;
    model_->all_done = all ? 1 : 0;
    nodes_.publish();
    if (several() && all && status == GX_OK) {
      status = restore_serial_order(model_, *model_->split_order, writes_history());
    }
    return status;
  }

  // After the split meeting: the published slots, and with several splits
  // per pass each slot's level rows (its tree's).
  void adopt_published() {
    nodes_.adopt_published();
    if (!several()) return;
    for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
      nodes_.level_rows[s] = nodes_.tree_rows[nodes_.tree_of(SlotIndex{s})];
    }
  }

 private:
  bool several() const { return plan_.splits == PassSplits::several; }

  // The slot's split choices: per child the best value over the input
  // positions, the earlier position on ties.
  GxStatus make_choices(SlotIndex slot) {
    const std::int32_t s = index_of(slot);
    auto* choices = pool_array<SplitChoice>(model_->instance->pool, plan_.slots, ALLOC_ZERO);
    if (choices == nullptr) return GX_OUT_OF_MEMORY;
    TreeNode* node = nodes_.chosen[s];
    const std::int64_t n = nodes_.child_counts[slot];
    const double* best = slot_best_values(model_, s);
    const TreeIndex tree = nodes_.tree_of(slot);
    const std::uint32_t criterion = model_->tree_criterion[index_of(tree)];
    for (std::int64_t c = 0; c < n; ++c) {
      SplitChoice& r = choices[c];
      r.leaf_key = child_of(node, c)->registry_index;
      r.input_position = 0;
      r.input = input_at_position(model_, s, 0);
      r.worth = best[c];
      r.displaced_worth = kMissing;
      r.owner_rank = exchange_.owner_of(0);
      r.kind = -1;
    }
    for (std::int64_t p = 1; p < plan_.positions; ++p) {
      for (std::int64_t c = 0; c < n; ++c) {
        SplitChoice& r = choices[c];
        const double v = best[p * n + c];
        if (is_no_value(v) || !(is_no_value(r.worth) || better_value(criterion, v, r.worth))) continue;
        r.displaced_worth = r.worth;
        r.worth = v;
        r.input_position = static_cast<std::int32_t>(p);
        r.input = input_at_position(model_, s, p);
        r.owner_rank = exchange_.owner_of(p);
      }
    }
    // A node owns its choices: an array it held before (a root leaf's,
    // carried to the split node that replaced it) is released here.
    if (node->split_choice != nullptr && (node->is_leaf == 0 || node->parent == nullptr)) {
      if (node->is_leaf == 0) {
        for (std::uint32_t c = 0; c < node->child_count; ++c) node->children[c]->split_choice = nullptr;
      }
      release_split_choices(model_, node->split_choice);
    }
    node->split_choice = choices;
    if (several() && node->parent == nullptr && node->is_leaf != 0) {
      // The root's worth, for the history rows that splitting order writes.
      model_->split_order->root_worths[2 * index_of(tree)] = choices[0].worth;
      model_->split_order->root_worths[2 * index_of(tree) + 1] = choices[0].displaced_worth;
    }
    if (model_->change_pairs != nullptr && !several()) {
      double* pairs = model_->change_pairs + 2 * s * change_pairs_per_tree(model_);
      for (std::int64_t c = 0; c < plan_.slots; ++c) {
        const std::int64_t at = c == 0 ? first_child_pair(model_) : c;
        pairs[2 * at] = c < n ? choices[c].worth : kMissing;
        pairs[2 * at + 1] = c < n ? choices[c].displaced_worth : kMissing;
      }
    }
    return GX_OK;
  }

  // Points the children of slot s's split node at its choices.
  void lend_choices(std::int32_t s) {
    TreeNode* node = nodes_.chosen[s];
    if (node->is_leaf != 0) return;
    for (std::uint32_t c = 0; c < node->child_count; ++c) node->children[c]->split_choice = &node->split_choice[c];
  }

  // One split per tree: the tree's best leaf among all its leaves.
  void pick_best_leaf(TreeIndex tree) {
    const std::int32_t t = index_of(tree);
    lend_choices(t);
    // A new leaf that will never be split needs no kept counts.
    kept_.drop_unsplittable(tree, nodes_.chosen[t]);
    TreeNode* best = nullptr;
    TreeNode* runner_up = nullptr;
    BestLeafVisit visit{model_, &best, &runner_up};
    for_each_leaf(nodes_.chosen[t], &visit,
                  criterion_is_p_value(model_->tree_criterion[t]) ? pick_smallest_worth_leaf
                                                                  : pick_largest_worth_leaf);
    nodes_.chosen[t] = best;
    if (model_->change_pairs != nullptr) {
      double* pair = model_->change_pairs + 2 * t * change_pairs_per_tree(model_);
      pair[0] = best != nullptr ? best->split_choice->worth : kMissing;
      pair[1] = runner_up != nullptr ? runner_up->split_choice->worth : kMissing;
    }
    if (best != nullptr && model_->leaf_lists != nullptr) unlink_ranked_leaf(best, &model_->leaf_lists[t]);
  }

  // Splits the tree by the split its exchange shares: the chosen leaf by
  // its choice on the process that decides, the same leaf of its own tree
  // elsewhere. A tree without a split is done.
  GxStatus split_tree(TreeIndex tree, GxStatus status) {
    const std::int32_t t = index_of(tree);
    SharedSplit split;
    status = exchange_.share_split(t, status, nodes_.pass_trees(), split);
    const SlotIndex slot = PassNodes::one_split_slot(tree);
    kept_.drop_parent(slot);
    if (status != GX_OK) return status;
    if (split.key < 0) {
      nodes_.keys[t] = -1;
      nodes_.done[slot] = 1;
      return GX_OK;
    }
    if (split.leaf == nullptr) {
      nodes_.chosen[t] = nullptr;
      nodes_.done[slot] = 1;
      return ST_LEAF_KEY_NOT_FOUND;
    }
    if (!split.fits) return ST_PEER_SPLIT_UNFIT;
    nodes_.keys[t] = split.key;
    status = split_leaf_by(slot, split.leaf, split.choice);
    if (status == GX_OK && nodes_.done[slot] == 0) {
      kept_.take_parent(slot, split.leaf, nodes_.chosen[t], split.choice);
    }
    return status;
  }

  // Several splits per pass: every eligible leaf of every tree, as many as
  // the node slots hold, in tree order and each tree's registry order. The
  // slots then hold the new split nodes, the model's slot map their trees;
  // a tree with no eligible leaf left is grown (none ever gets one again).
  // The leaves the slots' choices made eligible join those still waiting.
  GxStatus split_several() {
    const std::int32_t K = static_cast<std::int32_t>(plan_.node_slots);
    SplitOrder& order = *model_->split_order;
    EligibleLeaves& eligible = *order.eligible;
    for (std::int32_t s = 0; s < K; ++s) {
      TreeNode* node = nodes_.chosen[s];
      if (nodes_.done[SlotIndex{s}] == 0 && node != nullptr) {
        lend_choices(s);
        const TreeIndex tree = nodes_.tree_of(SlotIndex{s});
        const std::int64_t children = node->is_leaf != 0 ? 1 : node->child_count;
        for (std::int64_t c = 0; c < children; ++c) {
          if (const GxStatus offered = eligible.offer(model_, index_of(tree), child_of(node, c));
              offered != GX_OK) {
            return offered;
          }
        }
        // A new leaf that will never be split needs no kept counts; every
        // slot takes a new node.
        kept_.drop_unsplittable(tree, node);
      }
      kept_.drop_parent(SlotIndex{s});
    }
    std::fill_n(nodes_.chosen.get(), K, nullptr);
    std::fill_n(nodes_.keys.get(), K, -1);
    std::fill_n(nodes_.done.get(), K, 1);
    if (const GxStatus copied = copy_starting_trees(model_, order); copied != GX_OK) return copied;
    const std::int32_t count = take_leaves(eligible, order.slot_trees);
    model_->pass_slot_trees = order.slot_trees;
    model_->pass_slot_count = K;
    for (std::int32_t s = 0; s < count; ++s) {
      TreeNode* leaf = nodes_.chosen[s];
      const std::int32_t t = order.slot_trees[s];
      if (model_->leaf_lists != nullptr) unlink_ranked_leaf(leaf, &model_->leaf_lists[t]);
      nodes_.keys[s] = leaf->registry_index;
      nodes_.done[SlotIndex{s}] = 0;
      const SplitChoice choice = *leaf->split_choice;
      const GxStatus status = split_leaf_by(SlotIndex{s}, leaf, choice);
      if (status != GX_OK) return status;
      kept_.take_parent(SlotIndex{s}, leaf, nodes_.chosen[s], choice);
    }
    return GX_OK;
  }

  // The leaves of the pass: with tables for fewer slots, no more of many
  // rows than those (PassPlan::many_row_slots).
  std::int32_t take_leaves(EligibleLeaves& eligible, std::int32_t* slot_trees) {
    const auto K = static_cast<std::int32_t>(plan_.node_slots);
    if (plan_.many_row_slots >= K) {
      return eligible.take(nodes_.chosen.get(), slot_trees, K);
    }
    const EngineInstance* instance = model_->instance;
    const auto many = [&](std::int32_t tree, const TreeNode* leaf) {
      std::int64_t rows = 0;
      for (std::int32_t w = 0; w < instance->worker_count && rows < plan_.max_levels; ++w) {
        const NodeRowLists* lists = instance->workers[w].node_rows;
        if (lists != nullptr) rows += static_cast<std::int64_t>(node_row_entries(*lists, tree, leaf->registry_index).size());
      }
      return rows >= plan_.max_levels;
    };
    return eligible.take(nodes_.chosen.get(), slot_trees, K, static_cast<std::int32_t>(plan_.many_row_slots), many);
  }

  // Splits the leaf by the choice; the slot's node becomes the split node.
  // A split that fails leaves the leaf as it was and the slot done.
  GxStatus split_leaf_by(SlotIndex slot, TreeNode* leaf, const SplitChoice choice) {
    const std::int32_t s = index_of(slot);
    const bool owns_choices = leaf->parent == nullptr;
    double* own_sums = leaf->parent == nullptr ? leaf->train_sums : nullptr;
    // The split node takes the leaf's split choice: a borrowed record stays
    // with the parent's array, so the new node starts without one.
    SplitChoice* kept = leaf->split_choice;
    if (!owns_choices) leaf->split_choice = nullptr;
    bool refused = false;
    TreeNode* split = apply_split(model_, leaf, choice, refused);
    if (split == nullptr) {
      leaf->split_choice = kept;
      nodes_.done[slot] = 1;
      nodes_.chosen[s] = leaf;
      return refused ? exchange_.split_gave_leaf() : GX_OUT_OF_MEMORY;
    }
    if (several() && own_sums != nullptr) {
      // Kept for the history rows of the one-split order.
      model_->split_order->root_sums[index_of(nodes_.tree_of(slot))] = own_sums;
    } else {
      pool_release(model_->instance->pool, own_sums);
    }
    split->missing_child = choice.missing_child;
    for (std::uint32_t c = 0; c < split->child_count; ++c) {
      TreeNode* child = split->children[c];
      child->split_choice = nullptr;
      if (choice.child_levels != nullptr) child->predicted_level = choice.child_levels[c];
      if (choice.child_means != nullptr) child->predicted_mean = choice.child_means[c];
    }
    nodes_.chosen[s] = split;
    return GX_OK;
  }

  ModelContext* model_;
  const PassPlan& plan_;
  Exchange& exchange_;
  PassNodes& nodes_;
  KeptCounts& kept_;
  MemoryPool* pool_ = nullptr;  // worker 0's, where it made the split order
  SplitOrder order_;
  EligibleLeaves eligible_;  // worker 0's, with the split order
};

}  // namespace gx
