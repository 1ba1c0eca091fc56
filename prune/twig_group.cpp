/*
 * Keeps the twigs that share the list's rate in step with a changing ranked list. Placing sets the
 * point that joins depend on, and each joined twig is then tracked by its item's rate or by its
 * witness leaf. After a collapse, a move finds the new point and takes out the twigs that may have
 * changed side, queuing them for the caller to draw.
 */
#include "prune/twig_group.h"

#include "tree/store.h"

namespace gx {

bool LiftGroup::make(MemoryPool* pool, std::int32_t keys) {
  keys_ = std::max(keys, 1);
  grouped_ = false;
  // Zeroed sides rely on Side::Across being 0, so no twig starts as held.
  return sides_.make(pool, keys_, ALLOC_ZERO) && after_.make(pool, keys_) &&
         witnesses_.make(pool, keys_) && moved_.make(pool, keys_);
}

bool LiftGroup::place(const RankedIndex& index, double depth) {
  place_ = index.reach(depth);
  grouped_ = index.exact() && !place_.end;
  if (grouped_) {
    least_ = index.least_rate_through(place_);
    rate_ = index.rate(depth);
  }
  return grouped_;
}

bool LiftGroup::join(std::int32_t key, Side side, double item_rate, const RankedKey& witness) {
  // Leaving first means a refused join still drops the old membership.
  leave(key);
  if (key < 0 || key >= keys_ || side == Side::Across || !grouped_) return false;
  if (side == Side::After) {
    after_.set(key, item_rate);
  } else if (witness.end || !witnesses_.file(key, witness.key)) {
    return false;
  }
  // Written only once filing has succeeded, so a failure leaves the key Across.
  sides_[key] = static_cast<std::uint8_t>(side);
  return true;
}

void LiftGroup::leave(std::int32_t key) {
  if (side(key) == Side::Across) return;
  sides_[key] = static_cast<std::uint8_t>(Side::Across);
  after_.clear(key);
  witnesses_.unfile(key);
}

void LiftGroup::set_aside(std::int32_t key) {
  leave(key);
  moved_.add(key);
}

void LiftGroup::set_aside_witnessed(std::int32_t leaf_key) {
  // Each take unfiles its key, which ends the loop.
  for (std::int32_t key = witnesses_.take(leaf_key); key >= 0; key = witnesses_.take(leaf_key)) {
    set_aside(key);
  }
}

void LiftGroup::note_leaf(const TreeNode* leaf, void* data) {
  auto* group = static_cast<LiftGroup*>(data);
  if (const TreeNode* twig = leaf->parent; twig != nullptr) {
    if (group->side(twig->registry_index) == group->noted_) group->set_aside(twig->registry_index);
  }
  if (group->noted_ == Side::Ahead) group->set_aside_witnessed(leaf->registry_index);
}

bool LiftGroup::move(const RankedIndex& index, double depth, const RankedChange& change) {
  // Copied before place() overwrites it; both ends bound the walk below.
  const RankedKey old = place_;
  const bool was = grouped_;
  if (!place(index, depth)) {
    for (std::int32_t key = 0; was && key < keys_; ++key) {
      if (side(key) != Side::Across) set_aside(key);
    }
    return false;
  }
  if (!was) return true;
  if (ranked_key_before(old, place_)) {
    // Leaves that came ahead of the place: children of After twigs.
    noted_ = Side::After;
    index.leaves_between(old, false, place_, note_leaf, this);
  } else if (ranked_key_before(place_, old)) {
    // Leaves that went behind it, the new place too: children of Ahead
    // twigs and their witnesses.
    noted_ = Side::Ahead;
    index.leaves_between(place_, true, old, note_leaf, this);
  }
  for (std::int32_t i = 0; i < change.removed_count; ++i) set_aside_witnessed(change.removed[i].key);
  // Equality goes too: with least_ 0.3, rates 0.5 and 0.3 are set aside and 0.2 stops the loop.
  for (std::int32_t key = after_.greatest(); key >= 0 && !(after_.value(key) < least_);
       key = after_.greatest()) {
    set_aside(key);
  }
  return true;
}

}  // namespace gx
