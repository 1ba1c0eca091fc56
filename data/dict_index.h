// The dictionary's index: two threaded AVL trees held by the index-tree
// component, one ordered name first and one index first. The ordering and
// balancing are ours: the component is handed the eight key operations
// below and keeps the entries only through them.
//
// Links carry tags in their two low bits (entries are 8-byte aligned):
//   bit 1 (2): the link is a thread to the in-order neighbour, not a child;
//              at either end of the order the thread is empty (2 alone);
//   bit 0 (1): balance tag of that side: the subtree on that side is one
//              level taller. Never both sides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/index_tree.h"
#include "platform/kernel.h"
#include "platform/variable_node.h"

namespace gx {

inline constexpr std::int32_t INDEX_MATCH_WHOLE = 2;  // compare the whole key
inline constexpr std::int32_t INDEX_ROLE_SLOTS = 30;
inline constexpr std::int32_t INDEX_BLOCK_ENTRIES = 1000;
inline constexpr std::int32_t INDEX_PATH_DEPTH = 90;
inline constexpr std::uintptr_t LINK_TAG = 1;
inline constexpr std::uintptr_t LINK_THREAD = 2;
inline constexpr std::uintptr_t LINK_BITS = LINK_TAG | LINK_THREAD;

// A key; a search key has the same layout.
struct IndexKey {
  const char16_t* name;       // not terminated
  std::int64_t name_length;   // units
  std::int32_t index;
  std::int32_t match_mode;    // 2 whole key; else the leading part only
  std::uint8_t order;         // nonzero name first, 0 index first
  std::uint8_t reserved[7];
};
static_assert(sizeof(IndexKey) == 32);
static_assert(offsetof(IndexKey, name_length) == 8);
static_assert(offsetof(IndexKey, index) == 16);
static_assert(offsetof(IndexKey, match_mode) == 20);
static_assert(offsetof(IndexKey, order) == 24);

struct IndexEntry {
  std::uintptr_t left;   // tagged link
  std::uintptr_t right;  // tagged link
  IndexKey key;
  VariableNode* roles[INDEX_ROLE_SLOTS];
  IndexEntry* partner;  // the other tree's entry; on the free list, the next free one
};
static_assert(sizeof(IndexEntry) == 296);
static_assert(offsetof(IndexEntry, left) == 0);
static_assert(offsetof(IndexEntry, right) == 8);
static_assert(offsetof(IndexEntry, key) == 16);
static_assert(offsetof(IndexEntry, roles) == 48);
static_assert(offsetof(IndexEntry, partner) == 288);

inline constexpr std::int32_t INDEX_KEY_OFFSET = static_cast<std::int32_t>(offsetof(IndexEntry, key));

// The key operations in their slot order.
using DictKeyOps = IndexKeyOps;

// Key order of a search key against an entry's key (-1, 0, 1), by the
// search key's order byte and match mode.
std::int32_t index_compare(const IndexKey& search, const IndexKey& entry);

void* index_insert(IndexTreeState* state, void* entry);
void* index_find(IndexTreeState* state, const void* key);
void* index_find_neighbours(IndexTreeState* state, const void* key, void** out_predecessor,
                            void** out_successor);
void* index_remove(IndexTreeState* state, const void* key);
void* index_insert_locked(IndexTreeState* state, void* entry);
void* index_find_locked(IndexTreeState* state, const void* key);
void* index_find_neighbours_locked(IndexTreeState* state, const void* key,
                                   void** out_predecessor, void** out_successor);
void* index_remove_locked(IndexTreeState* state, const void* key);

// The table handed to the component.
const DictKeyOps* dict_key_ops();

// In-order neighbours of an entry of a tree (null at the ends).
IndexEntry* index_successor(const IndexEntry* entry);
IndexEntry* index_predecessor(const IndexEntry* entry);

inline IndexEntry* link_target(std::uintptr_t link) {
  return reinterpret_cast<IndexEntry*>(link & ~LINK_BITS);
}
constexpr bool link_is_thread(std::uintptr_t link) { return (link & LINK_THREAD) != 0; }
constexpr bool link_has_tag(std::uintptr_t link) { return (link & LINK_TAG) != 0; }

struct VariableDictionary;

struct DictIndex {
  IndexTree* name_tree;
  IndexTree* index_tree;
  MemoryPool* pool;  // the dictionary's pool
  VariableDictionary* dictionary;
  IndexTreeService* service;
  MemoryPool* entry_pool;  // "vqVarNodePool"
  IndexEntry* name_block;
  IndexEntry* index_block;
  std::int32_t name_used;
  std::int32_t index_used;
  IndexEntry* free_entries;
};

// Builds the index of a dictionary (record, entry pool, first blocks,
// component, name tree, index tree); null when any step fails, with
// everything it made released.
DictIndex* dict_index_build(VariableDictionary* dictionary, MemoryPool* pool);
// Empties and releases both trees, destroys the entry pool, releases the
// component. The record itself stays with the pool.
void dict_index_release(DictIndex* index);

// A fresh pair for a new (name, index), not yet in either tree. Entries from
// a block are committed only by dict_index_commit_pair; from the free list
// they are popped and pushed back by dict_index_return_pair.
struct IndexPair {
  IndexEntry* name_entry;
  IndexEntry* index_entry;
  bool name_from_free;
  bool index_from_free;
};
bool dict_index_take_pair(DictIndex* index, IndexPair* out);
void dict_index_commit_pair(DictIndex* index, const IndexPair& pair);
void dict_index_return_pair(DictIndex* index, const IndexPair& pair);
void dict_index_free_pair(DictIndex* index, IndexEntry* index_entry, IndexEntry* name_entry);

}  // namespace gx
