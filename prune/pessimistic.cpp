#include "prune/pessimistic.h"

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

TwigValue twig_value(const ModelContext* model, const TreeNode* twig) {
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
  return v;
}

// The working values of one run, one entry per tree.
struct PruneWork {
  MemoryPool* pool;
  TreeNode** copies;
  std::uint8_t* finished;
  double* subtree_metric;
  double* node_metric;
  double* chosen_id;
};

bool make_work(MemoryPool* pool, std::int32_t T, PruneWork& w) {
  w = {pool,
       pool_array<TreeNode*>(pool, T, ALLOC_ZERO),
       pool_array<std::uint8_t>(pool, T, ALLOC_ZERO),
       pool_array<double>(pool, T, 0),
       pool_array<double>(pool, T, 0),
       pool_array<double>(pool, T, 0)};
  if (w.copies == nullptr || w.finished == nullptr || w.subtree_metric == nullptr ||
      w.node_metric == nullptr || w.chosen_id == nullptr) {
    return false;
  }
  for (std::int32_t t = 0; t < T; ++t) {
    w.subtree_metric[t] = w.node_metric[t] = w.chosen_id[t] = kMissing;
  }
  return true;
}

void free_work(PruneWork& w) {
  pool_release(w.pool, w.copies);
  pool_release(w.pool, w.finished);
  pool_release(w.pool, w.subtree_metric);
  pool_release(w.pool, w.node_metric);
  pool_release(w.pool, w.chosen_id);
}

TreeNode* root_of(const ModelContext* model, std::int32_t t) {
  return model->trees[t] != nullptr ? model->trees[t]->root : nullptr;
}

void seed_subtree_errors(ModelContext* model, TreeNode* root) {
  for_each_split_node(root, nullptr, clear_node_cache);
  LeafErrorContext context{model, model->target_level_count, model->params.prune_value};
  for_each_leaf(root, &context, pessimistic_leaf_visitor);
}

// What one tree does in an iteration.
// A failed collapse has sent the run's end marker already; a failed copy
// has not.
enum class TreeStep { Finished, Collapsed, CopyFailed, CollapseFailed };

TreeStep prune_one_tree(ModelContext* model, std::int32_t t, PruneWork& w, GxStatus* status) {
  TreeNode* root = root_of(model, t);
  TwigSearch search{model, 0, 0, nullptr, 0.0, nullptr, 0.0};
  if (root != nullptr) for_each_split_node(root, &search, pessimistic_twig_visitor);
  if (search.visited == 0) return TreeStep::Finished;
  TreeNode* chosen = nullptr;
  double g = 0.0;
  if (search.flagged != nullptr) {
    if (search.status != 0) return TreeStep::Finished;
    chosen = search.flagged;
    g = search.flagged_increase;
    w.subtree_metric[t] = w.node_metric[t] = kMissing;
  } else {
    if (search.best == nullptr || search.status != 0) return TreeStep::Finished;
    chosen = search.best;
    g = search.best_increase;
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
  TreeNode* leaf = nullptr;
  *status = collapse_and_broadcast(model, chosen, &leaf, t);
  if (*status != GX_OK) return TreeStep::CollapseFailed;
  add_to_ancestors(leaf, g);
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
  const auto* c = static_cast<const LeafErrorContext*>(context);
  const double* counts = error_counts(c->model, leaf);
  double n = 0.0;
  for (std::int32_t i = 0; counts != nullptr && i < c->levels; ++i) n += counts[i];
  const std::int32_t level = leaf->predicted_level;
  const double hits =
      counts != nullptr && level >= 0 && level < c->levels ? counts[level] : 0.0;
  add_to_ancestors(leaf, pessimistic_error(n, n - hits, c->prune_value));
  return 0;
}

std::int32_t pessimistic_twig_visitor(TreeNode* node, void* search_data) {
  auto* s = static_cast<TwigSearch*>(search_data);
  ++s->visited;
  if (node->is_leaf != 0 || !is_twig(node)) return 0;
  const TwigValue v = twig_value(s->model, node);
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
  GxStatus status = GX_OK;
  bool end_sent = false;
  if (!make_work(instance->pool, T, w)) {
    status = GX_OUT_OF_MEMORY;
  } else {
    for (std::int32_t t = 0; t < T; ++t) {
      if (TreeNode* root = root_of(model, t)) seed_subtree_errors(model, root);
    }
    *iteration = 0;
    // A first row that cannot be written ends the run like any other row.
    status = append_sequence_row(model, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  }
  while (status == GX_OK) {
    ++*iteration;
    bool pruned = false;
    for (std::int32_t t = 0; t < T && status == GX_OK; ++t) {
      if (w.finished[t] != 0) continue;
      const TreeStep step = prune_one_tree(model, t, w, &status);
      if (step == TreeStep::Finished) w.finished[t] = 1;
      if (step == TreeStep::Collapsed) pruned = true;
      if (step == TreeStep::CollapseFailed) end_sent = true;
    }
    if (status != GX_OK || !pruned) break;
    status = append_sequence_row(model, *iteration, nullptr, 0, w.subtree_metric, w.node_metric,
                                 w.chosen_id, nullptr);
  }
  for (std::int32_t t = 0; w.copies != nullptr && t < T; ++t) {
    if (w.copies[t] != nullptr) install_tree_copy(model, t, w.copies[t]);
  }
  free_work(w);
  if (!end_sent) broadcast_prune_end(model);
  return status;
}

}  // namespace gx
