// The host pools' byte accounting, which the load benchmark measures with:
// live bytes per pool and over all pools, and a high-water mark with a reset.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/host.h"

namespace {

TEST(HostPoolBytes, LiveAndHighWaterFollowAllocReallocFreeAndDestroy) {
  KernelServices* k = host::services();
  const PoolAttributes attributes{};
  MemoryPool* pool = k->create_pool(&attributes, nullptr, "bytes pool");
  ASSERT_NE(pool, nullptr);
  const std::int64_t base = host::pool_bytes().live;
  host::reset_pool_high_water();
  EXPECT_EQ(host::pool_bytes().high_water, base);

  void* a = pool->alloc(pool, 100, 0);
  void* b = pool->alloc(pool, 50, ALLOC_ZERO);
  void* empty = pool->alloc(pool, 0, 0);  // counts 1
  ASSERT_TRUE(a != nullptr && b != nullptr && empty != nullptr);
  EXPECT_EQ(host::pool_bytes().live, base + 151);
  EXPECT_EQ(host::pool_stats(pool).live_bytes, 151);

  a = pool->realloc(pool, a, 400);  // +300
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(host::pool_bytes().live, base + 451);
  a = pool->realloc(pool, a, 10);  // -390; the mark stays
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(host::pool_bytes().live, base + 61);
  EXPECT_EQ(host::pool_bytes().high_water, base + 451);

  pool->free(pool, b);
  EXPECT_EQ(host::pool_bytes().live, base + 11);
  EXPECT_EQ(host::pool_stats(pool).live_bytes, 11);
  host::reset_pool_high_water();
  EXPECT_EQ(host::pool_bytes().high_water, base + 11);

  // A failed allocation counts nothing.
  host::faults().alloc.arm(1, "bytes pool");
  EXPECT_EQ(pool->alloc(pool, 1000, 0), nullptr);
  host::faults().alloc.disarm();
  EXPECT_EQ(host::pool_bytes().high_water, base + 11);

  pool->destroy(pool);  // frees a and empty
  EXPECT_EQ(host::pool_bytes().live, base);
}

}  // namespace

namespace {

// A pool that asks for many large blocks (a model's row blocks) gets them
// from huge pages: cut one after the other from chunks shared by every pool,
// fresh (zero-filled whether asked or not), a block larger than a huge page
// in a mapping of its own, whose pages come in only as they are written and
// stay with it when it grows; a pool with a large block or two keeps them in
// malloc's memory. When the last block of a chunk goes (also when its pool
// is destroyed with its blocks), the chunk is kept for the next blocks while
// it is the current one or the one spare; any other goes back to the system
// (mincore finds it unmapped). Blocks cut again from memory handed out before
// are zero-filled where asked. A reallocation keeps the bytes; the counters
// of bytes and the faults on demand work as for any block.
TEST(HostPoolHugePages, LargeBlocksComeFromSharedChunksAndGoBackWithTheirLastBlock) {
  KernelServices* k = host::services();
  const PoolAttributes attributes{};
  MemoryPool* few = k->create_pool(&attributes, nullptr, "few large");
  MemoryPool* many = k->create_pool(&attributes, nullptr, "many large");
  MemoryPool* other = k->create_pool(&attributes, nullptr, "other large");
  ASSERT_TRUE(few != nullptr && many != nullptr && other != nullptr);
  const host::PoolBytes base = host::pool_bytes();

  void* lone = few->alloc(few, 100 << 10, ALLOC_ZERO);
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(host::pool_bytes().huge_blocks, base.huge_blocks) << "one large block stays in malloc's memory";

  constexpr std::size_t kBlock = 238112;  // a row block of 1063 rows x 28 doubles
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 40; ++i) {
    MemoryPool* pool = i % 2 == 0 ? many : other;
    auto* b = static_cast<unsigned char*>(pool->alloc(pool, kBlock, i % 4 == 0 ? ALLOC_ZERO : 0));
    ASSERT_NE(b, nullptr);
    // Zero-filled where asked for, and in fresh huge pages (from block 34 on,
    // when no emptied chunk is kept from an earlier test) always.
    if (i % 4 == 0 || (i >= 34 && base.kept_chunks == 0)) {
      EXPECT_EQ(std::count(b, b + kBlock, 0), static_cast<std::ptrdiff_t>(kBlock)) << "block " << i;
    }
    std::memset(b, i + 1, kBlock);
    blocks.push_back(b);
  }
  const host::PoolBytes after = host::pool_bytes();
  // Each pool's blocks up to 4 MiB asked for (17) from malloc, the rest from huge pages.
  EXPECT_EQ(after.huge_blocks - base.huge_blocks, 40 - 2 * 17);
  EXPECT_GE(after.huge_mappings - base.huge_mappings, base.kept_chunks == 0 ? 1 : 0);
  EXPECT_LE(after.huge_mappings - base.huge_mappings, 2);
  EXPECT_EQ(after.live - base.live, static_cast<std::int64_t>(40 * kBlock + (100 << 10)));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(blocks[static_cast<std::size_t>(i)][kBlock - 1], i + 1) << "blocks overlap at " << i;
  }
  // A block larger than a huge page: a mapping of its own, on a huge page,
  // whose pages no one wrote are not in memory.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto resident = [&](const void* at) {
    unsigned char residency = 0;
    void* first = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) / page * page);
    return ::mincore(first, page, &residency) == 0 && (residency & 1) != 0;
  };
  constexpr std::size_t kBig = (std::size_t{5} << 20) + 3;
  auto* big = static_cast<unsigned char*>(many->alloc(many, kBig, 0));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(host::pool_bytes().huge_mappings, after.huge_mappings + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % (std::uintptr_t{2} << 20), 0u);
  big[kBig - 1] = 7;
  EXPECT_FALSE(resident(big)) << "the first huge page of a block written only at its end";
  // Grown with its pages, and shrunk.
  big[0] = 5;
  big = static_cast<unsigned char*>(many->realloc(many, big, 3 * kBig));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(host::pool_bytes().huge_mappings, after.huge_mappings + 1);
  EXPECT_EQ(host::pool_bytes().live - after.live, static_cast<std::int64_t>(3 * kBig));
  EXPECT_EQ(big[0], 5);
  EXPECT_EQ(big[kBig - 1], 7);
  big[3 * kBig - 1] = 9;
  big = static_cast<unsigned char*>(many->realloc(many, big, kBig));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big[0], 5);
  EXPECT_EQ(big[kBig - 1], 7);
  EXPECT_EQ(host::pool_bytes().live - after.live, static_cast<std::int64_t>(kBig));
  // Moved by a reallocation, with its bytes.
  auto* last = static_cast<unsigned char*>(other->realloc(other, blocks.back(), 2 * kBlock));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last[kBlock - 1], 40);
  blocks.back() = last;
  host::faults().alloc.arm(1, "many large");
  EXPECT_EQ(many->alloc(many, kBlock, 0), nullptr);
  host::faults().alloc.disarm();

  many->free(many, big);
  EXPECT_EQ(host::pool_bytes().huge_mappings, after.huge_mappings);
  for (std::size_t i = 0; i < blocks.size(); i += 2) many->free(many, blocks[i]);
  other->destroy(other);  // with its blocks
  few->free(few, lone);
  EXPECT_EQ(host::pool_bytes().huge_blocks, base.huge_blocks);
  EXPECT_EQ(host::pool_bytes().live, base.live);
  const host::PoolBytes emptied = host::pool_bytes();
  EXPECT_EQ(emptied.huge_mappings - emptied.kept_chunks, base.huge_mappings - base.kept_chunks);
  EXPECT_LE(emptied.kept_chunks, 2);

  // Blocks over three chunks, written whole, then freed in turn: the first
  // chunk emptied is kept as the spare, the second goes back to the system,
  // the current one starts over. Cut again, they are zero-filled where
  // asked, and take no new mapping.
  constexpr int kOverThreeChunks = 3 * 70;
  blocks.clear();
  for (int i = 0; i < kOverThreeChunks; ++i) {
    auto* b = static_cast<unsigned char*>(many->alloc(many, kBlock, 0));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0xA5, kBlock);
    blocks.push_back(b);
  }
  constexpr std::uintptr_t kChunk = std::uintptr_t{16} << 20;
  auto chunk_of = [&](const void* b) { return reinterpret_cast<std::uintptr_t>(b) & ~(kChunk - 1); };
  std::vector<std::uintptr_t> chunks;
  for (unsigned char* b : blocks) {
    if (std::find(chunks.begin(), chunks.end(), chunk_of(b)) == chunks.end()) chunks.push_back(chunk_of(b));
  }
  ASSERT_GE(chunks.size(), 3u);
  const unsigned char* in_second = nullptr;
  for (unsigned char* b : blocks) {
    if (in_second == nullptr && chunk_of(b) == chunks[1]) in_second = b;
    many->free(many, b);
  }
  const host::PoolBytes freed = host::pool_bytes();
  EXPECT_EQ(freed.kept_chunks, 2);
  EXPECT_EQ(freed.huge_mappings - freed.kept_chunks, base.huge_mappings - base.kept_chunks);
  unsigned char residency = 0;
  EXPECT_NE(::mincore(reinterpret_cast<void*>(chunk_of(in_second)), page, &residency), 0)
      << "a second emptied chunk stayed mapped";
  blocks.clear();
  for (int i = 0; i < 2 * 60; ++i) {
    const bool zero = i % 2 == 0;
    auto* b = static_cast<unsigned char*>(many->alloc(many, kBlock, zero ? ALLOC_ZERO : 0));
    ASSERT_NE(b, nullptr);
    if (zero) {
      EXPECT_EQ(std::count(b, b + kBlock, 0), static_cast<std::ptrdiff_t>(kBlock)) << "block " << i;
    }
    std::memset(b, i + 1, kBlock);
    blocks.push_back(b);
  }
  EXPECT_EQ(host::pool_bytes().huge_mappings, freed.huge_mappings) << "the kept chunks serve the next blocks";
  for (int i = 0; i < 2 * 60; ++i) {
    EXPECT_EQ(blocks[static_cast<std::size_t>(i)][0], i + 1) << "blocks overlap at " << i;
  }
  many->destroy(many);
  few->destroy(few);
}

}  // namespace

namespace {

// A pool that owns a tree (the kind a tree's store and a growth's work pool
// are made with) takes its large blocks from huge pages from the first: a
// deep tree's records are many MiB, made in the serial part of each pass.
// Any other pool keeps its first few MiB of them in malloc's memory.
TEST(HostPoolHugePages, APoolThatOwnsATreeTakesLargeBlocksFromHugePagesAtOnce) {
  KernelServices* k = host::services();
  PoolAttributes owner{};
  owner.flags = POOL_FLAGS_OWNED_TREE;
  const PoolAttributes plain{};
  struct Case {
    const PoolAttributes* attributes;
    bool huge;
  };
  for (const Case& c : {Case{&owner, true}, Case{&plain, false}}) {
    MemoryPool* pool = k->create_pool(c.attributes, nullptr, "first large");
    ASSERT_NE(pool, nullptr);
    const host::PoolBytes base = host::pool_bytes();
    auto* b = static_cast<unsigned char*>(pool->alloc(pool, 64 << 10, ALLOC_ZERO));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::count(b, b + (64 << 10), 0), 64 << 10);
    EXPECT_EQ(host::pool_bytes().huge_blocks - base.huge_blocks, c.huge ? 1 : 0) << "flags " << c.attributes->flags;
    pool->destroy(pool);
    EXPECT_EQ(host::pool_bytes().huge_blocks, base.huge_blocks);
  }
}

}  // namespace
