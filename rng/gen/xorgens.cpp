// XORGENS: the 64-bit xorgens generator with r = 64 words (s = 53, shifts
// 33, 26, 27, 29), a xorshift recurrence over a circular array combined
// with a Weyl sequence. It takes a seed only; raw state bytes are refused.
#include "rng/gen/frame.h"
#include "rng/gen/states.h"

namespace gx {
namespace {

constexpr GenModule kXorgens{"XORGENS",
                             "64-bit XORGENS*",
                             RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SEED64 | RNG_NATIVE64,
                             sizeof(XorgensState),
                             0,
                             64,
                             kMax64,
                             0,
                             false};

constexpr std::int32_t kMask = 63;
constexpr std::int32_t kPartner = 11;  // r - s places after the current word
constexpr std::uint64_t kWeyl = 0x61C8864680B583EBull;
constexpr int kWeylShift = 27;

XorgensState* as_xorgens(void* state) { return static_cast<XorgensState*>(state); }

// Replaces the next word of the array and returns it; w is not touched.
std::uint64_t recur(XorgensState* s) {
  const std::int32_t i = (s->i + 1) & kMask;
  std::uint64_t t = s->x[i];
  t ^= t << 33;
  t ^= t >> 26;
  std::uint64_t v = s->x[(i + kPartner) & kMask];
  v ^= v << 27;
  v ^= v >> 29;
  s->x[i] = t ^ v;
  s->i = i;
  return s->x[i];
}

std::uint64_t xorgens_next(void* state) {
  XorgensState* s = as_xorgens(state);
  const std::uint64_t x = recur(s);
  s->w += kWeyl;
  return x + (s->w ^ (s->w >> kWeylShift));
}

constexpr std::uint64_t scramble(std::uint64_t v) {
  v ^= v << 10;
  v ^= v >> 15;
  v ^= v << 4;
  v ^= v >> 13;
  return v;
}

void xorgens_init(void* state, std::uint64_t seed) {
  XorgensState* s = as_xorgens(state);
  std::uint64_t v = seed;
  for (int k = 0; k < 64; ++k) {
    v = scramble(v);
  }
  s->w = v;
  for (int k = 0; k <= kMask; ++k) {
    v = scramble(v);
    s->w += kWeyl;
    s->x[k] = v + s->w;
  }
  // Discard the first 4r words of the recurrence; w keeps its value.
  s->i = kMask;
  for (int k = 0; k < 4 * (kMask + 1); ++k) {
    recur(s);
  }
}

}  // namespace

void rng_install_xorgens(RngMethodTable* table, std::uint64_t) {
  install64<kXorgens, xorgens_next, xorgens_init>(table);
}

}  // namespace gx
