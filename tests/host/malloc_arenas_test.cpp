// How many malloc arenas a program keeps under a limit of its address
// space: at most an eighth of the limit in arenas of 64 MiB, at least one,
// and malloc's own count when the limit holds that many.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/host.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(MallocArenas, AnEighthOfTheLimitAtMost) {
  struct Case {
    std::uint64_t limit;
    unsigned processors;
    std::size_t arenas;
  };
  const Case cases[] = {
      {0, 8, 1},                     // no room at all: one still
      {200 * kMiB, 8, 1},            // the housing run's limit
      {391 * kMiB, 8, 1},            // a batch scheduler's
      {1023 * kMiB, 8, 1},
      {1024 * kMiB, 8, 2},
      {3584 * kMiB, 8, 7},
      {32768 * kMiB, 8, 0},          // 64 arenas: malloc's own most for 8 processors
      {32767 * kMiB, 8, 63},
      {std::uint64_t{1} << 62, 8, 0},
      {1024 * kMiB, 0, 2},           // the processors unknown: counted as one
      {4096 * kMiB, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::malloc_arenas_for_limit(c.limit, c.processors), c.arenas) << c.limit / kMiB << " MiB";
  }
}

}  // namespace
