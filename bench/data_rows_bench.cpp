// The row writer and the binning pass against plain copies of the same
// bytes. Rows: 20 interval and 30 class inputs (10 two-level, 10 four-level,
// 10 byte-coded), a binary class target (no target column), no weights.
// Target: the writer and the binning pass within 4x of their plain copies.
//
// Memory bound of the packed rows (what the blocks hold, per row): 20 x 8
// bytes of doubles + 10 x 1/8 + 10 x 2/8 + 10 x 1 bytes of class codes
// = 173.75 bytes, plus 5 bytes per tree (node id and branch) and, after
// binning, 1 byte per interval input per row below 254 bins (20 bytes).
// The counters below report the bytes the blocks actually took per row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "data/binning.h"
#include "data/model.h"
#include "data/row_block.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "host/host.h"

namespace {

constexpr int kIntervalInputs = 20;
constexpr int kClassInputs = 30;
constexpr int kInputs = kIntervalInputs + kClassInputs;
// Must stay a power of two, because the loops advance r with a mask of kRowSamples - 1: after row
// 4095, 4096 & 4095 gives 0. With a size such as 1000 the mask would skip rows instead of cycling
// through them.
constexpr int kRowSamples = 4096;

// The order is a contract: columns 0 to 19 are the doubles, followed by ten columns of each class
// storage. The plain copies and the statistics setup address the interval inputs as the first
// kIntervalInputs columns without looking at these codes.
std::vector<std::uint32_t> storage_codes() {
  std::vector<std::uint32_t> codes;
  for (int i = 0; i < kIntervalInputs; ++i) codes.push_back(gx::STORAGE_DOUBLE);
  for (int i = 0; i < 10; ++i) codes.push_back(gx::STORAGE_TWO_LEVELS);
  for (int i = 0; i < 10; ++i) codes.push_back(gx::STORAGE_FOUR_LEVELS);
  for (int i = 0; i < 10; ++i) codes.push_back(gx::STORAGE_BYTE);
  return codes;
}

// Returns one flat array in row order, so input i of row r sits at r * 50 + i. The fixed seed
// gives each benchmark the same values, which keeps the packed and plain runs comparable.
std::vector<gx::PackedValue> sample_rows(const std::vector<std::uint32_t>& codes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  std::vector<gx::PackedValue> rows(static_cast<std::size_t>(kRowSamples) * kInputs);
  for (int r = 0; r < kRowSamples; ++r) {
    for (int i = 0; i < kInputs; ++i) {
      gx::PackedValue& v = rows[static_cast<std::size_t>(r) * kInputs + i];
      const std::uint32_t code = codes[static_cast<std::size_t>(i)];
      // Interval inputs also fall into the 200 case and get a level, though the plain copy takes
      // only their number. Levels stay below 200, so they fit the single byte that copy writes.
      const int levels = code == gx::STORAGE_TWO_LEVELS ? 2 : code == gx::STORAGE_FOUR_LEVELS ? 4 : 200;
      v.number = u(rng);
      v.level = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(levels));
    }
  }
  return rows;
}

// The worker, the instance and the model point at one another and into codes, so an object must
// stay where it was built, and codes must not be resized after construction.
struct Bench {
  Bench() {
    gx::set_kernel(host::services());
    PoolAttributes attributes{};
    attributes.flags = POOL_FLAGS_WORKER_FIRST;
    pool = host::services()->create_pool(&attributes, nullptr, "bench block pool");
    PoolAttributes plain{};
    instance_pool = host::services()->create_pool(&plain, nullptr, "bench instance pool");
    worker.block_pool = pool;
    worker.work_pool = pool;
    worker.instance = &instance;
    instance.pool = instance_pool;
    instance.worker_count = 1;
    instance.workers = &worker;
    codes = storage_codes();
    model.instance = &instance;
    model.tree_count = 1;
    model.input_storage = codes.data();
    model.params.input_count = kInputs;
    // The value counters of the binning benchmarks multiply by gx::kDefaultRowsPerBlock, so they
    // are right only while 0 here yields blocks of that capacity.
    model.params.rows_per_block = 0;
    model.chains_per_worker = 1;
  }
  ~Bench() {
    pool->destroy(pool);
    instance_pool->destroy(instance_pool);
  }
  MemoryPool* pool = nullptr;
  MemoryPool* instance_pool = nullptr;
  gx::WorkerRecord worker{};
  EngineInstance instance{};
  gx::ModelContext model{};
  std::vector<std::uint32_t> codes;
};

void BM_WriteRows(benchmark::State& state) {
  Bench b;
  const std::vector<gx::PackedValue> rows = sample_rows(b.codes);
  gx::RowBlock* block = gx::alloc_row_block(&b.worker, &b.model, 0);
  std::size_t r = 0;
  for (auto _ : state) {
    // One block is refilled over and over, which keeps allocation out of the timing. Starting
    // again takes both steps: the count that this test reads, and the column cursors.
    if (block->row_count == block->capacity) {
      block->row_count = 0;
      gx::reset_row_block_cursors(block);
    }
    gx::write_row(block, b.codes, 1.0, false, 0.0,
                  std::span<const gx::PackedValue>(&rows[r * kInputs], kInputs));
    r = (r + 1) & (kRowSamples - 1);
  }
  benchmark::DoNotOptimize(block->column_starts[0]);
  std::uint64_t packed = 0;
  for (int i = 0; i < kInputs; ++i) {
    // Sizes are taken for the full capacity and divided by it afterwards, so any rounding within a
    // column is spread over its rows. Only the 50 input columns are summed, without the per-tree
    // bytes.
    packed += gx::column_bytes(gx::column_format(b.codes[static_cast<std::size_t>(i)], 0),
                               block->capacity);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["packed_bytes_per_row"] =
      static_cast<double>(packed) / static_cast<double>(block->capacity);
  // Must come before b goes out of scope, since its destructor destroys the pools.
  gx::free_row_block(&b.worker, block);
}
BENCHMARK(BM_WriteRows);

// The plain copy: the same values read, the same bytes written (doubles as
// 8 bytes, every class level as one byte), column by column.
void BM_PlainCopyRows(benchmark::State& state) {
  Bench b;
  const std::vector<gx::PackedValue> rows = sample_rows(b.codes);
  constexpr int kCapacity = gx::kDefaultRowsPerBlock;
  // Both buffers are laid out by column: with a capacity of 1063, row 5 of input 2 lands at 2 *
  // 1063 + 5 = 2131.
  std::vector<double> numbers(static_cast<std::size_t>(kIntervalInputs) * kCapacity);
  std::vector<std::uint8_t> levels(static_cast<std::size_t>(kClassInputs) * kCapacity);
  std::size_t r = 0;
  int row = 0;
  for (auto _ : state) {
    if (row == kCapacity) row = 0;
    const gx::PackedValue* in = &rows[r * kInputs];
    for (int i = 0; i < kIntervalInputs; ++i) {
      numbers[static_cast<std::size_t>(i) * kCapacity + row] = in[i].number;
    }
    for (int i = 0; i < kClassInputs; ++i) {
      levels[static_cast<std::size_t>(i) * kCapacity + row] =
          static_cast<std::uint8_t>(in[kIntervalInputs + i].level);
    }
    ++row;
    r = (r + 1) & (kRowSamples - 1);
    // Nothing in the loop reads the buffers back, so this makes the compiler carry out the stores
    // of each iteration.
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(numbers.data());
  benchmark::DoNotOptimize(levels.data());
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainCopyRows);

// Blocks of 1063 rows, full, in one training chain.
struct BinBench : Bench {
  explicit BinBench(int blocks) {
    const std::vector<gx::PackedValue> rows = sample_rows(codes);
    // Four slots per input, class inputs included. Interval inputs get the bounds of the sampled
    // range in their first two, so input 3 fills slots 12 and 13; the rest stay zero.
    stats.assign(4 * kInputs, 0.0);
    for (int i = 0; i < kIntervalInputs; ++i) {
      stats[4 * static_cast<std::size_t>(i)] = -100.0;
      stats[4 * static_cast<std::size_t>(i) + 1] = 100.0;
    }
    model.input_stats = stats.data();
    model.params.bins = 101;
    chains = gx::alloc_chain_array(&worker, 1);
    per_worker = chains;
    // Two levels of lookup, first by worker and then by chain. Both have one entry here, matching
    // worker_count and chains_per_worker.
    model.training_blocks = &per_worker;
    gx::RowBlock* last = nullptr;
    std::size_t r = 0;
    for (int k = 0; k < blocks; ++k) {
      gx::RowBlock* block = gx::alloc_row_block(&worker, &model, 0);
      // Ends only because write_row raises row_count. The sample position r carries on from block
      // to block, so successive blocks start at different rows.
      while (block->row_count < block->capacity) {
        gx::write_row(block, codes, 1.0, false, 0.0,
                      std::span<const gx::PackedValue>(&rows[r * kInputs], kInputs));
        r = (r + 1) & (kRowSamples - 1);
      }
      if (last != nullptr) {
        last->next = block;
        block->prev = last;
      } else {
        chains[0] = block;
      }
      last = block;
    }
  }
  // Runs before the base destructor, so the chains are released while the pools still exist.
  ~BinBench() { gx::free_chain_array(&worker, chains, 1); }
  std::vector<double> stats;
  gx::RowBlock** chains = nullptr;
  gx::RowBlock** per_worker = nullptr;
};

void BM_BinIntervalInputs(benchmark::State& state) {
  BinBench b(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(gx::bin_interval_inputs_task(&b.worker, &b.model));
  }
  // Values handled per iteration: 16 blocks give 16 * 1063 * 20 = 340,160.
  const double values = static_cast<double>(state.range(0)) * gx::kDefaultRowsPerBlock *
                        kIntervalInputs;
  state.counters["values_per_s"] = benchmark::Counter(
      values * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BinIntervalInputs)->Arg(16)->Arg(128);

// The plain copy of the binning pass: every value read, one byte written.
void BM_PlainCopyBins(benchmark::State& state) {
  BinBench b(static_cast<int>(state.range(0)));
  // Room for one block's codes, which each block in the chain overwrites.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(gx::kDefaultRowsPerBlock) *
                                kIntervalInputs);
  for (auto _ : state) {
    for (gx::RowBlock* block = b.chains[0]; block != nullptr; block = block->next) {
      for (int i = 0; i < kIntervalInputs; ++i) {
        const std::uint8_t* values = block->column_starts[i];
        std::uint8_t* codes = &out[static_cast<std::size_t>(i) * gx::kDefaultRowsPerBlock];
        for (int row = 0; row < block->row_count; ++row) {
          double x;
          // Column storage is plain bytes, so memcpy loads the double without assuming alignment
          // or breaking aliasing rules.
          std::memcpy(&x, values + static_cast<std::size_t>(row) * 8, 8);
          // The comparison makes the byte depend on the value, so the read cannot be dropped.
          codes[row] = static_cast<std::uint8_t>(x > 0.0);
        }
      }
      // Placed inside the block loop, so one block's stores are not discarded because the next
      // block overwrites them.
      benchmark::ClobberMemory();
    }
  }
  const double values = static_cast<double>(state.range(0)) * gx::kDefaultRowsPerBlock *
                        kIntervalInputs;
  state.counters["values_per_s"] = benchmark::Counter(
      values * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainCopyBins)->Arg(16)->Arg(128);

}  // namespace
