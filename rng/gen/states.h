// The state records of the generator modules, as they lie at the start of
// a stream's state area (64-bit words first, little-endian).
#pragma once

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

static_assert(sizeof(XorgensState) <= RNG_STATE_AREA_BYTES);

}  // namespace gx
