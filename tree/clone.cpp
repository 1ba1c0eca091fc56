// Whole-tree copies. The copy has its own pool and the same records under
// the same keys; it shares nothing with the source, so either tree can be
// freed first.
#include <cstring>

#include "frame/util/kernel_ref.h"
#include "tree/walk.h"

namespace gx {
namespace {

struct CloneContext {
  const TreeHeader* source;
  TreeHeader* copy;
};

void* copy_alloc(TreeHeader* t, std::size_t bytes) {
  return t->pool->alloc(t->pool, bytes > 0 ? bytes : 1, ALLOC_ZERO);
}

// The copy's record with the source record's form and key.
TreeNode* counterpart(const CloneContext& c, const TreeNode* source) {
  if (source == nullptr) {
    return nullptr;
  }
  const bool leaf = source->is_leaf != 0;
  const std::int32_t count = leaf ? c.copy->leaf_count : c.copy->split_count;
  if (source->registry_index < 0 || source->registry_index >= count) {
    return nullptr;
  }
  return (leaf ? c.copy->leaf_registry : c.copy->split_registry)[source->registry_index];
}

// The parent link of a record in the tree (a free record's parent field is
// its free-list link and is not copied).
TreeNode* copied_parent(const CloneContext& c, const TreeNode* source) {
  if (source->parent == nullptr || source->child_index == NODE_INDEX_DETACHED) {
    return nullptr;
  }
  return counterpart(c, source->parent);
}

// Fresh records under every key of one registry.
bool make_registry(TreeHeader* t, std::uint8_t leaf, std::int32_t count) {
  // Room as the store keeps it, so the copy's registries grow as the source's.
  auto* entries = static_cast<TreeNode**>(
      copy_alloc(t, registry_capacity(count, leaf != 0) * sizeof(TreeNode*)));
  if (entries == nullptr) {
    return false;
  }
  (leaf != 0 ? t->leaf_registry : t->split_registry) = entries;
  for (std::int32_t i = 0; i < count; ++i) {
    TreeNode* record = carve_tree_record(t, leaf);
    if (record == nullptr) {
      return false;
    }
    record->registry_index = i;
    entries[i] = record;
  }
  return true;
}

void copy_common(const CloneContext& c, const TreeNode* source, TreeNode* copy) {
  copy->depth = source->depth;
  copy->node_number = source->node_number;
  copy->child_index = source->child_index;
  copy->target_kind = source->target_kind;
  copy->event_level = source->event_level;
  copy->parent = copied_parent(c, source);
}

std::size_t value_bytes(const TreeNode* source) {
  const auto count = static_cast<std::size_t>(source->value_count > 0 ? source->value_count : 0);
  switch (source->split_kind) {
    case SPLIT_INTERVAL: return count * sizeof(double);
    case SPLIT_ORDINAL: return count * sizeof(std::int32_t);
    case SPLIT_NOMINAL: return count;
    default: return 0;
  }
}

bool copy_split(const CloneContext& c, const TreeNode* source, TreeNode* copy) {
  copy_common(c, source, copy);
  copy->split_input = source->split_input;
  copy->missing_child = source->missing_child;
  copy->split_kind = source->split_kind;
  if (source->children != nullptr) {
    TreeNode** children = new_children_array(c.copy, copy, source->child_count);
    if (children == nullptr) {
      return false;
    }
    for (std::uint32_t i = 0; i < source->child_count; ++i) {
      children[i] = counterpart(c, source->children[i]);
    }
    copy->children = children;
    copy->child_count = source->child_count;
  }
  const bool known_kind =
      source->split_kind >= SPLIT_INTERVAL && source->split_kind <= SPLIT_NOMINAL;
  if (source->split_values != nullptr && known_kind) {
    const std::size_t bytes = value_bytes(source);
    void* values = copy_alloc(c.copy, bytes);
    if (values == nullptr) {
      return false;
    }
    if (bytes > 0) {
      std::memcpy(values, source->split_values, bytes);
    }
    copy->split_values = values;
    copy->value_count = source->value_count;
  }
  return true;
}

void copy_leaf(const CloneContext& c, const TreeNode* source, TreeNode* copy) {
  copy_common(c, source, copy);
  copy->leaf_number = source->leaf_number;
  copy->predicted_mean = source->predicted_mean;
  copy->predicted_level = source->predicted_level;
}

// Pushes the copy of each record of a source free list, so the copy's list
// holds them in reverse order.
TreeNode* reversed_free_list(const CloneContext& c, const TreeNode* source_head) {
  TreeNode* head = nullptr;
  for (const TreeNode* r = source_head; r != nullptr; r = r->parent) {
    TreeNode* copy = counterpart(c, r);
    if (copy == nullptr) {
      break;
    }
    copy->parent = head;
    head = copy;
  }
  return head;
}

bool fill_copy(const CloneContext& c) {
  const TreeHeader* s = c.source;
  TreeHeader* t = c.copy;
  if (!make_registry(t, 1, s->leaf_count) || !make_registry(t, 0, s->split_count)) {
    return false;
  }
  t->root = counterpart(c, s->root);
  if (t->root == nullptr) {
    return false;
  }
  for (std::int32_t i = 0; i < s->split_count; ++i) {
    if (!copy_split(c, s->split_registry[i], t->split_registry[i])) {
      return false;
    }
  }
  for (std::int32_t i = 0; i < s->leaf_count; ++i) {
    copy_leaf(c, s->leaf_registry[i], t->leaf_registry[i]);
  }
  t->free_leaves = reversed_free_list(c, s->free_leaves);
  t->free_splits = reversed_free_list(c, s->free_splits);
  return true;
}

// The callback over the records of one form that are in the tree; the first
// nonzero result ends the calls for this form.
void call_back(const CloneContext& c, std::uint8_t leaf, CloneCallback callback, void* data) {
  const std::int32_t count = leaf != 0 ? c.copy->leaf_count : c.copy->split_count;
  TreeNode* const* sources = leaf != 0 ? c.source->leaf_registry : c.source->split_registry;
  TreeNode* const* copies = leaf != 0 ? c.copy->leaf_registry : c.copy->split_registry;
  for (std::int32_t i = 0; i < count; ++i) {
    TreeNode* copy = copies[i];
    if (copy->child_index < NODE_INDEX_DETACHED || copy == c.copy->root) {
      if (callback(sources[i], copy, data) != 0) {
        return;
      }
    }
  }
}

}  // namespace

TreeNode* clone_tree(TreeNode* source, CloneCallback callback, void* data) {
  if (source == nullptr || source->tree == nullptr) {
    return nullptr;
  }
  const TreeHeader* s = source->tree;
  if (s->leaf_count < 0 || s->split_count < 0) {
    return nullptr;
  }
  TreeHeader* t = new_tree_header();
  if (t == nullptr) {
    return nullptr;
  }
  MemoryPool* pool = t->pool;
  // Counts, sizes and the tree's settings as in the source; no references.
  *t = *s;
  t->pool = pool;
  t->root = nullptr;
  t->free_splits = nullptr;
  t->free_leaves = nullptr;
  t->split_registry = nullptr;
  t->leaf_registry = nullptr;
  t->leaf_slabs = nullptr;
  t->split_slabs = nullptr;
  const CloneContext c{s, t};
  if (!fill_copy(c)) {
    pool->destroy(pool);
    return nullptr;
  }
  if (callback != nullptr) {
    call_back(c, 0, callback, data);
    call_back(c, 1, callback, data);
  }
  return t->root;
}

}  // namespace gx
