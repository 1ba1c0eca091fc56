#include "tree/store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/util/kernel_ref.h"

namespace gx {
namespace {

constexpr const char* kTreePoolName = "regtree pool";

enum class Form { Leaf, Split };

// ---- the per-form parts of the header ----

TreeNode*& free_list(TreeHeader* t, Form f) {
  return f == Form::Leaf ? t->free_leaves : t->free_splits;
}
TreeNode**& registry(TreeHeader* t, Form f) {
  return f == Form::Leaf ? t->leaf_registry : t->split_registry;
}
std::int32_t& registry_count(TreeHeader* t, Form f) {
  return f == Form::Leaf ? t->leaf_count : t->split_count;
}
std::int32_t& in_use(TreeHeader* t, Form f) {
  return f == Form::Leaf ? t->leaves_in_use : t->splits_in_use;
}
NodeSlab*& slabs(TreeHeader* t, Form f) {
  return f == Form::Leaf ? t->leaf_slabs : t->split_slabs;
}
constexpr std::int32_t slab_capacity(Form f) {
  return f == Form::Leaf ? kLeafSlabCapacity : kSplitSlabCapacity;
}

// A split record is followed in its slab by room for a children array of up
// to kInlineChildren entries, so most splits need no block of their own and
// a walk finds the children next to the record. Leaves need no room.
constexpr std::size_t kInlineChildren = 4;
constexpr std::size_t record_stride(Form f) {
  return sizeof(TreeNode) + (f == Form::Split ? kInlineChildren * sizeof(TreeNode*) : 0);
}
static_assert(record_stride(Form::Split) % alignof(TreeNode) == 0);

TreeNode** room_after(TreeNode* split) {
  return reinterpret_cast<TreeNode**>(reinterpret_cast<char*>(split) + sizeof(TreeNode));
}

void reset_record(TreeNode* node, Form f) {
  if (f == Form::Leaf) {
    reset_leaf_record(node);
  } else {
    reset_split_record(node);
  }
}

// ---- pool blocks ----

void* tree_alloc(TreeHeader* t, std::size_t bytes) {
  return t->pool->alloc(t->pool, bytes, ALLOC_ZERO);
}

void tree_release(TreeHeader* t, void* block) {
  if (block != nullptr) {
    t->pool->free(t->pool, block);
  }
}

// A slab header and its records in one block; the records follow the header
// at the records' alignment, which the pool does not promise for the block
// itself: the block has room to move the records up to it.
constexpr std::size_t kSlabHeaderBytes = sizeof(NodeSlab) + alignof(TreeNode) - 1;

// The records of a slab's block: one registry step's worth in the first,
// twice the block before in each next one while a block stays within
// kSlabBlockBytes. A large tree's records so lie in a few large blocks,
// which the pool takes from huge pages, and a walk over the tree finds its
// records without a miss of the address translation at nearly every one;
// a small tree keeps the one small block it always had. Where the memory
// comes from does not touch the keys: they follow the registry's steps.
constexpr std::size_t kSlabBlockBytes = std::size_t{1} << 20;

std::int32_t next_slab_capacity(const NodeSlab* newest, Form f) {
  const std::int32_t first = slab_capacity(f);
  if (newest == nullptr) return first;
  const std::int64_t doubled = std::int64_t{newest->capacity} * 2;
  if (static_cast<std::size_t>(doubled) * record_stride(f) <= kSlabBlockBytes) return static_cast<std::int32_t>(doubled);
  // A slab made larger by reserve_tree_records is not taken up again.
  const auto most = static_cast<std::int32_t>(kSlabBlockBytes / record_stride(f));
  return std::max(std::min(newest->capacity, most), first);
}

// A slab's block is not zero-filled: each record, with a split record's
// room after it, is cleared as it is carved, so the pages of a slab that
// holds more records than the tree takes stay untouched.
bool push_new_slab(TreeHeader* t, Form f, std::int32_t capacity) {
  if (capacity < 1 || static_cast<std::size_t>(capacity) > (SIZE_MAX - kSlabHeaderBytes) / record_stride(f)) {
    return false;
  }
  void* block = t->pool->alloc(t->pool, kSlabHeaderBytes + static_cast<std::size_t>(capacity) * record_stride(f), 0);
  if (block == nullptr) {
    return false;
  }
  auto* slab = static_cast<NodeSlab*>(block);
  slab->capacity = capacity;
  slab->used = 0;
  const auto after_header = reinterpret_cast<std::uintptr_t>(slab + 1);
  const std::uintptr_t records =
      (after_header + alignof(TreeNode) - 1) & ~static_cast<std::uintptr_t>(alignof(TreeNode) - 1);
  slab->block = reinterpret_cast<TreeNode*>(records);
  slab->next = slabs(t, f);
  slabs(t, f) = slab;
  return true;
}

// The next unused record of the newest slab, pushing a new slab when it is
// full; null when no slab can be made.
bool push_new_slab(TreeHeader* t, Form f) { return push_new_slab(t, f, next_slab_capacity(slabs(t, f), f)); }

TreeNode* carve_record(TreeHeader* t, Form f) {
  NodeSlab* slab = slabs(t, f);
  if (slab == nullptr || slab->used >= slab->capacity) {
    if (!push_new_slab(t, f)) {
      return nullptr;
    }
    slab = slabs(t, f);
  }
  char* first = reinterpret_cast<char*>(slab->block);
  auto* record = reinterpret_cast<TreeNode*>(first + static_cast<std::size_t>(slab->used++) * record_stride(f));
  std::memset(static_cast<void*>(record), 0, record_stride(f));
  return record;
}

// Releases a split node's children array unless it is the room after the
// record.
void release_children(TreeHeader* t, TreeNode* split, TreeNode** children) {
  if (children != room_after(split)) {
    tree_release(t, children);
  }
}

// Makes up to one slab's worth of records, registry first. Returns the head
// of a chain running from the last record made back to the first (linked
// through `parent`), or null when not even one record could be made. The
// registry grows geometrically (see registry_capacity), so a tree of n
// records copies O(n) entries over its growth, not O(n^2 / step).
TreeNode* grow_records(TreeHeader* t, Form f) {
  const std::int32_t step = slab_capacity(f);
  std::int32_t& count = registry_count(t, f);
  if (count > std::numeric_limits<std::int32_t>::max() - step) {
    return nullptr;
  }
  TreeNode**& entries = registry(t, f);
  const std::size_t room = entries == nullptr ? 0 : registry_capacity(count, f == Form::Leaf);
  if (static_cast<std::size_t>(count + step) > room) {
    const std::size_t bytes = registry_capacity(count + step, f == Form::Leaf) * sizeof(TreeNode*);
    auto* grown = static_cast<TreeNode**>(
        entries == nullptr ? tree_alloc(t, bytes) : t->pool->realloc(t->pool, entries, bytes));
    if (grown == nullptr) {
      return nullptr;
    }
    entries = grown;
  }
  TreeNode* head = nullptr;
  for (std::int32_t i = 0; i < step; ++i) {
    TreeNode* record = carve_record(t, f);
    if (record == nullptr) {
      break;
    }
    record->tree = t;
    reset_record(record, f);
    record->registry_index = count;
    entries[count] = record;
    ++count;
    record->parent = head;
    head = record;
  }
  return head;
}

TreeNode* grow_leaf_slab(TreeHeader* t) { return grow_records(t, Form::Leaf); }
TreeNode* grow_split_node_slab(TreeHeader* t) { return grow_records(t, Form::Split); }

TreeNode* grow(TreeHeader* t, Form f) {
  return f == Form::Leaf ? grow_leaf_slab(t) : grow_split_node_slab(t);
}

// Pops the head of the free list; when that empties the list it grows the
// list at once, and when growing fails the record goes back and the take
// fails. So every free list keeps at least one record.
TreeNode* take_record(TreeHeader* t, Form f) {
  TreeNode*& list = free_list(t, f);
  if (list == nullptr) {
    list = grow(t, f);
    if (list == nullptr) {
      return nullptr;
    }
  }
  TreeNode* record = list;
  list = record->parent;
  if (list == nullptr) {
    list = grow(t, f);
    if (list == nullptr) {
      list = record;
      return nullptr;
    }
  }
  reset_record(record, f);
  ++in_use(t, f);
  return record;
}

// Resets the record and pushes it on its free list (last in, first out).
void give_back(TreeHeader* t, Form f, TreeNode* record) {
  reset_record(record, f);
  record->parent = free_list(t, f);
  free_list(t, f) = record;
  --in_use(t, f);
}

// Clears the parent's slot that holds the node.
void detach_from_parent(TreeNode* node) {
  TreeNode* parent = node->parent;
  if (parent == nullptr || node->child_index == NODE_INDEX_DETACHED) {
    return;
  }
  if (parent->children != nullptr && node->child_index < parent->child_count &&
      parent->children[node->child_index] == node) {
    parent->children[node->child_index] = nullptr;
  }
}

// A record that can be split or collapsed in place: in the tree, or
// detached without a parent. A record with a parent but no child index is on
// a free list (its parent is the next free record).
bool placeable(const TreeNode* node) {
  return node->tree != nullptr &&
         !(node->parent != nullptr && node->child_index == NODE_INDEX_DETACHED);
}

// Copies `count` elements into a new block of the tree's pool (at least one
// byte, so an empty array is still an array).
template <typename T>
T* copy_values(TreeHeader* t, std::span<const T> values) {
  const std::size_t bytes = values.size_bytes() > 0 ? values.size_bytes() : 1;
  auto* block = static_cast<T*>(tree_alloc(t, bytes));
  if (block != nullptr && !values.empty()) {
    std::memcpy(block, values.data(), values.size_bytes());
  }
  return block;
}


}  // namespace

void reset_leaf_record(TreeNode* node) {
  const std::int32_t key = node->registry_index;
  TreeHeader* tree = node->tree;
  *node = TreeNode{};
  node->registry_index = key;
  node->tree = tree;
  node->is_leaf = 1;
  node->child_index = NODE_INDEX_DETACHED;
  node->split_input = -1;
  if (tree != nullptr) {
    node->target_kind = tree->target_kind;
    node->event_level = tree->event_level;
  }
}

void reset_split_record(TreeNode* node) {
  reset_leaf_record(node);
  node->is_leaf = 0;
}

TreeNode** new_children_array(TreeHeader* tree, TreeNode* split, std::uint8_t n) {
  if (n <= kInlineChildren) {
    return room_after(split);
  }
  return static_cast<TreeNode**>(tree_alloc(tree, n * sizeof(TreeNode*)));
}

std::size_t registry_capacity(std::int32_t count, bool leaf) {
  if (count <= 0) {
    return 0;
  }
  std::size_t room = static_cast<std::size_t>(leaf ? kLeafSlabCapacity : kSplitSlabCapacity);
  while (room < static_cast<std::size_t>(count)) {
    room *= 2;
  }
  return room;
}

TreeNode* carve_tree_record(TreeHeader* tree, std::uint8_t leaf) {
  const Form f = leaf != 0 ? Form::Leaf : Form::Split;
  TreeNode* record = carve_record(tree, f);
  if (record != nullptr) {
    record->tree = tree;
    reset_record(record, f);
  }
  return record;
}

bool reserve_tree_records(TreeHeader* tree, std::int32_t leaves, std::int32_t splits) {
  // Records are carved from the newest slab only: one that still holds
  // them all serves, else a new one takes them all.
  const auto make_room = [tree](Form f, std::int32_t n) {
    const NodeSlab* slab = slabs(tree, f);
    if (n < 1 || (slab != nullptr && slab->capacity - slab->used >= n)) return true;
    return push_new_slab(tree, f, n);
  };
  return make_room(Form::Leaf, leaves) && make_room(Form::Split, splits);
}

TreeHeader* new_tree_header() {
  PoolAttributes attributes{};
  attributes.flags = POOL_FLAGS_OWNED_TREE;
  MemoryPool* pool = kernel()->create_pool(&attributes, nullptr, kTreePoolName);
  if (pool == nullptr) {
    return nullptr;
  }
  auto* t = static_cast<TreeHeader*>(pool->alloc(pool, sizeof(TreeHeader), ALLOC_ZERO));
  if (t == nullptr) {
    pool->destroy(pool);
    return nullptr;
  }
  t->pool = pool;
  return t;
}

TreeNode* create_tree(std::int32_t target_kind, std::int32_t input, std::int32_t cells,
                      std::int32_t event_level, std::int32_t max_surrogates) {
  if (cells < 0) {
    return nullptr;
  }
  TreeHeader* t = new_tree_header();
  if (t == nullptr) {
    return nullptr;
  }
  t->target_kind = target_kind;
  t->input = input;
  t->cells = cells;
  t->event_level = event_level;
  t->max_surrogates = max_surrogates < 1 ? 0 : max_surrogates;
  TreeNode* root = nullptr;
  if (push_new_slab(t, Form::Leaf) && push_new_slab(t, Form::Split) &&
      (t->free_splits = grow_split_node_slab(t)) != nullptr &&
      (t->free_leaves = grow_leaf_slab(t)) != nullptr) {
    root = take_record(t, Form::Leaf);
  }
  if (root == nullptr) {
    t->pool->destroy(t->pool);
    return nullptr;
  }
  root->child_index = 0;
  t->root = root;
  return root;
}

TreeNode* split_leaf(TreeNode* leaf, std::uint8_t n, std::span<const double> means) {
  if (leaf == nullptr || leaf->is_leaf == 0 || n == 0 || !placeable(leaf)) {
    return nullptr;
  }
  TreeHeader* t = leaf->tree;
  TreeNode* split = take_record(t, Form::Split);
  if (split == nullptr) {
    return nullptr;
  }
  TreeNode** children = new_children_array(t, split, n);
  if (children == nullptr) {
    give_back(t, Form::Split, split);
    return nullptr;
  }
  for (int i = 0; i + 1 < n; ++i) {
    children[i] = take_record(t, Form::Leaf);
    if (children[i] == nullptr) {
      // Back in reverse, so the free list is as it was.
      for (int j = i - 1; j >= 0; --j) {
        give_back(t, Form::Leaf, children[j]);
      }
      release_children(t, split, children);
      give_back(t, Form::Split, split);
      return nullptr;
    }
  }
  // Nothing below can fail: the old leaf record becomes the last child.
  TreeNode* parent = leaf->parent;
  const std::uint8_t index = leaf->child_index;
  const bool was_root = t->root == leaf;
  split->children = children;
  split->child_count = n;
  split->depth = leaf->depth;
  split->parent = parent;
  split->child_index = index;
  split->split_choice = leaf->split_choice;
  reset_leaf_record(leaf);
  children[n - 1] = leaf;
  for (int i = 0; i < n; ++i) {
    TreeNode* child = children[i];
    child->parent = split;
    child->child_index = static_cast<std::uint8_t>(i);
    child->depth = split->depth + 1;
    child->predicted_mean = static_cast<std::size_t>(i) < means.size() ? means[i] : 0.0;
  }
  if (parent != nullptr) {
    if (parent->children != nullptr && index < parent->child_count) {
      parent->children[index] = split;
    }
  } else if (was_root) {
    t->root = split;
  }
  return split;
}

// The value array of each kind is made before the split, so a failure at
// any step leaves the leaf exactly as it was (fields, statistics, links).
namespace {

// Splits the leaf into n children and puts the values (from the tree's
// pool, or null) on the split node; when the split fails the values go back
// to the tree.
TreeNode* split_with_values(TreeNode* leaf, std::uint8_t n, std::span<const double> means,
                            SplitKind kind, std::int32_t input, std::int32_t value_count,
                            void* values) {
  TreeNode* split = split_leaf(leaf, n, means);
  if (split == nullptr) {
    tree_release(leaf->tree, values);
    return nullptr;
  }
  split->split_kind = kind;
  split->split_input = input;
  split->value_count = value_count;
  split->split_values = values;
  return split;
}

}  // namespace

TreeNode* split_leaf_interval(TreeNode* leaf, std::span<const double> means,
                              std::int32_t input, std::uint8_t separate_missing,
                              std::span<const double> cuts) {
  const std::size_t limit = static_cast<std::size_t>(
      separate_missing != 0 ? kMaxIntervalCutsWithMissing : kMaxIntervalCuts);
  if (leaf == nullptr || leaf->tree == nullptr || cuts.size() > limit) {
    return nullptr;
  }
  const auto k = static_cast<std::int32_t>(cuts.size());
  const auto n = static_cast<std::uint8_t>(k + 1 + (separate_missing != 0 ? 1 : 0));
  TreeHeader* t = leaf->tree;
  double* values = nullptr;
  if (k > 0) {
    values = copy_values(t, cuts);
    if (values == nullptr) {
      return nullptr;
    }
  }
  TreeNode* split = split_with_values(leaf, n, means, SPLIT_INTERVAL, input, k, values);
  if (split != nullptr && separate_missing != 0) {
    split->missing_child = static_cast<std::uint8_t>(n - 1);
  }
  return split;
}

TreeNode* split_leaf_ordinal(TreeNode* leaf, std::span<const double> means, std::int32_t input,
                             std::span<const std::int32_t> boundaries) {
  if (leaf == nullptr || leaf->tree == nullptr ||
      boundaries.size() > static_cast<std::size_t>(kMaxOrdinalBoundaries)) {
    return nullptr;
  }
  const auto k = static_cast<std::int32_t>(boundaries.size());
  TreeHeader* t = leaf->tree;
  std::int32_t* values = copy_values(t, boundaries);
  if (values == nullptr) {
    return nullptr;
  }
  return split_with_values(leaf, static_cast<std::uint8_t>(k + 1), means, SPLIT_ORDINAL, input, k,
                           values);
}

TreeNode* split_leaf_nominal(TreeNode* leaf, std::span<const double> means, std::int32_t input,
                             std::uint8_t n, std::span<const std::uint8_t> level_map) {
  if (leaf == nullptr || leaf->tree == nullptr || n == 0 ||
      level_map.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return nullptr;
  }
  TreeHeader* t = leaf->tree;
  std::uint8_t* values = copy_values(t, level_map);
  if (values == nullptr) {
    return nullptr;
  }
  return split_with_values(leaf, n, means, SPLIT_NOMINAL, input,
                           static_cast<std::int32_t>(level_map.size()), values);
}

TreeNode* split_leaf_nominal_lists(TreeNode* leaf, std::span<const double> means,
                                   std::int32_t input, std::int32_t level_count,
                                   std::span<const std::span<const std::int32_t>> lists) {
  if (leaf == nullptr || leaf->tree == nullptr || level_count < 0 ||
      lists.size() > static_cast<std::size_t>(kMaxOrdinalBoundaries)) {
    return nullptr;
  }
  for (const auto& list : lists) {
    for (std::int32_t x : list) {
      if (x < 0 || x >= level_count) {
        return nullptr;
      }
    }
  }
  const auto n = static_cast<std::uint8_t>(lists.size());
  TreeHeader* t = leaf->tree;
  const std::size_t bytes = level_count > 0 ? static_cast<std::size_t>(level_count) : 1;
  auto* map = static_cast<std::uint8_t*>(tree_alloc(t, bytes));
  if (map == nullptr) {
    return nullptr;
  }
  std::memset(map, n, static_cast<std::size_t>(level_count));
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::int32_t x : lists[i]) {
      map[x] = static_cast<std::uint8_t>(i);
    }
  }
  return split_with_values(leaf, static_cast<std::uint8_t>(n + 1), means, SPLIT_NOMINAL, input,
                           level_count, map);
}

void free_subtree(TreeNode** node) {
  if (node == nullptr || *node == nullptr) {
    return;
  }
  TreeNode* record = *node;
  TreeHeader* t = record->tree;
  if (record->is_leaf == 0) {
    for (int i = 0; i < record->child_count && record->children != nullptr; ++i) {
      TreeNode* child = record->children[i];
      free_subtree(&child);  // the child clears its own slot
    }
    if (record->split_kind >= SPLIT_INTERVAL && record->split_kind <= SPLIT_NOMINAL) {
      tree_release(t, record->split_values);
    }
    release_children(t, record, record->children);
  }
  detach_from_parent(record);
  if (t->root == record) {
    t->root = nullptr;  // never leave a free record as the root
  }
  give_back(t, record->is_leaf != 0 ? Form::Leaf : Form::Split, record);
  *node = nullptr;
}

TreeNode* replace_subtree_with_leaf(TreeNode* node) {
  if (node == nullptr) {
    return nullptr;
  }
  if (node->is_leaf != 0) {
    return node;
  }
  if (!placeable(node)) {
    return nullptr;
  }
  TreeHeader* t = node->tree;
  TreeNode* parent = node->parent;
  const std::uint8_t index = node->child_index;
  const std::int32_t depth = node->depth;
  const bool was_root = t->root == node;
  TreeNode* leaf = take_record(t, Form::Leaf);
  if (leaf == nullptr) {
    return nullptr;
  }
  free_subtree(&node);
  leaf->depth = depth;
  if (parent != nullptr) {
    leaf->parent = parent;
    leaf->child_index = index;
    if (parent->children != nullptr && index < parent->child_count) {
      parent->children[index] = leaf;
    }
    const std::size_t row = static_cast<std::size_t>(index) * static_cast<std::size_t>(t->cells);
    leaf->train_sums = parent->train_sums != nullptr ? parent->train_sums + row : nullptr;
    leaf->valid_sums = parent->valid_sums != nullptr ? parent->valid_sums + row : nullptr;
    leaf->test_sums = parent->test_sums != nullptr ? parent->test_sums + row : nullptr;
  } else if (was_root) {
    leaf->child_index = 0;
    t->root = leaf;
  }
  return leaf;
}

namespace {

TreeNode* reversed_free_list(TreeNode* head) {
  TreeNode* out = nullptr;
  while (head != nullptr) {
    TreeNode* next = head->parent;
    head->parent = out;
    out = head;
    head = next;
  }
  return out;
}

}  // namespace

void reverse_free_lists(TreeHeader* tree) {
  if (tree == nullptr) return;
  tree->free_leaves = reversed_free_list(tree->free_leaves);
  tree->free_splits = reversed_free_list(tree->free_splits);
}

void free_tree(TreeNode** node) {
  if (node == nullptr || *node == nullptr) {
    return;
  }
  TreeHeader* t = (*node)->tree;
  *node = nullptr;
  if (t != nullptr) {
    MemoryPool* pool = t->pool;
    pool->destroy(pool);
  }
}

StoreKeys::StoreKeys(const TreeHeader* tree) {
  if (tree == nullptr) return;
  leaves_ = {tree->free_leaves, tree->leaf_count, tree->leaves_in_use, kLeafSlabCapacity};
  splits_ = {tree->free_splits, tree->split_count, tree->splits_in_use, kSplitSlabCapacity};
}

// A registry step, as grow_records makes it: its keys handed out from the
// last down.
bool StoreKeys::grow(Form& f) {
  if (f.step < 1 || f.count > std::numeric_limits<std::int32_t>::max() - f.step) return false;
  f.next = f.count + f.step - 1;
  f.left = f.step;
  f.count += f.step;
  return true;
}

// As take_record: a list found empty grows first, and one a take leaves
// empty grows at once.
std::int32_t StoreKeys::take(bool leaf) {
  Form& f = leaf ? leaves_ : splits_;
  if (empty(f) && !grow(f)) return -1;
  std::int32_t key = -1;
  if (f.free != nullptr) {
    key = f.free->registry_index;
    f.free = f.free->parent;
  } else {
    key = f.next--;
    --f.left;
  }
  if (empty(f) && !grow(f)) return -1;
  ++f.in_use;
  return key;
}

TreeNode* node_by_index(const TreeNode* any, std::uint8_t leaf, std::int32_t index) {
  if (any == nullptr || any->tree == nullptr) {
    return nullptr;
  }
  TreeHeader* t = any->tree;
  const Form f = leaf != 0 ? Form::Leaf : Form::Split;
  if (index < 0 || index >= registry_count(t, f)) {
    return nullptr;
  }
  TreeNode* record = registry(t, f)[index];
  return record->child_index < NODE_INDEX_DETACHED ? record : nullptr;
}

TreeNode* tree_root(const TreeNode* any) {
  return any != nullptr && any->tree != nullptr ? any->tree->root : nullptr;
}

std::int32_t tree_leaf_count(const TreeNode* any) {
  return any != nullptr && any->tree != nullptr ? any->tree->leaves_in_use : 0;
}

}  // namespace gx
