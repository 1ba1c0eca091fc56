// Memory pools: a small block is its own malloc'd allocation, so that
// AddressSanitizer and LeakSanitizer see overflows and leaks per block;
// destroying a pool frees whatever is still allocated from it.
//
// A pool that holds many small blocks at once (a deep tree's per-node
// records: each node's split choices, sums and count arrays) takes the
// next ones from slabs of its own, a huge page each: a block is cut from
// the slab's free end or reused from a list of freed blocks of its size
// class, and the slabs go back whole when the pool is destroyed. One fault
// then brings in the memory of thousands of blocks (from malloc each grows
// its arena by a few pages, a system call and page faults at a time), and
// the pool's end is one unmapping per slab, not a free per block. Once a
// slab is half cut, the next one is mapped and brought in ahead by a thread
// of the host's own (PageBringer below), as is the huge page after the one
// a chunk's cut reached. Under AddressSanitizer small blocks stay in
// malloc's memory.
//
// Large blocks come from huge pages once a pool has asked for a few MiB of
// them (the row blocks of a model, a worker's tables): a page fault then
// brings in 2 MiB at a time instead of 4 KiB, and on a virtual machine a
// fault of a small page costs several microseconds. Blocks up to a huge
// page are cut one after the other from the current chunk, which every
// pool shares; the current chunk starts over when it holds none, and one
// other chunk emptied of its blocks is kept for the next chunk (more go
// back to the system), so that memory the process touched once serves it
// again instead of being faulted in and zeroed afresh (on a virtual machine
// a huge page its host has taken back costs milliseconds to bring in). A
// block cut from memory handed out before is zero-filled only where it
// was asked with ALLOC_ZERO. A larger block is a mapping of its own that
// starts on a huge page, its header in the small page before it: the huge
// pages of a block that is never written (a worker's tables of a form its
// model does not use) are never brought in, and a block grown by realloc
// keeps its pages (mremap) instead of being copied into fresh ones. Under
// AddressSanitizer every such block is followed by a poisoned gap, and
// freed memory is poisoned.
//
// A block carries a small header in front of it: its size and its place in
// the pool's table of live blocks. Freeing a block reads its own header and
// one table entry, so the bookkeeping stays as cheap for a pool of a million
// blocks as for a pool of ten (a hash map of blocks would take a cache miss
// or two per call once it outgrows the caches). The table entry holding the
// block's own address is what proves a block belongs to the pool.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GX_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GX_POOL_ASAN 1
#endif
#if defined(GX_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "host/internal.h"

namespace host {
namespace {

struct BlockHeader {
  std::size_t slot;  // index in HostPool::slots, and the block's kind in the top bits
  std::size_t size;  // as requested, a zero-byte request counting 1
};
// The block after the header keeps malloc's alignment.
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);

// Where a block's memory comes from (the top two bits of its header's slot;
// a slab block's other bits hold its size class).
enum class BlockKind : std::size_t { Malloc = 0, Chunk = 1, Mapped = 2, Slab = 3 };
constexpr int kKindShift = 62;
constexpr std::size_t kSlotMask = (std::size_t{1} << kKindShift) - 1;

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallPage = 4096;
// Blocks of this size and more may come from huge pages ...
constexpr std::size_t kLargeBlock = std::size_t{16} << 10;
// ... once the pool has asked for this many bytes of them (a pool that owns
// a tree, at once): a pool with a large block or two keeps them in malloc's
// memory, where a block freed serves the next at once (in a chunk its room
// comes back only with the chunk's last block).
constexpr std::int64_t kLargeBytesBeforeChunks = std::int64_t{4} << 20;
// Blocks in chunks start on this boundary.
constexpr std::size_t kChunkAlign = 64;
// A chunk: address space for many blocks, aligned to its size so that a
// block finds its chunk's head. Its huge pages take memory only as blocks
// reach them, so that the blocks of a chunk lie one after the other across
// its huge pages (blocks of 232 KiB would leave 9% of each huge page unused
// in chunks of one huge page).
constexpr std::size_t kChunk = std::size_t{16} << 20;
#if defined(GX_POOL_ASAN)
constexpr std::size_t kRedzone = 64;  // poisoned bytes after each block
#else
constexpr std::size_t kRedzone = 0;
#endif

// The head of a chunk, in its first bytes.
struct ChunkHead {
  std::int64_t live;    // blocks cut from it and not yet freed
  std::size_t handed;   // bytes handed out so far (not fresh any more), from its start
  std::size_t ahead;    // the end of its huge pages brought in ahead so far
};
constexpr std::size_t kChunkFirst = (sizeof(ChunkHead) + kChunkAlign - 1) / kChunkAlign * kChunkAlign;

constexpr std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// ---- small blocks from slabs ----

// Small blocks stay in malloc's memory under AddressSanitizer, which then
// sees each one.
#if defined(GX_POOL_ASAN)
constexpr bool kSmallSlabs = false;
#else
constexpr bool kSmallSlabs = true;
#endif
// A pool's small blocks come from its slabs once its small blocks in
// malloc's memory hold this many bytes at once: a pool of a few blocks, or
// one whose blocks come and go (a worker's per-pass scratch), keeps them in
// malloc's memory, where a freed block serves the next at once.
constexpr std::int64_t kSmallLiveBeforeSlabs = std::int64_t{4} << 20;
// The same for a pool that owns a tree: past a small tree's few blocks its
// small blocks hold thousands of nodes' records (a growth's leaves keep
// their counts in its instance's pool), and the first MiB of them in
// malloc's memory would be brought in a small page at a time (on a virtual
// machine tens of microseconds a fault, as long as one huge page takes).
constexpr std::int64_t kTreeSmallLiveBeforeSlabs = std::int64_t{256} << 10;
// A slab: one huge page, aligned to its size so that a block finds its
// slab's head (and the pool that owns it).
constexpr std::size_t kSlab = kHugePage;
// The bytes a block takes in a slab (its header with it) are those of its
// size class: steps of 16 bytes up to 1 KiB, then eight classes per
// doubling up to the first large block, so that a freed block serves any
// later request of its class and no more than an eighth is lost to it.
constexpr std::size_t kSlabStep = 16;
constexpr std::size_t kLinearBytes = 1024;
constexpr std::size_t kLinearClasses = kLinearBytes / kSlabStep;
constexpr int kLinearBits = 10;  // 1 << kLinearBits == kLinearBytes
constexpr int kClassesPerDoubling = 8;
constexpr int kLargestBits = 15;  // the last class ends at 1 << kLargestBits
constexpr std::size_t kSmallClasses = kLinearClasses + kClassesPerDoubling * (kLargestBits - kLinearBits);
static_assert(kLinearBytes == std::size_t{1} << kLinearBits);
static_assert(kLargeBlock + sizeof(BlockHeader) <= std::size_t{1} << kLargestBits);
static_assert(kSlabStep % alignof(std::max_align_t) == 0);

// The size class of a block of `size` bytes, and the bytes the class takes
// with the header.
struct SlabClass {
  std::size_t index;
  std::size_t bytes;
};
constexpr SlabClass slab_class(std::size_t size) {
  const std::size_t total = round_up(sizeof(BlockHeader) + size, kSlabStep);
  if (total <= kLinearBytes) return {total / kSlabStep - 1, total};
  int bits = 0;  // 1 << bits < total <= 2 << bits
  while ((std::size_t{2} << bits) < total) ++bits;
  const std::size_t step = (std::size_t{1} << bits) / kClassesPerDoubling;
  const std::size_t bytes = round_up(total, step);
  const std::size_t within = bytes / step - kClassesPerDoubling - 1;
  return {kLinearClasses + static_cast<std::size_t>(bits - kLinearBits) * kClassesPerDoubling + within, bytes};
}
static_assert(slab_class(1).bytes == 32 && slab_class(1).index == 1);
static_assert(slab_class(kLinearBytes - sizeof(BlockHeader)).index == kLinearClasses - 1);
static_assert(slab_class(kLinearBytes - sizeof(BlockHeader) + 1).bytes == kLinearBytes + kLinearBytes / 8);
static_assert(slab_class(kLargeBlock - 1).index < kSmallClasses);

struct HostPool;
// The head of a slab, in its first bytes.
struct SlabHead {
  HostPool* owner;
};
constexpr std::size_t kSlabFirst = round_up(sizeof(SlabHead), kSlabStep);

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
  // Large blocks: the bytes asked for so far.
  std::int64_t large_bytes = 0;
  // The bytes of large blocks asked for that stay in malloc's memory.
  std::int64_t large_before = kLargeBytesBeforeChunks;
  // Made with POOL_FLAGS_OWNED_TREE.
  bool owns_tree = false;
  // Small blocks: the bytes of those live in malloc's memory, whether the
  // pool takes them from slabs now; the slabs, the free end of the last
  // one, the freed blocks of each size class (each holds the next in its
  // first bytes) and the blocks live in slabs with their bytes.
  std::int64_t malloc_small_live = 0;
  std::int64_t small_before = kSmallLiveBeforeSlabs;
  bool slabs_on = false;
  std::vector<SlabHead*> slabs;
  char* slab_next = nullptr;
  char* slab_end = nullptr;
  // The next slab, mapped and brought in ahead once the last one is half
  // cut (null until then).
  SlabHead* slab_ahead = nullptr;
  void* freed_small[kSmallClasses] = {};
  std::int64_t slab_blocks = 0;
  std::int64_t slab_bytes = 0;
};

HostPool* as_pool(MemoryPool* p) { return static_cast<HostPool*>(p); }

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }
void* block_after(BlockHeader* header) { return header + 1; }
BlockKind kind_of(const BlockHeader* header) { return static_cast<BlockKind>(header->slot >> kKindShift); }
std::size_t slot_index(const BlockHeader* header) { return header->slot & kSlotMask; }

void poison(void* p, std::size_t n) {
#if defined(GX_POOL_ASAN)
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void unpoison(void* p, std::size_t n) {
#if defined(GX_POOL_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unmap(void* p, std::size_t bytes) {
  unpoison(p, bytes);
  ::munmap(p, bytes);
}

// ---- pages brought in ahead ----

// A thread of the host's own that brings in huge pages a pool is about to
// cut blocks from (its next slab, the next huge page of the current
// chunk), so that a serial part of the work that makes many small records
// (a deep tree's nodes, with the other workers waiting) does not stop for
// a fault that zeroes 2 MiB (on a virtual machine, milliseconds where its
// host has taken the page back). Populating a range changes no byte in it:
// a range that is gone by then is refused harmlessly. Requests beyond a
// few waiting are dropped (the page then comes in when it is first
// written, as without them); so are all of them when the thread cannot
// start. The thread and its state live as long as the process.
class PageBringer {
 public:
  void bring(void* at, std::size_t bytes) {
    {
      // Never waits: a request that finds the thread taking one is dropped
      // (so is every request of a child process forked while the thread
      // held the lock, which it can never get).
      std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
      if (!lock.owns_lock()) return;
      if (!started_) start();
      if (!running_ || count_ == kWaiting) return;
      ranges_[(first_ + count_) % kWaiting] = {at, bytes};
      ++count_;
    }
    wake_.notify_one();
  }

 private:
  struct Range {
    void* at;
    std::size_t bytes;
  };
  static constexpr std::size_t kWaiting = 16;

  // The lock is held.
  void start() {
    started_ = true;
    OwnThread thread;
    running_ = thread.start([this] { run(); });
    if (running_) thread.detach();
  }
  void run() {
    for (;;) {
      Range range{};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return count_ > 0; });
        range = ranges_[first_];
        first_ = (first_ + 1) % kWaiting;
        --count_;
      }
      ::madvise(range.at, range.bytes, MADV_POPULATE_WRITE);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Range ranges_[kWaiting] = {};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool started_ = false;
  bool running_ = false;
};

// Made on first use and never destroyed: its thread may wait on it while
// the process ends.
PageBringer& page_bringer() {
  static PageBringer* bringer = new PageBringer;
  return *bringer;
}

// The bytes of a block's own mapping from its start: the small page of its
// header, then the block's huge pages.
std::size_t mapping_bytes(std::size_t size) { return kSmallPage + round_up(size + kRedzone, kHugePage); }
char* mapping_start(BlockHeader* header) {
  return reinterpret_cast<char*>(block_after(header)) - kSmallPage;
}

// A block's own mapping of `size` bytes: the block starts on a huge page
// and asks for huge pages, its header ends the small page before it. The
// header, or null when the system refuses.
BlockHeader* map_own(std::size_t size) {
  const std::size_t huge = mapping_bytes(size) - kSmallPage;
  auto* start = static_cast<char*>(map_huge_aligned(huge + kHugePage, kHugePage));
  if (start == nullptr) return nullptr;
  // The first huge page keeps only its last small page (the header's), so
  // that the block starts on the next one.
  ::munmap(start, kHugePage - kSmallPage);
  return reinterpret_cast<BlockHeader*>(start + kHugePage) - 1;
}

// A block's own mapping grown or shrunk to `size` bytes, its pages kept
// (moved to a new place where they cannot grow where they are); null when
// the system refuses, the block then as it was.
BlockHeader* remap_own(BlockHeader* header, std::size_t size) {
  char* start = mapping_start(header);
  const std::size_t from = mapping_bytes(header->size);
  const std::size_t to = mapping_bytes(size);
  if (to <= from) {
    if (to < from) ::munmap(start + to, from - to);
    return header;
  }
  // A place for the whole of it, laid out as map_own lays a new one out.
  BlockHeader* fresh = map_own(size);
  if (fresh == nullptr) return nullptr;
  char* place = mapping_start(fresh);
  void* moved = ::mremap(start, from, from, MREMAP_MAYMOVE | MREMAP_FIXED, place);
  if (moved == MAP_FAILED) {
    ::munmap(place, to);
    return nullptr;
  }
  return fresh;
}

// The bytes a block takes in a chunk, from its header.
std::size_t chunk_bytes(std::size_t size) { return round_up(sizeof(BlockHeader) + size + kRedzone, kChunkAlign); }

ChunkHead* chunk_of(BlockHeader* header) {
  return reinterpret_cast<ChunkHead*>(reinterpret_cast<std::uintptr_t>(header) & ~(kChunk - 1));
}

// The chunk that blocks are cut from, shared by every pool: one partly
// used huge page in all, however many pools take large blocks. The current
// chunk starts over when its last block is freed; another chunk emptied of
// its blocks is kept as the spare for the next chunk while there is none,
// and goes back to the system otherwise.
struct ChunkCutter {
  std::mutex mutex;
  ChunkHead* current = nullptr;
  std::size_t used = 0;  // bytes of the current chunk handed out since it started (over)
  ChunkHead* spare = nullptr;
};
ChunkCutter g_cutter;
std::atomic<std::int64_t> g_huge_mappings{0};  // chunks and own mappings held
std::atomic<std::int64_t> g_huge_blocks{0};    // live blocks in them

// A chunk to cut blocks from: the spare, or a fresh one; null when the
// system refuses. The cutter's lock is held.
ChunkHead* next_chunk() {
  if (ChunkHead* kept = g_cutter.spare; kept != nullptr) {
    g_cutter.spare = nullptr;
    return kept;
  }
  auto* fresh = static_cast<ChunkHead*>(map_huge_aligned(kChunk, kChunk));
  if (fresh == nullptr) return nullptr;
  poison(reinterpret_cast<char*>(fresh) + kChunkFirst, kChunk - kChunkFirst);
  ++g_huge_mappings;
  fresh->live = 0;
  fresh->handed = kChunkFirst;
  fresh->ahead = 0;
  return fresh;
}

// A chunk that holds no block any more and is not the current one: the
// spare if there is none, else back to the system. The cutter's lock is held.
void retire_chunk(ChunkHead* chunk) {
  if (g_cutter.spare == nullptr) {
    g_cutter.spare = chunk;
    return;
  }
  unmap(chunk, kChunk);
  --g_huge_mappings;
}

// Memory for a block of `size` bytes with its header, from huge pages,
// zero-filled when `flags` holds ALLOC_ZERO, the chunk's next huge page
// brought in `ahead`; null to take it from malloc.
BlockHeader* take_large(std::size_t size, std::uint32_t flags, bool ahead, BlockKind& kind) {
  const std::size_t need = chunk_bytes(size);
  if (need > kHugePage) {
    BlockHeader* header = map_own(size);  // fresh, so zero
    if (header == nullptr) return nullptr;
    poison(reinterpret_cast<char*>(block_after(header)) + size, mapping_bytes(size) - kSmallPage - size);
    ++g_huge_mappings;
    ++g_huge_blocks;
    kind = BlockKind::Mapped;
    return header;
  }
  std::lock_guard<std::mutex> lock(g_cutter.mutex);
  if (g_cutter.current == nullptr || g_cutter.used + need > kChunk) {
    ChunkHead* next = next_chunk();
    if (next == nullptr) return nullptr;
    // The chunk before stays until its blocks are freed.
    if (ChunkHead* full = g_cutter.current; full != nullptr && full->live == 0) retire_chunk(full);
    g_cutter.current = next;
    g_cutter.used = kChunkFirst;
  }
  ChunkHead* chunk = g_cutter.current;
  char* start = reinterpret_cast<char*>(chunk) + g_cutter.used;
  unpoison(start, sizeof(BlockHeader) + size);
  // Memory handed out before holds what its blocks left there.
  if (g_cutter.used < chunk->handed && (flags & ALLOC_ZERO) != 0) {
    std::memset(start + sizeof(BlockHeader), 0, std::min(size, chunk->handed - g_cutter.used - sizeof(BlockHeader)));
  }
  g_cutter.used += need;
  chunk->handed = std::max(chunk->handed, g_cutter.used);
  // For a pool that owns a tree: the huge page after the one the cut
  // reached, brought in ahead once.
  if (const std::size_t next = round_up(g_cutter.used, kHugePage); ahead && next < kChunk && next >= chunk->ahead) {
    page_bringer().bring(reinterpret_cast<char*>(chunk) + next, kHugePage);
    chunk->ahead = next + kHugePage;
  }
  ++chunk->live;
  ++g_huge_blocks;
  kind = BlockKind::Chunk;
  return reinterpret_cast<BlockHeader*>(start);
}

// Gives back the memory of a block from huge pages.
void give_large(BlockHeader* header) {
  --g_huge_blocks;
  if (kind_of(header) == BlockKind::Mapped) {
    unmap(mapping_start(header), mapping_bytes(header->size));
    --g_huge_mappings;
    return;
  }
  ChunkHead* chunk = chunk_of(header);
  std::lock_guard<std::mutex> lock(g_cutter.mutex);
  poison(header, sizeof(BlockHeader) + header->size);
  if (--chunk->live > 0) return;
  if (chunk == g_cutter.current) {
    g_cutter.used = kChunkFirst;  // starts over
    return;
  }
  retire_chunk(chunk);
}

std::atomic<std::int64_t> g_small_slabs{0};  // slabs of every pool

// A fresh slab for the pool, or false. The pool's lock is held.
bool add_slab(HostPool* pool) {
  auto* slab = pool->slab_ahead;
  if (slab == nullptr) {
    slab = static_cast<SlabHead*>(map_huge_aligned(kSlab, kSlab));
    if (slab == nullptr) return false;
    ++g_small_slabs;
  }
  pool->slab_ahead = nullptr;
  try {
    pool->slabs.push_back(slab);
  } catch (const std::bad_alloc&) {
    ::munmap(slab, kSlab);
    --g_small_slabs;
    return false;
  }
  slab->owner = pool;
  pool->slab_next = reinterpret_cast<char*>(slab) + kSlabFirst;
  pool->slab_end = reinterpret_cast<char*>(slab) + kSlab;
  return true;
}

// A small block from the pool's slabs, once its small blocks in malloc's
// memory have held enough bytes; null to take it from malloc. Zero-filled
// when `flags` holds ALLOC_ZERO (a block cut from a slab's free end is
// fresh, so zero).
void* alloc_small(HostPool* pool, std::size_t size, std::uint32_t flags) {
  if (!kSmallSlabs) return nullptr;
  std::lock_guard<std::mutex> lock(pool->mutex);
  if (!pool->slabs_on) {
    if (pool->malloc_small_live + static_cast<std::int64_t>(size) <= pool->small_before) return nullptr;
    pool->slabs_on = true;
  }
  const SlabClass c = slab_class(size);
  BlockHeader* header = nullptr;
  if (void* freed = pool->freed_small[c.index]; freed != nullptr) {
    std::memcpy(&pool->freed_small[c.index], freed, sizeof(void*));
    header = header_of(freed);
    if ((flags & ALLOC_ZERO) != 0) std::memset(freed, 0, size);
  } else {
    if (static_cast<std::size_t>(pool->slab_end - pool->slab_next) < c.bytes && !add_slab(pool)) return nullptr;
    header = reinterpret_cast<BlockHeader*>(pool->slab_next);
    pool->slab_next += c.bytes;
    if (pool->slab_ahead == nullptr && pool->slab_end - pool->slab_next < static_cast<std::ptrdiff_t>(kSlab / 2)) {
      // Where the next slab's mapping is refused, add_slab asks again.
      pool->slab_ahead = static_cast<SlabHead*>(map_huge_aligned(kSlab, kSlab));
      if (pool->slab_ahead != nullptr) {
        ++g_small_slabs;
        page_bringer().bring(pool->slab_ahead, kSlab);
      }
    }
  }
  header->size = size;
  header->slot = c.index | (static_cast<std::size_t>(BlockKind::Slab) << kKindShift);
  ++pool->slab_blocks;
  pool->slab_bytes += static_cast<std::int64_t>(size);
  ++pool->live_blocks;
  ++pool->allocations;
  pool->live_bytes += static_cast<std::int64_t>(size);
  return block_after(header);
}

// Aborts unless the block is a live one of the pool's slabs: a block of
// another pool's slabs or one already freed is a fault in the caller. The
// pool's lock is held.
void check_small(HostPool* pool, const BlockHeader* header) {
  const auto* slab = reinterpret_cast<const SlabHead*>(reinterpret_cast<std::uintptr_t>(header) & ~(kSlab - 1));
  if (slab->owner != pool || header->size == 0 || slot_index(header) >= kSmallClasses) std::abort();
}

// Takes back a live block of the pool's slabs (check_small). The pool's
// lock is held. The bytes the block held.
std::size_t free_small(HostPool* pool, void* block) {
  BlockHeader* header = header_of(block);
  check_small(pool, header);
  const std::size_t index = slot_index(header);
  const std::size_t size = header->size;
  header->size = 0;  // freed: a second free is told
  std::memcpy(block, &pool->freed_small[index], sizeof(void*));
  pool->freed_small[index] = block;
  --pool->slab_blocks;
  pool->slab_bytes -= static_cast<std::int64_t>(size);
  --pool->live_blocks;
  pool->live_bytes -= static_cast<std::int64_t>(size);
  return size;
}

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
  const std::size_t slot = slot_index(header_of(block));
  if (slot >= pool->slots.size() || pool->slots[slot] != block) {
    std::abort();
  }
  return slot;
}

// The bytes a block adds to its pool's small blocks in malloc's memory.
std::int64_t malloc_small_bytes(BlockKind kind, std::size_t size) {
  return kind == BlockKind::Malloc && size < kLargeBlock ? static_cast<std::int64_t>(size) : 0;
}

// Enters a new block in the table; false when the table cannot grow. The
// pool's lock is held.
bool enter_block(HostPool* pool, BlockHeader* header, BlockKind kind) {
  void* block = block_after(header);
  std::size_t slot = 0;
  if (!pool->free_slots.empty()) {
    slot = pool->free_slots.back();
    pool->free_slots.pop_back();
    pool->slots[slot] = block;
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
    slot = pool->slots.size() - 1;
  }
  header->slot = slot | (static_cast<std::size_t>(kind) << kKindShift);
  pool->malloc_small_live += malloc_small_bytes(kind, header->size);
  ++pool->live_blocks;
  ++pool->allocations;
  pool->live_bytes += static_cast<std::int64_t>(header->size);
  return true;
}

// A large block from huge pages, once the pool has asked for enough of
// them; null to take it from malloc.
void* alloc_large(HostPool* pool, std::size_t size, std::uint32_t flags) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->large_bytes += static_cast<std::int64_t>(size);
  if (pool->large_bytes <= pool->large_before) return nullptr;
  BlockKind kind = BlockKind::Malloc;
  BlockHeader* header = take_large(size, flags, pool->owns_tree, kind);
  if (header == nullptr) return nullptr;
  header->size = size;
  header->slot = static_cast<std::size_t>(kind) << kKindShift;
  if (!enter_block(pool, header, kind)) {
    give_large(header);
    return nullptr;
  }
  return block_after(header);
}

// A block without the fault check.
void* alloc_block(HostPool* pool, std::size_t bytes, std::uint32_t flags) {
  const std::size_t size = bytes == 0 ? 1 : bytes;
  if (size > SIZE_MAX / 2) {
    return nullptr;
  }
  void* block = size >= kLargeBlock ? alloc_large(pool, size, flags) : alloc_small(pool, size, flags);
  if (block == nullptr) {
    const std::size_t total = sizeof(BlockHeader) + size;
    void* raw = (flags & ALLOC_ZERO) != 0 ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) {
      return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (!enter_block(pool, header, BlockKind::Malloc)) {
      std::free(raw);
      return nullptr;
    }
    block = block_after(header);
  }
  ++detail::counters().blocks;
  add_live_bytes(static_cast<std::int64_t>(size));
  return block;
}

void* pool_alloc(MemoryPool* self, std::size_t bytes, std::uint32_t flags) {
  HostPool* pool = as_pool(self);
  if (alloc_fails(pool)) {
    return nullptr;
  }
  return alloc_block(pool, bytes, flags);
}

void pool_free(MemoryPool* self, void* block) {
  if (block == nullptr) {
    return;
  }
  HostPool* pool = as_pool(self);
  BlockHeader* header = header_of(block);
  std::size_t size = 0;
  bool from_malloc = true;
  if (kind_of(header) == BlockKind::Slab) {
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      size = free_small(pool, block);
    }
    --detail::counters().blocks;
    add_live_bytes(-static_cast<std::int64_t>(size));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    const std::size_t slot = slot_of(pool, block);
    size = header->size;
    pool->slots[slot] = nullptr;
    pool->free_slots.push_back(slot);  // within the room taken when the slot was made
    --pool->live_blocks;
    pool->live_bytes -= static_cast<std::int64_t>(size);
    from_malloc = kind_of(header) == BlockKind::Malloc;
    pool->malloc_small_live -= malloc_small_bytes(kind_of(header), size);
    if (!from_malloc) give_large(header);
  }
  --detail::counters().blocks;
  add_live_bytes(-static_cast<std::int64_t>(size));
  if (from_malloc) std::free(header);
}

// A block from huge pages or a slab moves: a new block, the bytes both
// hold, the old one freed.
void* move_block(HostPool* pool, void* block, std::size_t old_size, std::size_t bytes) {
  void* moved = alloc_block(pool, bytes, 0);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(old_size, bytes == 0 ? std::size_t{1} : bytes));
  pool_free(pool, block);
  return moved;
}

// A block of its own mapping that stays one, grown or shrunk with its
// pages (remap_own); null when the system refuses, the block then as it
// was. The pool's lock is held.
void* remap_block(HostPool* pool, std::size_t slot, void* block, std::size_t size) {
  BlockHeader* header = header_of(block);
  const std::size_t old_size = header->size;
  unpoison(block, mapping_bytes(old_size) - kSmallPage);
  BlockHeader* moved = remap_own(header, size);
  if (moved == nullptr) {
    poison(static_cast<char*>(block) + old_size, mapping_bytes(old_size) - kSmallPage - old_size);
    return nullptr;
  }
  moved->size = size;
  void* at = block_after(moved);
  poison(static_cast<char*>(at) + size, mapping_bytes(size) - kSmallPage - size);
  pool->slots[slot] = at;
  const auto delta = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(old_size);
  ++pool->allocations;
  pool->live_bytes += delta;
  add_live_bytes(delta);
  return at;
}

void* pool_realloc(MemoryPool* self, void* block, std::size_t bytes) {
  if (block == nullptr) {
    return pool_alloc(self, bytes, 0);
  }
  HostPool* pool = as_pool(self);
  if (alloc_fails(pool)) {
    return nullptr;
  }
  const std::size_t size = bytes == 0 ? 1 : bytes;
  if (size > SIZE_MAX / 2) {
    return nullptr;
  }
  if (kind_of(header_of(block)) == BlockKind::Slab) {
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      check_small(pool, header_of(block));
    }
    return move_block(pool, block, header_of(block)->size, bytes);
  }
  std::unique_lock<std::mutex> lock(pool->mutex);
  const std::size_t slot = slot_of(pool, block);
  const std::size_t old_size = header_of(block)->size;
  if (kind_of(header_of(block)) == BlockKind::Mapped && chunk_bytes(size) > kHugePage) {
    return remap_block(pool, slot, block, size);
  }
  if (kind_of(header_of(block)) != BlockKind::Malloc) {
    lock.unlock();
    return move_block(pool, block, old_size, bytes);
  }
  auto* header = static_cast<BlockHeader*>(std::realloc(header_of(block), sizeof(BlockHeader) + size));
  if (header == nullptr) {
    return nullptr;
  }
  header->size = size;
  void* moved = block_after(header);
  pool->slots[slot] = moved;
  const auto delta = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(old_size);
  pool->malloc_small_live += malloc_small_bytes(BlockKind::Malloc, size) - malloc_small_bytes(BlockKind::Malloc, old_size);
  ++pool->allocations;
  pool->live_bytes += delta;
  add_live_bytes(delta);
  return moved;
}

// Blocks ahead in the table whose headers are fetched while one is freed:
// a pool of a million blocks (a deep tree's nodes) then frees them at the
// pace of the allocator, not of a cache miss per header.
constexpr std::size_t kDestroyLookAhead = 8;

void pool_destroy(MemoryPool* self) {
  HostPool* pool = as_pool(self);
  const std::size_t slots = pool->slots.size();
  std::int64_t blocks = 0;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < slots; ++i) {
    if (i + kDestroyLookAhead < slots) {
      if (void* ahead = pool->slots[i + kDestroyLookAhead]; ahead != nullptr) __builtin_prefetch(header_of(ahead));
    }
    void* block = pool->slots[i];
    if (block == nullptr) {
      continue;
    }
    BlockHeader* header = header_of(block);
    bytes += static_cast<std::int64_t>(header->size);
    ++blocks;
    if (kind_of(header) == BlockKind::Malloc) {
      std::free(header);
    } else {
      give_large(header);
    }
  }
  // The slabs whole, with their blocks.
  blocks += pool->slab_blocks;
  bytes += pool->slab_bytes;
  for (SlabHead* slab : pool->slabs) ::munmap(slab, kSlab);
  g_small_slabs -= static_cast<std::int64_t>(pool->slabs.size());
  if (pool->slab_ahead != nullptr) {
    ::munmap(pool->slab_ahead, kSlab);
    --g_small_slabs;
  }
  // The counters once for all the pool's blocks.
  detail::counters().blocks -= blocks;
  add_live_bytes(-bytes);
  --detail::counters().pools;
  delete pool;
}

}  // namespace

namespace detail {
MemoryPool* create_pool(const PoolAttributes* attributes, Journal*, const char* name) {
  if (faults().pool_create.should_fail(name == nullptr ? "" : name)) {
    return nullptr;
  }
  auto* pool = new HostPool;
  pool->alloc = pool_alloc;
  pool->free = pool_free;
  pool->realloc = pool_realloc;
  pool->destroy = pool_destroy;
  pool->name = name == nullptr ? "" : name;
  // A pool that owns a tree holds its nodes' records as long as it lives,
  // and a deep tree's records are many MiB, made in the serial part of
  // each pass: its large blocks come from huge pages from the first, its
  // small ones from slabs past its first few.
  if (attributes != nullptr && attributes->flags == POOL_FLAGS_OWNED_TREE) {
    pool->owns_tree = true;
    pool->large_before = 0;
    pool->small_before = kTreeSmallLiveBeforeSlabs;
  }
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
  std::int64_t kept = 0;
  {
    std::lock_guard<std::mutex> lock(g_cutter.mutex);
    kept = (g_cutter.spare != nullptr ? 1 : 0) + (g_cutter.current != nullptr && g_cutter.current->live == 0 ? 1 : 0);
  }
  return {g_live_bytes.load(std::memory_order_relaxed),
          g_high_water_bytes.load(std::memory_order_relaxed),
          g_huge_blocks.load(std::memory_order_relaxed),
          g_huge_mappings.load(std::memory_order_relaxed),
          g_small_slabs.load(std::memory_order_relaxed),
          kept};
}

void reset_pool_high_water() {
  g_high_water_bytes.store(g_live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void* map_huge_aligned(std::size_t bytes, std::size_t align) {
  const std::size_t padded = bytes + align;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(at, align);
  if (aligned > at) ::munmap(raw, aligned - at);
  if (const std::uintptr_t tail = at + padded - (aligned + bytes); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  }
  void* p = reinterpret_cast<void*>(aligned);
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

}  // namespace host
