// A tree's leaf sums of one data role kept as running sums: the sums that
// add_leaf_metrics adds over every leaf of the tree, changed by the leaves
// that come and go instead of a walk over every leaf. A split takes a leaf
// out and puts its children in; a collapse the other way round.
//
// Each sum is kept exactly (frame/util/exact_sum.h): what it reads is the
// exact sum of the shares of the leaves it holds, rounded once, whatever
// leaves came and went before (a fresh left-to-right sum over the leaves
// may differ from it in the last bits).
//
// Leaves are known by their key: the store gives a leaf's key to no other
// record while the leaf is in the tree, and a leaf counted at a key that
// another leaf held before takes that leaf's place in the sums.
#pragma once

#include <cstdint>

#include "frame/util/exact_sum.h"
#include "platform/kernel.h"
#include "tree/metrics.h"

namespace gx {

// The leaf-additive metrics: no more than these many slots of a row.
inline constexpr std::int32_t kLeafSumSlots = 5;

// Zero-filled is empty; `release` gives its memory back.
struct LeafSums {
  MemoryPool* pool;
  MetricContext context;  // the walk's context (its slots pointer unused)
  std::int32_t slot_count;
  std::int32_t slots[kLeafSumSlots];  // the row slots kept, in order
  std::int32_t capacity;  // leaf keys with room
  double* shares;         // kLeafSumSlots per key
  std::uint8_t* counted;  // per key: 1 while the key's leaf is in the sums
  ExactSum sums[kLeafSumSlots];
  // Kept in walk order too (keep_walk_order): per key the walk's sums up to
  // and including it, in blocks of kWalkBlock keys and groups of blocks; a
  // key's sum is its entry plus its block's offset plus its group's. Right below key `stale_from` and in the
  // blocks not marked changed they are the walk's; keys below `keys_used`
  // have been counted at some time, those below `keys_written` were read.
  double* prefixes;      // kLeafSumSlots per key
  double* offsets;        // kLeafSumSlots per block
  std::uint8_t* blocks;   // per block: WalkBlockFlags
  double* group_offsets;  // kLeafSumSlots per group of blocks
  std::uint8_t* groups;   // per group: its blocks' flags together
  std::int32_t stale_from;
  std::int32_t stale_to;  // above the highest key that changed
  std::int32_t keys_used;
  std::int32_t keys_written;
  bool walk_order;
};

// Keys per block of the sums kept in walk order.
inline constexpr std::int32_t kWalkBlock = 64;

// An empty record for the walk of `context` (slots pointer ignored); its
// arrays come from `pool`.
void start_leaf_sums(LeafSums& sums, MemoryPool* pool, const MetricContext& context);
void release_leaf_sums(LeafSums& sums);
// Whether the running sums are the walk's: a total weight that is not
// positive ends the walk at its first leaf, which these sums do not follow.
bool leaf_sums_follow_walk(const LeafSums& sums);

// Every leaf of the tree at `root` counted afresh (the sums emptied first).
// False without memory (the sums are then not usable).
bool recount_leaf_sums(LeafSums& sums, TreeNode* root);
// The leaf (counted afresh at its key) into the sums. False without memory.
bool count_leaf_in_sums(LeafSums& sums, TreeNode* leaf);
// Room for the keys below `keys` at once (keys counted later take it
// without growing the arrays); false without memory, the sums then as
// they were.
bool reserve_leaf_keys(LeafSums& sums, std::int32_t keys);
// A leaf at `key` whose shares are given: what add_leaf_metrics adds for it,
// one per kept slot in order. False without memory.
bool count_shares_in_sums(LeafSums& sums, std::int32_t key, const double* shares);
// Asks for the memory that counting a leaf at `key` reads and writes (a
// prefetch: nothing changes), so that it arrives while other work goes on.
void ask_for_leaf_key(const LeafSums& sums, std::int32_t key);
// The leaf that was counted at `key` out of the sums (none: nothing).
void drop_leaf_from_sums(LeafSums& sums, std::int32_t key);
// The sums into their slots of a row (what the walk would have added to a
// row of zeros there).
void write_leaf_sums(const LeafSums& sums, double* row);

// The sums are kept in walk order as well: for_each_leaf visits the leaves
// by key, and a walk adds their shares left to right in doubles. A leaf
// that comes or goes changes the walk's sums from its key on only. The
// blocks it lies in are added again; a later block moves by the change it
// receives without being added again where that gives the same bits: its
// shares are not negative, its sums lie in one binade before and after,
// and the move is an even number of units where an addition of it rounded
// a tie (within a binade the rounding of a sum moved by a whole number of
// its units moves by that number, ties to even aside). So the sums read
// the same as a walk to the last bit. Call before the leaves are counted.
// False without memory.
bool keep_walk_order(LeafSums& sums);
// The walk's sums into their slots of a row (as write_leaf_sums).
void write_walk_sums(LeafSums& sums, double* row);

}  // namespace gx
