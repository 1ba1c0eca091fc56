// The split-search kernels against their limits in the same run. Each pair
// is timed in alternating batches (kernel, limit, kernel, limit, ...) and
// the fastest batch of each is kept, so that the ratio holds on a shared,
// busy machine; the counters give both times per call and their ratio.
// - chisq_log_p and ftest_log_p (Bonferroni flag 0) against the solver call
//   each makes, timed alone on the same statistic and degrees of freedom:
//   time_ratio, target at most 1.25;
// - the Bonferroni multiplier against one chi-square solver call (reported);
// - the sequential division (255 rows of 2 cells, Gini, one cut) against a
//   hand-written scan for the best single cut over the same running sums:
//   rate_ratio, target at least 0.5;
// - the exhaustive enumeration against a loop that only steps through the
//   same cut sets: rate_ratio, target at least 0.5; and against that loop
//   when it also forms every group's cells (reported).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bench/paired_timing.h"
#include "data/score_code.h"
#include "grow/ordered_search.h"
#include "grow/split_tests.h"
#include "prob/prob.h"

namespace {

using gx::bench::paired;

// Random weights with a few empty cells, as in a node's branch table.
std::vector<double> random_table(std::int32_t rows, std::int32_t cells, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> count(0, 40);
  std::vector<double> t(static_cast<std::size_t>(rows) * cells);
  for (double& c : t) c = count(rng) < 4 ? 0.0 : static_cast<double>(count(rng));
  return t;
}

// Moment rows of a few hundred weighted observations each.
std::vector<double> random_moments(std::int32_t rows, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> y(10.0, 3.0);
  std::vector<double> t;
  for (std::int32_t r = 0; r < rows; ++r) {
    double w = 0, s = 0, q = 0, n = 0;
    const double shift = 0.3 * r;
    for (int i = 0; i < 200; ++i) {
      const double v = y(rng) + shift;
      const double wt = 1.0 + (i % 3);
      w += wt;
      s += wt * v;
      q += wt * v * v;
      n += 1;
    }
    t.insert(t.end(), {w, s, q, n});
  }
  return t;
}

// Pearson's X^2 and its degrees of freedom, computed here once.
struct Statistic {
  double x = 0;
  double df = 0;
};

Statistic chi_square_of(const std::vector<double>& t, std::int32_t rows, std::int32_t cells) {
  std::vector<double> col(static_cast<std::size_t>(cells));
  std::vector<double> row(static_cast<std::size_t>(rows));
  double n = 0;
  for (std::int32_t i = 0; i < rows; ++i) {
    for (std::int32_t j = 0; j < cells; ++j) {
      col[j] += t[i * cells + j];
      row[i] += t[i * cells + j];
      n += t[i * cells + j];
    }
  }
  double x = 0;
  int r = 0, c = 0;
  for (double v : row) r += v > 0;
  for (double v : col) c += v > 0;
  for (std::int32_t i = 0; i < rows; ++i) {
    for (std::int32_t j = 0; j < cells; ++j) {
      if (row[i] > 0 && col[j] > 0) {
        const double e = row[i] * col[j] / n;
        x += (t[i * cells + j] - e) * (t[i * cells + j] - e) / e;
      }
    }
  }
  return {x, static_cast<double>((r - 1) * (c - 1))};
}

Statistic f_of(const std::vector<double>& t, std::int32_t rows) {
  double w = 0, s = 0, between = 0, within = 0;
  for (std::int32_t i = 0; i < rows; ++i) {
    w += t[i * 4];
    s += t[i * 4 + 1];
  }
  for (std::int32_t i = 0; i < rows; ++i) {
    const double m = t[i * 4 + 1] / t[i * 4];
    between += t[i * 4] * (m - s / w) * (m - s / w);
    within += t[i * 4 + 2] - t[i * 4] * m * m;
  }
  return {between * (w - rows) / (within * (rows - 1)), w - rows};
}

void table_shapes(benchmark::internal::Benchmark* b) {
  for (int rows : {2, 5, 20, 50}) {
    for (int cells : {2, 5, 10}) b->Args({rows, cells});
  }
}

void BM_ChisqLogP(benchmark::State& state) {
  const auto rows = static_cast<std::int32_t>(state.range(0));
  const auto cells = static_cast<std::int32_t>(state.range(1));
  const std::vector<double> t = random_table(rows, cells, 7u * rows + cells);
  const Statistic st = chi_square_of(t, rows, cells);
  std::vector<double> scratch(static_cast<std::size_t>(cells));
  paired(
      state, 64,
      [&] { benchmark::DoNotOptimize(gx::chisq_log_p(t.data(), cells, rows, scratch.data(), {})); },
      [&] {
        gx::ChiSquareProblem p{};
        p.x = st.x;
        p.df = st.df;
        p.flags = gx::PROB_TAILS;
        benchmark::DoNotOptimize(gx::chisq_solve(&p));
        benchmark::DoNotOptimize(p.log_upper);
      });
}
BENCHMARK(BM_ChisqLogP)->Apply(table_shapes);

void BM_FtestLogP(benchmark::State& state) {
  const auto rows = static_cast<std::int32_t>(state.range(0));
  const std::vector<double> t = random_moments(rows, 11u * rows);
  const Statistic st = f_of(t, rows);
  double scratch[4];
  paired(
      state, 64, [&] { benchmark::DoNotOptimize(gx::ftest_log_p(t.data(), 4, rows, scratch, {}, 0)); },
      [&] {
        gx::FProblem p{};
        p.x = st.x;
        p.df1 = rows - 1;
        p.df2 = st.df;
        p.flags = gx::PROB_TAILS;
        benchmark::DoNotOptimize(gx::fdist_solve(&p));
        benchmark::DoNotOptimize(p.log_upper);
      });
}
BENCHMARK(BM_FtestLogP)->Arg(2)->Arg(5)->Arg(20)->Arg(50);

// The multiplier alone: c categories into r groups, nominal (partitions)
// and ordered.
void multiplier_shapes(benchmark::internal::Benchmark* b) {
  for (int c : {10, 60, 200, 1000, 65535}) {
    for (int r : {2, 10, 50}) {
      if (r <= c) b->Args({c, r});
    }
  }
}

// One chi-square solver call on a middling statistic, the yardstick of the
// multiplier.
void one_solver_call() {
  gx::ChiSquareProblem p{};
  p.x = 30.0;
  p.df = 4.0;
  p.flags = gx::PROB_TAILS;
  benchmark::DoNotOptimize(gx::chisq_solve(&p));
  benchmark::DoNotOptimize(p.log_upper);
}

void BM_BonferroniNominal(benchmark::State& state) {
  const gx::BonferroniArgs args{1, static_cast<std::int32_t>(state.range(0)), 1, 0};
  const auto branches = static_cast<std::int32_t>(state.range(1)) + 1;
  paired(
      state, 16, [&] { benchmark::DoNotOptimize(gx::bonferroni_log_multiplier(args, branches)); },
      one_solver_call);
}
BENCHMARK(BM_BonferroniNominal)->Apply(multiplier_shapes);

void BM_BonferroniOrdered(benchmark::State& state) {
  const gx::BonferroniArgs args{1, static_cast<std::int32_t>(state.range(0)), 0, 0};
  const auto branches = static_cast<std::int32_t>(state.range(1)) + 1;
  paired(
      state, 16, [&] { benchmark::DoNotOptimize(gx::bonferroni_log_multiplier(args, branches)); },
      one_solver_call);
}
BENCHMARK(BM_BonferroniOrdered)->Apply(multiplier_shapes);

// ---- ordered search ----

// Rows with a key cell, a drifting class mix along the order.
std::vector<double> ordered_rows(std::int32_t count, std::int32_t cells, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> rows;
  for (std::int32_t i = 0; i < count; ++i) {
    rows.push_back(i);
    const double p = static_cast<double>(i) / count;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double share = j == 0 ? 1.0 - p : p / (cells - 1);
      rows.push_back(std::floor(40.0 * share * u(rng) + 1.0));
    }
  }
  return rows;
}

// The running sums of rows of two cells (after their keys), two per row.
std::vector<double> running_pairs(const std::vector<double>& rows) {
  std::vector<double> run(rows.size() / 3 * 2);
  double a = 0, b = 0;
  for (std::size_t i = 0; i < rows.size() / 3; ++i) {
    a += rows[i * 3 + 1];
    b += rows[i * 3 + 2];
    run[i * 2] = a;
    run[i * 2 + 1] = b;
  }
  return run;
}

constexpr std::int32_t kScanRows = 255;

// The limit: the best single Gini cut over running sums made beforehand,
// written out by hand.
std::int32_t hand_best_gini_cut(const std::vector<double>& run) {
  const std::int32_t count = static_cast<std::int32_t>(run.size() / 2);
  const double t0 = run[(count - 1) * 2], t1 = run[(count - 1) * 2 + 1];
  const double u = t0 + t1;
  double best = 0;
  std::int32_t chosen = -1;
  for (std::int32_t k = 0; k < count - 1; ++k) {
    const double l0 = run[k * 2], l1 = run[k * 2 + 1];
    const double r0 = t0 - l0, r1 = t1 - l1;
    const double wl = l0 + l1, wr = u - wl;
    if (wl < 1.0 || wr < 1.0) continue;
    const double v = 1.0 - ((l0 * l0 + l1 * l1) / wl + (r0 * r0 + r1 * r1) / wr) / u;
    if (chosen < 0 || v < best) {
      best = v;
      chosen = k;
    }
  }
  return chosen;
}

void BM_SequentialGini255(benchmark::State& state) {
  const std::vector<double> rows = ordered_rows(kScanRows, 2, 3);
  const std::vector<double> run = running_pairs(rows);
  std::vector<double> running(rows.size());
  std::int32_t cuts[2];
  paired(
      state, 16,
      [&] {
        benchmark::DoNotOptimize(gx::group_ordered_levels(1.0, kScanRows, 2, rows.data(),
                                                          running.data(), cuts, 1, 0.0, 1,
                                                          gx::SCORE_GINI));
        benchmark::ClobberMemory();
      },
      [&] {
        benchmark::DoNotOptimize(hand_best_gini_cut(run));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_SequentialGini255);

// Exhaustive enumeration: rows, most cuts, code, limit.
void exhaustive_shapes(benchmark::internal::Benchmark* b) {
  for (int code : {gx::SCORE_GINI, gx::SCORE_ENTROPY, gx::SCORE_CHI_SQUARE}) {
    b->Args({20, 3, code, 0});
    b->Args({12, 5, code, 0});
  }
  b->Args({20, 3, gx::SCORE_GINI, 1});
  b->Args({12, 5, gx::SCORE_GINI, 1});
}

std::int64_t cut_set_count(std::int32_t rows, std::int32_t most) {
  std::int64_t total = 0, choose = 1;
  for (std::int32_t l = 1; l <= most; ++l) {
    choose = choose * (rows - l) / l;
    total += choose;
  }
  return total;
}

// Steps through every set of 1 .. most cuts of `count` rows in the
// enumeration's order, calling visit(set, l) for each.
template <typename Visit>
void step_cut_sets(std::int32_t count, std::int32_t most, std::int32_t* set, Visit visit) {
  for (std::int32_t l = 1; l <= most; ++l) {
    for (std::int32_t i = 0; i < l; ++i) set[i] = i;
    for (;;) {
      visit(set, l);
      std::int32_t z = 0;
      while (z < l - 1 && set[z] + 1 >= set[z + 1]) ++z;
      if (z == l - 1 && set[z] >= count - 2) break;
      ++set[z];
      for (std::int32_t i = 0; i < z; ++i) set[i] = i;
    }
  }
}

// The bare stepping loop, keeping one number per set so that the steps are
// not dropped.
std::int64_t step_only(std::int32_t count, std::int32_t most, std::int32_t* set) {
  std::int64_t seen = 0;
  step_cut_sets(count, most, set, [&seen](const std::int32_t* s, std::int32_t) { seen += s[0]; });
  return seen;
}

// The stepping loop that also forms every group's cells from the running
// sums (two cells a row) and sums them.
double step_forming_groups(std::int32_t count, std::int32_t most, std::int32_t* set,
                           const std::vector<double>& run) {
  double seen = 0;
  step_cut_sets(count, most, set, [&](const std::int32_t* s, std::int32_t l) {
    for (std::int32_t g = 0; g <= l; ++g) {
      const std::int32_t lo = g == 0 ? -1 : s[g - 1];
      const std::int32_t hi = g == l ? count - 1 : s[g];
      const double n0 = run[hi * 2] - (lo >= 0 ? run[lo * 2] : 0.0);
      const double n1 = run[hi * 2 + 1] - (lo >= 0 ? run[lo * 2 + 1] : 0.0);
      seen += n0 * n1;
    }
  });
  return seen;
}

// The enumeration (rows, most cuts, code) against a loop that only steps
// through the same cut sets (limit 0, the target), or one that also forms
// every group's cells (limit 1, reported).
void BM_Exhaustive(benchmark::State& state) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  const auto most = static_cast<std::int32_t>(state.range(1));
  const auto code = static_cast<std::int32_t>(state.range(2));
  const bool forming = state.range(3) != 0;
  const std::vector<double> rows = ordered_rows(count, 2, 5);
  const std::vector<double> run = running_pairs(rows);
  std::vector<double> running(rows.size());
  std::vector<std::int32_t> cuts(static_cast<std::size_t>(2 * most));
  std::vector<std::int32_t> set(static_cast<std::size_t>(most));
  paired(
      state, 16,
      [&] {
        benchmark::DoNotOptimize(gx::group_ordered_levels(1.0, count, 2, rows.data(),
                                                          running.data(), cuts.data(), most,
                                                          0.0, 0, code));
        benchmark::ClobberMemory();
      },
      [&] {
        if (forming) {
          benchmark::DoNotOptimize(step_forming_groups(count, most, set.data(), run));
        } else {
          benchmark::DoNotOptimize(step_only(count, most, set.data()));
        }
      });
  state.counters["sets"] = static_cast<double>(cut_set_count(count, most));
}
BENCHMARK(BM_Exhaustive)->Apply(exhaustive_shapes);

}  // namespace
