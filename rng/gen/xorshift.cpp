// The xorshift modules XOR64, XOR128, XOR1024 and XOR4096: the authors'
// xorshift64*, xorshift128+ (shifts 23, 17, 26), xorshift1024* and
// xorshift4096*, each applied to the stream's state in place.
#include <atomic>

#include "rng/gen/frame.h"
#include "rng/gen/states.h"

namespace gx {
namespace {

constexpr std::uint64_t kXorFlags =
    RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE | RNG_SEED64 | RNG_NATIVE64;

constexpr GenModule kXor64{"XOR64", "64-bit XORSHIFT64*", kXorFlags, 8, 8, 64, kMax64, 0, true};
constexpr GenModule kXor128{"XOR128", "64-bit XORSHIFT128+", kXorFlags, 16, 16, 64, kMax64, 0,
                            true};
constexpr GenModule kXor1024{"XOR1024", "64-bit XORSHIFT1024*", kXorFlags, sizeof(Xor1024State),
                             128, 64, kMax64, 0, true};
constexpr GenModule kXor4096{"XOR4096", "64-bit XORSHIFT4096*", kXorFlags, sizeof(Xor4096State),
                             512, 64, kMax64, 0, true};

std::uint64_t xor64_next(void* state) {
  std::uint64_t& x = static_cast<Word64State*>(state)->x;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1Dull;
}

void xor64_init(void* state, std::uint64_t seed) { static_cast<Word64State*>(state)->x = seed; }

std::uint64_t xor128_next(void* state) {
  std::uint64_t* s = static_cast<Xor128State*>(state)->s;
  std::uint64_t t = s[0];
  const std::uint64_t y = s[1];
  s[0] = y;
  // Keeps the compiler from joining the two word stores into one 16-byte
  // store, which the next step's 8-byte loads cannot forward from: that
  // stall would cost more than the step.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t ^= t << 23;
  s[1] = t ^ y ^ (t >> 17) ^ (y >> 26);
  return s[1] + y;
}

void xor128_init(void* state, std::uint64_t seed) {
  expand_seed(static_cast<Xor128State*>(state)->s, seed);
}

// The star generators over a circular array: a = the word at p, b = the
// next word; b ^= b << A; the next word becomes b ^ a ^ (b >> B) ^ (a >> C)
// and, times the multiplier, is the output.
template <class S, int A, int B, int C, std::uint64_t Multiplier>
std::uint64_t xor_star_next(void* state) {
  constexpr std::int32_t kMask = S::kWords - 1;
  S* st = static_cast<S*>(state);
  const std::int32_t at = st->p & kMask;
  const std::int32_t p = (at + 1) & kMask;
  const std::uint64_t a = st->s[at];
  std::uint64_t b = st->s[p];
  b ^= b << A;
  st->s[p] = b ^ a ^ (b >> B) ^ (a >> C);
  st->p = p;
  return st->s[p] * Multiplier;
}

template <class S>
void xor_star_init(void* state, std::uint64_t seed) {
  S* st = static_cast<S*>(state);
  expand_seed(st->s, seed);
  st->p = 0;
}

constexpr RngNext64Fn xor1024_next = xor_star_next<Xor1024State, 31, 11, 30, 1181783497276652981ull>;
constexpr RngNext64Fn xor4096_next = xor_star_next<Xor4096State, 25, 3, 49, 8372773778140471301ull>;

}  // namespace

void rng_install_xor64(RngMethodTable* table, std::uint64_t) {
  install64<kXor64, xor64_next, xor64_init>(table);
}

void rng_install_xor128(RngMethodTable* table, std::uint64_t) {
  install64<kXor128, xor128_next, xor128_init>(table);
}

void rng_install_xor1024(RngMethodTable* table, std::uint64_t) {
  install64<kXor1024, xor1024_next, xor_star_init<Xor1024State>>(table);
}

void rng_install_xor4096(RngMethodTable* table, std::uint64_t) {
  install64<kXor4096, xor4096_next, xor_star_init<Xor4096State>>(table);
}

}  // namespace gx
