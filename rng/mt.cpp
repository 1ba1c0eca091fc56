// MT19937 with the authors' 1998 and 2002 initialisations and the hybrid
// that chooses between them by the seed's low 13 bits.
#include "rng/mt.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "frame/util/missing.h"
#include "rng/hash.h"
#include "rng/state_bytes.h"

namespace gx {
namespace {

constexpr std::int32_t kM = 397;
constexpr std::uint32_t kMatrix = 0x9908b0dfu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7fffffffu;
constexpr double kTwoM32 = 0x1p-32;
// The tags enter the hashed bytes, so a key and a subkey of the same value change the vector
// differently.
constexpr std::uint32_t kKeyTag = 15;
constexpr std::uint32_t kSubkeyTag = 255;

MtState* as_mt(void* state) { return static_cast<MtState*>(state); }

// Replaces all 624 words in place, in rising order. The order matters: from k = 227 on, (k + 397)
// % 624 wraps to words already renewed, and k = 623 takes its low bits from the new word 0.
void regenerate(MtState* s) {
  std::uint32_t* w = s->words;
  for (std::int32_t k = 0; k < MT_WORDS; ++k) {
    const std::uint32_t y = (w[k] & kUpper) | (w[(k + 1) % MT_WORDS] & kLower);
    w[k] = w[(k + kM) % MT_WORDS] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrix : 0u);
  }
  s->position = 0;
}

// Each step can be undone, so distinct words give distinct outputs and 0 comes from a zero word
// alone. One nonzero word in the vector is thus enough to end the loop in mt_next32.
constexpr std::uint32_t temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

void repair(MtState* s) { mt_revive(s->words); }

// Multiplying by an odd number keeps trailing zero bits, so a seed of 8192 makes each word a
// multiple of 8192. init_hybrid avoids this rule for such seeds.
void init_1998(MtState* s, std::uint32_t seed) {
  s->words[0] = seed;
  for (std::int32_t i = 1; i < MT_WORDS; ++i) {
    s->words[i] = 69069u * s->words[i - 1];
  }
  // A position of 624 makes the first draw regenerate, so the raw seeded words are not output.
  s->position = MT_WORDS;
  repair(s);
}

void init_2002(MtState* s, std::uint32_t seed) {
  s->words[0] = seed;
  for (std::int32_t i = 1; i < MT_WORDS; ++i) {
    const std::uint32_t prev = s->words[i - 1];
    s->words[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<std::uint32_t>(i);
  }
  s->position = MT_WORDS;
  repair(s);
}

// Low 13 bits of zero select the 2002 rule: 8192 goes to init_2002, 8193 to init_1998.
void init_hybrid(MtState* s, std::uint32_t seed) {
  if ((seed & 0x1fffu) != 0) {
    init_1998(s, seed);
  } else {
    init_2002(s, seed);
  }
}

// The 32-bit seed of each seeder form; 0 and below choose one automatically.
std::uint32_t seed_of(std::uint32_t seed) { return rng_seed32_of(seed); }
std::uint32_t seed_of(std::uint64_t seed) { return rng_seed32_of_wide(seed); }
std::uint32_t seed_of(double seed) { return rng_seed32_of_double(seed); }

// Hashes each word's index, the tag and the value, with the old word as the hash seed. The seeding
// thus carries through, successive keys build on each other, and their order matters. A value of 0
// changes nothing. The position stays, so a key given in mid-vector acts from the next undrawn
// word on.
void rehash(MtState* s, std::uint32_t tag, std::uint32_t value) {
  if (value == 0) {
    return;
  }
  for (std::int32_t i = 0; i < MT_WORDS; ++i) {
    unsigned char bytes[12];
    const std::uint32_t parts[3] = {static_cast<std::uint32_t>(i), tag, value};
    for (int p = 0; p < 3; ++p) {
      for (int b = 0; b < 4; ++b) {
        // Low byte first, so the 12 bytes are the same on any byte order.
        bytes[4 * p + b] = static_cast<unsigned char>(parts[p] >> (8 * b));
      }
    }
    s->words[i] = murmur3_x86_32(bytes, sizeof bytes, s->words[i]);
  }
  repair(s);
}

template <int Kind>
struct MtModule;
template <>
struct MtModule<0> {
  static constexpr const char* name = "MT1998";
  static constexpr const char* description = "1998 32-bit Mersenne Twister";
};
template <>
struct MtModule<1> {
  static constexpr const char* name = "MT32";
  static constexpr const char* description = "2002 32-bit Mersenne Twister";
};
template <>
struct MtModule<2> {
  static constexpr const char* name = "MTHYBRID";
  static constexpr const char* description = "Hybrid 1998/2002 32-bit Mersenne Twister";
};

template <int Kind>
std::uint64_t mt_state_size() {
  rng_message(SEVERITY_INFO, RNG_MSG_STATE_SIZE, MtModule<Kind>::name,
              static_cast<long long>(MT_STATE_BYTES));
  return MT_STATE_BYTES;
}

// Fills the table for one Kind. The names, the state size function and the three seeders differ
// between kinds; the other entries are shared.
template <int Kind>
void install(RngMethodTable* table, RngSet32Fn seed32, RngSet64Fn seed64,
             RngSetDoubleFn seed_double) {
  if (table == nullptr) {
    return;
  }
  rng_fill_identity(table, MtModule<Kind>::name, MtModule<Kind>::description, MT_FLAGS);
  table->max_seed = 0xffffffffu;
  table->max_key = 0xffffffffu;
  table->state_size = mt_state_size<Kind>;
  table->dump_state32 = mt_dump_state32;
  table->dump_state64 = mt_dump_state64;
  table->set_state_bytes = mt_set_state_bytes;
  table->seed32 = seed32;
  table->seed64 = seed64;
  table->seed_double = seed_double;
  table->key32 = mt_key32;
  table->key64 = mt_key64;
  table->key_double = mt_key_double;
  table->subkey32 = mt_subkey32;
  table->subkey64 = mt_subkey64;
  table->next32 = mt_next32;
  table->next64 = mt_next64;
  table->uniform = mt_uniform;
  table->uniform_raw = mt_uniform;
  // mt_next32 gives no zero, so mt_uniform already stays above 0 and serves the open entry as
  // well.
  table->uniform32_open = mt_uniform;
  table->uniform32_plain = mt_uniform;
  table->uniform_legacy = mt_uniform_legacy;
  table->uniform32_odd = mt_uniform_odd;
  table->uniform32_plus1 = mt_uniform_plus1;
  table->uniform32_even = mt_uniform_even;
  table->settable_state_bytes = MT_SETTABLE_BYTES;
  table->settable_state_bits = 8 * MT_SETTABLE_BYTES;
  table->word_bits = 32;
}

}  // namespace

// A vector whose top bit of word 0 and words 1 to 623 are all zero never
// leaves zero; it gets the top bit of word 0, as the authors' array
// initialisation sets it. Read byte-wise: the 64-bit twister's words are
// tested here too.
void mt_revive(void* words) {
  auto* bytes = static_cast<unsigned char*>(words);
  auto word = [bytes](std::int32_t i) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes + 4 * i, sizeof w);
    return w;
  };
  if ((word(0) & kUpper) != 0) {
    return;
  }
  for (std::int32_t i = 1; i < MT_WORDS; ++i) {
    if (word(i) != 0) {
      return;
    }
  }
  // Keeps the low 31 bits of word 0 and changes its top bit alone.
  const std::uint32_t first = word(0) | kUpper;
  std::memcpy(bytes, &first, sizeof first);
}

// ---- generator and uniforms ----

std::uint32_t mt_next32(void* state) {
  MtState* s = as_mt(state);
  // Loaded and seeded vectors are never all zero, so a nonzero word comes
  // within one regeneration.
  for (;;) {
    if (s->position >= MT_WORDS || s->position < 0) {
      regenerate(s);
    }
    // The position moves before the zero test, so a zero is consumed and skipped: one call may use
    // several words, and results run from 1 to 2^32 - 1.
    const std::uint32_t y = temper(s->words[s->position++]);
    if (y != 0) {
      return y;
    }
  }
}

std::uint64_t mt_next64(void* state) {
  // The first draw goes in the high half. A statement of its own fixes the order, which two calls
  // in one expression would leave open.
  const std::uint64_t first = mt_next32(state);
  return (first << 32) | mt_next32(state);
}

// Runs from 2^-32 to 1 - 2^-32, so neither 0 nor 1 comes out.
double mt_uniform(void* state) { return mt_next32(state) * kTwoM32; }

// The constant is the largest double below 2^-32, so each result lies just under what mt_uniform
// gives for the same word.
double mt_uniform_legacy(void* state) {
  return mt_next32(state) * std::bit_cast<double>(std::uint64_t{0x3DEFFFFFFFFFFFFF});
}

double mt_uniform_odd(void* state) { return (mt_next32(state) + 0.5) * kTwoM32; }

// Adding in double avoids a 32-bit wrap: the largest word gives exactly 1.0, the smallest 2^-31.
double mt_uniform_plus1(void* state) { return (mt_next32(state) + 1.0) * kTwoM32; }

double mt_uniform_even(void* state) {
  // Held in 64 bits because an odd word is rounded up: 5 becomes 6, and 2^32 - 1 becomes 2^32, so
  // 1.0 is possible.
  const std::uint64_t u = mt_next32(state);
  return static_cast<double>(u + (u & 1u)) * kTwoM32;
}

// ---- seeders ----

std::int32_t mt1998_seed32(void* state, std::uint32_t seed) {
  // Seeding rewrites the words and the position, so keys given before it are lost; a key must
  // follow the seed.
  init_1998(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mt1998_seed64(void* state, std::uint64_t seed) {
  init_1998(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mt1998_seed_double(void* state, double seed) {
  init_1998(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mt32_seed32(void* state, std::uint32_t seed) {
  init_2002(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mt32_seed64(void* state, std::uint64_t seed) {
  init_2002(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mt32_seed_double(void* state, double seed) {
  init_2002(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mthybrid_seed32(void* state, std::uint32_t seed) {
  init_hybrid(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mthybrid_seed64(void* state, std::uint64_t seed) {
  init_hybrid(as_mt(state), seed_of(seed));
  return 0;
}
std::int32_t mthybrid_seed_double(void* state, double seed) {
  init_hybrid(as_mt(state), seed_of(seed));
  return 0;
}

// ---- keys ----

std::int32_t mt_key32(void* state, std::uint32_t key) {
  rehash(as_mt(state), kKeyTag, key);
  return 0;
}
std::int32_t mt_key64(void* state, std::uint64_t key) {
  // Only the low 32 bits count: a key of 2^32 becomes 0 and leaves the vector as it was.
  rehash(as_mt(state), kKeyTag, static_cast<std::uint32_t>(key));
  return 0;
}
std::int32_t mt_key_double(void* state, double key) {
  if (is_missing(key) || !std::isfinite(key) || key == 0.0) {
    return 0;
  }
  // fmod keeps the sign: 2^32 + 5 gives 5, and -1 goes through int64 to 0xffffffff, since
  // converting a negative double straight to unsigned is undefined. A fraction such as 0.5 becomes
  // 0, which rehash ignores.
  const double reduced = std::fmod(key, 0x1p32);
  const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(reduced));
  rehash(as_mt(state), kKeyTag, v);
  return 0;
}
std::int32_t mt_subkey32(void* state, std::uint32_t subkey) {
  rehash(as_mt(state), kSubkeyTag, subkey);
  return 0;
}
std::int32_t mt_subkey64(void* state, std::uint64_t subkey) {
  rehash(as_mt(state), kSubkeyTag, static_cast<std::uint32_t>(subkey));
  return 0;
}

// ---- state bytes ----

std::int32_t mt_set_state_bytes(void* state, const void* bytes, std::int64_t length,
                                std::int32_t mode) {
  MtState* s = as_mt(state);
  if (s == nullptr) {
    return 0;
  }
  // The span covers the words alone, so the position is not part of the load and the next draw
  // goes on from it in the loaded vector.
  const std::int32_t result = rng_load_state_bytes(
      std::span(reinterpret_cast<unsigned char*>(s->words), static_cast<std::size_t>(MT_SETTABLE_BYTES)), bytes, length,
      mode);
  if (result != 0) {
    repair(s);
  }
  return result;
}

// ---- dumps ----

void mt_dump_state32(void* state, std::int64_t count) {
  rng_dump_state(state, MT_STATE_BYTES, 4, count);
}

void mt_dump_state64(void* state, std::int64_t count) {
  rng_dump_state(state, MT_STATE_BYTES, 8, count);
}

// ---- fillers ----

void rng_install_mt1998(RngMethodTable* table, std::uint64_t) {
  install<0>(table, mt1998_seed32, mt1998_seed64, mt1998_seed_double);
}
void rng_install_mt32(RngMethodTable* table, std::uint64_t) {
  install<1>(table, mt32_seed32, mt32_seed64, mt32_seed_double);
}
void rng_install_mthybrid(RngMethodTable* table, std::uint64_t) {
  install<2>(table, mthybrid_seed32, mthybrid_seed64, mthybrid_seed_double);
}

}  // namespace gx
