// Pruning of a balanced binary class tree of n leaves with random counts,
// down to its root, without a pruning sequence: pessimistic-error pruning
// of trees of 10^3 and 10^4 leaves side by side (their ratio against the
// tenfold leaf count), and method 9 in best-subtree mode, whose measure of
// every subtree and copy at every new minimum make it quadratic, on trees
// of 300 and 3000 leaves. Counters: the beta quantiles a run solved
// (`beta_solves`, pessimistic pruning only) against leaves + 2 x split
// nodes (`solve_limit`).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "data/model.h"
#include "data/tree_stats.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/pool_alloc.h"
#include "host/host.h"
#include "prune/metric_prune.h"
#include "prune/pessimistic.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace {

constexpr std::int32_t kCells = 2;

struct Bench {
  Bench() {
    gx::set_kernel(host::services());
    PoolAttributes attributes{};
    pool = host::services()->create_pool(&attributes, nullptr, "prune bench");
    instance.pool = pool;
    instance.params.grid_rank = -1;
    model.instance = &instance;
    model.cells_per_entry = kCells;
    model.target_level_count = kCells;
    model.params.max_branches = 2;
    model.params.prune_value = 0.25;
    model.tree_count = 1;
    model.trees = slots;
  }
  ~Bench() {
    release();
    pool->destroy(pool);
  }
  void release() {
    if (model.trees[0] == nullptr) return;
    gx::TreeNode* root = model.trees[0]->root;
    gx::release_tree_stats(&model, root, 0);
    gx::free_tree(&root);
    model.trees[0] = nullptr;
  }

  // Splits the leaf in two until it has n leaves below it (halves as even
  // as they come); the leaves get random counts and every split node the
  // sums of its children's rows.
  void grow(gx::TreeNode* leaf, std::int32_t n, std::mt19937_64& rng, double* row) {
    if (n <= 1) {
      std::uniform_real_distribution<double> count(0.0, 50.0);
      row[0] = count(rng);
      row[1] = count(rng);
      leaf->predicted_level = row[1] > row[0] ? 1 : 0;
      return;
    }
    const double cut = 0.5;
    gx::TreeNode* node = gx::split_leaf_interval(leaf, {}, 0, 0, {&cut, 1});
    node->train_sums = gx::pool_array<double>(pool, 2 * kCells, 0);
    for (std::int32_t b = 0; b < 2; ++b) {
      gx::TreeNode* child = node->children[b];
      child->train_sums = node->train_sums + b * kCells;
      grow(child, b == 0 ? n / 2 : n - n / 2, rng, child->train_sums);
    }
    if (row != nullptr) {
      for (std::int32_t c = 0; c < kCells; ++c) row[c] = node->train_sums[c] + node->train_sums[kCells + c];
    } else {
      model.weight_sums[0] = 0.0;
      for (std::int32_t c = 0; c < 2 * kCells; ++c) model.weight_sums[0] += node->train_sums[c];
    }
  }

  void make_tree(std::int32_t leaves) {
    std::mt19937_64 rng(12345);
    gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, kCells, 1, 0);
    model.trees[0] = root->tree;
    grow(root, leaves, rng, nullptr);
    gx::number_tree_nodes(root);
  }

  MemoryPool* pool = nullptr;
  EngineInstance instance{};
  gx::ModelContext model{};
  gx::TreeHeader* slots[2] = {};
};

using PruneLoop = GxStatus (*)(EngineInstance*, gx::ModelContext*, std::int32_t*);

// A fresh tree of state.range(0) leaves per run, pruned by the loop.
void prune_fresh_trees(benchmark::State& state, Bench& b, PruneLoop loop) {
  const auto leaves = static_cast<std::int32_t>(state.range(0));
  std::int32_t splits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.release();
    b.make_tree(leaves);
    splits = b.model.trees[0]->splits_in_use;
    state.ResumeTiming();
    std::int32_t iteration = 0;
    benchmark::DoNotOptimize(loop(&b.instance, &b.model, &iteration));
  }
  state.counters["leaves"] = static_cast<double>(leaves);
  if (loop == gx::prune_pessimistic) {
    state.counters["beta_solves"] = static_cast<double>(b.model.prune_beta_solves);
    state.counters["solve_limit"] = static_cast<double>(leaves) + 2.0 * splits;
  }
}

void BM_PessimisticPrune(benchmark::State& state) {
  Bench b;
  prune_fresh_trees(state, b, gx::prune_pessimistic);
}
BENCHMARK(BM_PessimisticPrune)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MethodNinePrune(benchmark::State& state) {
  Bench b;
  b.model.params.pruning_method = 9;
  b.model.params.assessment_measure = 9;
  b.model.params.prune_value = 0.001;
  prune_fresh_trees(state, b, gx::prune_by_metric);
}
BENCHMARK(BM_MethodNinePrune)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
