#include "prune/holdout.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "data/row_block.h"
#include "data/tree_stats.h"
#include "frame/grid_ref.h"
#include "frame/springsem.h"
#include "frame/util/pool_alloc.h"
#include "grow/node_reduce.h"
#include "prune/status_ids.h"
#include "tree/walk.h"

namespace gx {
namespace {

bool interval_model(const ModelContext* model) { return model->target_level_count < 0; }

// One role of the pass: the row chains it reads and the node arrays it fills.
struct HoldoutRole {
  RowBlock*** table;
  double* TreeNode::*sums;
};

// The roles of the pass in their order; returns how many.
std::int32_t holdout_roles(const ModelContext* model, HoldoutRole (&roles)[2]) {
  if (model->source_model != nullptr) {
    roles[0] = {model->training_blocks, &TreeNode::valid_sums};
    return 1;
  }
  std::int32_t n = 0;
  if (model->validation_blocks != nullptr) roles[n++] = {model->validation_blocks, &TreeNode::valid_sums};
  if (model->test_blocks != nullptr) roles[n++] = {model->test_blocks, &TreeNode::test_sums};
  return n;
}

TreeNode* tree_root_of(const ModelContext* model, std::int32_t t) {
  if (model->trees == nullptr || model->trees[t] == nullptr) return nullptr;
  return model->trees[t]->root;
}

// Where each split node's entries lie in a tree's sums: offsets by registry
// index (-1 for records outside the tree), and the sums' length. A root
// leaf has one entry at 0.
struct LayoutWalk {
  std::int64_t* offsets;
  std::int64_t cells;
  std::int64_t length;
};

std::int32_t place_split_node(TreeNode* node, void* data) {
  auto* w = static_cast<LayoutWalk*>(data);
  if (w->offsets != nullptr) w->offsets[node->registry_index] = w->length;
  w->length += w->cells * node->child_count;
  return 0;
}

std::int64_t lay_out_tree(TreeNode* root, std::int64_t cells, std::int64_t* offsets) {
  if (root == nullptr) return 0;
  if (root->is_leaf != 0) return cells;
  const TreeHeader* tree = root->tree;
  if (offsets != nullptr) std::fill_n(offsets, std::max(tree->split_count, 0), -1);
  LayoutWalk walk{offsets, cells, 0};
  for_each_split_node(root, &walk, place_split_node);
  return walk.length;
}

// Adds one row's cells to an entry.
template <bool Interval>
struct RowAdder {
  std::int32_t chain;
  double weight;
  double target;
  void operator()(double* entry) const {
    if constexpr (Interval) {
      entry[0] += weight;
      entry[1] += weight * target;
      entry[2] += weight * target * target;
      entry[3] += 1.0;
    } else {
      entry[chain] += weight;
    }
  }
};

// The same into fixed-point sums (a model whose sums are exact).
template <bool Interval>
struct FixedRowAdder {
  std::int32_t chain;
  bool weight_lane;
  FixedMoments values;  // a class target: the weight alone
  FixedRowAdder(const FixedScale& scale, std::int32_t k, double weight, double target)
      : chain(k),
        weight_lane(scale.rows_weigh_one == 0),
        values(Interval ? fixed_moments(scale, weight, target)
                        : FixedMoments{fixed_weight(scale, weight), 0, 0}) {}
  void operator()(FixedCell* entry) const {
    if constexpr (Interval) {
      add_fixed_moments(entry, values, weight_lane);
    } else {
      add_fixed(entry[chain], values.weight);
    }
  }
};

// The sums of one tree and role, written into the nodes.
struct CopyWalk {
  const double* sums;
  const std::int64_t* offsets;
  std::int64_t cells;
  double* TreeNode::*role;
};

// A leaf child that holds an array of its own (not its row of the node's)
// gets its entry too.
std::int32_t copy_split_node(TreeNode* node, void* data) {
  const auto* w = static_cast<const CopyWalk*>(data);
  const double* from = w->sums + w->offsets[node->registry_index];
  double* to = node->*(w->role);
  const auto row_bytes = static_cast<std::size_t>(w->cells) * sizeof(double);
  if (to != nullptr) std::memcpy(to, from, row_bytes * node->child_count);
  for (std::uint32_t b = 0; node->children != nullptr && b < node->child_count; ++b) {
    TreeNode* child = node->children[b];
    if (child == nullptr || child->is_leaf == 0 || child->*(w->role) == nullptr) continue;
    if (!borrows_parent_row(child, child->*(w->role), to, static_cast<std::int32_t>(w->cells))) {
      std::memcpy(child->*(w->role), from + w->cells * b, row_bytes);
    }
  }
  return 0;
}

// Sums `count` numbers (doubles, or 64-bit integers) over the grid in
// place, in calls of at most the largest count one call takes.
template <typename T>
GxStatus sum_over_grid(const EngineInstance* instance, T* values, std::int64_t count) {
  if (instance->params.grid_rank < 0) return GX_OK;
  GridComm* grid = grid_comm();
  if (grid == nullptr || grid->allreduce == nullptr) return GX_TRANSFER_FAILED;
  const GridHandle type = std::is_same_v<T, double> ? grid->type_double : grid->type_int64;
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t piece = std::min(count - done, kMaxReduceCount);
    if (grid->allreduce(grid->in_place, values + done, static_cast<std::int32_t>(piece), type,
                        grid->op_sum, instance->communicator) != 0) {
      return GX_TRANSFER_FAILED;
    }
    done += piece;
  }
  return GX_OK;
}

// Fixed-point sums over the grid in place, each number as two 64-bit
// integers (frame/util/fixed_sum.h).
GxStatus sum_fixed_over_grid(const EngineInstance* instance, FixedCell* cells, std::int64_t count) {
  if (instance->params.grid_rank < 0) return GX_OK;
  const GridComm* grid = grid_comm();
  if (grid == nullptr || static_cast<std::int64_t>(grid->root_rank) + 1 > kFixedMaxRanks) {
    return GX_TRANSFER_FAILED;  // every process alike
  }
  fixed_to_sum_limbs(cells, count);
  const GxStatus s = sum_over_grid(instance, reinterpret_cast<std::int64_t*>(cells), 2 * count);
  fixed_from_sum_limbs(cells, count);
  return s;
}


// One worker's pass. Its block (from the worker's block pool) holds the
// offsets, the column views of a row block and the sums of every role; it
// is freed, and the published sums cleared, however the pass ends (an
// abort unwinds through here too).
class HoldoutPass {
 public:
  HoldoutPass(WorkerRecord* worker, ModelContext* model)
      : worker_(worker), model_(model), instance_(worker->instance) {}
  ~HoldoutPass() {
    worker_->holdout_scratch = nullptr;
    worker_->holdout_fixed = nullptr;
    pool_release(worker_->block_pool, block_);
  }
  HoldoutPass(const HoldoutPass&) = delete;
  HoldoutPass& operator=(const HoldoutPass&) = delete;

  GxStatus run() {
    GxStatus status = setup();
    status = springsem_meet(model_->barrier, status,
                  [&](GxStatus s) { return combine_grid_status(instance_, s); });
    if (status != GX_OK) return status;
    worker_->holdout_scratch = sums_;
    worker_->holdout_fixed = fixed_sums_;
    for (std::int32_t t = 0; t < model_->tree_count && status == GX_OK; ++t) {
      TreeNode* root = tree_root_of(model_, t);
      if (root == nullptr) continue;
      const std::int64_t length = lay_out_tree(root, cells_, offsets_);
      route_tree(t, root, length);
      status = springsem_meet(model_->barrier, status,
                    [&](GxStatus s) { return s != GX_OK ? s : merge_tree(root, length); });
    }
    return status;
  }

 private:
  GxStatus setup() {
    role_count_ = holdout_roles(model_, roles_);
    bool has_rows = false;
    for (std::int32_t r = 0; r < role_count_; ++r) {
      has_rows = has_rows || roles_[r].table[worker_->index] != nullptr;
    }
    if (!has_rows) return ST_NO_HOLDOUT_CHAINS;
    cells_ = interval_model(model_) ? 4 : std::max(model_->cells_per_entry, 0);
    std::int64_t splits = 0;
    for (std::int32_t t = 0; t < model_->tree_count; ++t) {
      TreeNode* root = tree_root_of(model_, t);
      if (root == nullptr) continue;
      splits = std::max<std::int64_t>(splits, root->tree->split_count);
      stride_ = std::max(stride_, lay_out_tree(root, cells_, nullptr));
    }
    const std::int64_t inputs = std::max(model_->params.input_count, 0);
    // Exact sums (ModelContext.fixed_scale) are counted as fixed-point
    // numbers and made doubles once merged.
    const bool exact = model_->fixed_scale.exact != 0;
    const std::uint64_t numbers =
        static_cast<std::uint64_t>(role_count_) * static_cast<std::uint64_t>(stride_);
    const std::uint64_t bytes = 8 * static_cast<std::uint64_t>(splits) +
                                sizeof(PackedColumn) * static_cast<std::uint64_t>(inputs) +
                                8 * numbers + (exact ? sizeof(FixedCell) * numbers : 0);
    block_ = pool_array<std::uint64_t>(worker_->block_pool, (bytes + 7) / 8 + 1, 0);
    if (block_ == nullptr) return GX_OUT_OF_MEMORY;
    offsets_ = reinterpret_cast<std::int64_t*>(block_);
    views_ = reinterpret_cast<PackedColumn*>(offsets_ + splits);
    view_count_ = inputs;
    sums_ = reinterpret_cast<double*>(views_ + inputs);
    if (exact) fixed_sums_ = reinterpret_cast<FixedCell*>(sums_ + numbers);
    return GX_OK;
  }

  void route_tree(std::int32_t t, TreeNode* root, std::int64_t length) {
    for (std::int32_t r = 0; r < role_count_; ++r) {
      double* sums = sums_ + r * stride_;
      std::fill_n(sums, length, 0.0);
      if (fixed_sums_ != nullptr) std::fill_n(fixed_sums_ + r * stride_, length, FixedCell{});
      RowBlock** chains = roles_[r].table[worker_->index];
      // A class target's chain k holds the rows of target level k (cell k).
      const std::int64_t chain_count = interval_model(model_)
                                           ? model_->chains_per_worker
                                           : std::min<std::int64_t>(model_->chains_per_worker, cells_);
      for (std::int32_t k = 0; chains != nullptr && k < chain_count; ++k) {
        for (RowBlock* b = chains[k]; b != nullptr; b = b->next) {
          if (fixed_sums_ != nullptr) {
            FixedCell* fixed = fixed_sums_ + r * stride_;
            interval_model(model_) ? route_block<true, true>(t, root, b, k, fixed)
                                   : route_block<false, true>(t, root, b, k, fixed);
          } else {
            interval_model(model_) ? route_block<true, false>(t, root, b, k, sums)
                                   : route_block<false, false>(t, root, b, k, sums);
          }
        }
      }
    }
  }

  // The weight column of tree t in a block: its fold's holdout weights, else
  // the row weights; null: every row weighs 1.
  static const double* weights_of(const RowBlock* b, std::int32_t t) {
    if (b->fold_arrays != nullptr && t < b->tree_count && b->fold_arrays[t].holdout_weight != nullptr) {
      return b->fold_arrays[t].holdout_weight;
    }
    return b->weights;
  }

  template <bool Interval, bool Fixed, typename Cell>
  void route_block(std::int32_t t, TreeNode* root, const RowBlock* b, std::int32_t chain,
                   Cell* sums) {
    const std::span<PackedColumn> views(views_, static_cast<std::size_t>(view_count_));
    row_columns_of(b, {model_->input_storage, static_cast<std::size_t>(view_count_)}, Interval,
                   views);
    const RowColumns columns{views};
    const double* weights = weights_of(b, t);
    const PackedColumn target = Interval ? packed_column(b, 0, STORAGE_DOUBLE) : PackedColumn{};
    std::int32_t* ids = b->node_ids != nullptr && t < b->tree_count ? b->node_ids[t] : nullptr;
    const bool leaf_root = root->is_leaf != 0;
    // A fold tree reads only its fold's rows: the others weigh 0 for it.
    const bool fold_rows = b->fold_arrays != nullptr && weights != nullptr && weights != b->weights;
    for (std::int32_t m = 0; m < b->row_count; ++m) {
      if (fold_rows && weights[m] == 0.0) continue;
      const double weight = weights != nullptr ? weights[m] : 1.0;
      const double y = Interval ? target.number_at(m) : 0.0;
      using Adder = std::conditional_t<Fixed, FixedRowAdder<Interval>, RowAdder<Interval>>;
      const Adder add = make_adder<Fixed, Interval>(chain, weight, y);
      if (leaf_root) {
        add(sums);
        continue;
      }
      const TreeNode* leaf = holdout_route_node(root, columns, m, sums, offsets_, cells_, add);
      if (ids != nullptr) ids[m] = leaf != nullptr ? kReachedLeafNodeId : kNoChildNodeId;
    }
  }

  template <bool Fixed, bool Interval>
  auto make_adder(std::int32_t chain, double weight, double y) const {
    if constexpr (Fixed) {
      return FixedRowAdder<Interval>(model_->fixed_scale, chain, weight, y);
    } else {
      return RowAdder<Interval>{chain, weight, y};
    }
  }

  // The workers' fixed-point sums of one role into worker 0's, summed over
  // the grid and made doubles in worker 0's sums.
  GxStatus merge_fixed_role(std::int32_t r, std::int64_t length) {
    FixedCell* into = instance_->workers[0].holdout_fixed + r * stride_;
    add_fixed_tables(into, instance_->worker_count - 1,
                     [&](std::int64_t w) { return instance_->workers[w + 1].holdout_fixed + r * stride_; }, length);
    const GxStatus s = sum_fixed_over_grid(instance_, into, length);
    fixed_to_doubles(model_->fixed_scale, interval_model(model_), into, length,
                     instance_->workers[0].holdout_scratch + r * stride_);
    return s;
  }

  // The serial part of a tree's meeting: the workers' sums into worker 0's
  // in worker order, each role summed over the grid, then into the nodes.
  GxStatus merge_tree(TreeNode* root, std::int64_t length) {
    double* total = instance_->workers[0].holdout_scratch;
    for (std::int32_t r = 0; r < role_count_; ++r) {
      if (fixed_sums_ != nullptr) {
        if (const GxStatus s = merge_fixed_role(r, length); s != GX_OK) return s;
        continue;
      }
      double* into = total + r * stride_;
      for (std::int32_t w = 1; w < instance_->worker_count; ++w) {
        const double* from = instance_->workers[w].holdout_scratch + r * stride_;
        for (std::int64_t i = 0; i < length; ++i) into[i] += from[i];
      }
      if (const GxStatus s = sum_over_grid(instance_, into, length); s != GX_OK) return s;
    }
    for (std::int32_t r = 0; r < role_count_; ++r) {
      const double* sums = total + r * stride_;
      if (root->is_leaf != 0) {
        if (double* to = root->*(roles_[r].sums); to != nullptr) {
          std::memcpy(to, sums, static_cast<std::size_t>(cells_) * sizeof(double));
        }
        continue;
      }
      // Worker 0 laid the tree out for itself; this worker's offsets are the same.
      CopyWalk walk{sums, offsets_, cells_, roles_[r].sums};
      for_each_split_node(root, &walk, copy_split_node);
    }
    return GX_OK;
  }

  WorkerRecord* worker_;
  ModelContext* model_;
  EngineInstance* instance_;
  HoldoutRole roles_[2] = {};
  std::int32_t role_count_ = 0;
  std::int64_t cells_ = 0;
  std::int64_t stride_ = 0;  // doubles per role: the largest tree's sums
  std::uint64_t* block_ = nullptr;
  std::int64_t* offsets_ = nullptr;
  PackedColumn* views_ = nullptr;
  std::int64_t view_count_ = 0;
  double* sums_ = nullptr;
  FixedCell* fixed_sums_ = nullptr;  // exact sums: counted here, then made doubles
};

}  // namespace

bool holdout_counts_validation(const ModelContext* model) {
  return model->validation_blocks != nullptr || model->source_model != nullptr;
}

bool holdout_counts_test(const ModelContext* model) { return model->test_blocks != nullptr; }

GxStatus alloc_holdout_node_arrays(ModelContext* model, TreeNode* node) {
  if (node == nullptr) return GX_OK;
  const std::int64_t cells = std::max(model->cells_per_entry, 0);
  const std::int64_t n = node->is_leaf != 0 ? 1 : node->child_count;
  const bool wanted[2] = {holdout_counts_validation(model), holdout_counts_test(model)};
  double* TreeNode::*const roles[2] = {&TreeNode::valid_sums, &TreeNode::test_sums};
  for (int r = 0; r < 2; ++r) {
    if (!wanted[r]) continue;
    release_role_sums(model, node, roles[r]);
    const TreeNode* parent = node->parent;
    if (node->is_leaf != 0 && parent != nullptr && parent->*roles[r] != nullptr) {
      node->*roles[r] = parent->*roles[r] + cells * node->child_index;
      continue;
    }
    node->*roles[r] = pool_array<double>(model->instance->pool, n * cells, ALLOC_ZERO);
    if (node->*roles[r] == nullptr) return GX_OUT_OF_MEMORY;
  }
  if (node->is_leaf != 0) return GX_OK;
  for (std::uint32_t b = 0; node->children != nullptr && b < node->child_count; ++b) {
    if (const GxStatus s = alloc_holdout_node_arrays(model, node->children[b]); s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

GxStatus alloc_holdout_arrays(ModelContext* model) {
  for (std::int32_t t = 0; t < model->tree_count; ++t) {
    if (const GxStatus s = alloc_holdout_node_arrays(model, tree_root_of(model, t)); s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

GxStatus holdout_stats_task(WorkerRecord* worker, void* model) {
  HoldoutPass pass(worker, static_cast<ModelContext*>(model));
  return pass.run();
}

}  // namespace gx
