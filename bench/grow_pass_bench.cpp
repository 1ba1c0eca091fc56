// The growth pass: one Gini tree of depth 10 over binned inputs on 1 and 8
// workers (the time of the growth alone; the model is made again, untimed,
// for every iteration), and the same growth's time per phase (routing,
// merges, node statistics, history, search, split) through the task's
// probe; the fixed cost of a pass on a small model
// against the same number of plain meetings of the model's barrier on the
// same workers (counter `per_meeting_ratio`: the pass time over the
// meetings' time, the limit being 3; `pass_us` and `meeting_us` the time
// of one pass and of one plain meeting); and the same depth-10 tree over rows
// with 10 % missing cells grown with five surrogate rules per split node
// against the same growth without rules (counter `per_split_ratio`: time
// per split made with rules over time per split without, the limit being
// 2); the first routing of a pass over the blocks of 10^6 rows against a
// bare loop over the same blocks that compares node ids with the key and
// writes branch bytes (counter `routing_ratio`, the limit being 1.5; rows
// routed by their bin codes as the pass routes them, and
// `value_routing_ratio` by their values). Last,
// grow and prune of the depth-10 tree over 10^6 rows: the grow step and the
// pruning after it timed apart (counter `prune_over_grow`, the limit being
// 0.1), by pessimistic error and by method 9 in best-subtree mode, each
// with and without the pruning sequence; pessimistic pruning's beta
// quantile solves (`beta_solves`) against leaves + 2 x split nodes
// (`solve_limit`). And a Variance tree of depth 10 over the same inputs
// with exact (fixed-point) sums against plain sums in doubles: growths in
// one process, and each the first growth of a fresh process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "grow/block_route.h"
#include "grow/grow_pass.h"
#include "grow/node_stats.h"
#include "host/host.h"
#include "prune/grow_step.h"
#include "prune/prune_select.h"
#include "host/memory_source.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"

namespace {

using Cell = host::MemorySource::Cell;

// An engine with `rows` rows of `inputs` interval inputs and a two-level
// target that follows a few of them; one Gini tree. Or, with
// `interval_target`, a target of numbers that follows the same inputs (in
// hundredths, so that its sums are not exact in doubles); one Variance
// tree.
class GrowBench {
 public:
  // missing_percent: the share of input cells left missing.
  GrowBench(std::int32_t workers, std::int32_t rows, std::int32_t inputs, std::int32_t bins,
            std::int32_t depth, std::uint32_t missing_percent = 0, bool interval_target = false)
      : workers_(workers), rows_(rows), inputs_(inputs), bins_(bins), depth_(depth),
        missing_percent_(missing_percent), interval_(interval_target) {
    host::option_set_int("host.cpucount", 8);
  }
  ~GrowBench() {
    engine_.close();
    engine_.stop();
  }

  // A fresh model over the same rows, with up to `surrogates` rules per
  // split node.
  gx::ModelContext* make(std::int32_t surrogates = 0) {
    if (!opened_) {
      std::vector<test_support::Column> columns = {{"y", interval_ ? 0u : 1u}};
      for (std::int32_t q = 0; q < inputs_; ++q) columns.push_back({"x" + std::to_string(q), 0});
      InstanceParams params = test_support::MemoryEngine::local_params(workers_);
      params.interval_target = interval_ ? 1 : 0;
      if (!engine_.open(columns, params)) return nullptr;
      host::MemorySource& mem = *engine_.source;
      if (interval_) {
        mem.set_interval_stats(engine_.node("y"), 0.0, 40.0, 20.0, 10.0);
      } else {
        mem.set_class_levels(engine_.node("y"), {"n", "y"});
      }
      for (std::int32_t q = 0; q < inputs_; ++q) {
        mem.set_interval_stats(engine_.node("x" + std::to_string(q)), 0.0, 1.0, 0.5, 0.3);
      }
      if (gx::prepare_inputs(engine_.methods) != GX_OK) return nullptr;
      std::uint32_t state = 7;
      std::vector<Cell> cells(static_cast<std::size_t>(inputs_) + 1);
      std::vector<double> x(static_cast<std::size_t>(inputs_));
      for (std::int32_t i = 0; i < rows_; ++i) {
        for (auto& v : x) {
          state = state * 1664525u + 1013904223u;
          v = static_cast<double>(state >> 8) / 16777216.0;
        }
        state = state * 1664525u + 1013904223u;
        const bool noise = (state >> 24) < 26;
        const std::int32_t y = ((x[0] > 0.5) != (x[1] > 0.3 && x[2] < 0.7)) != noise ? 1 : 0;
        const double amount =
            std::round(100.0 * (10.0 * x[0] + 5.0 * x[1] * x[2] + 7.0 * y + 3.0 * x[3])) / 100.0;
        cells[0] = interval_ ? Cell::num(amount) : Cell::lvl(y, y);
        for (std::int32_t q = 0; q < inputs_; ++q) {
          state = state * 1664525u + 1013904223u;
          const bool missing = (state >> 16) % 100 < missing_percent_;
          cells[static_cast<std::size_t>(q) + 1] = missing ? Cell::flagged() : Cell::num(x[q]);
        }
        engine_.source->add_row(i % workers_, cells);
      }
      for (std::int32_t q = 0; q < inputs_; ++q) ids_.push_back(engine_.node("x" + std::to_string(q))->index);
      opened_ = true;
    }
    gx::free_all_models(engine_.instance);
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine_.node("y")->index, ids_);
    p.criteria = interval_ ? 128 : 2;
    if (interval_) p.metrics = (1u << 2) | (1u << 5) | (1u << 10);
    p.bins = bins_;
    p.max_depth = depth_;
    p.max_branches = 2;
    p.keep_growth_history = 1;
    p.max_surrogates = surrogates;
    p.pruning_method = pruning_method;
    p.assessment_measure = assessment_measure;
    p.keep_prune_sequence = prune_sequence ? 1 : 0;
    std::int32_t id = -1;
    if (gx::create_model(engine_.methods, &id, &p) != GX_OK) return nullptr;
    return engine_.instance->models;
  }

  EngineInstance* instance() const { return engine_.instance; }
  EngineMethods* methods() const { return engine_.methods; }

  // The pruning of the models made from now on.
  std::int32_t pruning_method = 0;
  std::int32_t assessment_measure = 0;
  bool prune_sequence = false;

 private:
  test_support::MemoryEngine engine_;
  std::int32_t workers_, rows_, inputs_, bins_, depth_;
  std::uint32_t missing_percent_;
  bool interval_;
  bool opened_ = false;
  std::vector<std::int32_t> ids_;
};

GxStatus grow(gx::ModelContext* m) {
  return gx::post_barrier_task(m->instance, m->barrier, gx::grow_trees_task, m);
}

// A fresh model made outside the timing; null, the run marked failed,
// when it cannot be made.
gx::ModelContext* fresh_model(benchmark::State& state, GrowBench& bench) {
  state.PauseTiming();
  gx::ModelContext* m = bench.make();
  state.ResumeTiming();
  if (m == nullptr) state.SkipWithError("model");
  return m;
}

// args: workers, rows
void BM_GiniTreeDepth10(benchmark::State& state) {
  GrowBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                  28, 64, 10);
  std::int64_t passes = 0;
  for (auto _ : state) {
    gx::ModelContext* m = fresh_model(state, bench);
    if (m == nullptr) return;
    if (grow(m) != GX_OK) {
      state.SkipWithError("grow");
      return;
    }
    passes = m->growth_history.row_count;
  }
  state.counters["passes"] = static_cast<double>(passes);
}
BENCHMARK(BM_GiniTreeDepth10)
    ->Args({1, 100000})
    ->Args({8, 100000})
    ->Args({1, 1000000})
    ->Args({8, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// args: workers, rows, bins. A Gini tree of depth 20 grown with every
// slot counted into the workers' node tables, with every slot the split
// search may count counted by it, and as growth chooses by the cost of each
// (grow/search_counts.h), in turn, on fresh models: the fastest growth of
// each in milliseconds, and `cost_over_best`, the chosen way's time over
// the faster of the other two (the target being at most 1.1).
void BM_NodeCounting(benchmark::State& state) {
  GrowBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)), 28,
                  static_cast<std::int32_t>(state.range(2)), 20);
  using Clock = std::chrono::steady_clock;
  const gx::NodeCounting rules[] = {gx::NodeCounting::in_tables, gx::NodeCounting::by_search,
                                    gx::NodeCounting::by_cost};
  std::array<double, 3> best{1e300, 1e300, 1e300};
  for (auto _ : state) {
    for (std::size_t r = 0; r < best.size(); ++r) {
      gx::ModelContext* m = fresh_model(state, bench);
      if (m == nullptr) return;
      const gx::GrowProbe probe{nullptr, nullptr, rules[r]};
      gx::ProbedGrowth growth{m, &probe};
      const auto t0 = Clock::now();
      if (gx::post_barrier_task(m->instance, m->barrier, gx::grow_trees_probed_task, &growth) != GX_OK) {
        state.SkipWithError("grow");
        return;
      }
      best[r] = std::min(best[r], std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  state.counters["tables_ms"] = best[0];
  state.counters["search_ms"] = best[1];
  state.counters["cost_ms"] = best[2];
  state.counters["cost_over_best"] = best[2] / std::min(best[0], best[1]);
}
BENCHMARK(BM_NodeCounting)
    ->Args({8, 10000, 256})
    ->Args({8, 10000, 4096})
    ->Args({8, 100000, 256})
    ->Args({8, 100000, 1024})
    ->Args({8, 1000000, 256})
    ->Args({1, 100000, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Each worker's time per phase of the growth, from the task's probe: the
// time between a worker's consecutive marks goes to the phase the later
// mark ends. Padded so that workers do not share a cache line.
struct alignas(64) WorkerPhases {
  std::chrono::steady_clock::time_point last;
  std::array<double, gx::kGrowPhaseCount> seconds{};
};

void mark_phase(void* context, std::int32_t worker, gx::GrowPhase phase) {
  auto& w = (*static_cast<std::vector<WorkerPhases>*>(context))[static_cast<std::size_t>(worker)];
  const auto now = std::chrono::steady_clock::now();
  w.seconds[static_cast<std::size_t>(phase)] += std::chrono::duration<double>(now - w.last).count();
  w.last = now;
}

// args: workers, rows. The depth-10 Gini tree of BM_GiniTreeDepth10 grown
// through the probed task: the milliseconds of each phase per growth, the
// mean over the workers (a meeting's phase holds the wait for the slowest
// worker), and the total.
void BM_GrowPhases(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  GrowBench bench(workers, static_cast<std::int32_t>(state.range(1)), 28, 64, 10);
  std::array<double, gx::kGrowPhaseCount> total{};
  for (auto _ : state) {
    gx::ModelContext* m = fresh_model(state, bench);
    if (m == nullptr) return;
    std::vector<WorkerPhases> clock(static_cast<std::size_t>(workers));
    const auto start = std::chrono::steady_clock::now();
    for (WorkerPhases& w : clock) w.last = start;
    const gx::GrowProbe probe{&mark_phase, &clock};
    gx::ProbedGrowth growth{m, &probe};
    if (gx::post_barrier_task(m->instance, m->barrier, gx::grow_trees_probed_task, &growth) != GX_OK) {
      state.SkipWithError("grow");
      return;
    }
    for (const WorkerPhases& w : clock) {
      for (std::size_t p = 0; p < total.size(); ++p) total[p] += w.seconds[p] / workers;
    }
  }
  // In the order of gx::GrowPhase; this growth has no surrogate rules.
  const char* names[gx::kGrowPhaseCount] = {"setup_ms",   "routing_ms",    "merges_ms",
                                            "rules_ms",   "node_stats_ms", "history_ms",
                                            "search_ms",  "split_ms"};
  const auto runs = static_cast<double>(state.iterations());
  double sum = 0.0;
  for (std::size_t p = 0; p < total.size(); ++p) {
    sum += total[p];
    if (static_cast<gx::GrowPhase>(p) != gx::GrowPhase::Rules) state.counters[names[p]] = total[p] * 1e3 / runs;
  }
  state.counters["total_ms"] = sum * 1e3 / runs;
}
BENCHMARK(BM_GrowPhases)
    ->Args({1, 1000000})
    ->Args({8, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The growth of a fresh model: seconds and splits made.
struct Growth {
  double seconds = 0.0;
  std::int64_t splits = 0;
  bool ok = false;
};

std::int32_t count_leaves(gx::ModelContext* m) {
  std::int32_t leaves = 0;
  for (std::int32_t t = 0; t < m->tree_count; ++t) leaves += gx::tree_leaf_count(m->trees[t]->root);
  return leaves;
}

Growth timed_growth(GrowBench& bench, std::int32_t surrogates) {
  Growth g;
  gx::ModelContext* m = bench.make(surrogates);
  if (m == nullptr) return g;
  const auto t0 = std::chrono::steady_clock::now();
  g.ok = grow(m) == GX_OK;
  g.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g.splits = count_leaves(m) - m->tree_count;
  return g;
}

// args: workers, rows. The growth of a Variance tree of depth 10 over 28
// interval inputs of 64 bins, with the model's sums exact (fixed-point, as
// create model sets them for an interval target) and with plain sums in
// doubles (what growth added before), in turn; the fastest of each counts.
// Counter `exact_over_plain`: the exact growth's time over the plain one's,
// the limit being 1.15 at 8 workers on 10^6 rows.
void BM_IntervalTreeExactSums(benchmark::State& state) {
  GrowBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                  28, 64, 10, 0, true);
  double exact = 1e300;
  double plain = 1e300;
  std::int64_t leaves[2] = {0, 0};
  for (auto _ : state) {
    for (const bool fixed : {true, false}) {
      gx::ModelContext* m = bench.make();
      if (m == nullptr || m->fixed_scale.exact == 0) {
        state.SkipWithError("model");
        return;
      }
      if (!fixed) m->fixed_scale.exact = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (grow(m) != GX_OK) {
        state.SkipWithError("grow");
        return;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (fixed ? exact : plain) = std::min(fixed ? exact : plain, seconds);
      leaves[fixed ? 0 : 1] = count_leaves(m);
    }
  }
  state.counters["exact_ms"] = exact * 1e3;
  state.counters["plain_ms"] = plain * 1e3;
  state.counters["leaves_exact"] = static_cast<double>(leaves[0]);
  state.counters["leaves_plain"] = static_cast<double>(leaves[1]);
  state.counters["exact_over_plain"] = exact / plain;
}
BENCHMARK(BM_IntervalTreeExactSums)
    ->Args({1, 100000})
    ->Args({8, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The seconds of the first growth in a fresh process (the rows loaded and
// the model made first, untimed), as a run of the program grows its one
// model: every table's pages are touched for the first time, where later
// growths in one process take memory the allocator kept from the ones
// before. -1 when the child fails.
double first_growth_seconds(std::int32_t workers, std::int32_t rows, bool fixed) {
  int link[2];
  if (pipe(link) != 0) return -1.0;
  const pid_t child = fork();
  if (child < 0) {
    close(link[0]);
    close(link[1]);
    return -1.0;
  }
  if (child == 0) {
    close(link[0]);
    double seconds = -1.0;
    {
      GrowBench bench(workers, rows, 28, 64, 10, 0, true);
      gx::ModelContext* m = bench.make();
      if (m != nullptr && m->fixed_scale.exact != 0) {
        if (!fixed) m->fixed_scale.exact = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (grow(m) == GX_OK) {
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
      }
    }
    const bool sent = write(link[1], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
    _exit(sent ? 0 : 1);
  }
  close(link[1]);
  double seconds = -1.0;
  if (read(link[0], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) seconds = -1.0;
  close(link[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// args: workers, rows, pairs. BM_IntervalTreeExactSums's growths, each the
// first of a fresh process, exact and plain in turn; the medians count.
// Counter `first_exact_over_plain`: the exact growth's median over the
// plain one's (the limit being 1.15 at 8 workers on 10^6 rows, as for
// `exact_over_plain`).
void BM_IntervalTreeExactSumsFirstGrowth(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  const auto rows = static_cast<std::int32_t>(state.range(1));
  std::vector<double> exact, plain;
  for (auto _ : state) {
    for (std::int64_t pair = 0; pair < state.range(2); ++pair) {
      for (const bool fixed : {true, false}) {
        const double seconds = first_growth_seconds(workers, rows, fixed);
        if (seconds < 0.0) {
          state.SkipWithError("grow");
          return;
        }
        (fixed ? exact : plain).push_back(seconds);
      }
    }
  }
  state.counters["exact_ms"] = median_of(exact) * 1e3;
  state.counters["plain_ms"] = median_of(plain) * 1e3;
  state.counters["first_exact_over_plain"] = median_of(exact) / median_of(plain);
}
BENCHMARK(BM_IntervalTreeExactSumsFirstGrowth)
    ->Args({8, 1000000, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// args: workers, rows. Growth with five surrogate rules and without, in
// turn; the fastest of each counts.
void BM_SurrogateRulesPerSplit(benchmark::State& state) {
  GrowBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)),
                  28, 64, 10, 10);
  double with_rules = 1e300;
  double without = 1e300;
  std::int64_t splits_with = 0, splits_without = 0;
  for (auto _ : state) {
    const Growth a = timed_growth(bench, 5);
    const Growth b = timed_growth(bench, 0);
    if (!a.ok || !b.ok || a.splits < 1 || b.splits < 1) {
      state.SkipWithError("grow");
      return;
    }
    with_rules = std::min(with_rules, a.seconds / static_cast<double>(a.splits));
    without = std::min(without, b.seconds / static_cast<double>(b.splits));
    splits_with = a.splits;
    splits_without = b.splits;
  }
  state.counters["ms_per_split_rules"] = with_rules * 1e3;
  state.counters["ms_per_split_none"] = without * 1e3;
  state.counters["splits_rules"] = static_cast<double>(splits_with);
  state.counters["splits_none"] = static_cast<double>(splits_without);
  state.counters["per_split_ratio"] = with_rules / without;
}
BENCHMARK(BM_SurrogateRulesPerSplit)
    ->Args({1, 100000})
    ->Args({8, 100000})
    ->Args({1, 1000000})
    ->Args({8, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// args: pruning method (1 pessimistic, 9 with measure 9), pruning sequence
// kept (0 or 1). 8 workers, 10^6 rows: the grow step of code 2 and then its
// pruning and best-tree choice, timed apart; the sums over the iterations.
void BM_PruneAgainstGrowStep(benchmark::State& state) {
  GrowBench bench(8, 1000000, 28, 64, 10);
  bench.pruning_method = static_cast<std::int32_t>(state.range(0));
  bench.assessment_measure = bench.pruning_method == 9 ? 9 : 0;
  bench.prune_sequence = state.range(1) != 0;
  double growing = 0.0;
  double pruning = 0.0;
  std::int32_t grown_leaves = 0, grown_splits = 0, final_leaves = 0;
  std::int64_t solves = 0;
  for (auto _ : state) {
    gx::ModelContext* m = fresh_model(state, bench);
    if (m == nullptr) return;
    const std::int32_t id = m->model_id;
    const auto t0 = std::chrono::steady_clock::now();
    if (gx::grow_model_trees(bench.methods(), id) != GX_OK) {
      state.SkipWithError("grow");
      return;
    }
    growing += seconds_since(t0);
    grown_leaves = count_leaves(m);
    grown_splits = 0;
    for (std::int32_t t = 0; t < m->tree_count; ++t) grown_splits += m->trees[t]->splits_in_use;
    const auto t1 = std::chrono::steady_clock::now();
    if (gx::prune_and_select(bench.methods(), id) != GX_OK) {
      state.SkipWithError("prune");
      return;
    }
    pruning += seconds_since(t1);
    final_leaves = count_leaves(m);
    solves = m->prune_beta_solves;
  }
  state.counters["grown_leaves"] = grown_leaves;
  if (bench.pruning_method == 1) {
    state.counters["beta_solves"] = static_cast<double>(solves);
    state.counters["solve_limit"] = grown_leaves + 2.0 * grown_splits;
  }
  state.counters["final_leaves"] = final_leaves;
  state.counters["prune_ms"] = pruning * 1e3 / static_cast<double>(state.iterations());
  state.counters["prune_over_grow"] = growing > 0.0 ? pruning / growing : 0.0;
}
BENCHMARK(BM_PruneAgainstGrowStep)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({9, 0})
    ->Args({9, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

struct Meetings {
  gx::Springsem* barrier;
  std::int64_t count;
};

GxStatus meet_task(gx::WorkerRecord*, void* context) {
  auto* m = static_cast<Meetings*>(context);
  GxStatus status = GX_OK;
  for (std::int64_t i = 0; i < m->count; ++i) gx::springsem_arrive(m->barrier, nullptr, 1, &status);
  return status;
}

// One growth of a fresh model and then, on the same barrier, as many plain
// meetings as its passes hold: seconds of each, and the counts.
struct FixedCostRun {
  double grow_seconds = 0.0;
  double meet_seconds = 0.0;
  std::int64_t passes = 0;
  std::int64_t meetings = 0;
  bool ok = false;
};

FixedCostRun grow_then_meet(GrowBench& bench) {
  FixedCostRun run;
  gx::ModelContext* m = bench.make();
  if (m == nullptr) return run;
  const auto t0 = std::chrono::steady_clock::now();
  if (grow(m) != GX_OK) return run;
  const auto t1 = std::chrono::steady_clock::now();
  Meetings meetings{m->barrier, 3 * static_cast<std::int64_t>(m->growth_history.row_count) + 3};
  gx::post_barrier_task(m->instance, m->barrier, meet_task, &meetings);
  const auto t2 = std::chrono::steady_clock::now();
  run.grow_seconds = std::chrono::duration<double>(t1 - t0).count();
  run.meet_seconds = std::chrono::duration<double>(t2 - t1).count();
  run.passes = m->growth_history.row_count;
  run.meetings = meetings.count;
  run.ok = true;
  return run;
}

// Fixed cost: 10^3 rows, 4 inputs of 16 bins, a tree grown to depth 6;
// each pass holds three meetings (merge, node statistics, split). The
// first few growths of a process, and their meetings, take 5-10 times as
// long as the rest (each model has a barrier of its own, so it is not the
// barrier learning to spin): a few untimed growths come first, so that the
// figure is the steady cost of a pass. median_ratio: the median over the
// growths of each growth's time against its own meetings.
void BM_PassFixedCost(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  GrowBench bench(workers, 1000, 4, 16, 6);
  constexpr int kWarmUpGrowths = 8;
  for (int i = 0; i < kWarmUpGrowths; ++i) {
    if (!grow_then_meet(bench).ok) {
      state.SkipWithError("grow");
      return;
    }
  }
  FixedCostRun total;
  std::vector<double> ratios;
  for (auto _ : state) {
    const FixedCostRun run = grow_then_meet(bench);
    if (!run.ok) {
      state.SkipWithError("grow");
      return;
    }
    total.grow_seconds += run.grow_seconds;
    total.meet_seconds += run.meet_seconds;
    total.passes += run.passes;
    total.meetings += run.meetings;
    if (run.meet_seconds > 0.0) ratios.push_back(run.grow_seconds / run.meet_seconds);
  }
  state.counters["per_meeting_ratio"] =
      total.meet_seconds > 0.0 ? total.grow_seconds / total.meet_seconds : 0.0;
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
  }
  if (total.passes > 0 && total.meetings > 0) {
    state.counters["pass_us"] = total.grow_seconds * 1e6 / static_cast<double>(total.passes);
    state.counters["meeting_us"] = total.meet_seconds * 1e6 / static_cast<double>(total.meetings);
  }
}
BENCHMARK(BM_PassFixedCost)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(20);

// The blocks of worker 0's training chains.
std::vector<gx::RowBlock*> training_blocks(const gx::ModelContext* m) {
  std::vector<gx::RowBlock*> out;
  if (m->training_blocks == nullptr || m->training_blocks[0] == nullptr) return out;
  for (std::int64_t k = 0; k < m->chains_per_worker; ++k) {
    for (gx::RowBlock* b = m->training_blocks[0][k]; b != nullptr; b = b->next) out.push_back(b);
  }
  return out;
}

// args: one row in the first belongs to the node routed (1: every row, as
// in the pass after the root's split; 8: a node deeper down); the bins of
// an input (64: 1-byte codes; 256: 2-byte codes). The root of a depth-1
// tree over 10^6 rows and 28 interval inputs is routed again and again,
// its rows' node ids set back before each sweep; the bare loop runs over
// the same blocks. The fastest sweep of each counts.
void BM_FirstRouting(benchmark::State& state) {
  const auto share = static_cast<std::int32_t>(state.range(0));
  GrowBench bench(1, 1000000, 28, static_cast<std::int32_t>(state.range(1)), 1);
  gx::ModelContext* m = bench.make();
  if (m == nullptr || grow(m) != GX_OK) {
    state.SkipWithError("grow");
    return;
  }
  const gx::TreeNode* node = m->trees[0]->root;
  if (node->is_leaf != 0) {
    state.SkipWithError("no split");
    return;
  }
  // The old leaf record is the last child: its registry index is the key.
  const std::int32_t key = node->children[node->child_count - 1]->registry_index;
  const std::int32_t other = key + 1000;
  const std::vector<gx::RowBlock*> blocks = training_blocks(m);
  const std::int64_t cells = m->cells_per_entry;
  std::vector<double> table(static_cast<std::size_t>((node->child_count + 1) * cells), 0.0);
  std::vector<gx::PackedColumn> views(static_cast<std::size_t>(m->params.input_count));
  // Rows of a node lie anywhere in a block: which rows are the node's
  // follows a fixed pseudo-random sequence.
  auto reset_ids = [&] {
    std::uint32_t state = 11;
    for (gx::RowBlock* b : blocks) {
      for (std::int32_t r = 0; r < b->row_count; ++r) {
        state = state * 1664525u + 1013904223u;
        b->node_ids[0][r] = (state >> 16) % static_cast<std::uint32_t>(share) == 0 ? key : other;
      }
    }
  };
  // The pass's routing: the split's code route made once per sweep, the
  // rows routed by their bin codes; and by their values alone.
  gx::CodeRoute code_route{};
  auto route_with = [&](bool by_codes) {
    const std::int32_t input = node->split_input;
    if (by_codes) gx::plan_code_route(node, m, false, code_route);
    for (gx::RowBlock* b : blocks) {
      views[static_cast<std::size_t>(input)] = gx::packed_column(b, input, m->input_storage[input]);
      const gx::RowColumns columns{views};
      const gx::BlockRows rows{gx::slot_weights(b, 0), nullptr, table.data(), cells, b->node_ids[0],
                               b->branches[0], 0};
      if (by_codes) {
        gx::route_block_rows(node, key, columns, false, b->row_count, rows, &code_route,
                             gx::block_bin_codes(b, input));
      } else {
        gx::route_block_rows(node, key, columns, false, b->row_count, rows);
      }
    }
  };
  auto route = [&] { route_with(true); };
  auto route_by_value = [&] { route_with(false); };
  auto bare = [&] {
    for (gx::RowBlock* b : blocks) {
      const std::int32_t* ids = b->node_ids[0];
      std::uint8_t* branches = b->branches[0];
      for (std::int32_t r = 0; r < b->row_count; ++r) branches[r] = ids[r] == key ? 0 : 255;
    }
  };
  auto seconds = [](auto&& sweep) {
    const auto t0 = std::chrono::steady_clock::now();
    sweep();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double routed = 1e300;
  double by_value = 1e300;
  double looped = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      reset_ids();
      routed = std::min(routed, seconds(route));
      reset_ids();
      by_value = std::min(by_value, seconds(route_by_value));
      reset_ids();
      looped = std::min(looped, seconds(bare));
    }
    benchmark::DoNotOptimize(table.data());
  }
  if (code_route.source != gx::CodeRoute::Source::Bins) state.SkipWithError("not routed by bin codes");
  state.counters["routing_ms"] = routed * 1e3;
  state.counters["bare_loop_ms"] = looped * 1e3;
  state.counters["routing_ratio"] = routed / looped;
  state.counters["value_routing_ratio"] = by_value / looped;
}
BENCHMARK(BM_FirstRouting)
    ->Args({1, 64})
    ->Args({8, 64})
    ->Args({1, 256})
    ->Args({8, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
