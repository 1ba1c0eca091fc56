// "vqzoni": the index-tree component. A tree with key operations keeps its
// entries only through them (the locked forms when the tree has a lock); a
// service-ordered tree keeps its entries in a std::map by the signed 32-bit
// key found at the key offset of each entry.
#include <cstring>
#include <map>
#include <shared_mutex>

#include "host/internal.h"
#include "platform/index_tree.h"

namespace host {
namespace detail {
// Serves trees in two modes fixed at creation: with a key-operation table, insert, find, neighbour
// search and remove are forwarded to it along with the tree's state; without one, they work on the
// map. In map mode a Guard holds the optional lock for the whole operation, and insert and remove
// refresh the state's root to the entry with the smallest key. The tree holds bare entry pointers
// and never frees an entry, so storage stays the caller's concern.
Lock* create_lock(const LockAttributes*, Journal*, const char*);
}

namespace {

struct HostTree : IndexTree {
  IndexKeyOps ops{};  // all null for a service-ordered tree
  bool ordered_by_service = false;
  std::map<std::int32_t, void*> entries;
};

// The downcast is unchecked: it holds only for trees made by service_create_tree, which always
// allocates a HostTree.
HostTree* as_tree(IndexTree* t) { return static_cast<HostTree*>(t); }

// Service-ordered trees: the tree's lock (when it has one) guards the map.
class Guard {
 public:
  Guard(HostTree* t, bool exclusive) : lock_(t->state.lock) {
    if (lock_ != nullptr) {
      lock_->acquire(lock_, exclusive ? 1 : 0, 1);
    }
  }
  ~Guard() {
    if (lock_ != nullptr) {
      lock_->release(lock_);
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  // Null for a tree made without a lock; acquire and release are then both skipped, and the caller
  // must keep threads apart.
  Lock* lock_;
};

std::int32_t key_of(const HostTree* t, const void* entry) {
  std::int32_t key = 0;
  // Copied bytewise because the entry is untyped memory and the key's offset need not be aligned
  // for a 32-bit load.
  std::memcpy(&key, static_cast<const char*>(entry) + t->state.key_offset, sizeof key);
  return key;
}

void* tree_insert(IndexTree* self, void* entry) {
  HostTree* t = as_tree(self);
  if (!t->ordered_by_service) {
    return t->state.lock != nullptr ? t->ops.insert_locked(&t->state, entry)
                                    : t->ops.insert(&t->state, entry);
  }
  if (entry == nullptr) {
    return nullptr;
  }
  // Taken outside guard_memory, so the lock is still released when the allocation fails and the
  // null is returned.
  Guard g(t, true);
  // A refused allocation is the engine's null (an entry not held), never an
  // exception through its frames.
  return guard_memory(static_cast<void*>(nullptr), [&]() -> void* {
    // Throws what a real refused allocation would, so the simulated failure takes the same path
    // through guard_memory and leaves the map unchanged.
    if (faults().tree_insert.should_fail(nullptr)) throw std::bad_alloc();
    // emplace keeps the existing entry on a duplicate key. With key 7 already held by A, inserting
    // B leaves A in place and returns A, so a result other than the entry passed in means it was
    // not added.
    auto [it, added] = t->entries.emplace(key_of(t, entry), entry);
    t->state.root = t->entries.begin()->second;
    return it->second;
  });
}

void* tree_find(IndexTree* self, const void* key) {
  HostTree* t = as_tree(self);
  if (!t->ordered_by_service) {
    return t->state.lock != nullptr ? t->ops.find_locked(&t->state, key)
                                    : t->ops.find(&t->state, key);
  }
  if (key == nullptr) {
    return nullptr;
  }
  std::int32_t k = 0;
  std::memcpy(&k, key, sizeof k);
  Guard g(t, false);
  auto it = t->entries.find(k);
  return it == t->entries.end() ? nullptr : it->second;
}

void* tree_find_neighbours(IndexTree* self, const void* key, void** pred, void** succ) {
  HostTree* t = as_tree(self);
  if (!t->ordered_by_service) {
    return t->state.lock != nullptr ? t->ops.find_neighbours_locked(&t->state, key, pred, succ)
                                    : t->ops.find_neighbours(&t->state, key, pred, succ);
  }
  // Cleared before any early return, so the caller never reads stale neighbours.
  if (pred != nullptr) *pred = nullptr;
  if (succ != nullptr) *succ = nullptr;
  if (key == nullptr) {
    return nullptr;
  }
  std::int32_t k = 0;
  std::memcpy(&k, key, sizeof k);
  Guard g(t, false);
  // lower_bound gives the first key not below k. With keys 10, 20 and 30, k = 20 finds 20 with
  // neighbours 10 and 30; k = 25 stops at 30, so the neighbours are 20 and 30 and the result is
  // null.
  auto lower = t->entries.lower_bound(k);
  const bool found = lower != t->entries.end() && lower->first == k;
  if (pred != nullptr && lower != t->entries.begin()) {
    *pred = std::prev(lower)->second;
  }
  // On an exact match lower is the entry itself, so the successor is one further; otherwise lower
  // is already the successor.
  auto after = found ? std::next(lower) : lower;
  if (succ != nullptr && after != t->entries.end()) {
    *succ = after->second;
  }
  return found ? lower->second : nullptr;
}

void* tree_remove(IndexTree* self, const void* key) {
  HostTree* t = as_tree(self);
  if (!t->ordered_by_service) {
    return t->state.lock != nullptr ? t->ops.remove_locked(&t->state, key)
                                    : t->ops.remove(&t->state, key);
  }
  if (key == nullptr) {
    return nullptr;
  }
  std::int32_t k = 0;
  std::memcpy(&k, key, sizeof k);
  Guard g(t, true);
  auto it = t->entries.find(k);
  if (it == t->entries.end()) {
    return nullptr;
  }
  // Read before the erase, which invalidates the iterator.
  void* entry = it->second;
  t->entries.erase(it);
  // The removed entry may have been the smallest, and begin() of an empty map must not be
  // dereferenced.
  t->state.root = t->entries.empty() ? nullptr : t->entries.begin()->second;
  return entry;
}

void* tree_first(IndexTree* self) {
  HostTree* t = as_tree(self);
  if (!t->ordered_by_service) {
    return nullptr;
  }
  Guard g(t, false);
  return t->entries.empty() ? nullptr : t->entries.begin()->second;
}

void* tree_next(IndexTree* self, const void* entry) {
  HostTree* t = as_tree(self);
  if (!t->ordered_by_service || entry == nullptr) {
    return nullptr;
  }
  Guard g(t, false);
  // Searches by the entry's key rather than its position, so a walk can continue from an entry
  // already removed, as long as its memory is still readable. With keys 10 and 20, the entry of 10
  // leads to 20 and that of 20 to null.
  auto it = t->entries.upper_bound(key_of(t, entry));
  return it == t->entries.end() ? nullptr : it->second;
}

void tree_release(IndexTree* self) {
  HostTree* t = as_tree(self);
  if (t->state.lock != nullptr) {
    // No other call may be using the tree by now: both its lock and its map go away here.
    t->state.lock->destroy(t->state.lock);
  }
  delete t;
  --detail::counters().blocks;
}

IndexTree* service_create_tree(IndexTreeService*, const IndexTreeCreateRecord* record,
                               std::int64_t, std::int64_t) {
  if (record == nullptr) {
    return nullptr;
  }
  const bool by_service = record->key_ops == nullptr;
  // The map can order only signed 32-bit keys, so other key kinds need key operations. The offset
  // bound of 16 applies to both modes.
  if (by_service && (record->key_kind != INDEX_KEY_INT32 || record->key_offset < 16)) {
    return nullptr;
  }
  if (!by_service && record->key_offset < 16) {
    return nullptr;  // the two links come first
  }
  Lock* lock = nullptr;
  if (record->with_lock != 0) {
    LockAttributes attributes{};
    lock = detail::create_lock(&attributes, nullptr, "index tree lock");
    if (lock == nullptr) {
      return nullptr;
    }
  }
  auto* t = new HostTree;
  t->insert = tree_insert;
  t->find = tree_find;
  t->find_neighbours = tree_find_neighbours;
  t->remove = tree_remove;
  t->first = tree_first;
  t->next = tree_next;
  t->release = tree_release;
  t->state = {nullptr, static_cast<std::int32_t>(record->key_offset), 0, lock};
  t->ordered_by_service = by_service;
  if (!by_service) {
    // The table is copied by value, so the caller's record need not outlive this call.
    t->ops = *record->key_ops;
  }
  ++detail::counters().blocks;
  return t;
}

struct IndexTreeComponent : IndexTreeService {};

void release_service(void* self) {
  delete static_cast<IndexTreeComponent*>(self);
  --detail::counters().components;
}

}  // namespace

namespace detail {
void* make_index_tree_service(Journal*) {
  auto* s = new IndexTreeComponent;
  s->header = {nullptr, nullptr, release_service};
  s->create_tree = service_create_tree;
  return s;
}
}  // namespace detail

}  // namespace host
