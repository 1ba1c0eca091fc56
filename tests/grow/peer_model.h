// A local instance over a peer fixture's data set (a CSV of integers:
// inputs, then the target y and the weight w), grown into one tree on the
// instance's workers, and the rows routed down the grown tree with the tree
// store's lookups.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/score_code.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "grow/grow_pass.h"
#include "grow/sequence_layout.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "tests/grow/peer_fixture.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace grow_peer {

using Cell = host::MemorySource::Cell;

// A data set: integer inputs, target and weight, row by row.
struct DataSet {
  std::vector<std::string> inputs;
  std::vector<std::vector<std::int64_t>> x;  // row, input
  std::vector<std::int64_t> y;
  std::vector<std::int64_t> w;
};

// Reads a CSV of integers whose last two columns are y and w; fails the
// test (and returns an empty set) when it cannot.
inline DataSet read_data_set(const std::string& name) {
  DataSet d;
  std::ifstream in(data_path(name));
  std::string line;
  if (!in || !std::getline(in, line)) {
    ADD_FAILURE() << "cannot read data set " << data_path(name);
    return {};
  }
  std::vector<std::string> head;
  for (std::istringstream s(line); std::getline(s, line, ',');) head.push_back(line);
  if (head.size() < 3 || head[head.size() - 2] != "y" || head.back() != "w") {
    ADD_FAILURE() << name << ": the header must end with y,w";
    return {};
  }
  d.inputs.assign(head.begin(), head.end() - 2);
  for (std::int64_t number = 2; std::getline(in, line); ++number) {
    std::vector<std::int64_t> v;
    std::istringstream s(line);
    for (std::string cell; std::getline(s, cell, ',');) {
      char* end = nullptr;
      v.push_back(std::strtoll(cell.c_str(), &end, 10));
      if (cell.empty() || *end != '\0') {
        ADD_FAILURE() << name << ":" << number << ": not an integer: '" << cell << "'";
        return {};
      }
    }
    if (v.size() != head.size() || v.back() < 1) {
      ADD_FAILURE() << name << ":" << number << ": malformed row";
      return {};
    }
    d.w.push_back(v.back());
    d.y.push_back(v[v.size() - 2]);
    v.resize(d.inputs.size());
    d.x.push_back(std::move(v));
  }
  if (d.x.empty()) ADD_FAILURE() << name << ": no rows";
  return d;
}

// How the tree is grown.
struct TreeCase {
  std::int32_t workers = 1;
  std::int32_t target_levels = 2;  // 0: an interval target
  bool weighted = false;           // w through the frequency variable
  std::int32_t criterion = 2;      // one criterion bit
  std::int32_t max_depth = 3;
  double min_branch_weight = 1.0;
  // Interval inputs: values 0 .. top, one bin each.
  std::int64_t top = 0;
  // Nominal inputs instead: levels 0 .. levels[j] - 1 of input j.
  bool nominal = false;
  std::vector<std::int32_t> levels;
  double min_level_count = 0.0;
  std::int32_t max_surrogates = 0;
};

inline TreeCase tree_case(std::int32_t workers, std::int32_t target_levels, std::int32_t criterion,
                          std::int32_t max_depth, double min_branch_weight) {
  return TreeCase{.workers = workers, .target_levels = target_levels, .criterion = criterion,
                  .max_depth = max_depth, .min_branch_weight = min_branch_weight};
}

// The growth history's Change column: the worth of the split each pass made.
inline constexpr std::uint64_t kChangeMetric = 1u << 11;

class PeerModel {
 public:
  PeerModel() {
    host::reset_faults();
    host::option_set_int("host.cpucount", 8);
  }
  ~PeerModel() {
    engine_.close();
    engine_.stop();
  }

  // Prepare inputs, create model and growth; the model, or null with a
  // test failure.
  gx::ModelContext* grow(const TreeCase& c, const DataSet& d) {
    std::vector<test_support::Column> columns = {{"y", c.target_levels > 0 ? 1u : 0u, false}};
    for (const std::string& name : d.inputs) columns.push_back({name, c.nominal ? 1u : 0u, false});
    columns.push_back({"w", 0u, false});
    InstanceParams params = test_support::MemoryEngine::local_params(c.workers);
    params.interval_target = c.target_levels > 0 ? 0 : 1;
    if (c.weighted) params.frequency_index = static_cast<std::int32_t>(columns.size()) - 1;
    if (!engine_.open(columns, params)) {
      ADD_FAILURE() << "open instance";
      return nullptr;
    }
    host::MemorySource& mem = *engine_.source;
    if (c.target_levels > 0) {
      mem.set_class_levels(node("y"), level_names("t", c.target_levels));
    } else {
      mem.set_interval_stats(node("y"), min_of(d.y), max_of(d.y), 0.0, 1.0);
    }
    if (c.nominal && c.levels.size() != d.inputs.size()) {
      ADD_FAILURE() << "level counts of " << c.levels.size() << " inputs for " << d.inputs.size();
      return nullptr;
    }
    for (std::size_t j = 0; j < d.inputs.size(); ++j) {
      const std::string& name = d.inputs[j];
      if (c.nominal) {
        mem.set_class_levels(node(name), level_names(name + "_", c.levels[j]));
      } else {
        mem.set_interval_stats(node(name), 0.0, static_cast<double>(c.top), 0.0, 1.0);
      }
    }
    mem.set_interval_stats(node("w"), 1.0, 3.0, 2.0, 1.0);
    if (const GxStatus s = gx::prepare_inputs(engine_.methods); s != GX_OK) {
      ADD_FAILURE() << "prepare inputs: " << std::hex << s;
      return nullptr;
    }
    for (std::size_t i = 0; i < d.x.size(); ++i) {
      std::vector<Cell> cells;
      const auto y = static_cast<std::int32_t>(d.y[i]);
      cells.push_back(c.target_levels > 0 ? Cell::lvl(y, y) : Cell::num(static_cast<double>(y)));
      for (const std::int64_t v : d.x[i]) {
        const auto level = static_cast<std::int32_t>(v);
        cells.push_back(c.nominal ? Cell::lvl(level, level) : Cell::num(static_cast<double>(v)));
      }
      cells.push_back(Cell::num(static_cast<double>(d.w[i])));
      mem.add_row(static_cast<std::int32_t>(i % static_cast<std::size_t>(c.workers)), cells);
    }
    ids_.clear();
    for (const std::string& name : d.inputs) ids_.push_back(node(name)->index);
    gx::ModelParams p = test_support::MemoryEngine::model_params(node("y")->index, ids_);
    p.criteria = c.criterion;
    p.bins = c.nominal ? 10 : static_cast<std::int32_t>(c.top + 1);
    p.max_branches = 2;
    p.max_depth = c.max_depth;
    p.leaf_limit = -1;
    p.min_branch_weight = c.min_branch_weight;
    p.min_level_count = c.min_level_count;
    p.search_method = gx::SEARCH_AUTOMATIC;
    p.exhaustive_limit = 1 << 30;
    p.merge_limit = 1 << 30;
    p.max_surrogates = c.max_surrogates;
    p.keep_growth_history = 1;
    p.metrics = kChangeMetric;
    std::int32_t id = -1;
    if (const GxStatus s = gx::create_model(engine_.methods, &id, &p); s != GX_OK) {
      ADD_FAILURE() << "create model: " << std::hex << s;
      return nullptr;
    }
    gx::ModelContext* model = engine_.instance->models;
    const GxStatus s = gx::post_barrier_task(engine_.instance, model->barrier, gx::grow_trees_task, model);
    if (s != GX_OK) {
      ADD_FAILURE() << "growth: " << std::hex << s;
      return nullptr;
    }
    return model;
  }

  gx::VariableNode* node(const std::string& name) { return engine_.node(name); }

  // The worth of the split that tree t's root took, from the growth
  // history's Change column of the pass after it; kNoRootWorth when the
  // history has no such row.
  static double root_worth(const gx::ModelContext* m, std::int32_t t) {
    const gx::SequenceLayout layout{m->params.metrics, m->params.max_branches, false, false};
    const std::int64_t column = gx::sequence_column(layout, 11, gx::DataRole::ROLE_TRAINING);
    const auto& table = m->growth_history;
    if (column < 0 || table.values == nullptr || table.row_count < 2) return kNoRootWorth;
    return table.values[(static_cast<std::int64_t>(m->tree_count) + t) * m->metric_columns + column];
  }
  static constexpr double kNoRootWorth = -1.0;

 private:
  static std::vector<std::string> level_names(const std::string& stem, std::int32_t n) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
  }
  static double min_of(const std::vector<std::int64_t>& v) {
    std::int64_t m = v.empty() ? 0 : v[0];
    for (std::int64_t x : v) m = std::min(m, x);
    return static_cast<double>(m);
  }
  static double max_of(const std::vector<std::int64_t>& v) {
    std::int64_t m = v.empty() ? 0 : v[0];
    for (std::int64_t x : v) m = std::max(m, x);
    return static_cast<double>(m);
  }

  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> ids_;
};

// The leaf that row `i` reaches by the nodes' own rules (input positions
// index the row's values); null with a test failure when a lookup fails.
inline gx::TreeNode* leaf_of_row(gx::TreeNode* root, const DataSet& d, std::size_t i, bool nominal) {
  gx::TreeNode* n = root;
  while (n != nullptr && n->is_leaf == 0) {
    const std::int32_t input = n->split_input;
    if (input < 0 || static_cast<std::size_t>(input) >= d.inputs.size()) {
      ADD_FAILURE() << "split on input " << input;
      return nullptr;
    }
    const std::int64_t v = d.x[i][static_cast<std::size_t>(input)];
    if (nominal) {
      n = gx::child_for_nominal(n, static_cast<std::int32_t>(v), -1);
    } else {
      n = gx::child_for_interval(n, static_cast<double>(v), -1);
    }
  }
  if (n == nullptr) ADD_FAILURE() << "row " << i << " reaches no leaf";
  return n;
}

}  // namespace grow_peer
