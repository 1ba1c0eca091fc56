// The node statistics pass on 10^6 training rows in blocks of 1063 with 28
// inputs (byte, two-bit, one-bit and binned interval codes, or byte codes
// only), class and interval targets, weighted and not; against a bare
// weighted scatter-add of byte codes into a table of the same shape (no
// decoding, no branch test). The byte-only pass is the one to hold against
// that limit.
// Counter: row-input updates per second per worker.
//
// Paired benchmarks time two runs in alternating batches and keep the
// fastest batch of each, so that their ratio holds on a shared, busy
// machine:
// - BM_WorkerScaling: the same rows on 8 workers against one (byte codes,
//   mixed codes, interval target, and wide tables of 200-level inputs and 8
//   target levels, whose merge the workers share): speedup, target at least
//   6 on 8 cores;
// - BM_BareScatterScaling: the bare scatter-add on eight plain threads
//   against one, the machine's own ceiling for that speedup under the load
//   of the moment;
// - BM_PassAgainstBareScatter: the one-worker byte pass against the bare
//   scatter-add: update_rate_ratio, target at least 0.5;
// - BM_ExactAgainstPlainPass: the one-worker pass with the model's sums
//   exact (fixed-point) against the same pass in doubles;
// - BM_FixedDealAgainstOneTable: the other way to sums that do not follow
//   the workers, a fixed deal of the rows into blocks summed apart and
//   added in block order, against one table, by the node's share of rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/paired_timing.h"
#include "data/binning.h"
#include "data/model.h"
#include "data/row_block.h"
#include "frame/springsem.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "grow/node_stats.h"
#include "grow/pass_exchange.h"
#include "host/host.h"
#include "platform/variable_node.h"
#include "tree/store.h"

namespace {

constexpr std::int64_t kRows = 1000000;
constexpr std::int32_t kInputs = 28;
constexpr std::int32_t kBins = 17;

// The inputs: a mix of byte, two-bit (3 levels), one-bit (2 levels) and
// binned interval inputs, or byte inputs only; byte inputs have 10 levels,
// or 200 for wide tables.
enum class Inputs { Mixed, Bytes, Wide };

struct Spec {
  std::uint32_t code;
  std::int32_t level_rows;
};
Spec spec_of(std::int32_t q, Inputs inputs) {
  if (inputs == Inputs::Wide) return {gx::STORAGE_BYTE, 201};
  if (inputs == Inputs::Bytes) return {gx::STORAGE_BYTE, 11};
  switch (q % 4) {
    case 0: return {gx::STORAGE_BYTE, 11};
    case 1: return {gx::STORAGE_THREE_LEVELS, 4};
    case 2: return {gx::STORAGE_TWO_LEVELS, 3};
    default: return {gx::STORAGE_DOUBLE, kBins};
  }
}

class BenchModel {
 public:
  // exact: the sums as fixed-point numbers, as create model sets them for
  // an interval target or weights that are not whole numbers.
  BenchModel(std::int32_t workers, bool interval, bool weighted, double active_share,
             Inputs inputs, bool exact = false)
      : inputs_(inputs) {
    gx::set_kernel(host::services());
    host::option_set_int("host.cpucount", std::max(workers, 1));
    const PoolAttributes attributes{POOL_FLAGS_OWNED_TREE, 0, {}};
    pool_ = host::services()->create_pool(&attributes, nullptr, "bench pool");
    instance_ = static_cast<EngineInstance*>(pool_->alloc(pool_, sizeof(EngineInstance), ALLOC_ZERO));
    instance_->pool = pool_;
    instance_->params.grid_rank = -1;
    instance_->params.interval_target = interval ? 1 : 0;
    instance_->frequency_variable = weighted ? &frequency_ : nullptr;
    instance_->params.requested_workers = workers;
    gx::start_workers(instance_);
    for (std::int32_t q = 0; q < kInputs; ++q) {
      const Spec s = spec_of(q, inputs_);
      storage_.push_back(s.code);
      levels_.push_back(s.code == gx::STORAGE_DOUBLE ? -1 : s.level_rows);
      stats_.insert(stats_.end(), {0.0, 100.0, 0.0, 0.0});
      unusable_.push_back(0);
      S_ += s.level_rows;
    }
    auto& m = model_;
    m.instance = instance_;
    m.params.input_count = kInputs;
    m.params.bins = kBins;
    m.params.max_branches = 2;
    m.params.max_depth = -1;
    m.params.rows_per_block = 1063;
    m.tree_count = 1;
    m.input_levels = levels_.data();
    m.input_stats = stats_.data();
    m.input_storage = storage_.data();
    m.input_unusable = unusable_.data();
    const std::int32_t classes = inputs == Inputs::Wide ? 8 : 2;
    m.target_level_count = interval ? -1 : classes;
    m.cells_per_entry = interval ? 4 : classes;
    m.chains_per_worker = interval ? 1 : classes;
    ranges_.assign(2, 0);
    m.search_ranges = ranges_.data();
    m.barrier = gx::springsem_create(pool_, instance_->worker_count);
    blocks_.assign(static_cast<std::size_t>(instance_->worker_count), nullptr);
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      blocks_[w] = gx::alloc_chain_array(&instance_->workers[w], m.chains_per_worker);
    }
    m.training_blocks = blocks_.data();
    root_ = gx::create_tree(interval ? gx::TARGET_KIND_INTERVAL : gx::TARGET_KIND_CLASS, -1,
                            m.cells_per_entry, 1, 0);
    node_ = root_;
    fill(active_share);
    const std::int64_t room = S_ * m.cells_per_entry * (m.params.max_branches + 1);
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      auto* p = static_cast<double*>(std::aligned_alloc(64, static_cast<std::size_t>((room * 8 + 63) / 64 * 64)));
      tables_.push_back(p);
    }
    table_refs_.resize(tables_.size());
    for (std::size_t w = 0; w < tables_.size(); ++w) {
      table_refs_[w] = &tables_[w];
      instance_->workers[w].node_tables = table_refs_[w];
    }
    if (!exact) return;
    m.fixed_scale = gx::make_fixed_scale(true, 5.0, 1.0, kRows, interval && !weighted);
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      fixed_.push_back(static_cast<gx::FixedCell*>(
          std::aligned_alloc(64, static_cast<std::size_t>((room * 16 + 63) / 64 * 64))));
    }
    fixed_refs_.resize(fixed_.size());
    for (std::size_t w = 0; w < fixed_.size(); ++w) {
      fixed_refs_[w] = &fixed_[w];
      instance_->workers[w].fixed_tables = fixed_refs_[w];
    }
  }
  ~BenchModel() {
    gx::free_tree(&root_);
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      gx::free_chain_array(&instance_->workers[w], blocks_[w], model_.chains_per_worker);
      instance_->workers[w].node_tables = nullptr;
    }
    for (double* p : tables_) std::free(p);
    for (gx::FixedCell* p : fixed_) std::free(p);
    gx::springsem_destroy(&model_.barrier);
    gx::stop_workers(instance_);
    pool_->destroy(pool_);
  }

  GxStatus run() {
    return gx::post_barrier_task(instance_, model_.barrier, &task, this);
  }
  std::int32_t workers() const { return instance_->worker_count; }
  std::int64_t active_rows() const { return active_; }

 private:
  static GxStatus task(gx::WorkerRecord* worker, void* context) {
    auto* self = static_cast<BenchModel*>(context);
    gx::LocalExchange exchange(&self->model_, worker->instance);
    return gx::gather_node_tables(exchange, worker, &self->model_,
                                  {{&self->done_, 1}, {&self->S_, 1}, {&self->node_, 1}});
  }

  void fill(double active_share) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::int32_t workers = instance_->worker_count;
    std::vector<std::vector<gx::RowBlock*>> current(static_cast<std::size_t>(workers));
    for (auto& c : current) c.assign(static_cast<std::size_t>(model_.chains_per_worker), nullptr);
    std::vector<gx::PackedValue> values(kInputs);
    for (std::int64_t i = 0; i < kRows; ++i) {
      const std::int32_t w = static_cast<std::int32_t>(i % workers);
      const std::int32_t k = static_cast<std::int32_t>(gen() % model_.chains_per_worker);
      gx::RowBlock*& b = current[w][k];
      if (b == nullptr || b->row_count == b->capacity) {
        gx::RowBlock* fresh = gx::alloc_row_block(&instance_->workers[w], &model_, 0);
        if (b == nullptr) {
          blocks_[w][k] = fresh;
        } else {
          b->next = fresh;
          fresh->prev = b;
        }
        b = fresh;
      }
      for (std::int32_t q = 0; q < kInputs; ++q) {
        const Spec s = spec_of(q, inputs_);
        values[q] = {};
        if (s.code == gx::STORAGE_DOUBLE) {
          values[q].number = unit(gen) * 100.0;
        } else {
          values[q].level = static_cast<std::int32_t>(gen() % static_cast<unsigned>(s.level_rows - 1));
        }
      }
      const std::int32_t r = b->row_count;
      gx::write_row(b, storage_, static_cast<double>(gen() % 5), model_.target_level_count < 0,
                    unit(gen), values);
      const bool in = unit(gen) < active_share;
      b->branches[0][r] = in ? 0 : 255;
      active_ += in ? 1 : 0;
    }
    for (std::int32_t w = 0; w < workers; ++w) {
      gx::bin_interval_inputs_task(&instance_->workers[w], &model_);
    }
  }

  Inputs inputs_ = Inputs::Mixed;
  MemoryPool* pool_ = nullptr;
  EngineInstance* instance_ = nullptr;
  gx::VariableNode frequency_{};
  gx::ModelContext model_{};
  std::vector<std::uint32_t> storage_;
  std::vector<std::int32_t> levels_;
  std::vector<double> stats_;
  std::vector<std::uint8_t> unusable_;
  std::vector<std::int32_t> ranges_;
  std::vector<gx::RowBlock**> blocks_;
  std::vector<double*> tables_;
  std::vector<double**> table_refs_;
  std::vector<gx::FixedCell*> fixed_;
  std::vector<gx::FixedCell**> fixed_refs_;
  gx::TreeNode* root_ = nullptr;
  gx::TreeNode* node_ = nullptr;
  std::int32_t done_ = 0;
  std::int64_t S_ = 0;
  std::int64_t active_ = 0;
};

// Args: workers, interval target, weighted, active share in percent, inputs
// (0 mixed, 1 byte codes only, 2 wide).
void BM_NodeStatsPass(benchmark::State& state) {
  BenchModel model(static_cast<std::int32_t>(state.range(0)), state.range(1) != 0,
                   state.range(2) != 0, static_cast<double>(state.range(3)) / 100.0,
                   static_cast<Inputs>(state.range(4)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.run());
  }
  state.counters["updates_per_s_per_worker"] = benchmark::Counter(
      static_cast<double>(model.active_rows()) * kInputs / model.workers(),
      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NodeStatsPass)
    ->ArgNames({"workers", "interval", "weighted", "active", "inputs"})
    ->Args({1, 0, 1, 100, 0})
    ->Args({1, 0, 0, 100, 0})
    ->Args({1, 1, 1, 100, 0})
    ->Args({1, 1, 0, 100, 0})
    ->Args({1, 0, 1, 10, 0})
    ->Args({8, 0, 1, 100, 0})
    ->Args({8, 1, 1, 100, 0})
    ->Args({1, 0, 1, 100, 1})
    ->Args({1, 0, 0, 100, 1})
    ->Args({1, 0, 1, 10, 1})
    ->Args({8, 0, 1, 100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The limit: byte codes, weights, one table of the pass's shape, no
// decoding and no branch test.
class BareScatter {
 public:
  static constexpr std::int64_t kBlock = 1063;
  static constexpr std::int64_t kLevels = 11;
  static constexpr std::int64_t kAllBlocks = kRows / kBlock;
  static constexpr std::int64_t kPad = 8;

  // The loop over `share` of the rows (in whole blocks).
  explicit BareScatter(std::int32_t share = 1) : blocks_(kAllBlocks / share) {
    std::mt19937 gen(3);
    codes_.resize(static_cast<std::size_t>(blocks_ * kBlock * kInputs));
    for (auto& c : codes_) c = static_cast<std::uint8_t>(gen() % (kLevels - 1));
    weights_.resize(static_cast<std::size_t>(kBlock));
    for (auto& w : weights_) w = static_cast<double>(gen() % 5);
    // A cache line of room on either side: threads' tables share no line.
    table_.resize(static_cast<std::size_t>(kInputs * kLevels * 2 + 2 * kPad));
  }
  void run() {
    std::fill(table_.begin(), table_.end(), 0.0);
    for (std::int64_t b = 0; b < blocks_; ++b) {
      for (std::int64_t q = 0; q < kInputs; ++q) {
        const std::uint8_t* col = codes_.data() + (b * kInputs + q) * kBlock;
        double* cells = table_.data() + kPad + q * kLevels;
        for (std::int64_t r = 0; r < kBlock; ++r) {
          cells[col[r]] += weights_[static_cast<std::size_t>(r)];
        }
      }
    }
    benchmark::DoNotOptimize(table_.data());
  }
  static double updates() { return static_cast<double>(kAllBlocks * kBlock) * kInputs; }

 private:
  const std::int64_t blocks_;
  std::vector<std::uint8_t> codes_;
  std::vector<double> weights_;
  std::vector<double> table_;
};

void BM_BareByteScatter(benchmark::State& state) {
  BareScatter bare;
  for (auto _ : state) {
    bare.run();
  }
  state.counters["updates_per_s_per_worker"] =
      benchmark::Counter(BareScatter::updates(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareByteScatter)->Unit(benchmark::kMillisecond);

// Args: interval target, inputs (0 mixed, 1 byte codes only, 2 wide). The
// same rows on eight workers (kernel) and on one (limit); weighted, every row
// active. speedup: one worker's time over eight workers'.
void BM_WorkerScaling(benchmark::State& state) {
  const bool interval = state.range(0) != 0;
  const auto inputs = static_cast<Inputs>(state.range(1));
  BenchModel one(1, interval, true, 1.0, inputs);
  BenchModel eight(8, interval, true, 1.0, inputs);
  gx::bench::paired(
      state, 1, [&] { benchmark::DoNotOptimize(eight.run()); },
      [&] { benchmark::DoNotOptimize(one.run()); });
  state.counters["speedup"] = state.counters["rate_ratio"];
}
BENCHMARK(BM_WorkerScaling)
    ->ArgNames({"interval", "inputs"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 2})
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the machine gives at the moment: the bare scatter-add on eight plain
// threads, each over an eighth of the rows into a table of its own (kernel),
// against one thread over all of them (limit). speedup: the ceiling that the
// pass's scaling above can be read against, under the same load.
void BM_BareScatterScaling(benchmark::State& state) {
  constexpr std::int32_t kThreads = 8;
  BareScatter one;
  std::vector<BareScatter> shares;
  shares.reserve(kThreads);
  for (std::int32_t t = 0; t < kThreads; ++t) shares.emplace_back(kThreads);
  std::barrier<> start(kThreads + 1);
  std::barrier<> done(kThreads + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (std::int32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        start.arrive_and_wait();
        if (stop.load()) return;
        shares[static_cast<std::size_t>(t)].run();
        done.arrive_and_wait();
      }
    });
  }
  gx::bench::paired(
      state, 1,
      [&] {
        start.arrive_and_wait();
        done.arrive_and_wait();
      },
      [&] { one.run(); });
  stop = true;
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  state.counters["speedup"] = state.counters["rate_ratio"];
}
BENCHMARK(BM_BareScatterScaling)->MinTime(3.0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: interval target, weighted, active share in percent. The pass on
// one worker with the sums exact (fixed-point numbers: kernel) against the
// same pass in doubles (limit), mixed inputs. time_ratio: what exact sums
// cost in the pass.
void BM_ExactAgainstPlainPass(benchmark::State& state) {
  const bool interval = state.range(0) != 0;
  const bool weighted = state.range(1) != 0;
  const double active = static_cast<double>(state.range(2)) / 100.0;
  BenchModel exact(1, interval, weighted, active, Inputs::Mixed, true);
  BenchModel plain(1, interval, weighted, active, Inputs::Mixed, false);
  gx::bench::paired(
      state, 1, [&] { benchmark::DoNotOptimize(exact.run()); },
      [&] { benchmark::DoNotOptimize(plain.run()); });
}
BENCHMARK(BM_ExactAgainstPlainPass)
    ->ArgNames({"interval", "weighted", "active"})
    ->Args({1, 0, 100})
    ->Args({1, 1, 100})
    ->Args({1, 0, 10})
    ->Args({0, 1, 100})
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The other way to sums whose bits do not follow the workers: a fixed deal
// of the rows into blocks, each block summed into a table of its own and
// the blocks' tables added in block order. Arg: the node's share of the
// rows in thousandths. 10^6 rows of 28 byte-coded inputs of 65 levels, an
// interval target's four moments, a node of two branches; the node's rows
// scattered into one table (limit) against the same rows dealt into blocks
// of 4096 rows, a cleared table per block that holds any of them, added
// into the total (kernel). time_ratio: what the deal costs in doubles alone,
// before any grid, against BM_ExactAgainstPlainPass's cost of exact sums.
void BM_FixedDealAgainstOneTable(benchmark::State& state) {
  constexpr std::int64_t kDealRows = 4096;
  constexpr std::int64_t kLevels65 = 65;
  constexpr std::int64_t kTable = kInputs * kLevels65 * 2 * 4;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double share = static_cast<double>(state.range(0)) / 1000.0;
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(kRows * kInputs));
  for (auto& c : codes) c = static_cast<std::uint8_t>(gen() % kLevels65);
  std::vector<double> targets(static_cast<std::size_t>(kRows));
  for (auto& y : targets) y = unit(gen) * 40.0;
  // The node's rows, listed as the pass lists them, and their branches.
  std::vector<std::int64_t> rows;
  std::vector<std::uint8_t> branches(static_cast<std::size_t>(kRows), 255);
  for (std::int64_t r = 0; r < kRows; ++r) {
    if (unit(gen) >= share) continue;
    rows.push_back(r);
    branches[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(gen() % 2);
  }
  std::vector<double> total(static_cast<std::size_t>(kTable)), block(static_cast<std::size_t>(kTable));
  // Listed rows [i0, i1) into `table` (input-major, as the pass does).
  const auto scatter = [&](std::size_t i0, std::size_t i1, double* table) {
    for (std::int64_t q = 0; q < kInputs; ++q) {
      double* cells = table + q * kLevels65 * 2 * 4;
      for (std::size_t i = i0; i < i1; ++i) {
        const auto r = static_cast<std::size_t>(rows[i]);
        double* m = cells + (branches[r] * kLevels65 + codes[static_cast<std::size_t>(q * kRows) + r]) * 4;
        const double y = targets[r];
        m[0] += 1.0;
        m[1] += y;
        m[2] += y * y;
        m[3] += 1.0;
      }
    }
  };
  gx::bench::paired(
      state, 1,
      [&] {
        std::fill(total.begin(), total.end(), 0.0);
        for (std::size_t i0 = 0; i0 < rows.size();) {
          const std::int64_t deal = rows[i0] / kDealRows;
          std::size_t i1 = i0;
          while (i1 < rows.size() && rows[i1] / kDealRows == deal) ++i1;
          std::fill(block.begin(), block.end(), 0.0);
          scatter(i0, i1, block.data());
          for (std::int64_t i = 0; i < kTable; ++i) total[static_cast<std::size_t>(i)] += block[static_cast<std::size_t>(i)];
          i0 = i1;
        }
        benchmark::DoNotOptimize(total.data());
      },
      [&] {
        std::fill(total.begin(), total.end(), 0.0);
        scatter(0, rows.size(), total.data());
        benchmark::DoNotOptimize(total.data());
      });
}
BENCHMARK(BM_FixedDealAgainstOneTable)
    ->ArgName("share")
    ->Arg(1000)
    ->Arg(100)
    ->Arg(20)
    ->Arg(2)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The one-worker byte pass (kernel) against the bare scatter-add (limit).
// update_rate_ratio: the pass's updates per second over the bare loop's.
void BM_PassAgainstBareScatter(benchmark::State& state) {
  BenchModel pass(1, false, true, 1.0, Inputs::Bytes);
  BareScatter bare;
  gx::bench::paired(
      state, 1, [&] { benchmark::DoNotOptimize(pass.run()); }, [&] { bare.run(); });
  const double pass_updates = static_cast<double>(pass.active_rows()) * kInputs;
  state.counters["update_rate_ratio"] =
      state.counters["rate_ratio"] * pass_updates / BareScatter::updates();
}
BENCHMARK(BM_PassAgainstBareScatter)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
