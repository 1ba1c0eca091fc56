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
// in a mapping of its own; a pool with a large block or two keeps them in
// malloc's memory. When the last block of a chunk goes, the chunk goes back
// to the system (mincore finds it unmapped), also when the pool is destroyed
// with its blocks; a reallocation keeps the bytes; the counters of bytes and
// the faults on demand work as for any block.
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
    // Zero-filled where asked for, and in huge pages (from block 34 on) always.
    if (i % 4 == 0 || i >= 34) {
      EXPECT_EQ(std::count(b, b + kBlock, 0), static_cast<std::ptrdiff_t>(kBlock)) << "block " << i;
    }
    std::memset(b, i + 1, kBlock);
    blocks.push_back(b);
  }
  const host::PoolBytes after = host::pool_bytes();
  // Each pool's blocks up to 4 MiB asked for (17) from malloc, the rest from huge pages.
  EXPECT_EQ(after.huge_blocks - base.huge_blocks, 40 - 2 * 17);
  EXPECT_GE(after.huge_mappings - base.huge_mappings, 1);
  EXPECT_LE(after.huge_mappings - base.huge_mappings, 2);
  EXPECT_EQ(after.live - base.live, static_cast<std::int64_t>(40 * kBlock + (100 << 10)));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(blocks[static_cast<std::size_t>(i)][kBlock - 1], i + 1) << "blocks overlap at " << i;
  }
  // A block larger than a huge page: a mapping of its own.
  constexpr std::size_t kBig = (std::size_t{5} << 20) + 3;
  auto* big = static_cast<unsigned char*>(many->alloc(many, kBig, 0));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(host::pool_bytes().huge_mappings, after.huge_mappings + 1);
  big[kBig - 1] = 7;
  // Moved by a reallocation, with its bytes.
  auto* last = static_cast<unsigned char*>(other->realloc(other, blocks.back(), 2 * kBlock));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last[kBlock - 1], 40);
  blocks.back() = last;
  host::faults().alloc.arm(1, "many large");
  EXPECT_EQ(many->alloc(many, kBlock, 0), nullptr);
  host::faults().alloc.disarm();

  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto chunk_page = reinterpret_cast<std::uintptr_t>(blocks[39 - 1]) / page * page;
  many->free(many, big);
  EXPECT_EQ(host::pool_bytes().huge_mappings, after.huge_mappings);
  for (std::size_t i = 0; i < blocks.size(); i += 2) many->free(many, blocks[i]);
  other->destroy(other);  // with its blocks
  few->free(few, lone);
  EXPECT_EQ(host::pool_bytes().huge_blocks, base.huge_blocks);
  EXPECT_EQ(host::pool_bytes().huge_mappings, base.huge_mappings);
  EXPECT_EQ(host::pool_bytes().live, base.live);
  unsigned char residency = 0;
  EXPECT_NE(::mincore(reinterpret_cast<void*>(chunk_page), page, &residency), 0) << "the chunk stayed mapped";
  many->destroy(many);
  few->destroy(few);
}

}  // namespace
