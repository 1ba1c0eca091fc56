/*
 * Frees and copies the blocks that hang off tree nodes: count arrays, surrogate rules and split
 * choices. Ownership is worked out from the pointers: a leaf's count array that equals its row of
 * the parent's array is borrowed, anything else is freed as the node's own. Hence each release
 * clears the children's borrowed references before the parent's array goes, since a borrowed row
 * can no longer be recognised afterwards. Cloning runs the same test on the source and rebuilds
 * the borrowing in the copy, parents before leaves. A clone that fails part-way goes through the
 * ordinary release, so half-made nodes must stay releasable.
 */
#include "data/tree_stats.h"

#include <algorithm>
#include <cstring>

#include "frame/util/pool_alloc.h"
#include "tree/ranked.h"
#include "tree/split_choice.h"
#include "tree/walk.h"

namespace gx {
namespace {

MemoryPool* instance_pool(const ModelContext* model) { return model->instance->pool; }

// Records in a split-choice array: one per child slot of a node.
std::int64_t choice_records(const ModelContext* model) {
  // A negative max_branches counts as 0, giving one record; 4 gives 5. Widening before the
  // addition keeps INT32_MAX from overflowing.
  return static_cast<std::int64_t>(std::max(model->params.max_branches, 0)) + 1;
}

// The node's own array of the role, or null when it borrows it.
double* owned_array(const TreeNode* node, double* TreeNode::*role, std::int32_t cells) {
  // Null has two meanings here, no array at all or a borrowed row; a caller that must tell them
  // apart checks the node's reference first, as clone_leaf_stats does.
  double* array = node->*role;
  if (array == nullptr) return nullptr;
  const TreeNode* parent = node->parent;
  if (parent != nullptr && borrows_parent_row(node, array, parent->*role, cells)) {
    return nullptr;
  }
  return array;
}

// Frees the arrays the node owns and clears all three references.
void release_count_arrays(TreeNode* node, ModelContext* model) {
  for (double* TreeNode::*role : kRoleSums) release_role_sums(model, node, role);
}

// A leaf's record of a split-choice array is its parent's; a root leaf owns
// the array its record starts.
void release_leaf_choice(TreeNode* leaf, ModelContext* model) {
  // Only a leaf without a parent holds the start of an array; below a split node the pointer lies
  // inside the parent's block, so it is just cleared.
  if (leaf->parent == nullptr) release_split_choices(model, leaf->split_choice);
  leaf->split_choice = nullptr;
}

void release_surrogates(TreeNode* node, const ModelContext* model) {
  MemoryPool* pool = instance_pool(model);
  if (node->surrogates != nullptr) {
    // The values and maps are reachable only through the rule records, so they go before the array
    // that holds them.
    for (std::int32_t r = 0; r < node->surrogate_count; ++r) {
      pool_release(pool, node->surrogates[r].values);
      pool_release(pool, node->surrogates[r].child_map);
    }
    pool->free(pool, node->surrogates);
  }
  node->surrogates = nullptr;
  node->surrogate_count = 0;
}

// The leaf children's records of the node's split-choice array go before
// the array.
void drop_borrowed_choices(TreeNode* node) {
  for (std::uint32_t b = 0; node->children != nullptr && b < node->child_count; ++b) {
    TreeNode* child = node->children[b];
    // Split children are passed over because their split_choice is an array of their own, which
    // still has to be freed through that pointer.
    if (child != nullptr && child->is_leaf != 0) child->split_choice = nullptr;
  }
}

void release_split_node(TreeNode* node, ModelContext* model) {
  release_node_rules(model, node);
  release_count_arrays(node, model);
}

void release_leaf(TreeNode* leaf, ModelContext* model, std::int32_t tree) {
  // A tree number outside the model's trees, such as the -1 used for a failed clone, skips the
  // unlinking, as the leaf is then in no list.
  if (model->leaf_lists != nullptr && tree >= 0 && tree < model->tree_count) {
    unlink_ranked_leaf(leaf, &model->leaf_lists[tree]);
  }
  release_leaf_choice(leaf, model);
  release_count_arrays(leaf, model);
}

// ---- copies ----

double* copy_doubles(const ModelContext* model, const double* from, std::int64_t count) {
  double* to = pool_array<double>(instance_pool(model), count, 0);
  if (to != nullptr) std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof(double));
  return to;
}

// The element size follows the rule's kind: 3 values take 24 bytes for an interval rule, 12 for an
// ordinal and 3 for a nominal one. A negative count or another kind gives 0, and copy_block then
// leaves the copy's values null.
std::size_t rule_value_bytes(const SurrogateRule& rule) {
  const auto count = static_cast<std::size_t>(std::max(rule.value_count, 0));
  switch (rule.kind) {
    case SPLIT_INTERVAL: return count * sizeof(double);
    case SPLIT_ORDINAL: return count * sizeof(std::int32_t);
    case SPLIT_NOMINAL: return count;
    default: return 0;
  }
}

// False means only that memory ran out; an absent or empty source succeeds with a null result.
bool copy_block(MemoryPool* pool, const void* from, std::size_t bytes, void** to) {
  *to = nullptr;
  if (from == nullptr || bytes == 0) return true;
  *to = pool->alloc(pool, bytes, 0);
  if (*to == nullptr) return false;
  std::memcpy(*to, from, bytes);
  return true;
}

// The rules with their own values and maps; each block is on the copy as
// soon as it exists.
bool copy_surrogates(const TreeNode* source, TreeNode* copy, const ModelContext* model) {
  copy->surrogates = nullptr;
  copy->surrogate_count = 0;
  if (source->surrogates == nullptr || source->surrogate_count < 1) return true;
  MemoryPool* pool = instance_pool(model);
  // Zero-filled records let release_surrogates walk the full count even when the loop below stops
  // early: rules not reached yet hold null pointers.
  auto* rules = pool_array<SurrogateRule>(pool, source->surrogate_count, ALLOC_ZERO);
  if (rules == nullptr) return false;
  copy->surrogates = rules;
  copy->surrogate_count = source->surrogate_count;
  for (std::int32_t r = 0; r < source->surrogate_count; ++r) {
    const SurrogateRule& from = source->surrogates[r];
    SurrogateRule& to = rules[r];
    // The assignment also brings over the source's pointers. They are cleared before anything can
    // fail, or releasing the failed copy would free the source's blocks.
    to = from;
    to.values = nullptr;
    to.child_map = nullptr;
    if (!copy_block(pool, from.values, rule_value_bytes(from), &to.values)) return false;
    void* map = nullptr;
    // The map has one byte per child, so the copy's child_count must already be set when the
    // callback runs.
    const bool mapped = copy_block(pool, from.child_map, copy->child_count, &map);
    to.child_map = static_cast<std::uint8_t*>(map);
    if (!mapped) return false;
  }
  return true;
}

bool clone_split_stats(const TreeNode* source, TreeNode* copy, const ModelContext* model) {
  // One row per child: 6 cells and 3 children make 18 doubles per role.
  const std::int64_t count =
      static_cast<std::int64_t>(model->cells_per_entry) * static_cast<std::int64_t>(copy->child_count);
  for (double* TreeNode::*role : kRoleSums) {
    copy->*role = nullptr;
    if (source->*role == nullptr || count < 1) continue;
    copy->*role = copy_doubles(model, source->*role, count);
    if (copy->*role == nullptr) return false;
  }
  return copy_surrogates(source, copy, model);
}

// A borrowed array becomes the same row of the copied parent's array (made
// by the parent's call, which comes first); an owned one is copied.
bool clone_leaf_stats(const TreeNode* source, TreeNode* copy, const ModelContext* model) {
  const std::int32_t cells = model->cells_per_entry;
  for (double* TreeNode::*role : kRoleSums) {
    copy->*role = nullptr;
    if (source->*role == nullptr) continue;
    const TreeNode* parent = copy->parent;
    // The reference is known to be non-null here, so a null from owned_array means a borrowed row.
    // With 6 cells and child_index 2 the copy points 12 doubles into its parent's array. Without a
    // parent array to point into, the leaf gets its own row of cells.
    if (owned_array(source, role, cells) == nullptr && parent != nullptr &&
        parent->*role != nullptr) {
      copy->*role = parent->*role + static_cast<std::int64_t>(cells) * copy->child_index;
      continue;
    }
    copy->*role = copy_doubles(model, source->*role, cells);
    if (copy->*role == nullptr) return false;
  }
  return true;
}

}  // namespace

// The node must really sit in its parent's slot child_index before the addresses are compared. The
// first child's row starts at the very address of the parent's array, so taking it for an owned
// array would free the parent's block.
bool borrows_parent_row(const TreeNode* node, const double* array, const double* parent_array,
                        std::int32_t cells) {
  const TreeNode* parent = node->parent;
  if (array == nullptr || parent_array == nullptr || parent == nullptr ||
      parent->children == nullptr || node->child_index >= parent->child_count ||
      parent->children[node->child_index] != node || cells < 1) {
    return false;
  }
  return array == parent_array + static_cast<std::int64_t>(cells) * node->child_index;
}

void release_role_sums(ModelContext* model, TreeNode* node, double* TreeNode::*role) {
  const std::int32_t cells = model->cells_per_entry;
  // This must come before the node's reference is cleared: with a null parent array
  // borrows_parent_row answers false, and a leaf released later would free a row inside a block
  // already gone.
  for (std::uint32_t b = 0; node->children != nullptr && b < node->child_count; ++b) {
    TreeNode* child = node->children[b];
    if (child != nullptr && borrows_parent_row(child, child->*role, node->*role, cells)) {
      child->*role = nullptr;
    }
  }
  pool_release(instance_pool(model), owned_array(node, role, cells));
  node->*role = nullptr;
}

void release_surrogate_rules(ModelContext* model, TreeNode* node) { release_surrogates(node, model); }

void release_node_rules(ModelContext* model, TreeNode* node) {
  // The children's references are cleared while the array still stands, so no leaf is left
  // pointing into freed records.
  drop_borrowed_choices(node);
  release_surrogates(node, model);
  release_split_choices(model, node->split_choice);
  node->split_choice = nullptr;
}

// The length comes from the model's max_branches, not from the array, so the pointer must be
// record 0 of an array of that many records, never a leaf's borrowed record.
void release_split_choices(ModelContext* model, SplitChoice* choices) {
  if (choices == nullptr) return;
  MemoryPool* pool = instance_pool(model);
  const std::int64_t records = choice_records(model);
  for (std::int64_t i = 0; i < records; ++i) {
    SplitChoice& c = choices[i];
    pool_release(pool, c.values);
    pool_release(pool, c.child_levels);
    pool_release(pool, c.child_means);
    pool_release(pool, c.child_sums);
  }
  pool->free(pool, choices);
}

std::int32_t release_subtree_stats(TreeNode* node, ModelContext* model, std::int32_t tree) {
  if (node == nullptr) return 0;
  if (node->is_leaf != 0) {
    release_leaf(node, model, tree);
    return 0;
  }
  std::int32_t result = 0;
  // Children go first, while this node's arrays are still there for the borrowing test; null child
  // slots are accepted.
  for (std::uint32_t b = 0; node->children != nullptr && b < node->child_count; ++b) {
    const std::int32_t r = release_subtree_stats(node->children[b], model, tree);
    if (result == 0) result = r;
  }
  release_split_node(node, model);
  return result;
}

std::int32_t release_split_node_stats(TreeNode* node, void* model_ref) {
  release_split_node(node, *static_cast<ModelContext**>(model_ref));
  return 0;
}

std::int32_t release_leaf_stats(TreeNode* leaf, void* walk) {
  const auto* w = static_cast<const TreeStatsWalk*>(walk);
  release_leaf(leaf, w->model, w->tree);
  return 0;
}

void release_tree_stats(ModelContext* model, TreeNode* any, std::int32_t tree) {
  if (any == nullptr) return;
  TreeStatsWalk walk{model, tree};
  for_each_leaf(any, &walk, release_leaf_stats);
  for_each_split_node(any, &walk.model, release_split_node_stats);
}

std::int32_t clone_node_stats(TreeNode* source, TreeNode* copy, void* context) {
  auto* c = static_cast<CloneStatsContext*>(context);
  // The first failure stops all further allocation.
  if (c->failed != 0) return -1;
  const bool made = copy->is_leaf != 0 ? clone_leaf_stats(source, copy, c->model)
                                       : clone_split_stats(source, copy, c->model);
  if (made) return 0;
  c->failed = 1;
  return -1;
}

TreeNode* clone_tree_with_stats(ModelContext* model, TreeNode* source) {
  CloneStatsContext context{model, 0};
  TreeNode* copy = clone_tree(source, clone_node_stats, &context);
  // The flag is checked as well as the pointer, because a tree can come back with some of its
  // statistics not made. They are released before free_tree, since they are reached through the
  // nodes.
  if (copy != nullptr && context.failed != 0) {
    // The copy is in no ranked list: released as tree -1.
    release_tree_stats(model, copy, -1);
    free_tree(&copy);
  }
  return copy;
}

GxStatus copy_model_trees(ModelContext* model, std::int32_t count, TreeNode* const* trees) {
  if (count < 1) return GX_OK;
  MemoryPool* pool = instance_pool(model);
  if (model->trees == nullptr) {
    pool_release(pool, model->tree_criterion);
    // The table gets two slots per requested tree, of which the loop below fills the first half:
    // for 5 trees, 10 slots and 5 criteria. A leftover criterion array was freed just above, as
    // its pointer is replaced.
    model->trees = pool_array<TreeHeader*>(pool, 2 * static_cast<std::int64_t>(count), ALLOC_ZERO);
    model->tree_criterion = pool_array<std::uint32_t>(pool, count, ALLOC_ZERO);
    if (model->trees == nullptr || model->tree_criterion == nullptr) {
      // Both go together, so a later call finds no table and starts afresh.
      pool_release(pool, model->trees);
      pool_release(pool, model->tree_criterion);
      model->trees = nullptr;
      model->tree_criterion = nullptr;
      return GX_OUT_OF_MEMORY;
    }
  } else if (model->tree_count < count || model->tree_criterion == nullptr) {
    return GX_OUT_OF_MEMORY;  // no room for the copies
  }
  const ModelContext* source = model->source_model;
  TreeNode* first = source != nullptr && source->trees != nullptr && source->tree_count > 0 &&
                            source->trees[0] != nullptr
                        ? source->trees[0]->root
                        : nullptr;
  for (std::int32_t i = 0; i < count; ++i) {
    // A null entry in a given list fails the call; the source's first tree stands in only when no
    // list is given.
    TreeNode* from = trees != nullptr ? trees[i] : first;
    TreeNode* copy = from != nullptr ? clone_tree_with_stats(model, from) : nullptr;
    if (copy == nullptr) {
      // The slots made so far stay and are counted, so that the model's
      // release frees them (it stops at the first empty slot).
      model->tree_count = std::max(model->tree_count, i);
      return GX_OUT_OF_MEMORY;
    }
    model->trees[i] = copy->tree;
    if (source != nullptr && source->tree_criterion != nullptr) {
      model->tree_criterion[i] = source->tree_criterion[0];
    }
  }
  model->tree_count = count;
  return GX_OK;
}

}  // namespace gx
