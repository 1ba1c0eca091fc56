// The lift classes of a tree's twigs: twigs valued from the list's own
// sums (RankedIndex::behind_rate) whose children after the anchor weigh and
// count alike share one value, and the twig order holds each class as one
// entry, its first member. A collapse revalues each class once and takes
// out only the members it may have moved to another class.
//
// Keys from 0 below the size given to `make`; arrays from a kernel pool.
#pragma once

#include <cstdint>

#include "frame/util/pool_alloc.h"
#include "platform/kernel.h"
#include "prune/twig_group.h"
#include "tree/ranked_index.h"

namespace gx {

// A member keeps its class's value while the class's anchor (where the
// list's walk with the class's piece ahead reaches the depth) lies in the
// same gap between its children and is none of them, and the leaf its item
// goes before (its witness, found at or before the anchor) stays in the
// list at or before it: its children after the anchor are then still the
// class's piece, and the walk with the twig collapsed still reaches the
// depth at the anchor. Leaves come in only as the merged leaf of a
// collapse, which moves an item's leaf toward the head if at all, so a
// member is moved out where a collapse moves its class's anchor over one
// of its children or its witness, takes its witness out, or leaves the
// class without an anchor; and where the collapse changes the twig itself
// (its caller's part).
class LiftClasses {
 public:
  LiftClasses() = default;
  LiftClasses(const LiftClasses&) = delete;
  LiftClasses& operator=(const LiftClasses&) = delete;

  // Room for twig keys [0, keys), no class. False without memory.
  bool make(MemoryPool* pool, std::int32_t keys);

  // The twig into the class of its reading (one with `split`), whose rate
  // it is: the class, or -1 where it is not taken in (no class, or no
  // memory), and the first member before it came (-1: none), in `first`.
  std::int32_t join(std::int32_t key, const RankedReading& reading, double rate,
                    std::int32_t* first);
  // The twig out of its class: the class's first member before it went.
  std::int32_t leave(std::int32_t key);
  std::int32_t class_of(std::int32_t key) const {
    return key >= 0 && key < keys_ ? class_[key] : -1;
  }
  std::int32_t first(std::int32_t c) const { return classes_[c].first; }
  double rate(std::int32_t c) const { return classes_[c].rate; }
  const RankedKey& anchor(std::int32_t c) const { return classes_[c].anchor; }
  // The classes' ids are below this; a class without members is free.
  std::int32_t bound() const { return bound_; }
  bool live(std::int32_t c) const { return classes_[c].members > 0; }

  // After a collapse of the list (`change`, the first place it changed at
  // `changed`): each class's anchor and rate anew, and every member the
  // collapse may have moved out of its class set aside (still a member)
  // for take_moved; `revalued` tells the classes whose rate moved.
  void move(const RankedIndex& index, double depth, const RankedChange& change,
            const RankedKey& changed);
  bool revalued(std::int32_t c) const { return classes_[c].revalued; }
  const KeyList<>& moved() const { return moved_; }
  // A twig set aside by move (-1: none left).
  std::int32_t take_moved() { return moved_.take(); }

 private:
  struct Class {
    double event;
    double weight;
    double rate;
    RankedKey anchor;
    std::int32_t members;
    std::int32_t first;  // the least key among them
    std::int32_t head;   // a member (the list through next_/before_)
    std::int32_t chain;  // the next class of the same hash, or the next free one
    bool revalued;
  };

  std::uint64_t bucket(double event, double weight) const;
  std::int32_t find(double event, double weight) const;
  std::int32_t open(double event, double weight, const RankedKey& anchor, double rate);
  void close(std::int32_t c);
  void set_aside_class(std::int32_t c);
  void set_aside_witnessed(std::int32_t leaf_key);
  static void note_leaf(const TreeNode* leaf, void* data);

  std::int32_t keys_ = 0;
  std::int32_t bound_ = 0;
  std::int32_t free_ = -1;
  std::uint64_t buckets_mask_ = 0;
  PoolBlock<Class> classes_;
  PoolBlock<std::int32_t> buckets_;  // per hash: its first class, or -1
  PoolBlock<std::int32_t> class_;    // per twig key: its class, or -1
  PoolBlock<std::int32_t> next_;     // per member: the next of its class, or -1
  PoolBlock<std::int32_t> before_;   // and the one before, or -1
  KeyFiles witnesses_;               // the members under their witness
  KeyList<> moved_;
  std::int32_t noted_ = -1;  // the class note_leaf looks for
};

}  // namespace gx
