#include "prune/prune_steps.h"

#include <new>

#include "data/tree_stats.h"
#include "frame/grid_ref.h"
#include "frame/grid_role.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "prune/status_ids.h"
#include "tree/metrics.h"
#include "tree/ranked.h"
#include "tree/ranked_index.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

bool interval_target(const ModelContext* model) { return model->target_level_count < 0; }

TreeNode* live_root(const ModelContext* model, std::int32_t tree) {
  const TreeHeader* header = model->trees[tree];
  return header != nullptr ? header->root : nullptr;
}

// One message from the root: the three integers, then the mean for an
// interval target. 0, or nonzero when a broadcast failed.
std::int32_t exchange_step(ModelContext* model, PruneStep* step, double* mean) {
  GridComm* grid = grid_comm();
  if (grid == nullptr || grid->bcast == nullptr) return -1;
  GridHandle comm = model->instance->communicator;
  if (grid->bcast(step, 3, grid->type_int, grid->root_rank, comm) != 0) return -1;
  if (!interval_target(model)) return 0;
  return grid->bcast(mean, 1, grid->type_double, grid->root_rank, comm);
}

void send_step(ModelContext* model, PruneStep step, double mean) {
  if (!sends_prune_steps(model)) return;
  // A failed broadcast leaves nothing to do here: the other processes see
  // the transport's failure themselves.
  (void)exchange_step(model, &step, &mean);
}

// The rows of the node's array summed over its children into row 0, cell
// by cell in child order; zeros for a node without children.
void sum_rows_into_first(double* array, std::int32_t children, std::int32_t cells) {
  for (std::int32_t c = 0; c < cells; ++c) {
    double sum = 0.0;
    for (std::int32_t j = 0; j < children; ++j) sum += array[j * cells + c];
    array[c] = sum;
  }
}

// Whether a step names a tree, node and level this process may apply.
bool step_in_range(const ModelContext* model, const PruneStep& step) {
  if (step.tree < 0 || step.tree >= model->tree_count || step.node < -1) return false;
  if (step.node >= 0 && !interval_target(model)) {
    return step.level >= 0 && step.level < model->target_level_count;
  }
  return true;
}

// Every leaf at or below the node out of the index.
void erase_leaves_below(RankedIndex& index, const TreeNode* node) {
  if (node->is_leaf != 0) {
    index.erase(node);
    return;
  }
  for (std::uint32_t b = 0; node->children != nullptr && b < node->child_count; ++b) {
    if (node->children[b] != nullptr) erase_leaves_below(index, node->children[b]);
  }
}

// Per tree an index of its ranked list, where the model ranks leaves: the
// place of each leaf the replay makes without a walk along the list. A tree
// whose index cannot be made walks.
class ReplayPlaces {
 public:
  explicit ReplayPlaces(ModelContext* model) : model_(model), pool_(model->instance->pool) {
    const std::int32_t T = model->tree_count;
    if (model->leaf_lists == nullptr || T <= 0) return;
    places_ = static_cast<RankedIndex*>(
        pool_->alloc(pool_, sizeof(RankedIndex) * static_cast<std::size_t>(T), 0));
    ok_ = places_ != nullptr;
    for (; ok_ && made_ < T; ++made_) {
      RankedIndex* index = new (&places_[made_]) RankedIndex(pool_);
      ok_ = index->build(model->leaf_lists[made_], model->cells_per_entry, model->event_level,
                         DataRole::ROLE_TRAINING);
    }
  }
  // False without memory for the indexes.
  bool ok() const { return ok_; }
  ~ReplayPlaces() {
    for (std::int32_t t = 0; t < made_; ++t) places_[t].~RankedIndex();
    pool_release(pool_, places_);
  }
  ReplayPlaces(const ReplayPlaces&) = delete;
  ReplayPlaces& operator=(const ReplayPlaces&) = delete;

  // Collapses the node with the leaf's place from the tree's index.
  TreeNode* collapse(std::int32_t tree, TreeNode* node, const std::int32_t* level,
                     const double* mean) {
    RankedIndex* index = tree < made_ && places_[tree].usable() ? &places_[tree] : nullptr;
    if (index != nullptr) erase_leaves_below(*index, node);
    TreeNode* leaf = collapse_to_leaf(model_, tree, node, level, mean, index);
    TreeNode* after = nullptr;
    if (leaf != nullptr && index != nullptr && !index->insert(leaf, &after)) ok_ = false;
    return leaf;
  }

 private:
  ModelContext* model_;
  MemoryPool* pool_;
  RankedIndex* places_ = nullptr;
  std::int32_t made_ = 0;
  bool ok_ = true;
};

}  // namespace

bool sends_prune_steps(const ModelContext* model) {
  return grid_role(model->instance) == GridRole::Root;
}

TreeNode* collapse_to_leaf(ModelContext* model, std::int32_t tree, TreeNode* node,
                           const std::int32_t* level, const double* mean,
                           const RankedIndex* place) {
  if (node == nullptr || node->is_leaf != 0) return node;
  const std::int32_t cells = model->cells_per_entry;
  for (std::uint32_t b = 0; node->children != nullptr && b < node->child_count; ++b) {
    if (node->children[b] != nullptr) release_subtree_stats(node->children[b], model, tree);
  }
  release_node_rules(model, node);
  double* arrays[3] = {};
  for (int r = 0; r < 3; ++r) {
    arrays[r] = node->*kRoleSums[r];
    if (arrays[r] != nullptr) sum_rows_into_first(arrays[r], node->child_count, cells);
  }
  TreeNode* leaf = replace_subtree_with_leaf(node);
  if (leaf == nullptr) return nullptr;
  for (int r = 0; r < 3; ++r) leaf->*kRoleSums[r] = arrays[r];
  if (interval_target(model)) {
    // An interval target's rows are sums (weight, weighted sum, weighted sum
    // of squares, count), not level counts.
    leaf->predicted_mean =
        mean != nullptr ? *mean : node_predicted_mean(leaf, cells, nullptr, nullptr, 1);
  } else {
    leaf->predicted_level = level != nullptr ? *level : node_predicted_level(leaf, cells, nullptr);
  }
  if (model->leaf_lists != nullptr) {
    TreeNode** head = &model->leaf_lists[tree];
    TreeNode* after = place != nullptr && place->usable() ? place->place_of(leaf) : nullptr;
    // A place found must be in the list; without one the list is walked.
    if (place != nullptr && place->usable() && (after == nullptr || after->prev_ranked != nullptr ||
                                                *head == after)) {
      link_ranked_leaf_after(leaf, head, after);
    } else {
      insert_leaf_by_event_share(leaf, head, cells, model->event_level);
    }
  }
  return leaf;
}

GxStatus collapse_and_broadcast(ModelContext* model, TreeNode* node, TreeNode** out_leaf,
                                std::int32_t tree, const RankedIndex* place) {
  if (tree < 0) return broadcast_prune_end(model);
  if (node == nullptr) {
    if (out_leaf != nullptr) *out_leaf = nullptr;
    return broadcast_prune_step(model, tree);
  }
  const std::int32_t index = node->registry_index;
  TreeNode* leaf = collapse_to_leaf(model, tree, node, nullptr, nullptr, place);
  if (out_leaf != nullptr) *out_leaf = leaf;
  if (leaf == nullptr) {
    broadcast_prune_end(model);
    return GX_OUT_OF_MEMORY;
  }
  send_step(model, PruneStep{tree, index, leaf->predicted_level},
            interval_target(model) ? leaf->predicted_mean : kMissing);
  return GX_OK;
}

GxStatus broadcast_prune_step(ModelContext* model, std::int32_t tree) {
  send_step(model, PruneStep{tree < 0 ? -1 : tree, -1, -1}, kMissing);
  return GX_OK;
}

GxStatus broadcast_prune_end(ModelContext* model) { return broadcast_prune_step(model, -1); }

TreeNode* copy_tree_for_pruning(ModelContext* model, std::int32_t tree) {
  TreeNode* root = live_root(model, tree);
  return root != nullptr ? clone_tree_with_stats(model, root) : nullptr;
}

void discard_tree_copy(ModelContext* model, TreeNode* copy) {
  if (copy == nullptr) return;
  // A copy is in no ranked list: -1 leaves the lists alone.
  release_tree_stats(model, copy, -1);
  free_tree(&copy);
}

void install_tree_copy(ModelContext* model, std::int32_t tree, TreeNode* copy) {
  TreeNode* live = live_root(model, tree);
  if (live != nullptr) {
    release_tree_stats(model, live, tree);
    free_tree(&live);
  }
  model->trees[tree] = copy->tree;
  if (model->leaf_lists != nullptr) {
    model->leaf_lists[tree] = nullptr;
    build_leaf_ranking(copy, &model->leaf_lists[tree], model->cells_per_entry,
                       model->event_level);
  }
}

GxStatus receive_prune_steps(ModelContext* model) {
  const std::int32_t T = model->tree_count;
  MemoryPool* pool = model->instance->pool;
  auto** copies = pool_array<TreeNode*>(pool, T, ALLOC_ZERO);
  GxStatus status = (copies == nullptr && T > 0) ? GX_OUT_OF_MEMORY : GX_OK;
  ReplayPlaces places(model);
  if (!places.ok()) status = GX_OUT_OF_MEMORY;
  for (;;) {
    PruneStep step{-1, -1, -1};
    double mean = kMissing;
    if (exchange_step(model, &step, &mean) != 0) {
      // Without the transport the run cannot stay aligned with the root.
      status = GX_TRANSFER_FAILED;
      break;
    }
    if (step.tree < 0) break;
    if (status != GX_OK) continue;  // drained up to the end marker
    if (!step_in_range(model, step)) {
      status = ST_PRUNE_STEP_REFUSED;
      continue;
    }
    if (step.node < 0) {
      discard_tree_copy(model, copies[step.tree]);
      copies[step.tree] = copy_tree_for_pruning(model, step.tree);
      if (copies[step.tree] == nullptr) status = GX_OUT_OF_MEMORY;
      continue;
    }
    TreeNode* root = live_root(model, step.tree);
    TreeNode* node = root != nullptr ? node_by_index(root, 0, step.node) : nullptr;
    if (node == nullptr || node->is_leaf != 0) {
      status = ST_PRUNE_STEP_REFUSED;
      continue;
    }
    const bool interval = interval_target(model);
    if (places.collapse(step.tree, node, interval ? nullptr : &step.level,
                        interval ? &mean : nullptr) == nullptr ||
        !places.ok()) {
      status = GX_OUT_OF_MEMORY;
    }
  }
  for (std::int32_t t = 0; copies != nullptr && t < T; ++t) {
    if (copies[t] == nullptr) continue;
    if (status == GX_OK) {
      install_tree_copy(model, t, copies[t]);
    } else {
      discard_tree_copy(model, copies[t]);
    }
  }
  pool_release(pool, copies);
  return status;
}

}  // namespace gx
