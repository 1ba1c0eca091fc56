// The holdout pass on 10^6 validation rows of 28 inputs (20 interval, 8
// byte-coded class inputs) and a class target, over trees of 31 and 1023
// leaves, on one worker: against its limit, a loop that only routes the
// same rows to their leaves with the same decoder and child lookups. Beside
// it the form that scans every row once per split node (the rows of a node
// found by their node ids), against the same limit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/paired_timing.h"
#include "data/model.h"
#include "data/row_block.h"
#include "data/tree_stats.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "grow/row_route.h"
#include "host/host.h"
#include "prune/holdout.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace {

constexpr std::int32_t kRows = 1000000;
constexpr std::int32_t kIntervalInputs = 20;
constexpr std::int32_t kClassInputs = 8;
constexpr std::int32_t kInputs = kIntervalInputs + kClassInputs;
constexpr std::int32_t kLevels = 10;
constexpr std::int32_t kCells = 2;

// The rows, loaded once: one worker's validation chains, one per target level.
struct Rows {
  Rows() {
    gx::set_kernel(host::services());
    PoolAttributes block_attributes{};
    block_attributes.flags = POOL_FLAGS_WORKER_FIRST;
    block_pool = host::services()->create_pool(&block_attributes, nullptr, "bench blocks");
    PoolAttributes attributes{};
    pool = host::services()->create_pool(&attributes, nullptr, "bench instance");
    worker.block_pool = block_pool;
    worker.work_pool = block_pool;
    worker.instance = &instance;
    instance.pool = pool;
    instance.worker_count = 1;
    instance.workers = &worker;
    instance.params.grid_rank = -1;
    for (std::int32_t i = 0; i < kInputs; ++i) {
      storage.push_back(i < kIntervalInputs ? gx::STORAGE_DOUBLE : gx::STORAGE_BYTE);
    }
    model.instance = &instance;
    model.params.input_count = kInputs;
    model.params.max_branches = 2;
    model.input_storage = storage.data();
    model.target_level_count = kCells;
    model.cells_per_entry = kCells;
    model.chains_per_worker = kCells;
    model.tree_count = 1;
    model.trees = trees;
    chains = gx::alloc_chain_array(&worker, kCells);
    table = chains;
    model.validation_blocks = &table;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<gx::PackedValue> values(kInputs);
    gx::RowBlock* last[kCells] = {};
    for (std::int32_t r = 0; r < kRows; ++r) {
      for (std::int32_t i = 0; i < kInputs; ++i) {
        values[i] = i < kIntervalInputs ? gx::PackedValue{unit(rng), -1, 0, {}}
                                        : gx::PackedValue{0.0, static_cast<std::int32_t>(rng() % kLevels), 0, {}};
      }
      const std::int32_t chain = values[0].number + values[21].level * 0.05 > 0.7 ? 1 : 0;
      gx::RowBlock*& b = last[chain];
      if (b == nullptr || b->row_count == b->capacity) {
        gx::RowBlock* fresh = gx::alloc_row_block(&worker, &model, 0);
        if (b == nullptr) {
          chains[chain] = fresh;
        } else {
          b->next = fresh;
          fresh->prev = b;
        }
        b = fresh;
      }
      gx::write_row(b, storage, 1.0, false, 0.0, values);
    }
  }

  MemoryPool* block_pool = nullptr;
  MemoryPool* pool = nullptr;
  gx::WorkerRecord worker{};
  EngineInstance instance{};
  gx::ModelContext model{};
  std::vector<std::uint32_t> storage;
  gx::TreeHeader* trees[2] = {};
  gx::RowBlock** chains = nullptr;
  gx::RowBlock** table = nullptr;
};

Rows& rows() {
  static Rows* r = new Rows();
  return *r;
}

// A tree of `leaves` leaves, split breadth-first: interval inputs at a cut
// drawn in (0.2, 0.8), class inputs by a random level map to two children.
gx::TreeNode* make_tree(std::int32_t leaves) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(leaves));
  std::uniform_real_distribution<double> cut(0.2, 0.8);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, kCells, 1, 0);
  std::vector<gx::TreeNode*> open = {root};
  std::size_t next = 0;
  for (std::int32_t n = 1; n < leaves; ++n) {
    gx::TreeNode* leaf = open[next++];
    const auto input = static_cast<std::int32_t>(rng() % kInputs);
    gx::TreeNode* split = nullptr;
    if (input < kIntervalInputs) {
      const double c = cut(rng);
      split = gx::split_leaf_interval(leaf, {}, input, 0, {&c, 1});
    } else {
      std::uint8_t map[kLevels + 1];
      for (std::int32_t l = 0; l < kLevels; ++l) map[l] = static_cast<std::uint8_t>(rng() % 2);
      map[kLevels] = 254;
      split = gx::split_leaf_nominal(leaf, {}, input, 2, map);
    }
    open.push_back(split->children[0]);
    open.push_back(split->children[1]);
  }
  return gx::tree_root(root);
}

// Only the routing: every row to its leaf.
std::int64_t route_only(Rows& r, const gx::TreeNode* root) {
  std::vector<gx::PackedColumn> views(kInputs);
  std::int64_t sum = 0;
  for (std::int32_t k = 0; k < kCells; ++k) {
    for (gx::RowBlock* b = r.chains[k]; b != nullptr; b = b->next) {
      gx::row_columns_of(b, r.storage, false, views);
      const gx::RowColumns columns{views};
      for (std::int32_t m = 0; m < b->row_count; ++m) {
        const gx::TreeNode* node = root;
        while (node != nullptr && node->is_leaf == 0) node = gx::route_row_child(node, columns, m);
        sum += node != nullptr ? node->registry_index : -1;
      }
    }
  }
  return sum;
}

// One split node's pass over every row: the rows of the node (all of them
// at the root) go to their child and into its entry.
void per_node(Rows& r, gx::TreeNode* node, bool root, std::vector<double>& scratch) {
  std::vector<gx::PackedColumn> views(kInputs);
  std::fill_n(scratch.begin(), node->child_count * kCells, 0.0);
  for (std::int32_t k = 0; k < kCells; ++k) {
    for (gx::RowBlock* b = r.chains[k]; b != nullptr; b = b->next) {
      gx::row_columns_of(b, r.storage, false, views);
      const gx::RowColumns columns{views};
      std::int32_t* ids = b->node_ids[0];
      for (std::int32_t m = 0; m < b->row_count; ++m) {
        if (!root && ids[m] != node->registry_index) continue;
        const gx::TreeNode* child = gx::route_row_child(node, columns, m);
        if (child == nullptr) continue;
        scratch[child->child_index * kCells + k] += 1.0;
        ids[m] = child->is_leaf != 0 ? -1 : child->registry_index;
      }
    }
  }
  std::memcpy(node->valid_sums, scratch.data(), sizeof(double) * node->child_count * kCells);
  for (std::uint32_t c = 0; c < node->child_count; ++c) {
    if (node->children[c]->is_leaf == 0) per_node(r, node->children[c], false, scratch);
  }
}

void run_pass(benchmark::State& state, bool per_node_form) {
  Rows& r = rows();
  gx::TreeNode* root = make_tree(static_cast<std::int32_t>(state.range(0)));
  r.model.trees[0] = root->tree;
  if (gx::alloc_holdout_arrays(&r.model) != GX_OK) {
    state.SkipWithError("no holdout arrays");
    return;
  }
  std::vector<double> scratch(2 * kCells);
  std::int64_t sink = 0;
  gx::bench::paired(
      state, 1,
      [&] {
        if (per_node_form) {
          per_node(r, root, true, scratch);
        } else if (gx::holdout_stats_task(&r.worker, &r.model) != GX_OK) {
          state.SkipWithError("pass failed");
        }
      },
      [&] { sink += route_only(r, root); });
  benchmark::DoNotOptimize(sink);
  gx::release_tree_stats(&r.model, root, 0);
  gx::free_tree(&root);
  r.model.trees[0] = nullptr;
}

void BM_HoldoutPass(benchmark::State& state) { run_pass(state, false); }
void BM_PerNodeForm(benchmark::State& state) { run_pass(state, true); }

BENCHMARK(BM_HoldoutPass)->Arg(31)->Arg(1023)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerNodeForm)->Arg(31)->Arg(1023)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
