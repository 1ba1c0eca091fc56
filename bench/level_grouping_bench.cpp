// Nominal level grouping against its limits in the same run, each pair
// timed in alternating batches (bench/paired_timing.h) so that the ratio
// holds on a shared, busy machine.
//
// - Exhaustive search, 10 levels into at most 3 groups, 2 cells (13,122
//   labelings), against a bare loop that steps the same Gray sequence and
//   moves the same rows' cells between the same groups without scoring:
//   Gini rate_ratio, target at least 0.4; entropy and chi-square reported.
// - Merging 64 levels into 4 groups, 2 cells, against a loop that
//   evaluates each active pair's kernel once per merge (the pair's Gini, or
//   its chi-square) and merges the smallest pair: Gini and chi-square
//   time_ratio, target at most 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench/paired_timing.h"
#include "data/model.h"
#include "data/score_code.h"
#include "grow/level_grouping.h"
#include "grow/row_kernels.h"

namespace {

using namespace gx;
using gx::bench::paired;

constexpr int kCells = 2;
constexpr std::size_t kWidth = kCells + 1;

// Level rows of small random counts, none empty.
std::vector<double> level_rows(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> count(0, 40);
  std::vector<double> rows;
  for (int r = 0; r < n; ++r) {
    rows.push_back(r);
    for (int k = 0; k < kCells; ++k) rows.push_back(1 + count(rng));
  }
  return rows;
}

// The rows and the caller's buffers of one grouping call.
struct Scratch {
  int n;
  int h;
  std::unique_ptr<ModelContext> model = std::make_unique<ModelContext>();
  std::vector<double> rows;
  std::vector<double> work;
  std::vector<std::uint8_t> map;
  std::vector<std::uint8_t> radix;
  std::vector<std::int32_t> counts;

  Scratch(int levels, int groups, std::uint32_t seed)
      : n(levels),
        h(groups),
        rows(level_rows(levels, seed)),
        work(static_cast<std::size_t>(levels + 1) * kWidth),
        map(2 * static_cast<std::size_t>(levels)),
        radix(static_cast<std::size_t>(levels)),
        counts(static_cast<std::size_t>(groups)) {
    model->params.min_branch_weight = 1.0;
  }

  std::int32_t group(std::uint32_t method, std::int32_t code) {
    const std::int32_t g = group_levels(*model, n, kCells, rows, work, map,
                                        static_cast<std::uint8_t>(h), method, code, radix, counts);
    benchmark::DoNotOptimize(g);
    return g;
  }

  double* row(int r) { return work.data() + static_cast<std::size_t>(r) * kWidth; }
  const double* level(int r) const { return rows.data() + static_cast<std::size_t>(r) * kWidth; }
};

// ---- exhaustive search ----

// The limit: the search's start (group 0 holds every level) and the same
// Gray walk, each step moving the level row's cells from its old group to
// its new one, with no score.
void gray_walk_move_only(Scratch& s) {
  std::fill(s.work.begin(), s.work.end(), 0.0);
  double* first = s.row(0);
  for (int r = 0; r < s.n; ++r) {
    for (int k = 1; k <= kCells; ++k) first[k] += s.level(r)[k];
  }
  first[0] = first[1] + first[2];
  std::fill(s.counts.begin(), s.counts.end(), 0);
  s.counts[0] = s.n;
  std::fill(s.map.begin(), s.map.end(), std::uint8_t{0});
  for (int j = 0; j < s.n; ++j) s.radix[j] = static_cast<std::uint8_t>(std::min(s.h, s.n - j));
  const std::span<std::uint8_t> labels(s.map.data() + s.n, static_cast<std::size_t>(s.n - 1));
  std::uint8_t direction = 0;
  std::uint8_t old_label = 0;
  for (std::int32_t p; (p = next_gray_labeling(labels, s.radix, direction, old_label)) >= 0;) {
    const int q = labels[static_cast<std::size_t>(p)];
    double* from = s.row(old_label);
    double* to = s.row(q);
    move_level_row<false>(RowCells<kCells>(s.level(p) + 1, kCells),
                          MutableRowCells<kCells>(from + 1, kCells), from[0],
                          MutableRowCells<kCells>(to + 1, kCells), to[0]);
    --s.counts[old_label];
    ++s.counts[q];
  }
  benchmark::DoNotOptimize(s.work.data());
  benchmark::DoNotOptimize(s.counts.data());
  benchmark::ClobberMemory();
}

void exhaustive(benchmark::State& state, std::int32_t code) {
  Scratch search(10, 3, 10);
  Scratch walk(10, 3, 10);
  LevelGroupingTrace trace;
  group_levels(*search.model, search.n, kCells, search.rows, search.work, search.map, 3,
               SEARCH_EXHAUSTIVE, code, search.radix, search.counts, &trace);
  paired(
      state, 8, [&] { search.group(SEARCH_EXHAUSTIVE, code); },
      [&] { gray_walk_move_only(walk); });
  state.counters["labelings"] = static_cast<double>(trace.labelings);
}

void BM_ExhaustiveGiniVsGrayWalk(benchmark::State& state) { exhaustive(state, SCORE_GINI); }
void BM_ExhaustiveEntropyVsGrayWalk(benchmark::State& state) { exhaustive(state, SCORE_ENTROPY); }
void BM_ExhaustiveChiSquareVsGrayWalk(benchmark::State& state) {
  exhaustive(state, SCORE_CHI_SQUARE);
}
BENCHMARK(BM_ExhaustiveGiniVsGrayWalk);
BENCHMARK(BM_ExhaustiveEntropyVsGrayWalk);
BENCHMARK(BM_ExhaustiveChiSquareVsGrayWalk);

// ---- merging ----

// The limit: the same merges down to h groups over the same active pairs,
// each pair's kernel evaluated once per merge, the smallest pair merged.
template <std::int32_t Code>
void merge_pair_kernel_only(Scratch& s) {
  for (int i = 0; i < s.n; ++i) {
    double* row = s.row(i);
    row[0] = -1.0;
    std::copy_n(s.level(i) + 1, kCells, row + 1);
  }
  for (int count = s.n; count > s.h; --count) {
    int best_i = -1;
    int best_j = -1;
    double best = 0.0;
    for (int i = 0; i < s.n; ++i) {
      const double* row_i = s.row(i);
      if (row_i[0] != -1.0) continue;
      const RowCells<kCells> cells_i(row_i + 1, kCells);
      for (int j = i + 1; j < s.n; ++j) {
        const double* row_j = s.row(j);
        if (row_j[0] != -1.0) continue;
        double v;
        if constexpr (Code == SCORE_GINI) {
          v = row_gini(cells_i, row_j + 1, nullptr, -1.0);
        } else {
          v = two_row_chisq(cells_i, RowCells<kCells>(row_j + 1, kCells));
        }
        if (best_i < 0 || v < best) {
          best = v;
          best_i = i;
          best_j = j;
        }
      }
    }
    double* into = s.row(best_i);
    double* from = s.row(best_j);
    for (int k = 1; k <= kCells; ++k) into[k] += from[k];
    from[0] = best_i;
  }
  benchmark::DoNotOptimize(s.work.data());
  benchmark::ClobberMemory();
}

template <std::int32_t Code>
void merging(benchmark::State& state) {
  Scratch grouped(64, 4, 64);
  Scratch pairs(64, 4, 64);
  std::int32_t groups = 0;
  paired(
      state, 8, [&] { groups = grouped.group(SEARCH_MERGING, Code); },
      [&] { merge_pair_kernel_only<Code>(pairs); });
  state.counters["groups"] = groups;
}

void BM_MergeGiniVsPairKernels(benchmark::State& state) { merging<SCORE_GINI>(state); }
void BM_MergeChiSquareVsPairKernels(benchmark::State& state) {
  merging<SCORE_CHI_SQUARE>(state);
}
BENCHMARK(BM_MergeGiniVsPairKernels);
BENCHMARK(BM_MergeChiSquareVsPairKernels);

}  // namespace
