// RANUNI: the multiplicative congruential generator x <- 397204094 x mod
// (2^31 - 1) in one 32-bit word, with the legacy uniform x / (2^31 - 1). It
// takes a seed only; raw state bytes are refused.
#include "rng/gen/frame.h"
#include "rng/gen/states.h"

namespace gx {
namespace {

constexpr GenModule kRanuni{"RANUNI",
                            nullptr,
                            RNG_REPEATABLE | RNG_SEED32 | RNG_NATIVE32,
                            sizeof(RanuniState),
                            0,
                            31,
                            kMax32,
                            0,
                            false};

constexpr std::uint32_t kModulus = 0x7fffffffu;
constexpr double kModulusDouble = 2147483647.0;

std::uint32_t& value_of(void* state) { return static_cast<RanuniState*>(state)->x; }

std::uint32_t ranuni_next32(void* state) {
  std::uint32_t& x = value_of(state);
  x = ranuni_next(x);
  return x;
}

// The default uniform: x / (2^31 - 1), a zero x drawn again up to 99 draws.
double ranuni_open(void* state) {
  std::uint32_t& x = value_of(state);
  x = ranuni_next(x);
  for (std::int32_t i = 1; x == 0 && i < kOpenDraws; ++i) {
    x = ranuni_next(x);
  }
  return x / kModulusDouble;
}

double ranuni_legacy(void* state) { return ranuni_step(&value_of(state)); }

// A seed that is a multiple of the modulus would hold x at 0 for ever; it
// is taken as 1.
void ranuni_init(void* state, std::uint32_t seed) {
  value_of(state) = seed % kModulus == 0 ? 1 : seed;
}

}  // namespace

void rng_install_ranuni(RngMethodTable* table, std::uint64_t) {
  install32<kRanuni, ranuni_next32, ranuni_init>(table);
  if (table == nullptr) {
    return;
  }
  table->uniform = ranuni_open;
  table->uniform32_open = ranuni_open;
  table->uniform_legacy = ranuni_legacy;
}

}  // namespace gx
