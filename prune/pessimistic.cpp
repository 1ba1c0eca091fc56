#include "prune/pessimistic.h"

#include <algorithm>

#include "frame/stop_watch.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "prob/blocks.h"
#include "prob/prob.h"
#include "prune/prune_steps.h"
#include "prune/sequence_rows.h"
#include "tree/impurity.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

// The counts pruning measures a node by: its validation counts when the
// model has a validation role and the node has them, else its training
// counts.
const double* error_counts(const ModelContext* model, const TreeNode* node) {
  if (model->validation_blocks != nullptr && node->valid_sums != nullptr) return node->valid_sums;
  return node->train_sums;
}

void add_to_ancestors(TreeNode* node, double value) {
  for (TreeNode* up = node->parent; up != nullptr; up = up->parent) up->subtree_error += value;
}

bool is_twig(const TreeNode* node) {
  for (std::uint32_t b = 0; b < node->child_count; ++b) {
    if (node->children[b]->is_leaf == 0) return false;
  }
  return true;
}

// The twig's increase of pessimistic error when it becomes a leaf, with
// its flag and status.
struct TwigValue {
  double increase = 0.0;
  std::int32_t status = 0;
  bool flagged = false;
};

// *solves (when given) counts the quantile solved.
TwigValue twig_value(const ModelContext* model, const TreeNode* twig, std::int64_t* solves) {
  const std::int32_t cells = model->target_level_count;
  const std::int32_t k = twig->child_count;
  const std::int32_t d =
      twig->train_sums != nullptr ? predicted_class(twig->train_sums, k, cells, nullptr, nullptr, -1)
                                  : 0;
  TwigValue v;
  const double* counts = error_counts(model, twig);
  if (!(model->params.prune_value > 0.0)) {
    v.status = 3;
    return v;
  }
  if (counts == nullptr) {
    v.status = 1;
    return v;
  }
  double n = 0.0, correct = 0.0;
  for (std::int32_t j = 0; j < k; ++j) {
    double row = 0.0;
    for (std::int32_t c = 0; c < cells; ++c) row += counts[j * cells + c];
    if (row < 1.0) v.flagged = true;
    n += row;
    correct += counts[j * cells + d];
  }
  v.increase = pessimistic_error(n, n - correct, model->params.prune_value) - twig->subtree_error;
  if (solves != nullptr) ++*solves;
  return v;
}

// A twig with its value. A twig's value is fixed while it is a twig: its
// subtree error changes only when a split node below it collapses, and a
// twig has none. So it is computed once, when the node becomes a twig.
struct TwigEntry {
  double increase;
  std::int32_t registry;
  std::int32_t status;
  TreeNode* node;
};

// The heaps' order: the least increase on top, then the lower registry
// index (the twig a walk in registry order keeping the first least value
// would find).
bool comes_later(const TwigEntry& a, const TwigEntry& b) {
  return a.increase > b.increase || (a.increase == b.increase && a.registry > b.registry);
}

// The twigs of one tree: every twig, and the flagged ones (a branch lighter
// than 1) apart. A collapsed twig is marked gone by its registry index and
// skipped when it comes to the top. Each heap has room for every split
// record of the tree: a record is pushed at most once, when it becomes a
// twig.
struct TwigHeap {
  TwigEntry* entries;
  std::int32_t count;
};

struct TwigQueue {
  TwigHeap all;
  TwigHeap flagged;
  std::uint8_t* gone;
  std::int32_t capacity;
  std::int64_t* solves;  // the run's count of quantiles solved
};

void push_twig(TwigHeap& heap, const TwigEntry& entry) {
  heap.entries[heap.count++] = entry;
  std::push_heap(heap.entries, heap.entries + heap.count, comes_later);
}

// The top live twig of the heap, or null; gone twigs on top are dropped.
const TwigEntry* top_twig(TwigHeap& heap, const std::uint8_t* gone) {
  while (heap.count > 0 && gone[heap.entries[0].registry] != 0) {
    std::pop_heap(heap.entries, heap.entries + heap.count, comes_later);
    --heap.count;
  }
  return heap.count > 0 ? &heap.entries[0] : nullptr;
}

void add_twig(const ModelContext* model, TwigQueue& q, TreeNode* twig) {
  const std::int32_t r = twig->registry_index;
  if (r < 0 || r >= q.capacity) return;  // a record of the tree always has its place
  const TwigValue v = twig_value(model, twig, q.solves);
  const TwigEntry entry{v.increase, r, v.status, twig};
  push_twig(q.all, entry);
  if (v.status == 0 && v.flagged) push_twig(q.flagged, entry);
}

struct QueueFill {
  const ModelContext* model;
  TwigQueue* queue;
};

std::int32_t queue_twig_visitor(TreeNode* node, void* data) {
  auto* fill = static_cast<QueueFill*>(data);
  if (node->is_leaf == 0 && is_twig(node)) add_twig(fill->model, *fill->queue, node);
  return 0;
}

// The working values of one run, one entry per tree.
struct PruneWork {
  MemoryPool* pool;
  TreeNode** copies;
  std::uint8_t* finished;
  double* subtree_metric;
  double* node_metric;
  double* chosen_id;
  TwigQueue* queues;
};

TreeNode* root_of(const ModelContext* model, std::int32_t t) {
  return model->trees[t] != nullptr ? model->trees[t]->root : nullptr;
}

void free_queue(MemoryPool* pool, TwigQueue& q) {
  pool_release(pool, q.all.entries);
  pool_release(pool, q.flagged.entries);
  pool_release(pool, q.gone);
  q = {};
}

// The tree's queue, filled with its twigs; false without memory.
bool make_queue(MemoryPool* pool, const ModelContext* model, TreeNode* root, TwigQueue& q,
                std::int64_t* solves) {
  const std::int32_t n = root != nullptr && root->tree != nullptr ? root->tree->split_count : 0;
  q = {};
  q.solves = solves;
  if (n <= 0) return true;
  q.capacity = n;
  q.all.entries = pool_array<TwigEntry>(pool, n, 0);
  q.flagged.entries = pool_array<TwigEntry>(pool, n, 0);
  q.gone = pool_array<std::uint8_t>(pool, n, ALLOC_ZERO);
  if (q.all.entries == nullptr || q.flagged.entries == nullptr || q.gone == nullptr) {
    free_queue(pool, q);
    return false;
  }
  QueueFill fill{model, &q};
  for_each_split_node(root, &fill, queue_twig_visitor);
  return true;
}

bool make_work(MemoryPool* pool, std::int32_t T, PruneWork& w) {
  w = {pool,
       pool_array<TreeNode*>(pool, T, ALLOC_ZERO),
       pool_array<std::uint8_t>(pool, T, ALLOC_ZERO),
       pool_array<double>(pool, T, 0),
       pool_array<double>(pool, T, 0),
       pool_array<double>(pool, T, 0),
       pool_array<TwigQueue>(pool, T, ALLOC_ZERO)};
  if (w.copies == nullptr || w.finished == nullptr || w.subtree_metric == nullptr ||
      w.node_metric == nullptr || w.chosen_id == nullptr || w.queues == nullptr) {
    return false;
  }
  for (std::int32_t t = 0; t < T; ++t) {
    w.subtree_metric[t] = w.node_metric[t] = w.chosen_id[t] = kMissing;
  }
  return true;
}

void free_work(PruneWork& w, std::int32_t T) {
  for (std::int32_t t = 0; w.queues != nullptr && t < T; ++t) free_queue(w.pool, w.queues[t]);
  pool_release(w.pool, w.copies);
  pool_release(w.pool, w.finished);
  pool_release(w.pool, w.subtree_metric);
  pool_release(w.pool, w.node_metric);
  pool_release(w.pool, w.chosen_id);
  pool_release(w.pool, w.queues);
}

void seed_subtree_errors(ModelContext* model, TreeNode* root) {
  for_each_split_node(root, nullptr, clear_node_cache);
  LeafErrorContext context{model, model->target_level_count, model->params.prune_value, 0};
  for_each_leaf(root, &context, pessimistic_leaf_visitor);
  model->prune_beta_solves += context.solves;
}

// What one tree does in an iteration.
// A failed collapse has sent the run's end marker already; a failed copy
// has not.
enum class TreeStep { Finished, Collapsed, CopyFailed, CollapseFailed };

TreeStep prune_one_tree(ModelContext* model, std::int32_t t, PruneWork& w, SequenceLeafSums& sums,
                        GxStatus* status) {
  TwigQueue& q = w.queues[t];
  const TwigEntry* best = q.capacity > 0 ? top_twig(q.all, q.gone) : nullptr;
  if (best == nullptr) return TreeStep::Finished;
  const TwigEntry* flagged = top_twig(q.flagged, q.gone);
  TreeNode* chosen = nullptr;
  double g = 0.0;
  if (flagged != nullptr) {
    if (best->status != 0) return TreeStep::Finished;
    chosen = flagged->node;
    g = flagged->increase;
    w.subtree_metric[t] = w.node_metric[t] = kMissing;
  } else {
    if (best->status != 0) return TreeStep::Finished;
    chosen = best->node;
    g = best->increase;
    w.subtree_metric[t] = w.node_metric[t] = g;
    if (w.copies[t] == nullptr && g > 0.0) {
      w.copies[t] = copy_tree_for_pruning(model, t);
      if (w.copies[t] == nullptr) {
        *status = GX_OUT_OF_MEMORY;
        return TreeStep::CopyFailed;
      }
      broadcast_prune_step(model, t);
    }
  }
  w.chosen_id[t] = static_cast<double>(chosen->node_number);
  q.gone[chosen->registry_index] = 1;
  TreeNode* leaf = nullptr;
  sums.leave(t, chosen);
  *status = collapse_and_broadcast(model, chosen, &leaf, t, sums.ranked(t, DataRole::ROLE_TRAINING));
  if (*status != GX_OK) return TreeStep::CollapseFailed;
  *status = sums.join(t, leaf);
  if (*status != GX_OK) return TreeStep::CopyFailed;
  add_to_ancestors(leaf, g);
  // The parent may have become a twig: its value is known from now on.
  TreeNode* parent = leaf->parent;
  if (parent != nullptr && is_twig(parent)) add_twig(model, q, parent);
  return TreeStep::Collapsed;
}

}  // namespace

double pessimistic_error(double n, double e, double cf) {
  BetaProblem b{};
  b.flags = PROB_FROM_UPPER;
  b.a = e + 1.0;
  b.b = n - e;
  b.tol = 1e-12;
  b.q = cf;
  if (beta_solve(&b) != 0 || is_missing(b.x)) return e;
  return n * b.x;
}

std::int32_t clear_node_cache(TreeNode* node, void* /*unused*/) {
  if (node->is_leaf == 0) node->subtree_error = 0.0;
  return 0;
}

std::int32_t pessimistic_leaf_visitor(TreeNode* leaf, void* context) {
  if (leaf->is_leaf == 0) return 0;
  auto* c = static_cast<LeafErrorContext*>(context);
  const double* counts = error_counts(c->model, leaf);
  double n = 0.0;
  for (std::int32_t i = 0; counts != nullptr && i < c->levels; ++i) n += counts[i];
  const std::int32_t level = leaf->predicted_level;
  const double hits =
      counts != nullptr && level >= 0 && level < c->levels ? counts[level] : 0.0;
  add_to_ancestors(leaf, pessimistic_error(n, n - hits, c->prune_value));
  ++c->solves;
  return 0;
}

std::int32_t pessimistic_twig_visitor(TreeNode* node, void* search_data) {
  auto* s = static_cast<TwigSearch*>(search_data);
  ++s->visited;
  if (node->is_leaf != 0 || !is_twig(node)) return 0;
  const TwigValue v = twig_value(s->model, node, nullptr);
  if (v.status == 0 && v.flagged && (s->flagged == nullptr || v.increase < s->flagged_increase)) {
    s->flagged = node;
    s->flagged_increase = v.increase;
  }
  if (s->best == nullptr || v.increase < s->best_increase) {
    s->best = node;
    s->best_increase = v.increase;
    s->status = v.status;
  }
  return 0;
}

GxStatus prune_pessimistic(EngineInstance* instance, ModelContext* model,
                           std::int32_t* iteration) {
  const std::int32_t T = model->tree_count;
  PruneWork w{};
  SequenceLeafSums sums(model, instance->pool);
  GxStatus status = GX_OK;
  bool end_sent = false;
  model->prune_beta_solves = 0;
  if (!make_work(instance->pool, T, w)) {
    status = GX_OUT_OF_MEMORY;
  } else {
    for (std::int32_t t = 0; t < T && status == GX_OK; ++t) {
      TreeNode* root = root_of(model, t);
      if (root != nullptr) seed_subtree_errors(model, root);
      if (!make_queue(instance->pool, model, root, w.queues[t], &model->prune_beta_solves)) {
        status = GX_OUT_OF_MEMORY;
      }
    }
    *iteration = 0;
    // A first row that cannot be written ends the run like any other row.
    if (status == GX_OK) status = sums.start(0, DataRole::ROLE_TRAINING);
    if (status == GX_OK) {
      status = append_sequence_row(model, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &sums);
    }
  }
  StopWatch stop(instance, StopPhase::Pruning);
  while (status == GX_OK && (status = stop.look()) == GX_OK) {
    ++*iteration;
    bool pruned = false;
    for (std::int32_t t = 0; t < T && status == GX_OK; ++t) {
      if (w.finished[t] != 0) continue;
      const TreeStep step = prune_one_tree(model, t, w, sums, &status);
      if (step == TreeStep::Finished) w.finished[t] = 1;
      if (step == TreeStep::Collapsed) pruned = true;
      if (step == TreeStep::CollapseFailed) end_sent = true;
    }
    if (status != GX_OK || !pruned) break;
    status = append_sequence_row(model, *iteration, nullptr, 0, w.subtree_metric, w.node_metric,
                                 w.chosen_id, nullptr, &sums);
  }
  for (std::int32_t t = 0; w.copies != nullptr && t < T; ++t) {
    if (w.copies[t] != nullptr) install_tree_copy(model, t, w.copies[t]);
  }
  free_work(w, T);
  if (!end_sent) broadcast_prune_end(model);
  return status;
}

}  // namespace gx
