// The small blocks of a deep tree's growth from one pool: per split node
// its children's choice records, each child's cut points, branch sums and
// means, and its training sums (ten blocks of 8 to 240 bytes a node), made
// node after node, each written, and given back with the pool's end;
// against the same blocks from malloc, each freed, in alternating batches
// (bench/paired_timing.h): kernel_ns and limit_ns per round, time_ratio the
// pool's time over malloc's.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

}  // namespace
