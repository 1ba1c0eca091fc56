// The state records of the generator modules, as they lie at the start of
// a stream's state area (64-bit words first, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rng/stream.h"

namespace gx {

// xorshift64* and the MurmurHash3 finaliser: one word.
struct Word64State {
  std::uint64_t x;
};
static_assert(sizeof(Word64State) == 8);

// xorshift128+: two words.
struct Xor128State {
  std::uint64_t s[2];
};
static_assert(sizeof(Xor128State) == 16);

// xorshift1024* and xorshift4096*: a circular array and the position of the
// word last written.
template <std::int32_t Words>
struct XorStarState {
  static_assert((Words & (Words - 1)) == 0, "the position wraps by a mask");
  static constexpr std::int32_t kWords = Words;
  std::uint64_t s[Words];
  std::int32_t p;
};
using Xor1024State = XorStarState<16>;
using Xor4096State = XorStarState<64>;
static_assert(sizeof(Xor1024State) == 136);
static_assert(sizeof(Xor4096State) == 520);

// xorgens with r = 64: the array, the Weyl value and the position of the
// word last replaced.
struct XorgensState {
  std::uint64_t x[64];
  std::uint64_t w;
  std::int32_t i;
};
static_assert(sizeof(XorgensState) == 528);

// Subtract-with-key: the current value, then the key.
template <class Word>
struct SubkeyState {
  Word x;
  Word k;
};
using Subkey32State = SubkeyState<std::uint32_t>;
using Subkey64State = SubkeyState<std::uint64_t>;
static_assert(sizeof(Subkey32State) == 8);
static_assert(sizeof(Subkey64State) == 16);

// The 31-bit congruential generator: one 32-bit word.
struct RanuniState {
  std::uint32_t x;
};
static_assert(sizeof(RanuniState) == 4);

// PCG: the congruential state word, then the odd increment.
template <class Word>
struct PcgState {
  Word s;
  Word c;
};
using Pcg32State = PcgState<std::uint32_t>;
using Pcg64State = PcgState<std::uint64_t>;
static_assert(sizeof(Pcg32State) == 8);
static_assert(sizeof(Pcg64State) == 16);

// MT19937-64: the 312 words, then the position of the next word to temper
// in the low half of a 313th word (312: regenerate first). Its high half is
// never written.
struct Mt64State {
  static constexpr std::int32_t kWords = 312;
  std::uint64_t mt[kWords];
  std::int32_t p;
  std::uint32_t high;
};
static_assert(sizeof(Mt64State) == 2504);
static_assert(offsetof(Mt64State, p) == 2496);

// Threefry with N words of type Word: the block counter (word 0 lowest),
// the key, the last block and the buffer word the next draw hands out (0:
// the next draw computes the block of the counter first).
template <class W, std::int32_t N>
struct ThreefryState {
  using Word = W;
  static constexpr std::int32_t kWords = N;
  Word counter[N];
  Word key[N];
  Word buffer[N];
  Word index;
};
using Threefry2x64State = ThreefryState<std::uint64_t, 2>;
using Threefry2x32State = ThreefryState<std::uint32_t, 2>;
using Threefry4x64State = ThreefryState<std::uint64_t, 4>;
static_assert(sizeof(Threefry2x64State) == 56);
static_assert(sizeof(Threefry2x32State) == 28);
static_assert(sizeof(Threefry4x64State) == 104);

static_assert(sizeof(Mt64State) <= RNG_STATE_AREA_BYTES);

}  // namespace gx
