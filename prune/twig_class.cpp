/*
 * Groups twigs whose readings of the ranked list share the same event and weight, bit for bit, so
 * that a change to the list is worked out once per class instead of once per twig. After make has
 * succeeded, join finds or opens a twig's class through a hash table, links the twig into the
 * member list and files it under the leaf at its place, its witness. When the list changes, move
 * reads each affected class again and collects in moved_ the twigs whose own reading may no longer
 * hold. Those stay members until leave or another join takes them out.
 */
#include "prune/twig_class.h"

#include <bit>

#include "tree/store.h"

namespace gx {

namespace {

bool same_place(const RankedKey& a, const RankedKey& b) {
  // Two ends match whatever their keys hold.
  return a.end == b.end && (a.end || a.key == b.key);
}

}  // namespace

bool LiftClasses::make(MemoryPool* pool, std::int32_t keys) {
  keys_ = std::max(keys, 1);
  bound_ = 0;
  free_ = -1;
  // A power of two, so that the mask can replace a modulo, and at least twice the keys: 5 keys
  // give 16 buckets and the mask 15.
  std::int64_t buckets = 2;
  while (buckets < 2 * static_cast<std::int64_t>(keys_)) buckets *= 2;
  buckets_mask_ = static_cast<std::uint64_t>(buckets - 1);
  if (!classes_.make(pool, keys_) || !buckets_.make(pool, buckets, 0) ||
      !class_.make(pool, keys_, 0) || !next_.make(pool, keys_, 0) ||
      !before_.make(pool, keys_, 0) || !witnesses_.make(pool, keys_) || !moved_.make(pool, keys_)) {
    return false;
  }
  // 0 is a valid class and a valid key, so -1 has to mark empty buckets and twigs without a class.
  std::fill_n(buckets_.get(), buckets, -1);
  std::fill_n(class_.get(), keys_, -1);
  return true;
}

std::uint64_t LiftClasses::bucket(double event, double weight) const {
  std::uint64_t h = std::bit_cast<std::uint64_t>(event) * 0x9E3779B97F4A7C15ull;
  h ^= std::bit_cast<std::uint64_t>(weight) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= h >> 29;
  return (h * 0xBF58476D1CE4E5B9ull >> 20) & buckets_mask_;
}

std::int32_t LiftClasses::find(double event, double weight) const {
  for (std::int32_t c = buckets_[static_cast<std::int64_t>(bucket(event, weight))]; c >= 0;
       c = classes_[c].chain) {
    // Bits are compared because the hash is made from bits: 0.0 and -0.0 are different classes,
    // and a NaN finds its own class again, which == would never allow.
    if (std::bit_cast<std::uint64_t>(classes_[c].event) == std::bit_cast<std::uint64_t>(event) &&
        std::bit_cast<std::uint64_t>(classes_[c].weight) == std::bit_cast<std::uint64_t>(weight)) {
      return c;
    }
  }
  return -1;
}

std::int32_t LiftClasses::open(double event, double weight, const RankedKey& anchor,
                               double rate) {
  std::int32_t c = free_;
  if (c >= 0) {
    // The chain field links free classes too, so the next free one is read before the slot is
    // overwritten below.
    free_ = classes_[c].chain;
  } else if (bound_ < keys_) {
    c = bound_++;
  } else {
    return -1;
  }
  std::int32_t& head = buckets_[static_cast<std::int64_t>(bucket(event, weight))];
  classes_[c] = Class{event, weight, rate, anchor, 0, -1, -1, head, false};
  head = c;
  return c;
}

// The class must still hold the event and weight it was opened with, since they lead to the bucket
// whose chain is searched for it.
void LiftClasses::close(std::int32_t c) {
  Class& k = classes_[c];
  std::int32_t* link = &buckets_[static_cast<std::int64_t>(bucket(k.event, k.weight))];
  while (*link != c) link = &classes_[*link].chain;
  *link = k.chain;
  k.chain = free_;
  k.members = 0;
  k.revalued = false;
  free_ = c;
}

std::int32_t LiftClasses::join(std::int32_t key, const RankedReading& reading, double rate,
                               std::int32_t* first) {
  *first = -1;
  // A twig is in at most one class, so a join that is then refused still ends its old membership.
  leave(key);
  if (key < 0 || key >= keys_ || !reading.split || reading.place.end || reading.anchor.end) {
    return -1;
  }
  std::int32_t c = find(reading.behind_event, reading.behind_weight);
  if (c >= 0) {
    // A class's members read one anchor and one rate; a twig that reads
    // other ones is valued on its own.
    if (!same_place(classes_[c].anchor, reading.anchor) ||
        std::bit_cast<std::uint64_t>(classes_[c].rate) != std::bit_cast<std::uint64_t>(rate)) {
      return -1;
    }
  } else {
    c = open(reading.behind_event, reading.behind_weight, reading.anchor, rate);
    if (c < 0) return -1;
  }
  Class& k = classes_[c];
  if (!witnesses_.file(key, reading.place.key)) {
    // A class just opened for this twig would otherwise stay in the table without members.
    if (k.members == 0) close(c);
    return -1;
  }
  *first = k.first;
  next_[key] = k.head;
  before_[key] = -1;
  if (k.head >= 0) before_[k.head] = key;
  k.head = key;
  // The caller gets the least key from before this join: with members 7 and 9, joining 4 hands
  // back 7 and makes 4 the first; a new class hands back -1.
  if (k.first < 0 || key < k.first) k.first = key;
  ++k.members;
  class_[key] = c;
  return c;
}

std::int32_t LiftClasses::leave(std::int32_t key) {
  const std::int32_t c = class_of(key);
  if (c < 0) return -1;
  Class& k = classes_[c];
  const std::int32_t first = k.first;
  const std::int32_t n = next_[key];
  const std::int32_t b = before_[key];
  if (b >= 0) {
    next_[b] = n;
  } else {
    k.head = n;
  }
  if (n >= 0) before_[n] = b;
  class_[key] = -1;
  witnesses_.unfile(key);
  if (--k.members == 0) {
    close(c);
  } else if (key == first) {
    // The list is in order of joining, not of keys, so the new least key takes a walk over the
    // members that remain.
    k.first = k.head;
    for (std::int32_t m = k.head; m >= 0; m = next_[m]) k.first = std::min(k.first, m);
  }
  return first;
}

void LiftClasses::set_aside_class(std::int32_t c) {
  for (std::int32_t m = classes_[c].head; m >= 0; m = next_[m]) moved_.add(m);
}

void LiftClasses::set_aside_witnessed(std::int32_t leaf_key) {
  for (std::int32_t key = witnesses_.take(leaf_key); key >= 0; key = witnesses_.take(leaf_key)) {
    moved_.add(key);
  }
}

void LiftClasses::note_leaf(const TreeNode* leaf, void* data) {
  auto* classes = static_cast<LiftClasses*>(data);
  if (const TreeNode* twig = leaf->parent; twig != nullptr) {
    // noted_ is the class whose anchor is moving; twigs of other classes are not set aside for
    // having a child here.
    if (classes->class_of(twig->registry_index) == classes->noted_) {
      classes->moved_.add(twig->registry_index);
    }
  }
  classes->set_aside_witnessed(leaf->registry_index);
}

void LiftClasses::move(const RankedIndex& index, double depth, const RankedChange& change,
                       const RankedKey& changed) {
  for (std::int32_t c = 0; c < bound_; ++c) classes_[c].revalued = false;
  if (!index.exact()) {
    for (std::int32_t c = 0; c < bound_; ++c) {
      if (live(c)) set_aside_class(c);
    }
    return;
  }
  for (std::int32_t i = 0; i < change.removed_count; ++i) {
    set_aside_witnessed(change.removed[i].key);
  }
  for (std::int32_t c = 0; c < bound_; ++c) {
    Class& k = classes_[c];
    // Every change after the anchor: the sums through it are as they were.
    if (!live(c) || ranked_key_before(k.anchor, changed)) continue;
    RankedKey anchor;
    double rate = 0.0;
    if (!index.behind_rate(k.event, k.weight, depth, &anchor, &rate)) {
      set_aside_class(c);
      continue;
    }
    if (!same_place(anchor, k.anchor)) {
      // The members with a child or a witness from the one anchor to the
      // other, both included.
      const bool earlier = ranked_key_before(anchor, k.anchor);
      noted_ = c;
      // The walk needs both the old and the new anchor in list order, so the class takes the new
      // one only afterwards.
      index.leaves_between(earlier ? anchor : k.anchor, true, earlier ? k.anchor : anchor,
                           note_leaf, this);
      k.anchor = anchor;
    }
    if (std::bit_cast<std::uint64_t>(rate) != std::bit_cast<std::uint64_t>(k.rate)) {
      k.rate = rate;
      // A new rate alone moves no member: the class keeps them and carries the mark until the next
      // move clears it.
      k.revalued = true;
    }
  }
}

}  // namespace gx
