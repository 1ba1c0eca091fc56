// Cross-validation over 10^5 rows of 28 interval inputs and a two-level
// target, on 4 workers:
// - the 10-fold assessment of a model's prune value against one grow and
//   prune of the same model (counter `fits`: the assessment's time over
//   the grow and prune's; the limit is 1.2 x (F + 1) = 13.2);
// - the search of pruning by error (method 9) over its critical values:
//   counters `candidates`, `ms_per_candidate` (the search's time less the
//   full-data tree's grow and prune, per candidate), `full_tree_leaves`.
// Every model is created afresh, untimed; the fastest of the iterations
// counts, so that a burst of load on a shared machine hits as little as
// possible.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "platform/versioned_records.h"
#include "prune/cross_validate.h"
#include "prune/grow_step.h"
#include "prune/prune_select.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"

namespace {

using Cell = host::MemorySource::Cell;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kRows = 100000;
constexpr std::int32_t kInputs = 28;
constexpr std::int32_t kWorkers = 4;
constexpr std::int32_t kFolds = 10;

class CvBench {
 public:
  CvBench() { host::option_set_int("host.cpucount", 8); }
  ~CvBench() {
    engine_.close();
    engine_.stop();
  }

  // A fresh model of one Gini tree (depth 10) pruned by `method`.
  gx::ModelContext* make(std::int32_t method) {
    if (!opened_ && !open()) return nullptr;
    std::vector<std::int32_t> ids;
    for (std::int32_t q = 0; q < kInputs; ++q) ids.push_back(engine_.node("x" + std::to_string(q))->index);
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine_.node("y")->index, ids);
    p.criteria = 2;
    p.bins = 32;
    p.max_branches = 2;
    p.max_depth = 10;
    p.pruning_method = method;
    p.assessment_measure = method == 9 ? 9 : 0;
    p.prune_value = method == 1 ? 0.25 : 0.0;
    std::int32_t id = -1;
    if (gx::create_model(engine_.methods, &id, &p) != GX_OK) return nullptr;
    return gx::find_model(engine_.instance, id);
  }
  void drop(gx::ModelContext* m) {
    engine_.methods->delete_model(engine_.methods, m->model_id);
  }
  EngineMethods* methods() { return engine_.methods; }

 private:
  bool open() {
    std::vector<test_support::Column> columns = {{"y", 1}};
    for (std::int32_t q = 0; q < kInputs; ++q) columns.push_back({"x" + std::to_string(q), 0});
    if (!engine_.open(columns, test_support::MemoryEngine::local_params(kWorkers))) return false;
    host::MemorySource& mem = *engine_.source;
    mem.set_class_levels(engine_.node("y"), {"n", "y"});
    for (std::int32_t q = 0; q < kInputs; ++q) {
      mem.set_interval_stats(engine_.node("x" + std::to_string(q)), 0.0, 1.0, 0.5, 0.3);
    }
    if (gx::prepare_inputs(engine_.methods) != GX_OK) return false;
    std::uint32_t state = 11;
    std::vector<Cell> cells(static_cast<std::size_t>(kInputs) + 1);
    std::vector<double> x(static_cast<std::size_t>(kInputs));
    for (std::int32_t i = 0; i < kRows; ++i) {
      for (auto& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<double>(state >> 8) / 16777216.0;
      }
      state = state * 1664525u + 1013904223u;
      const bool noise = (state >> 24) < 40;
      const std::int32_t y = ((x[0] > 0.5) != (x[1] > 0.3 && x[2] < 0.7)) != noise ? 1 : 0;
      cells[0] = Cell::lvl(y, y);
      for (std::int32_t q = 0; q < kInputs; ++q) cells[static_cast<std::size_t>(q) + 1] = Cell::num(x[q]);
      engine_.source->add_row(i % kWorkers, cells);
    }
    opened_ = true;
    return true;
  }

  test_support::MemoryEngine engine_;
  bool opened_ = false;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One grow and prune of a fresh model; the seconds it took, and the leaves
// of its tree.
double grow_and_prune(CvBench& b, std::int32_t method, std::int32_t* leaves) {
  gx::ModelContext* m = b.make(method);
  if (m == nullptr) return -1.0;
  const auto t0 = Clock::now();
  GxStatus s = gx::grow_model_trees(b.methods(), m->model_id);
  if (s == GX_OK) s = gx::prune_and_select(b.methods(), m->model_id);
  const double t = seconds_since(t0);
  if (leaves != nullptr) *leaves = s == GX_OK ? gx::tree_leaf_count(m->trees[0]->root) : 0;
  b.drop(m);
  return s == GX_OK ? t : -1.0;
}

void BM_FoldAssessmentAgainstOneFit(benchmark::State& state) {
  CvBench b;
  double best_cv = std::numeric_limits<double>::infinity();
  double best_fit = best_cv;
  for (auto _ : state) {
    const double fit = grow_and_prune(b, 1, nullptr);
    gx::ModelContext* m = b.make(1);
    if (fit < 0 || m == nullptr) {
      state.SkipWithError("the model could not be made or grown");
      return;
    }
    CrossValidationRequest r{};
    r.model_id = m->model_id;
    r.fold_count = kFolds;
    r.fold_method = 1;
    CrossValidationResult result{};
    const auto t0 = Clock::now();
    const GxStatus s = gx::cross_validate(b.methods(), &r, &result);
    const double cv = seconds_since(t0);
    b.drop(m);
    if (s != GX_OK) {
      state.SkipWithError("cross-validation failed");
      return;
    }
    best_cv = std::min(best_cv, cv);
    best_fit = std::min(best_fit, fit);
  }
  state.counters["cv_s"] = best_cv;
  state.counters["fit_s"] = best_fit;
  state.counters["fits"] = best_cv / best_fit;
  state.counters["limit_fits"] = 1.2 * (kFolds + 1);
}
BENCHMARK(BM_FoldAssessmentAgainstOneFit)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MethodNineSearchPerCandidate(benchmark::State& state) {
  CvBench b;
  double best_per_candidate = std::numeric_limits<double>::infinity();
  std::int32_t candidates = 0;
  std::int32_t leaves = 0;
  for (auto _ : state) {
    const double full = grow_and_prune(b, 9, &leaves);
    gx::ModelContext* m = b.make(9);
    if (full < 0 || m == nullptr) {
      state.SkipWithError("the model could not be made or grown");
      return;
    }
    CrossValidationItem item{};
    CrossValidationRequest r{};
    r.model_id = m->model_id;
    r.fold_count = kFolds;
    r.fold_method = 1;
    r.flags = 1;
    r.item_count = 1;
    r.items = &item;
    double chosen = 0.0;
    CrossValidationResult result{};
    result.values = &chosen;
    const auto t0 = Clock::now();
    const GxStatus s = gx::cross_validate(b.methods(), &r, &result);
    const double search = seconds_since(t0);
    candidates = m->search_row_counts != nullptr ? m->search_row_counts[0] : 0;
    b.drop(m);
    if (s != GX_OK || candidates < 1) {
      state.SkipWithError("the search failed");
      return;
    }
    best_per_candidate = std::min(best_per_candidate, (search - full) / candidates);
  }
  state.counters["candidates"] = candidates;
  state.counters["ms_per_candidate"] = 1000.0 * best_per_candidate;
  state.counters["full_tree_leaves"] = leaves;
}
BENCHMARK(BM_MethodNineSearchPerCandidate)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
