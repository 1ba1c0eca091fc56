// The variable dictionary as the data-delivery component sees it: the
// record the engine hands over inside the levelization model, with its
// operations in fixed slots, its counts by role and, once finalised, its
// nodes sorted by role and level kind.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "platform/variable_node.h"

namespace gx {

inline constexpr std::uint32_t DICT_KEEP_DUPLICATES = 1;

// Find modes.
inline constexpr std::int32_t DICT_FIND_NAME = 0;             // lowest role of that name
inline constexpr std::int32_t DICT_FIND_NAME_ROLE = 1;        // that name in the template's role
inline constexpr std::int32_t DICT_FIND_EXACT = 2;            // (name, index, role)
inline constexpr std::int32_t DICT_FIND_INDEX_ROLE = 3;       // that index in the template's role
inline constexpr std::int32_t DICT_FIND_INDEX = 4;            // lowest role of that index

inline constexpr std::int32_t DICT_FAILED = -1;

struct DictIndex;  // the module's own index; opaque here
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
static_assert(sizeof(VariableDictionary) == 312);
static_assert(offsetof(VariableDictionary, role0_count) == 28);
static_assert(offsetof(VariableDictionary, node_count) == 56);
static_assert(offsetof(VariableDictionary, head) == 80);
static_assert(offsetof(VariableDictionary, tail) == 88);
static_assert(offsetof(VariableDictionary, add) == 96);
static_assert(offsetof(VariableDictionary, find) == 104);
static_assert(offsetof(VariableDictionary, remove) == 112);
static_assert(offsetof(VariableDictionary, destroy) == 120);
static_assert(offsetof(VariableDictionary, finalise) == 128);
static_assert(offsetof(VariableDictionary, finalised) == 137);
static_assert(offsetof(VariableDictionary, role0_nodes) == 216);
static_assert(offsetof(VariableDictionary, class_nodes) == 200);
static_assert(offsetof(VariableDictionary, interval_nodes) == 232);
static_assert(offsetof(VariableDictionary, role11_nodes) == 296);
static_assert(offsetof(VariableDictionary, dict_index) == 304);

}  // namespace gx
