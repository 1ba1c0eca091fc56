// Growth that splits several leaves of a tree in one pass, put back into
// the order of growth that splits one.
//
// Best-first growth splits, pass by pass, the leaf with the best candidate
// among all the leaves of a tree. Without a leaf limit it stops only when
// no leaf has an eligible candidate, and whether a leaf is eligible, and
// its candidate, depend on the leaf's own rows alone: every leaf that is
// ever eligible is split, in whatever order. So a pass may split every
// eligible leaf at once (a depth-10 tree then takes tens of passes and
// meetings, not a thousand), and the trees have the same nodes, rules and
// sums. What the order leaves behind is what it numbers and records: the
// registry keys, handed out as splits take records (the ranked leaf list,
// pruning's ties and every leaf walk follow them), and the growth history,
// one row per pass. Once every tree is grown, restore_serial_order replays
// the splits in the one-at-a-time order on a tree of its own, made by the
// same store calls (so its keys are the ones that order hands out), writes
// the history rows from it as that order would have (the same code on the
// same sums), and gives the grown trees its keys: their registries, their
// rows' node keys and their choices' leaf keys, then their ranked lists.
//
// Where a leaf limit binds, the order decides which leaves are split, so
// growth then keeps one split per pass.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/kernel.h"

namespace gx {

class EligibleLeaves;

// What the replay needs that growth would otherwise let go: per tree a copy
// of its store as growth found it (a tree that was grown and cut back
// before hands out the keys its free lists hold first), the root leaf's
// training sums (its split releases them) and its choice's worth and
// displaced worth (the next pass releases the root's choices). The arrays
// come from `pool`, the sums from the instance pool.
// Also the tree of each of the pass's node slots, which the model's
// `pass_slot_trees` points at once the first pass has split its roots.
struct SplitOrder {
  MemoryPool* pool = nullptr;
  std::int32_t trees = 0;
  std::int32_t slots = 0;
  double** root_sums = nullptr;
  double* root_worths = nullptr;  // 2 per tree, missing until the root's choice is made
  std::int32_t* slot_trees = nullptr;
  TreeNode** starts = nullptr;  // per tree: the copy's root, or null
  // The leaves the passes may still take (the planner's on worker 0).
  EligibleLeaves* eligible = nullptr;
};

// Before the first split of the model's trees: each tree's copy (its root
// leaf and its store, keys and free lists as they are). GX_OUT_OF_MEMORY
// when a copy cannot be made.
GxStatus copy_starting_trees(const ModelContext* model, SplitOrder& order);

// GX_OUT_OF_MEMORY when the arrays cannot be had (nothing is left then).
GxStatus make_split_order(MemoryPool* pool, std::int32_t trees, std::int32_t slots,
                          SplitOrder& order);
// Releases the arrays, the copies and the root sums still kept (instance
// pool).
void release_split_order(const ModelContext* model, SplitOrder& order);

// On one worker, once every tree of the model is grown: the history rows
// (when the model keeps a history) and the trees' keys and ranked lists as
// one split per pass in best-first order gives them. GX_OUT_OF_MEMORY, a
// status of the history, or ST_SPLIT_GAVE_LEAF when a grown tree left an
// eligible leaf unsplit (the growth it replays went wrong).
GxStatus restore_serial_order(ModelContext* model, SplitOrder& order, bool history);

}  // namespace gx
