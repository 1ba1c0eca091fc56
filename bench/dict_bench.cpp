// Dictionary costs: add then find (mode 3) against std::map with the same
// order, blob write against a plain copy of its bytes, blob read against
// adding the same nodes directly, and what an empty dictionary holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/dict_blob.h"
#include "data/dictionary.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/text.h"
#include "host/host.h"

namespace {

// Minor page faults of the process so far: fresh memory touched for the
// first time shows up here.
double minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

struct Names {
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
  explicit Names(std::int64_t n) {
    names.reserve(static_cast<std::size_t>(n));
    nodes.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      names.push_back(u"var" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                      std::u16string(1, static_cast<char16_t>(0x100 + i)));
      gx::VariableNode& v = nodes[static_cast<std::size_t>(i)];
      v.name = names.back().data();
      v.name_length = static_cast<std::int64_t>(names.back().size());
      v.index = static_cast<std::int32_t>((i * 7919) % n);
      v.level_kind = gx::LEVEL_KIND_CLASS;
    }
  }
};

void BM_DictAddFind(benchmark::State& state) {
  gx::set_kernel(host::services());
  Names data(state.range(0));
  const double faults_before = minor_faults();
  for (auto _ : state) {
    gx::VariableDictionary* d = nullptr;
    gx::dict_create(nullptr, &d);
    for (const auto& v : data.nodes) gx::dict_add(d, &v);
    for (const auto& v : data.nodes) benchmark::DoNotOptimize(gx::dict_find(d, &v, 3));
    gx::dict_destroy(&d, 0);
  }
  state.counters["faults_per_iter"] =
      (minor_faults() - faults_before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictAddFind)->Arg(1000)->Arg(100000);

struct KeyLess {
  bool operator()(const gx::IndexKey& a, const gx::IndexKey& b) const {
    return gx::index_compare(a, b) < 0;
  }
};

void BM_MapAddFind(benchmark::State& state) {
  Names data(state.range(0));
  const double faults_before = minor_faults();
  for (auto _ : state) {
    std::map<gx::IndexKey, const gx::VariableNode*, KeyLess> m;
    for (const auto& v : data.nodes) {
      gx::IndexKey k{v.name, v.name_length, v.index, gx::INDEX_MATCH_WHOLE, 0, {}};
      m.emplace(k, &v);
    }
    for (const auto& v : data.nodes) {
      gx::IndexKey k{v.name, v.name_length, v.index, gx::INDEX_MATCH_WHOLE, 0, {}};
      benchmark::DoNotOptimize(m.find(k));
    }
  }
  state.counters["faults_per_iter"] =
      (minor_faults() - faults_before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapAddFind)->Arg(1000)->Arg(100000);

struct Filled {
  gx::VariableDictionary* d = nullptr;
  MemoryPool* pool = nullptr;
  Names data;
  explicit Filled(std::int64_t n) : data(n) {
    gx::set_kernel(host::services());
    gx::dict_create(nullptr, &d);
    for (const auto& v : data.nodes) gx::dict_add(d, &v);
    PoolAttributes attributes{};
    pool = host::services()->create_pool(&attributes, nullptr, "bench pool");
  }
  ~Filled() {
    gx::dict_destroy(&d, 0);
    pool->destroy(pool);
  }
};

void BM_BlobWrite(benchmark::State& state) {
  Filled f(10000);
  for (auto _ : state) {
    void* blob = gx::dict_to_blob(f.d, nullptr, f.pool);
    f.pool->free(f.pool, blob);
  }
}
BENCHMARK(BM_BlobWrite);

void BM_BlobPlainCopy(benchmark::State& state) {
  Filled f(10000);
  std::int64_t length = 0;
  void* blob = gx::dict_to_blob(f.d, &length, f.pool);
  for (auto _ : state) {
    void* copy = f.pool->alloc(f.pool, static_cast<std::size_t>(length), 0);
    std::memcpy(copy, blob, static_cast<std::size_t>(length));
    benchmark::ClobberMemory();
    f.pool->free(f.pool, copy);
  }
  f.pool->free(f.pool, blob);
}
BENCHMARK(BM_BlobPlainCopy);

void BM_BlobRead(benchmark::State& state) {
  Filled f(10000);
  std::int64_t length = 0;
  void* blob = gx::dict_to_blob(f.d, &length, f.pool);
  for (auto _ : state) {
    gx::VariableDictionary* back = gx::dict_from_blob(blob, length);
    gx::dict_destroy(&back, 0);
  }
  f.pool->free(f.pool, blob);
}
BENCHMARK(BM_BlobRead);

void BM_AddSameNodes(benchmark::State& state) {
  Filled f(10000);
  for (auto _ : state) {
    gx::VariableDictionary* d = nullptr;
    gx::dict_create(nullptr, &d);
    for (const auto& v : f.data.nodes) gx::dict_add(d, &v);
    gx::dict_finalise(d);
    gx::dict_destroy(&d, 0);
  }
}
BENCHMARK(BM_AddSameNodes);

void BM_EmptyDictionary(benchmark::State& state) {
  gx::set_kernel(host::services());
  for (auto _ : state) {
    gx::VariableDictionary* d = nullptr;
    gx::dict_create(nullptr, &d);
    gx::dict_destroy(&d, 0);
  }
  // Two blocks of 1000 entries, one per tree.
  state.counters["entry_block_bytes"] =
      static_cast<double>(2 * gx::INDEX_BLOCK_ENTRIES * sizeof(gx::IndexEntry));
}
BENCHMARK(BM_EmptyDictionary);

// The same two runs with the C library keeping freed memory instead of
// handing it back to the system: each dictionary then reuses pages already
// mapped, where above every one touches its two fresh entry blocks (and its
// nodes) page by page. This shows the structure's own cost apart from the
// system's page faults. Registered last: the setting holds for the rest of
// the process.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void BM_DictAddFindWarmHeap(benchmark::State& state) {
  keep_freed_memory();
  BM_DictAddFind(state);
}
BENCHMARK(BM_DictAddFindWarmHeap)->Arg(1000)->Arg(100000);

void BM_MapAddFindWarmHeap(benchmark::State& state) {
  keep_freed_memory();
  BM_MapAddFind(state);
}
BENCHMARK(BM_MapAddFindWarmHeap)->Arg(1000)->Arg(100000);

}  // namespace
