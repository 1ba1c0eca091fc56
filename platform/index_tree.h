// The index-tree component "vqzoni": ordered trees whose entries the caller
// owns. A tree is either ordered by key operations that the caller supplies
// (the service then keeps the entries only through them), or ordered by the
// service itself on a signed 32-bit key inside each entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

extern "C" {

// The state of one tree, handed to every key operation: the root entry (or
// null), where the key starts inside an entry, and the tree's lock (or null).
struct IndexTreeState {
  void* root;
  std::int32_t key_offset;
  std::int32_t reserved;
  Lock* lock;
};
static_assert(sizeof(IndexTreeState) == 24);

// Key operations supplied by the tree's creator, in this slot order. Each
// locked form holds the tree's lock (exclusive for insert and remove, shared
// for the finds) from before it reads the root until it returns.
struct IndexKeyOps {
  void* (*insert)(IndexTreeState* state, void* entry);
  void* (*find)(IndexTreeState* state, const void* key);
  void* (*find_neighbours)(IndexTreeState* state, const void* key, void** out_predecessor,
                           void** out_successor);
  void* (*remove)(IndexTreeState* state, const void* key);
  void* (*insert_locked)(IndexTreeState* state, void* entry);
  void* (*find_locked)(IndexTreeState* state, const void* key);
  void* (*find_neighbours_locked)(IndexTreeState* state, const void* key,
                                  void** out_predecessor, void** out_successor);
  void* (*remove_locked)(IndexTreeState* state, const void* key);
};
static_assert(sizeof(IndexKeyOps) == 8 * sizeof(void*));

// Key kind of a service-ordered tree: a signed 32-bit integer.
inline constexpr std::uint32_t INDEX_KEY_INT32 = 9;

// Tree-creation record. With key operations: {key size, key offset, 0, 0,
// ops}. Without: {1, key offset, INDEX_KEY_INT32, with_lock, null}. A nonzero
// fourth word gives the tree a lock.
struct IndexTreeCreateRecord {
  std::uint32_t key_size;
  std::uint32_t key_offset;
  std::uint32_t key_kind;
  std::uint32_t with_lock;
  const IndexKeyOps* key_ops;
};
static_assert(sizeof(IndexTreeCreateRecord) == 24);
static_assert(offsetof(IndexTreeCreateRecord, key_ops) == 16);

// A tree. For a key-operation tree the search keys are whatever the key
// operations take; for a service-ordered tree a search key points at the
// signed 32-bit key value. first/next walk a service-ordered tree in key
// order (a key-operation tree answers null). Release frees the tree, never
// the entries; the caller clears `state.root` first when it wants the tree
// dropped without walking it.
struct IndexTree {
  void* (*insert)(IndexTree* self, void* entry);
  void* (*find)(IndexTree* self, const void* key);
  void* (*find_neighbours)(IndexTree* self, const void* key, void** out_predecessor,
                           void** out_successor);
  void* (*remove)(IndexTree* self, const void* key);
  void* (*first)(IndexTree* self);
  void* (*next)(IndexTree* self, const void* entry);
  void (*release)(IndexTree* self);
  IndexTreeState state;
};

struct IndexTreeService {
  ComponentHeader header;
  IndexTree* (*create_tree)(IndexTreeService* self, const IndexTreeCreateRecord* record,
                            std::int64_t reserved1, std::int64_t reserved2);
};

}  // extern "C"
