#include "tree/walk.h"

#include <cstring>

#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/util/zdeque.h"

namespace gx {
namespace {

constexpr std::int32_t kOwnSplit = -1;

using lookup_detail::child_at;

// Asks for the records of a split node's children ahead of their visit, and
// for what follows each record (where the store keeps a small split's
// children array): in a tree larger than the caches each would otherwise be
// a miss of its own, one after the other.
inline void prefetch_children(const TreeNode* node) {
  TreeNode* const* children = node->children;
  if (children == nullptr) return;
  for (std::uint32_t i = 0; i < node->child_count; ++i) {
    const auto* child = reinterpret_cast<const char*>(children[i]);
    if (child == nullptr) continue;
    __builtin_prefetch(child);
    __builtin_prefetch(child + sizeof(TreeNode));
  }
}

// A null child slot never occurs in a tree the store built.
inline void expect_child(const TreeNode* child) { GX_EXPECT(child != nullptr); }

}  // namespace

// ---- child lookup ----

TreeNode* lookup_detail::unordered_interval_child(const TreeNode* node, double x,
                                                  SplitValues v) {
  if (is_missing(x)) {
    return child_at(node, node->missing_child);
  }
  if (v.count <= 0 || v.values == nullptr) {
    return child_at(node, 0);
  }
  // Another NaN: the stepwise search decides, as it always has.
  const std::int32_t slot = stepwise_slot(static_cast<const double*>(v.values), v.count, x);
  return lookup_detail::child_of_slot(node, static_cast<std::uint32_t>(slot), v);
}

TreeNode* child_for_value_unchecked(const TreeNode* node, const void* value,
                                    std::int32_t rule) {
  if (node == nullptr || value == nullptr) {
    return nullptr;
  }
  switch (node->split_kind) {
    case SPLIT_INTERVAL: {
      double x = 0.0;
      std::memcpy(&x, value, sizeof x);
      return child_for_interval(node, x, rule);
    }
    case SPLIT_ORDINAL: {
      std::int32_t level = 0;
      std::memcpy(&level, value, sizeof level);
      return child_for_ordinal(node, level, rule);
    }
    case SPLIT_NOMINAL: {
      std::int32_t level = 0;
      std::memcpy(&level, value, sizeof level);
      return child_for_nominal(node, level, kOwnSplit);
    }
    default:
      return nullptr;
  }
}

TreeNode* child_for_value(const TreeNode* node, const void* value, std::int32_t rule) {
  if (node == nullptr || node->is_leaf != 0 || node->split_values == nullptr) {
    return nullptr;
  }
  return child_for_value_unchecked(node, value, rule);
}

TreeNode* leaf_for_value(const TreeNode* node, const void* value, std::int32_t rule) {
  auto* current = const_cast<TreeNode*>(node);
  while (current != nullptr && current->is_leaf == 0) {
    current = child_for_value(current, value, rule);
  }
  return current;
}

// ---- depth-first walk ----

namespace {

// The order in which a walk visits a split node's children: index order, or
// with the missing-value child moved to the end.
struct ChildOrder {
  std::int32_t count;
  std::int32_t missing;
  bool missing_last;

  ChildOrder(const TreeNode* node, std::uint8_t order)
      : count(node->child_count),
        missing(node->missing_child),
        missing_last(order == WALK_MISSING_CHILD_LAST && node->missing_child < node->child_count) {}

  // Child index at visiting position p.
  std::int32_t index_at(std::int32_t p) const {
    if (!missing_last) return p;
    if (p == count - 1) return missing;
    return p < missing ? p : p + 1;
  }
  // Visiting position of child index i.
  std::int32_t position_of(std::int32_t i) const {
    if (!missing_last) return i;
    if (i == missing) return count - 1;
    return i < missing ? i : i - 1;
  }
};

}  // namespace

std::int32_t walk_tree(TreeNode* start, const TreeVisitor* visitor, std::uint8_t order) {
  if (start == nullptr) {
    return 0;
  }
  const TreeVisitor none{};
  const TreeVisitor& v = visitor != nullptr ? *visitor : none;
  TreeNode* node = start;
  std::int32_t next = 0;  // visiting position of the next child of `node`
  bool arriving = true;
  for (;;) {
    if (node->is_leaf != 0) {
      if (v.leaf != nullptr) {
        if (const std::int32_t r = v.leaf(node, v.leaf_data); r != 0) return r;
      }
    } else {
      const ChildOrder children(node, order);
      if (arriving) {
        next = 0;
        prefetch_children(node);
        if (v.pre != nullptr) {
          const std::int32_t first =
              order == WALK_MISSING_CHILD_LAST && node->missing_child == 0 ? 1 : 0;
          if (const std::int32_t r = v.pre(node, first, v.pre_data); r != 0) return r;
        }
      }
      if (next < children.count) {
        const std::int32_t index = children.index_at(next);
        if (next > 0 && v.between != nullptr) {
          if (const std::int32_t r = v.between(node, index, v.between_data); r != 0) return r;
        }
        TreeNode* child = child_at(node, static_cast<std::uint32_t>(index));
        expect_child(child);
        if (child == nullptr) {
          return 0;
        }
        node = child;
        arriving = true;
        continue;
      }
      if (v.post != nullptr) {
        if (const std::int32_t r = v.post(node, v.post_data); r != 0) return r;
      }
    }
    // `node` is done: back up to its parent, or end at the start node.
    if (node == start || node->parent == nullptr) {
      return 0;
    }
    TreeNode* parent = node->parent;
    next = ChildOrder(parent, order).position_of(node->child_index) + 1;
    node = parent;
    arriving = false;
  }
}

// ---- record visits ----

namespace {

std::int32_t for_each_record(TreeNode* any, void* data, NodeCallback callback, bool leaves) {
  if (any == nullptr || any->tree == nullptr) {
    return -1;
  }
  const TreeHeader* t = any->tree;
  TreeNode* const* entries = leaves ? t->leaf_registry : t->split_registry;
  const std::int32_t count = leaves ? t->leaf_count : t->split_count;
  for (std::int32_t i = 0; i < count; ++i) {
    TreeNode* record = entries[i];
    if (record->child_index < NODE_INDEX_DETACHED || record == t->root) {
      if (const std::int32_t r = callback(record, data); r != 0) return r;
    }
  }
  return 0;
}

std::int32_t max_depth_visitor(TreeNode* leaf, void* data) {
  auto* deepest = static_cast<std::int32_t*>(data);
  if (leaf->depth > *deepest) {
    *deepest = leaf->depth;
  }
  return 0;
}

}  // namespace

std::int32_t for_each_split_node(TreeNode* any, void* data, NodeCallback callback) {
  return for_each_record(any, data, callback, false);
}

std::int32_t for_each_leaf(TreeNode* any, void* data, NodeCallback callback) {
  return for_each_record(any, data, callback, true);
}

std::int32_t max_leaf_depth(TreeNode* any) {
  std::int32_t deepest = 0;
  for_each_leaf(any, &deepest, max_depth_visitor);
  return deepest;
}

// ---- breadth-first ----

namespace {

// A queue of nodes for one breadth-first pass.
class NodeQueue {
 public:
  NodeQueue() : ops_(zdeque_create_queue(nullptr)) {}
  ~NodeQueue() { zdeque_destroy(&ops_); }
  NodeQueue(const NodeQueue&) = delete;
  NodeQueue& operator=(const NodeQueue&) = delete;

  bool usable() const { return ops_ != nullptr && ops_->state != nullptr; }
  bool push(TreeNode* node) { return ops_->push_pointer(ops_, node) == ZDEQUE_OK; }
  // The oldest node; `status` tells an empty queue from a failure.
  TreeNode* pop(ZDequeStatus& status) {
    return static_cast<TreeNode*>(ops_->pop_back_pointer(ops_, &status));
  }
  // Pushes the node's children in index order.
  bool push_children(const TreeNode* node) {
    if (node->is_leaf != 0) return true;
    for (std::uint32_t i = 0; i < node->child_count; ++i) {
      TreeNode* child = child_at(node, i);
      if (child != nullptr && !push(child)) return false;
    }
    return true;
  }

 private:
  ZDequeOps* ops_;
};

}  // namespace

// Breadth-first order is the order in which a queue receives the nodes, so
// each node is numbered as it is queued, and only split nodes, whose
// children are still to come, go through the queue.
GxStatus number_tree_nodes(TreeNode* any) {
  TreeNode* root = tree_root(any);
  if (root == nullptr) {
    return GX_OK;
  }
  NodeQueue queue;
  if (!queue.usable()) {
    return GX_OUT_OF_MEMORY;
  }
  std::int32_t node_number = 0;
  std::int32_t leaf_number = 0;
  // Numbers the node; false when a split node could not be queued.
  const auto number = [&](TreeNode* node) {
    node->node_number = node_number++;
    if (node->is_leaf != 0) {
      node->leaf_number = leaf_number++;
      return true;
    }
    __builtin_prefetch(node->children);  // read when the node leaves the queue
    return queue.push(node);
  };
  if (!number(root)) {
    return GX_OUT_OF_MEMORY;
  }
  for (;;) {
    ZDequeStatus status = ZDEQUE_OK;
    TreeNode* node = queue.pop(status);
    if (status == ZDEQUE_EMPTY) {
      return GX_OK;
    }
    if (status != ZDEQUE_OK || node == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    prefetch_children(node);
    TreeNode* const* children = node->children;
    const std::uint32_t count = children != nullptr ? node->child_count : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      TreeNode* child = children[i];
      if (child != nullptr && !number(child)) {
        return GX_OUT_OF_MEMORY;
      }
    }
  }
}

std::int32_t visit_breadth_first(TreeNode* node, NodeCallback callback, void* data) {
  if (node == nullptr) {
    return 0;
  }
  NodeQueue queue;
  if (!queue.usable() || !queue.push(node)) {
    return -1;
  }
  for (;;) {
    ZDequeStatus status = ZDEQUE_OK;
    TreeNode* current = queue.pop(status);
    if (status == ZDEQUE_EMPTY) {
      return 0;
    }
    if (status != ZDEQUE_OK || current == nullptr) {
      return -1;
    }
    if (callback != nullptr) {
      if (const std::int32_t r = callback(current, data); r != 0) return r;
    }
    if (!queue.push_children(current)) {
      return -1;
    }
  }
}

// ---- recursive helpers ----

std::int32_t count_leaves_under(const TreeNode* node) {
  if (node == nullptr) {
    return 0;
  }
  if (node->is_leaf != 0) {
    return 1;
  }
  std::int32_t count = 0;
  for (std::uint32_t i = 0; i < node->child_count; ++i) {
    count += count_leaves_under(child_at(node, i));
  }
  return count;
}

std::int32_t visit_leaves(TreeNode* node, NodeCallback callback, void* data) {
  if (node == nullptr) {
    return 0;
  }
  if (node->is_leaf != 0) {
    return 1;
  }
  for (std::uint32_t i = 0; i < node->child_count; ++i) {
    TreeNode* child = child_at(node, i);
    if (child == nullptr) {
      continue;
    }
    std::int32_t r = 0;
    if (child->is_leaf != 0) {
      r = callback != nullptr ? callback(child, data) : 0;
    } else {
      r = visit_leaves(child, callback, data);
    }
    if (r != 0) {
      return r;
    }
  }
  return 0;
}

void level_counts_to_sums(std::span<const double> counts, std::span<double, 4> out) {
  double s0 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const double c = counts[i];
    const auto x = static_cast<double>(i);
    s0 += c;
    s1 += c * x;
    s2 += c * x * x;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = 0.0;
}

}  // namespace gx
