// The lift group of a tree's twigs, and the small keyed sets it is made
// of: twigs that share one value are held in the twig order as one entry,
// and these find, in constant or log time, its first member and the
// members a change of the list may move out of it.
//
// Keys from 0 below the size given to `make`; arrays from a kernel pool.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "frame/util/pool_alloc.h"
#include "platform/kernel.h"
#include "tree/ranked_index.h"

namespace gx {

// A set of keys and its first key: a bit a key and a bit a word of them.
class KeyBits {
 public:
  bool make(MemoryPool* pool, std::int32_t keys) {
    keys_ = std::max(keys, 1);
    const std::int64_t words = (static_cast<std::int64_t>(keys_) + 63) / 64;
    return words_.make(pool, words) && tops_.make(pool, (words + 63) / 64);
  }
  bool contains(std::int32_t key) const {
    return key >= 0 && key < keys_ && (words_[key / 64] >> (key % 64) & 1u) != 0;
  }
  void insert(std::int32_t key) {
    if (key < 0 || key >= keys_) return;
    words_[key / 64] |= std::uint64_t{1} << (key % 64);
    tops_[key / 4096] |= std::uint64_t{1} << (key / 64 % 64);
  }
  void erase(std::int32_t key) {
    if (!contains(key)) return;
    std::uint64_t& word = words_[key / 64];
    word &= ~(std::uint64_t{1} << (key % 64));
    if (word == 0) tops_[key / 4096] &= ~(std::uint64_t{1} << (key / 64 % 64));
  }
  // The first key held, or -1.
  std::int32_t first() const {
    const std::int64_t tops = (static_cast<std::int64_t>(keys_) + 4095) / 4096;
    for (std::int64_t t = 0; t < tops; ++t) {
      if (tops_[t] == 0) continue;
      const std::int64_t w = t * 64 + std::countr_zero(tops_[t]);
      return static_cast<std::int32_t>(w * 64 + std::countr_zero(words_[w]));
    }
    return -1;
  }

 private:
  std::int32_t keys_ = 0;
  PoolBlock<std::uint64_t> words_;
  PoolBlock<std::uint64_t> tops_;
};

// Keys with a value each, the greatest found in log time (ties: the
// first key).
class KeyMax {
 public:
  bool make(MemoryPool* pool, std::int32_t keys) {
    size_ = 1;
    while (size_ < std::max(keys, 1)) size_ *= 2;
    if (!values_.make(pool, size_, 0) || !nodes_.make(pool, 2 * static_cast<std::int64_t>(size_), 0)) {
      return false;
    }
    std::fill_n(nodes_.get(), 2 * static_cast<std::int64_t>(size_), -1);
    return true;
  }
  void set(std::int32_t key, double value) {
    if (key < 0 || key >= size_) return;
    values_[key] = value;
    update(key, key);
  }
  void clear(std::int32_t key) {
    if (key >= 0 && key < size_) update(key, -1);
  }
  // The key of the greatest value held, or -1.
  std::int32_t greatest() const { return nodes_[1]; }
  double value(std::int32_t key) const { return values_[key]; }

 private:
  void update(std::int32_t key, std::int32_t held) {
    std::int64_t i = size_ + static_cast<std::int64_t>(key);
    nodes_[i] = held;
    for (i /= 2; i >= 1; i /= 2) {
      const std::int32_t a = nodes_[2 * i];
      const std::int32_t b = nodes_[2 * i + 1];
      nodes_[i] = a < 0 || (b >= 0 && values_[b] > values_[a]) ? b : a;
    }
  }

  std::int32_t size_ = 0;
  PoolBlock<double> values_;
  PoolBlock<std::int32_t> nodes_;
};

// Keys in no order, each once, with a value of T each, kept together in
// the order of their places so that a walk over them reads memory in
// order: added, taken out and walked in constant time a key. Taking out
// the key at a place moves the last one there, so a walk from the last
// place to the first sees each key once while keys it has seen go.
template <typename T = std::uint8_t>
class KeyList {
 public:
  bool make(MemoryPool* pool, std::int32_t keys) {
    keys_ = std::max(keys, 1);
    if (!list_.make(pool, keys_, 0) || !places_.make(pool, keys_, 0) ||
        !values_.make(pool, keys_, 0)) {
      return false;
    }
    std::fill_n(places_.get(), keys_, -1);
    return true;
  }
  bool contains(std::int32_t key) const { return key >= 0 && key < keys_ && places_[key] >= 0; }
  // The key in (at the end) with its value, or its value replaced.
  void add(std::int32_t key, const T& value = T{}) {
    if (key < 0 || key >= keys_) return;
    if (places_[key] < 0) {
      places_[key] = count_;
      list_[count_++] = key;
    }
    values_[places_[key]] = value;
  }
  void erase(std::int32_t key) {
    if (!contains(key)) return;
    const std::int32_t at = places_[key];
    const std::int32_t last = list_[--count_];
    list_[at] = last;
    values_[at] = values_[count_];
    places_[last] = at;
    places_[key] = -1;
  }
  std::int32_t count() const { return count_; }
  std::int32_t at(std::int32_t place) const { return list_[place]; }
  // The key at the last place, taken out; -1 for none.
  std::int32_t take() {
    if (count_ == 0) return -1;
    const std::int32_t key = list_[count_ - 1];
    erase(key);
    return key;
  }
  T& value_at(std::int32_t place) { return values_[place]; }

 private:
  std::int32_t keys_ = 0;
  std::int32_t count_ = 0;
  PoolBlock<std::int32_t> list_;
  PoolBlock<std::int32_t> places_;
  PoolBlock<T> values_;
};

// Keys filed under owners (another range of keys), each key under at
// most one: filed, taken out, and an owner's keys taken one by one, in
// constant time. The owners' range grows as owners come.
class KeyFiles {
 public:
  KeyFiles() = default;
  KeyFiles(const KeyFiles&) = delete;
  KeyFiles& operator=(const KeyFiles&) = delete;
  ~KeyFiles() { pool_release(pool_, heads_); }

  bool make(MemoryPool* pool, std::int32_t keys) {
    pool_ = pool;
    keys_ = std::max(keys, 1);
    if (!next_.make(pool, keys_, 0) || !before_.make(pool, keys_, 0) ||
        !owner_.make(pool, keys_, 0)) {
      return false;
    }
    std::fill_n(owner_.get(), keys_, -1);
    return true;
  }
  // False without memory.
  bool file(std::int32_t key, std::int32_t owner) {
    if (key < 0 || key >= keys_ || owner < 0) return true;
    unfile(key);
    if (owner >= owners_ && !grow(owner)) return false;
    const std::int32_t head = heads_[owner];
    next_[key] = head;
    before_[key] = -1;
    if (head >= 0) before_[head] = key;
    heads_[owner] = key;
    owner_[key] = owner;
    return true;
  }
  void unfile(std::int32_t key) {
    if (key < 0 || key >= keys_ || owner_[key] < 0) return;
    const std::int32_t n = next_[key];
    const std::int32_t b = before_[key];
    if (b >= 0) {
      next_[b] = n;
    } else {
      heads_[owner_[key]] = n;
    }
    if (n >= 0) before_[n] = b;
    owner_[key] = -1;
  }
  // A key filed under the owner, taken out; -1 for none.
  std::int32_t take(std::int32_t owner) {
    if (owner < 0 || owner >= owners_ || heads_[owner] < 0) return -1;
    const std::int32_t key = heads_[owner];
    unfile(key);
    return key;
  }

 private:
  bool grow(std::int32_t owner) {
    std::int64_t owners = std::max<std::int64_t>(owners_, 64);
    while (owners <= owner) owners *= 2;
    if (owners > std::numeric_limits<std::int32_t>::max()) return false;
    auto* heads = pool_array<std::int32_t>(pool_, owners, 0);
    if (heads == nullptr) return false;
    std::fill_n(heads, owners, -1);
    if (owners_ > 0) std::copy_n(heads_, owners_, heads);
    pool_release(pool_, heads_);
    heads_ = heads;
    owners_ = static_cast<std::int32_t>(owners);
    return true;
  }

  MemoryPool* pool_ = nullptr;
  std::int32_t keys_ = 0;
  std::int32_t owners_ = 0;
  std::int32_t* heads_ = nullptr;  // per owner: its first key, or -1
  PoolBlock<std::int32_t> next_;
  PoolBlock<std::int32_t> before_;
  PoolBlock<std::int32_t> owner_;
};

// The twigs of one tree that lie on one side of the place where its ranked
// list's own walk reaches the lift depth (RankedIndex::twig_side): each has
// the list's rate as its value. A twig stays on its side while its
// children stay there and its item's place does: an After twig while the
// least rate through the place stays above its item's, an Ahead twig while
// the leaf it found at or before the place for its item (its witness) stays
// in the list and there. A collapse moves the place only over the leaves
// between the old place and the new, so the twigs it may move out are
// those with a child or a witness there, those whose witness went, and the
// After twigs of an item rate at or above the new least rate. Twig keys
// are split keys; a leaf's twig is its parent.
class LiftGroup {
 public:
  using Side = RankedIndex::Side;

  // Room for twig keys [0, keys), none in the group. False without memory.
  bool make(MemoryPool* pool, std::int32_t keys);

  // The place where the index's walk reaches the depth, the least rate
  // through it and the list's rate there; whether the twigs are grouped
  // (the walk reaches the depth).
  bool place(const RankedIndex& index, double depth);
  bool grouped() const { return grouped_; }
  const RankedKey& at() const { return place_; }
  double least() const { return least_; }
  double rate() const { return rate_; }

  Side side(std::int32_t key) const {
    return key >= 0 && key < keys_ ? static_cast<Side>(sides_[key]) : Side::Across;
  }
  // The twig into the group on its side: its item's rate (After) or its
  // witness (Ahead). False where it is not taken in (no side, the twigs
  // not grouped, or no memory).
  bool join(std::int32_t key, Side side, double item_rate, const RankedKey& witness);
  void leave(std::int32_t key);

  // After a collapse of the list (`change`): the new place, and every
  // member the collapse may have moved off its side taken out of the group
  // and set aside for take_moved (every member where the depth is no
  // longer reached). Whether the twigs are still grouped.
  bool move(const RankedIndex& index, double depth, const RankedChange& change);
  // A twig set aside by move (-1: none left).
  std::int32_t take_moved() { return moved_.take(); }

 private:
  static void note_leaf(const TreeNode* leaf, void* group);
  void set_aside(std::int32_t key);
  void set_aside_witnessed(std::int32_t leaf_key);

  std::int32_t keys_ = 0;
  bool grouped_ = false;
  RankedKey place_;
  double least_ = 0.0;
  double rate_ = 0.0;
  Side noted_ = Side::Across;  // the side note_leaf looks for
  PoolBlock<std::uint8_t> sides_;  // per twig key: Across (not held), After or Ahead
  KeyMax after_;                   // the After twigs by their item's rate
  KeyFiles witnesses_;             // the Ahead twigs under their witness
  KeyList<> moved_;
};

}  // namespace gx
