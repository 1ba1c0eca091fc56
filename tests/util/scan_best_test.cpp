#include "frame/util/scan_best.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/malloc_pool.h"

namespace scan_best_test {

using test_support::MallocPool;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The scan itself, key by key: what ScanBest must answer.
struct Scanned {
  std::int32_t best = -1;
  std::int32_t before = -1;
  std::int32_t stop = -1;
};

struct Held {
  bool held = false;
  bool stop = false;
  double value = 0.0;
};

Scanned scan(const std::vector<Held>& keys, bool smallest) {
  Scanned s;
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(keys.size()); ++k) {
    if (!keys[k].held) continue;
    if (keys[k].stop) {
      s.stop = k;
      break;
    }
    const double v = keys[k].value;
    if (s.best < 0) {
      s.best = k;
    } else if (smallest ? v < keys[s.best].value : v > keys[s.best].value) {
      s.before = s.best;
      s.best = k;
    }
  }
  return s;
}

Scanned asked(const gx::ScanBest& b) {
  Scanned s;
  s.stop = b.first_stop();
  b.scan(s.stop >= 0 ? s.stop : b.size(), s.best, s.before);
  return s;
}

// One key at random dropped (3 in 10) or held with one of few distinct
// values (ties), some no number, some stops; at once or `later` (left to
// settle). Gives the key.
std::int32_t change_at_random(std::mt19937& rng, std::vector<Held>& keys, gx::ScanBest& b,
                              bool later) {
  static constexpr double kValues[] = {1.0, 2.0, 2.0, -3.5, 0.0, kNaN, 7.25, -0.0};
  const auto k = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(keys.size()));
  Held& h = keys[static_cast<std::size_t>(k)];
  const std::uint32_t what = rng() % 10;
  if (what < 3) {
    h = Held{};
    later ? b.drop_later(k) : b.drop(k);
  } else {
    h = Held{true, what == 9 && rng() % 4 == 0, kValues[rng() % 8]};
    later ? b.hold_later(k, h.value, h.stop) : b.hold(k, h.value, h.stop);
  }
  return k;
}

TEST(ScanBest, AnswersTheScanOfItsKeysAsValuesComeAndGo) {
  // Keys held, changed and dropped at random.
  for (const bool smallest : {true, false}) {
    for (const std::int32_t size : {1, 5, 64, 300}) {
      std::mt19937 rng(static_cast<std::uint32_t>(size * 2 + (smallest ? 1 : 0)));
      MallocPool pool;
      gx::ScanBest b(pool.get(), smallest);
      ASSERT_TRUE(b.make(size));
      std::vector<Held> keys(static_cast<std::size_t>(size));
      for (int step = 0; step < 4000; ++step) {
        change_at_random(rng, keys, b, false);
        const Scanned want = scan(keys, smallest);
        const Scanned got = asked(b);
        ASSERT_EQ(got.stop, want.stop) << "step " << step;
        ASSERT_EQ(got.best, want.best) << "step " << step;
        ASSERT_EQ(got.before, want.before) << "step " << step;
      }
    }
  }
}

TEST(ScanBest, ManyValuesSetAtOnceAnswerAsSetOneByOne) {
  // Batches of every size between settles: one key, a few, about as many
  // as the paths are worth, and more than the keys (every node rebuilt),
  // with keys set more than once in a batch.
  for (const bool smallest : {true, false}) {
    for (const std::int32_t size : {1, 5, 64, 300, 1000}) {
      std::mt19937 rng(static_cast<std::uint32_t>(size * 3 + (smallest ? 1 : 0)));
      MallocPool pool;
      gx::ScanBest b(pool.get(), smallest);
      ASSERT_TRUE(b.make(size));
      std::vector<Held> keys(static_cast<std::size_t>(size));
      const std::int32_t batches[] = {1, 2, 7, size / 12, size / 10 + 1, size / 8 + 2, 2 * size};
      for (int round = 0; round < 300; ++round) {
        const std::int32_t n = std::max(batches[rng() % 7], 1);
        for (std::int32_t i = 0; i < n; ++i) {
          const std::int32_t k = change_at_random(rng, keys, b, true);
          const Held& h = keys[static_cast<std::size_t>(k)];
          if (h.held) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(b.value(k)), std::bit_cast<std::uint64_t>(h.value));
          }
        }
        EXPECT_FALSE(b.settled());
        b.settle();
        ASSERT_TRUE(b.settled());
        const Scanned want = scan(keys, smallest);
        const Scanned got = asked(b);
        ASSERT_EQ(got.stop, want.stop) << "round " << round << ", " << n << " changes";
        ASSERT_EQ(got.best, want.best) << "round " << round << ", " << n << " changes";
        ASSERT_EQ(got.before, want.before) << "round " << round << ", " << n << " changes";
      }
    }
  }
}

TEST(ScanBest, ANumberlessValueMetFirstStaysTheBest) {
  MallocPool pool;
  gx::ScanBest b(pool.get(), true);
  ASSERT_TRUE(b.make(8));
  b.hold(2, kNaN);
  b.hold(5, -100.0);
  std::int32_t best = -1;
  std::int32_t before = -1;
  b.scan(b.size(), best, before);
  EXPECT_EQ(best, 2);
  EXPECT_EQ(before, -1);
  b.hold(1, 3.0);  // a number first: the NaN is passed over
  b.scan(b.size(), best, before);
  EXPECT_EQ(best, 5);
  EXPECT_EQ(before, 1);
}

}  // namespace scan_best_test
