// A model that the node statistics tests fill by hand: an instance with
// running workers (or a bare worker record), the model's arrays, row blocks
// written with the row writer, trees made by the tree store and 64-byte
// aligned node tables per worker and slot.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "data/binning.h"
#include "data/model.h"
#include "data/row_block.h"
#include "frame/grid_ref.h"
#include "frame/springsem.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "grow/grid_exchange.h"
#include "grow/node_kernels.h"
#include "grow/node_reduce.h"
#include "grow/node_stats.h"
#include "host/host.h"
#include "platform/variable_node.h"
#include "tests/support/block_chain.h"
#include "tree/store.h"

namespace node_stats_test {

// One input as the test describes it.
struct InputSpec {
  std::uint32_t code;   // StorageCode
  std::int32_t levels;  // level rows L (class: levels + 1); interval: unused
};

// One source row: what the recount reads.
struct SourceRow {
  std::int32_t chain = 0;  // target level (class target)
  double target = 0.0;     // interval target
  double weight = 1.0;
  std::vector<gx::PackedValue> values;
  std::vector<std::uint8_t> branch;  // per slot
  std::int32_t worker = 0;
};

inline bool row_has_missing(const SourceRow& row) {
  for (const auto& v : row.values) {
    if (v.missing != 0) return true;
  }
  return false;
}

struct AlignedFree {
  void operator()(double* p) const { std::free(p); }
};

class PassModel {
 public:
  // workers > 0 starts that many worker threads; 0 makes one bare worker
  // record (the pass then runs on the test's thread).
  PassModel(std::int32_t workers, bool interval, bool weighted, std::vector<InputSpec> inputs,
            std::int32_t target_levels, std::int32_t bins, std::int32_t rows_per_block,
            std::int32_t slots) {
    gx::set_kernel(host::services());
    host::option_set_int("host.cpucount", 8);
    const PoolAttributes attributes{POOL_FLAGS_OWNED_TREE, 0, {}};
    pool_ = host::services()->create_pool(&attributes, nullptr, "node stats test pool");
    instance_ =
        static_cast<EngineInstance*>(pool_->alloc(pool_, sizeof(EngineInstance), ALLOC_ZERO));
    instance_->pool = pool_;
    instance_->params.grid_rank = -1;
    instance_->params.interval_target = interval ? 1 : 0;
    instance_->frequency_variable = weighted ? &frequency_ : nullptr;
    if (workers > 0) {
      instance_->params.requested_workers = workers;
      started_ = gx::start_workers(instance_) == GX_OK;
    } else {
      PoolAttributes block_attributes{};
      block_attributes.flags = POOL_FLAGS_WORKER_FIRST;
      bare_pool_ = host::services()->create_pool(&block_attributes, nullptr, "bare block pool");
      bare_.block_pool = bare_pool_;
      bare_.work_pool = bare_pool_;
      bare_.instance = instance_;
      instance_->worker_count = 1;
      instance_->workers = &bare_;
      started_ = true;
    }
    specs_ = std::move(inputs);
    for (const auto& s : specs_) {
      storage_.push_back(s.code);
      levels_.push_back(s.code == gx::STORAGE_DOUBLE ? -1 : s.levels);
      stats_.insert(stats_.end(), {0.0, 0.0, 0.0, 0.0});
      unusable_.push_back(0);
    }
    auto& m = model_;
    m.instance = instance_;
    m.params.input_count = static_cast<std::int32_t>(specs_.size());
    m.params.bins = bins;
    m.params.max_branches = 4;
    m.params.max_depth = -1;
    m.params.rows_per_block = rows_per_block;
    m.tree_count = slots;
    m.input_levels = levels_.data();
    m.input_stats = stats_.data();
    m.input_storage = storage_.data();
    m.input_unusable = unusable_.data();
    m.target_level_count = interval ? -1 : target_levels;
    m.cells_per_entry = interval ? 4 : target_levels;
    m.chains_per_worker = interval ? 1 : target_levels;
    m.event_level = 1;
    ranges_.assign(2 * static_cast<std::size_t>(slots), -7);
    m.search_ranges = ranges_.data();
    gather_counts_.assign(8, -7);
    gather_offsets_.assign(8, -7);
    m.gather_counts = gather_counts_.data();
    m.gather_offsets = gather_offsets_.data();
    lists_.assign(static_cast<std::size_t>(slots), nullptr);
    m.barrier = gx::springsem_create(pool_, worker_count());
    blocks_.assign(static_cast<std::size_t>(worker_count()), nullptr);
    for (std::int32_t w = 0; w < worker_count(); ++w) {
      blocks_[w] = gx::alloc_chain_array(&worker(w), m.chains_per_worker);
    }
    m.training_blocks = blocks_.data();
    done_.assign(static_cast<std::size_t>(slots), 0);
    nodes_.assign(static_cast<std::size_t>(slots), nullptr);
    trees_.assign(static_cast<std::size_t>(slots), nullptr);
  }

  ~PassModel() {
    for (auto*& t : trees_) {
      if (t != nullptr) gx::free_tree(&t);
    }
    for (std::int32_t w = 0; started_ && w < worker_count(); ++w) {
      if (blocks_[w] != nullptr) {
        gx::free_chain_array(&worker(w), blocks_[w], model_.chains_per_worker);
      }
      worker(w).node_tables = nullptr;
    }
    gx::springsem_destroy(&model_.barrier);
    if (bare_pool_ == nullptr) gx::stop_workers(instance_);
    if (bare_pool_ != nullptr) bare_pool_->destroy(bare_pool_);
    pool_->destroy(pool_);
    gx::set_grid_comm(nullptr);
  }
  PassModel(const PassModel&) = delete;
  PassModel& operator=(const PassModel&) = delete;

  bool started() const { return started_; }
  std::int32_t worker_count() const { return instance_->worker_count; }
  gx::WorkerRecord& worker(std::int32_t w) { return instance_->workers[w]; }
  gx::ModelContext& model() { return model_; }
  EngineInstance* instance() { return instance_; }
  bool interval() const { return model_.target_level_count < 0; }
  std::int64_t cells() const { return interval() ? 4 : model_.cells_per_entry; }
  std::int64_t level_rows(std::int32_t input) const {
    return storage_[input] == gx::STORAGE_DOUBLE ? model_.params.bins : levels_[input];
  }
  std::int64_t total_level_rows() const {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < specs_.size(); ++i) s += level_rows(static_cast<std::int32_t>(i));
    return s;
  }

  void set_stats(std::int32_t input, double lo, double hi) {
    stats_[4 * input] = lo;
    stats_[4 * input + 1] = hi;
  }
  void set_unusable(std::int32_t input) { unusable_[input] = 1; }
  void enable_lists() { model_.leaf_lists = lists_.data(); }
  gx::TreeNode*& list(std::int32_t slot) { return lists_[slot]; }
  std::int32_t& range(std::int32_t slot, int i) { return ranges_[2 * slot + i]; }
  std::vector<std::int32_t>& done() { return done_; }

  // Slot trees: a root leaf, or a root split into n children.
  gx::TreeNode* make_leaf_slot(std::int32_t slot) {
    trees_[slot] = gx::create_tree(interval() ? gx::TARGET_KIND_INTERVAL : gx::TARGET_KIND_CLASS,
                                   -1, static_cast<std::int32_t>(cells()), 1, 0);
    nodes_[slot] = trees_[slot];
    return nodes_[slot];
  }
  gx::TreeNode* make_split_slot(std::int32_t slot, std::uint8_t n) {
    gx::TreeNode* root = make_leaf_slot(slot);
    nodes_[slot] = gx::split_leaf(root, n, {});
    trees_[slot] = nodes_[slot];
    return nodes_[slot];
  }
  gx::TreeNode*& node(std::int32_t slot) { return nodes_[slot]; }

  // Writes the rows into blocks of their workers, by chain and kind.
  void write_rows(const std::vector<SourceRow>& rows) {
    struct Current {
      gx::RowBlock* block[2] = {nullptr, nullptr};
    };
    std::vector<std::vector<Current>> current(static_cast<std::size_t>(worker_count()));
    for (auto& c : current) c.resize(static_cast<std::size_t>(model_.chains_per_worker));
    for (const SourceRow& row : rows) {
      const std::int32_t w = row.worker % worker_count();
      const std::uint8_t kind = row_has_missing(row) ? 1 : 0;
      gx::RowBlock*& b = current[w][row.chain].block[kind];
      if (b == nullptr || b->row_count == b->capacity) {
        gx::RowBlock* fresh = gx::alloc_row_block(&worker(w), &model_, kind);
        ASSERT_NE(fresh, nullptr);
        link(w, row.chain, fresh);
        b = fresh;
      }
      const std::int32_t r = b->row_count;
      gx::write_row(b, storage_, row.weight, interval(), row.target, row.values);
      for (std::int32_t s = 0; s < b->tree_count; ++s) b->branches[s][r] = row.branch[s];
    }
  }

  // Gives every block the bin codes of create model's binning task.
  void bin_blocks() {
    for (std::int32_t w = 0; w < worker_count(); ++w) {
      ASSERT_EQ(gx::bin_interval_inputs_task(&worker(w), &model_), GX_OK);
    }
  }

  // Every block of every worker (training chains).
  template <typename F>
  void for_each_block(F&& f) {
    for (std::int32_t w = 0; w < worker_count(); ++w) {
      for (std::int32_t k = 0; k < model_.chains_per_worker; ++k) {
        for (gx::RowBlock* b = blocks_[w][k]; b != nullptr; b = b->next) f(b);
      }
    }
  }

  // Tables per worker and slot, 64-byte aligned, room for S x C x
  // (max_branches + 1), filled with a sentinel.
  void make_tables(double fill = 0.0) {
    const std::int64_t room =
        total_level_rows() * cells() * (model_.params.max_branches + 1);
    room_ = room;
    tables_.clear();
    table_arrays_.assign(static_cast<std::size_t>(worker_count()), {});
    for (std::int32_t w = 0; w < worker_count(); ++w) {
      for (std::int32_t s = 0; s < model_.tree_count; ++s) {
        const std::size_t bytes = ((static_cast<std::size_t>(room) * 8 + 63) / 64) * 64 + 64;
        auto* p = static_cast<double*>(std::aligned_alloc(64, bytes));
        for (std::int64_t i = 0; i < room; ++i) p[i] = fill;
        table_arrays_[w].push_back(p);
        tables_.emplace_back(p);
      }
      worker(w).node_tables = table_arrays_[w].data();
    }
  }
  double* table(std::int32_t w, std::int32_t slot) { return table_arrays_[w][slot]; }

  // After make_tables: the model's sums made exact, on the scale of weights
  // up to `max_weight` and targets up to `max_target` in size, and per
  // worker and slot a cleared fixed-point table of the same room. With
  // `taken_out` the tables hold garbage instead and each worker gets the
  // flags of WorkerRecord.fixed_taken_out, as in the growth pass (whose
  // clear_node_tables leaves the cells of a derived child for the rows
  // taken out of them to clear).
  void make_fixed_tables(double max_weight, double max_target, bool taken_out = false) {
    std::int64_t rows = 0;
    for_each_block([&rows](const gx::RowBlock* b) { rows += b->row_count; });
    model_.fixed_scale = gx::make_fixed_scale(true, max_weight, max_target, rows,
                                              instance_->frequency_variable == nullptr);
    fixed_.assign(static_cast<std::size_t>(worker_count()), {});
    fixed_arrays_.assign(static_cast<std::size_t>(worker_count()), {});
    for (std::int32_t w = 0; w < worker_count(); ++w) {
      const gx::FixedCell garbage{0xa5a5a5a5a5a5a5a5u, 0x5a5a5a5a5a5a5a5au};
      for (std::int32_t s = 0; s < model_.tree_count; ++s) {
        fixed_[w].emplace_back(static_cast<std::size_t>(room_), taken_out ? garbage : gx::FixedCell{});
      }
      for (auto& t : fixed_[w]) fixed_arrays_[w].push_back(t.data());
      worker(w).fixed_tables = fixed_arrays_[w].data();
    }
    taken_out_.assign(static_cast<std::size_t>(worker_count() * model_.tree_count), 0);
    for (std::int32_t w = 0; w < worker_count(); ++w) {
      worker(w).fixed_taken_out = taken_out ? taken_out_.data() + w * model_.tree_count : nullptr;
    }
  }
  const gx::FixedCell* fixed_table(std::int32_t w, std::int32_t slot) const { return fixed_arrays_[w][slot]; }
  std::int64_t room() const { return room_; }

  std::vector<std::int64_t> level_totals() const {
    return std::vector<std::int64_t>(static_cast<std::size_t>(model_.tree_count),
                                     total_level_rows());
  }

  // Runs the pass on every worker (or on the test's thread for a bare one).
  GxStatus run(gx::NodeStatsMode mode) {
    totals_ = level_totals();
    context_ = {this, mode};
    if (bare_pool_ != nullptr) {
      gx::springsem_reset(model_.barrier);
      return gather(&bare_, mode);
    }
    return gx::post_barrier_task(instance_, model_.barrier, &task, &context_);
  }

 private:
  struct TaskContext {
    PassModel* self;
    gx::NodeStatsMode mode;
  };
  static GxStatus task(gx::WorkerRecord* worker, void* context) {
    auto* c = static_cast<TaskContext*>(context);
    return c->self->gather(worker, c->mode);
  }
  // The pass on one worker, with the exchange of the instance's process.
  GxStatus gather(gx::WorkerRecord* worker, gx::NodeStatsMode mode) {
    return gx::with_pass_exchange(&model_, instance_, [&](auto& exchange) {
      return gx::gather_node_tables(exchange, worker, &model_, {done_, totals_, nodes_, mode});
    });
  }

  void link(std::int32_t w, std::int32_t chain, gx::RowBlock* fresh) {
    test_support::append_block(&blocks_[w][chain], fresh);
  }

  MemoryPool* pool_ = nullptr;
  MemoryPool* bare_pool_ = nullptr;
  gx::WorkerRecord bare_{};
  EngineInstance* instance_ = nullptr;
  bool started_ = false;
  gx::VariableNode frequency_{};
  gx::ModelContext model_{};
  std::vector<InputSpec> specs_;
  std::vector<std::uint32_t> storage_;
  std::vector<std::int32_t> levels_;
  std::vector<double> stats_;
  std::vector<std::uint8_t> unusable_;
  std::vector<std::int32_t> ranges_;
  std::vector<std::int32_t> gather_counts_;
  std::vector<std::int32_t> gather_offsets_;
  std::vector<gx::TreeNode*> lists_;
  std::vector<gx::RowBlock**> blocks_;
  std::vector<std::int32_t> done_;
  std::vector<gx::TreeNode*> nodes_;
  std::vector<gx::TreeNode*> trees_;
  std::vector<std::int64_t> totals_;
  std::vector<std::unique_ptr<double, AlignedFree>> tables_;
  std::vector<std::vector<double*>> table_arrays_;
  std::vector<std::vector<std::vector<gx::FixedCell>>> fixed_;
  std::vector<std::vector<gx::FixedCell*>> fixed_arrays_;
  std::vector<std::uint8_t> taken_out_;
  std::int64_t room_ = 0;
  TaskContext context_{};
};

// The plain per-row recount of one slot: the table the pass must leave in
// worker 0, from the source rows alone. `bin_of` gives the bin of an
// interval value; `n` the slot's branch count.
template <typename BinOf>
std::vector<double> recount(PassModel& pm, const std::vector<SourceRow>& rows, std::int32_t slot,
                            std::int64_t n, BinOf bin_of) {
  const gx::ModelContext& m = pm.model();
  const std::int64_t S = pm.total_level_rows();
  const std::int64_t C = pm.cells();
  std::vector<double> t(static_cast<std::size_t>(S * C * n), 0.0);
  for (const SourceRow& row : rows) {
    const std::int64_t b = row.branch[slot];
    if (b == 255) continue;
    const double w = m.instance->frequency_variable != nullptr ? row.weight : 1.0;
    std::int64_t M = 0;
    for (std::int32_t q = 0; q < m.params.input_count; ++q) {
      const std::int64_t L = pm.level_rows(q);
      const gx::PackedValue& v = row.values[q];
      std::int64_t c;
      if (m.input_storage[q] == gx::STORAGE_DOUBLE) {
        c = v.missing ? L - 1 : bin_of(q, v.number);
      } else {
        c = v.missing ? L - 1 : v.level;
      }
      if (m.input_unusable[q] == 0) {
        if (pm.interval()) {
          double* cell = &t[static_cast<std::size_t>(((M * n + b * L + c) * 4))];
          cell[0] += w;
          cell[1] += w * row.target;
          cell[2] += w * row.target * row.target;
          cell[3] += 1.0;
        } else {
          t[static_cast<std::size_t>((row.chain * S + M) * n + b * L + c)] += w;
        }
      }
      M += L;
    }
  }
  return t;
}

}  // namespace node_stats_test
