// The split search of one growth pass against its limit in the same run,
// timed in alternating batches (bench/paired_timing.h) so that the ratio
// holds on a shared, busy machine.
//
// - One pass over 28 interval inputs x 255 bins x 2 children, 2 branches:
//   a class target of 2 levels under Gini and an interval target under
//   Variance, against a hand-written best-single-cut scan over the same
//   node tables (running sums, one score per cut, the worth of the best).
//   Target: rate_ratio at least 0.5.
// - One item of a 40-level nominal input, max_branches 5, both cost limits
//   at 10^6, for each criterion: the time of the item (the slowest is the
//   one to report).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bench/paired_timing.h"
#include "data/model.h"
#include "data/row_block.h"
#include "data/score_code.h"
#include "frame/engine_instance.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "grow/ordered_search.h"
#include "grow/split_search.h"
#include "host/host.h"
#include "tests/grow/search_buffers.h"
#include "tree/store.h"

namespace {

using namespace gx;
using gx::bench::paired;
using search_test::SearchResults;
using search_test::SearchScratch;

// One tree slot over `inputs` inputs of one kind, its node split in
// `children`, node tables of random counts.
class PassModel {
 public:
  PassModel(std::int32_t inputs, bool interval_inputs, std::int32_t levels, std::int32_t children,
            std::int32_t target_levels, std::uint32_t criterion, std::int32_t max_branches)
      : storage_(static_cast<std::size_t>(inputs), interval_inputs ? STORAGE_DOUBLE : STORAGE_BYTE),
        levels_(static_cast<std::size_t>(inputs), interval_inputs ? -1 : levels),
        stats_(4 * static_cast<std::size_t>(inputs), 0.0),
        zeros_(static_cast<std::size_t>(inputs), 0),
        criterion_{criterion} {
    set_kernel(host::services());
    for (std::int32_t i = 0; i < inputs; ++i) stats_[4 * static_cast<std::size_t>(i) + 1] = 1.0;
    instance_.params.grid_rank = -1;
    ModelParams& p = model_.params;
    p.max_depth = -1;
    p.max_branches = max_branches;
    p.bins = interval_inputs ? levels : 2;
    p.input_count = inputs;
    p.missing_policy = 2;
    p.min_branch_weight = 1.0;
    p.exhaustive_limit = 1000000;
    p.merge_limit = 1000000;
    p.search_method = 3;
    p.score_code = 7;
    p.sir_weight = 0.5;
    p.missing_criterion = 5;
    model_.instance = &instance_;
    model_.tree_count = 1;
    model_.tree_criterion = criterion_;
    model_.target_level_count = target_levels;
    model_.cells_per_entry = target_levels < 0 ? 4 : target_levels;
    model_.input_levels = levels_.data();
    model_.input_stats = stats_.data();
    model_.input_storage = storage_.data();
    model_.input_unusable = zeros_.data();
    model_.input_has_missing = zeros_.data();
    L_ = levels;
    o_ = children;
    positions_ = inputs;
    ranges_[0] = 0;
    ranges_[1] = inputs;
    model_.search_ranges = ranges_;
    root_ = create_tree(target_levels < 0 ? TARGET_KIND_INTERVAL : TARGET_KIND_CLASS, -1,
                        model_.cells_per_entry, 0, 0);
    node_ = children > 1 ? split_leaf(root_, static_cast<std::uint8_t>(children), {}) : root_;
    // The node splits an input that none of the searched ones is.
    node_->split_input = inputs;
    child_counts_[0] = static_cast<std::uint8_t>(children);
    nodes_[0] = node_;

    const std::int64_t C = model_.cells_per_entry;
    table_.assign(static_cast<std::size_t>(positions_ * L_ * o_ * C), 0.0);
    std::mt19937 gen(5);
    for (std::int64_t e = 0; e < positions_ * o_ * L_; ++e) {
      if (target_levels < 0) {
        const double w = static_cast<double>(1 + gen() % 9);
        const double y = static_cast<double>(gen() % 100) / 10.0;
        double* cell = &table_[static_cast<std::size_t>(e * 4)];
        cell[0] = w;
        cell[1] = w * y;
        cell[2] = w * y * y;
        cell[3] = 1.0;
      } else {
        for (std::int64_t k = 0; k < C; ++k) {
          table_[static_cast<std::size_t>(k * positions_ * L_ * o_ + e)] = static_cast<double>(gen() % 30);
        }
      }
    }
    tables_[0] = table_.data();
    worker_.index = 0;
    worker_.instance = &instance_;
    worker_.node_tables = tables_;
    instance_.worker_count = 1;
    instance_.workers = &worker_;
    results_.size_for(model_, positions_);
    scratch_.size_for(model_, false);
  }
  ~PassModel() { free_tree(&root_); }
  PassModel(const PassModel&) = delete;
  PassModel& operator=(const PassModel&) = delete;

  void search() {
    scratch_.search(&worker_, &model_, child_counts_, nodes_, done_);
    benchmark::DoNotOptimize(results_.best(0).data());
  }

  // The ordered search alone over every item's rows, built once: the part
  // of the search that the search driver does not own.
  void kernel_only() {
    if (kernel_rows_.empty()) build_kernel_rows();
    const std::int64_t C = model_.cells_per_entry;
    const std::int32_t n = static_cast<std::int32_t>(L_ - 1);
    std::int32_t cuts[4];
    std::int32_t sink = 0;
    for (std::int64_t item = 0; item < positions_ * o_; ++item) {
      sink += group_ordered_levels(1.0, n, static_cast<std::int32_t>(C),
                                   kernel_rows_.data() + item * n * (C + 1), running_.data(), cuts,
                                   1, 0.0, 0, model_.target_level_count < 0 ? SCORE_SSE : SCORE_GINI);
    }
    benchmark::DoNotOptimize(sink);
  }

  // The limit: for every (input, child) the best single cut of the bins by
  // running sums, and its worth.
  void scan() {
    double sink = 0.0;
    const std::int64_t bins = L_ - 1;
    for (std::int64_t p = 0; p < positions_; ++p) {
      for (std::int64_t c = 0; c < o_; ++c) {
        const std::int64_t base = p * o_ * L_ + c * L_;
        sink += model_.target_level_count < 0 ? scan_variance(base, bins) : scan_gini(base, bins);
      }
    }
    benchmark::DoNotOptimize(sink);
  }

 private:
  double scan_gini(std::int64_t base, std::int64_t bins) const {
    const std::int64_t plane = positions_ * L_ * o_;
    const double* a = table_.data() + base;
    const double* b = a + plane;
    double n0 = 0.0, n1 = 0.0;
    for (std::int64_t l = 0; l < bins; ++l) {
      n0 += a[l];
      n1 += b[l];
    }
    double l0 = 0.0, l1 = 0.0, best = -std::numeric_limits<double>::infinity();
    for (std::int64_t l = 0; l + 1 < bins; ++l) {
      l0 += a[l];
      l1 += b[l];
      const double r0 = n0 - l0, r1 = n1 - l1;
      const double wl = l0 + l1, wr = r0 + r1;
      if (!(wl >= 1.0 && wr >= 1.0)) continue;
      best = std::max(best, (l0 * l0 + l1 * l1) / wl + (r0 * r0 + r1 * r1) / wr);
    }
    const double W = n0 + n1;
    return (best - (n0 * n0 + n1 * n1) / W) / W;
  }

  double scan_variance(std::int64_t base, std::int64_t bins) const {
    const double* m = table_.data() + base * 4;
    double w = 0.0, s = 0.0, q = 0.0;
    for (std::int64_t l = 0; l < bins; ++l) {
      w += m[4 * l];
      s += m[4 * l + 1];
      q += m[4 * l + 2];
    }
    double lw = 0.0, ls = 0.0, lq = 0.0, best = std::numeric_limits<double>::infinity();
    for (std::int64_t l = 0; l + 1 < bins; ++l) {
      lw += m[4 * l];
      ls += m[4 * l + 1];
      lq += m[4 * l + 2];
      const double rw = w - lw, rs = s - ls, rq = q - lq;
      if (!(lw >= 1.0 && rw >= 1.0)) continue;
      best = std::min(best, (lq - ls * ls / lw) + (rq - rs * rs / rw));
    }
    return (q - s * s / w - best) / w;
  }

  void build_kernel_rows() {
    const std::int64_t C = model_.cells_per_entry;
    const std::int64_t n = L_ - 1;
    const std::int64_t plane = positions_ * L_ * o_;
    kernel_rows_.assign(static_cast<std::size_t>(positions_ * o_ * n * (C + 1)), 0.0);
    running_.assign(static_cast<std::size_t>(n * (C + 1)), 0.0);
    for (std::int64_t item = 0; item < positions_ * o_; ++item) {
      for (std::int64_t l = 0; l < n; ++l) {
        double* row = kernel_rows_.data() + (item * n + l) * (C + 1);
        row[0] = static_cast<double>(l);
        for (std::int64_t k = 0; k < C; ++k) {
          row[1 + k] = model_.target_level_count < 0
                           ? table_[static_cast<std::size_t>((item * L_ + l) * 4 + k)]
                           : table_[static_cast<std::size_t>(k * plane + item * L_ + l)];
        }
      }
    }
  }

  EngineInstance instance_{};
  std::vector<double> kernel_rows_;
  std::vector<double> running_;
  ModelContext model_{};
  WorkerRecord worker_{};
  std::vector<std::uint32_t> storage_;
  std::vector<std::int32_t> levels_;
  std::vector<double> stats_;
  std::vector<std::uint8_t> zeros_;
  std::uint32_t criterion_[1];
  std::int32_t ranges_[2] = {0, 0};
  std::int64_t L_ = 0, o_ = 0, positions_ = 0;
  TreeNode* root_ = nullptr;
  TreeNode* node_ = nullptr;
  std::uint8_t child_counts_[1] = {1};
  TreeNode* nodes_[1] = {nullptr};
  std::int32_t done_[1] = {0};
  std::vector<double> table_;
  double* tables_[1] = {nullptr};
  SearchResults results_;
  SearchScratch scratch_;
};

void BM_PassGiniVsBestCutScan(benchmark::State& state) {
  PassModel m(28, true, 255, 2, 2, CRITERION_GINI, 2);
  paired(state, 4, [&] { m.search(); }, [&] { m.scan(); });
}
BENCHMARK(BM_PassGiniVsBestCutScan)->Iterations(1000);

void BM_PassVarianceVsBestCutScan(benchmark::State& state) {
  PassModel m(28, true, 255, 2, -1, CRITERION_VARIANCE, 2);
  paired(state, 4, [&] { m.search(); }, [&] { m.scan(); });
}
BENCHMARK(BM_PassVarianceVsBestCutScan)->Iterations(1000);

// What the ordered search alone costs against the same limit.
void BM_OrderedSearchAloneGiniVsBestCutScan(benchmark::State& state) {
  PassModel m(28, true, 255, 2, 2, CRITERION_GINI, 2);
  paired(state, 4, [&] { m.kernel_only(); }, [&] { m.scan(); });
}
BENCHMARK(BM_OrderedSearchAloneGiniVsBestCutScan)->Iterations(1000);

void BM_OrderedSearchAloneVarianceVsBestCutScan(benchmark::State& state) {
  PassModel m(28, true, 255, 2, -1, CRITERION_VARIANCE, 2);
  paired(state, 4, [&] { m.kernel_only(); }, [&] { m.scan(); });
}
BENCHMARK(BM_OrderedSearchAloneVarianceVsBestCutScan)->Iterations(1000);

// One item: a 40-level nominal input (41 level rows), one child, five
// branches, both limits at 10^6.
void BM_NominalItem(benchmark::State& state) {
  const auto criterion = static_cast<std::uint32_t>(state.range(0));
  const bool interval = criterion == CRITERION_VARIANCE || criterion == CRITERION_F_TEST;
  PassModel m(1, false, 41, 1, interval ? -1 : 2, criterion, 5);
  for (auto _ : state) m.search();
}
BENCHMARK(BM_NominalItem)
    ->ArgName("criterion")
    ->Arg(CRITERION_ENTROPY)
    ->Arg(CRITERION_GINI)
    ->Arg(CRITERION_FAST_CHAID)
    ->Arg(CRITERION_IGR)
    ->Arg(CRITERION_SIR)
    ->Arg(CRITERION_CHI_SQUARE)
    ->Arg(CRITERION_CHAID)
    ->Arg(CRITERION_VARIANCE)
    ->Arg(CRITERION_F_TEST)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
