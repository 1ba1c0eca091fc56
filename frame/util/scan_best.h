// The best of a set of keyed values as a scan in ascending key order finds
// it, answered in log time while values come and go.
//
// The scan: the first key held is the best so far; a later key takes its
// place only when its value is strictly better (smaller, or larger). A value
// that is no number is never better, and none is better than it: one met
// first stays the best, one met later is passed over. Where the scan is
// asked for, it also gives the key it held just before the best (the best's
// runner-up in that scan), and a key may be held as a stop, which ends the
// scan (the keys from it on are not scanned).
//
// Many values may be set at once: `hold_later` and `drop_later` change the
// keys alone, and `settle` then brings the order up to date in one go (the
// changed keys' paths, each node once where paths meet, or every node where
// that is cheaper). The order is a function of the values held alone, so
// the scan's answer is the one that setting them one at a time gives.
//
// Arrays from a kernel pool; keys from 0 below the size given to `make`.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "platform/kernel.h"

namespace gx {

class ScanBest {
 public:
  ScanBest(MemoryPool* pool, bool smallest) : pool_(pool), smallest_(smallest) {}
  ScanBest(const ScanBest&) = delete;
  ScanBest& operator=(const ScanBest&) = delete;
  ~ScanBest() { release(); }

  // Room for keys [0, keys), none held. False without memory.
  bool make(std::int32_t keys) {
    release();
    size_ = 1;
    std::int32_t levels = 1;
    while (size_ < std::max(keys, 1)) {
      size_ *= 2;
      ++levels;
    }
    // Past this many changed keys their paths cost more than every node.
    pending_room_ = size_ / levels + 1;
    values_ = pool_array<double>(pool_, size_, 0);
    nodes_ = pool_array<Node>(pool_, 2 * static_cast<std::int64_t>(size_), 0);
    pending_ = pool_array<std::int32_t>(pool_, pending_room_, 0);
    marks_ = pool_array<std::uint8_t>(pool_, size_, ALLOC_ZERO);
    if (values_ == nullptr || nodes_ == nullptr || pending_ == nullptr || marks_ == nullptr) {
      return false;
    }
    std::fill_n(nodes_, 2 * static_cast<std::int64_t>(size_), Node{});
    return true;
  }

  std::int32_t size() const { return size_; }
  double value(std::int32_t key) const { return values_[key]; }

  // The key held with its value (a stop: the scan ends there).
  void hold(std::int32_t key, double value, bool stop = false) {
    hold_later(key, value, stop);
    settle();
  }
  void drop(std::int32_t key) {
    drop_later(key);
    settle();
  }

  // hold and drop that leave the order to `settle`; the key's value is
  // read back at once, the scan only once the order is settled.
  void hold_later(std::int32_t key, double value, bool stop = false) {
    if (key < 0 || key >= size_) return;
    values_[key] = value;
    Node n{};
    if (stop) {
      n.stop = key;
    } else {
      n.first = key;
      n.best = is_no_value(value) ? -1 : key;
    }
    set_later(key, n);
  }
  void drop_later(std::int32_t key) {
    if (key >= 0 && key < size_) set_later(key, Node{});
  }

  // The order brought up to the keys changed since it was last settled.
  void settle() {
    if (rebuild_) {
      for (std::int64_t i = size_ - 1; i >= 1; --i) nodes_[i] = join(nodes_[2 * i], nodes_[2 * i + 1]);
    } else {
      // Level by level up from the changed keys, each node once: its
      // children are then final, and paths that meet are joined once.
      std::int32_t count = 0;
      for (std::int32_t k = 0; k < pending_count_; ++k) {
        mark_later(static_cast<std::int32_t>((size_ + static_cast<std::int64_t>(pending_[k])) / 2),
                   count);
      }
      while (count > 0) {
        std::int32_t next = 0;
        for (std::int32_t k = 0; k < count; ++k) {
          const std::int32_t i = pending_[k];
          marks_[i] = 0;
          nodes_[i] = join(nodes_[2 * static_cast<std::int64_t>(i)], nodes_[2 * static_cast<std::int64_t>(i) + 1]);
          mark_later(i / 2, next);  // next <= k: the slot is read already
        }
        count = next;
      }
    }
    pending_count_ = 0;
    rebuild_ = false;
  }
  bool settled() const { return pending_count_ == 0 && !rebuild_; }

  // The first stop held, or -1 (the order settled).
  std::int32_t first_stop() const {
    GX_EXPECT(settled());
    return nodes_[1].stop;
  }

  // The scan of the keys below `end` (not stops): the key it ends on (-1
  // for none) and the one it held just before (-1 when the best came
  // first). The order settled.
  void scan(std::int32_t end, std::int32_t& best, std::int32_t& before) const {
    GX_EXPECT(settled());
    const Node all = end >= size_ ? nodes_[1] : range(end);
    before = -1;
    best = all.first;
    if (best < 0 || is_no_value(values_[best])) return;
    best = all.best;
    if (best != all.first) before = range(best).best;
  }

 private:
  struct Node {
    std::int32_t best = -1;   // the first key of the best value that is a number
    std::int32_t first = -1;  // the first key held (not a stop)
    std::int32_t stop = -1;   // the first stop held
  };

  bool better(double v, double than) const { return smallest_ ? v < than : v > than; }

  Node join(const Node& a, const Node& b) const {
    Node n{a.best, a.first >= 0 ? a.first : b.first, a.stop >= 0 ? a.stop : b.stop};
    if (n.best < 0 || (b.best >= 0 && better(values_[b.best], values_[a.best]))) n.best = b.best;
    return n;
  }

  // The inner node i (none: 0) into the pending nodes of the next level,
  // once.
  void mark_later(std::int32_t i, std::int32_t& count) {
    if (i < 1 || marks_[i] != 0) return;
    marks_[i] = 1;
    pending_[count++] = i;
  }

  void set_later(std::int32_t key, Node leaf) {
    nodes_[size_ + static_cast<std::int64_t>(key)] = leaf;
    if (rebuild_) return;
    if (pending_count_ < pending_room_) {
      pending_[pending_count_++] = key;
    } else {
      rebuild_ = true;
    }
  }

  void release() {
    pool_release(pool_, values_);
    pool_release(pool_, nodes_);
    pool_release(pool_, pending_);
    pool_release(pool_, marks_);
    values_ = nullptr;
    nodes_ = nullptr;
    pending_ = nullptr;
    marks_ = nullptr;
    pending_count_ = 0;
    rebuild_ = false;
  }

  // The join of the keys below `end`, in key order.
  Node range(std::int32_t end) const {
    Node left{};
    Node right{};
    std::int64_t lo = size_;
    std::int64_t hi = size_ + static_cast<std::int64_t>(end);
    while (lo < hi) {
      if ((lo & 1) != 0) left = join(left, nodes_[lo++]);
      if ((hi & 1) != 0) right = join(nodes_[--hi], right);
      lo /= 2;
      hi /= 2;
    }
    return join(left, right);
  }

  MemoryPool* pool_;
  bool smallest_;
  std::int32_t size_ = 0;
  double* values_ = nullptr;
  Node* nodes_ = nullptr;
  std::int32_t* pending_ = nullptr;  // keys changed since the order was settled
  std::uint8_t* marks_ = nullptr;    // per inner node: pending in the settle
  std::int32_t pending_room_ = 0;
  std::int32_t pending_count_ = 0;
  bool rebuild_ = false;  // more than pending_room_ of them: every node
};

}  // namespace gx
