// The small blocks of a deep tree's growth from one pool: per split node
// its children's choice records, each child's cut points, branch sums and
// means, and its training sums (ten blocks of 8 to 240 bytes a node), made
// node after node, each written, and given back with the pool's end;
// against the same blocks from malloc, each freed, in alternating batches
// (bench/paired_timing.h): kernel_ns and limit_ns per round, time_ratio the
// pool's time over malloc's.
//
// Large blocks asked for again: a pool that owns a tree (its large blocks
// from huge-page chunks) asks for 8 MiB of 256 KiB blocks zero-filled,
// writes them and frees them, eight times a round; against the same bytes
// from fresh mappings each time (what a chunk given back with its last
// block cost: a fault and the system's zeroing per huge page), unmapped
// after. time_ratio: the pool's time over the fresh memory's.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "bench/paired_timing.h"
#include "host/host.h"

namespace {

// The bytes of one node's blocks, in the order growth asks for them.
constexpr std::array<std::size_t, 10> kNodeBlocks = {240, 8, 48, 16, 8, 48, 16, 48, 48, 48};

// One round: `nodes` nodes' blocks from a fresh pool, destroyed whole.
// False when memory ran out.
bool pool_round(std::int64_t nodes) {
  const PoolAttributes attributes{};
  MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "bench node blocks");
  if (pool == nullptr) return false;
  bool ok = true;
  for (std::int64_t n = 0; n < nodes && ok; ++n) {
    for (std::size_t bytes : kNodeBlocks) {
      void* block = pool->alloc(pool, bytes, 0);
      if (block == nullptr) {
        ok = false;
        break;
      }
      std::memset(block, 1, bytes);
    }
  }
  pool->destroy(pool);
  return ok;
}

// The same blocks from malloc, each freed at the round's end.
bool malloc_round(std::int64_t nodes, std::vector<void*>& blocks) {
  blocks.clear();
  bool ok = true;
  for (std::int64_t n = 0; n < nodes && ok; ++n) {
    for (std::size_t bytes : kNodeBlocks) {
      void* block = std::malloc(bytes);
      if (block == nullptr) {
        ok = false;
        break;
      }
      std::memset(block, 1, bytes);
      blocks.push_back(block);
    }
  }
  for (void* b : blocks) std::free(b);
  return ok;
}

// args: nodes.
void BM_NodeBlocksPoolOverMalloc(benchmark::State& state) {
  const auto nodes = static_cast<std::int64_t>(state.range(0));
  std::vector<void*> blocks;
  blocks.reserve(static_cast<std::size_t>(nodes) * kNodeBlocks.size());
  bool ok = true;
  gx::bench::paired(
      state, 1, [&] { ok = pool_round(nodes) && ok; }, [&] { ok = malloc_round(nodes, blocks) && ok; });
  if (!ok) state.SkipWithError("no memory");
}
BENCHMARK(BM_NodeBlocksPoolOverMalloc)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

constexpr std::size_t kLargeBlockBytes = std::size_t{256} << 10;
constexpr int kLargeBlocksAtOnce = 32;  // 8 MiB
constexpr int kLargeTimes = 8;

bool pool_large_round(MemoryPool* pool, std::vector<void*>& blocks) {
  for (int t = 0; t < kLargeTimes; ++t) {
    blocks.clear();
    for (int i = 0; i < kLargeBlocksAtOnce; ++i) {
      void* block = pool->alloc(pool, kLargeBlockBytes, ALLOC_ZERO);
      if (block == nullptr) return false;
      std::memset(block, t + 1, kLargeBlockBytes);
      blocks.push_back(block);
    }
    for (void* b : blocks) pool->free(pool, b);
  }
  return true;
}

bool fresh_large_round() {
  constexpr std::size_t bytes = kLargeBlockBytes * kLargeBlocksAtOnce;
  for (int t = 0; t < kLargeTimes; ++t) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    ::madvise(at, bytes, MADV_HUGEPAGE);
    std::memset(at, t + 1, bytes);
    ::munmap(at, bytes);
  }
  return true;
}

void BM_LargeBlocksAskedAgainOverFreshMemory(benchmark::State& state) {
  PoolAttributes attributes{};
  attributes.flags = POOL_FLAGS_OWNED_TREE;
  MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "bench large blocks");
  if (pool == nullptr) {
    state.SkipWithError("no pool");
    return;
  }
  std::vector<void*> blocks;
  blocks.reserve(kLargeBlocksAtOnce);
  bool ok = true;
  gx::bench::paired(
      state, 1, [&] { ok = pool_large_round(pool, blocks) && ok; }, [&] { ok = fresh_large_round() && ok; });
  pool->destroy(pool);
  if (!ok) state.SkipWithError("no memory");
}
BENCHMARK(BM_LargeBlocksAskedAgainOverFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
