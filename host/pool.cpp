// Memory pools: every block is its own malloc'd allocation, so that
// AddressSanitizer and LeakSanitizer see overflows and leaks per block;
// destroying a pool frees whatever is still allocated from it.
//
// A block carries a small header in front of it: its size and its place in
// the pool's table of live blocks. Freeing a block reads its own header and
// one table entry, so the bookkeeping stays as cheap for a pool of a million
// blocks as for a pool of ten (a hash map of blocks would take a cache miss
// or two per call once it outgrows the caches). The table entry holding the
// block's own address is what proves a block belongs to the pool.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/internal.h"

namespace host {
namespace {

struct BlockHeader {
  std::size_t slot;  // index in HostPool::slots
  std::size_t size;  // as requested, a zero-byte request counting 1
};
// The block after the header keeps malloc's alignment.
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);

struct HostPool : MemoryPool {
  std::mutex mutex;
  // Live blocks by slot; a free slot holds null and its index waits in
  // free_slots for the next block.
  std::vector<void*> slots;
  std::vector<std::size_t> free_slots;
  std::int64_t live_blocks = 0;
  std::string name;
  std::int64_t allocations = 0;
  std::int64_t live_bytes = 0;
};

HostPool* as_pool(MemoryPool* p) { return static_cast<HostPool*>(p); }

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }
void* block_after(BlockHeader* header) { return header + 1; }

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

// The slot of a block of this pool; aborts on anything else (a block of
// another pool, one already freed): a fault in the caller. The pool's lock
// is held.
std::size_t slot_of(HostPool* pool, void* block) {
  const std::size_t slot = header_of(block)->slot;
  if (slot >= pool->slots.size() || pool->slots[slot] != block) {
    std::abort();
  }
  return slot;
}

// Enters a new block in the table; false when the table cannot grow. The
// pool's lock is held.
bool enter_block(HostPool* pool, BlockHeader* header) {
  void* block = block_after(header);
  if (!pool->free_slots.empty()) {
    header->slot = pool->free_slots.back();
    pool->free_slots.pop_back();
    pool->slots[header->slot] = block;
  } else {
    try {
      pool->slots.push_back(block);
      // Room to give every slot back, taken as the table grows (so
      // geometrically) so that a free never allocates.
      if (pool->free_slots.capacity() < pool->slots.size()) {
        pool->free_slots.reserve(pool->slots.capacity());
      }
    } catch (const std::bad_alloc&) {
      if (!pool->slots.empty() && pool->slots.back() == block) pool->slots.pop_back();
      return false;
    }
    header->slot = pool->slots.size() - 1;
  }
  ++pool->live_blocks;
  return true;
}

void* pool_alloc(MemoryPool* self, std::size_t bytes, std::uint32_t flags) {
  HostPool* pool = as_pool(self);
  if (alloc_fails(pool)) {
    return nullptr;
  }
  const std::size_t size = bytes == 0 ? 1 : bytes;
  if (size > SIZE_MAX - sizeof(BlockHeader)) {
    return nullptr;
  }
  const std::size_t total = sizeof(BlockHeader) + size;
  void* raw = (flags & ALLOC_ZERO) != 0 ? std::calloc(1, total) : std::malloc(total);
  if (raw == nullptr) {
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = size;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (!enter_block(pool, header)) {
      std::free(raw);
      return nullptr;
    }
    ++pool->allocations;
    pool->live_bytes += static_cast<std::int64_t>(size);
  }
  ++detail::counters().blocks;
  add_live_bytes(static_cast<std::int64_t>(size));
  return block_after(header);
}

void pool_free(MemoryPool* self, void* block) {
  if (block == nullptr) {
    return;
  }
  HostPool* pool = as_pool(self);
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    const std::size_t slot = slot_of(pool, block);
    size = header_of(block)->size;
    pool->slots[slot] = nullptr;
    pool->free_slots.push_back(slot);  // within the room taken when the slot was made
    --pool->live_blocks;
    pool->live_bytes -= static_cast<std::int64_t>(size);
  }
  --detail::counters().blocks;
  add_live_bytes(-static_cast<std::int64_t>(size));
  std::free(header_of(block));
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
  const std::size_t slot = slot_of(pool, block);
  const std::size_t size = bytes == 0 ? 1 : bytes;
  if (size > SIZE_MAX - sizeof(BlockHeader)) {
    return nullptr;
  }
  const std::size_t old_size = header_of(block)->size;
  auto* header = static_cast<BlockHeader*>(std::realloc(header_of(block), sizeof(BlockHeader) + size));
  if (header == nullptr) {
    return nullptr;
  }
  header->size = size;
  void* moved = block_after(header);
  pool->slots[slot] = moved;
  const auto delta = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(old_size);
  ++pool->allocations;
  pool->live_bytes += delta;
  add_live_bytes(delta);
  return moved;
}

void pool_destroy(MemoryPool* self) {
  HostPool* pool = as_pool(self);
  for (void* block : pool->slots) {
    if (block == nullptr) {
      continue;
    }
    const auto size = static_cast<std::int64_t>(header_of(block)->size);
    std::free(header_of(block));
    --detail::counters().blocks;
    add_live_bytes(-size);
  }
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
  return {pool->allocations, pool->live_blocks, pool->name, pool->live_bytes};
}

PoolBytes pool_bytes() {
  return {g_live_bytes.load(std::memory_order_relaxed),
          g_high_water_bytes.load(std::memory_order_relaxed)};
}

void reset_pool_high_water() {
  g_high_water_bytes.store(g_live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace host
