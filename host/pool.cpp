// Memory pools: every block is its own malloc'd allocation, so that
// AddressSanitizer and LeakSanitizer see overflows and leaks per block;
// destroying a pool frees whatever is still allocated from it.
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
};

HostPool* as_pool(MemoryPool* p) { return static_cast<HostPool*>(p); }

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
  ++detail::counters().blocks;
  return block;
}

void pool_free(MemoryPool* self, void* block) {
  if (block == nullptr) {
    return;
  }
  HostPool* pool = as_pool(self);
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    auto it = pool->blocks.find(block);
    if (it == pool->blocks.end()) {
      std::abort();  // not a block of this pool: a fault in the caller
    }
    pool->blocks.erase(it);
  }
  --detail::counters().blocks;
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
  pool->blocks.erase(it);
  pool->blocks.emplace(moved, size);
  ++pool->allocations;
  return moved;
}

void pool_destroy(MemoryPool* self) {
  HostPool* pool = as_pool(self);
  for (auto& [block, size] : pool->blocks) {
    (void)size;
    std::free(block);
    --detail::counters().blocks;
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
  return {pool->allocations, static_cast<std::int64_t>(pool->blocks.size()), pool->name};
}

}  // namespace host
