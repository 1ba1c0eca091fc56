// The pool array helper: sizes that overflow or are not positive never
// reach the pool, the fill flag reaches it as given, and release passes a
// null block by.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "frame/util/pool_alloc.h"

namespace {

// What the pool was asked.
struct Requests {
  std::vector<std::size_t> sizes;
  std::vector<std::uint32_t> flags;
  int frees = 0;
};

// A pool that records every request and serves it from malloc.
struct RecordingPool {
  MemoryPool table;
  Requests* log;
};

MemoryPool* recording_pool(RecordingPool& p, Requests& log) {
  p.log = &log;
  p.table = {};
  p.table.alloc = [](MemoryPool* self, std::size_t bytes, std::uint32_t f) -> void* {
    Requests* r = reinterpret_cast<RecordingPool*>(self)->log;
    r->sizes.push_back(bytes);
    r->flags.push_back(f);
    return std::calloc(1, bytes);
  };
  p.table.free = [](MemoryPool* self, void* block) {
    ++reinterpret_cast<RecordingPool*>(self)->log->frees;
    std::free(block);
  };
  return &p.table;
}

TEST(PoolArray, SizesThatOverflowOrAreNotPositiveNeverReachThePool) {
  RecordingPool rp;
  Requests log;
  MemoryPool* pool = recording_pool(rp, log);
  const std::int64_t just_over = static_cast<std::int64_t>(SIZE_MAX / sizeof(double) + 1);
  EXPECT_EQ(gx::pool_array<double>(pool, just_over, ALLOC_ZERO), nullptr);
  EXPECT_EQ(gx::pool_array<double>(pool, std::numeric_limits<std::int64_t>::max(), 0), nullptr);
  EXPECT_EQ(gx::pool_array<double>(pool, std::numeric_limits<std::uint64_t>::max(), 0),
            nullptr);
  EXPECT_EQ(gx::pool_array<double>(pool, 0, ALLOC_ZERO), nullptr);
  EXPECT_EQ(gx::pool_array<double>(pool, -1, ALLOC_ZERO), nullptr);
  EXPECT_EQ(gx::pool_array<double>(pool, std::numeric_limits<std::int32_t>::min(), 0),
            nullptr);
  EXPECT_TRUE(log.sizes.empty());
}

TEST(PoolArray, AsksForCountTimesSizeWithTheFlagsGiven) {
  RecordingPool rp;
  Requests log;
  MemoryPool* pool = recording_pool(rp, log);
  std::int32_t* a = gx::pool_array<std::int32_t>(pool, 5, ALLOC_ZERO);
  double* b = gx::pool_array<double>(pool, std::uint64_t{3}, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(log.sizes.size(), 2u);
  EXPECT_EQ(log.sizes[0], 5 * sizeof(std::int32_t));
  EXPECT_EQ(log.flags[0], ALLOC_ZERO);
  EXPECT_EQ(log.sizes[1], 3 * sizeof(double));
  EXPECT_EQ(log.flags[1], 0u);
  gx::pool_release(pool, a);
  gx::pool_release(pool, b);
  gx::pool_release(pool, nullptr);
  EXPECT_EQ(log.frees, 2);
}

}  // namespace
