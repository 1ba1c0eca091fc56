// The frame every generator module of this folder is built on: its table
// identity, the uniform conversions over its raw step, the full-precision
// uniform, the seeding slots, the loader of raw state bytes and the dumps.
//
// A module is a step (next32 or next64 over the state area) plus a
// `GenModule` record. Every conversion is a template over the step, so each
// table slot carries its own step inlined: a draw through the stream's
// default uniform is one indirect call. To add a module:
//   1. write its state record (static_assert its size) and its step;
//   2. declare a `constexpr GenModule` with its table values;
//   3. in its filler call fill_frame<Module>, then fill_slots64<Next64> or
//      fill_slots32<Next32>, then its seeders (Seeding<Word, Init>::fill)
//      and whatever slots differ from the frame (KeySlots and SubkeySlots
//      for a module whose keys change its state);
//      install64 and install32 do all three for a module without keys;
//   4. declare the filler in rng/generators.h and name it in the selection.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "frame/util/missing.h"
#include "rng/generators.h"
#include "rng/hash.h"
#include "rng/state_bytes.h"
#include "rng/stream.h"

namespace gx {

// ---- the module's table values ----

struct GenModule {
  const char* name;
  const char* description;  // null: the module has none (the name goes in the note)
  std::uint64_t flags;
  std::uint64_t state_bytes;     // what state_size reports
  std::uint64_t settable_bytes;  // A: the bytes set_state_bytes loads; 0 refuses loading
  std::int32_t word_bits;
  std::uint64_t max_seed;
  std::uint64_t max_key;
  // The recurrence keeps an all-zero state at zero: a load that would leave
  // every settable word zero is refused.
  bool zero_state_stuck;
};

inline constexpr std::uint64_t kMax32 = 0xffffffffu;
inline constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

// ---- raw outputs of the other width ----

template <RngNext64Fn Next>
std::uint32_t high_half(void* state) {
  return static_cast<std::uint32_t>(Next(state) >> 32);
}

// Two steps: the first output in the high half, the second in the low half.
template <RngNext32Fn Next>
std::uint64_t two_steps(void* state) {
  const std::uint64_t first = Next(state);
  return (first << 32) | Next(state);
}

// ---- uniform conversions ----

// The open forms redraw a zero (or, for 64 bits, a value that rounds to 1)
// at most this many times in all, then give up with 0: a stuck generator
// cannot hang a draw.
inline constexpr std::int32_t kOpenDraws = 99;
inline constexpr double kTwoM32 = 0x1p-32;
inline constexpr double kTwoM53 = 0x1p-53;
inline constexpr double kTwoM64 = 0x1p-64;
// The 64-bit outputs whose conversion rounds up to 2^64.
inline constexpr std::uint64_t kRoundsToTwo64 = 0xfffffffffffffc00ull;

// u to the nearest double, ties to even, as a plain conversion gives it but
// without that conversion's branch on the top bit (taken at random for
// random words): both halves convert exactly and their sum rounds once.
constexpr double to_double(std::uint64_t u) {
  return static_cast<double>(static_cast<std::int64_t>(u >> 32)) * 0x1p32 +
         static_cast<double>(static_cast<std::int64_t>(u & 0xffffffffu));
}

// u x 2^-64 rounded once, as to_double(u) x 2^-64 is: each half scales
// exactly and the sum rounds once.
constexpr double scaled64(std::uint64_t u) {
  return static_cast<double>(static_cast<std::int64_t>(u >> 32)) * 0x1p-32 +
         static_cast<double>(static_cast<std::int64_t>(u & 0xffffffffu)) * kTwoM64;
}

// The open forms take the first draw on a short path and leave the rare
// redraws to a routine of their own.
template <RngNext32Fn Next>
[[gnu::noinline]] double redraw32_open(void* state) {
  for (std::int32_t i = 1; i < kOpenDraws; ++i) {
    const std::uint32_t v = Next(state);
    if (v != 0) {
      return v * kTwoM32;
    }
  }
  return 0.0;
}

template <RngNext32Fn Next>
double uniform32_open(void* state) {
  const std::uint32_t v = Next(state);
  if (v != 0) [[likely]] {
    return v * kTwoM32;
  }
  return redraw32_open<Next>(state);
}

template <RngNext32Fn Next>
double uniform32_odd(void* state) {
  return (Next(state) + 0.5) * kTwoM32;
}

template <RngNext32Fn Next>
double uniform32_plus1(void* state) {
  return (Next(state) + 1.0) * kTwoM32;
}

template <RngNext32Fn Next>
double uniform32_plain(void* state) {
  return Next(state) * kTwoM32;
}

template <RngNext32Fn Next>
double uniform32_even(void* state) {
  const std::uint64_t v = Next(state);
  return static_cast<double>(v + (v & 1u)) * kTwoM32;
}

template <RngNext64Fn Next>
[[gnu::noinline]] double redraw53_open(void* state) {
  for (std::int32_t i = 1; i < kOpenDraws; ++i) {
    const std::uint64_t a = Next(state) >> 11;
    if (a != 0) {
      return static_cast<double>(a) * kTwoM53;
    }
  }
  return 0.0;
}

template <RngNext64Fn Next>
double uniform53_open(void* state) {
  const std::uint64_t a = Next(state) >> 11;
  if (a != 0) [[likely]] {
    return static_cast<double>(a) * kTwoM53;
  }
  return redraw53_open<Next>(state);
}

template <RngNext64Fn Next>
double uniform53_odd(void* state) {
  return static_cast<double>((Next(state) >> 11) | 1u) * kTwoM53;
}

template <RngNext64Fn Next>
double uniform53_plus1(void* state) {
  return static_cast<double>((Next(state) >> 11) + 1u) * kTwoM53;
}

template <RngNext64Fn Next>
double uniform53_plain(void* state) {
  return static_cast<double>(Next(state) >> 11) * kTwoM53;
}

template <RngNext64Fn Next>
double uniform53_even(void* state) {
  const std::uint64_t a = Next(state) >> 11;
  return static_cast<double>(a + (a & 1u)) * kTwoM53;
}

// A zero output and one that rounds to 1 are drawn again.
template <RngNext64Fn Next>
[[gnu::noinline]] double redraw64_open(void* state) {
  for (std::int32_t i = 1; i < kOpenDraws; ++i) {
    const double r = scaled64(Next(state));
    if (r > 0.0 && r < 1.0) {
      return r;
    }
  }
  return 0.0;
}

template <RngNext64Fn Next>
double uniform64_open(void* state) {
  // The outputs that give neither 0 nor, rounded, 1: 1 to 2^64 - 1025, one
  // unsigned comparison on the word, decided before the conversion.
  const std::uint64_t u = Next(state);
  if (u - 1 < kRoundsToTwo64 - 1) [[likely]] {
    return scaled64(u);
  }
  return redraw64_open<Next>(state);
}

// An output that would round up to 2^64 keeps only its low 10 bits, as a
// multiple of 2^-10.
constexpr std::uint64_t below_two64(std::uint64_t w) {
  return w >= kRoundsToTwo64 ? w << 54 : w;
}

template <RngNext64Fn Next>
double uniform64_odd(void* state) {
  return scaled64(below_two64(Next(state) | 1u));
}

template <RngNext64Fn Next>
double uniform64_plus1(void* state) {
  return (to_double(Next(state)) + 1.0) * kTwoM64;
}

template <RngNext64Fn Next>
double uniform64_plain(void* state) {
  return scaled64(below_two64(Next(state)));
}

template <RngNext64Fn Next>
double uniform64_even(void* state) {
  return scaled64(Next(state));
}

// A uniform whose spacing follows its magnitude down to the smallest
// subnormal: zero outputs lower the exponent by 64 each (16 in a row give
// 0), and a leading run of zero bits is filled from one more output.
template <RngNext64Fn Next>
double uniform_full_precision(void* state) {
  constexpr int kLowestExponent = -1074;
  int e = -64;
  std::uint64_t u = Next(state);
  while (u == 0) {
    e -= 64;
    if (e < kLowestExponent) {
      return 0.0;
    }
    u = Next(state);
  }
  const int c = std::countl_zero(u);
  if (c > 0) {
    const std::uint64_t w = Next(state);
    u = (u << c) | (w >> (64 - c));
    e -= c;
  }
  // The low bit set: no conversion is a tie.
  return std::ldexp(to_double(u | 1u), e);
}

// ---- filling the table ----

template <const GenModule& M>
std::uint64_t state_size() {
  rng_message(SEVERITY_INFO, RNG_MSG_STATE_SIZE, M.name, static_cast<long long>(M.state_bytes));
  return M.state_bytes;
}

template <const GenModule& M, std::int32_t WordBytes>
void dump_state(void* state, std::int64_t count) {
  rng_dump_state(state, M.state_bytes, WordBytes, count);
}

template <const GenModule& M>
std::int32_t set_state_bytes(void* state, const void* bytes, std::int64_t length,
                             std::int32_t mode) {
  static_assert(M.settable_bytes > 0 && M.settable_bytes <= RNG_STATE_AREA_BYTES);
  if (state == nullptr || bytes == nullptr || length <= 0) {
    return 0;
  }
  // Loaded into a copy first, so that a refused load changes nothing.
  unsigned char copy[M.settable_bytes];
  std::memcpy(copy, state, sizeof copy);
  const std::int32_t result = rng_load_state_bytes(copy, bytes, length, mode);
  if constexpr (M.zero_state_stuck) {
    bool all_zero = true;
    for (const unsigned char b : copy) {
      all_zero = all_zero && b == 0;
    }
    if (all_zero) {
      return 0;
    }
  }
  std::memcpy(state, copy, sizeof copy);
  return result;
}

// The loader of a module that takes no raw bytes: 0 for no bytes, else -1.
std::int32_t refuse_state_bytes(void* state, const void* bytes, std::int64_t length,
                                 std::int32_t mode);

// Identity, sizes, limits, state size, dumps, the loader and the key slots
// of a module without keys; the module then adds its step and seeders.
template <const GenModule& M>
void fill_frame(RngMethodTable* table) {
  rng_fill_identity(table, M.name, M.description, M.flags);
  table->settable_state_bytes = M.settable_bytes;
  table->settable_state_bits = static_cast<std::int32_t>(8 * M.settable_bytes);
  table->word_bits = M.word_bits;
  table->max_seed = M.max_seed;
  table->max_key = M.max_key;
  table->state_size = state_size<M>;
  table->dump_state32 = dump_state<M, 4>;
  table->dump_state64 = dump_state<M, 8>;
  if constexpr (M.settable_bytes > 0) {
    table->set_state_bytes = set_state_bytes<M>;
  } else {
    table->set_state_bytes = refuse_state_bytes;
  }
  table->key32 = return_zero<std::int32_t, void*, std::uint32_t>;
  table->key64 = return_zero<std::int32_t, void*, std::uint64_t>;
  table->key_double = return_zero<std::int32_t, void*, double>;
  table->subkey32 = return_zero<std::int32_t, void*, std::uint32_t>;
  table->subkey64 = return_zero<std::int32_t, void*, std::uint64_t>;
}

// A 32-bit module's outputs and conversions; its default uniform is the
// open one and its raw uniform the plain one.
template <RngNext32Fn Next32, RngNext64Fn Next64 = two_steps<Next32>>
void fill_slots32(RngMethodTable* table) {
  table->next32 = Next32;
  table->next64 = Next64;
  table->uniform = uniform32_open<Next32>;
  table->uniform_raw = uniform32_plain<Next32>;
  table->uniform32_open = uniform32_open<Next32>;
  table->uniform32_odd = uniform32_odd<Next32>;
  table->uniform32_plus1 = uniform32_plus1<Next32>;
  table->uniform32_plain = uniform32_plain<Next32>;
  table->uniform32_even = uniform32_even<Next32>;
}

// A 64-bit module's outputs and conversions; its default uniform is the
// 64-bit open one and its raw uniform the 64-bit even one.
template <RngNext64Fn Next64, RngNext32Fn Next32 = high_half<Next64>>
void fill_slots64(RngMethodTable* table) {
  table->next32 = Next32;
  table->next64 = Next64;
  table->uniform = uniform64_open<Next64>;
  table->uniform_raw = uniform64_even<Next64>;
  table->uniform53_open = uniform53_open<Next64>;
  table->uniform53_odd = uniform53_odd<Next64>;
  table->uniform53_plus1 = uniform53_plus1<Next64>;
  table->uniform53_plain = uniform53_plain<Next64>;
  table->uniform53_even = uniform53_even<Next64>;
  table->uniform64_open = uniform64_open<Next64>;
  table->uniform64_odd = uniform64_odd<Next64>;
  table->uniform64_plus1 = uniform64_plus1<Next64>;
  table->uniform64_plain = uniform64_plain<Next64>;
  table->uniform64_even = uniform64_even<Next64>;
  table->uniform_full_precision = uniform_full_precision<Next64>;
}

// ---- seeding ----

// The seeding slots over a module's Init (state, seed). A 64-bit module
// (Word = std::uint64_t) settles a 64-bit seed, the 64-bit automatic seed
// for 0; a 32-bit module the 31-bit automatic seed for 0 and a 64-bit value
// folded into its halves' XOR. The slot of the module's own width answers
// 2, the others 1.
template <class Word, void (*Init)(void* state, Word seed)>
struct Seeding {
  static constexpr bool kWide = sizeof(Word) == 8;
  static_assert(kWide || sizeof(Word) == 4);

  static std::int32_t seed32(void* state, std::uint32_t value) {
    if constexpr (kWide) {
      Init(state, rng_seed64_of(value));
    } else {
      Init(state, rng_seed32_of(value));
    }
    return kWide ? 1 : 2;
  }
  static std::int32_t seed64(void* state, std::uint64_t value) {
    if constexpr (kWide) {
      Init(state, rng_seed64_of(value));
    } else {
      Init(state, rng_seed32_of_wide(value));
    }
    return kWide ? 2 : 1;
  }
  static std::int32_t seed_double(void* state, double value) {
    if constexpr (kWide) {
      Init(state, rng_seed64_of_double(value));
    } else {
      Init(state, rng_seed32_of_double(value));
    }
    return 1;
  }
  static void fill(RngMethodTable* table) {
    table->seed32 = seed32;
    table->seed64 = seed64;
    table->seed_double = seed_double;
  }
};

// ---- keys ----

// A key given as a double is absent when it is the missing value, 0, or not
// finite (the remainder of an infinity is NaN, which no integer holds): the
// key setters then change nothing and answer 0.
inline bool key_double_absent(double value) {
  return is_missing(value) || !std::isfinite(value) || value == 0.0;
}

// A present key given as a double, as a word: its remainder modulo 2^32 or
// 2^64, truncated toward zero, a negative remainder taken modulo the word.
template <class Word>
Word key_remainder(double value) {
  static_assert(sizeof(Word) == 4 || sizeof(Word) == 8);
  if constexpr (sizeof(Word) == 4) {
    return static_cast<Word>(static_cast<std::int64_t>(std::fmod(value, 0x1p32)));
  } else {
    const double r = std::fmod(value, 0x1p64);
    if (r >= 0x1p63) {
      return static_cast<Word>(r - 0x1p63) | (Word{1} << 63);
    }
    if (r < -0x1p63) {
      // Exact: below -2^63 the remainder is a multiple of 2^11.
      return static_cast<Word>(r + 0x1p64);
    }
    return static_cast<Word>(static_cast<std::int64_t>(r));
  }
}

// The key slots of a module whose key changes the state by Apply (state,
// k), k not 0, where k is the key cut to the module's Word. A key of 0
// changes nothing and answers 0; otherwise the slot of the module's own
// width answers 2 and the others 1, also when the cut or reduced key is 0
// and nothing changes.
template <class Word, void (*Apply)(void* state, Word key)>
struct KeySlots {
  static constexpr bool kWide = sizeof(Word) == 8;

  static std::int32_t key32(void* state, std::uint32_t key) {
    if (key == 0) {
      return 0;
    }
    Apply(state, Word{key});
    return kWide ? 1 : 2;
  }
  static std::int32_t key64(void* state, std::uint64_t key) {
    if (key == 0) {
      return 0;
    }
    if (const auto k = static_cast<Word>(key); k != 0) {
      Apply(state, k);
    }
    return kWide ? 2 : 1;
  }
  static std::int32_t key_double(void* state, double key) {
    if (key_double_absent(key)) {
      return 0;
    }
    if (const Word k = key_remainder<Word>(key); k != 0) {
      Apply(state, k);
    }
    return 1;
  }
  static void fill(RngMethodTable* table) {
    table->key32 = key32;
    table->key64 = key64;
    table->key_double = key_double;
  }
};

// The sub-key slots likewise; a sub-key that is 0 (after the cut) changes
// nothing, and the answer does not depend on it.
template <class Word, void (*Apply)(void* state, Word subkey)>
struct SubkeySlots {
  static constexpr bool kWide = sizeof(Word) == 8;

  static std::int32_t subkey32(void* state, std::uint32_t subkey) {
    if (subkey != 0) {
      Apply(state, Word{subkey});
    }
    return kWide ? 1 : 2;
  }
  static std::int32_t subkey64(void* state, std::uint64_t subkey) {
    if (const auto j = static_cast<Word>(subkey); j != 0) {
      Apply(state, j);
    }
    return kWide ? 2 : 1;
  }
  static void fill(RngMethodTable* table) {
    table->subkey32 = subkey32;
    table->subkey64 = subkey64;
  }
};

// The whole table of a 64-bit module without keys.
template <const GenModule& M, RngNext64Fn Next64, void (*Init)(void* state, std::uint64_t seed)>
void install64(RngMethodTable* table) {
  if (table == nullptr) {
    return;
  }
  fill_frame<M>(table);
  fill_slots64<Next64>(table);
  Seeding<std::uint64_t, Init>::fill(table);
}

// The whole table of a 32-bit module without keys.
template <const GenModule& M, RngNext32Fn Next32, void (*Init)(void* state, std::uint32_t seed)>
void install32(RngMethodTable* table) {
  if (table == nullptr) {
    return;
  }
  fill_frame<M>(table);
  fill_slots32<Next32>(table);
  Seeding<std::uint32_t, Init>::fill(table);
}

// The frame's expansion of a seed into the generator words: word 0 is the
// seed itself, word i is fmix64(seed + i).
inline void expand_seed(std::span<std::uint64_t> words, std::uint64_t seed) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = i == 0 ? seed : fmix64(seed + i);
  }
}

}  // namespace gx
