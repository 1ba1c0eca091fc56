// The tables that walk trees, written into a writer that discards.
//
// Long node table of a 5-level class tree with validation sums at 10^3 and
// 10^5 nodes, in alternating batches: `per_node_ratio` is the cost per node
// of the large tree over that of the small one. Target: at most 1.5 (no
// step grows faster than the tree).
//
// Path table in mode 1 on balanced trees of depth 10 and 14: `per_row_ratio`
// is the cost per row written of the deeper tree over the shallower one.
// Target: near 1 (the cost follows the rows).
//
// The sort of the importance table over 10^4 inputs: merge_sort_stable with
// compare_importance_rows against std::stable_sort with the same order on
// the same rows. Target: time_ratio within 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/paired_timing.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/sort.h"
#include "host/host.h"
#include "platform/nls.h"
#include "platform/variable_node.h"
#include "tables/table_context.h"
#include "tables/tree_tables.h"
#include "tree/store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t g_rows = 0;

GxStatus take_define(std::int32_t, const gx::VariableNode* const*, const std::int32_t*,
                     std::int32_t, void*, const KvpPair*, std::int32_t) {
  return GX_OK;
}
GxStatus take_write(const void* rows, const std::int32_t*, std::int32_t, std::int32_t count,
                    std::int32_t, void*) {
  benchmark::DoNotOptimize(rows);
  g_rows += count;
  return GX_OK;
}
GxStatus take_close(std::int32_t, void*) { return GX_OK; }

// A class target of 5 levels and one interval input; trees split breadth
// first until they have the nodes asked for, with counts at every level.
class Model {
 public:
  Model() {
    gx::set_kernel(host::services());
    for (std::int32_t k = 0; k < 5; ++k) texts_.push_back("level" + std::to_string(k));
    for (const std::string& t : texts_) entries_.push_back({t.c_str()});
    record_ = {5, 6, nullptr, entries_.data()};
    target_.level_kind = gx::LEVEL_KIND_CLASS;
    target_.name = target_name_.data();
    target_.name_length = static_cast<std::int64_t>(target_name_.size());
    target_.level_record = &record_;
    target_.formatted_width = 6;
    input_.level_kind = gx::LEVEL_KIND_INTERVAL;
    input_.data_type = 1;
    input_.name = input_name_.data();
    input_.name_length = static_cast<std::int64_t>(input_name_.size());
    inputs_[0] = &input_;
    sink_.define = take_define;
    sink_.write = take_write;
    sink_.close = take_close;
    criteria_.assign(gx::kCriterionTextUnits, u' ');
    context_.transcoder = host::services()->host_environment->default_transcoder;
    context_.criterion_texts = criteria_.data();
    context_.criterion_width = gx::kCriterionWidth;
    context_.first_level_kept = 1;
    context_.sort_levels = 1;
    context_.value_decimals = 4;
    context_.condition_decimals = 2;
    context_.path_mode = 1;
  }
  ~Model() {
    for (gx::TreeNode*& t : trees_) gx::free_tree(&t);
  }

  // Splits leaves breadth first (two children each) until `nodes` nodes.
  gx::TreeNode* tree(std::int64_t nodes) {
    gx::TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 5, 0, 0);
    trees_.push_back(root);
    std::vector<gx::TreeNode*> queue = {root};
    std::int64_t count = 1;
    double cut = 0.0;
    for (std::size_t i = 0; count + 2 <= nodes; ++i) {
      const double cuts[] = {cut += 1.0};
      gx::TreeNode* split = gx::split_leaf_interval(queue[i], {}, 0, 0, cuts);
      if (i == 0) root = split;
      queue[i] = split;
      queue.push_back(split->children[0]);
      queue.push_back(split->children[1]);
      count += 2;
    }
    counts(root);
    return root;
  }

  GxStatus write(gx::TreeNode* tree, std::int32_t table_id) {
    gx::TreeNode* trees[] = {tree};
    return gx::write_output_table(trees, nullptr, 1, nullptr, 0, inputs_, 1, &target_, table_id,
                                  &sink_, &context_);
  }

 private:
  // Leaf counts from a fixed generator; a split node's rows are its
  // children's totals.
  std::vector<double> counts(gx::TreeNode* node) {
    if (node->is_leaf != 0) {
      std::vector<double> c(5);
      for (double& v : c) v = static_cast<double>(random_() % 20);
      return c;
    }
    std::vector<double> rows;
    for (std::int32_t i = 0; i < node->child_count; ++i) {
      const std::vector<double> child = counts(node->children[i]);
      std::vector<double> total(5, 0.0);
      for (std::size_t j = 0; j < child.size(); ++j) total[j % 5] += child[j];
      rows.insert(rows.end(), total.begin(), total.end());
    }
    arrays_.push_back(rows);
    double* train = arrays_.back().data();
    arrays_.push_back(rows);
    double* valid = arrays_.back().data();
    node->train_sums = train;
    node->valid_sums = valid;
    for (std::int32_t i = 0; i < node->child_count; ++i) {
      gx::TreeNode* child = node->children[i];
      if (child->is_leaf == 0) continue;
      child->train_sums = train + 5 * i;
      child->valid_sums = valid + 5 * i;
      child->predicted_level = static_cast<std::int32_t>(
          std::max_element(child->train_sums, child->train_sums + 5) - child->train_sums);
    }
    return rows;
  }

  std::vector<std::string> texts_;
  std::vector<gx::LevelEntry> entries_;
  gx::LevelRecord record_{};
  std::u16string target_name_ = u"Response";
  std::u16string input_name_ = u"Age";
  gx::VariableNode target_{};
  gx::VariableNode input_{};
  gx::VariableNode* inputs_[1] = {};
  ResultSink sink_{};
  std::vector<char16_t> criteria_;
  gx::TableContext context_{};
  std::vector<gx::TreeNode*> trees_;
  std::vector<std::vector<double>> arrays_;
  std::mt19937 random_{20251215};
};

// Times `large` once and `small` `repeat` times, alternately; keeps the
// fastest of each.
template <typename Large, typename Small>
std::pair<double, double> alternate(benchmark::State& state, std::int32_t repeat, Large large,
                                    Small small) {
  double best_large = std::numeric_limits<double>::infinity();
  double best_small = best_large;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    large();
    const auto t1 = Clock::now();
    for (std::int32_t i = 0; i < repeat; ++i) small();
    const auto t2 = Clock::now();
    best_large = std::min(best_large, std::chrono::duration<double, std::nano>(t1 - t0).count());
    best_small = std::min(best_small,
                          std::chrono::duration<double, std::nano>(t2 - t1).count() / repeat);
  }
  return {best_large, best_small};
}

void BM_LongNodeTable(benchmark::State& state) {
  Model model;
  gx::TreeNode* large = model.tree(100001);
  gx::TreeNode* small = model.tree(1001);
  const auto [l, s] = alternate(
      state, 100, [&] { benchmark::DoNotOptimize(model.write(large, TABLE_NODES_LONG)); },
      [&] { benchmark::DoNotOptimize(model.write(small, TABLE_NODES_LONG)); });
  state.counters["large_ns_per_node"] = l / 100001.0;
  state.counters["small_ns_per_node"] = s / 1001.0;
  state.counters["per_node_ratio"] = (l / 100001.0) / (s / 1001.0);
}
BENCHMARK(BM_LongNodeTable)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PathTableModeOne(benchmark::State& state) {
  Model model;
  gx::TreeNode* deep = model.tree((1 << 15) - 1);   // depth 14
  gx::TreeNode* shallow = model.tree((1 << 11) - 1);  // depth 10
  g_rows = 0;
  model.write(deep, TABLE_PATHS);
  const double deep_rows = static_cast<double>(g_rows);
  g_rows = 0;
  model.write(shallow, TABLE_PATHS);
  const double shallow_rows = static_cast<double>(g_rows);
  const auto [d, s] = alternate(
      state, 16, [&] { benchmark::DoNotOptimize(model.write(deep, TABLE_PATHS)); },
      [&] { benchmark::DoNotOptimize(model.write(shallow, TABLE_PATHS)); });
  state.counters["deep_rows"] = deep_rows;
  state.counters["deep_ns_per_row"] = d / deep_rows;
  state.counters["shallow_ns_per_row"] = s / shallow_rows;
  state.counters["per_row_ratio"] = (d / deep_rows) / (s / shallow_rows);
}
BENCHMARK(BM_PathTableModeOne)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- the importance order ----

std::vector<gx::ImportanceRow> importance_rows(std::vector<std::u16string>& names) {
  std::mt19937 random(7);
  std::vector<gx::ImportanceRow> rows(10000);
  names.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    names[i] = u"input" + std::u16string(1, static_cast<char16_t>(u'a' + random() % 26)) +
               std::u16string(1, static_cast<char16_t>(u'a' + random() % 26));
    // Few distinct values, so that names and ties decide often.
    rows[i] = {0, static_cast<std::int32_t>(i), 0.0, static_cast<double>(random() % 50),
               static_cast<double>(random() % 5), names[i].data(),
               static_cast<std::int32_t>(names[i].size())};
  }
  return rows;
}

void BM_ImportanceSort(benchmark::State& state) {
  std::vector<std::u16string> names;
  const std::vector<gx::ImportanceRow> input = importance_rows(names);
  std::vector<gx::ImportanceRow> a(input.size());
  std::vector<gx::ImportanceRow> scratch(input.size());
  std::vector<gx::ImportanceRow> b(input.size());
  const auto compare = [](const void* x, const void* y, void*) {
    return gx::compare_importance_rows(*static_cast<const gx::ImportanceRow*>(x),
                                       *static_cast<const gx::ImportanceRow*>(y));
  };
  gx::bench::paired(
      state, 20,
      [&] {
        std::copy(input.begin(), input.end(), a.begin());
        void* order = a.data();
        void* other = scratch.data();
        gx::merge_sort_stable(&order, &other, static_cast<std::int32_t>(a.size()),
                              sizeof(gx::ImportanceRow), compare, nullptr);
        benchmark::DoNotOptimize(order);
      },
      [&] {
        std::copy(input.begin(), input.end(), b.begin());
        std::stable_sort(b.begin(), b.end(), [](const gx::ImportanceRow& x, const gx::ImportanceRow& y) {
          return gx::compare_importance_rows(x, y) < 0;
        });
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_ImportanceSort)->Iterations(10);

}  // namespace
