// Nominal level grouping against its limits, in the same run.
//
// Exhaustive search, 10 levels into at most 3 groups, 2 cells (13,122
// labelings): the Gini search at least 0.4 x the rate of a bare loop that
// steps the same Gray sequence and moves the same rows' cells without
// scoring (BM_GrayWalkMoveOnly); entropy and chi-square reported beside it.
//
// Merging 64 levels into 4 groups, 2 cells, Gini and chi-square: at most
// 2 x the time of a loop that evaluates each active pair's kernel once per
// merge and merges the best pair (BM_MergePairKernelOnly).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "data/model.h"
#include "grow/level_grouping.h"
#include "grow/row_kernels.h"

namespace {

using namespace gx;

constexpr int kCells = 2;
constexpr std::size_t kWidth = kCells + 1;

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

struct Scratch {
  std::unique_ptr<ModelContext> model = std::make_unique<ModelContext>();
  std::vector<double> rows;
  std::vector<double> work;
  std::vector<std::uint8_t> map;
  std::vector<std::uint8_t> radix;
  std::vector<std::int32_t> counts;

  Scratch(int n, int h, std::uint32_t seed)
      : rows(level_rows(n, seed)),
        work(static_cast<std::size_t>(n + 1) * kWidth),
        map(2 * static_cast<std::size_t>(n)),
        radix(static_cast<std::size_t>(n)),
        counts(static_cast<std::size_t>(h)) {
    model->params.min_branch_weight = 1.0;
  }

  std::int32_t group(int n, int h, std::uint32_t method, std::int32_t code,
                     LevelGroupingTrace* trace = nullptr) {
    return group_levels(*model, n, kCells, rows, work, map, static_cast<std::uint8_t>(h), method,
                        code, radix, counts, trace);
  }
};

// ---- exhaustive search ----

constexpr int kSearchLevels = 10;
constexpr int kSearchGroups = 3;

void search(benchmark::State& state, std::int32_t code) {
  Scratch s(kSearchLevels, kSearchGroups, 10);
  LevelGroupingTrace trace;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        s.group(kSearchLevels, kSearchGroups, SEARCH_EXHAUSTIVE, code, &trace));
  }
  state.SetItemsProcessed(state.iterations() * trace.labelings);
  state.counters["labelings"] = static_cast<double>(trace.labelings);
}

void BM_ExhaustiveGini(benchmark::State& state) { search(state, SCORE_GINI); }
void BM_ExhaustiveEntropy(benchmark::State& state) { search(state, SCORE_ENTROPY); }
void BM_ExhaustiveChiSquare(benchmark::State& state) { search(state, SCORE_CHI_SQUARE); }
BENCHMARK(BM_ExhaustiveGini);
BENCHMARK(BM_ExhaustiveEntropy);
BENCHMARK(BM_ExhaustiveChiSquare);

// The limit: the same Gray walk over the same radix, each step moving the
// level row's cells between the same two group rows, with no score.
void BM_GrayWalkMoveOnly(benchmark::State& state) {
  Scratch s(kSearchLevels, kSearchGroups, 10);
  const int n = kSearchLevels;
  const int h = kSearchGroups;
  std::int64_t labelings = 0;
  for (auto _ : state) {
    std::fill(s.work.begin(), s.work.end(), 0.0);
    double* first = s.work.data();
    for (int r = 0; r < n; ++r) {
      for (int k = 1; k <= kCells; ++k) first[k] += s.rows[r * kWidth + k];
    }
    first[0] = first[1] + first[2];
    std::fill(s.counts.begin(), s.counts.end(), 0);
    s.counts[0] = n;
    std::fill(s.map.begin(), s.map.end(), std::uint8_t{0});
    for (int j = 0; j < n; ++j) s.radix[j] = static_cast<std::uint8_t>(std::min(h, n - j));
    const std::span<std::uint8_t> labels(s.map.data() + n, static_cast<std::size_t>(n - 1));
    std::uint8_t direction = 0;
    std::uint8_t old_label = 0;
    labelings = 1;
    for (std::int32_t p; (p = next_gray_labeling(labels, s.radix, direction, old_label)) >= 0;) {
      ++labelings;
      const int q = labels[static_cast<std::size_t>(p)];
      double* from = s.work.data() + old_label * kWidth;
      double* to = s.work.data() + q * kWidth;
      move_level_row<false>(RowCells<kCells>(s.rows.data() + p * kWidth + 1, kCells),
                            MutableRowCells<kCells>(from + 1, kCells), from[0],
                            MutableRowCells<kCells>(to + 1, kCells), to[0]);
      --s.counts[old_label];
      ++s.counts[q];
    }
    benchmark::DoNotOptimize(s.work.data());
    benchmark::DoNotOptimize(s.counts.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * labelings);
  state.counters["labelings"] = static_cast<double>(labelings);
}
BENCHMARK(BM_GrayWalkMoveOnly);

// ---- merging ----

constexpr int kMergeLevels = 64;
constexpr int kMergeGroups = 4;

void merge(benchmark::State& state, std::int32_t code) {
  Scratch s(kMergeLevels, kMergeGroups, 64);
  std::int32_t result = 0;
  for (auto _ : state) {
    result = s.group(kMergeLevels, kMergeGroups, SEARCH_MERGING, code);
    benchmark::DoNotOptimize(result);
  }
  state.counters["groups"] = result;
}

void BM_MergeGini(benchmark::State& state) { merge(state, SCORE_GINI); }
void BM_MergeChiSquare(benchmark::State& state) { merge(state, SCORE_CHI_SQUARE); }
BENCHMARK(BM_MergeGini);
BENCHMARK(BM_MergeChiSquare);

// The limit: the same 60 merges over the same active pairs, each pair's
// kernel evaluated once per merge (Gini of the pair added together, or the
// pair's chi-square), the smallest pair merged.
template <std::int32_t Code>
void merge_pair_kernel_only(benchmark::State& state) {
  Scratch s(kMergeLevels, kMergeGroups, 64);
  const int n = kMergeLevels;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      double* row = s.work.data() + i * kWidth;
      row[0] = -1.0;
      std::copy_n(s.rows.data() + i * kWidth + 1, kCells, row + 1);
    }
    for (int count = n; count > kMergeGroups; --count) {
      int best_i = -1;
      int best_j = -1;
      double best = 0.0;
      for (int i = 0; i < n; ++i) {
        const double* row_i = s.work.data() + i * kWidth;
        if (row_i[0] != -1.0) continue;
        const RowCells<kCells> cells_i(row_i + 1, kCells);
        for (int j = i + 1; j < n; ++j) {
          const double* row_j = s.work.data() + j * kWidth;
          if (row_j[0] != -1.0) continue;
          const RowCells<kCells> cells_j(row_j + 1, kCells);
          double v;
          if constexpr (Code == SCORE_GINI) {
            v = row_gini(cells_i, row_j + 1, nullptr, -1.0);
          } else {
            v = two_row_chisq(cells_i, cells_j);
          }
          if (best_i < 0 || v < best) {
            best = v;
            best_i = i;
            best_j = j;
          }
        }
      }
      double* into = s.work.data() + best_i * kWidth;
      double* from = s.work.data() + best_j * kWidth;
      for (int k = 1; k <= kCells; ++k) into[k] += from[k];
      from[0] = best_i;
    }
    benchmark::DoNotOptimize(s.work.data());
    benchmark::ClobberMemory();
  }
}

void BM_MergePairKernelOnlyGini(benchmark::State& state) {
  merge_pair_kernel_only<SCORE_GINI>(state);
}
void BM_MergePairKernelOnlyChiSquare(benchmark::State& state) {
  merge_pair_kernel_only<SCORE_CHI_SQUARE>(state);
}
BENCHMARK(BM_MergePairKernelOnlyGini);
BENCHMARK(BM_MergePairKernelOnlyChiSquare);

}  // namespace
