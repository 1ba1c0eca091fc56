// The child lookups on the per-row path against std::upper_bound over the
// same cut points, and the per-node cost of walks, visits, numbering and
// copies at 10^3 and 10^5 nodes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace {

void use_host() { gx::set_kernel(host::services()); }

// Ascending cut points and a cycle of random values over their range. The
// cycle's length is the second argument: over 4096 values a branch predictor
// learns the outcome of every comparison of a branching search after a few
// passes, which no stream of rows allows; 65536 values it cannot learn.
struct LookupData {
  std::vector<double> cuts;
  std::vector<double> values;
};

LookupData lookup_data(int k, std::size_t length) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  LookupData d;
  for (int i = 0; i < k; ++i) d.cuts.push_back(u(rng));
  std::sort(d.cuts.begin(), d.cuts.end());
  d.cuts.erase(std::unique(d.cuts.begin(), d.cuts.end()), d.cuts.end());
  for (std::size_t i = 0; i < length; ++i) d.values.push_back(u(rng));
  return d;
}

void BM_ChildForInterval(benchmark::State& state) {
  use_host();
  const std::size_t mask = static_cast<std::size_t>(state.range(1)) - 1;
  const LookupData d = lookup_data(static_cast<int>(state.range(0)), mask + 1);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_INTERVAL, -1, 4, 0, 0);
  gx::TreeNode* split = gx::split_leaf_interval(root, {}, 0, 0, d.cuts);
  std::size_t i = 0;
  for (auto _ : state) {
    gx::TreeNode* child = gx::child_for_interval(split, d.values[i], -1);
    benchmark::DoNotOptimize(child);
    i = (i + 1) & mask;
  }
  state.SetItemsProcessed(state.iterations());
  gx::free_tree(&root);
}
BENCHMARK(BM_ChildForInterval)->ArgsProduct({{1, 7, 63, 253}, {4096, 65536}});

// The same search by the standard library, with the child fetched the same
// way, as the rate to reach.
void BM_UpperBoundReference(benchmark::State& state) {
  use_host();
  const std::size_t mask = static_cast<std::size_t>(state.range(1)) - 1;
  const LookupData d = lookup_data(static_cast<int>(state.range(0)), mask + 1);
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_INTERVAL, -1, 4, 0, 0);
  gx::TreeNode* split = gx::split_leaf_interval(root, {}, 0, 0, d.cuts);
  const double* cuts = d.cuts.data();
  const auto k = static_cast<std::ptrdiff_t>(d.cuts.size());
  std::size_t i = 0;
  for (auto _ : state) {
    const std::ptrdiff_t slot = std::upper_bound(cuts, cuts + k, d.values[i]) - cuts;
    gx::TreeNode* child = split->children[slot];
    benchmark::DoNotOptimize(child);
    i = (i + 1) & mask;
  }
  state.SetItemsProcessed(state.iterations());
  gx::free_tree(&root);
}
BENCHMARK(BM_UpperBoundReference)->ArgsProduct({{1, 7, 63, 253}, {4096, 65536}});

// A binary tree of about n nodes, split breadth-first.
gx::TreeNode* binary_tree(std::int64_t nodes) {
  gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 3, 0, 0);
  std::vector<gx::TreeNode*> leaves{root};
  std::size_t next = 0;
  std::int64_t count = 1;
  const double cut[] = {0.5};
  while (count + 2 <= nodes) {
    gx::TreeNode* s = gx::split_leaf_interval(leaves[next++], {}, 0, 0, cut);
    leaves.push_back(s->children[0]);
    leaves.push_back(s->children[1]);
    count += 2;
  }
  return root;
}

std::int32_t count_node(gx::TreeNode*, void* data) {
  ++*static_cast<std::int64_t*>(data);
  return 0;
}
std::int32_t count_split(gx::TreeNode*, std::int32_t, void* data) {
  ++*static_cast<std::int64_t*>(data);
  return 0;
}

void BM_WalkTree(benchmark::State& state) {
  use_host();
  gx::TreeNode* handle = binary_tree(state.range(0));
  std::int64_t visited = 0;
  gx::TreeVisitor v{};
  v.pre = count_split;
  v.pre_data = &visited;
  v.leaf = count_node;
  v.leaf_data = &visited;
  for (auto _ : state) {
    visited = 0;
    benchmark::DoNotOptimize(gx::walk_tree(gx::tree_root(handle), &v, 1));
  }
  state.SetItemsProcessed(state.iterations() * visited);
  gx::free_tree(&handle);
}
BENCHMARK(BM_WalkTree)->Arg(1000)->Arg(100000);

void BM_VisitRecords(benchmark::State& state) {
  use_host();
  gx::TreeNode* handle = binary_tree(state.range(0));
  std::int64_t visited = 0;
  for (auto _ : state) {
    visited = 0;
    gx::for_each_split_node(handle, &visited, count_node);
    gx::for_each_leaf(handle, &visited, count_node);
  }
  state.SetItemsProcessed(state.iterations() * visited);
  gx::free_tree(&handle);
}
BENCHMARK(BM_VisitRecords)->Arg(1000)->Arg(100000);

void BM_NumberTreeNodes(benchmark::State& state) {
  use_host();
  gx::TreeNode* handle = binary_tree(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(gx::number_tree_nodes(handle));
  }
  state.SetItemsProcessed(state.iterations() * (2 * gx::tree_leaf_count(handle) - 1));
  gx::free_tree(&handle);
}
BENCHMARK(BM_NumberTreeNodes)->Arg(1000)->Arg(100000);

void BM_CloneTree(benchmark::State& state) {
  use_host();
  gx::TreeNode* handle = binary_tree(state.range(0));
  for (auto _ : state) {
    gx::TreeNode* copy = gx::clone_tree(handle, nullptr, nullptr);
    benchmark::DoNotOptimize(copy);
    gx::free_tree(&copy);
  }
  state.SetItemsProcessed(state.iterations() * (2 * gx::tree_leaf_count(handle) - 1));
  gx::free_tree(&handle);
}
BENCHMARK(BM_CloneTree)->Arg(1000)->Arg(100000);

}  // namespace
