// Threaded AVL trees of the dictionary index and the index's entry store.
#include "data/dict_index.h"

#include <cstring>
#include <initializer_list>

#include "data/dictionary.h"
#include "frame/util/kernel_ref.h"

namespace gx {
namespace {

// The sides are 0 and 1 so that 1 - side gives the opposite one, which lets each rotation and
// removal step be written once for both directions. In lean and set_lean, -1 means neither side.
constexpr int kLeft = 0;
constexpr int kRight = 1;

// Returns a reference to the raw link, low bits included, so a plain assignment through it also
// replaces that side's thread bit and balance tag.
std::uintptr_t& link(IndexEntry* e, int side) { return side == kLeft ? e->left : e->right; }
std::uintptr_t link_of(const IndexEntry* e, int side) { return side == kLeft ? e->left : e->right; }

std::uintptr_t as_link(const IndexEntry* e) { return reinterpret_cast<std::uintptr_t>(e); }

const IndexKey& key_at(const IndexTreeState* state, const IndexEntry* e) {
  return *reinterpret_cast<const IndexKey*>(reinterpret_cast<const char*>(e) + state->key_offset);
}

// An empty thread (2) counts as no child, so a walk that tests this first stops at either end of
// the order. A link of 0 would pass as a child, so both links must be written before an entry is
// reachable from the root.
bool child_on(const IndexEntry* e, int side) { return !link_is_thread(link_of(e, side)); }

IndexEntry* child(const IndexEntry* e, int side) { return link_target(link_of(e, side)); }

// Balance: -1 no tag, else the side whose tag is set.
int lean(const IndexEntry* e) {
  if (link_has_tag(e->left)) return kLeft;
  if (link_has_tag(e->right)) return kRight;
  return -1;
}

// Both tags are cleared before one is set, so they can never be set together; -1 leaves the entry
// balanced. Targets and thread bits stay as they were.
void set_lean(IndexEntry* e, int side) {
  e->left &= ~LINK_TAG;
  e->right &= ~LINK_TAG;
  if (side == kLeft) e->left |= LINK_TAG;
  if (side == kRight) e->right |= LINK_TAG;
}

// Points a link at a child, keeping that link's tag.
void set_child(IndexEntry* e, int side, const IndexEntry* c) {
  std::uintptr_t& l = link(e, side);
  // The tag must survive because the rebalancing that follows reads the entry's balance from
  // before the change.
  l = as_link(c) | (l & LINK_TAG);
}

// Points a link at a thread target, keeping that link's tag.
void set_thread(IndexEntry* e, int side, const IndexEntry* target) {
  std::uintptr_t& l = link(e, side);
  l = as_link(target) | LINK_THREAD | (l & LINK_TAG);
}

// The stacked path: entry with bit 1 set when the walk went right.
struct Path {
  // An AVL tree with 90 levels needs more than 10^18 entries, so a full path points to a damaged
  // tree rather than a large one.
  std::uintptr_t items[INDEX_PATH_DEPTH];
  int depth = 0;

  bool push(IndexEntry* e, int side) {
    if (depth == INDEX_PATH_DEPTH) return false;
    items[depth++] = as_link(e) | (side == kRight ? LINK_THREAD : 0);
    return true;
  }
  IndexEntry* entry(int i) const { return link_target(items[i]); }
  int side(int i) const { return (items[i] & LINK_THREAD) != 0 ? kRight : kLeft; }
};

// Puts the new root of a rotated subtree where the old one hung.
void replace_in_parent(IndexTreeState* state, const Path& path, int parent_at, IndexEntry* sub) {
  // A parent position of -1 means the subtree hung from the root, which has no link or tag to
  // preserve.
  if (parent_at < 0) {
    state->root = sub;
  } else {
    set_child(path.entry(parent_at), path.side(parent_at), sub);
  }
}

// Single rotation of P with its child Y on P's side u; Y takes P's place.
// The caller sets both tags.
IndexEntry* rotate_single(IndexEntry* p, int u) {
  // Example with u right, P = 10, Y = 20 and Y's left child 15: 15 becomes 10's right child and 10
  // becomes 20's left child, so the order 10, 15, 20 is unchanged.
  IndexEntry* y = child(p, u);
  const int o = 1 - u;
  if (child_on(y, o)) {
    link(p, u) = as_link(child(y, o));
  } else {
    // Y had no inner child, so nothing moves across. Y is now P's direct neighbour in order, and
    // P's empty side must thread to it.
    link(p, u) = as_link(y) | LINK_THREAD;
  }
  link(y, o) = as_link(p);
  return y;
}

// Double rotation of P through its child Y on side u and Y's inner child G;
// G takes P's place with Y and P as its children. Sets the three tags.
IndexEntry* rotate_double(IndexEntry* p, int u) {
  const int o = 1 - u;
  IndexEntry* y = child(p, u);
  IndexEntry* g = child(y, o);
  // Read G's balance now: the assignments to its two links further down wipe the tags.
  const int g_lean = lean(g);
  if (child_on(g, u)) {
    link(y, o) = as_link(child(g, u));
  } else {
    link(y, o) = as_link(g) | LINK_THREAD;
  }
  if (child_on(g, o)) {
    link(p, u) = as_link(child(g, o));
  } else {
    link(p, u) = as_link(g) | LINK_THREAD;
  }
  link(g, u) = as_link(y);
  link(g, o) = as_link(p);
  set_lean(g, -1);
  // If G was taller on side u, Y received that taller subtree and P the shorter one, so P ends up
  // leaning to o. The mirrored case makes Y lean to u, and a balanced G leaves both balanced.
  set_lean(p, g_lean == u ? o : -1);
  set_lean(y, g_lean == o ? u : -1);
  return g;
}

IndexEntry* leftmost(IndexEntry* e) {
  while (child_on(e, kLeft)) e = child(e, kLeft);
  return e;
}

IndexEntry* rightmost(IndexEntry* e) {
  while (child_on(e, kRight)) e = child(e, kRight);
  return e;
}

IndexEntry* root_of(const IndexTreeState* state) { return static_cast<IndexEntry*>(state->root); }

// Rebalances after the subtree on side `side(i)` of every stacked entry from
// i upward may have lost one level.
void rebalance_after_remove(IndexTreeState* state, const Path& path, int i) {
  for (; i >= 0; --i) {
    IndexEntry* x = path.entry(i);
    const int s = path.side(i);
    const int u = 1 - s;
    const int l = lean(x);
    // The entry was balanced, so losing a level on side s only makes it lean to u. Its height is
    // unchanged and nothing above can be affected.
    if (l == -1) {
      set_lean(x, u);
      return;
    }
    // The taller side shrank, so the entry is balanced but its whole subtree is one level lower;
    // the parent has to be looked at too.
    if (l == s) {
      set_lean(x, -1);
      continue;
    }
    // The entry already leaned to u and is now two levels taller there, so it must rotate. Y
    // exists because that side is the taller one.
    IndexEntry* y = child(x, u);
    const int y_lean = lean(y);
    IndexEntry* top = nullptr;
    bool stop = false;
    if (y_lean == s) {
      top = rotate_double(x, u);
    } else {
      top = rotate_single(x, u);
      // With a balanced Y the rotated subtree keeps its old height. Say X's short side is now 1
      // level and Y's subtrees are 2 each: X becomes 3 levels high and Y 4, the same as before the
      // removal, so the climb ends.
      if (y_lean == -1) {
        set_lean(y, s);
        set_lean(x, u);
        stop = true;
      } else {
        set_lean(y, -1);
        set_lean(x, -1);
      }
    }
    replace_in_parent(state, path, i - 1, top);
    if (stop) return;
  }
}

// Holds the tree's lock for one scope, so every return path releases it. A tree whose state has no
// lock is used without locking.
class LockHold {
 public:
  LockHold(IndexTreeState* state, bool exclusive) : lock_(state->lock) {
    if (lock_ != nullptr) lock_->acquire(lock_, exclusive ? 1 : 0, 1);
  }
  ~LockHold() {
    if (lock_ != nullptr) lock_->release(lock_);
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  Lock* lock_;
};

// The initialisers are positional: unlocked operations first, then the locked ones in the same
// sequence. Reordering them would make the component call the wrong operation.
constinit const DictKeyOps kDictKeyOps = {
    index_insert,        index_find,        index_find_neighbours,        index_remove,
    index_insert_locked, index_find_locked, index_find_neighbours_locked, index_remove_locked,
};

}  // namespace

namespace {

// Unit-by-unit order of two names (UTF-16 units unsigned), then the shorter
// first. Kept here rather than called out of line: it runs at every level of
// every walk.
std::int32_t compare_names(const IndexKey& k, const IndexKey& e) {
  const std::int64_t shorter = k.name_length < e.name_length ? k.name_length : e.name_length;
  const char16_t* a = k.name;
  const char16_t* b = e.name;
  for (std::int64_t i = 0; i < shorter; ++i) {
    // Units compare as numbers, so case matters: "B" (0x42) sorts before "a" (0x61). When one name
    // is a prefix of the other, the lengths decide, and "AB" comes before "ABC".
    const auto x = static_cast<std::uint16_t>(a[i]);
    const auto y = static_cast<std::uint16_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (k.name_length != e.name_length) return k.name_length < e.name_length ? -1 : 1;
  return 0;
}

std::int32_t compare_indexes(const IndexKey& k, const IndexKey& e) {
  // Compared rather than subtracted, because the difference of two 32-bit indexes can overflow.
  return k.index < e.index ? -1 : (k.index > e.index ? 1 : 0);
}

}  // namespace

// Only k's order byte and match mode count, so a search key must carry the order of the tree it is
// used on. Without whole matching the second part is not read: an index-first key with index 5
// matches an entry with index 5 whatever its name.
std::int32_t index_compare(const IndexKey& k, const IndexKey& e) {
  if (k.order != 0) {
    const std::int32_t c = compare_names(k, e);
    if (c != 0 || k.match_mode != INDEX_MATCH_WHOLE) return c;
    return compare_indexes(k, e);
  }
  const std::int32_t c = compare_indexes(k, e);
  if (c != 0 || k.match_mode != INDEX_MATCH_WHOLE) return c;
  return compare_names(k, e);
}

// Returns N once linked, the existing entry when an equal key is present, or null for a null entry
// or a full path. The caller must compare the result with what it passed in, since N stays
// unlinked on a duplicate. N's key must be filled in beforehand; its own match mode decides what
// counts as equal.
void* index_insert(IndexTreeState* state, void* new_entry) {
  auto* n = static_cast<IndexEntry*>(new_entry);
  if (n == nullptr) return nullptr;
  IndexEntry* p = root_of(state);
  if (p == nullptr) {
    n->left = LINK_THREAD;
    n->right = LINK_THREAD;
    state->root = n;
    return n;
  }
  const IndexKey& key = key_at(state, n);
  Path path;
  int side = kLeft;
  for (;;) {
    const std::int32_t c = index_compare(key, key_at(state, p));
    if (c == 0) return p;
    side = c > 0 ? kRight : kLeft;
    if (!path.push(p, side)) return nullptr;  // deeper than any balanced tree can be
    if (!child_on(p, side)) break;
    p = child(p, side);
  }
  // N takes over the parent's thread on that side; its other link threads
  // back to the parent.
  link(n, side) = link(p, side) & ~LINK_TAG;
  // N is a leaf next to its parent in order, so its inner link threads to the parent while its
  // outer link inherits the neighbour the parent used to thread to.
  link(n, 1 - side) = as_link(p) | LINK_THREAD;
  set_child(p, side, n);

  for (int i = path.depth - 1; i >= 0; --i) {
    IndexEntry* q = path.entry(i);
    const int s = path.side(i);
    const int l = lean(q);
    // A balanced entry now leans towards the insertion and its subtree grew by one level, so the
    // climb goes on. An entry leaning the other way becomes balanced without growing, and the
    // climb ends.
    if (l == -1) {
      set_lean(q, s);
      continue;
    }
    if (l != s) {
      set_lean(q, -1);
      return n;
    }
    // The entry already leaned this way, so one rotation restores the earlier height and finishes
    // the insert. Inserting 10, 20, 30 gets here at 10: its child 20 leans right too, and a single
    // rotation makes 20 the root.
    IndexEntry* c = child(q, s);
    IndexEntry* top = nullptr;
    if (lean(c) == s) {
      top = rotate_single(q, s);
      set_lean(q, -1);
      set_lean(c, -1);
    } else {
      top = rotate_double(q, s);
    }
    replace_in_parent(state, path, i - 1, top);
    return n;
  }
  return n;
}

// Returns the first match on the way down from the root. With a partial key several entries can
// match, and this one need not be the first of them in order.
void* index_find(IndexTreeState* state, const void* search) {
  const auto* key = static_cast<const IndexKey*>(search);
  if (key == nullptr) return nullptr;
  IndexEntry* p = root_of(state);
  while (p != nullptr) {
    const std::int32_t c = index_compare(*key, key_at(state, p));
    if (c == 0) return p;
    const int side = c > 0 ? kRight : kLeft;
    if (!child_on(p, side)) return nullptr;
    p = child(p, side);
  }
  return nullptr;
}

void* index_find_neighbours(IndexTreeState* state, const void* search, void** out_pred,
                            void** out_succ) {
  IndexEntry* pred = nullptr;
  IndexEntry* succ = nullptr;
  IndexEntry* found = nullptr;
  const auto* key = static_cast<const IndexKey*>(search);
  IndexEntry* p = key == nullptr ? nullptr : root_of(state);
  while (p != nullptr) {
    const std::int32_t c = index_compare(*key, key_at(state, p));
    if (c == 0) {
      // The neighbours of a match are walked only when asked for.
      found = p;
      if (out_pred != nullptr) pred = index_predecessor(p);
      if (out_succ != nullptr) succ = index_successor(p);
      break;
    }
    const int side = c > 0 ? kRight : kLeft;
    // The search ends at a missing child, and that link's thread gives the neighbour on the far
    // side. Among 10, 20, 30 with 20 at the root, a search for 25 stops at 30's left link: the
    // successor is 30 and the predecessor is its thread target, 20.
    if (!child_on(p, side)) {
      if (side == kLeft) {
        pred = link_target(p->left);
        succ = p;
      } else {
        pred = p;
        succ = link_target(p->right);
      }
      break;
    }
    p = child(p, side);
  }
  if (out_pred != nullptr) *out_pred = pred;
  if (out_succ != nullptr) *out_succ = succ;
  return found;
}

// Unlinks the matching entry and returns it, or null when nothing matches. The entry is not freed,
// and its key, roles and partner are left alone for the caller.
void* index_remove(IndexTreeState* state, const void* search) {
  const auto* key = static_cast<const IndexKey*>(search);
  if (key == nullptr) return nullptr;
  Path path;
  IndexEntry* d = root_of(state);
  while (d != nullptr) {
    const std::int32_t c = index_compare(*key, key_at(state, d));
    if (c == 0) break;
    const int side = c > 0 ? kRight : kLeft;
    if (!child_on(d, side)) return nullptr;
    if (!path.push(d, side)) return nullptr;
    d = child(d, side);
  }
  if (d == nullptr) return nullptr;

  const int parent_at = path.depth - 1;
  const bool left_child = child_on(d, kLeft);
  const bool right_child = child_on(d, kRight);
  if (!left_child && !right_child) {
    if (parent_at < 0) {
      state->root = nullptr;
    } else {
      IndexEntry* parent = path.entry(parent_at);
      const int s = path.side(parent_at);
      // The parent's link becomes the thread D had on that side, so the order closes over the gap.
      // The parent keeps its own tag, which the rebalancing reads next.
      link(parent, s) = (link(d, s) & ~LINK_TAG) | (link(parent, s) & LINK_TAG);
    }
    rebalance_after_remove(state, path, parent_at);
  } else if (left_child != right_child) {
    // One child, a single entry: it takes D's place and D's thread on the
    // side where D had none.
    const int has = left_child ? kLeft : kRight;
    IndexEntry* only = child(d, has);
    link(only, 1 - has) = link(d, 1 - has) & ~LINK_TAG;
    replace_in_parent(state, path, parent_at, only);
    rebalance_after_remove(state, path, parent_at);
  } else {
    // Two children: the in-order neighbour on the taller side (the
    // predecessor when balanced) replaces D.
    const int t = lean(d) == kRight ? kRight : kLeft;
    const int o = 1 - t;
    const int d_at = path.depth;
    // All pushes come before the first link is changed, so a full path returns null with the tree
    // intact.
    if (!path.push(d, t)) return nullptr;
    IndexEntry* x = child(d, t);
    while (child_on(x, o)) {
      if (!path.push(x, o)) return nullptr;
      x = child(x, o);
    }
    // The entry whose thread pointed at D from the other side.
    IndexEntry* w = child(d, o);
    while (child_on(w, t)) w = child(w, t);

    if (path.depth - 1 == d_at) {
      // X is D's own child: its subtree on side t stays, with D's tag there.
      link(x, t) = (link(x, t) & ~LINK_TAG) | (link(d, t) & LINK_TAG);
      link(x, o) = link(d, o);
    } else {
      IndexEntry* q = path.entry(path.depth - 1);
      if (child_on(x, t)) {
        set_child(q, o, child(x, t));
      } else {
        set_thread(q, o, x);
      }
      // X takes over both of D's links with their tags, since it now stands where D stood with D's
      // balance.
      link(x, kLeft) = link(d, kLeft);
      link(x, kRight) = link(d, kRight);
    }
    // W was D's neighbour on side o and threaded to it; X is now next to W in order.
    link(w, t) = as_link(x) | LINK_THREAD | (link(w, t) & LINK_TAG);
    // The stacked path still names D here. Rebalancing must find X instead, or it would change the
    // balance of the entry just unlinked.
    path.items[d_at] = as_link(x) | (t == kRight ? LINK_THREAD : 0);
    replace_in_parent(state, path, d_at - 1, x);
    rebalance_after_remove(state, path, path.depth - 1);
  }
  // The zeroed links are not threads, so neighbour functions must not be called on a removed
  // entry.
  d->left = 0;
  d->right = 0;
  return d;
}

void* index_insert_locked(IndexTreeState* state, void* entry) {
  LockHold hold(state, true);
  return index_insert(state, entry);
}

// The lock is taken non-exclusively and covers only the walk; it is already released when the
// caller uses the returned entry.
void* index_find_locked(IndexTreeState* state, const void* key) {
  LockHold hold(state, false);
  return index_find(state, key);
}

void* index_find_neighbours_locked(IndexTreeState* state, const void* key, void** out_pred,
                                   void** out_succ) {
  LockHold hold(state, false);
  return index_find_neighbours(state, key, out_pred, out_succ);
}

void* index_remove_locked(IndexTreeState* state, const void* key) {
  LockHold hold(state, true);
  return index_remove(state, key);
}

const DictKeyOps* dict_key_ops() { return &kDictKeyOps; }

// With a right child the next entry is the leftmost one below it; otherwise the right link is
// itself the thread to it. At the end of the order the thread is empty and the result is null.
IndexEntry* index_successor(const IndexEntry* e) {
  return child_on(e, kRight) ? leftmost(child(e, kRight)) : link_target(e->right);
}

IndexEntry* index_predecessor(const IndexEntry* e) {
  return child_on(e, kLeft) ? rightmost(child(e, kLeft)) : link_target(e->left);
}

// ---- the index record and its entry store ----

namespace {

constexpr std::uint32_t kEntryPoolFlags = 0x10000000u;
// 1000 entries of 296 bytes, 296000 bytes a block.
constexpr std::size_t kBlockBytes = sizeof(IndexEntry) * INDEX_BLOCK_ENTRIES;
constexpr char16_t kIndexTreeComponent[] = u"vqzoni";

// Requested without ALLOC_ZERO, so whoever takes an entry must set its key, roles and partner
// rather than count on zeros.
IndexEntry* new_block(MemoryPool* entry_pool) {
  return static_cast<IndexEntry*>(entry_pool->alloc(entry_pool, kBlockBytes, 0));
}

// Also undoes a partly built index: the record starts zeroed, and parts that are still null are
// skipped. The trees go first, then the pool holding their entries, and last the component that
// created the trees.
void release_parts(DictIndex* index) {
  for (IndexTree** tree : {&index->name_tree, &index->index_tree}) {
    IndexTree* t = *tree;
    if (t == nullptr) continue;
    Lock* lock = t->state.lock;
    if (lock != nullptr) lock->acquire(lock, 1, 1);
    // The tree is emptied under its exclusive lock before release, so it no longer refers to
    // entries whose pool is about to be destroyed.
    t->state.root = nullptr;
    if (lock != nullptr) lock->release(lock);
    t->release(t);
    *tree = nullptr;
  }
  if (index->entry_pool != nullptr) {
    index->entry_pool->destroy(index->entry_pool);
    index->entry_pool = nullptr;
  }
  index->name_block = nullptr;
  index->index_block = nullptr;
  index->free_entries = nullptr;
  if (index->service != nullptr) {
    index->service->header.release(index->service);
    index->service = nullptr;
  }
}

}  // namespace

DictIndex* dict_index_build(VariableDictionary* dictionary, MemoryPool* pool) {
  KernelServices* k = kernel();
  // The zeroed record matters twice: release_parts relies on null for parts not yet made, and both
  // used counts start at 0.
  auto* index = static_cast<DictIndex*>(pool->alloc(pool, sizeof(DictIndex), ALLOC_ZERO));
  if (index == nullptr) return nullptr;
  index->pool = pool;
  index->dictionary = dictionary;
  PoolAttributes attributes{};
  attributes.flags = kEntryPoolFlags;
  index->entry_pool = k->create_pool(&attributes, nullptr, "vqVarNodePool");
  bool ok = index->entry_pool != nullptr;
  if (ok) {
    index->name_block = new_block(index->entry_pool);
    index->index_block = new_block(index->entry_pool);
    ok = index->name_block != nullptr && index->index_block != nullptr;
  }
  if (ok) {
    index->service = static_cast<IndexTreeService*>(
        k->load_component(kIndexTreeComponent, 6, nullptr));
    ok = index->service != nullptr;
  }
  if (ok) {
    // Both trees are created from the same record. What makes one name first and the other index
    // first is the order byte in the keys put into them.
    const IndexTreeCreateRecord record{32, static_cast<std::uint32_t>(INDEX_KEY_OFFSET), 0, 0,
                                       dict_key_ops()};
    index->name_tree = index->service->create_tree(index->service, &record, 0, 0);
    ok = index->name_tree != nullptr;
    if (ok) {
      index->index_tree = index->service->create_tree(index->service, &record, 0, 0);
      ok = index->index_tree != nullptr;
    }
  }
  if (!ok) {
    release_parts(index);
    pool->free(pool, index);
    return nullptr;
  }
  return index;
}

void dict_index_release(DictIndex* index) {
  if (index != nullptr) release_parts(index);
}

namespace {

// One entry for a tree: the free list's head, else the next unused entry of
// the tree's current block (a new block when the current one is full).
IndexEntry* take_entry(DictIndex* index, bool name_tree, bool* from_free) {
  if (index->free_entries != nullptr) {
    IndexEntry* e = index->free_entries;
    index->free_entries = e->partner;
    *from_free = true;
    return e;
  }
  *from_free = false;
  IndexEntry*& block = name_tree ? index->name_block : index->index_block;
  std::int32_t& used = name_tree ? index->name_used : index->index_used;
  // A used count of 999 still yields the block's last entry; 1000 calls for a new block. If that
  // allocation fails, block and count are unchanged. The full block is not freed here, since its
  // entries may be in use.
  if (used > INDEX_BLOCK_ENTRIES - 1) {
    IndexEntry* fresh = new_block(index->entry_pool);
    if (fresh == nullptr) return nullptr;
    block = fresh;
    used = 0;
  }
  // The count is not advanced here, so a second take before the commit would hand out the same
  // entry again.
  return block + used;
}

// Overwrites partner with the list link, so a caller that still needs the other tree's entry must
// read it first.
void push_free(DictIndex* index, IndexEntry* e) {
  e->partner = index->free_entries;
  index->free_entries = e;
}

}  // namespace

bool dict_index_take_pair(DictIndex* index, IndexPair* out) {
  *out = {};
  out->index_entry = take_entry(index, false, &out->index_from_free);
  if (out->index_entry == nullptr) return false;
  out->name_entry = take_entry(index, true, &out->name_from_free);
  if (out->name_entry == nullptr) {
    // Only an entry popped from the free list has to be put back; one from a block was never
    // counted as used.
    if (out->index_from_free) push_free(index, out->index_entry);
    *out = {};
    return false;
  }
  return true;
}

// Call once the pair is really in use. Entries from the free list were already taken off it, so
// only block entries advance a count.
void dict_index_commit_pair(DictIndex* index, const IndexPair& pair) {
  if (!pair.index_from_free) ++index->index_used;
  if (!pair.name_from_free) ++index->name_used;
}

void dict_index_return_pair(DictIndex* index, const IndexPair& pair) {
  // Back in the order they were taken from the list.
  if (pair.name_from_free) push_free(index, pair.name_entry);
  // The index entry was taken first, so it is pushed last. From a list A, B the index entry is A
  // and the name entry B; pushing B and then A restores A, B.
  if (pair.index_from_free) push_free(index, pair.index_entry);
}

// Both entries must already be out of their trees, because they can be handed out again at once.
// The next dict_index_take_pair pops the index entry first, so each entry returns to the same kind
// of tree.
void dict_index_free_pair(DictIndex* index, IndexEntry* index_entry, IndexEntry* name_entry) {
  push_free(index, name_entry);
  push_free(index, index_entry);
}

}  // namespace gx
