// SUBKEY32 and SUBKEY64: a counter that steps down by the stream key. Each
// output is the previous value minus the key, modulo 2^32 or 2^64; seeding
// and loading set the value, the key setters the step.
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

// A key given as a double, reduced modulo the word; 0 when absent.
template <class Word>
Word key_of_double(double value) {
  return key_double_absent(value) ? 0 : key_remainder<Word>(value);
}

std::uint32_t subkey32_next(void* state) { return step<std::uint32_t>(state); }
std::uint64_t subkey64_next(void* state) { return step<std::uint64_t>(state); }

std::int32_t subkey32_key32(void* state, std::uint32_t key) { return set_key(state, key, 2); }
std::int32_t subkey32_key64(void* state, std::uint64_t key) {
  return set_key(state, static_cast<std::uint32_t>(key), 1);
}
std::int32_t subkey32_key_double(void* state, double key) {
  return set_key(state, key_of_double<std::uint32_t>(key), 1);
}
std::int32_t subkey64_key32(void* state, std::uint32_t key) {
  return set_key(state, std::uint64_t{key}, 1);
}
std::int32_t subkey64_key64(void* state, std::uint64_t key) { return set_key(state, key, 2); }
std::int32_t subkey64_key_double(void* state, double key) {
  return set_key(state, key_of_double<std::uint64_t>(key), 1);
}

}  // namespace

void rng_install_subkey32(RngMethodTable* table, std::uint64_t) {
  install32<kSubkey32, subkey32_next, set_value<std::uint32_t>>(table);
  if (table == nullptr) {
    return;
  }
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
