// The 32-bit Mersenne Twisters against the C++ standard library's mt19937
// (the 2002 seeding), GSL's mt19937_1998 (fixture) and the authors' array
// initialisation.
#include <algorithm>
#include <map>
#include <random>

#include <cstring>

#include "rng/hash.h"
#include "rng/mt.h"
#include "rng_test_support.h"

namespace {

using rngtest::OpenStream;

// A 32-bit output times 2^-32 fits a double exactly, so the tests can compare uniforms with
// EXPECT_EQ and need no tolerance.
constexpr double kTwoM32 = 0x1p-32;

// Reads one line per seed, the seed first and its outputs after it. A file that cannot be opened
// gives an empty map instead of a failure here, so the size check and the at() calls in the tests
// are what notice it.
std::map<std::uint32_t, std::vector<std::uint32_t>> gsl_outputs() {
  std::map<std::uint32_t, std::vector<std::uint32_t>> out;
  std::ifstream in(rngtest::fixture_path("mt1998_gsl.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint32_t seed = 0;
    fields >> seed;
    std::uint32_t v = 0;
    while (fields >> v) {
      // The map entry is created only here, so a blank line or a seed without outputs adds
      // nothing.
      out[seed].push_back(v);
    }
  }
  return out;
}

class MtTest : public rngtest::RngTest {};

TEST_F(MtTest, Mt32EqualsStdMt19937ByNext32AndThroughAStream) {
  for (std::uint32_t seed : {1u, 5489u, 8192u, 4294967295u}) {
    std::mt19937 reference(seed);
    gx::MtState state{};
    gx::mt32_seed32(&state, seed);
    // The stream takes its seed as a double, which holds 4294967295 exactly. State, stream and
    // reference each advance by one output per pass, so an extra draw from one of them would break
    // every later comparison.
    OpenStream s(static_cast<double>(seed), "MT32");
    ASSERT_EQ(s.stream.status, 0u);
    for (int i = 0; i < 1000; ++i) {
      const std::uint32_t expected = reference();
      ASSERT_EQ(gx::mt_next32(&state), expected) << "seed " << seed << " output " << i;
      ASSERT_EQ(s.stream.uniform(s.stream.state), expected * kTwoM32) << seed << " " << i;
    }
  }
}

TEST_F(MtTest, Mt32TenThousandthOutputFor5489) {
  gx::MtState state{};
  gx::mt32_seed32(&state, 5489);
  std::uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) {
    v = gx::mt_next32(&state);
  }
  // The C++ standard requires this value as the 10000th output of a default-constructed mt19937,
  // whose seed is 5489.
  EXPECT_EQ(v, 4123659995u);
}

// The authors' init_by_array, as published with the generator.
std::vector<std::uint32_t> init_by_array(const std::vector<std::uint32_t>& key) {
  constexpr int n = 624;
  std::vector<std::uint32_t> mt(n);
  mt[0] = 19650218u;
  for (int i = 1; i < n; ++i) {
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  int i = 1;
  int j = 0;
  // The longer of state and key sets the number of rounds, so no key word is left out. With 4 key
  // words there are 624 rounds and j runs through the key 156 times.
  for (int k = std::max<int>(n, static_cast<int>(key.size())); k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] +
            static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= n) {
      // Word 0 takes the last word so that mt[i - 1] continues the chain when i restarts at 1.
      mt[0] = mt[n - 1];
      i = 1;
    }
    if (j >= static_cast<int>(key.size())) {
      j = 0;
    }
  }
  // The index i carries on from the first loop and must not be reset. For a 4-word key, 623 rounds
  // bring it back to 1 and the last one leaves it at 2, where this loop starts.
  for (int k = n - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) -
            static_cast<std::uint32_t>(i);
    ++i;
    if (i >= n) {
      mt[0] = mt[n - 1];
      i = 1;
    }
  }
  // Of word 0 only the top bit enters the recurrence, so setting it guarantees a state that is not
  // all zero.
  mt[0] = 0x80000000u;
  return mt;
}

TEST_F(MtTest, LoadedArrayInitialisationGivesThePublishedOutputs) {
  const std::vector<std::uint32_t> words = init_by_array({0x123, 0x234, 0x345, 0x456});
  unsigned char bytes[2496];
  for (int w = 0; w < 624; ++w) {
    for (int b = 0; b < 4; ++b) {
      // Low byte first: word 0, 0x80000000, becomes 0, 0, 0, 0x80.
      bytes[4 * w + b] = static_cast<unsigned char>(words[w] >> (8 * b));
    }
  }
  OpenStream s(1.0, "MT32");
  auto* state = static_cast<gx::MtState*>(s.stream.state);
  // Loading bytes leaves the position alone. At 624 the block is used up, so the next draw
  // generates a new one from the loaded words; a lower position would first hand out loaded words
  // from the middle of the array.
  ASSERT_EQ(state->position, 624);
  EXPECT_EQ(s.stream.method_table->set_state_bytes(state, bytes, sizeof bytes, 0), 2);
  EXPECT_EQ(gx::mt_next32(state), 1067595299u);
  EXPECT_EQ(gx::mt_next32(state), 955945823u);
  EXPECT_EQ(gx::mt_next32(state), 477289528u);
}

TEST_F(MtTest, Mt1998MatchesGslFixture) {
  const auto outputs = gsl_outputs();
  ASSERT_EQ(outputs.size(), 7u);
  // GSL's own tests publish the 1000th output for 4357.
  ASSERT_EQ(outputs.at(4357).size(), 1000u);
  EXPECT_EQ(outputs.at(4357)[999], 1309179303u);
  for (const auto& [seed, values] : outputs) {
    gx::MtState state{};
    gx::mt1998_seed32(&state, seed);
    OpenStream s(static_cast<double>(seed), "MT1998");
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(gx::mt_next32(&state), values[i]) << seed << " " << i;
      ASSERT_EQ(s.stream.uniform(s.stream.state), values[i] * kTwoM32) << seed << " " << i;
    }
  }
}

// 8191 is 0x1fff, the largest seed below 2^13, and takes the 1998 seeding. 8192 and 24576 are
// multiples of 2^13, so their low 13 bits are 0 and they take the 2002 seeding.
TEST_F(MtTest, HybridChoosesTheSeedingByTheLow13Bits) {
  const auto outputs = gsl_outputs();
  struct Case {
    std::uint32_t seed;
    bool is_1998;
  };
  for (const Case c : {Case{1, true}, Case{4357, true}, Case{5489, true}, Case{8191, true},
                       Case{8192, false}, Case{24576, false}}) {
    gx::MtState hybrid{};
    gx::mthybrid_seed32(&hybrid, c.seed);
    std::mt19937 mt2002(c.seed);
    gx::MtState mt1998{};
    gx::mt1998_seed32(&mt1998, c.seed);
    int same_2002 = 0;
    int same_1998 = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::uint32_t v = gx::mt_next32(&hybrid);
      // Both references must draw on every pass, whether or not they match, to stay level with the
      // hybrid.
      same_2002 += v == mt2002() ? 1 : 0;
      same_1998 += v == gx::mt_next32(&mt1998) ? 1 : 0;
    }
    if (c.is_1998) {
      EXPECT_EQ(same_1998, 1000) << c.seed;
      // Unrelated 32-bit sequences agree at a given place about once in 2^32, so even a few
      // matches in 1000 would be suspicious.
      EXPECT_LT(same_2002, 5) << c.seed;
      if (outputs.count(c.seed) != 0) {
        // The first hybrid state is already 1000 outputs on, so the fixture comparison needs a
        // freshly seeded one.
        gx::MtState again{};
        gx::mthybrid_seed32(&again, c.seed);
        for (std::uint32_t expected : outputs.at(c.seed)) {
          ASSERT_EQ(gx::mt_next32(&again), expected) << c.seed;
        }
      }
    } else {
      EXPECT_EQ(same_2002, 1000) << c.seed;
    }
  }
}

// A stream without a method name opens as MTHYBRID. 4357 has nonzero low 13 bits, so the 1998
// seeding applies and the GSL outputs serve as reference.
TEST_F(MtTest, ZeroFilledStreamWithOnlyASeedGivesTheHybridOf4357) {
  const auto outputs = gsl_outputs();
  gx::RngStream stream{};
  stream.seed_value = 4357;
  EXPECT_EQ(gx::rng_stream_open(&stream), 0);
  EXPECT_STREQ(stream.method_table->name, "MTHYBRID");
  for (std::uint32_t expected : outputs.at(4357)) {
    ASSERT_EQ(stream.slots.uniform(&stream), expected * kTwoM32);
  }
}

TEST_F(MtTest, KeyAndSubkeyRehashDifferentlyAndZeroLeavesTheState) {
  gx::MtState base{};
  gx::mt32_seed32(&base, 99);
  gx::MtState keyed = base;
  gx::MtState subkeyed = base;
  gx::MtState zero = base;
  gx::mt_key32(&keyed, 5);
  gx::mt_subkey32(&subkeyed, 5);
  gx::mt_key32(&zero, 0);
  gx::mt_subkey64(&zero, std::uint64_t{1} << 32);  // low 32 bits 0: no subkey
  EXPECT_NE(std::memcmp(&keyed, &base, sizeof base), 0);
  EXPECT_NE(std::memcmp(&subkeyed, &base, sizeof base), 0);
  EXPECT_NE(std::memcmp(&keyed, &subkeyed, sizeof base), 0);
  // The comparison covers the whole structure, so a zero key must leave the position unchanged
  // too.
  EXPECT_EQ(std::memcmp(&zero, &base, sizeof base), 0);

  // Word 0 after the key is the published hash of (0, 15, 5) seeded by word 0.
  const unsigned char bytes[12] = {0, 0, 0, 0, 15, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(keyed.words[0], gx::murmur3_x86_32(bytes, 12, base.words[0]));

  // Through streams: key 5 and subkey 5 give different sequences.
  gx::RngStream a{};
  a.seed_value = 99;
  a.key = 5;
  gx::rng_stream_open(&a);
  gx::RngStream b{};
  b.seed_value = 99;
  b.subkey = 5;
  gx::rng_stream_open(&b);
  EXPECT_EQ(a.status, 0u);
  EXPECT_NE(a.uniform(a.state), b.uniform(b.state));
}

TEST_F(MtTest, SetStateBytesResults) {
  unsigned char bytes[3000];
  for (int i = 0; i < 3000; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  struct Case {
    std::int64_t length;
    std::int32_t mode;
    std::int32_t result;
  };
  // A length of 0 or less changes nothing, and 2496 bytes or more replace the whole vector
  // whatever the mode, with the excess ignored. Shorter input is laid over the start (mode 1),
  // repeated (mode 2) or, in mode 0, used to start a hash chain.
  for (const Case c : {Case{0, 0, 0}, Case{-5, 0, 0}, Case{10, 1, 1}, Case{3000, 0, 2},
                       Case{2496, 3, 2}, Case{100, 2, 3}, Case{8, 0, 4}, Case{3, 0, 4}}) {
    gx::MtState state{};
    gx::mt32_seed32(&state, 7);
    const gx::MtState before = state;
    EXPECT_EQ(gx::mt_set_state_bytes(&state, bytes, c.length, c.mode), c.result)
        << c.length << " " << c.mode;
    EXPECT_EQ(state.position, before.position);
    std::uint64_t w64[312];
    std::memcpy(w64, state.words, sizeof w64);
    switch (c.result) {
      case 0:
        EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
        break;
      case 1:
        EXPECT_EQ(std::memcmp(state.words, bytes, 10), 0);
        EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char*>(state.words) + 10,
                              reinterpret_cast<const unsigned char*>(before.words) + 10, 2486),
                  0);
        break;
      case 2:
        EXPECT_EQ(std::memcmp(state.words, bytes, 2496), 0);
        break;
      case 3:
        for (int at = 0; at < 2496; ++at) {
          // The 100 bytes repeat to the end without regard to word boundaries; the last byte,
          // 2495, is bytes[95].
          ASSERT_EQ(reinterpret_cast<unsigned char*>(state.words)[at], bytes[at % 100]);
        }
        break;
      case 4: {
        std::uint64_t first = 0;
        // Input shorter than 8 bytes is extended with zeros: the 3 bytes 1, 8, 15 give 0x0f0801 on
        // a little-endian machine. Each later 64-bit word is fmix64 of the one before.
        std::memcpy(&first, bytes, static_cast<std::size_t>(std::min<std::int64_t>(c.length, 8)));
        EXPECT_EQ(w64[0], first);
        for (int k = 1; k < 312; ++k) {
          ASSERT_EQ(w64[k], gx::fmix64(w64[k - 1]));
        }
        break;
      }
      default:
        break;
    }
  }
}

TEST_F(MtTest, AllZeroVectorsAreRepaired) {
  // Loaded zero bytes: the top bit of word 0 is set, so outputs come.
  const unsigned char zeros[2496] = {};
  gx::MtState loaded{};
  // A zero-filled state has position 0; 624 makes the next draw generate a block from the repaired
  // vector instead of returning loaded words.
  loaded.position = 624;
  EXPECT_EQ(gx::mt_set_state_bytes(&loaded, zeros, sizeof zeros, 0), 2);
  EXPECT_EQ(loaded.words[0], 0x80000000u);
  EXPECT_NE(gx::mt_next32(&loaded), 0u);
  // A 64-bit seed whose halves cancel gives the 32-bit seed 0; the 1998 rule
  // would make every word 0.
  gx::MtState seeded{};
  gx::mt1998_seed64(&seeded, 0x0000000500000005ull);
  EXPECT_EQ(seeded.words[0], 0x80000000u);
  EXPECT_NE(gx::mt_next32(&seeded), 0u);
}

TEST_F(MtTest, UniformFormsAndNext64) {
  gx::MtState a{};
  gx::MtState b{};
  gx::mt32_seed32(&a, 42);
  gx::mt32_seed32(&b, 42);
  std::mt19937 reference(42);
  const std::uint64_t u1 = reference();
  const std::uint64_t u2 = reference();
  // The first output is the high half. State b, with the same seed, then spends the same outputs
  // one at a time, so the order of the calls below matters.
  EXPECT_EQ(gx::mt_next64(&a), (u1 << 32) | u2);
  const std::uint32_t u3 = reference();
  EXPECT_EQ(gx::mt_uniform_odd(&b), (u1 + 0.5) * kTwoM32);
  EXPECT_EQ(gx::mt_uniform_plus1(&b), (u2 + 1.0) * kTwoM32);
  // An odd output is rounded up to the next even one in 32-bit arithmetic, so 5 becomes 6 and
  // 0xffffffff wraps to 0.
  EXPECT_EQ(gx::mt_uniform_even(&b), static_cast<double>(u3 + (u3 & 1u)) * kTwoM32);
  // The factor is the largest double below 2^-32.
  EXPECT_EQ(gx::mt_uniform_legacy(&b), reference() * 0x1.fffffffffffffp-33);
}

TEST_F(MtTest, DumpsPrintFourWordsALine) {
  gx::MtState state{};
  gx::mt32_seed32(&state, 5489);
  host::clear_journal(rngtest::default_journal());
  gx::mt_dump_state32(&state, 10);
  auto lines = rngtest::printed_lines();
  // Ten words take three lines, 0 to 3, 4 to 7 and 8 to 9, and the fourth line is the note about
  // omitted elements.
  ASSERT_EQ(lines.size(), 4u);
  char expected[80];
  std::snprintf(expected, sizeof expected, "   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x", 0,
                state.words[0], 1, state.words[1], 2, state.words[2], 3, state.words[3]);
  EXPECT_EQ(lines[0], expected);
  std::snprintf(expected, sizeof expected, "   %3i: %8x  %3i: %8x", 8, state.words[8], 9,
                state.words[9]);
  EXPECT_EQ(lines[2], expected);
  EXPECT_EQ(lines[3], "        Further elements omitted.");

  host::clear_journal(rngtest::default_journal());
  gx::mt_dump_state32(&state, 700);
  lines = rngtest::printed_lines();
  // A count above 624 is cut to the full vector: 156 lines of four words, then the position, with
  // no omission note.
  ASSERT_EQ(lines.size(), 157u);
  EXPECT_EQ(lines.back(), "   624:      270");  // the position, 624 = 0x270

  host::clear_journal(rngtest::default_journal());
  gx::mt_dump_state64(&state, 5);
  lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 3u);
  // Element 4 of the 64-bit view is made of words 8 (low half) and 9 (high half), and it starts
  // the second line.
  std::snprintf(expected, sizeof expected, "   %3i: %16llx", 4,
                static_cast<unsigned long long>(state.words[8]) |
                    (static_cast<unsigned long long>(state.words[9]) << 32));
  EXPECT_EQ(lines[1], expected);
}

}  // namespace
