// Memory pools: every block is its own malloc'd allocation, so that
// AddressSanitizer and LeakSanitizer see overflows and leaks per block;
// destroying a pool frees whatever is still allocated from it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/internal.h"

namespace host {
namespace {

struct HostPool : MemoryPool {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> blocks;
  std::string name;
  std::int64_t allocations = 0;
  std::int64_t live_bytes = 0;
};

HostPool* as_pool(MemoryPool* p) { return static_cast<HostPool*>(p); }

// Bytes of every live block of every pool (as requested, a zero-byte request
// counting 1), and the most they have been since the last reset.
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_high_water_bytes{0};

void add_live_bytes(std::int64_t delta) {
  const std::int64_t now = g_live_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t seen = g_high_water_bytes.load(std::memory_order_relaxed);
  while (now > seen &&
         !g_high_water_bytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

bool alloc_fails(HostPool* pool) { return faults().alloc.should_fail(pool->name.c_str()); }

void* pool_alloc(MemoryPool* self, std::size_t bytes, std::uint32_t flags) {
  HostPool* pool = as_pool(self);
  if (alloc_fails(pool)) {
    return nullptr;
  }
  const std::size_t size = bytes == 0 ? 1 : bytes;
  void* block = (flags & ALLOC_ZERO) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->blocks.emplace(block, size);
  ++pool->allocations;
  pool->live_bytes += static_cast<std::int64_t>(size);
  ++detail::counters().blocks;
  add_live_bytes(static_cast<std::int64_t>(size));
  return block;
}

void pool_free(MemoryPool* self, void* block) {
  if (block == nullptr) {
    return;
  }
  HostPool* pool = as_pool(self);
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    auto it = pool->blocks.find(block);
    if (it == pool->blocks.end()) {
      std::abort();  // not a block of this pool: a fault in the caller
    }
    size = it->second;
    pool->blocks.erase(it);
    pool->live_bytes -= static_cast<std::int64_t>(size);
  }
  --detail::counters().blocks;
  add_live_bytes(-static_cast<std::int64_t>(size));
  std::free(block);
}

void* pool_realloc(MemoryPool* self, void* block, std::size_t bytes) {
  if (block == nullptr) {
    return pool_alloc(self, bytes, 0);
  }
  HostPool* pool = as_pool(self);
  if (alloc_fails(pool)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(pool->mutex);
  auto it = pool->blocks.find(block);
  if (it == pool->blocks.end()) {
    std::abort();
  }
  const std::size_t size = bytes == 0 ? 1 : bytes;
  void* moved = std::realloc(block, size);
  if (moved == nullptr) {
    return nullptr;
  }
  const auto delta = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(it->second);
  pool->blocks.erase(it);
  pool->blocks.emplace(moved, size);
  ++pool->allocations;
  pool->live_bytes += delta;
  add_live_bytes(delta);
  return moved;
}

void pool_destroy(MemoryPool* self) {
  HostPool* pool = as_pool(self);
  for (auto& [block, size] : pool->blocks) {
    std::free(block);
    --detail::counters().blocks;
    add_live_bytes(-static_cast<std::int64_t>(size));
  }
  pool->blocks.clear();
  --detail::counters().pools;
  delete pool;
}

}  // namespace

namespace detail {
MemoryPool* create_pool(const PoolAttributes*, Journal*, const char* name) {
  if (faults().pool_create.should_fail(name == nullptr ? "" : name)) {
    return nullptr;
  }
  auto* pool = new HostPool;
  pool->alloc = pool_alloc;
  pool->free = pool_free;
  pool->realloc = pool_realloc;
  pool->destroy = pool_destroy;
  pool->name = name == nullptr ? "" : name;
  ++counters().pools;
  return pool;
}
}  // namespace detail

PoolStats pool_stats(MemoryPool* p) {
  HostPool* pool = as_pool(p);
  std::lock_guard<std::mutex> lock(pool->mutex);
  return {pool->allocations, static_cast<std::int64_t>(pool->blocks.size()), pool->name,
          pool->live_bytes};
}

PoolBytes pool_bytes() {
  return {g_live_bytes.load(std::memory_order_relaxed),
          g_high_water_bytes.load(std::memory_order_relaxed)};
}

void reset_pool_high_water() {
  g_high_water_bytes.store(g_live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace host
