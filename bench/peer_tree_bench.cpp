// One Gini tree side by side with peer libraries (bench/peer_tree_bench.py
// runs them and prints the table): over the rows of the CSV named by
// GX_PEER_BENCH_CSV (inputs x0 .., then the 0/1 target y; the first 80 % of
// the rows train, the rest are held out), create model (load from the
// host's in-memory source, pack, bin to 255 bins) and the growth of one
// Gini tree of depth 10 with min_branch_weight 20, on 1 and 8 workers. The
// CSV parse and the memory source's fill are not timed. One warm-up, then
// the median of five of each phase; counters: create_s, grow_s, total_s,
// ns per row x input, the holdout AUC and the peak resident set (MiB).
// Without GX_PEER_BENCH_CSV the benchmark reports that it was skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "grow/grow_pass.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace {

using Cell = host::MemorySource::Cell;
using Clock = std::chrono::steady_clock;

struct Rows {
  std::int32_t inputs = 0;
  std::vector<double> x;  // row-major
  std::vector<std::int32_t> y;
  std::size_t count() const { return y.size(); }
};

bool read_rows(const char* path, Rows& rows) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  rows.inputs = static_cast<std::int32_t>(std::count(line.begin(), line.end(), ','));
  while (std::getline(in, line)) {
    const char* p = line.c_str();
    for (std::int32_t q = 0; q <= rows.inputs; ++q) {
      char* end = nullptr;
      const double v = std::strtod(p, &end);
      if (end == p) return false;
      if (q < rows.inputs) {
        rows.x.push_back(v);
      } else {
        rows.y.push_back(v > 0.5 ? 1 : 0);
      }
      p = *end == ',' ? end + 1 : end;
    }
  }
  return rows.count() > 10 && rows.inputs > 0;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Holdout AUC of the tree's leaf event shares, ties counted half.
double holdout_auc(const gx::TreeNode* root, const Rows& rows, std::size_t first) {
  std::vector<std::pair<double, std::int32_t>> scored;
  for (std::size_t i = first; i < rows.count(); ++i) {
    const gx::TreeNode* n = root;
    while (n != nullptr && n->is_leaf == 0) {
      n = gx::child_for_interval(n, rows.x[i * static_cast<std::size_t>(rows.inputs) +
                                           static_cast<std::size_t>(n->split_input)], -1);
    }
    if (n == nullptr || n->train_sums == nullptr) return -1.0;
    const double w = n->train_sums[0] + n->train_sums[1];
    scored.emplace_back(w > 0.0 ? n->train_sums[1] / w : 0.0, rows.y[i]);
  }
  std::sort(scored.begin(), scored.end());
  double positives = 0.0, negatives = 0.0, rank_sum = 0.0;
  for (std::size_t i = 0; i < scored.size();) {
    std::size_t j = i;
    while (j < scored.size() && scored[j].first == scored[i].first) ++j;
    const double mid = 0.5 * static_cast<double>(i + j + 1);
    for (std::size_t k = i; k < j; ++k) {
      if (scored[k].second == 1) {
        rank_sum += mid;
        positives += 1.0;
      } else {
        negatives += 1.0;
      }
    }
    i = j;
  }
  if (positives == 0.0 || negatives == 0.0) return -1.0;
  return (rank_sum - positives * (positives + 1.0) / 2.0) / (positives * negatives);
}

// args: workers
void BM_PeerGiniTree(benchmark::State& state) {
  const char* path = std::getenv("GX_PEER_BENCH_CSV");
  if (path == nullptr) {
    state.SkipWithError("set GX_PEER_BENCH_CSV (bench/peer_tree_bench.py writes the data)");
    return;
  }
  Rows rows;
  if (!read_rows(path, rows)) {
    state.SkipWithError("cannot read the rows");
    return;
  }
  const auto workers = static_cast<std::int32_t>(state.range(0));
  const std::size_t train = rows.count() * 4 / 5;
  host::option_set_int("host.cpucount", 8);
  test_support::MemoryEngine engine;
  std::vector<test_support::Column> columns = {{"y", 1}};
  for (std::int32_t q = 0; q < rows.inputs; ++q) columns.push_back({"x" + std::to_string(q), 0});
  if (!engine.open(columns, test_support::MemoryEngine::local_params(workers))) {
    state.SkipWithError("instance");
    return;
  }
  engine.source->set_class_levels(engine.node("y"), {"0", "1"});
  std::vector<std::int32_t> ids;
  for (std::int32_t q = 0; q < rows.inputs; ++q) {
    double lo = rows.x[static_cast<std::size_t>(q)], hi = lo;
    for (std::size_t i = 0; i < train; ++i) {
      const double v = rows.x[i * static_cast<std::size_t>(rows.inputs) + static_cast<std::size_t>(q)];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    engine.source->set_interval_stats(engine.node("x" + std::to_string(q)), lo, hi, 0.0, 1.0);
  }
  if (gx::prepare_inputs(engine.methods) != GX_OK) {
    state.SkipWithError("prepare");
    return;
  }
  std::vector<Cell> cells(static_cast<std::size_t>(rows.inputs) + 1);
  for (std::size_t i = 0; i < train; ++i) {
    cells[0] = Cell::lvl(rows.y[i], rows.y[i]);
    for (std::int32_t q = 0; q < rows.inputs; ++q) {
      cells[static_cast<std::size_t>(q) + 1] =
          Cell::num(rows.x[i * static_cast<std::size_t>(rows.inputs) + static_cast<std::size_t>(q)]);
    }
    engine.source->add_row(static_cast<std::int32_t>(i % static_cast<std::size_t>(workers)), cells);
  }
  for (std::int32_t q = 0; q < rows.inputs; ++q) ids.push_back(engine.node("x" + std::to_string(q))->index);
  std::vector<double> create_s, grow_s;
  double auc = -1.0;
  for (auto _ : state) {
    for (int run = 0; run < 6; ++run) {
      gx::free_all_models(engine.instance);
      gx::ModelParams p = test_support::MemoryEngine::model_params(engine.node("y")->index, ids);
      p.criteria = 2;
      p.bins = 255;
      p.max_depth = 10;
      p.max_branches = 2;
      p.min_branch_weight = 20.0;
      std::int32_t id = -1;
      const auto t0 = Clock::now();
      if (gx::create_model(engine.methods, &id, &p) != GX_OK) {
        state.SkipWithError("create model");
        return;
      }
      const double made = seconds_since(t0);
      gx::ModelContext* m = engine.instance->models;
      const auto t1 = Clock::now();
      if (gx::post_barrier_task(m->instance, m->barrier, gx::grow_trees_task, m) != GX_OK) {
        state.SkipWithError("grow");
        return;
      }
      const double grown = seconds_since(t1);
      if (run == 0) continue;  // the warm-up
      create_s.push_back(made);
      grow_s.push_back(grown);
      auc = holdout_auc(m->trees[0]->root, rows, train);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double total = median(create_s) + median(grow_s);
  state.counters["create_s"] = median(create_s);
  state.counters["grow_s"] = median(grow_s);
  state.counters["total_s"] = total;
  state.counters["ns_per_row_input"] = total * 1e9 / (static_cast<double>(train) * rows.inputs);
  state.counters["holdout_auc"] = auc;
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PeerGiniTree)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
