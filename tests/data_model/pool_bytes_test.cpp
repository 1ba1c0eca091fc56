// The host pools' byte accounting, which the load benchmark measures with:
// live bytes per pool and over all pools, and a high-water mark with a reset.
#include <gtest/gtest.h>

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
