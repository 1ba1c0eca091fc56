// The module frame: the uniform conversions over a step that hands out
// listed words, the seeding slots, the loader of raw bytes and the dumps.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "gen_support.h"
#include "rng/gen/frame.h"
#include "rng/hash.h"

namespace {

using gentest::Module;

// Adds nothing to the shared fixture. The saved_journal_ that the last test puts back comes from
// the base class.
class FrameTest : public rngtest::RngTest {};

// ---- conversions ----

// The words a test step hands out, and how many it handed out. A step past
// the end of the list gives 0x5555...: a conversion that draws more than it
// should then shows a wrong value and a wrong count.
struct Listed {
  std::vector<std::uint64_t> words;
  // Also counts draws past the end of the list, so after a conversion it can be larger than
  // words.size().
  std::size_t used = 0;
};

// A conversion passes its state pointer through to the step unread, so a Listed can stand where a
// module's state area would be. That lets the templates run without any module.
std::uint64_t listed64(void* state) {
  auto* l = static_cast<Listed*>(state);
  // The comma expression counts the surplus draw first and then yields the filler, so neither
  // branch reads outside the vector.
  return l->used < l->words.size() ? l->words[l->used++] : (++l->used, 0x5555555555555555ull);
}
// Uses up one whole list entry for each 32-bit step and keeps its low half, so the entries for the
// 32-bit forms are written as plain 32-bit values.
std::uint32_t listed32(void* state) { return static_cast<std::uint32_t>(listed64(state)); }

// This is 2^64-1, while the case names count down from 2^64. So kTop - 1023 is the word 2^64-1024,
// and kTop - 1024 is 2^64-1025.
constexpr std::uint64_t kTop = ~std::uint64_t{0};

// Builds n zero words followed by the given ones. zeros(98, {3}) has 99 entries, and the 3 is the
// last of them.
std::vector<std::uint64_t> zeros(std::size_t n, std::vector<std::uint64_t> then = {}) {
  std::vector<std::uint64_t> w(n, 0);
  w.insert(w.end(), then.begin(), then.end());
  return w;
}

// The list must hold exactly the words the conversion is expected to draw, because its length
// doubles as the expected number of steps. A spare word at the end would fail the case.
struct ConversionCase {
  const char* what;
  gx::RngUniformFn fn;
  std::vector<std::uint64_t> words;
  double expected;
};

// Each row pins a value and a draw count. The open forms redraw while the result would be 0 or 1
// and return 0 after 99 draws: 98 zeros and then a 3 still give 3 * 2^-64, but 99 zeros give 0.
TEST_F(FrameTest, ConversionsOfListedWords) {
  // Just below 2^64 doubles lie 2048 apart. The word 2^64-1025 therefore rounds down to 2^64-2048,
  // which scales to 1 - 2^-53, while 2^64-1024 is a tie that rounds up to 2^64 and would scale to
  // 1. In the plain rows such words give their low ten bits over 1024 instead: 1023/1024 for all
  // ones and 0 for 2^64-1024.
  const ConversionCase cases[] = {
      // 64-bit forms.
      {"64 odd of 2^64-1", gx::uniform64_odd<listed64>, {kTop}, 1023.0 / 1024.0},
      {"64 odd of 0", gx::uniform64_odd<listed64>, {0}, 0x1p-64},
      {"64 odd of 2^64-1025", gx::uniform64_odd<listed64>, {kTop - 1024}, 1 - 0x1p-53},
      {"64 plain of 2^64-1024", gx::uniform64_plain<listed64>, {kTop - 1023}, 0.0},
      {"64 plain of 2^64-1025", gx::uniform64_plain<listed64>, {kTop - 1024}, 1 - 0x1p-53},
      {"64 plain of 2^64-1", gx::uniform64_plain<listed64>, {kTop}, 1023.0 / 1024.0},
      {"64 plain of 0", gx::uniform64_plain<listed64>, {0}, 0.0},
      {"64 even of 2^64-1", gx::uniform64_even<listed64>, {kTop}, 1.0},
      {"64 plus1 of 2^64-1", gx::uniform64_plus1<listed64>, {kTop}, 1.0},
      {"64 plus1 of 0", gx::uniform64_plus1<listed64>, {0}, 0x1p-64},
      {"64 open skips 0 and 2^64-1", gx::uniform64_open<listed64>, {0, kTop, kTop - 1023, 1ull << 63},
       0.5},
      {"64 open keeps 2^64-1025", gx::uniform64_open<listed64>, {kTop - 1024}, 1 - 0x1p-53},
      {"64 open after 98 zeros", gx::uniform64_open<listed64>, zeros(98, {3}), 3 * 0x1p-64},
      {"64 open gives up after 99", gx::uniform64_open<listed64>, zeros(99), 0.0},
      // 53-bit forms: a = the top 53 bits.
      {"53 open skips a = 0", gx::uniform53_open<listed64>, {2047, 2048}, 0x1p-53},
      {"53 open gives up after 99", gx::uniform53_open<listed64>, zeros(99), 0.0},
      {"53 odd of 0", gx::uniform53_odd<listed64>, {0}, 0x1p-53},
      {"53 odd of 2^64-1", gx::uniform53_odd<listed64>, {kTop}, 1 - 0x1p-53},
      {"53 plus1 of 2^64-1", gx::uniform53_plus1<listed64>, {kTop}, 1.0},
      {"53 plain of 2^64-1", gx::uniform53_plain<listed64>, {kTop}, 1 - 0x1p-53},
      {"53 plain of 2047", gx::uniform53_plain<listed64>, {2047}, 0.0},
      {"53 even of 2^64-1", gx::uniform53_even<listed64>, {kTop}, 1.0},
      {"53 even of 2^11", gx::uniform53_even<listed64>, {2048}, 0x1p-52},
      // 32-bit forms.
      {"32 open skips 0", gx::uniform32_open<listed32>, {0, 1}, 0x1p-32},
      {"32 open gives up after 99", gx::uniform32_open<listed32>, zeros(99), 0.0},
      {"32 odd of 0", gx::uniform32_odd<listed32>, {0}, 0x1p-33},
      {"32 odd of 2^32-1", gx::uniform32_odd<listed32>, {0xffffffffu}, 1 - 0x1p-33},
      {"32 plus1 of 2^32-1", gx::uniform32_plus1<listed32>, {0xffffffffu}, 1.0},
      {"32 plain of 2^32-1", gx::uniform32_plain<listed32>, {0xffffffffu}, 1 - 0x1p-32},
      {"32 even of 2^32-1", gx::uniform32_even<listed32>, {0xffffffffu}, 1.0},
      {"32 even of 1", gx::uniform32_even<listed32>, {1}, 0x1p-31},
      // Full precision.
      {"full: top bit set, one word", gx::uniform_full_precision<listed64>, {kTop - 1024},
       1 - 0x1p-53},
      {"full: 2^64-1 rounds to 1", gx::uniform_full_precision<listed64>, {kTop}, 1.0},
      {"full: 1 then 0 scales by 2^-127", gx::uniform_full_precision<listed64>, {1, 0}, 0x1p-64},
      {"full: 1 then 2^64-1", gx::uniform_full_precision<listed64>, {1, kTop}, 0x1p-63},
      {"full: 2 then 2^63", gx::uniform_full_precision<listed64>, {2, 1ull << 63},
       0x1p-63 + 0x1p-65},
      {"full: 15 zeros then 1", gx::uniform_full_precision<listed64>, zeros(15, {1, 0}),
       0x1p-1024},
      {"full: 16 zeros give 0", gx::uniform_full_precision<listed64>, zeros(16), 0.0},
  };
  // In the full-precision rows a leading 1 is shifted up by 63 places and refilled from the next
  // word. With 0 following, that is 2^63 * 2^-127 = 2^-64. With all ones following, the 64 bits
  // round up to 2^64 and give 2^-63.
  for (const ConversionCase& c : cases) {
    // A new Listed for each case starts the count at zero and leaves the table's own words
    // untouched.
    Listed l{c.words};
    // Compares exactly, without a tolerance, since a result one unit off in the last place is just
    // what these rows are meant to catch.
    EXPECT_EQ(c.fn(&l), c.expected) << c.what;
    // Catches a form that returns the right value but draws too many or too few words, which would
    // shift every later draw of a stream.
    EXPECT_EQ(l.used, c.words.size()) << c.what;
  }
  // The subnormal is one.
  Listed l{zeros(15, {1, 0})};
  // Fifteen zero words and then a 1 put the leading bit at 2^-1024, below the smallest normal
  // double 2^-1022. A result flushed to zero would classify as FP_ZERO here.
  EXPECT_EQ(std::fpclassify(gx::uniform_full_precision<listed64>(&l)), FP_SUBNORMAL);
}

// The language's own conversion is the reference. It rounds to nearest with ties to even in the
// default rounding mode, so the test relies on nobody having changed that mode.
TEST_F(FrameTest, WordsConvertToTheNearestDoubleTiesToEven) {
  const std::uint64_t words[] = {0,
                                 1,
                                 (1ull << 53) + 1,  // a tie, to even below
                                 (1ull << 53) + 3,  // a tie, to even above
                                 (1ull << 63) + 1024,
                                 (1ull << 63) + 1025,
                                 (1ull << 63) + 3072,
                                 kTop - 1023,  // a tie, to even: 2^64
                                 kTop - 1024,
                                 kTop,
                                 0x123456789abcdef0ull,
                                 0xfedcba9876543210ull};
  for (std::uint64_t u : words) {
    EXPECT_EQ(gx::to_double(u), static_cast<double>(u)) << u;
    // Multiplying by 2^-64 only changes the exponent for these values, so the whole conversion
    // rounds once, when the word becomes a double.
    EXPECT_EQ(gx::scaled64(u), static_cast<double>(u) * 0x1p-64) << u;
  }
  // The literals check the ties without leaning on the cast. 2^53+1 lies midway between 2^53 and
  // 2^53+2, and the even significand is the lower one.
  EXPECT_EQ(gx::to_double((1ull << 53) + 1), 0x1p53);
  // 2^53+3 lies midway between 2^53+2 and 2^53+4, and here the even significand is the upper one.
  // Simple truncation would pass the check above but fail this one.
  EXPECT_EQ(gx::to_double((1ull << 53) + 3), 0x1p53 + 4);
  EXPECT_EQ(gx::to_double(kTop - 1023), 0x1p64);
  // 2^64-1025 is 1023 above 2^64-2048 and 1025 below 2^64, so it goes down without a tie.
  EXPECT_EQ(gx::to_double(kTop - 1024), 0x1p64 - 2048);
}

TEST_F(FrameTest, RawOutputsOfTheOtherWidth) {
  Listed l{{0x0123456789abcdefull}};
  // A 64-bit step that serves a 32-bit request gives its upper half and drops the lower one.
  EXPECT_EQ(gx::high_half<listed64>(&l), 0x01234567u);
  Listed two{{0x11111111u, 0x22222222u}};
  // The first step becomes the high half. Swapping the two draws would change every 64-bit output
  // built from a 32-bit step.
  EXPECT_EQ(gx::two_steps<listed32>(&two), 0x1111111122222222ull);
}

// ---- seeding ----

constexpr std::uint64_t kDebugSeed = (std::uint64_t{1} << 40) + 3;

// The seed 2^40+3 needs more than 32 bits but is exact as a double, and its low 32 bits are 3. So
// the stored word shows whether the full seed or only its low half was used. The seeders return 2
// when their width is the module's own and 1 when it is not.
TEST_F(FrameTest, ZeroSeedsTakeTheAutomaticSeedOfTheModulesWidth) {
  host::option_set_double("vqsor.RNGSEED", static_cast<double>(kDebugSeed));
  Module xor64(gx::rng_install_xor64);
  EXPECT_EQ(xor64.table.seed32(xor64.area(), 0), 1);
  EXPECT_EQ(xor64.word(0), kDebugSeed);  // the 64-bit automatic seed, also for seed32
  // Clears the word so that the next check can pass only if seed64 wrote it again.
  xor64.set_word(0, 0);
  EXPECT_EQ(xor64.table.seed64(xor64.area(), 0), 2);
  EXPECT_EQ(xor64.word(0), kDebugSeed);

  for (gx::RngFiller narrow : {gx::rng_install_subkey32, gx::rng_install_ranuni}) {
    Module m(narrow);
    EXPECT_EQ(m.table.seed32(m.area(), 0), 2);
    // A 32-bit state keeps the low half of 2^40+3, which is 3. The same holds when the call comes
    // through seed64.
    EXPECT_EQ(m.word32(0), 3u);
    m.set_word32(0, 0);
    EXPECT_EQ(m.table.seed64(m.area(), 0), 1);
    EXPECT_EQ(m.word32(0), 3u);
  }
}

TEST_F(FrameTest, DoubleSeeds) {
  host::option_set_double("vqsor.RNGSEED", 42);
  for (gx::RngFiller filler : {gx::rng_install_xor64, gx::rng_install_mh3,
                               gx::rng_install_subkey64, gx::rng_install_subkey32,
                               gx::rng_install_ranuni}) {
    // Builds a throwaway module just to read its word width, which decides below whether the first
    // 64 or the first 32 bits hold the seed.
    const bool wide = [&] {
      Module m(filler);
      return m.table.word_bits > 32;
    }();
    SCOPED_TRACE(wide ? "64-bit" : "32-bit");
    // Missing, 0, negative and unmappable values seed automatically.
    for (double d : {gx::kMissing, 0.0, -5.0, -HUGE_VAL, std::nan(""), HUGE_VAL}) {
      // A new module with a zeroed state for each value, so a 42 left by the previous value cannot
      // hide a seeder that did nothing.
      Module m(filler);
      EXPECT_EQ(m.table.seed_double(m.area(), d), 1) << d;
      EXPECT_EQ(wide ? m.word(0) : m.word32(0), 42u) << d;
    }
    // A whole number seeds as the integer seeder does.
    Module a(filler);
    Module b(filler);
    a.table.seed_double(a.area(), 77.0);
    b.table.seed64(b.area(), 77);
    // Compares the whole state area and not only the first word, so derived words and positions
    // must agree as well.
    EXPECT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0);
    EXPECT_EQ(wide ? a.word(0) : a.word32(0), 77u);
  }
  // 2^63 + 2^11 is whole and below 2^64: the 64-bit seed takes it exactly.
  Module big(gx::rng_install_mh3);
  // Doubles from 2^63 up to 2^64 are 2048 apart, so this sum is exact. It is also above the signed
  // 64-bit range, so a conversion through a signed integer could not hold it.
  big.table.seed_double(big.area(), 0x1p63 + 0x1p11);
  EXPECT_EQ(big.word(0), (std::uint64_t{1} << 63) + 2048);
}

// Word 0 is the seed itself and word i is fmix64(seed + i). The tests of the byte loader below
// expect another rule, where each derived word is mixed from an earlier word.
TEST_F(FrameTest, SeedsExpandIntoEveryWord) {
  const std::uint64_t s = 0x0123456789abcdefull;
  Module x128(gx::rng_install_xor128);
  EXPECT_EQ(x128.table.seed64(x128.area(), s), 2);
  EXPECT_EQ(x128.word(0), s);
  EXPECT_EQ(x128.word(1), gx::fmix64(s + 1));

  for (gx::RngFiller filler : {gx::rng_install_xor1024, gx::rng_install_xor4096}) {
    Module m(filler);
    // 128 settable bytes are 16 words of 8 bytes; the other module in the list has 64 words. The
    // position lies just behind them and is not counted as settable.
    const int words = m.table.settable_state_bytes == 128 ? 16 : 64;
    // Seeding has to reset the stale 7 in the low half, otherwise the first draws after a seed
    // would depend on how much was drawn before it.
    m.set_word(words, 0xdeadbeef00000007ull);  // a position left by earlier draws
    m.table.seed32(m.area(), 77);
    EXPECT_EQ(m.word(0), 77u);
    for (int i = 1; i < words; ++i) {
      EXPECT_EQ(m.word(i), gx::fmix64(77 + static_cast<std::uint64_t>(i))) << i;
    }
    // The position is 32 bits wide, so it is read at twice the 64-bit word index. Only this half
    // is checked.
    EXPECT_EQ(m.word32(2 * words), 0u);  // the position
  }
}

// ---- loading raw bytes ----

std::vector<unsigned char> bytes_from(std::uint64_t first, std::size_t count) {
  std::vector<unsigned char> b(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast wraps modulo 256. Starting from 0x51 the bytes are 0x51, 0x62, 0x73, and since the
    // step is odd no value repeats within 256 bytes.
    b[i] = static_cast<unsigned char>(first + 0x11 * i);
  }
  return b;
}

std::uint64_t le_word(const std::vector<unsigned char>& b, std::size_t at, std::size_t n = 8) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The first byte goes lowest: 0x51, 0x62, 0x73 with n = 3 give 0x736251. Bytes past n stay
    // zero, which is the padding expected of a short first word.
    w |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  }
  return w;
}

// Mode 0 fills a short load up to the state's size and returns 4, mode 1 copies only and returns
// 1, and mode 2 repeats the bytes and returns 3. Enough bytes for the whole state give 2, nothing
// to load gives 0, and a module that takes no bytes gives -1.
TEST_F(FrameTest, LoadingBytes) {
  // Both words are nonzero in every byte, so any byte the loader leaves alone can be told from one
  // it cleared.
  constexpr std::uint64_t kOld0 = 0xa0a1a2a3a4a5a6a7ull;
  constexpr std::uint64_t kOld1 = 0xb0b1b2b3b4b5b6b7ull;
  const auto five = bytes_from(0x21, 5);
  const auto twelve = bytes_from(0x31, 12);
  const auto twenty = bytes_from(0x41, 20);
  const auto three = bytes_from(0x51, 3);
  const std::uint64_t five_word = le_word(five, 0, 5);
  const std::uint64_t twelve_word = le_word(twelve, 0);

  struct Case {
    const char* what;
    gx::RngFiller filler;
    const std::vector<unsigned char>* bytes;
    std::int64_t length;
    std::int32_t mode;
    std::int32_t result;
    // A second word of kOld1 in the one-word modules shows that the load did not run past the end
    // of their state.
    std::vector<std::uint64_t> words;  // the state's first words afterwards
  };
  // Repeating 0x51, 0x62, 0x73 over four bytes gives 51 62 73 51, read as 0x51736251. Masks such
  // as ~0xffffffffff keep the old upper bytes where five bytes were only copied, or where the
  // state is just 32 bits wide.
  const Case cases[] = {
      {"XOR128, 5 bytes", gx::rng_install_xor128, &five, 5, 0, 4,
       {five_word, gx::fmix64(five_word)}},
      {"XOR128, 5 bytes, copy only", gx::rng_install_xor128, &five, 5, 1, 1,
       {(kOld0 & ~0xffffffffffull) | five_word, kOld1}},
      {"XOR128, 12 bytes", gx::rng_install_xor128, &twelve, 12, 0, 4,
       {twelve_word, gx::fmix64(twelve_word)}},
      {"XOR128, 20 bytes", gx::rng_install_xor128, &twenty, 20, 0, 2,
       {le_word(twenty, 0), le_word(twenty, 8)}},
      {"XOR128, 20 bytes repeated", gx::rng_install_xor128, &twenty, 20, 2, 2,
       {le_word(twenty, 0), le_word(twenty, 8)}},
      {"XOR128, length 0", gx::rng_install_xor128, &five, 0, 0, 0, {kOld0, kOld1}},
      {"XOR128, length -1", gx::rng_install_xor128, &five, -1, 2, 0, {kOld0, kOld1}},
      {"XOR128, no bytes", gx::rng_install_xor128, nullptr, 5, 0, 0, {kOld0, kOld1}},
      {"XOR64, 3 bytes repeated", gx::rng_install_xor64, &three, 3, 2, 3,
       {0x6251736251736251ull, kOld1}},
      {"XOR64, 3 bytes", gx::rng_install_xor64, &three, 3, 0, 4, {0x736251, kOld1}},
      {"MH3, 3 bytes", gx::rng_install_mh3, &three, 3, 0, 4, {0x736251, kOld1}},
      {"SUBKEY64, 5 bytes", gx::rng_install_subkey64, &five, 5, 0, 4, {five_word, kOld1}},
      {"SUBKEY32, 2 bytes", gx::rng_install_subkey32, &three, 2, 0, 4,
       {(kOld0 & ~0xffffffffull) | 0x6251, kOld1}},
      {"SUBKEY32, 3 bytes repeated", gx::rng_install_subkey32, &three, 3, 2, 3,
       {(kOld0 & ~0xffffffffull) | 0x51736251, kOld1}},
      {"XORGENS refuses", gx::rng_install_xorgens, &twenty, 16, 0, -1, {kOld0, kOld1}},
      {"XORGENS, length 0", gx::rng_install_xorgens, &twenty, 0, 0, 0, {kOld0, kOld1}},
      {"RANUNI refuses", gx::rng_install_ranuni, &twenty, 4, 0, -1, {kOld0, kOld1}},
      {"RANUNI, length 0", gx::rng_install_ranuni, &twenty, 0, 0, 0, {kOld0, kOld1}},
  };
  for (const Case& c : cases) {
    Module m(c.filler);
    m.set_word(0, kOld0);
    m.set_word(1, kOld1);
    const void* bytes = c.bytes != nullptr ? c.bytes->data() : nullptr;
    EXPECT_EQ(m.table.set_state_bytes(m.area(), bytes, c.length, c.mode), c.result) << c.what;
    // Checks the old contents too, so a refused or empty load must leave the state as it was.
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(m.word(static_cast<int>(i)), c.words[i]) << c.what << ", word " << i;
    }
  }
}

TEST_F(FrameTest, LoadingTheWholeArrayKeepsThePosition) {
  Module m(gx::rng_install_xor1024);
  m.table.seed64(m.area(), 5);
  // Seven draws move the position off zero. With a position of 0 the test could not tell keeping
  // it from resetting it.
  for (int i = 0; i < 7; ++i) m.next64();
  const std::uint32_t position = m.word32(32);
  EXPECT_EQ(position, 7u);
  const auto bytes = bytes_from(1, 200);
  // Only the first 128 of the 200 bytes fit the array. The rest must be dropped, because bytes 128
  // to 131 would land on the position.
  EXPECT_EQ(m.table.set_state_bytes(m.area(), bytes.data(), 200, 0), 2);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(m.word(i), le_word(bytes, 8 * static_cast<std::size_t>(i)));
  }
  EXPECT_EQ(m.word32(32), position);

  // Derived words feed later ones: 8 bytes give word k = fmix64^k(word 0).
  EXPECT_EQ(m.table.set_state_bytes(m.area(), bytes.data(), 8, 0), 4);
  std::uint64_t w = le_word(bytes, 0);
  // The mixing in the loop header runs after each check, so word 0 is compared with the loaded
  // bytes themselves and word 1 with their first mix.
  for (int i = 0; i < 16; ++i, w = gx::fmix64(w)) {
    EXPECT_EQ(m.word(i), w) << i;
  }
  // 24 bytes: three words given, each later word derived from the one three before.
  EXPECT_EQ(m.table.set_state_bytes(m.area(), bytes.data(), 24, 0), 4);
  for (int i = 3; i < 16; ++i) {
    // The distance back equals the number of words given, here 24 / 8 = 3. Word 3 comes from word
    // 0, word 4 from word 1, and word 6 from the derived word 3.
    EXPECT_EQ(m.word(i), gx::fmix64(m.word(i - 3))) << i;
  }
}

// Deriving from a zero word gives zeros again, so short loads of zeros are refused like full ones.
// The refusal returns 0, as an empty load does.
TEST_F(FrameTest, LoadsThatLeaveOnlyZeroWordsAreRefused) {
  const std::vector<unsigned char> zero(600, 0);
  struct Case {
    gx::RngFiller filler;
    std::int64_t length;
    std::int32_t mode;
  };
  const Case cases[] = {
      {gx::rng_install_xor64, 8, 0},    {gx::rng_install_xor64, 3, 2},
      {gx::rng_install_xor128, 16, 0},  {gx::rng_install_xor128, 5, 0},
      {gx::rng_install_xor1024, 128, 0}, {gx::rng_install_xor1024, 1, 2},
      {gx::rng_install_xor4096, 600, 0}, {gx::rng_install_mh3, 8, 0},
      {gx::rng_install_mh3, 2, 0},
  };
  for (const Case& c : cases) {
    Module m(c.filler);
    m.table.seed64(m.area(), 9);
    // The copy holds the whole state area, position included, so the comparison below also notices
    // a load that wrote first and refused afterwards.
    const Module before = m;
    EXPECT_EQ(m.table.set_state_bytes(m.area(), zero.data(), c.length, c.mode), 0)
        << m.table.name << " " << c.length;
    EXPECT_EQ(std::memcmp(m.state, before.state, sizeof m.state), 0) << m.table.name;
  }
  // Copying zeros over part of a nonzero state is fine.
  Module m(gx::rng_install_xor128);
  m.table.seed64(m.area(), 9);
  // Eight of the sixteen bytes are replaced and word 1 keeps its seeded value, so the state as a
  // whole is still not zero.
  EXPECT_EQ(m.table.set_state_bytes(m.area(), zero.data(), 8, 1), 1);
  EXPECT_EQ(m.word(0), 0u);
  // And zero words for the counters, which step away from 0.
  Module sub(gx::rng_install_subkey64);
  // Starts from 5, so the zero read back must have come from the load.
  sub.set_word(0, 5);
  EXPECT_EQ(sub.table.set_state_bytes(sub.area(), zero.data(), 8, 0), 2);
  EXPECT_EQ(sub.word(0), 0u);
}

// ---- dumps ----

std::string line64(std::initializer_list<std::pair<int, std::uint64_t>> words) {
  std::string out = "  ";
  char buf[40];
  bool first = true;
  for (const auto& [i, w] : words) {
    // An entry is one space, the index in three columns, a colon, a space and the word in sixteen
    // hex columns. Later entries have one more space in front, which makes 23 characters and fits
    // the buffer.
    std::snprintf(buf, sizeof buf, "%s %3i: %16llx", first ? "" : " ", i,
                  static_cast<unsigned long long>(w));
    out += buf;
    first = false;
  }
  return out;
}

constexpr const char* kOmitted = "        Further elements omitted.";

TEST_F(FrameTest, DumpsOfXor1024) {
  Module m(gx::rng_install_xor1024);
  m.table.seed64(m.area(), 0x1234);
  m.next64();
  m.next64();
  auto w = [&](int i) { return std::pair<int, std::uint64_t>{i, m.word(i)}; };

  // The dump has 17 words, the 16 of the array and the position. A limit of 20 covers them all, so
  // there are four full lines and one short one, with no notice of omission.
  m.table.dump_state64(m.area(), 20);
  auto lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], line64({w(0), w(1), w(2), w(3)}));
  EXPECT_EQ(lines[3], line64({w(12), w(13), w(14), w(15)}));
  EXPECT_EQ(lines[4], "    16:                2");  // the position, in the low half

  // Empties the journal between dumps, since printed_lines would otherwise return the earlier
  // lines as well and the counts would be off.
  host::clear_journal(rngtest::default_journal());
  // Five words take one full line and one line with a single word. The notice follows because
  // twelve words are left out.
  m.table.dump_state64(m.area(), 5);
  lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], line64({w(0), w(1), w(2), w(3)}));
  EXPECT_EQ(lines[1], line64({w(4)}));
  EXPECT_EQ(lines[2], kOmitted);

  host::clear_journal(rngtest::default_journal());
  m.table.dump_state64(m.area(), 0);
  lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], kOmitted);

  host::clear_journal(rngtest::default_journal());
  m.table.dump_state64(m.area(), -3);
  EXPECT_EQ(rngtest::printed_lines(), std::vector<std::string>{kOmitted});

  // Every line is a plain print.
  for (const auto& r : rngtest::records()) {
    EXPECT_EQ(r.severity, SEVERITY_PLAIN);
  }
}

TEST_F(FrameTest, DumpsOfSmallStates) {
  Module x64(gx::rng_install_xor64);
  // The low half is printed first: index 0 shows 4 and index 1 shows 5.
  x64.set_word(0, 0x0000000500000004ull);
  x64.table.dump_state32(x64.area(), 2);
  EXPECT_EQ(rngtest::printed_lines(), std::vector<std::string>{"     0:        4    1:        5"});

  Module mh3(gx::rng_install_mh3);
  mh3.set_word(0, 0xfedcba9876543210ull);
  host::clear_journal(rngtest::default_journal());
  mh3.table.dump_state32(mh3.area(), 2);
  EXPECT_EQ(rngtest::printed_lines(),
            std::vector<std::string>{"     0: 76543210    1: fedcba98"});

  Module ranuni(gx::rng_install_ranuni);
  ranuni.set_word32(0, 0x1234);
  host::clear_journal(rngtest::default_journal());
  // The state is a single 32-bit word, so a limit of 3 prints that word and nothing is reported as
  // omitted.
  ranuni.table.dump_state32(ranuni.area(), 3);
  EXPECT_EQ(rngtest::printed_lines(), std::vector<std::string>{"     0:     1234"});
  host::clear_journal(rngtest::default_journal());
  // No full 64-bit word exists in this state, so a limit of 0 leaves nothing out and prints
  // nothing. With -1 the limit is below even that count, and the notice appears.
  ranuni.table.dump_state64(ranuni.area(), 0);
  EXPECT_TRUE(rngtest::printed_lines().empty());
  ranuni.table.dump_state64(ranuni.area(), -1);
  EXPECT_EQ(rngtest::printed_lines(), std::vector<std::string>{kOmitted});

  Module xorgens(gx::rng_install_xorgens);
  xorgens.table.seed64(xorgens.area(), 1);
  host::clear_journal(rngtest::default_journal());
  // 66 words make 16 lines of four and one of two. The last word is the position, which stands at
  // 63 after seeding.
  xorgens.table.dump_state64(xorgens.area(), 66);
  auto lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines.back(), line64({{64, xorgens.word(64)}, {65, 63}}));
  host::clear_journal(rngtest::default_journal());
  // One word fewer still needs 17 lines, and the notice for the missing position makes 18.
  xorgens.table.dump_state64(xorgens.area(), 65);
  lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines.back(), kOmitted);
  host::clear_journal(rngtest::default_journal());
  // As 32-bit words the state has 132 entries, which fill 33 lines of four. The position splits
  // into 3f, its low half, and 0.
  xorgens.table.dump_state32(xorgens.area(), 1000);
  lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines.back(), "   128: " + [&] {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%8x", xorgens.word32(128));
    return std::string(buf);
  }() + "  129: " + [&] {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%8x", xorgens.word32(129));
    return std::string(buf);
  }() + "  130:       3f  131:        0");
}

TEST_F(FrameTest, NoJournalNoDump) {
  Module m(gx::rng_install_xor1024);
  // Both dumps must cope with a missing journal. The second uses a negative limit, for which the
  // other tests expect at least the notice.
  host::services()->default_journal = nullptr;
  m.table.dump_state64(m.area(), 20);
  m.table.dump_state32(m.area(), -1);
  // Put back before the check, so the shared services are whole again when the records are read
  // and when later tests run.
  host::services()->default_journal = saved_journal_;
  EXPECT_TRUE(rngtest::records().empty());
}

}  // namespace
