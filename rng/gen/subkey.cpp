// SUBKEY32 and SUBKEY64: a counter that steps down by the stream key. Each
// output is the previous value minus the key, modulo 2^32 or 2^64; seeding
// and loading set the value, the key setters the step.
#include "frame/util/missing.h"
#include "rng/gen/frame.h"
#include "rng/gen/states.h"

namespace gx {
namespace {

constexpr GenModule kSubkey32{"SUBKEY32",
                              "32-bit Subtract Key",
                              RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE | RNG_SEED32 |
                                  RNG_KEY32 | RNG_NATIVE32,
                              sizeof(Subkey32State),
                              4,
                              32,
                              kMax32,
                              kMax32,
                              false};
constexpr GenModule kSubkey64{"SUBKEY64",
                              "64-bit Subtract Key",
                              RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE | RNG_SEED64 |
                                  RNG_KEY64 | RNG_NATIVE64,
                              sizeof(Subkey64State),
                              8,
                              64,
                              kMax64,
                              kMax64,
                              false};

constexpr double kTwo32 = 0x1p32;
constexpr double kTwo63 = 0x1p63;
constexpr double kTwo64 = 0x1p64;

template <class Word>
Word step(void* state) {
  auto* s = static_cast<SubkeyState<Word>*>(state);
  s->x -= s->k;
  return s->x;
}

template <class Word>
void set_value(void* state, Word seed) {
  static_cast<SubkeyState<Word>*>(state)->x = seed;
}

// A key of 0 (also one that reduces to 0) would stop the counter: refused
// with 0, the key unchanged. Otherwise the setter's own result.
template <class Word>
std::int32_t set_key(void* state, Word key, std::int32_t result) {
  if (key == 0) {
    return 0;
  }
  static_cast<SubkeyState<Word>*>(state)->k = key;
  return result;
}

// A key given as a double, reduced modulo 2^32 (Wide false) or 2^64; 0 for
// the missing value, 0 and values that are not finite.
template <bool Wide>
std::uint64_t key_of_double(double value) {
  if (is_missing(value) || !std::isfinite(value) || value == 0.0) {
    return 0;
  }
  if constexpr (!Wide) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(std::fmod(value, kTwo32)));
  } else {
    double r = std::fmod(value, kTwo64);
    if (r >= kTwo63) {
      return static_cast<std::uint64_t>(r - kTwo63) | (std::uint64_t{1} << 63);
    }
    if (r < -kTwo63) {
      r += kTwo64;  // exact: r is a whole multiple of its spacing there
      return static_cast<std::uint64_t>(r);
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(r));
  }
}

std::uint32_t subkey32_next(void* state) { return step<std::uint32_t>(state); }
std::uint64_t subkey64_next(void* state) { return step<std::uint64_t>(state); }

std::int32_t subkey32_key32(void* state, std::uint32_t key) { return set_key(state, key, 2); }
std::int32_t subkey32_key64(void* state, std::uint64_t key) {
  return set_key(state, static_cast<std::uint32_t>(key), 1);
}
std::int32_t subkey32_key_double(void* state, double key) {
  return set_key(state, static_cast<std::uint32_t>(key_of_double<false>(key)), 1);
}
std::int32_t subkey64_key32(void* state, std::uint32_t key) {
  return set_key(state, std::uint64_t{key}, 1);
}
std::int32_t subkey64_key64(void* state, std::uint64_t key) { return set_key(state, key, 2); }
std::int32_t subkey64_key_double(void* state, double key) {
  return set_key(state, key_of_double<true>(key), 1);
}

}  // namespace

void rng_install_subkey32(RngMethodTable* table, std::uint64_t) {
  if (table == nullptr) {
    return;
  }
  fill_frame<kSubkey32>(table);
  fill_slots32<subkey32_next>(table);
  Seeding<std::uint32_t, set_value<std::uint32_t>>::fill(table);
  table->key32 = subkey32_key32;
  table->key64 = subkey32_key64;
  table->key_double = subkey32_key_double;
}

void rng_install_subkey64(RngMethodTable* table, std::uint64_t) {
  if (table == nullptr) {
    return;
  }
  install64<kSubkey64, subkey64_next, set_value<std::uint64_t>>(table);
  table->key32 = subkey64_key32;
  table->key64 = subkey64_key64;
  table->key_double = subkey64_key_double;
}

}  // namespace gx
