// The arithmetic generators: SUBKEY32 and SUBKEY64 against the closed form
// of a progression, RANUNI against modular exponentiation.
#include <cmath>

#include "frame/util/missing.h"
#include "gen_support.h"

namespace {

using gentest::Module;

class CounterTest : public rngtest::RngTest {};

// ---- SUBKEY ----

// The state's value and key, for either width.
template <class Word>
void set_subkey(Module& m, Word x, Word k) {
  // The value occupies the first word of the state and the key the word after it. Writing the
  // bytes directly goes round the key setters, which refuse 0, so tests can also set up a counter
  // that never moves.
  std::memcpy(m.state, &x, sizeof x);
  std::memcpy(m.state + sizeof x, &k, sizeof k);
}
template <class Word>
Word subkey_value(const Module& m) {
  Word x;
  std::memcpy(&x, m.state, sizeof x);
  return x;
}
template <class Word>
Word subkey_key(const Module& m) {
  Word k;
  // The key starts one word in, so its offset equals its own size: 4 bytes for the 32-bit module,
  // 8 for the 64-bit one.
  std::memcpy(&k, m.state + sizeof k, sizeof k);
  return k;
}

// x_n = x_0 - n k modulo 2^w, for the native outputs of either width.
template <class Word>
void check_progression(gx::RngFiller filler, Word x0, Word k) {
  // The first output is already x0 - k, not x0, because the state is stepped before it is
  // returned; hence n starts at 1. The product and the difference wrap in the unsigned Word, which
  // supplies the modulo.
  Module m(filler);
  set_subkey<Word>(m, x0, k);
  for (std::uint64_t n = 1; n <= 10000; ++n) {
    const Word expected = static_cast<Word>(x0 - static_cast<Word>(n) * k);
    // Each width must be read with its own call: next64 on the 32-bit module takes two steps, and
    // next32 on the 64-bit one returns just the high half.
    const Word got = sizeof(Word) == 4 ? static_cast<Word>(m.next32()) : static_cast<Word>(m.next64());
    ASSERT_EQ(got, expected) << "n " << n << " x0 " << x0 << " k " << k;
  }
}

TEST_F(CounterTest, SubkeyWalksItsProgression) {
  constexpr std::uint32_t kTop32 = 0xffffffffu;
  constexpr std::uint64_t kTop64 = ~std::uint64_t{0};
  // A key of 2^32 - 1 subtracts -1, so the counter runs upwards: from 0 it gives 1, 2, 3, and from
  // 2^32 - 2 it gives 2^32 - 1 and then wraps to 0. With 10 and 3 it falls 7, 4, 1 and wraps below
  // 0 on the fourth draw.
  for (const auto& [x0, k] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
           {0, kTop32}, {kTop32 - 1, kTop32}, {12345, kTop32}, {10, 3}, {7, 0x9e3779b9u}}) {
    check_progression<std::uint32_t>(gx::rng_install_subkey32, x0, k);
  }
  // The same edges for the 64-bit width, where the wrap lies at 2^64.
  for (const auto& [x0, k] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
           {0, kTop64}, {kTop64 - 1, kTop64}, {12345, kTop64}, {10, 3},
           {7, 0x9e3779b97f4a7c15ull}}) {
    check_progression<std::uint64_t>(gx::rng_install_subkey64, x0, k);
  }
}

TEST_F(CounterTest, SubkeyCases) {
  Module s32(gx::rng_install_subkey32);
  set_subkey<std::uint32_t>(s32, 10, 3);
  EXPECT_EQ(s32.next32(), 7u);
  EXPECT_EQ(s32.next32(), 4u);
  EXPECT_EQ(s32.next32(), 1u);
  // 1 - 3 = -2, which is 2^32 - 2 in 32 bits.
  EXPECT_EQ(s32.next32(), 0xfffffffeu);
  set_subkey<std::uint32_t>(s32, 10, 3);
  // A 64-bit draw joins two steps, the first in the high half, and leaves the state at the second,
  // 4.
  EXPECT_EQ(s32.next64(), (std::uint64_t{7} << 32) | 4);
  EXPECT_EQ(subkey_value<std::uint32_t>(s32), 4u);

  Module s64(gx::rng_install_subkey64);
  set_subkey<std::uint64_t>(s64, 10, 3);
  EXPECT_EQ(s64.next64(), 7u);
  EXPECT_EQ(s64.next64(), 4u);
  EXPECT_EQ(s64.next64(), 1u);
  EXPECT_EQ(s64.next64(), ~std::uint64_t{0} - 1);
  // The state was 2^64 - 2 after the previous draw, so one more step of 3 gives 2^64 - 5, whose
  // upper 32 bits are all ones.
  EXPECT_EQ(s64.next32(), 0xffffffffu);  // the high half of 2^64 - 5

  // Without a key: the same number on every draw, and the bounded open form.
  Module still(gx::rng_install_subkey32);
  // Seeders and key setters return 2 when the argument has the module's own width and 1 when it
  // had to be converted; key setters return 0 when they refuse it.
  EXPECT_EQ(still.table.seed32(still.area(), 5), 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(still.next32(), 5u);
    EXPECT_EQ(still.uniform(), 5 * 0x1p-32);
  }
  // A stuck 64-bit counter at 0 or near 2^64 gives 0 after 99 draws, no hang.
  for (std::uint64_t x : {std::uint64_t{0}, ~std::uint64_t{0} - 5}) {
    Module stuck(gx::rng_install_subkey64);
    // The key of 0 has to be written directly, as every setter rejects it.
    set_subkey<std::uint64_t>(stuck, x, 0);
    // Neither start has an acceptable value: 0 is the lower end itself, and 2^64 - 6 rounds to
    // 2^64 as a double, which scales to 1.
    EXPECT_EQ(stuck.uniform(), 0.0);
    // Dropping the low 11 bits of 2^64 - 6 leaves 2^53 - 1, which scaled by 2^-53 is the largest
    // double below 1. At full precision the same word rounds up to 1.0.
    EXPECT_EQ(stuck.table.uniform53_open(stuck.area()), x == 0 ? 0.0 : 1 - 0x1p-53);
    EXPECT_EQ(stuck.table.uniform_full_precision(stuck.area()), x == 0 ? 0.0 : 1.0);
  }

  // The open uniform from x = 6, k = 3: 3, then past 0 to 2^32 - 3.
  Module open(gx::rng_install_subkey32);
  set_subkey<std::uint32_t>(open, 6, 3);
  EXPECT_EQ(open.uniform(), 3 * 0x1p-32);
  EXPECT_EQ(open.uniform(), (0x1p32 - 3) * 0x1p-32);
}

TEST_F(CounterTest, SubkeySeedsSetTheValueOnly) {
  Module m(gx::rng_install_subkey32);
  set_subkey<std::uint32_t>(m, 1, 9);
  EXPECT_EQ(m.table.seed64(m.area(), (std::uint64_t{1} << 32) + 2), 1);
  EXPECT_EQ(subkey_value<std::uint32_t>(m), 3u);  // low half 2 XOR high half 1
  // Seeding must leave the key alone, so a caller may set the two in either order.
  EXPECT_EQ(subkey_key<std::uint32_t>(m), 9u);
  // This seed lies above 2^31 and below 2^32, so a conversion through a signed 32-bit integer
  // would not preserve it.
  EXPECT_EQ(m.table.seed_double(m.area(), 4000000000.0), 1);
  EXPECT_EQ(subkey_value<std::uint32_t>(m), 4000000000u);

  Module w(gx::rng_install_subkey64);
  set_subkey<std::uint64_t>(w, 1, 9);
  // A 32-bit seed is widened with zeros. Sign extension would fill the upper half with ones for
  // this value.
  EXPECT_EQ(w.table.seed32(w.area(), 0xfffffffeu), 1);
  EXPECT_EQ(subkey_value<std::uint64_t>(w), 0xfffffffeu);
  EXPECT_EQ(w.table.seed64(w.area(), ~std::uint64_t{0}), 2);
  EXPECT_EQ(subkey_value<std::uint64_t>(w), ~std::uint64_t{0});
  EXPECT_EQ(subkey_key<std::uint64_t>(w), 9u);
}

TEST_F(CounterTest, SubkeyKeySetters) {
  struct Case {
    const char* what;
    bool wide;
    int setter;  // 0 key32, 1 key64, 2 key_double
    std::uint64_t key;
    double key_double;
    std::int32_t result;
    std::uint64_t k;  // the key afterwards (from 77)
  };
  // Every row starts from key 77, so an expected 77 means the old key was kept. Doubles are
  // truncated towards zero and then reduced modulo the width: 2^32 + 8 becomes 8, -1 becomes all
  // ones, and 0.5 becomes 0 and is refused. The large rows move by 2^12 because that is the
  // spacing of doubles just above 2^64; a smaller offset such as 1 would be lost in the literal.
  const Case cases[] = {
      {"32: key32", false, 0, 5, 0, 2, 5},
      {"32: key32 of 0 refused", false, 0, 0, 0, 0, 77},
      {"32: key64 keeps the low half", false, 1, (std::uint64_t{1} << 32) + 5, 0, 1, 5},
      {"32: key64 of 2^32 reduces to 0, refused", false, 1, std::uint64_t{1} << 32, 0, 0, 77},
      {"32: key_double", false, 2, 0, 3.0, 1, 3},
      {"32: key_double modulo 2^32", false, 2, 0, 0x1p32 + 8, 1, 8},
      {"32: key_double negative wraps", false, 2, 0, -1.0, 1, 0xffffffffu},
      {"32: key_double of 0", false, 2, 0, 0.0, 0, 77},
      {"32: key_double missing", false, 2, 0, gx::kMissing, 0, 77},
      {"32: key_double NaN", false, 2, 0, std::nan(""), 0, 77},
      {"32: key_double infinite", false, 2, 0, HUGE_VAL, 0, 77},
      {"64: key32", true, 0, 0xffffffffu, 0, 1, 0xffffffffu},
      {"64: key64", true, 1, ~std::uint64_t{0}, 0, 2, ~std::uint64_t{0}},
      {"64: key64 of 0 refused", true, 1, 0, 0, 0, 77},
      {"64: key_double", true, 2, 0, 12.0, 1, 12},
      {"64: key_double above 2^63", true, 2, 0, 0x1p63 + 0x1p12, 1,
       (std::uint64_t{1} << 63) + 4096},
      {"64: key_double modulo 2^64", true, 2, 0, 0x1p64 + 0x1p12, 1, 4096},
      {"64: key_double -1 wraps", true, 2, 0, -1.0, 1, ~std::uint64_t{0}},
      {"64: key_double -2^63", true, 2, 0, -0x1p63, 1, std::uint64_t{1} << 63},
      {"64: key_double below -2^63", true, 2, 0, -0x1p63 - 0x1p12, 1,
       (std::uint64_t{1} << 63) - 4096},
      {"64: key_double -inf", true, 2, 0, -HUGE_VAL, 0, 77},
      {"64: key_double 0.5 truncates to 0, refused", true, 2, 0, 0.5, 0, 77},
  };
  for (const Case& c : cases) {
    Module m(c.wide ? gx::rng_install_subkey64 : gx::rng_install_subkey32);
    if (c.wide) {
      set_subkey<std::uint64_t>(m, 100, 77);
    } else {
      set_subkey<std::uint32_t>(m, 100, 77);
    }
    std::int32_t r = 0;
    // The setter picks which of the two key columns is used; the other is ignored for that row.
    switch (c.setter) {
      case 0:
        r = m.table.key32(m.area(), static_cast<std::uint32_t>(c.key));
        break;
      case 1:
        r = m.table.key64(m.area(), c.key);
        break;
      default:
        r = m.table.key_double(m.area(), c.key_double);
        break;
    }
    EXPECT_EQ(r, c.result) << c.what;
    if (c.wide) {
      EXPECT_EQ(subkey_key<std::uint64_t>(m), c.k) << c.what;
      // The value must still be 100: setting a key may not move the counter, whether the key was
      // accepted or refused.
      EXPECT_EQ(subkey_value<std::uint64_t>(m), 100u) << c.what;
    } else {
      EXPECT_EQ(subkey_key<std::uint32_t>(m), c.k) << c.what;
      EXPECT_EQ(subkey_value<std::uint32_t>(m), 100u) << c.what;
    }
  }
}

// Opening a stream does not store its key of 3 as given but shifted left, by 21 bits for the
// 32-bit module and 43 for the 64-bit one. The state bytes and the first draw are checked
// separately, so a wrong key and a wrong step can be told apart.
TEST_F(CounterTest, SubkeyThroughAStreamTakesThePackedKey) {
  for (const char* name : {"SUBKEY32", "SUBKEY64"}) {
    gx::RngStream s{};
    s.seed_value = 1000;
    s.key = 3;
    s.requested_name = name;
    ASSERT_EQ(gx::rng_stream_open(&s), 0);
    // Has to hold before the state is read, since the key's offset and the draw function below
    // belong to the named module.
    ASSERT_STREQ(s.method_table->name, name);
    EXPECT_EQ(s.status, 0u);
    if (std::string(name) == "SUBKEY32") {
      const std::uint32_t k = 3u << 21;
      std::uint32_t got = 0;
      std::memcpy(&got, s.state_area + 4, sizeof got);
      EXPECT_EQ(got, k);
      // Unsigned wrap is intended: k is 6291456, so the draw is 2^32 + 1000 - 6291456 =
      // 4288676840.
      EXPECT_EQ(s.method_table->next32(s.state), 1000u - k);
    } else {
      const std::uint64_t k = std::uint64_t{3} << 43;
      std::uint64_t got = 0;
      std::memcpy(&got, s.state_area + 8, sizeof got);
      EXPECT_EQ(got, k);
      EXPECT_EQ(s.method_table->next64(s.state), 1000u - k);
    }
  }
}

// ---- RANUNI ----

constexpr std::uint64_t kModulus = 2147483647;
// Both factors in the products below stay under 2^31, so each product is under 2^62 and fits in 64
// bits before the reduction.
constexpr std::uint64_t kMultiplier = 397204094;

// a^n x mod (2^31 - 1) by square-and-multiply.
std::uint64_t lehmer_closed_form(std::uint64_t x, std::uint64_t n) {
  // Reducing first allows seeds above the modulus; 4000000000 enters as 1852516353.
  std::uint64_t result = x % kModulus;
  std::uint64_t base = kMultiplier;
  // The base runs through a, a^2, a^4 and so on, and is multiplied in where n has a bit set: n = 5
  // uses a and a^4. A million steps thus need 20 rounds.
  for (; n > 0; n >>= 1) {
    if ((n & 1) != 0) {
      result = result * base % kModulus;
    }
    base = base * base % kModulus;
  }
  return result;
}

TEST_F(CounterTest, RanuniMatchesModularExponentiation) {
  for (std::uint32_t seed : {1u, 12345u, 2147483646u, 4000000000u}) {
    Module m(gx::rng_install_ranuni);
    EXPECT_EQ(m.table.seed32(m.area(), seed), 2);
    // Kept across the checkpoints, so the module walks on from one to the next and takes a million
    // steps per seed in all, with no reseeding.
    std::uint64_t n = 0;
    for (std::uint64_t checkpoint : {1ull, 1000ull, 10000ull, 1000000ull}) {
      std::uint32_t x = 0;
      for (; n < checkpoint; ++n) {
        x = m.next32();
      }
      ASSERT_EQ(x, lehmer_closed_form(seed, checkpoint)) << seed << " at " << checkpoint;
    }
  }
  Module m(gx::rng_install_ranuni);
  m.table.seed32(m.area(), 1);
  // From seed 1 the first output is the multiplier itself, which shows that seeding takes no step
  // of its own.
  EXPECT_EQ(m.next32(), 397204094u);
}

TEST_F(CounterTest, RanuniUniforms) {
  constexpr double kM = 2147483647.0;
  Module a(gx::rng_install_ranuni);
  Module b(gx::rng_install_ranuni);
  a.table.seed32(a.area(), 1);
  b.table.seed32(b.area(), 1);
  EXPECT_EQ(a.uniform(), 397204094 / kM);
  EXPECT_EQ(b.table.uniform_legacy(b.area()), 397204094 / kM);
  // Starts at 2 because each module has already given its first draw. The two have separate states
  // and advance side by side.
  for (int i = 2; i < 50; ++i) {
    const double expected = static_cast<double>(lehmer_closed_form(1, static_cast<std::uint64_t>(i))) / kM;
    EXPECT_EQ(a.uniform(), expected);
    EXPECT_EQ(b.table.uniform_legacy(b.area()), expected);
  }
  // The 32-bit variants scale the 31-bit word by 2^-32.
  Module c(gx::rng_install_ranuni);
  c.table.seed32(c.area(), 1);
  // The word is below 2^31, so these results stay under 0.5, unlike those divided by the modulus.
  EXPECT_EQ(c.table.uniform32_plain(c.area()), 397204094 * 0x1p-32);
  EXPECT_EQ(c.table.uniform_raw(c.area()), static_cast<double>(lehmer_closed_form(1, 2)) * 0x1p-32);
  // next64: two steps, the first in the high half.
  Module d(gx::rng_install_ranuni);
  d.table.seed32(d.area(), 1);
  EXPECT_EQ(d.next64(), (std::uint64_t{397204094} << 32) | lehmer_closed_form(1, 2));
}

TEST_F(CounterTest, RanuniSeeds) {
  // Builds a new module for each seeder, so every first draw depends on that one seeding alone.
  auto first = [](auto seeder) {
    Module m(gx::rng_install_ranuni);
    seeder(m);
    return m.next32();
  };
  const std::uint32_t of_one = first([](Module& m) { m.table.seed32(m.area(), 1); });
  // s and s + 2^31 - 1 give the same stream.
  EXPECT_EQ(first([](Module& m) { m.table.seed32(m.area(), 2147483648u); }), of_one);
  // Multiples of the modulus would hold x at 0; they seed as 1.
  EXPECT_EQ(first([](Module& m) { m.table.seed32(m.area(), 2147483647u); }), of_one);
  // 4294967294 is twice the modulus.
  EXPECT_EQ(first([](Module& m) { m.table.seed32(m.area(), 4294967294u); }), of_one);
  // The halves are 1 and 1, whose XOR is 0, and 0 is then replaced by 1. Below, 3 XOR 1 = 2 gives
  // the stream of seed 2.
  EXPECT_EQ(first([](Module& m) { EXPECT_EQ(m.table.seed64(m.area(), 0x0000000100000001ull), 1); }),
            of_one);
  EXPECT_EQ(first([](Module& m) { EXPECT_EQ(m.table.seed_double(m.area(), 1.0), 1); }), of_one);
  // 64-bit seeds fold their halves.
  EXPECT_EQ(first([](Module& m) { m.table.seed64(m.area(), 0x0000000100000003ull); }),
            lehmer_closed_form(2, 1));

  // Keys and raw bytes change nothing.
  Module m(gx::rng_install_ranuni);
  m.table.seed32(m.area(), 77);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(m.table.key32(m.area(), 5), 0);
  // Four bytes are refused with -1, while a length of 0 is accepted as nothing to do. Neither may
  // touch the state, which the last line checks by finding the seed still there.
  EXPECT_EQ(m.table.set_state_bytes(m.area(), bytes, 4, 0), -1);
  EXPECT_EQ(m.table.set_state_bytes(m.area(), bytes, 0, 0), 0);
  EXPECT_EQ(m.word32(0), 77u);
}

}  // namespace
