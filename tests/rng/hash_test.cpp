// MurmurHash3 against its published verification value and Debian's
// libmurmurhash (fixture), and the congruential step of RANUNI.
#include <cmath>
#include <cstring>
#include <vector>

#include "rng/hash.h"
#include "rng_test_support.h"

namespace {

TEST(RngHash, X86_32PublishedVerificationValue) {
  // The authors' verification: hash keys {0}, {0,1}, ... {0..254} with seed
  // 256 - length, then hash the 256 results with seed 0.
  unsigned char key[256];
  unsigned char hashes[256 * 4];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    const std::uint32_t h = gx::murmur3_x86_32(key, i, static_cast<std::uint32_t>(256 - i));
    for (int b = 0; b < 4; ++b) {
      hashes[4 * i + b] = static_cast<unsigned char>(h >> (8 * b));
    }
  }
  EXPECT_EQ(gx::murmur3_x86_32(hashes, sizeof hashes, 0), 0xB0F57EE3u);
}

TEST(RngHash, MatchesLibmurmurhashFixture) {
  std::ifstream in(rngtest::fixture_path("murmur3_lib.txt"));
  ASSERT_TRUE(in.good());
  unsigned char bytes[64];
  for (int i = 0; i < 64; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  std::uint64_t words[16];
  for (int k = 0; k < 16; ++k) {
    words[k] = (0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(k + 1)) ^
               (static_cast<std::uint64_t>(k) << 7);
  }
  std::string kind;
  int x86 = 0;
  int x64 = 0;
  while (in >> kind) {
    if (kind == "x86_32") {
      std::int64_t length = 0;
      std::uint32_t seed = 0, hash = 0;
      in >> length >> seed >> hash;
      EXPECT_EQ(gx::murmur3_x86_32(bytes, length, seed), hash) << length << " " << seed;
      ++x86;
    } else {
      std::int64_t count = 0;
      std::uint64_t seed = 0, h1 = 0, h2 = 0;
      in >> count >> seed >> h1 >> h2;
      std::uint64_t out[2] = {};
      gx::murmur3_x64_128(words, count, seed, out);
      EXPECT_EQ(out[0], h1) << count << " " << seed;
      EXPECT_EQ(out[1], h2) << count << " " << seed;
      EXPECT_EQ(gx::murmur3_x64_64(words, count, seed), h1 ^ h2);
      ++x64;
    }
  }
  EXPECT_EQ(x86, 80);
  EXPECT_EQ(x64, 36);
}

TEST(RngHash, OddWordCountIsPaddedWithTheMixedSeed) {
  const std::uint64_t seed = 77;
  const std::uint64_t one[1] = {0x0123456789abcdefull};
  const std::uint64_t padded[2] = {one[0], gx::fmix64(seed)};
  EXPECT_EQ(gx::murmur3_x64_64(one, 1, seed), gx::murmur3_x64_64(padded, 2, seed));
}

TEST(RngHash, RanuniStepFromOne) {
  std::uint32_t state = 1;
  EXPECT_EQ(gx::ranuni_step(&state), 397204094.0 / 2147483647.0);
  EXPECT_EQ(state, 397204094u);
  // The next step, against 64-bit modular arithmetic.
  const std::uint64_t expected = (397204094ull * 397204094ull) % 2147483647ull;
  gx::ranuni_step(&state);
  EXPECT_EQ(state, expected);
}

// A keyed draw is the top 53 bits of the x64 hash of (key, purpose) under
// the seed, as a number in [0, 1): the same for the same three, and over
// consecutive keys (the places of a file's rows) as even as a uniform draw:
// each tenth of [0, 1) within 5 standard deviations of its share of 10^5
// draws, for two seeds and two purposes, and draws of another seed or
// purpose unrelated to the first (their correlation near 0).
TEST(RngHash, KeyedUniformFollowsTheKeyAndIsEven) {
  const std::uint64_t words[2] = {12345, gx::kDrawFold};
  EXPECT_EQ(gx::keyed_uniform(7, gx::kDrawFold, 12345),
            static_cast<double>(gx::murmur3_x64_64(words, 2, 7) >> 11) * 0x1.0p-53);
  constexpr int kDraws = 100000;
  std::vector<double> first(kDraws);
  for (const std::uint32_t seed : {7u, 8u}) {
    for (const std::uint64_t purpose : {gx::kDrawDataRole, gx::kDrawFold}) {
      int tenths[10] = {};
      std::vector<double> draws(kDraws);
      for (int key = 0; key < kDraws; ++key) {
        const double u = gx::keyed_uniform(seed, purpose, static_cast<std::uint64_t>(key));
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        ++tenths[static_cast<int>(u * 10)];
        draws[static_cast<std::size_t>(key)] = u;
      }
      for (const int n : tenths) EXPECT_NEAR(n, kDraws / 10, 5 * std::sqrt(kDraws * 0.1 * 0.9));
      if (seed == 7 && purpose == gx::kDrawDataRole) {
        first = draws;
        continue;
      }
      double sum = 0.0;
      for (int k = 0; k < kDraws; ++k) sum += (first[static_cast<std::size_t>(k)] - 0.5) * (draws[static_cast<std::size_t>(k)] - 0.5);
      EXPECT_NEAR(sum / kDraws * 12.0, 0.0, 5.0 / std::sqrt(kDraws)) << seed << " " << purpose;
    }
  }
}

}  // namespace
