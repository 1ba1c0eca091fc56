// The variable dictionary: the variables of a run in the order they were
// added, found again by name, by variable index and by role through its
// index; once finalised, also offered sorted by role and level kind.
#pragma once

#include <cstdint>

#include "data/dict_index.h"
#include "data/variable_node.h"
#include "platform/kernel.h"

namespace gx {

inline constexpr std::uint32_t DICT_KEEP_DUPLICATES = 1;

// Find modes.
inline constexpr std::int32_t DICT_FIND_NAME = 0;             // lowest role of that name
inline constexpr std::int32_t DICT_FIND_NAME_ROLE = 1;        // that name in the template's role
inline constexpr std::int32_t DICT_FIND_EXACT = 2;            // (name, index, role)
inline constexpr std::int32_t DICT_FIND_INDEX_ROLE = 3;       // that index in the template's role
inline constexpr std::int32_t DICT_FIND_INDEX = 4;            // lowest role of that index

inline constexpr std::int32_t DICT_FAILED = -1;

struct VariableDictionary;

using DictAddFn = VariableNode* (*)(VariableDictionary* dictionary, const VariableNode* node);
using DictFindFn = VariableNode* (*)(VariableDictionary* dictionary, const VariableNode* node,
                                     std::int32_t mode);
using DictRemoveFn = void (*)(VariableDictionary* dictionary, const VariableNode* node);
using DictDestroyFn = void (*)(VariableDictionary** handle, std::int32_t free_nodes);
using DictFinaliseFn = std::int32_t (*)(VariableDictionary* dictionary);

struct VariableDictionary {
  MemoryPool* pool;
  std::int32_t role6_count;
  std::int32_t class_count;
  std::int32_t role0_class_count;
  std::int32_t role1_class_count;
  std::int32_t role5_count;
  std::int32_t role0_count;
  std::int32_t interval_count;
  std::int32_t role0_interval_count;
  std::int32_t role1_interval_count;
  std::int32_t role3_count;
  std::int32_t role1_count;
  std::int32_t role2_count;
  std::int32_t node_count;
  std::int32_t role4_count;
  std::int32_t role10_count;
  std::int32_t role7_count;
  std::int32_t role8_count;
  std::int32_t role9_count;
  VariableNode* head;
  VariableNode* tail;
  DictAddFn add;
  DictFindFn find;
  DictRemoveFn remove;
  DictDestroyFn destroy;
  DictFinaliseFn finalise;
  std::uint8_t owns_pool;
  std::uint8_t finalised;
  std::uint32_t flags;
  VariableNode* role5_node;
  VariableNode* role3_node;
  VariableNode* role2_node;
  VariableNode* role4_node;
  VariableNode* last_column;
  VariableNode** role6_nodes;
  VariableNode** role0_class_nodes;
  VariableNode** class_nodes;
  VariableNode** role1_class_nodes;
  VariableNode** role0_nodes;
  VariableNode** role0_interval_nodes;
  VariableNode** interval_nodes;
  VariableNode** role1_interval_nodes;
  VariableNode** role1_nodes;
  VariableNode** role10_nodes;
  VariableNode** role8_nodes;
  VariableNode** role9_nodes;
  VariableNode** role7_nodes;
  std::int32_t role11_count;
  VariableNode** role11_nodes;
  DictIndex* dict_index;
};

// 0, or -1 with *out cleared. Without a pool the dictionary makes its own
// ("WORKPOOL") and destroys it with itself.
std::int32_t dict_create(MemoryPool* pool, VariableDictionary** out);

// The dictionary's own copy of the template, or null: a null template, a
// negative text or extra length, sizes that overflow, a role beyond the
// index's role slots, or no memory (then nothing is changed).
VariableNode* dict_add(VariableDictionary* dictionary, const VariableNode* node);
// The template supplies name, name length, index and role (type). Null for
// a mode above 4 or no match.
VariableNode* dict_find(VariableDictionary* dictionary, const VariableNode* node,
                        std::int32_t mode);
void dict_remove(VariableDictionary* dictionary, const VariableNode* node);
// Releases the index, then the pool when owned; otherwise returns the
// dictionary's own blocks (and, with free_nodes, every node) to the pool.
// Clears the handle.
void dict_destroy(VariableDictionary** handle, std::int32_t free_nodes);
// Counts by role and builds the role arrays: 0, or -1 (a second node of a
// single-node role, or no memory; then nothing is changed).
std::int32_t dict_finalise(VariableDictionary* dictionary);

}  // namespace gx
