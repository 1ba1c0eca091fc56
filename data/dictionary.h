// The variable dictionary: the variables of a run in the order they were
// added, found again by name, by variable index and by role through its
// index; once finalised, also offered sorted by role and level kind.
#pragma once

#include <cstdint>

#include "data/dict_index.h"
#include "platform/dictionary.h"

namespace gx {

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
