// The Threefry modules: the block functions against the Random123
// known-answer vectors (20 rounds), then the modules' bookkeeping on top of
// those blocks: layout after seeding, draw order, seeks, carries, keys,
// sub-keys, loads and dumps.
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "gen_support.h"
#include "rng/gen/threefry.h"
#include "rng/hash.h"

namespace {

using gentest::Module;
using U64 = std::uint64_t;
using U32 = std::uint32_t;

// Fixes the block functions to known vectors, then treats them as the reference for the modules.
// Fry reads a module's state as counter, key, buffer and index, and recomputes the block a counter
// should give under the current key. A draw at index 0 computes the counter's block into the
// buffer and later draws hand out the buffered words; after the last one the index returns to 0
// and the counter goes up by one. The tests disturb that cycle with seeks, carries, keys, sub-keys
// and loads, and compare the words that follow.
class ThreefryTest : public rngtest::RngTest {};

constexpr U64 kOnes64 = ~U64{0};
constexpr U32 kOnes32 = 0xffffffffu;

// The other tests take their expected words from these same functions, so an error that the
// modules share with them would go unseen there. The fixed vectors here depend on no module state.
TEST_F(ThreefryTest, KnownAnswers) {
  struct Case2x64 {
    std::array<U64, 2> counter, key, block;
  };
  const Case2x64 c2x64[] = {
      {{0, 0}, {0, 0}, {0xc2b6e3a8c2c69865ull, 0x6f81ed42f350084dull}},
      {{kOnes64, kOnes64}, {kOnes64, kOnes64}, {0xe02cb7c4d95d277aull, 0xd06633d0893b8b68ull}},
      {{0x243f6a8885a308d3ull, 0x13198a2e03707344ull},
       {0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull},
       {0x263c7d30bb0f0af1ull, 0x56be8361d3311526ull}},
  };
  for (const auto& c : c2x64) {
    EXPECT_EQ(gx::threefry2x64_block(c.counter.data(), c.key.data()), c.block);
  }
  struct Case2x32 {
    std::array<U32, 2> counter, key, block;
  };
  const Case2x32 c2x32[] = {
      {{0, 0}, {0, 0}, {0x6b200159u, 0x99ba4efeu}},
      {{kOnes32, kOnes32}, {kOnes32, kOnes32}, {0x1cb996fcu, 0xbb002be7u}},
      {{0x243f6a88u, 0x85a308d3u}, {0x13198a2eu, 0x03707344u}, {0xc4923a9cu, 0x483df7a0u}},
  };
  for (const auto& c : c2x32) {
    EXPECT_EQ(gx::threefry2x32_block(c.counter.data(), c.key.data()), c.block);
  }
  struct Case4x64 {
    std::array<U64, 4> counter, key, block;
  };
  const Case4x64 c4x64[] = {
      {{0, 0, 0, 0},
       {0, 0, 0, 0},
       {0x09218ebde6c85537ull, 0x55941f5266d86105ull, 0x4bd25e16282434dcull,
        0xee29ec846bd2e40bull}},
      {{kOnes64, kOnes64, kOnes64, kOnes64},
       {kOnes64, kOnes64, kOnes64, kOnes64},
       {0x29c24097942bba1bull, 0x0371bbfb0f6f4e11ull, 0x3c231ffa33f83a1cull,
        0xcd29113fde32d168ull}},
      {{0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
        0x082efa98ec4e6c89ull},
       {0x452821e638d01377ull, 0xbe5466cf34e90c6cull, 0xbe5466cf34e90c6cull,
        0xc0ac29b7c97c50ddull},
       {0xa7e8fde591651bd9ull, 0xbaafd0c30138319bull, 0x84a5c1a729e685b9ull,
        0x901d406ccebc1ba4ull}},
  };
  for (const auto& c : c4x64) {
    EXPECT_EQ(gx::threefry4x64_block(c.counter.data(), c.key.data()), c.block);
  }
}

// A module's state by field, for the 64-bit modules (N = 2 or 4) and the
// 32-bit one, word w of field f at index f * N + w.
struct Fry {
  // Held by value, so copying a Fry copies its state; the tests seed one and branch copies from
  // it.
  Module m;
  int n;
  bool narrow;
  Fry(gx::RngFiller filler, int words, bool is_narrow) : m(filler), n(words), narrow(is_narrow) {}

  U64 get(int i) const { return narrow ? m.word32(i) : m.word(i); }
  void set(int i, U64 v) {
    if (narrow) {
      m.set_word32(i, static_cast<U32>(v));
    } else {
      m.set_word(i, v);
    }
  }
  // With N = 4 the counter is words 0 to 3, the key 4 to 7 and the buffer 8 to 11; the index
  // follows at 12. With N = 2 the index is word 6.
  std::vector<U64> field(int f) const {
    std::vector<U64> out;
    for (int w = 0; w < n; ++w) out.push_back(get(f * n + w));
    return out;
  }
  std::vector<U64> counter() const { return field(0); }
  std::vector<U64> key() const { return field(1); }
  std::vector<U64> buffer() const { return field(2); }
  U64 index() const { return get(3 * n); }
  void set_counter(std::vector<U64> c) {
    for (int w = 0; w < n; ++w) set(w, c[static_cast<std::size_t>(w)]);
  }
  void set_index(U64 i) { set(3 * n, i); }

  // The block of a counter under the state's key.
  std::vector<U64> block(std::vector<U64> c) const {
    // Reads the key as it stands at the call and leaves the counter, buffer and index alone, so a
    // test that changes the key must take the old block first.
    const auto k = key();
    if (narrow) {
      const U32 c32[2] = {static_cast<U32>(c[0]), static_cast<U32>(c[1])};
      const U32 k32[2] = {static_cast<U32>(k[0]), static_cast<U32>(k[1])};
      const auto b = gx::threefry2x32_block(c32, k32);
      return {b[0], b[1]};
    }
    if (n == 2) {
      const auto b = gx::threefry2x64_block(c.data(), k.data());
      return {b[0], b[1]};
    }
    const auto b = gx::threefry4x64_block(c.data(), k.data());
    return {b.begin(), b.end()};
  }
  U64 draw() { return narrow ? m.next32() : m.next64(); }
  std::int32_t seek(U64 p) {
    return narrow ? m.table.seek32(m.area(), static_cast<U32>(p)) : m.table.seek64(m.area(), p);
  }
  U64 fmix(U64 v) const { return narrow ? gx::fmix32(static_cast<U32>(v)) : gx::fmix64(v); }
};

struct Kind {
  const char* name;
  gx::RngFiller filler;
  int n;
  bool narrow;
};
const Kind kKinds[] = {
    {"FRY2X64", gx::rng_install_threefry2x64, 2, false},
    {"FRY2X32", gx::rng_install_threefry2x32, 2, true},
    {"FRY4X64", gx::rng_install_threefry4x64, 4, false},
};

std::vector<U64> counter_of(int n, U64 c0) {
  std::vector<U64> c(static_cast<std::size_t>(n), 0);
  c[0] = c0;
  return c;
}

TEST_F(ThreefryTest, SeededLayoutAndDrawOrder) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Fry f(k.filler, k.n, k.narrow);
    const U64 s = 0x1234567;
    EXPECT_EQ(k.narrow ? f.m.table.seed32(f.m.area(), static_cast<U32>(s))
                       : f.m.table.seed64(f.m.area(), s),
              2);
    EXPECT_EQ(f.counter(), counter_of(k.n, 1));
    std::vector<U64> key = {s};
    // Key word 0 is the seed itself and word i the hash of seed + i, so FRY4X64 gets the hashes of
    // 0x1234568, 0x1234569 and 0x123456a.
    for (int i = 1; i < k.n; ++i) key.push_back(f.fmix(s + static_cast<U64>(i)));
    EXPECT_EQ(f.key(), key);
    EXPECT_EQ(f.buffer(), std::vector<U64>(static_cast<std::size_t>(k.n), 0));
    EXPECT_EQ(f.index(), 0u);

    // N + 1 expected words: the whole first block and the first word of the next. That crosses one
    // boundary, leaving the counter at 2 and the index at 1.
    std::vector<U64> expected = f.block(counter_of(k.n, 1));
    const auto second = f.block(counter_of(k.n, 2));
    expected.push_back(second[0]);
    for (U64 v : expected) EXPECT_EQ(f.draw(), v);
    EXPECT_EQ(f.counter(), counter_of(k.n, 2));
    EXPECT_EQ(f.index(), 1u);
  }
}

TEST_F(ThreefryTest, SeekingWithinAndAcrossBlocks) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const U64 n = static_cast<U64>(k.n);
    Fry plain(k.filler, k.n, k.narrow);
    plain.m.table.seed64(plain.m.area(), 99);
    Fry sought = plain;
    // A fresh stream stands at position N: seeking there changes nothing.
    sought.seek(n);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(sought.draw(), plain.draw());

    // Position 2N + 1: word 1 of the block of counter 2, computed at once.
    Fry mid(k.filler, k.n, k.narrow);
    mid.m.table.seed64(mid.m.area(), 99);
    // N = 4 gives position 9: 9 / 4 = 2 and 9 % 4 = 1. The buffer is otherwise filled by the draw
    // at index 0, which this seek skips, so the seek has to fill it or the draws would hand out
    // stale words.
    EXPECT_EQ(mid.seek(2 * n + 1), 0);
    EXPECT_EQ(mid.index(), 1u);
    const auto b2 = mid.block(counter_of(k.n, 2));
    EXPECT_EQ(mid.buffer(), b2);
    for (std::size_t w = 1; w < n; ++w) EXPECT_EQ(mid.draw(), b2[w]);
    EXPECT_EQ(mid.draw(), mid.block(counter_of(k.n, 3))[0]);

    // Position N + N / 2: the second half of the block of counter 1.
    Fry half(k.filler, k.n, k.narrow);
    half.m.table.seed64(half.m.area(), 99);
    // Position 3, index 1, for N = 2; position 6, index 2, for N = 4.
    half.seek(n + n / 2);
    const auto b1 = half.block(counter_of(k.n, 1));
    for (std::size_t w = n / 2; w < n; ++w) EXPECT_EQ(half.draw(), b1[w]);
    EXPECT_EQ(half.draw(), half.block(counter_of(k.n, 2))[0]);

    // A sub-key lane holds across a seek (two-word modules).
    if (k.n == 2) {
      Fry lane(k.filler, k.n, k.narrow);
      lane.m.table.seed64(lane.m.area(), 99);
      lane.m.table.subkey64(lane.m.area(), 8);
      // 11 / 2 = 5 and 11 % 2 = 1, so the draw takes word 1 of block 5. The seek rewrites counter
      // word 0 and the lane in word 1 survives.
      lane.seek(11);
      EXPECT_EQ(lane.counter(), (std::vector<U64>{5, lane.fmix(8)}));
      EXPECT_EQ(lane.draw(), lane.block({5, lane.fmix(8)})[1]);
    }
  }
}

TEST_F(ThreefryTest, CountersCarry) {
  Fry two(gx::rng_install_threefry2x64, 2, false);
  two.m.table.seed64(two.m.area(), 5);
  // The largest value word 0 can hold. It still serves for this block and steps only when the
  // second word is drawn, which is when the carry shows.
  two.set_counter({kOnes64, 0});
  two.draw();
  EXPECT_EQ(two.index(), 1u);
  const U64 last = two.buffer()[1];
  EXPECT_EQ(two.draw(), last);
  EXPECT_EQ(two.counter(), (std::vector<U64>{0, 1}));
  EXPECT_EQ(two.index(), 0u);

  Fry four(gx::rng_install_threefry4x64, 4, false);
  four.m.table.seed64(four.m.area(), 5);
  four.set_counter({kOnes64, kOnes64, 0, 0});
  // Index 3 is the last word of the block, so one draw hands out the buffer as it is and then
  // steps the counter. Both low words wrap, and the carry stops in word 2.
  four.set_index(3);
  const U64 buffered = four.buffer()[3];
  EXPECT_EQ(four.draw(), buffered);
  EXPECT_EQ(four.counter(), (std::vector<U64>{0, 0, 1, 0}));

  Fry narrow(gx::rng_install_threefry2x32, 2, true);
  narrow.m.table.seed32(narrow.m.area(), 5);
  narrow.set_counter({kOnes32, 7});
  // Index 1 is the last of two words. The carry adds to what counter word 1 holds, 7 to 8, the
  // same word in which a sub-key puts its lane.
  narrow.set_index(1);
  narrow.draw();
  EXPECT_EQ(narrow.counter(), (std::vector<U64>{0, 8}));
}

TEST_F(ThreefryTest, NativeWordsAndTheOtherWidth) {
  // next32 of a 64-bit module takes a whole word.
  Fry wide(gx::rng_install_threefry2x64, 2, false);
  wide.m.table.seed64(wide.m.area(), 31);
  const auto b = wide.block({1, 0});
  // The low half of the first word is dropped, not kept for the next call, which starts at the
  // second word.
  EXPECT_EQ(wide.m.next32(), b[0] >> 32);
  EXPECT_EQ(wide.m.next64(), b[1]);
  EXPECT_EQ(wide.counter(), (std::vector<U64>{2, 0}));

  // next64 of FRY2X32 joins two words, the first high.
  Fry narrow(gx::rng_install_threefry2x32, 2, true);
  narrow.m.table.seed32(narrow.m.area(), 31);
  const auto n = narrow.block({1, 0});
  // Both words of the block are used, hence the counter at 2 after a single call. The words are
  // already widened to 64 bits, so the shift by 32 is defined.
  EXPECT_EQ(narrow.m.next64(), (n[0] << 32) | n[1]);
  EXPECT_EQ(narrow.counter(), (std::vector<U64>{2, 0}));

  // FRY2X32's seed64 folds the halves; equal halves give 0, used as it is.
  EXPECT_EQ(narrow.m.table.seed64(narrow.m.area(), (U64{1} << 32) + 1), 1);
  EXPECT_EQ(narrow.key(), (std::vector<U64>{0, gx::fmix32(1)}));
}

TEST_F(ThreefryTest, KeysAndSubkeys) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Fry seeded(k.filler, k.n, k.narrow);
    seeded.m.table.seed64(seeded.m.area(), 404);
    const auto key0 = seeded.key();

    // The key goes into key word 1; twice restores it.
    Fry keyed = seeded;
    EXPECT_EQ(keyed.m.table.key64(keyed.m.area(), 6), k.narrow ? 1 : 2);
    auto key = key0;
    key[1] ^= keyed.fmix(6);
    EXPECT_EQ(keyed.key(), key);
    EXPECT_EQ(keyed.counter(), seeded.counter());
    // XOR with the same hash undoes the first key, here through the other slot, which shows that
    // both widths hash 6 alike.
    keyed.m.table.key32(keyed.m.area(), 6);
    EXPECT_EQ(keyed.key(), key0);

    // The sub-key: a counter lane (two words) or key word 2 (four words).
    Fry sub = seeded;
    EXPECT_EQ(sub.m.table.subkey64(sub.m.area(), 5), k.narrow ? 1 : 2);
    if (k.n == 2) {
      EXPECT_EQ(sub.counter(), (std::vector<U64>{1, sub.fmix(5)}));
      EXPECT_EQ(sub.key(), key0);
    } else {
      auto k2 = key0;
      k2[2] ^= gx::fmix64(5);
      EXPECT_EQ(sub.key(), k2);
      EXPECT_EQ(sub.counter(), seeded.counter());
      sub.m.table.subkey64(sub.m.area(), 5);
      EXPECT_EQ(sub.key(), key0);
    }

    // Values that change nothing, with their answers.
    const std::int32_t own = k.narrow ? 2 : 1;  // the 32-bit slots' answer
    struct NoChange {
      const char* what;
      std::int32_t (*call)(Module&);
      std::int32_t result;
    };
    const NoChange none[] = {
        {"key32 0", [](Module& m) { return m.table.key32(m.area(), 0); }, 0},
        {"key64 0", [](Module& m) { return m.table.key64(m.area(), 0); }, 0},
        {"key_double missing",
         [](Module& m) { return m.table.key_double(m.area(), gx::kMissing); }, 0},
        {"key_double 0", [](Module& m) { return m.table.key_double(m.area(), 0.0); }, 0},
        {"key_double NaN", [](Module& m) { return m.table.key_double(m.area(), std::nan("")); },
         0},
        {"key_double -inf", [](Module& m) { return m.table.key_double(m.area(), -INFINITY); },
         0},
        {"subkey32 0", [](Module& m) { return m.table.subkey32(m.area(), 0); }, -1},
        {"subkey64 0", [](Module& m) { return m.table.subkey64(m.area(), 0); }, -2},
    };
    for (const NoChange& c : none) {
      // A fresh copy for each call, since two changes made by XOR to one state could cancel and
      // hide each other.
      Fry f = seeded;
      const std::int32_t expected =
          c.result == -1 ? own : c.result == -2 ? (k.narrow ? 1 : 2) : c.result;
      EXPECT_EQ(c.call(f.m), expected) << c.what;
      EXPECT_EQ(std::memcmp(f.m.state, seeded.m.state, sizeof f.m.state), 0) << c.what;
    }
    if (k.narrow) {
      // Only the low 32 bits count: 2^32 is a key of 0.
      Fry f = seeded;
      EXPECT_EQ(f.m.table.key64(f.m.area(), U64{1} << 32), 1);
      EXPECT_EQ(f.m.table.subkey64(f.m.area(), U64{1} << 32), 1);
      EXPECT_EQ(std::memcmp(f.m.state, seeded.m.state, sizeof f.m.state), 0);
    }

    // Double keys are taken modulo the word.
    const U64 mod = k.narrow ? U64{1} << 32 : 0;  // 0: modulo 2^64
    for (const auto& [value, reduced] :
         std::initializer_list<std::pair<double, U64>>{{0x1p64 + 4096, 4096},
                                                       {-5.0, mod - 5},
                                                       {-0x1p63 - 0x1p11, (U64{1} << 63) - 2048}}) {
      Fry f = seeded;
      EXPECT_EQ(f.m.table.key_double(f.m.area(), value), 1) << value;
      auto expected = key0;
      // In 32 bits the third value keeps only 0xfffff800 of 2^63 - 2048. A reduced key of 0 would
      // leave the key words untouched, which is what the test on r allows for.
      if (const U64 r = k.narrow ? reduced & kOnes32 : reduced; r != 0) {
        expected[1] ^= f.fmix(r);
      }
      EXPECT_EQ(f.key(), expected) << value;
    }
  }
}

TEST_F(ThreefryTest, KeyMidBlockKeepsTheBufferedWord) {
  Fry f(gx::rng_install_threefry2x64, 2, false);
  f.m.table.seed64(f.m.area(), 12);
  // Taken before the key changes, because block uses the key in force when it is called.
  const auto old_block = f.block({1, 0});
  EXPECT_EQ(f.draw(), old_block[0]);
  f.m.table.key64(f.m.area(), 77);
  EXPECT_EQ(f.draw(), old_block[1]);
  EXPECT_EQ(f.draw(), f.block({2, 0})[0]);  // under the new key

  // A load while index is 1 likewise hands out the old block's word first.
  Fry g(gx::rng_install_threefry2x64, 2, false);
  g.m.table.seed64(g.m.area(), 12);
  g.draw();
  const U64 counter[2] = {50, 0};
  EXPECT_EQ(g.m.table.set_state_bytes(g.m.area(), counter, 16, 0), 2);
  EXPECT_EQ(g.draw(), old_block[1]);
  // The draw before this one finished the old block and stepped the loaded counter, so the block
  // of counter 50 is never handed out and the sequence goes on at 51.
  EXPECT_EQ(g.draw(), g.block({51, 0})[0]);
}

TEST_F(ThreefryTest, StreamsSeedSubkeyThenKey) {
  const U64 seed = 2718;
  const U64 key = 3;
  const U64 subkey = 4;
  for (const char* name : {"TF2", "threefry4x64", "FRY2X32"}) {
    SCOPED_TRACE(name);
    gx::RngStream s{};
    s.seed_value = static_cast<double>(seed);
    s.key = key;
    s.subkey = subkey;
    s.requested_name = name;
    gx::rng_stream_open(&s);
    EXPECT_EQ(s.status, 0u);
    const int n = s.method_table->name[3] == '4' ? 4 : 2;
    const bool narrow = s.method_table->word_bits == 32;
    Fry f(narrow ? gx::rng_install_threefry2x32
                 : n == 4 ? gx::rng_install_threefry4x64 : gx::rng_install_threefry2x64,
          n, narrow);
    // 13 words are the whole four-word state, 3 * 4 + 1. The two-word modules use fewer, and the
    // surplus is not read.
    std::memcpy(f.m.state, s.state_area, 8 * 13);
    std::vector<U64> k = {seed};
    for (int i = 1; i < n; ++i) k.push_back(f.fmix(seed + static_cast<U64>(i)));
    k[1] ^= f.fmix(key);
    if (n == 4) {
      k[2] ^= gx::fmix64(subkey);
      EXPECT_EQ(f.counter(), counter_of(4, 1));
    } else {
      EXPECT_EQ(f.counter(), (std::vector<U64>{1, f.fmix(subkey)}));
    }
    EXPECT_EQ(f.key(), k);
    EXPECT_EQ(f.index(), 0u);
  }
}

TEST_F(ThreefryTest, LoadsFillTheCounter) {
  const U64 words[4] = {0x0807060504030201ull, 0x1111, 0x2222, 0x3333};
  Fry four(gx::rng_install_threefry4x64, 4, false);
  four.m.table.seed64(four.m.area(), 8);
  const auto key = four.key();
  const U64 b = words[0];
  EXPECT_EQ(four.m.table.set_state_bytes(four.m.area(), words, 8, 0), 4);
  EXPECT_EQ(four.counter(),
            (std::vector<U64>{b, gx::fmix64(b), gx::fmix64(gx::fmix64(b)),
                              gx::fmix64(gx::fmix64(gx::fmix64(b)))}));
  // 20 bytes hold two whole words and the last 4 bytes are dropped. With u words loaded, word w is
  // the hash of word w - u, so here words 2 and 3 hash words 0 and 1, while the 8-byte load chains
  // each word from the one before.
  EXPECT_EQ(four.m.table.set_state_bytes(four.m.area(), words, 20, 0), 4);
  EXPECT_EQ(four.counter(),
            (std::vector<U64>{b, 0x1111, gx::fmix64(b), gx::fmix64(0x1111)}));
  EXPECT_EQ(four.m.table.set_state_bytes(four.m.area(), words, 32, 0), 2);
  EXPECT_EQ(four.counter(), (std::vector<U64>{b, 0x1111, 0x2222, 0x3333}));
  EXPECT_EQ(four.key(), key);
  EXPECT_EQ(four.index(), 0u);

  Fry two(gx::rng_install_threefry2x64, 2, false);
  EXPECT_EQ(two.m.table.set_state_bytes(two.m.area(), words, 8, 0), 4);
  EXPECT_EQ(two.counter(), (std::vector<U64>{b, gx::fmix64(b)}));

  // FRY2X32: one 64-bit unit, fewer bytes zero-extended, nothing hashed.
  Fry narrow(gx::rng_install_threefry2x32, 2, true);
  EXPECT_EQ(narrow.m.table.set_state_bytes(narrow.m.area(), words, 5, 0), 4);
  EXPECT_EQ(narrow.counter(), (std::vector<U64>{0x04030201, 0x05}));
  EXPECT_EQ(narrow.m.table.set_state_bytes(narrow.m.area(), words, 0, 0), 0);
}

TEST_F(ThreefryTest, Dumps) {
  Fry narrow(gx::rng_install_threefry2x32, 2, true);
  narrow.m.table.seed32(narrow.m.area(), 3);
  // The state is 7 words of 32 bits, so three 64-bit words fit and the index, left over as half a
  // word, is not printed. Asking for 7 does not read past the end.
  narrow.m.table.dump_state64(narrow.m.area(), 7);
  auto lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 1u);  // three 64-bit words, no omission line
  char expected[96];
  std::snprintf(expected, sizeof expected, "     0: %16llx    1: %16llx    2: %16llx",
                static_cast<unsigned long long>(narrow.m.word(0)),
                static_cast<unsigned long long>(narrow.m.word(1)),
                static_cast<unsigned long long>(narrow.m.word(2)));
  EXPECT_EQ(lines[0], expected);
  host::clear_journal(rngtest::default_journal());
  narrow.m.table.dump_state32(narrow.m.area(), 7);
  // Four words go to a line, so 7 words, the index included, take two.
  EXPECT_EQ(rngtest::printed_lines().size(), 2u);

  Fry four(gx::rng_install_threefry4x64, 4, false);
  host::clear_journal(rngtest::default_journal());
  four.m.table.dump_state64(four.m.area(), 13);
  EXPECT_EQ(rngtest::printed_lines().size(), 4u);
  host::clear_journal(rngtest::default_journal());
  // Twelve of 13 words fill three lines and the omission notice makes the fourth. The line count
  // equals that of the full dump, so the text of the last line has to tell them apart.
  four.m.table.dump_state64(four.m.area(), 12);
  lines = rngtest::printed_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "        Further elements omitted.");
}

}  // namespace
