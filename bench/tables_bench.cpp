// The result-table chain at volume.
//
// Buffered stage: 10^6 rows of two 64-byte UTF-16 text columns and six
// numbers (176 bytes a row), written one row per call, held, measured and
// replayed into the caller's writer at close, against copying the same bytes
// twice with memcpy (into chunks of 2043 rows, then row by row out into a
// row buffer handed to the same writer). Target: within 4x of the copies.
// The counter `held_ratio` is the pools' high-water mark over rows x row
// size.
//
// Key/value define on a class tree of 10^4 leaves (validation rows, a
// computed assessment measure), against compute_roc_curves plus one
// for_each_leaf with add_leaf_metrics over the same tree. Target: within 2x.
// Compare the `_min` rows (each benchmark runs five times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/dictionary.h"
#include "data/model.h"
#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "platform/variable_node.h"
#include "tables/kvp_stage.h"
#include "tables/model_view.h"
#include "tables/sink_chain.h"
#include "tree/metrics.h"
#include "tree/roc.h"
#include "tree/store.h"
#include "tree/walk.h"

// Times two stages of the result-table chain, each next to a plain baseline that feeds on the same
// data. The buffered pair pushes the rows of TextTable either through a sink that holds them until
// close or through two rounds of memcpy, and both end in kNullWriter, whose global row count shows
// whether the replay was complete. The key/value pair shares KvpSetup, which builds an instance, a
// class tree and a model that points into both. Set-up and teardown stand outside the timed loops,
// and a stage must be released before the pool it was made from goes away.
extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

// On a shared machine the fastest of several repetitions is the figure to
// compare: every benchmark here runs five times and reports the minimum.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// ---- the caller's writer: takes everything, keeps nothing ----

std::int64_t g_rows_seen = 0;

// Accepts any table definition. DoNotOptimize on the pair pointer keeps the compiler from treating
// the pairs as unused.
GxStatus take_define(std::int32_t, const gx::VariableNode* const*, const std::int32_t*,
                     std::int32_t, void*, const KvpPair* pairs, std::int32_t) {
  benchmark::DoNotOptimize(pairs);
  return GX_OK;
}
// Adds the row count of the call rather than one, so the total comes out the same whether a stage
// replays row by row or in larger blocks.
GxStatus take_write(const void* rows, const std::int32_t*, std::int32_t, std::int32_t count,
                    std::int32_t, void*) {
  benchmark::DoNotOptimize(rows);
  g_rows_seen += count;
  return GX_OK;
}
GxStatus take_close(std::int32_t, void*) { return GX_OK; }

// Entries are positional, so their order must follow the members of ResultSink. The operations
// this writer has no use for stay null.
const ResultSink kNullWriter = {take_define, nullptr, take_write, nullptr, take_close, nullptr};

// ---- buffered stage ----

constexpr std::int64_t kRows = 1000000;
// Width in bytes, not characters: 64 bytes hold 32 UTF-16 units.
constexpr std::int32_t kTextBytes = 64;
constexpr std::int32_t kNumbers = 6;
// 2 * 64 + 8 * 6 = 176 bytes with no padding. The numbers start at byte 128, so they lie on
// multiples of 8 within the row.
constexpr std::int32_t kRowSize = 2 * kTextBytes + 8 * kNumbers;
// The distinct rows take 1024 * 176 = 180,224 bytes, far less than the 176 MB that a million rows
// come to, so the source data stays small while the volume written is full size.
constexpr std::int32_t kTemplates = 1024;

// Column descriptions and sample rows for the buffered pair. The nodes point into `names` and
// `columns` points into `nodes`, so neither vector may be resized after construction, and a copied
// table would still point into the one it came from.
struct TextTable {
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
  std::vector<const gx::VariableNode*> columns;
  std::vector<std::int32_t> offsets;
  std::vector<std::uint8_t> rows;  // kTemplates rows to cycle through

  TextTable() {
    names = {u"Name", u"Path", u"N1", u"N2", u"N3", u"N4", u"N5", u"N6"};
    nodes.resize(names.size());
    // Running byte offset of the next column: 0, 64, 128, 136 and so on up to 168 for the last
    // number, ending at 176, which has to agree with kRowSize.
    std::int32_t at = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
      gx::VariableNode& n = nodes[k];
      const bool text = k < 2;
      n.data_type = text ? gx::COLUMN_TYPE_CHAR16 : gx::COLUMN_TYPE_DOUBLE;
      n.type = gx::ROLE_RESULT_COLUMN;
      n.index = static_cast<std::int32_t>(k);
      n.name = names[k].data();
      n.name_length = static_cast<std::int64_t>(names[k].size());
      n.width = text ? kTextBytes : 8;
      n.row_offset = at;
      offsets.push_back(at);
      at += static_cast<std::int32_t>(n.width);
    }
    // Addresses are taken only after `nodes` has its final size, since a reallocation would leave
    // them dangling.
    for (auto& n : nodes) columns.push_back(&n);
    rows.resize(static_cast<std::size_t>(kTemplates) * kRowSize);
    // The fixed seed gives both benchmarks of the pair identical rows.
    std::mt19937 rng(5);
    for (std::int32_t r = 0; r < kTemplates; ++r) {
      std::uint8_t* row = rows.data() + static_cast<std::size_t>(r) * kRowSize;
      for (std::int32_t c = 0; c < 2; ++c) {
        // Between 3 and 20 letters. The rest of the 32 units is filled with blanks, so the text
        // has no terminator and its length comes from the column width.
        const std::int32_t letters = 3 + static_cast<std::int32_t>(rng() % 18);
        for (std::int32_t u = 0; u < kTextBytes / 2; ++u) {
          const char16_t unit = u < letters ? static_cast<char16_t>(u'a' + rng() % 26) : u' ';
          std::memcpy(row + offsets[static_cast<std::size_t>(c)] + 2 * u, &unit, 2);
        }
      }
      for (std::int32_t k = 0; k < kNumbers; ++k) {
        // Halves and whole numbers, exact in a double: row 3, number 2 gives 3.5.
        const double v = r * 0.5 + k;
        std::memcpy(row + 2 * kTextBytes + 8 * k, &v, 8);
      }
    }
  }
  // Wraps around the templates, so row 1025 is template 1. The pointer stays owned by the table.
  const std::uint8_t* row(std::int64_t i) const {
    return rows.data() + static_cast<std::size_t>(i % kTemplates) * kRowSize;
  }
};

// The kernel reference is set before the pool is created. The caller owns the pool and must
// destroy it.
MemoryPool* bench_pool() {
  gx::set_kernel(host::services());
  PoolAttributes attributes{};
  attributes.flags = POOL_FLAGS_OWNED_TREE;
  return host::services()->create_pool(&attributes, nullptr, "wrkPool");
}

void BM_BufferedHoldAndReplay(benchmark::State& state) {
  const TextTable table;
  MemoryPool* pool = bench_pool();
  std::int64_t high_water = 0;
  for (auto _ : state) {
    host::reset_pool_high_water();
    // Bytes already live before the stage exists. Subtracting them from the high-water mark leaves
    // what this iteration added.
    const std::int64_t base = host::pool_bytes().live;
    g_rows_seen = 0;
    ResultSink sink;
    // A new stage for each iteration, so creating and releasing it are part of the measured time.
    gx::BufferedSinkState* stage = gx::make_buffered_sink(&sink, pool, &kNullWriter);
    GxStatus s = sink.define(8, table.columns.data(), nullptr, 9, stage, nullptr, 0);
    // The first failing write ends the loop and skips close, but the stage is still released
    // below.
    for (std::int64_t i = 0; s == GX_OK && i < kRows; ++i) {
      s = sink.write(table.row(i), table.offsets.data(), kRowSize, 1, 9, stage);
    }
    if (s == GX_OK) s = sink.close(9, stage);
    high_water = std::max(high_water, host::pool_bytes().high_water - base);
    gx::release_buffered_sink(&stage);
    // The writer counts rows only when they reach it, so a status of GX_OK alone would not reveal
    // a replay that dropped or repeated some.
    if (s != GX_OK || g_rows_seen != kRows) {
      state.SkipWithError("the table did not reach the writer whole");
      break;
    }
  }
  pool->destroy(pool);
  state.counters["held_bytes"] = static_cast<double>(high_water);
  state.counters["held_ratio"] = static_cast<double>(high_water) / (kRows * double{kRowSize});
  state.SetBytesProcessed(state.iterations() * kRows * kRowSize);
}
BENCHMARK(BM_BufferedHoldAndReplay)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", minimum);

void BM_MemcpyTwice(benchmark::State& state) {
  const TextTable table;
  constexpr std::int64_t kChunk = gx::kRowsPerChunk;
  // One row buffer reused for the whole second copy, so the writer is called once per row with a
  // pointer to it.
  std::vector<std::uint8_t> out(kRowSize);
  for (auto _ : state) {
    g_rows_seen = 0;
    std::vector<std::uint8_t*> chunks;
    for (std::int64_t i = 0; i < kRows; ++i) {
      // A chunk starts at every multiple of kChunk. With 2043 rows a chunk, a million rows need
      // 490 chunks, the last holding 973 rows but allocated at full size. Allocation and freeing
      // happen inside the timed loop.
      if (i % kChunk == 0) chunks.push_back(static_cast<std::uint8_t*>(std::malloc(kChunk * kRowSize)));
      std::memcpy(chunks.back() + (i % kChunk) * kRowSize, table.row(i), kRowSize);
    }
    for (std::int64_t i = 0; i < kRows; ++i) {
      std::memcpy(out.data(), chunks[static_cast<std::size_t>(i / kChunk)] + (i % kChunk) * kRowSize,
                  kRowSize);
      kNullWriter.write(out.data(), table.offsets.data(), kRowSize, 1, 9, nullptr);
    }
    for (std::uint8_t* c : chunks) std::free(c);
  }
  state.SetBytesProcessed(state.iterations() * kRows * kRowSize);
}
BENCHMARK(BM_MemcpyTwice)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", minimum);

// ---- key/value define ----

constexpr std::int64_t kLeaves = 10000;

// A local instance over a one-row table (target y, two levels), a class
// tree of kLeaves leaves with training and validation counts from the
// tree's pool, and a model that names them.
struct KvpSetup {
  EngineInterface* engine = nullptr;
  EngineMethods* methods = nullptr;
  std::unique_ptr<host::MemorySource> source;
  std::vector<gx::VariableNode> list;
  std::u16string name = u"y";
  gx::TreeNode* root = nullptr;
  gx::TreeHeader* trees[1] = {};
  gx::RowBlock** validation_chains[1] = {};  // validation rows exist; none are read
  gx::ModelContext model{};

  // Order matters: the data set must be in place before the instance is created, the target node
  // comes from that instance's dictionary, and the tree must exist before the model can point to
  // it. Any failure that is checked here aborts, as there would be nothing to measure.
  KvpSetup() {
    gx::set_kernel(host::services());
    engine = vqgx3(host::services(), nullptr);
    auto csv = std::make_shared<host::CsvTable>();
    host::CsvError error;
    if (!host::parse_csv("y\nab\n", "kvp.csv", *csv, error)) std::abort();
    host::set_data_set(csv);
    list.assign(1, gx::VariableNode{});
    list[0].level_kind = 1;
    list[0].index = -1;
    list[0].name = name.data();
    list[0].name_length = 1;
    InstanceParams params{};
    params.grid_rank = -1;
    params.frequency_index = -1;
    params.requested_workers = 1;
    params.variable_lists[0] = list.data();
    methods = gx::create_engine_instance(engine, &params, nullptr);
    if (methods == nullptr) std::abort();
    source = std::make_unique<host::MemorySource>(1);
    gx::VariableNode* y = methods->instance->dictionary->head;
    // Two levels, matching target_level_count and cells_per_entry below and the two counts per
    // role that build_tree gives each leaf.
    source->set_class_levels(y, {"no", "yes"}, 8);
    build_tree();
    model.instance = methods->instance;
    model.params.assessment_measure = 5;
    model.params.metrics = 0x8027;
    model.target_node = y;
    model.target_level_count = 2;
    model.cells_per_entry = 2;
    model.first_level_kept = 1;
    model.tree_count = 1;
    trees[0] = root->tree;
    model.trees = trees;
    // The array itself is non-null while its single entry is null: that tells the model of
    // validation rows without supplying any.
    model.validation_blocks = validation_chains;
    model.weight_sums[0] = 1e5;
    // BM_RocPlusLeafWalk passes the same 1e5 to its metric context, so keep the two equal.
    model.weight_sums[1] = 1e5;
    model.final_metric = gx::kMissing;
  }
  // Takes things down in reverse: the tree, then the instance, then the engine that made it, and
  // last the data set.
  ~KvpSetup() {
    gx::free_tree(&root);
    methods->destroy_engine_instance(&methods);
    engine->destroy_engine_interface(engine);
    host::set_data_set(nullptr);
  }

  // `open` serves as a queue whose entries from `next` on are the current leaves. Each split takes
  // one off the front and appends two, a net gain of one, so 9999 splits give 10,000 leaves with
  // `next` at 9999 and 19,999 entries in all. Splitting in this order keeps the tree balanced,
  // with leaves 13 or 14 levels down.
  void build_tree() {
    root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 0, 0);
    std::vector<gx::TreeNode*> open = {root};
    const double cut = 0.5;
    std::size_t next = 0;
    while (static_cast<std::int64_t>(open.size() - next) < kLeaves) {
      gx::TreeNode* split = gx::split_leaf_interval(open[next++], {}, 0, 0, {&cut, 1});
      open.push_back(split->children[0]);
      open.push_back(split->children[1]);
    }
    MemoryPool* pool = root->tree->pool;
    // Four doubles per leaf, two training counts followed by two validation counts, 320,000 bytes
    // in one block.
    auto* counts = static_cast<double*>(pool->alloc(pool, sizeof(double) * 4 * kLeaves, 0));
    std::mt19937 rng(11);
    for (std::size_t i = next; i < open.size(); ++i) {
      double* c = counts + (i - next) * 4;
      // Counts run from 1 to 20, so no leaf has an empty class or a zero total in either role.
      for (int j = 0; j < 4; ++j) c[j] = static_cast<double>(1 + rng() % 20);
      open[i]->train_sums = c;
      open[i]->valid_sums = c + 2;
      // Decided on the training counts alone; a tie goes to level 0.
      open[i]->predicted_level = c[1] > c[0] ? 1 : 0;
    }
    // Gives the top node a non-null validation array. It borrows the start of the block, so the
    // numbers there are not totals over the tree.
    gx::tree_root(root)->valid_sums = counts;
    // Looked up again after the splits so that walks and free_tree start from the top node.
    root = gx::tree_root(root);
  }
};

// The stage is made once, and only repeated define calls are timed. A failed define leaves the
// loop but still reaches the release, which must come before the destructor of `setup` destroys
// the instance whose pool the stage uses.
void BM_KvpDefine(benchmark::State& state) {
  KvpSetup setup;
  ResultSink stage;
  gx::KvpStageState* kvp =
      gx::make_kvp_stage(&stage, setup.methods->instance->pool, &kNullWriter, &setup.model);
  gx::VariableNode column{};
  column.data_type = gx::COLUMN_TYPE_DOUBLE;
  column.name = u"N";
  column.name_length = 1;
  column.width = 8;
  const gx::VariableNode* columns[] = {&column};
  for (auto _ : state) {
    if (stage.define(1, columns, nullptr, 4, kvp, nullptr, 0) != GX_OK) {
      state.SkipWithError("define failed");
      break;
    }
  }
  gx::release_kvp_stage(&kvp);
}
BENCHMARK(BM_KvpDefine)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("min", minimum);

// Does the curve and leaf work directly on the same kind of tree. The curve columns are allocated
// and released within each iteration, so that cost counts too.
void BM_RocPlusLeafWalk(benchmark::State& state) {
  KvpSetup setup;
  for (auto _ : state) {
    double** columns = nullptr;
    std::int32_t column_count = 0, points = 0;
    double auc[3] = {};
    if (gx::compute_roc_curves(setup.root, &columns, &column_count, &points, &auc[0], &auc[1],
                               &auc[2]) != GX_OK) {
      state.SkipWithError("roc failed");
      break;
    }
    gx::release_roc_columns(setup.root, columns);
    // add_leaf_metrics accumulates through the pointer in the context, so the sum has to start
    // from zero in each iteration.
    double sum = 0.0;
    gx::MetricContext context{gx::metric_model(setup.model), &sum, 1e5, gx::metric_bit(gx::AssessmentMetric::METRIC_ASE),
                              gx::DataRole::ROLE_VALIDATION};
    gx::for_each_leaf(setup.root, &context, gx::add_leaf_metrics);
    // Using both results keeps the compiler from dropping the work that produced them.
    benchmark::DoNotOptimize(sum + auc[0]);
  }
}
BENCHMARK(BM_RocPlusLeafWalk)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("min", minimum);

}  // namespace
