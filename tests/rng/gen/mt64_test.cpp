// MT64 against the C++ library's std::mt19937_64, whose standard defines it
// with the authors' init_genrand64, and against the authors' outputs after
// their init_by_array64; the rehash of keys and sub-keys, the loader with
// its revival of the dead vector, the position and the dumps.
#include <cmath>
#include <cstdio>
#include <tuple>
#include <random>
#include <vector>

#include "frame/util/missing.h"
#include "gen_support.h"
#include "rng/hash.h"
#include "rng/mt.h"

namespace {

using gentest::Module;

class Mt64Test : public rngtest::RngTest {};

constexpr int kWords = 312;
constexpr int kPosition = 312;  // the 64-bit word whose low half is p

std::int32_t position(const Module& m) { return static_cast<std::int32_t>(m.word32(2 * kPosition)); }

TEST_F(Mt64Test, StreamsFollowTheStandardLibrary) {
  for (double seed : {1.0, 5489.0, 0x1p32, 0x1p53 - 1}) {
    SCOPED_TRACE(seed);
    rngtest::OpenStream s(seed, "MT64");
    ASSERT_STREQ(s.stream.method_table->name, "MT64");
    EXPECT_EQ(s.stream.status, 0u);
    std::mt19937_64 ref(static_cast<std::uint64_t>(seed));
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(s.stream.method_table->next64(s.stream.state), ref()) << "output " << i;
    }
  }
  Module m(gx::rng_install_mt64);
  EXPECT_EQ(m.table.seed64(m.area(), ~std::uint64_t{0}), 2);
  EXPECT_EQ(position(m), kPosition);
  std::mt19937_64 ref(~std::uint64_t{0});
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(m.next64(), ref()) << "output " << i;
  }
}

TEST_F(Mt64Test, TenThousandthOutputFromTheDefaultSeed) {
  Module m(gx::rng_install_mt64);
  m.table.seed32(m.area(), 5489);
  for (int i = 1; i < 10000; ++i) m.next64();
  EXPECT_EQ(m.next64(), 9981545732273789042ull);
}

// The authors' init_by_array64, for the state their published outputs
// start from.
std::vector<std::uint64_t> init_by_array64(const std::vector<std::uint64_t>& key) {
  std::vector<std::uint64_t> mt(kWords);
  mt[0] = 19650218ull;
  for (std::uint64_t i = 1; i < kWords; ++i) {
    mt[i] = 6364136223846793005ull * (mt[i - 1] ^ (mt[i - 1] >> 62)) + i;
  }
  std::uint64_t i = 1;
  std::uint64_t j = 0;
  for (std::uint64_t k = std::max<std::uint64_t>(kWords, key.size()); k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 62)) * 3935559000370003845ull)) + key[j] + j;
    ++i;
    ++j;
    if (i >= kWords) {
      mt[0] = mt[kWords - 1];
      i = 1;
    }
    if (j >= key.size()) j = 0;
  }
  for (std::uint64_t k = kWords - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 62)) * 2862933555777941757ull)) - i;
    ++i;
    if (i >= kWords) {
      mt[0] = mt[kWords - 1];
      i = 1;
    }
  }
  mt[0] = std::uint64_t{1} << 63;
  return mt;
}

TEST_F(Mt64Test, LoadedArrayGivesTheAuthorsOutputs) {
  Module m(gx::rng_install_mt64);
  m.table.seed64(m.area(), 7);
  const auto mt = init_by_array64({0x12345, 0x23456, 0x34567, 0x45678});
  EXPECT_EQ(m.table.set_state_bytes(m.area(), mt.data(), 8 * kWords, 0), 2);
  EXPECT_EQ(position(m), kPosition);  // the loader never touches p
  EXPECT_EQ(m.next64(), 7266447313870364031ull);
  EXPECT_EQ(m.next64(), 4946485549665804864ull);
  EXPECT_EQ(m.next64(), 16945909448695747420ull);

  // With p inside the array the next outputs temper the loaded words.
  Module in(gx::rng_install_mt64);
  in.table.seed64(in.area(), 7);
  in.next64();
  in.next64();
  EXPECT_EQ(in.table.set_state_bytes(in.area(), mt.data(), 8 * kWords + 40, 0), 2);
  EXPECT_EQ(position(in), 2);
  std::uint64_t y = mt[2];
  y ^= (y >> 29) & 0x5555555555555555ull;
  y ^= (y << 17) & 0x71D67FFFEDA60000ull;
  y ^= (y << 37) & 0xFFF7EEE000000000ull;
  y ^= y >> 43;
  EXPECT_EQ(in.next64(), y);
}

TEST_F(Mt64Test, DeadVectorIsRevived) {
  // Bits 31 to 63 of word 0 and every later word zero: the recurrence would
  // keep the vector at zero. Loading it sets bit 31 of word 0.
  for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{0x7fffffff}}) {
    Module m(gx::rng_install_mt64);
    m.table.seed64(m.area(), 3);
    std::vector<std::uint64_t> words(kWords, 0);
    words[0] = first;
    EXPECT_EQ(m.table.set_state_bytes(m.area(), words.data(), 8 * kWords, 0), 2);
    EXPECT_EQ(m.word(0), first | 0x80000000u);
    // Alive: nonzero words from the first regeneration on, and within a
    // few hundred regenerations the bit has spread through the vector.
    auto zeros_in_one_round = [&m] {
      int zeros = 0;
      for (int i = 0; i < kWords; ++i) zeros += m.next64() == 0 ? 1 : 0;
      return zeros;
    };
    EXPECT_LT(zeros_in_one_round(), kWords);
    for (int round = 0; round < 600; ++round) zeros_in_one_round();
    EXPECT_EQ(zeros_in_one_round(), 0);
  }
  // Any bit of 31 to 63 in word 0, or any later word, is a live vector.
  for (int at : {0, 1, 311}) {
    Module m(gx::rng_install_mt64);
    std::vector<std::uint64_t> words(kWords, 0);
    words[static_cast<std::size_t>(at)] = at == 0 ? std::uint64_t{1} << 32 : 1;
    m.table.set_state_bytes(m.area(), words.data(), 8 * kWords, 0);
    for (int i = 0; i < kWords; ++i) {
      ASSERT_EQ(m.word(i), words[static_cast<std::size_t>(i)]);
    }
  }
  // The revival the key rehash applies, on 64-bit words.
  std::vector<std::uint64_t> dead(kWords, 0);
  dead[0] = 0x12345;
  gx::mt_revive(dead.data());
  EXPECT_EQ(dead[0], 0x80012345u);
  gx::mt_revive(dead.data());
  EXPECT_EQ(dead[0], 0x80012345u);
}

TEST_F(Mt64Test, KeysRehashEveryWord) {
  Module seeded(gx::rng_install_mt64);
  seeded.table.seed64(seeded.area(), 2024);

  Module keyed = seeded;
  EXPECT_EQ(keyed.table.key64(keyed.area(), 99), 2);
  for (int i : {0, 1, 311}) {
    const std::uint64_t words[3] = {static_cast<std::uint64_t>(i), 15, 99};
    EXPECT_EQ(keyed.word(i), gx::murmur3_x64_64(words, 3, seeded.word(i))) << i;
  }
  EXPECT_EQ(position(keyed), kPosition);

  Module sub = seeded;
  EXPECT_EQ(sub.table.subkey64(sub.area(), 99), 2);
  const std::uint64_t words[3] = {0, 255, 99};
  EXPECT_EQ(sub.word(0), gx::murmur3_x64_64(words, 3, seeded.word(0)));
  Module sub_draws = sub;
  Module keyed_draws = keyed;
  EXPECT_NE(sub_draws.next64(), keyed_draws.next64());

  // The other forms of the same key, and keys that change nothing.
  const auto same_as = [](const Module& a, const Module& b) {
    return std::memcmp(a.state, b.state, sizeof a.state) == 0;
  };
  Module k32 = seeded;
  EXPECT_EQ(k32.table.key32(k32.area(), 99), 1);
  EXPECT_TRUE(same_as(k32, keyed));
  Module kd = seeded;
  EXPECT_EQ(kd.table.key_double(kd.area(), 99.0), 1);
  EXPECT_TRUE(same_as(kd, keyed));
  Module big = seeded;
  EXPECT_EQ(big.table.key_double(big.area(), 0x1p64 + 4096), 1);  // 4096 modulo 2^64
  Module k4096 = seeded;
  k4096.table.key64(k4096.area(), 4096);
  EXPECT_TRUE(same_as(big, k4096));
  for (const auto& [what, call, result] :
       std::initializer_list<std::tuple<const char*, std::int32_t (*)(Module&), std::int32_t>>{
           {"key32 0", [](Module& m) { return m.table.key32(m.area(), 0); }, 0},
           {"key64 0", [](Module& m) { return m.table.key64(m.area(), 0); }, 0},
           {"key_double missing", [](Module& m) { return m.table.key_double(m.area(), gx::kMissing); }, 0},
           {"key_double 0", [](Module& m) { return m.table.key_double(m.area(), 0.0); }, 0},
           {"key_double NaN", [](Module& m) { return m.table.key_double(m.area(), std::nan("")); }, 0},
           {"key_double inf", [](Module& m) { return m.table.key_double(m.area(), INFINITY); }, 0},
           {"key_double 2^64", [](Module& m) { return m.table.key_double(m.area(), 0x1p64); }, 1},
           {"subkey32 0", [](Module& m) { return m.table.subkey32(m.area(), 0); }, 1},
           {"subkey64 0", [](Module& m) { return m.table.subkey64(m.area(), 0); }, 2},
       }) {
    Module m = seeded;
    EXPECT_EQ(call(m), result) << what;
    EXPECT_EQ(std::memcmp(m.state, seeded.state, sizeof m.state), 0) << what;
  }

  // A negative double key is taken modulo 2^64.
  Module neg = seeded;
  EXPECT_EQ(neg.table.key_double(neg.area(), -5.0), 1);
  Module wrapped = seeded;
  wrapped.table.key64(wrapped.area(), ~std::uint64_t{0} - 4);
  EXPECT_TRUE(same_as(neg, wrapped));
  EXPECT_EQ(seeded.table.subkey32(seeded.area(), 7), 1);
}

TEST_F(Mt64Test, StreamAppliesSubkeyThenKey) {
  gx::RngStream s{};
  s.seed_value = 77;
  s.key = 5;
  s.subkey = 6;
  s.requested_name = "mt";
  gx::rng_stream_open(&s);
  EXPECT_EQ(s.status, 0u);
  ASSERT_STREQ(s.method_table->name, "MT64");
  Module m(gx::rng_install_mt64);
  m.table.seed64(m.area(), 77);
  m.table.subkey64(m.area(), 6);
  m.table.key64(m.area(), 5);
  EXPECT_EQ(std::memcmp(s.state_area, m.state, 2504), 0);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(s.method_table->next64(s.state), m.next64());
  }
}

TEST_F(Mt64Test, NarrowDrawsAndPositions) {
  Module m(gx::rng_install_mt64);
  m.table.seed64(m.area(), 5489);
  std::mt19937_64 ref(5489);
  EXPECT_EQ(m.next32(), ref() >> 32);  // one whole word
  EXPECT_EQ(m.next64(), ref());

  // A position outside 0..312 regenerates first, as 312 does.
  for (std::int32_t p : {-1, 313, 0x7fffffff}) {
    Module a(gx::rng_install_mt64);
    a.table.seed64(a.area(), 11);
    a.set_word32(2 * kPosition, static_cast<std::uint32_t>(p));
    std::mt19937_64 r(11);
    EXPECT_EQ(a.next64(), r()) << p;
    EXPECT_EQ(position(a), 1);
    EXPECT_EQ(a.word32(2 * kPosition + 1), 0u);  // the high half is never written
  }
}

TEST_F(Mt64Test, ShortLoadsAndDumps) {
  Module m(gx::rng_install_mt64);
  m.table.seed64(m.area(), 5);
  const std::uint64_t two[2] = {0x1111, 0x2222};
  EXPECT_EQ(m.table.set_state_bytes(m.area(), two, 16, 0), 4);
  EXPECT_EQ(m.word(0), 0x1111u);
  EXPECT_EQ(m.word(1), 0x2222u);
  for (int k = 2; k < kWords; ++k) {
    ASSERT_EQ(m.word(k), gx::fmix64(m.word(k - 2))) << k;
  }
  EXPECT_EQ(position(m), kPosition);
  EXPECT_EQ(m.table.set_state_bytes(m.area(), two, 0, 0), 0);
  EXPECT_EQ(m.table.set_state_bytes(m.area(), nullptr, 16, 0), 0);

  m.table.dump_state64(m.area(), 313);
  auto lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 79u);
  char last[40];
  std::snprintf(last, sizeof last, "   %3i: %16llx", 312, 312ull);  // p, in the low half
  EXPECT_EQ(lines.back(), last);
  host::clear_journal(rngtest::default_journal());
  m.table.dump_state64(m.area(), 312);
  lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 79u);
  EXPECT_EQ(lines.back(), "        Further elements omitted.");
  host::clear_journal(rngtest::default_journal());
  m.table.dump_state32(m.area(), 626);
  EXPECT_EQ(rngtest::printed_lines().size(), 157u);
}

}  // namespace
