// MT64: the authors' 64-bit Mersenne Twister MT19937-64, seeded by their
// init_genrand64 and drawn with their tempering. A key and a sub-key each
// rehash all 312 words through MurmurHash3, so that one seed gives a stream
// per key and per sub-key.
#include "rng/gen/frame.h"
#include "rng/gen/states.h"
#include "rng/mt.h"

namespace gx {
namespace {

constexpr GenModule kMt64{"MT64",
                          "64-bit Mersenne Twister",
                          RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE | RNG_SEED64 |
                              RNG_KEY64 | RNG_SUBKEY64 | RNG_NATIVE64,
                          sizeof(Mt64State),
                          Mt64State::kWords * 8,
                          64,
                          kMax64,
                          kMax64,
                          false};
static_assert(kMt64.settable_bytes == MT_SETTABLE_BYTES,
              "the 32-bit twisters' loader fills the 312 words");

constexpr std::int32_t kN = Mt64State::kWords;
constexpr std::int32_t kM = 156;
constexpr std::uint64_t kMatrixA = 0xB5026F5AA96619E9ull;
constexpr std::uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr std::uint64_t kLower = 0x7FFFFFFFull;
constexpr std::uint64_t kKeyTag = 15;
constexpr std::uint64_t kSubkeyTag = 255;

constexpr std::uint64_t twist(std::uint64_t upper_of, std::uint64_t lower_of, std::uint64_t far) {
  const std::uint64_t x = (upper_of & kUpper) | (lower_of & kLower);
  return far ^ (x >> 1) ^ ((x & 1u) != 0 ? kMatrixA : 0u);
}

// All 312 words in increasing order, each step seeing the words already
// renewed; split where (i + 156) and (i + 1) wrap.
[[gnu::noinline]] void regenerate(Mt64State* st) {
  std::uint64_t* mt = st->mt;
  std::int32_t i = 0;
  for (; i < kN - kM; ++i) {
    mt[i] = twist(mt[i], mt[i + 1], mt[i + kM]);
  }
  for (; i < kN - 1; ++i) {
    mt[i] = twist(mt[i], mt[i + 1], mt[i + kM - kN]);
  }
  mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
  st->p = 0;
}

constexpr std::uint64_t temper(std::uint64_t y) {
  y ^= (y >> 29) & 0x5555555555555555ull;
  y ^= (y << 17) & 0x71D67FFFEDA60000ull;
  y ^= (y << 37) & 0xFFF7EEE000000000ull;
  y ^= y >> 43;
  return y;
}

// A position outside 0..311 (312 after seeding, anything after a raw write
// of the state) regenerates first.
std::uint64_t mt64_next(void* state) {
  auto* st = static_cast<Mt64State*>(state);
  if (static_cast<std::uint32_t>(st->p) >= static_cast<std::uint32_t>(kN)) [[unlikely]] {
    regenerate(st);
  }
  return temper(st->mt[st->p++]);
}

void init_genrand64(void* state, std::uint64_t seed) {
  auto* st = static_cast<Mt64State*>(state);
  st->mt[0] = seed;
  for (std::int32_t i = 1; i < kN; ++i) {
    const std::uint64_t prev = st->mt[i - 1];
    st->mt[i] = 6364136223846793005ull * (prev ^ (prev >> 62)) + static_cast<std::uint64_t>(i);
  }
  st->p = kN;
}

// Word i becomes murmur3_x64_64 of {i, tag, k} seeded with the word. The
// position stays: after seeding, the next draw regenerates from the new
// words. A rehash that left the dead vector is revived as a load is.
template <std::uint64_t Tag>
void rehash(void* state, std::uint64_t k) {
  auto* st = static_cast<Mt64State*>(state);
  for (std::int32_t i = 0; i < kN; ++i) {
    const std::uint64_t words[3] = {static_cast<std::uint64_t>(i), Tag, k};
    st->mt[i] = murmur3_x64_64(words, 3, st->mt[i]);
  }
  mt_revive(st->mt);
}

}  // namespace

void rng_install_mt64(RngMethodTable* table, std::uint64_t) {
  install64<kMt64, mt64_next, init_genrand64>(table);
  if (table == nullptr) {
    return;
  }
  // The 32-bit twisters' loader: the same 2496 bytes, the same revival of
  // the dead vector, and the position at byte 2496 is never touched.
  table->set_state_bytes = mt_set_state_bytes;
  KeySlots<std::uint64_t, rehash<kKeyTag>>::fill(table);
  SubkeySlots<std::uint64_t, rehash<kSubkeyTag>>::fill(table);
}

}  // namespace gx
