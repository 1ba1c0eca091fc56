// A local instance over the host's in-memory source, made ready to grow:
// prepare inputs and create model over generated rows, then the growth task
// on the instance's workers; and readers of the grown trees. The rows have
// integer targets (class) or targets on a grid of eighths (interval) and
// unit weights (unless the case gives a frequency variable), so every sum is
// exact and trees can be compared bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "frame/grid_ref.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "grow/grow_pass.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "tests/support/memory_engine.h"
#include "tree/split_choice.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace grow_test {

using Cell = host::MemorySource::Cell;

// Inputs: a (nominal, 4 levels), o (5 levels), x (interval in [0, 10]).
struct SourceRow {
  std::int32_t y = 0;  // class target level
  double v = 0.0;      // interval target (multiples of 1/8)
  std::int32_t a = 0;
  std::int32_t o = 0;
  double x = 0.0;
  bool missing_a = false;
  bool missing_x = false;
  bool missing_o = false;
};

// Rows whose target follows x and a, with a little noise from a fixed
// linear congruential sequence.
inline std::vector<SourceRow> make_rows(std::int32_t count, std::uint32_t seed = 1) {
  std::uint32_t state = seed;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fffu;
  };
  std::vector<SourceRow> rows;
  for (std::int32_t i = 0; i < count; ++i) {
    SourceRow r;
    r.a = static_cast<std::int32_t>(next() % 4);
    r.o = static_cast<std::int32_t>(next() % 5);
    r.x = static_cast<double>(next() % 81) / 8.0;
    r.y = (r.x > 6.0 ? 1 : 0) + (r.a == 2 ? 1 : 0);
    if (next() % 10 == 0) r.y = static_cast<std::int32_t>(next() % 3);
    r.v = r.x * 2.0 + (r.a == 1 ? 4.0 : 0.0) + static_cast<double>(next() % 8) / 8.0;
    r.missing_a = next() % 17 == 0;
    r.missing_x = next() % 23 == 0;
    rows.push_back(r);
  }
  return rows;
}

struct GrowCase {
  std::int32_t workers = 1;
  bool interval = false;
  std::uint64_t criteria = 1 | 2;  // Entropy and Gini
  std::int32_t max_branches = 3;
  std::int32_t max_depth = 4;
  std::int32_t leaf_limit = -1;
  bool history = false;
  bool prune_sequence = false;
  std::uint64_t metrics = 0;
  double significance = 0.2;
  std::int32_t rows = 400;
  double lift_depth = 0.25;
  // Instance options (bit 4 keeps the trees as grown after code 2) and the
  // pruning settings of the model.
  std::uint64_t options = 0;
  std::int32_t pruning_method = 0;
  std::int32_t assessment_measure = 0;
  bool summary = false;
  std::int32_t max_surrogates = 0;
  // Any further change to the create-model parameters.
  std::function<void(gx::ModelParams&)> adjust;
  // The data role the source gives row i (read with ModelParams.role_source).
  std::function<std::int32_t(std::size_t)> role;
  // Row i's weight: when given, a column w holds it and is the instance's
  // frequency variable.
  std::function<double(std::size_t)> weight;
};

class GrowHarness {
 public:
  GrowHarness() {
    host::reset_faults();
    host::option_set_int("host.cpucount", 8);
  }
  ~GrowHarness() {
    engine_.close();
    engine_.stop();
  }

  // Prepare inputs and create model over the rows; null on failure (the
  // status in `status`).
  gx::ModelContext* create(const GrowCase& c, const std::vector<SourceRow>& rows) {
    InstanceParams params = test_support::MemoryEngine::local_params(c.workers);
    params.interval_target = c.interval ? 1 : 0;
    params.options = c.options;
    std::vector<test_support::Column> columns = {{"y", c.interval ? 0u : 1u}, {"a", 1}, {"o", 1}, {"x", 0}};
    if (c.weight) columns.push_back({"w", 0, false, true});
    if (!engine_.open(columns, params)) return nullptr;
    host::MemorySource& mem = *engine_.source;
    if (c.interval) {
      mem.set_interval_stats(node("y"), 0.0, 30.0, 10.0, 5.0);
    } else {
      mem.set_class_levels(node("y"), {"n", "m", "y"});
    }
    mem.set_class_levels(node("a"), {"a0", "a1", "a2", "a3"});
    mem.set_class_levels(node("o"), {"o0", "o1", "o2", "o3", "o4"});
    mem.set_interval_stats(node("x"), 0.0, 10.0, 5.0, 3.0);
    if (c.weight) mem.set_interval_stats(node("w"), 0.0, 4.0, 1.0, 1.0);
    status = gx::prepare_inputs(engine_.methods);
    if (status != GX_OK) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SourceRow& r = rows[i];
      std::vector<Cell> cells = {c.interval ? Cell::num(r.v) : Cell::lvl(r.y, r.y)};
      cells.push_back(r.missing_a ? Cell::flagged() : Cell::lvl(r.a, r.a));
      cells.push_back(r.missing_o ? Cell::flagged() : Cell::lvl(r.o, r.o));
      cells.push_back(r.missing_x ? Cell::flagged() : Cell::num(r.x));
      if (c.weight) cells.push_back(Cell::num(c.weight(i)));
      mem.add_row(static_cast<std::int32_t>(i % static_cast<std::size_t>(c.workers)), cells,
                  c.role ? c.role(i) : 0);
    }
    ids_ = {node("a")->index, node("o")->index, node("x")->index};
    gx::ModelParams p = test_support::MemoryEngine::model_params(node("y")->index, ids_);
    p.criteria = c.criteria;
    p.bins = 16;
    p.max_branches = c.max_branches;
    p.max_depth = c.max_depth;
    p.leaf_limit = c.leaf_limit;
    p.keep_growth_history = c.history ? 1 : 0;
    p.keep_prune_sequence = c.prune_sequence ? 1 : 0;
    p.metrics = c.metrics;
    p.significance = c.significance;
    p.min_branch_weight = 1.0;
    p.exhaustive_limit = 100000;
    p.merge_limit = 100000;
    p.lift_depth = c.lift_depth;
    p.pruning_method = c.pruning_method;
    p.assessment_measure = c.assessment_measure;
    p.keep_summary = c.summary ? 1 : 0;
    p.max_surrogates = c.max_surrogates;
    if (c.adjust) c.adjust(p);
    std::int32_t id = -1;
    status = gx::create_model(engine_.methods, &id, &p);
    if (status != GX_OK) return nullptr;
    return engine_.instance->models;
  }

  GxStatus grow(gx::ModelContext* model) {
    return gx::post_barrier_task(engine_.instance, model->barrier, gx::grow_trees_task, model);
  }

  EngineInstance* instance() const { return engine_.instance; }
  EngineMethods* methods() const { return engine_.methods; }
  gx::VariableNode* node(const std::string& name) { return engine_.node(name); }

  GxStatus status = GX_OK;

 private:
  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> ids_;
};

// Places the instance on a grid for one growth and back again after it.
class OnGrid {
 public:
  OnGrid(EngineInstance* instance, GridComm* grid, GridHandle comm, std::int32_t rank)
      : instance_(instance), comm_(instance->communicator) {
    gx::set_grid_comm(grid);
    instance_->params.grid_rank = rank;
    instance_->communicator = comm;
  }
  ~OnGrid() {
    instance_->params.grid_rank = -1;
    instance_->communicator = comm_;
    gx::set_grid_comm(nullptr);
  }
  OnGrid(const OnGrid&) = delete;
  OnGrid& operator=(const OnGrid&) = delete;

 private:
  EngineInstance* instance_;
  GridHandle comm_;
};

inline gx::TreeNode* root_of(const gx::ModelContext* m, std::int32_t t) {
  return m->trees[t]->root;
}

inline std::int64_t rows_of(const gx::TreeNode* n) { return n->is_leaf != 0 ? 1 : n->child_count; }

inline void put(std::vector<std::uint64_t>& out, double v) { out.push_back(std::bit_cast<std::uint64_t>(v)); }

// A split node's kind, input, value count, missing-value child and values.
inline void dump_split(const gx::TreeNode* n, std::vector<std::uint64_t>& out) {
  out.insert(out.end(), {static_cast<std::uint64_t>(n->split_kind),
                         static_cast<std::uint64_t>(n->split_input),
                         static_cast<std::uint64_t>(n->value_count), n->missing_child});
  if (n->split_kind == gx::SPLIT_INTERVAL) {
    for (double v : gx::interval_cuts(n)) put(out, v);
  } else if (n->split_kind == gx::SPLIT_ORDINAL) {
    for (std::int32_t v : gx::ordinal_boundaries(n)) out.push_back(static_cast<std::uint64_t>(v));
  } else {
    for (std::uint8_t v : gx::nominal_map(n)) out.push_back(v);
  }
}

// Everything a tree holds that growth decides, depth first in child order.
inline void dump_node(const gx::ModelContext* m, const gx::TreeNode* n, std::vector<std::uint64_t>& out) {
  const std::int64_t C = m->cells_per_entry;
  out.insert(out.end(), {n->is_leaf, static_cast<std::uint64_t>(n->registry_index),
                         static_cast<std::uint64_t>(n->depth)});
  if (n->train_sums != nullptr) {
    for (std::int64_t i = 0; i < rows_of(n) * C; ++i) put(out, n->train_sums[i]);
  }
  if (n->split_choice != nullptr) {
    put(out, n->split_choice->worth);
    out.push_back(static_cast<std::uint64_t>(n->split_choice->input));
  }
  if (n->is_leaf != 0) {
    out.push_back(static_cast<std::uint64_t>(n->predicted_level));
    put(out, n->predicted_mean);
    return;
  }
  dump_split(n, out);
  for (std::uint32_t c = 0; c < n->child_count; ++c) dump_node(m, n->children[c], out);
}

inline std::vector<std::uint64_t> dump_trees(const gx::ModelContext* m) {
  std::vector<std::uint64_t> out;
  for (std::int32_t t = 0; t < m->tree_count; ++t) dump_node(m, root_of(m, t), out);
  return out;
}

inline std::int32_t collect_leaf(gx::TreeNode* leaf, void* out) {
  static_cast<std::vector<gx::TreeNode*>*>(out)->push_back(leaf);
  return 0;
}

inline std::vector<gx::TreeNode*> leaves_of(gx::TreeNode* any) {
  std::vector<gx::TreeNode*> out;
  gx::for_each_leaf(any, &out, collect_leaf);
  return out;
}

inline constexpr double kTol = 0.0;  // sums of unit weights are exact

// How far a sum of rounded sums may lie from the sum they part: a few
// units of the last place (each node's sums are exact sums rounded once;
// whole counts come out exact, and a count one off is far outside).
inline double parts_tolerance(double whole) { return kTol + 1e-12 * std::fabs(whole); }

// Each split node's rows add up to the row it replaced in its parent, and
// the leaves add up to the root's rows.
inline void expect_sums_add_up(const gx::ModelContext* m, std::int32_t t) {
  const std::int64_t C = m->cells_per_entry;
  gx::TreeNode* root = root_of(m, t);
  ASSERT_NE(root->train_sums, nullptr);
  std::vector<double> total(static_cast<std::size_t>(C), 0.0);
  for (std::int64_t r = 0; r < rows_of(root); ++r) {
    for (std::int64_t k = 0; k < C; ++k) total[k] += root->train_sums[r * C + k];
  }
  std::vector<gx::TreeNode*> stack = {root};
  while (!stack.empty()) {
    gx::TreeNode* n = stack.back();
    stack.pop_back();
    if (n->is_leaf != 0) continue;
    ASSERT_NE(n->train_sums, nullptr);
    if (n->parent != nullptr) {
      for (std::int64_t k = 0; k < C; ++k) {
        double sum = 0.0;
        for (std::int64_t r = 0; r < n->child_count; ++r) sum += n->train_sums[r * C + k];
        const double whole = n->parent->train_sums[n->child_index * C + k];
        EXPECT_NEAR(sum, whole, parts_tolerance(whole));
      }
    }
    for (std::uint32_t c = 0; c < n->child_count; ++c) stack.push_back(n->children[c]);
  }
  std::vector<double> leaves(static_cast<std::size_t>(C), 0.0);
  for (gx::TreeNode* leaf : leaves_of(root)) {
    ASSERT_NE(leaf->train_sums, nullptr);
    for (std::int64_t k = 0; k < C; ++k) leaves[k] += leaf->train_sums[k];
  }
  for (std::int64_t k = 0; k < C; ++k) {
    EXPECT_NEAR(leaves[k], total[k], parts_tolerance(total[k])) << "cell " << k;
  }
}

// Live blocks of every worker's work pool.
inline std::vector<std::int64_t> work_pool_blocks(const EngineInstance* instance) {
  std::vector<std::int64_t> out;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    out.push_back(host::pool_stats(instance->workers[w].work_pool).live_blocks);
  }
  return out;
}

// After any end of the growth task the workers' tables and the model's
// task fields are clear.
inline void expect_task_state_clear(const gx::ModelContext* m, const EngineInstance* instance) {
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    EXPECT_EQ(instance->workers[w].node_tables, nullptr);
    EXPECT_EQ(instance->workers[w].child_tables, nullptr);
  }
  EXPECT_EQ(m->search_ranges, nullptr);
  EXPECT_EQ(m->best_values, nullptr);
  EXPECT_EQ(m->gathered_values, nullptr);
  EXPECT_EQ(m->split_candidates, nullptr);
  EXPECT_EQ(m->change_pairs, nullptr);
  EXPECT_EQ(m->pass_chosen, nullptr);
  EXPECT_EQ(m->grow_workers_active, 0);
}

// Grows the case once for every allocation of the growth, the n-th failing
// in turn, until a growth makes fewer than n: each failed growth reports
// out of memory, leaves the work pools as they were and every tree whole;
// `check` sees every growth's model. Returns the number of failed growths.
// `before_grow` (when given) runs after create model, before the faults
// are armed (to place the instance on a grid, say).
inline std::int64_t grow_failing_each_allocation(
    const GrowCase& c, const std::vector<SourceRow>& rows,
    const std::function<void(const gx::ModelContext*, const EngineInstance*)>& check,
    const std::function<void(gx::ModelContext*, EngineInstance*)>& before_grow = {}) {
  std::int64_t failed = 0;
  for (std::int64_t nth = 1; nth < 5000; ++nth) {
    GrowHarness h;
    gx::ModelContext* m = h.create(c, rows);
    if (m == nullptr) {
      ADD_FAILURE() << "create model: " << std::hex << h.status;
      return failed;
    }
    if (before_grow) before_grow(m, h.instance());
    const auto before = work_pool_blocks(h.instance());
    host::faults().alloc.arm(nth);
    const GxStatus s = h.grow(m);
    const std::int64_t calls = host::faults().alloc.calls();
    host::faults().alloc.disarm();
    EXPECT_EQ(work_pool_blocks(h.instance()), before) << nth;
    check(m, h.instance());
    if (calls < nth) {
      EXPECT_EQ(s, GX_OK);
      break;
    }
    ++failed;
    EXPECT_EQ(s, GX_OUT_OF_MEMORY) << "allocation " << nth;
    for (std::int32_t t = 0; t < m->tree_count; ++t) {
      EXPECT_EQ(static_cast<std::int32_t>(leaves_of(root_of(m, t)).size()),
                gx::tree_leaf_count(root_of(m, t)));
    }
  }
  return failed;
}

}  // namespace grow_test
