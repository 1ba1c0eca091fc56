// The modules behind random streams: opened by name with a seed, ready and
// repeatable, and uniform by the Kolmogorov-Smirnov test.
#include <cmath>
#include <string>
#include <vector>

#include "gen_support.h"

namespace {

using rngtest::OpenStream;

// Opens each listed method by name and checks it through a stream: it is ready, the same seed
// repeats the sequence, a zero seed is replaced from an option, and its uniforms fit the uniform
// distribution. Draws advance a stream, so sequences are compared between separate streams or
// after reinitialising one. The SUBKEY methods sit out the last two tests, which need a varying
// sequence.
class GenStreamTest : public rngtest::RngTest {};

// Order matters to the uniformity test, which hands out seeds from 501 in list order: inserting a
// name changes the samples of those after it.
const char* const kRepeatable[] = {"XOR64",   "XOR128",  "XOR1024", "XOR4096", "XORGENS",
                                   "SUBKEY32", "SUBKEY64", "RANUNI", "MH3",     "PCG32I",
                                   "PCG64I",  "MT64",    "FRY2X64", "FRY2X32", "FRY4X64"};

std::vector<double> draws(gx::RngStream& s, int n) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (double& v : x) v = s.slots.uniform(&s);
  return x;
}

TEST_F(GenStreamTest, OpenReadyAndRepeatable) {
  for (const char* name : kRepeatable) {
    SCOPED_TRACE(name);
    OpenStream a(2024, name);
    OpenStream b(2024, name);
    OpenStream c(2025, name);
    EXPECT_STREQ(a.stream.method_table->name, name);
    EXPECT_EQ(a.stream.status, 0u);
    EXPECT_EQ(a.stream.ready, 1);
    EXPECT_EQ(a.stream.seed, 2024u);
    EXPECT_EQ(a.stream.uniform, a.stream.method_table->uniform);
    EXPECT_EQ(a.stream.state_bytes, a.stream.method_table->state_size());
    const auto first = draws(a.stream, 50);
    EXPECT_EQ(first, draws(b.stream, 50));
    EXPECT_NE(first, draws(c.stream, 50));
    // Reinitialising the stream starts the sequence again.
    gx::rng_stream_init(&a.stream);
    EXPECT_EQ(draws(a.stream, 50), first);
  }
}

TEST_F(GenStreamTest, AutomaticSeedsFollowTheWordBits) {
  host::option_set_double("vqsor.RNGSEED", 0x1p40 + 3);
  for (const char* name : kRepeatable) {
    OpenStream s(0, name);
    const bool wide = s.stream.method_table->word_bits > 32;
    // 2^40 + 3 has 3 in its low half, which is all a 32-bit method keeps; XORing the halves would
    // give 0x103.
    EXPECT_EQ(s.stream.seed, wide ? (std::uint64_t{1} << 40) + 3 : 3u) << name;
  }
}

TEST_F(GenStreamTest, UniformsPassKolmogorovSmirnov) {
  const double critical = rngtest::ks_critical();
  ASSERT_GT(critical, 0.0);
  std::uint32_t seed = 501;
  for (const char* name : kRepeatable) {
    if (std::string(name).rfind("SUBKEY", 0) == 0) {
      continue;  // a progression, not a random sequence
    }
    SCOPED_TRACE(name);
    // The seed advances only for methods tested: XORGENS gets 505 and RANUNI 506, the two SUBKEY
    // names between them taking none.
    OpenStream s(seed++, name);
    ASSERT_STREQ(s.stream.method_table->name, name);
    const auto x = draws(s.stream, 100000);
    for (double v : x) {
      ASSERT_GT(v, 0.0);
      ASSERT_LT(v, 1.0);
    }
    EXPECT_LT(rngtest::ks_statistic(x, [](double u) { return u; }), critical);
  }
}

TEST_F(GenStreamTest, DistributionsDrawThroughTheModules) {
  for (const char* name : kRepeatable) {
    if (std::string(name).rfind("SUBKEY", 0) == 0) {
      continue;  // without a key it repeats one number, which no rejection loop accepts
    }
    OpenStream s(77, name);
    double sum = 0;
    for (int i = 0; i < 1000; ++i) {
      sum += s.stream.slots.normal(&s.stream);
    }
    // One check is enough, because an infinity or NaN from a draw stays in the sum as infinity or
    // NaN.
    EXPECT_TRUE(std::isfinite(sum)) << name;
  }
}

}  // namespace
