// Row sums of the impurity kernels on split-search shaped tables (2 to 50
// rows of 2 to 10 cells) against hand-written loops that compute the same
// weighted values directly, and the ROC sweep on large trees.
//
// Targets: Gini and class RSS through sum_rows_metric at least half the rate
// of the hand loop; entropy at most 1.25 x the cost of one std::log per
// nonzero cell; compute_roc_curves growing as L log L.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/impurity.h"
#include "tree/roc.h"
#include "tree/store.h"

namespace {

struct Table {
  std::vector<double> cells;
  std::int32_t rows = 0;
  std::int32_t width = 0;
  double total = 0;
  std::int64_t nonzero = 0;
};

Table make_table(std::int32_t rows, std::int32_t width) {
  std::mt19937 rng(static_cast<std::uint32_t>(rows * 100 + width));
  std::uniform_int_distribution<int> count(0, 40);
  Table t;
  t.rows = rows;
  t.width = width;
  t.cells.resize(static_cast<std::size_t>(rows) * width);
  for (double& c : t.cells) {
    c = count(rng) < 6 ? 0.0 : static_cast<double>(count(rng));
    t.total += c;
    if (c > 0) ++t.nonzero;
  }
  return t;
}

void shape_args(benchmark::internal::Benchmark* b) {
  for (int rows : {2, 5, 20, 50}) {
    for (int width : {2, 5, 10}) b->Args({rows, width});
  }
}

// Weighted Gini of the rows, written out directly in one pass (the total
// is gathered on the way and divided out at the end).
double hand_gini(const Table& t) {
  double sum = 0, total = 0;
  for (std::int32_t r = 0; r < t.rows; ++r) {
    const double* row = t.cells.data() + static_cast<std::ptrdiff_t>(r) * t.width;
    double h = 0, sq = 0;
    for (std::int32_t j = 0; j < t.width; ++j) {
      h += row[j];
      sq += row[j] * row[j];
    }
    total += h;
    if (h >= 1.0) sum += h - sq / h;
  }
  return sum / total;
}

// Weighted class RSS of the rows (the rows being their own compared rows).
double hand_rss(const Table& t) {
  double sum = 0, total = 0;
  for (std::int32_t r = 0; r < t.rows; ++r) {
    const double* row = t.cells.data() + static_cast<std::ptrdiff_t>(r) * t.width;
    double h = 0, sq = 0;
    for (std::int32_t j = 0; j < t.width; ++j) {
      h += row[j];
      sq += row[j] * row[j];
    }
    total += h;
    if (h > 0) sum += h * (h - sq / h);
  }
  return sum / total;
}

double through_sum_rows(const Table& t, gx::ClassRowMetric metric) {
  double total = 0;
  return gx::sum_rows_metric(t.cells.data(), nullptr, t.width, t.rows, &total, 0.0, metric,
                             nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr);
}

void BM_GiniSumRows(benchmark::State& state) {
  const Table t = make_table(static_cast<std::int32_t>(state.range(0)),
                             static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(through_sum_rows(t, gx::count_table_gini));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GiniSumRows)->Apply(shape_args);

void BM_GiniHandLoop(benchmark::State& state) {
  const Table t = make_table(static_cast<std::int32_t>(state.range(0)),
                             static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand_gini(t));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GiniHandLoop)->Apply(shape_args);

void BM_ClassRssSumRows(benchmark::State& state) {
  const Table t = make_table(static_cast<std::int32_t>(state.range(0)),
                             static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(through_sum_rows(t, gx::leaf_class_rss));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClassRssSumRows)->Apply(shape_args);

void BM_ClassRssHandLoop(benchmark::State& state) {
  const Table t = make_table(static_cast<std::int32_t>(state.range(0)),
                             static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand_rss(t));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClassRssHandLoop)->Apply(shape_args);

void BM_EntropySumRows(benchmark::State& state) {
  const Table t = make_table(static_cast<std::int32_t>(state.range(0)),
                             static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(through_sum_rows(t, gx::count_table_entropy));
    benchmark::ClobberMemory();
  }
  state.counters["nonzero_cells"] = static_cast<double>(t.nonzero);
}
BENCHMARK(BM_EntropySumRows)->Apply(shape_args);

// One std::log per nonzero cell: the yardstick of the entropy row sum.
void BM_LogPerNonzeroCell(benchmark::State& state) {
  const Table t = make_table(static_cast<std::int32_t>(state.range(0)),
                             static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    double sum = 0;
    for (double c : t.cells) {
      if (c > 0) sum += std::log(c * (1.0 / 64.0));
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.counters["nonzero_cells"] = static_cast<double>(t.nonzero);
}
BENCHMARK(BM_LogPerNonzeroCell)->Apply(shape_args);

// A class tree of `leaves` leaves made by splitting leaves in turn, with
// small integer training and validation counts (many tied shares).
struct RocTree {
  gx::TreeNode* root = nullptr;
  std::vector<double> counts;

  explicit RocTree(std::int64_t leaves) {
    gx::set_kernel(host::services());
    root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
    std::vector<gx::TreeNode*> open = {root};
    const double cut = 0.5;
    std::size_t next = 0;
    while (static_cast<std::int64_t>(open.size() - next) < leaves) {
      gx::TreeNode* split = gx::split_leaf_interval(open[next++], {}, 0, 0, {&cut, 1});
      if (split == nullptr) return;
      open.push_back(split->children[0]);
      open.push_back(split->children[1]);
    }
    counts.resize(static_cast<std::size_t>(leaves) * 4);
    std::mt19937 rng(11);
    gx::TreeNode* top = gx::tree_root(root);
    for (std::size_t i = next; i < open.size(); ++i) {
      double* c = counts.data() + (i - next) * 4;
      for (int j = 0; j < 4; ++j) c[j] = static_cast<double>(rng() % 20);
      open[i]->train_sums = c;
      open[i]->valid_sums = c + 2;
    }
    // The roles present are decided by the root's arrays.
    top->valid_sums = counts.data();
  }
  ~RocTree() { gx::free_tree(&root); }
};

void BM_RocCurves(benchmark::State& state) {
  RocTree tree(state.range(0));
  for (auto _ : state) {
    double train = 0, valid = 0;
    benchmark::DoNotOptimize(gx::tree_auc(tree.root, &train, &valid, nullptr));
    benchmark::DoNotOptimize(train + valid);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RocCurves)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN);

}  // namespace
