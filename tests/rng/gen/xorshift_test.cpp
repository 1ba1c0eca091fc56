// The xorshift family, XORGENS and MH3 against their authors' published
// generators and values.
#include <cstdio>

#include "gen_support.h"
#include "rng/hash.h"

// The authors' generators, in the 2014 forms released into the public domain
// (CC0) as xorshift64star.c, xorshift128plus.c, xorshift1024star.c and
// xorshift4096star.c: global state, one next() each.
namespace published_xorshift64star {
uint64_t x; /* The state must be seeded with a nonzero value. */

uint64_t next(void) {
  x ^= x >> 12; // a
  x ^= x << 25; // b
  x ^= x >> 27; // c
  return x * 2685821657736338717LL;
}
}  // namespace published_xorshift64star

namespace published_xorshift128plus {
uint64_t s[2];

uint64_t next(void) {
  uint64_t s1 = s[0];
  const uint64_t s0 = s[1];
  s[0] = s0;
  s1 ^= s1 << 23; // a
  return (s[1] = (s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26))) + s0; // b, c
}
}  // namespace published_xorshift128plus

namespace published_xorshift1024star {
uint64_t s[16];
int p;

uint64_t next(void) {
  uint64_t s0 = s[p];
  uint64_t s1 = s[p = (p + 1) & 15];
  s1 ^= s1 << 31; // a
  s1 ^= s1 >> 11; // b
  s0 ^= s0 >> 30; // c
  return (s[p] = s0 ^ s1) * 1181783497276652981LL;
}
}  // namespace published_xorshift1024star

namespace published_xorshift4096star {
uint64_t s[64];
int p;

uint64_t next(void) {
  uint64_t s0 = s[p];
  uint64_t s1 = s[p = (p + 1) & 63];
  s1 ^= s1 << 25; // a
  s1 ^= s1 >> 3;  // b
  s0 ^= s0 >> 49; // c
  return (s[p] = s0 ^ s1) * 8372773778140471301LL;
}
}  // namespace published_xorshift4096star

namespace {

using gentest::Module;

class XorshiftTest : public rngtest::RngTest {};

constexpr int kDraws = 1000;

// Starts the published generator from the module's words and position.
void start_published(const Module& m) {
  const std::string name = m.table.name;
  if (name == "XOR64") {
    published_xorshift64star::x = m.word(0);
  } else if (name == "XOR128") {
    for (int i = 0; i < 2; ++i) published_xorshift128plus::s[i] = m.word(i);
  } else if (name == "XOR1024") {
    for (int i = 0; i < 16; ++i) published_xorshift1024star::s[i] = m.word(i);
    published_xorshift1024star::p = static_cast<int>(m.word32(32));
  } else {
    for (int i = 0; i < 64; ++i) published_xorshift4096star::s[i] = m.word(i);
    published_xorshift4096star::p = static_cast<int>(m.word32(128));
  }
}

std::uint64_t published_next(const std::string& name) {
  if (name == "XOR64") return published_xorshift64star::next();
  if (name == "XOR128") return published_xorshift128plus::next();
  if (name == "XOR1024") return published_xorshift1024star::next();
  return published_xorshift4096star::next();
}

const gx::RngFiller kXorshifts[] = {gx::rng_install_xor64, gx::rng_install_xor128,
                                    gx::rng_install_xor1024, gx::rng_install_xor4096};

TEST_F(XorshiftTest, AgreeWithThePublishedGeneratorsAfterSeeding) {
  for (gx::RngFiller filler : kXorshifts) {
    for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{0x9e3779b97f4a7c15}, ~std::uint64_t{0}}) {
      Module m(filler);
      m.table.seed64(m.area(), seed);
      start_published(m);
      for (int i = 0; i < kDraws; ++i) {
        ASSERT_EQ(m.next64(), published_next(m.table.name)) << m.table.name << " draw " << i;
      }
      // next32 is the high half of the same output.
      start_published(m);
      EXPECT_EQ(m.next32(), published_next(m.table.name) >> 32) << m.table.name;
    }
  }
}

TEST_F(XorshiftTest, AgreeWithThePublishedGeneratorsAfterALoad) {
  for (gx::RngFiller filler : kXorshifts) {
    Module m(filler);
    m.table.seed64(m.area(), 3);
    for (int i = 0; i < 21; ++i) m.next64();  // the position of the arrays moves on
    std::vector<unsigned char> bytes(m.table.settable_state_bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 1);
    ASSERT_EQ(m.table.set_state_bytes(m.area(), bytes.data(), static_cast<std::int64_t>(bytes.size()), 0),
              2);
    start_published(m);
    for (int i = 0; i < kDraws; ++i) {
      ASSERT_EQ(m.next64(), published_next(m.table.name)) << m.table.name << " draw " << i;
    }
  }
}

TEST_F(XorshiftTest, Xor128ByHand) {
  // s0 = 1, s1 = 2: t = 1 ^ (1 << 23), new s1 = t ^ 2 ^ (t >> 17) = 8388675, output + 2.
  Module m(gx::rng_install_xor128);
  const unsigned char bytes[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  ASSERT_EQ(m.table.set_state_bytes(m.area(), bytes, 16, 0), 2);
  EXPECT_EQ(m.next64(), 8388677u);
  EXPECT_EQ(m.word(0), 2u);
  EXPECT_EQ(m.word(1), 8388675u);
}

// ---- XORGENS ----

// The published xorgens 3.05 test prints "First random number 0.720041" for
// seed 1 with 64-bit words and doubles: the first output's top 53 bits
// times 2^-53.
TEST_F(XorshiftTest, XorgensFirstNumberOfThePublishedTest) {
  rngtest::OpenStream s(1, "XORGENS");
  ASSERT_STREQ(s.stream.method_table->name, "XORGENS");
  char printed[32];
  std::snprintf(printed, sizeof printed, "%8g",
                s.stream.method_table->uniform53_plain(s.stream.state));
  EXPECT_STREQ(printed, "0.720041");
}

std::uint64_t scramble(std::uint64_t v) {
  v ^= v << 10;
  v ^= v >> 15;
  v ^= v << 4;
  v ^= v >> 13;
  return v;
}

TEST_F(XorshiftTest, XorgensSeedingAndStep) {
  constexpr std::uint64_t kWeyl = 0x61C8864680B583EBull;
  for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{0xfedcba9876543210}}) {
    Module m(gx::rng_install_xorgens);
    EXPECT_EQ(m.table.seed64(m.area(), seed), 2);
    std::uint64_t v = seed;
    for (int k = 0; k < 64; ++k) v = scramble(v);
    EXPECT_EQ(m.word(64), v + 64 * kWeyl);  // w
    EXPECT_EQ(m.word32(130), 63u);          // i

    // The first output replaces x[0] with x[11] as its partner.
    std::uint64_t t = m.word(0);
    t ^= t << 33;
    t ^= t >> 26;
    std::uint64_t partner = m.word(11);
    partner ^= partner << 27;
    partner ^= partner >> 29;
    const std::uint64_t x0 = t ^ partner;
    const std::uint64_t w = m.word(64) + kWeyl;
    EXPECT_EQ(m.next64(), x0 + (w ^ (w >> 27)));
    EXPECT_EQ(m.word(0), x0);
    EXPECT_EQ(m.word32(130), 0u);
  }
  // seed32 and seed64 with 7 give the same state; so does seeding twice.
  Module a(gx::rng_install_xorgens);
  Module b(gx::rng_install_xorgens);
  EXPECT_EQ(a.table.seed32(a.area(), 7), 1);
  b.table.seed64(b.area(), 7);
  EXPECT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0);
  b.next64();
  b.table.seed64(b.area(), 7);
  EXPECT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0);
}

TEST_F(XorshiftTest, XorgensRefusesRawBytes) {
  Module a(gx::rng_install_xorgens);
  a.table.seed64(a.area(), 11);
  Module b = a;
  const unsigned char bytes[16] = {1, 2, 3};
  EXPECT_EQ(a.table.set_state_bytes(a.area(), bytes, 16, 0), -1);
  EXPECT_EQ(a.table.set_state_bytes(a.area(), bytes, 16, 2), -1);
  EXPECT_EQ(a.table.set_state_bytes(a.area(), bytes, 0, 0), 0);
  EXPECT_EQ(a.next64(), b.next64());
}

// ---- MH3 ----

TEST_F(XorshiftTest, Mh3IteratesTheFinaliser) {
  for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{0x0123456789abcdef}}) {
    Module m(gx::rng_install_mh3);
    EXPECT_EQ(m.table.seed64(m.area(), seed), 2);
    std::uint64_t x = seed;
    for (int i = 0; i < kDraws; ++i) {
      x = gx::fmix64(x);
      ASSERT_EQ(m.next64(), x) << i;
    }
    m.table.seed64(m.area(), seed);
    EXPECT_EQ(m.next32(), gx::fmix64(seed) >> 32);
  }
  // seed32 (1) and seed_double (1.0) give the stream of seed64 (1).
  Module a(gx::rng_install_mh3);
  Module b(gx::rng_install_mh3);
  Module c(gx::rng_install_mh3);
  EXPECT_EQ(a.table.seed32(a.area(), 1), 1);
  EXPECT_EQ(b.table.seed_double(b.area(), 1.0), 1);
  c.table.seed64(c.area(), 1);
  EXPECT_EQ(a.next64(), gx::fmix64(1));
  EXPECT_EQ(b.next64(), gx::fmix64(1));
  EXPECT_EQ(c.next64(), gx::fmix64(1));
}

}  // namespace
