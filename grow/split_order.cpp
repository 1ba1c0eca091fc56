#include "grow/split_order.h"

#include <algorithm>
#include <new>
#include <type_traits>

#include "data/row_block.h"
#include "frame/stop_watch.h"
#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/scan_best.h"
#include "grow/growth_history.h"
#include "grow/node_rows.h"
#include "grow/node_stats.h"
#include "grow/status_ids.h"
#include "tree/ranked.h"
#include "tree/ranked_index.h"
#include "tree/split_choice.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

// What the two forms of one tree's replay share: the grown node each of
// its keys stands for, the scan of the leaves it may split, the reads of
// the grown nodes' choices, and the keys given to the grown tree at the end.
class ReplayBase {
 public:
  ReplayBase(ModelContext* model, SplitOrder& order, std::int32_t t)
      : model_(model), t_(t), order_(order), grown_(model->trees[t]),
        candidates_(order.pool, criterion_is_p_value(model->tree_criterion[t])) {}
  ReplayBase(const ReplayBase&) = delete;
  ReplayBase& operator=(const ReplayBase&) = delete;
  ~ReplayBase() {
    pool_release(pool(), grown_of_leaf_);
    pool_release(pool(), grown_of_split_);
  }

  bool done() const { return done_; }
  TreeHeader* grown() const { return grown_; }

 protected:
  MemoryPool* pool() const { return order_.pool; }
  std::int64_t cells() const { return slot_cells_per_entry(model_); }
  bool grown_empty() const { return grown_ == nullptr || grown_->root == nullptr; }

  // The arrays by key and the scan, for as many keys as the grown tree
  // holds.
  bool make_arrays() {
    leaf_room_ = std::max(grown_->leaf_count, 1);
    split_room_ = std::max(grown_->split_count, 1);
    grown_of_leaf_ = pool_array<TreeNode*>(pool(), leaf_room_, ALLOC_ZERO);
    grown_of_split_ = pool_array<TreeNode*>(pool(), split_room_, ALLOC_ZERO);
    return grown_of_leaf_ != nullptr && grown_of_split_ != nullptr && candidates_.make(leaf_room_);
  }

  // What the replay reads next of a grown node it splits: its children (the
  // offers), its choices (their worths and the change pairs) and its sums
  // (the next pass's new leaves). The grown tree's records lie anywhere in
  // memory; asked for before the replay's own split, they arrive while the
  // split is made.
  void ask_for_children(const TreeNode* grown) const {
    for (std::uint32_t c = 0; c < grown->child_count; ++c) __builtin_prefetch(grown->children[c]);
    const auto ask = [](const void* at, std::size_t bytes) {
      for (std::size_t b = 0; at != nullptr && b < bytes; b += 64) __builtin_prefetch(static_cast<const char*>(at) + b);
    };
    ask(grown->split_choice, grown->child_count * sizeof(SplitChoice));
    ask(grown->train_sums, static_cast<std::size_t>(cells()) * grown->child_count * sizeof(double));
  }

  // The leaf at `key`, standing for the grown node, is a candidate of the
  // scan where that node was split (held once the candidates are settled).
  void offer(std::int32_t key, const TreeNode* grown) {
    if (grown != nullptr && grown->is_leaf == 0) candidates_.hold_later(key, worth_of(grown));
  }

  // The candidates' order brought up to the leaves dropped and offered
  // since, at once, and the next split's scan made from it. The grown node
  // of the leaf it picks is asked for now: the pass's node statistics and
  // history row come before the split reads it.
  void settle_candidates() {
    candidates_.settle();
    candidates_.scan(candidates_.size(), best_key_, before_key_);
    if (best_key_ < 0) return;
    const TreeNode* grown = grown_of_leaf_[best_key_];
    for (std::size_t b = 0; grown != nullptr && b < sizeof(TreeNode); b += 64) {
      __builtin_prefetch(reinterpret_cast<const char*>(grown) + b);
    }
  }

  double* pairs() const {
    return model_->change_pairs + 2 * static_cast<std::int64_t>(t_) * change_pairs_per_tree(model_);
  }

  // The chosen leaf's worth and its runner-up's, as the scan holds them
  // (worth_of the grown nodes), read without a walk to their choices.
  void write_chosen_pair(bool best, bool runner_up) const {
    double* pair = pairs();
    pair[0] = best ? candidates_.value(best_key_) : kMissing;
    pair[1] = runner_up ? candidates_.value(before_key_) : kMissing;
  }

  // Per child slot the worth and displaced worth of the choices of the grown
  // node split last (`grown`; the root's before the first split, null),
  // child 0's pair in the spare last pair.
  void write_child_pairs(const TreeNode* grown) const {
    double* pair = pairs();
    const std::int64_t slots = static_cast<std::int64_t>(std::max(model_->params.max_branches, 0)) + 1;
    const std::int64_t n = grown != nullptr ? grown->child_count : 1;
    for (std::int64_t c = 0; c < slots; ++c) {
      const std::int64_t at = c == 0 ? change_pairs_per_tree(model_) - 1 : c;
      double worth = kMissing;
      double displaced = kMissing;
      if (c < n && grown != nullptr && grown->split_choice != nullptr) {
        worth = grown->split_choice[c].worth;
        displaced = grown->split_choice[c].displaced_worth;
      } else if (c < n && grown == nullptr) {
        worth = order_.root_worths[2 * t_];
        displaced = order_.root_worths[2 * t_ + 1];
      }
      pair[2 * at] = worth;
      pair[2 * at + 1] = displaced;
    }
  }

  // The choice that growth made for the grown node while it was a leaf.
  const SplitChoice* choice_of(const TreeNode* grown) const {
    const TreeNode* parent = grown->parent;
    if (parent == nullptr || parent->split_choice == nullptr) return nullptr;
    return &parent->split_choice[grown->child_index];
  }
  double worth_of(const TreeNode* grown) const {
    if (grown->parent == nullptr) return order_.root_worths[2 * t_];
    const SplitChoice* choice = choice_of(grown);
    return choice != nullptr ? choice->worth : kMissing;
  }

  // Old leaf key -> new key on the rows' node keys.
  void renumber_rows(const std::int32_t* keys) {
    if (model_->training_blocks == nullptr) return;
    for (std::int32_t w = 0; w < model_->instance->worker_count; ++w) {
      for_each_training_block(model_, w, [&](RowBlock* block, std::int64_t) {
        if (t_ >= block->tree_count || block->node_ids == nullptr) return;
        std::int32_t* ids = block->node_ids[t_];
        for (std::int32_t r = 0; r < block->row_count; ++r) {
          if (ids[r] >= 0 && ids[r] < leaf_room_) ids[r] = keys[ids[r]];
        }
      });
    }
  }

  ModelContext* model_;
  std::int32_t t_;
  SplitOrder& order_;
  TreeHeader* grown_;
  TreeNode** grown_of_leaf_ = nullptr;   // by replay leaf key
  TreeNode** grown_of_split_ = nullptr;  // by replay split key
  std::int32_t leaf_room_ = 0;
  std::int32_t split_room_ = 0;
  bool done_ = false;
  // The leaves the replay may split, by key, with their worths: the scan
  // of the keys that the one-split order makes, in log time.
  ScanBest candidates_;
  // Its scan since it was last settled: the best key and the one before.
  std::int32_t best_key_ = -1;
  std::int32_t before_key_ = -1;
};

// One tree's replay with a tree of its own, grown by the same store calls
// in the one-split order, each of its nodes standing for a node of the
// grown tree: for the history columns that walk the tree as it stands and
// for the ranked list.
class Replay : public ReplayBase {
 public:
  Replay(ModelContext* model, SplitOrder& order, std::int32_t t)
      : ReplayBase(model, order, t), places_(order.pool) {}
  ~Replay() {
    if (root_ != nullptr) free_tree(&root_);
  }

  // The replay tree with its root leaf, which stands for the grown root.
  GxStatus start() {
    if (grown_empty()) {
      done_ = true;
      return GX_OK;
    }
    if (!make_arrays()) return GX_OUT_OF_MEMORY;
    root_ = order_.starts[t_];
    order_.starts[t_] = nullptr;
    if (root_ == nullptr || root_->is_leaf == 0) return ST_SPLIT_GAVE_LEAF;
    if (!stand_for(root_, grown_->root)) return ST_SPLIT_GAVE_LEAF;
    // The replay makes as many records as the grown tree holds: their
    // memory at once, not a slab at a time as the tree grows.
    TreeHeader* mine = header();
    if (!reserve_tree_records(mine, grown_->leaf_count - mine->leaf_count, grown_->split_count - mine->split_count)) {
      return GX_OUT_OF_MEMORY;
    }
    if (model_->leaf_lists != nullptr &&
        !places_.build(nullptr, static_cast<std::int32_t>(cells()), model_->event_level,
                       DataRole::ROLE_TRAINING)) {
      return GX_OUT_OF_MEMORY;
    }
    offer(root_->registry_index, grown_->root);
    settle_candidates();
    return GX_OK;
  }

  // The replay's root and the node it split last (null before the first
  // split and once it is done).
  TreeNode* root() const { return header() != nullptr ? header()->root : nullptr; }
  const TreeNode* last_split() const { return last_; }
  TreeHeader* header() const { return root_ != nullptr ? root_->tree : nullptr; }
  TreeNode*& ranked_head() { return head_; }

  // The node statistics of pass `pass`: the new leaves get their sums and
  // predictions and join the ranked list.
  GxStatus count(std::int32_t pass) {
    if (done_) return GX_OK;
    if (pass == 0) {
      // A root that growth split gave its own sums to the order.
      double* sums = order_.root_sums[t_];
      return take_sums(root_, sums != nullptr ? sums : grown_->root->train_sums);
    }
    if (last_ == nullptr) return GX_OK;
    const TreeNode* grown = grown_of_split_[last_->registry_index];
    GxStatus status = GX_OK;
    for (std::uint32_t c = 0; c < last_->child_count && status == GX_OK; ++c) {
      status = take_sums(last_->children[c], grown->train_sums + cells() * c);
    }
    return status;
  }

  // The history rows of pass `pass`: the replay trees and their ranked
  // lists stand in the model for the grown ones while they are written.
  static GxStatus write_history(ModelContext* model, Replay* const* replays, std::int32_t trees,
                                std::int32_t pass) {
    TreeHeader** grown = model->trees;
    TreeNode** lists = model->leaf_lists;
    for (std::int32_t t = 0; t < trees; ++t) {
      if (replays[t]->header() != nullptr) grown[t] = replays[t]->header();
      if (lists != nullptr) std::swap(lists[t], replays[t]->ranked_head());
    }
    GxStatus status = GX_OK;
    for (std::int32_t t = 0; t < trees && status == GX_OK; ++t) {
      status = write_history_block(model, t, pass, &replays[t]->places_);
      if (status == GX_OK) {
        status = write_history_leaf_sums(model, t, pass, replays[t]->root(), replays[t]->last_split());
      }
    }
    for (std::int32_t t = 0; t < trees; ++t) {
      if (lists != nullptr) std::swap(lists[t], replays[t]->ranked_head());
    }
    for (std::int32_t t = 0; t < trees; ++t) grown[t] = replays[t]->grown();
    return status;
  }

  // The split meeting of pass `pass`: the change pairs of the node split
  // last (the root before the first split), the best leaf and its
  // runner-up, and its split, as the growth pass makes them.
  GxStatus split(std::int32_t pass, bool history) {
    if (done_) return GX_OK;
    if (history && model_->change_pairs != nullptr) {
      write_child_pairs(pass == 0 || last_ == nullptr ? nullptr : grown_of_split_[last_->registry_index]);
    }
    TreeNode* best = best_key_ >= 0 ? header()->leaf_registry[best_key_] : nullptr;
    TreeNode* runner_up = before_key_ >= 0 ? header()->leaf_registry[before_key_] : nullptr;
    if (history && model_->change_pairs != nullptr) write_chosen_pair(best != nullptr, runner_up != nullptr);
    if (best == nullptr) {
      done_ = true;
      last_ = nullptr;
      return GX_OK;
    }
    TreeNode* grown = grown_of_leaf_[best->registry_index];
    ask_for_children(grown);
    if (places_.exact()) places_.erase(best);
    unlink_ranked_leaf(best, &head_);
    candidates_.drop_later(best->registry_index);
    TreeNode* split = split_leaf(best, grown->child_count, {});
    if (split == nullptr) return GX_OUT_OF_MEMORY;
    split->train_sums = grown->train_sums;
    if (!stand_for(split, grown)) return ST_SPLIT_GAVE_LEAF;
    for (std::uint32_t c = 0; c < split->child_count; ++c) {
      // The next history row counts the new leaves at their keys.
      ask_for_history_leaf(model_, t_, split->children[c]->registry_index);
      if (!stand_for(split->children[c], grown->children[c])) return ST_SPLIT_GAVE_LEAF;
      offer(split->children[c]->registry_index, grown->children[c]);
    }
    settle_candidates();
    last_ = split;
    return GX_OK;
  }

  // Gives the grown tree the replay's keys and its ranked list.
  GxStatus renumber() {
    if (grown_empty()) return GX_OK;
    TreeHeader* r = header();
    if (r->leaf_count != grown_->leaf_count || r->split_count != grown_->split_count) {
      GX_EXPECT(false);
      return ST_SPLIT_GAVE_LEAF;
    }
    const GxStatus status = renumber_grown(r->leaf_registry, r->split_registry, r->root);
    if (status == GX_OK && model_->leaf_lists != nullptr) {
      build_leaf_ranking(grown_->root, &model_->leaf_lists[t_], static_cast<std::int32_t>(cells()),
                         model_->event_level);
    }
    return status;
  }

 private:
  // Gives the grown tree the replay's keys: its registries, its rows' node
  // keys and its choices' leaf keys. `leaves` and `splits` are the
  // replay's own registries: the keys its records hold in its tree.
  GxStatus renumber_grown(TreeNode* const* leaves, TreeNode* const* splits, const TreeNode* root) {
    auto* keys = pool_array<std::int32_t>(pool(), leaf_room_, 0);
    if (keys == nullptr) return GX_OUT_OF_MEMORY;
    for (std::int32_t k = 0; k < leaf_room_; ++k) keys[k] = k;
    GxStatus status = permute(leaves, root, grown_->leaf_registry, grown_of_leaf_, grown_->leaf_count, keys);
    if (status == GX_OK) {
      status = permute(splits, root, grown_->split_registry, grown_of_split_, grown_->split_count, nullptr);
    }
    if (status == GX_OK) {
      renumber_rows(keys);
      renumber_choices();
    }
    pool_release(pool(), keys);
    return status;
  }

  // Puts every grown record that a replay key stands for at that key;
  // records no key stands for keep theirs (both trees took the same keys,
  // in another order). With `keys`, old key -> new key for the rows.
  GxStatus permute(TreeNode* const* replay, const TreeNode* replay_root, TreeNode** registry,
                   TreeNode* const* grown_of, std::int32_t count, std::int32_t* keys) {
    auto* moved = pool_array<TreeNode*>(pool(), std::max(count, 1), 0);
    if (moved == nullptr) return GX_OUT_OF_MEMORY;
    std::copy_n(registry, count, moved);
    for (std::int32_t k = 0; k < count; ++k) {
      TreeNode* grown = grown_of[k];
      if (grown == nullptr) continue;
      const bool in_tree = replay[k]->child_index != NODE_INDEX_DETACHED || replay[k] == replay_root;
      if (!in_tree) continue;
      // The key the replay gives must be one growth took too.
      const TreeNode* there = registry[k];
      if (there->child_index == NODE_INDEX_DETACHED && there != grown_->root) {
        pool_release(pool(), moved);
        GX_EXPECT(false);
        return ST_SPLIT_GAVE_LEAF;
      }
      if (keys != nullptr) keys[grown->registry_index] = k;
      moved[k] = grown;
    }
    for (std::int32_t k = 0; k < count; ++k) {
      registry[k] = moved[k];
      registry[k]->registry_index = k;
    }
    pool_release(pool(), moved);
    return GX_OK;
  }

  void renumber_choices() {
    for (std::int32_t k = 0; k < grown_->split_count; ++k) {
      TreeNode* split = grown_->split_registry[k];
      if (split->child_index == NODE_INDEX_DETACHED && split != grown_->root) continue;
      if (split->split_choice == nullptr) continue;
      for (std::uint32_t c = 0; c < split->child_count; ++c) {
        split->split_choice[c].leaf_key = split->children[c]->registry_index;
      }
    }
  }

  // The replay's node `mine` stands for the grown node (of the same form
  // where both are leaves; a replay leaf may stand for a grown split node).
  bool stand_for(TreeNode* mine, TreeNode* grown) {
    if (grown == nullptr) return false;
    const std::int32_t k = mine->registry_index;
    if (mine->is_leaf != 0) {
      if (k < 0 || k >= leaf_room_) return false;
      grown_of_leaf_[k] = grown;
      return true;
    }
    if (k < 0 || k >= split_room_ || grown->is_leaf != 0) return false;
    grown_of_split_[k] = grown;
    return true;
  }

  GxStatus take_sums(TreeNode* leaf, double* sums) {
    leaf->train_sums = sums;
    predict_leaf(leaf, sums, cells(), model_->target_level_count < 0);
    return model_->leaf_lists != nullptr ? rank(leaf) : GX_OK;
  }

  // Links a new leaf into the ranked list at its place. The index finds the
  // place the walk would, bit for bit, while every count it has held is a
  // whole number: every share is then a number and the order total. Once a
  // leaf breaks that the index is left and the list is walked.
  GxStatus rank(TreeNode* leaf) {
    if (places_.exact()) {
      TreeNode* after = nullptr;
      if (!places_.insert(leaf, &after)) return GX_OUT_OF_MEMORY;
      if (places_.exact()) {
        link_ranked_leaf_after(leaf, &head_, after);
        return GX_OK;
      }
    }
    insert_leaf_by_event_share(leaf, &head_, static_cast<std::int32_t>(cells()),
                               model_->event_level);
    return GX_OK;
  }

  TreeNode* root_ = nullptr;  // the replay tree
  TreeNode* head_ = nullptr;  // its ranked list
  TreeNode* last_ = nullptr;  // its node split last
  // The ranked list held a second time, for the places of new leaves.
  RankedIndex places_;
};

// One tree's replay without a tree of its own, where nothing reads one but
// its keys: the keys the store would give each split are worked out from
// the starting copy's store (StoreKeys), and each key stands for a grown
// node at once. Each new leaf's sums and prediction are read by the history
// from a stand-in record only.
class KeyReplay : public ReplayBase {
 public:
  KeyReplay(ModelContext* model, SplitOrder& order, std::int32_t t)
      : ReplayBase(model, order, t),
        keys_(order.starts[t] != nullptr ? order.starts[t]->tree : nullptr) {}
  ~KeyReplay() {
    pool_release(pool(), leaves_block_);
    pool_release(pool(), new_leaf_key_);
    pool_release(pool(), seen_);
  }

  // The root's key stands for the grown root.
  GxStatus start(bool history) {
    if (grown_empty()) {
      done_ = true;
      return GX_OK;
    }
    if (!make_arrays()) return GX_OUT_OF_MEMORY;
    new_leaf_key_ = pool_array<std::int32_t>(pool(), leaf_room_, 0);
    seen_ = pool_array<std::uint8_t>(pool(), static_cast<std::int64_t>(leaf_room_) + split_room_, ALLOC_ZERO);
    if (new_leaf_key_ == nullptr || seen_ == nullptr) return GX_OUT_OF_MEMORY;
    for (std::int32_t k = 0; k < leaf_room_; ++k) new_leaf_key_[k] = k;
    if (history) {
      // Records of the tree's own alignment, which a pool block does not
      // promise: placed on its boundary inside a block with room for it.
      leaves_block_ = pool_array<std::byte>(pool(), kMaxChildren * sizeof(TreeNode) + alignof(TreeNode) - 1, 0);
      if (leaves_block_ == nullptr) return GX_OUT_OF_MEMORY;
      const auto at = reinterpret_cast<std::uintptr_t>(leaves_block_);
      const std::uintptr_t aligned = (at + alignof(TreeNode) - 1) & ~static_cast<std::uintptr_t>(alignof(TreeNode) - 1);
      leaves_ = reinterpret_cast<TreeNode*>(leaves_block_ + (aligned - at));
    }
    const TreeNode* start = order_.starts[t_];
    if (start == nullptr || start->is_leaf == 0) return ST_SPLIT_GAVE_LEAF;
    const std::int32_t key = start->registry_index;
    if (key < 0 || key >= leaf_room_) return ST_SPLIT_GAVE_LEAF;
    root_key_ = key;
    grown_of_leaf_[key] = grown_->root;
    // A root growth never split is a leaf of the replay to the end.
    if (grown_->root->is_leaf != 0 && !take_key(grown_->root, key, true)) return ST_SPLIT_GAVE_LEAF;
    offer(key, grown_->root);
    settle_candidates();
    return GX_OK;
  }

  // The history rows of pass `pass`, the model's trees left as grown: the
  // leaf count the replay has reached, and the running leaf sums changed by
  // the new leaves (the root in the first pass).
  static GxStatus write_history(ModelContext* /*model*/, KeyReplay* const* replays, std::int32_t trees,
                                std::int32_t pass) {
    GxStatus status = GX_OK;
    for (std::int32_t t = 0; t < trees && status == GX_OK; ++t) status = replays[t]->write_rows(pass);
    return status;
  }

  // The split meeting of pass `pass`, as Replay::split makes it, with keys
  // for records.
  GxStatus split(std::int32_t pass, bool history) {
    if (done_) return GX_OK;
    if (history && model_->change_pairs != nullptr) {
      write_child_pairs(pass == 0 ? nullptr : last_);
      write_chosen_pair(best_key_ >= 0, before_key_ >= 0);
    }
    if (best_key_ < 0) {
      done_ = true;
      last_ = nullptr;
      return GX_OK;
    }
    const std::int32_t key = best_key_;
    TreeNode* grown = grown_of_leaf_[key];
    if (grown == nullptr || grown->is_leaf != 0) return ST_SPLIT_GAVE_LEAF;
    ask_for_children(grown);
    candidates_.drop_later(key);
    const std::uint32_t n = grown->child_count;
    if (n == 0) return GX_OUT_OF_MEMORY;  // as split_leaf refuses it
    // The store's order: the split record, then a record for each child but
    // the last, which is the leaf's own record.
    const std::int32_t split_key = keys_.take(false);
    if (split_key < 0) return GX_OUT_OF_MEMORY;
    if (split_key >= split_room_ || !take_key(grown, split_key, false)) return ST_SPLIT_GAVE_LEAF;
    grown_of_split_[split_key] = grown;
    // The choice that made the node eligible names it by its final key.
    if (grown->parent != nullptr && grown->parent->split_choice != nullptr) {
      grown->parent->split_choice[grown->child_index].leaf_key = split_key;
    }
    for (std::uint32_t c = 0; c < n; ++c) {
      const std::int32_t child = c + 1 < n ? keys_.take(true) : key;
      if (child < 0) return GX_OUT_OF_MEMORY;
      TreeNode* record = grown->children[c];
      if (child >= leaf_room_ || record == nullptr) return ST_SPLIT_GAVE_LEAF;
      // A grown leaf keeps the key to the end: its record takes it now,
      // while it is at hand, and so does the choice that names it.
      if (record->is_leaf != 0) {
        if (!take_key(record, child, true)) return ST_SPLIT_GAVE_LEAF;
        if (grown->split_choice != nullptr) grown->split_choice[c].leaf_key = child;
      }
      child_keys_[c] = child;
      // The next history row counts the new leaves at their keys.
      ask_for_history_leaf(model_, t_, child);
      grown_of_leaf_[child] = grown->children[c];
      offer(child, grown->children[c]);
    }
    settle_candidates();
    last_ = grown;
    return GX_OK;
  }

  // Gives the grown tree the keys the replay worked out.
  GxStatus renumber() {
    if (grown_empty()) return GX_OK;
    if (keys_.registered(true) != grown_->leaf_count || keys_.registered(false) != grown_->split_count ||
        keys_.in_use(true) != grown_->leaves_in_use || keys_.in_use(false) != grown_->splits_in_use) {
      GX_EXPECT(false);
      return ST_SPLIT_GAVE_LEAF;
    }
    // Every key given was one growth took: each record that took one had
    // an old key of its own, no two the same, and as many as the keys given.
    if (!registered(grown_of_leaf_, seen_, grown_->leaf_count, grown_->leaf_registry) ||
        !registered(grown_of_split_, seen_ + leaf_room_, grown_->split_count, grown_->split_registry)) {
      GX_EXPECT(false);
      return ST_SPLIT_GAVE_LEAF;
    }
    renumber_rows(new_leaf_key_);
    return GX_OK;
  }

 private:
  static constexpr std::int32_t kMaxChildren = 256;

  // A grown record takes its final key (`leaf`: a leaf key, noted for the
  // rows). False where its old key is out of range or was seen before.
  bool take_key(TreeNode* record, std::int32_t key, bool leaf) {
    const std::int32_t old = record->registry_index;
    std::uint8_t* seen = leaf ? seen_ : seen_ + leaf_room_;
    if (old < 0 || old >= (leaf ? leaf_room_ : split_room_) || seen[old] != 0) return false;
    seen[old] = 1;
    if (leaf) new_leaf_key_[old] = key;
    record->registry_index = key;
    return true;
  }

  // The registry takes each record at the key it took, where every key
  // given is an old key seen; the records no key stands for (free ones)
  // keep their places.
  static bool registered(TreeNode* const* grown_of, const std::uint8_t* seen, std::int32_t count,
                         TreeNode** registry) {
    for (std::int32_t k = 0; k < count; ++k) {
      if (grown_of[k] != nullptr && seen[k] == 0) return false;
    }
    for (std::int32_t k = 0; k < count; ++k) {
      if (grown_of[k] != nullptr) registry[k] = grown_of[k];
    }
    return true;
  }

  GxStatus write_rows(std::int32_t pass) {
    if (grown_empty()) return GX_OK;
    const GxStatus status = write_history_block(model_, t_, pass, nullptr, keys_.in_use(true));
    if (status != GX_OK || done_) return status == GX_OK ? write_history_leaves(model_, t_, false, {}) : status;
    if (pass == 0) {
      // A root that growth split gave its own sums to the order.
      double* sums = order_.root_sums[t_];
      stand_in(0, root_key_, sums != nullptr ? sums : grown_->root->train_sums);
      return write_history_leaves(model_, t_, true, {leaves_, 1});
    }
    if (last_ == nullptr) return write_history_leaves(model_, t_, false, {});
    const std::uint32_t n = last_->child_count;
    for (std::uint32_t c = 0; c < n; ++c) stand_in(c, child_keys_[c], last_->train_sums + cells() * c);
    return write_history_leaves(model_, t_, false, {leaves_, n});
  }

  // Stand-in c: a new leaf as the store and the node statistics make it.
  void stand_in(std::uint32_t c, std::int32_t key, double* sums) {
    TreeNode& leaf = leaves_[c];
    leaf = TreeNode{};
    leaf.registry_index = key;
    leaf.is_leaf = 1;
    leaf.child_index = NODE_INDEX_DETACHED;
    leaf.split_input = -1;
    leaf.target_kind = grown_->target_kind;
    leaf.event_level = grown_->event_level;
    leaf.train_sums = sums;
    predict_leaf(&leaf, sums, cells(), model_->target_level_count < 0);
  }

  StoreKeys keys_;
  std::int32_t root_key_ = -1;
  const TreeNode* last_ = nullptr;  // the grown node split last
  std::byte* leaves_block_ = nullptr;  // the block that holds them
  TreeNode* leaves_ = nullptr;      // stand-ins for the history
  std::int32_t* new_leaf_key_ = nullptr;  // by a grown leaf's old key
  std::uint8_t* seen_ = nullptr;          // old keys taken: leaves, then splits
  std::int32_t child_keys_[kMaxChildren] = {};
};

// Every tree's replay, pass by pass as the growth pass runs them: the node
// statistics, the history row and the split meeting.
template <class R>
GxStatus replay_passes(ModelContext* model, R* const* replays, std::int32_t trees, bool history) {
  GxStatus status = GX_OK;
  StopWatch stop(model->instance, StopPhase::Replay);
  for (std::int32_t pass = 0; status == GX_OK && (status = stop.look()) == GX_OK; ++pass) {
    if constexpr (std::is_same_v<R, Replay>) {
      for (std::int32_t t = 0; t < trees && status == GX_OK; ++t) status = replays[t]->count(pass);
      if (status != GX_OK) break;
    }
    if (history) {
      status = R::write_history(model, replays, trees, pass);
      if (status == GX_OK) status = count_history_row(model);
    }
    bool all = true;
    for (std::int32_t t = 0; t < trees && status == GX_OK; ++t) {
      status = replays[t]->split(pass, history);
      all = all && replays[t]->done();
    }
    if (all) break;
  }
  return status;
}

// Every tree's replay of form R, made in one block of the order's pool.
template <class R, class Start>
GxStatus replay_trees(ModelContext* model, SplitOrder& order, bool history, Start start) {
  const std::int32_t trees = order.trees;
  auto** replays = pool_array<R*>(order.pool, std::max(trees, 1), ALLOC_ZERO);
  if (replays == nullptr) return GX_OUT_OF_MEMORY;
  auto* room = static_cast<R*>(
      order.pool->alloc(order.pool, sizeof(R) * static_cast<std::size_t>(std::max(trees, 1)), 0));
  GxStatus status = room != nullptr ? GX_OK : GX_OUT_OF_MEMORY;
  std::int32_t made = 0;
  // The replays go however the replay ends: a look for the stop unwinds the
  // worker's task through here.
  struct Release {
    MemoryPool* pool;
    R** replays;
    R* room;
    const std::int32_t& made;
    ~Release() {
      for (std::int32_t t = 0; t < made; ++t) replays[t]->~R();
      pool_release(pool, room);
      pool_release(pool, replays);
    }
  } release{order.pool, replays, room, made};
  for (; status == GX_OK && made < trees; ++made) {
    replays[made] = new (room + made) R(model, order, made);
    status = start(*replays[made]);
  }
  if (status == GX_OK) status = replay_passes(model, replays, trees, history);
  for (std::int32_t t = 0; t < trees && status == GX_OK; ++t) status = replays[t]->renumber();
  return status;
}

}  // namespace

GxStatus copy_starting_trees(const ModelContext* model, SplitOrder& order) {
  for (std::int32_t t = 0; t < order.trees; ++t) {
    if (order.starts[t] != nullptr || model->trees[t] == nullptr) continue;
    TreeNode* root = model->trees[t]->root;
    if (root == nullptr) continue;
    TreeNode* copy = clone_tree(root, nullptr, nullptr);
    if (copy == nullptr) return GX_OUT_OF_MEMORY;
    // Its free lists in the order of the source's: the same keys are then
    // handed out in the same order.
    reverse_free_lists(copy->tree);
    order.starts[t] = copy;
  }
  return GX_OK;
}

GxStatus make_split_order(MemoryPool* pool, std::int32_t trees, std::int32_t slots,
                          SplitOrder& order) {
  order = SplitOrder{pool, std::max(trees, 0), std::max(slots, 0)};
  order.root_sums = pool_array<double*>(pool, std::max(trees, 1), ALLOC_ZERO);
  order.root_worths = pool_array<double>(pool, 2 * std::max(trees, 1), 0);
  order.slot_trees = pool_array<std::int32_t>(pool, std::max(slots, 1), ALLOC_ZERO);
  order.starts = pool_array<TreeNode*>(pool, std::max(trees, 1), ALLOC_ZERO);
  if (order.root_sums == nullptr || order.root_worths == nullptr || order.slot_trees == nullptr ||
      order.starts == nullptr) {
    pool_release(pool, order.root_sums);
    pool_release(pool, order.root_worths);
    pool_release(pool, order.slot_trees);
    pool_release(pool, order.starts);
    order = SplitOrder{};
    return GX_OUT_OF_MEMORY;
  }
  std::fill_n(order.root_worths, 2 * std::max(trees, 1), kMissing);
  return GX_OK;
}

void release_split_order(const ModelContext* model, SplitOrder& order) {
  if (order.pool == nullptr) return;
  for (std::int32_t t = 0; order.root_sums != nullptr && t < order.trees; ++t) {
    pool_release(model->instance->pool, order.root_sums[t]);
    if (order.starts[t] != nullptr) free_tree(&order.starts[t]);
  }
  pool_release(order.pool, order.root_sums);
  pool_release(order.pool, order.root_worths);
  pool_release(order.pool, order.slot_trees);
  pool_release(order.pool, order.starts);
  order = SplitOrder{};
}

namespace {

// The passes the replay takes: each tree's splits since its starting copy,
// and the pass that finds none left.
std::int32_t replay_pass_count(const ModelContext* model, const SplitOrder& order) {
  std::int32_t passes = 1;
  for (std::int32_t t = 0; t < order.trees; ++t) {
    const TreeHeader* grown = model->trees[t];
    if (grown == nullptr || grown->root == nullptr) continue;
    const TreeNode* start = order.starts[t];
    const std::int32_t before = start != nullptr ? start->tree->splits_in_use : 0;
    passes = std::max(passes, grown->splits_in_use - before + 1);
  }
  return passes;
}

}  // namespace

GxStatus restore_serial_order(ModelContext* model, SplitOrder& order, bool history) {
  if (history) {
    // The history's rows and leaf keys to come, their memory at once.
    if (const GxStatus status = reserve_history(model, replay_pass_count(model, order)); status != GX_OK) {
      return status;
    }
  }
  // A tree of the replay's own only where something reads it.
  if (model->leaf_lists != nullptr || (history && history_reads_tree(model))) {
    return replay_trees<Replay>(model, order, history, [](Replay& r) { return r.start(); });
  }
  return replay_trees<KeyReplay>(model, order, history,
                                 [history](KeyReplay& r) { return r.start(history); });
}

}  // namespace gx
