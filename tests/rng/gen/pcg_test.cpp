// PCG32I and PCG64I against the authors' outputs: the demonstration values
// of their C library and 1000 outputs per case of their C++ library
// (tests/rng/data/pcg_lib.txt, tools/rng_pcg_fixture.cpp), reached through
// the slots and through streams; then the slots' own cases.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "gen_support.h"

namespace {

using gentest::Module;
using rngtest::OpenStream;

// Holds PCG32I and PCG64I to fixed reference sequences, then to the exact values their slots leave
// in the state and increment words. The sequences are replayed through bare slots and through
// opened streams, so both routes must agree on how a seed and a selector become state. Where a
// module is both seeded and keyed, the seed goes first, because a key adds to the state the seed
// left. The other tests read or write the two words directly.
class PcgTest : public rngtest::RngTest {};

// Round 1 of the authors' check-pcg32i and check-pcg64i: initial state 42,
// stream 54.
constexpr std::uint32_t kDemo32[] = {0xf84b622d, 0xdc1e5bb4, 0x74fb8ac1,
                                     0xb3bbf8de, 0x9cf62074, 0x2d2f5e33};
constexpr std::uint64_t kDemo64[] = {0xe1cbc180b69606bbull, 0x6573bce7abaee684ull,
                                     0xc744f07442006076ull, 0x9e9f98ccbd60b8fcull,
                                     0xde693821ee9629aeull, 0x263cc2cdc66ebc25ull};

struct LibCase {
  std::string generator;
  std::uint64_t initstate = 0;
  std::uint64_t initseq = 0;
  std::vector<std::uint64_t> outputs;
};

// Reads one case per fixture line: generator, initial state, selector, then outputs until
// extraction fails at the end of the line. A file that cannot be opened gives an empty list, which
// the caller's count of 8 turns into a failure.
std::vector<LibCase> lib_cases() {
  std::vector<LibCase> out;
  std::ifstream in(rngtest::fixture_path("pcg_lib.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    LibCase c;
    f >> c.generator >> c.initstate >> c.initseq;
    for (std::uint64_t v; f >> v;) c.outputs.push_back(v);
    out.push_back(std::move(c));
  }
  return out;
}

TEST_F(PcgTest, DemonstrationOutputsThreeWays) {
  // Through the slots: seed, then key.
  Module p32(gx::rng_install_pcg32i);
  EXPECT_EQ(p32.table.seed32(p32.area(), 42), 2);
  EXPECT_EQ(p32.table.key32(p32.area(), 54), 2);
  for (std::uint32_t v : kDemo32) EXPECT_EQ(p32.next32(), v);

  Module p64(gx::rng_install_pcg64i);
  EXPECT_EQ(p64.table.seed64(p64.area(), 42), 2);
  EXPECT_EQ(p64.table.key64(p64.area(), 54), 2);
  for (std::uint64_t v : kDemo64) EXPECT_EQ(p64.next64(), v);

  // Through a stream: key 0 and sub-key 54 pack into the stream selector 54.
  for (const char* name : {"PCG32I", "PCG64I", "PCG"}) {
    SCOPED_TRACE(name);
    gx::RngStream s{};
    s.seed_value = 42;
    s.subkey = 54;
    s.requested_name = name;
    gx::rng_stream_open(&s);
    EXPECT_EQ(s.status, 0u);
    if (s.method_table->word_bits == 32) {
      for (std::uint32_t v : kDemo32) EXPECT_EQ(s.method_table->next32(s.state), v);
    } else {
      for (std::uint64_t v : kDemo64) EXPECT_EQ(s.method_table->next64(s.state), v);
    }
  }

  // next64 of PCG32I joins two outputs, the first in the high half; next32
  // of PCG64I is the high half of one output.
  Module j32(gx::rng_install_pcg32i);
  j32.table.seed32(j32.area(), 42);
  j32.table.key32(j32.area(), 54);
  // Steps by two because each next64 uses up two outputs: the first call must give
  // 0xf84b622ddc1e5bb4.
  for (int i = 0; i < 6; i += 2) {
    EXPECT_EQ(j32.next64(), (std::uint64_t{kDemo32[i]} << 32) | kDemo32[i + 1]);
  }
  Module h64(gx::rng_install_pcg64i);
  h64.table.seed64(h64.area(), 42);
  h64.table.key64(h64.area(), 54);
  for (std::uint64_t v : kDemo64) EXPECT_EQ(h64.next32(), v >> 32);
}

TEST_F(PcgTest, PeerLibraryOutputs) {
  const auto cases = lib_cases();
  ASSERT_EQ(cases.size(), 8u);
  for (const LibCase& c : cases) {
    SCOPED_TRACE(c.generator + " " + std::to_string(c.initstate) + " " +
                 std::to_string(c.initseq));
    ASSERT_EQ(c.outputs.size(), 1000u);
    const bool narrow = c.generator == "pcg32i";
    // The slots: seed, then key (a key of 0 is no key).
    Module m(narrow ? gx::rng_install_pcg32i : gx::rng_install_pcg64i);
    if (narrow) {
      m.table.seed32(m.area(), static_cast<std::uint32_t>(c.initstate));
      m.table.key32(m.area(), static_cast<std::uint32_t>(c.initseq));
    } else {
      m.table.seed64(m.area(), c.initstate);
      m.table.key64(m.area(), c.initseq);
    }
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      const std::uint64_t got = narrow ? m.next32() : m.next64();
      ASSERT_EQ(got, c.outputs[i]) << "output " << i;
    }
    // A stream: the integer seed, the selector as key and sub-key packed.
    gx::RngStream s{};
    s.seed = c.initstate;
    // Splits the selector at bit 21 or 43: the low bits become the sub-key and the rest the key.
    // Selector 54 gives key 0 and sub-key 54; for PCG32I, 2^21 + 5 gives key 1 and sub-key 5.
    const int shift = narrow ? 21 : 43;
    s.key = c.initseq >> shift;
    s.subkey = c.initseq & ((std::uint64_t{1} << shift) - 1);
    s.requested_name = narrow ? "PCG32I" : "PCG64I";
    gx::rng_stream_open(&s);
    EXPECT_EQ(s.status, 0u);
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      const std::uint64_t got =
          narrow ? s.method_table->next32(s.state) : s.method_table->next64(s.state);
      ASSERT_EQ(got, c.outputs[i]) << "stream output " << i;
    }
  }
}

// Word 0 holds the state and word 1 the increment, which is 2k + 1 for key k.
std::uint32_t s32(const Module& m) { return m.word32(0); }
std::uint32_t c32(const Module& m) { return m.word32(1); }

// One module goes through a chain of calls, so expected numbers build on earlier ones. A seed or
// nonzero key answers 2 in the slot of the module's own width and 1 in a slot that converts.
TEST_F(PcgTest, SlotCases) {
  Module m(gx::rng_install_pcg32i);
  EXPECT_EQ(m.table.seed32(m.area(), 0xffffffffu), 2);
  // The state becomes the seed plus the increment 1, modulo 2^32, so this seed wraps to 0.
  EXPECT_EQ(s32(m), 0u);
  EXPECT_EQ(c32(m), 1u);
  EXPECT_EQ(m.table.seed64(m.area(), 0x0000000700000005ull), 1);
  EXPECT_EQ(s32(m), 3u);  // 5 XOR 7, plus 1
  EXPECT_EQ(m.table.seed_double(m.area(), 9.0), 1);
  EXPECT_EQ(s32(m), 10u);

  // Keys that change nothing, and their answers.
  m.table.key32(m.area(), 3);
  // 16 here: seed 9 left 10 and key 3 added 6.
  const std::uint32_t s = s32(m);
  struct NoChange {
    const char* what;
    std::int32_t got;
    std::int32_t expected;
  };
  // The calls run while the array is initialised, in order and before the loop compares anything,
  // so one check of both words afterwards covers all of them. 2^32 answers 1 and not 0, though its
  // low half is 0 and it changes nothing.
  const NoChange none[] = {
      {"key32 0", m.table.key32(m.area(), 0), 0},
      {"key64 0", m.table.key64(m.area(), 0), 0},
      {"key64 2^32", m.table.key64(m.area(), std::uint64_t{1} << 32), 1},
      {"key_double missing", m.table.key_double(m.area(), gx::kMissing), 0},
      {"key_double 0", m.table.key_double(m.area(), 0.0), 0},
      {"key_double 2^32", m.table.key_double(m.area(), 0x1p32), 1},
      {"key_double NaN", m.table.key_double(m.area(), std::nan("")), 0},
      {"key_double inf", m.table.key_double(m.area(), INFINITY), 0},
      {"key_double -inf", m.table.key_double(m.area(), -INFINITY), 0},
      {"subkey32", m.table.subkey32(m.area(), 9), 0},
      {"subkey64", m.table.subkey64(m.area(), 9), 0},
  };
  for (const NoChange& n : none) {
    EXPECT_EQ(n.got, n.expected) << n.what;
  }
  EXPECT_EQ(s32(m), s);
  EXPECT_EQ(c32(m), 7u);

  // A key moves the state by the change of its increment: s + 2k.
  EXPECT_EQ(m.table.key64(m.area(), (std::uint64_t{1} << 32) | 4), 1);
  // Only the low half, 4, is the key; folding the halves as seed64 does would give 5 and an
  // increment of 11. The state gains the full 8, from 16 to 24, although the increment moves only
  // from 7 to 9.
  EXPECT_EQ(c32(m), 9u);
  EXPECT_EQ(s32(m), s + 8);
  // A negative double key is taken modulo 2^32.
  EXPECT_EQ(m.table.key_double(m.area(), -5.0), 1);
  // The key is 0xfffffffb; doubled and incremented it wraps to 0xfffffff7.
  EXPECT_EQ(c32(m), 2 * (0xffffffffu - 4) + 1);

  Module w(gx::rng_install_pcg64i);
  w.table.seed64(w.area(), 100);
  EXPECT_EQ(w.table.key32(w.area(), 3), 1);
  EXPECT_EQ(w.word(1), 7u);
  EXPECT_EQ(w.word(0), 107u);
  EXPECT_EQ(w.table.key_double(w.area(), 0x1p64 + 4096), 1);
  EXPECT_EQ(w.word(1), 8193u);
  // Below -2^63 the remainder is taken modulo 2^64 as well: -(2^63 + 2^11)
  // is 2^63 - 2^11.
  EXPECT_EQ(w.table.key_double(w.area(), -0x1p63 - 0x1p11), 1);
  // Doubling drops the top bit: the increment is 2^64 - 4095.
  EXPECT_EQ(w.word(1), 2 * (0x8000000000000000ull - 2048) + 1);
  EXPECT_EQ(w.table.key64(w.area(), 0), 0);
  EXPECT_EQ(w.table.subkey64(w.area(), 5), 0);
}

// A load replaces the state word and must leave the increment, and so the selected sequence, as it
// was. Bytes are taken lowest first; a short load is zero-extended, and bytes beyond the word are
// ignored.
TEST_F(PcgTest, LoadsSetTheStateWordOnly) {
  Module m(gx::rng_install_pcg32i);
  m.set_word32(0, 0xaaaaaaaa);
  m.set_word32(1, 0x55);
  const unsigned char two[2] = {0x34, 0x12};
  EXPECT_EQ(m.table.set_state_bytes(m.area(), two, 2, 0), 4);
  EXPECT_EQ(s32(m), 0x1234u);
  EXPECT_EQ(c32(m), 0x55u);
  const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(m.table.set_state_bytes(m.area(), eight, 8, 0), 2);
  EXPECT_EQ(s32(m), 0x04030201u);
  EXPECT_EQ(c32(m), 0x55u);
  EXPECT_EQ(m.table.set_state_bytes(m.area(), eight, 0, 0), 0);

  Module w(gx::rng_install_pcg64i);
  w.set_word(1, 0x77);
  EXPECT_EQ(w.table.set_state_bytes(w.area(), two, 2, 0), 4);
  EXPECT_EQ(w.word(0), 0x1234u);
  // With 2 as the last argument the two bytes repeat to fill the word, where 0 left the upper six
  // bytes zero.
  EXPECT_EQ(w.table.set_state_bytes(w.area(), two, 2, 2), 3);
  EXPECT_EQ(w.word(0), 0x1234123412341234u);
  EXPECT_EQ(w.word(1), 0x77u);
}

TEST_F(PcgTest, DumpOfPcg32i) {
  Module m(gx::rng_install_pcg32i);
  m.set_word32(0, 0xabc);
  m.set_word32(1, 0x13);
  m.table.dump_state32(m.area(), 2);
  EXPECT_EQ(rngtest::printed_lines(),
            std::vector<std::string>{"     0:      abc    1:       13"});
  host::clear_journal(rngtest::default_journal());
  m.table.dump_state64(m.area(), 1);
  // The same two words read as one: the increment 0x13 lands in the high half, above 0x00000abc.
  EXPECT_EQ(rngtest::printed_lines(), std::vector<std::string>{"     0:       1300000abc"});
}

}  // namespace
