// The 32-bit Mersenne Twister modules MT1998, MT32 and MTHYBRID: one state
// layout and generator, three seeding rules.
#pragma once

#include <cstdint>

#include "rng/stream.h"

namespace gx {

inline constexpr std::int32_t MT_WORDS = 624;
inline constexpr std::uint64_t MT_STATE_BYTES = 2500;
inline constexpr std::int64_t MT_SETTABLE_BYTES = 2496;
inline constexpr std::uint64_t MT_FLAGS = 0x28af;

struct MtState {
  std::uint32_t words[MT_WORDS];
  std::int32_t position;  // 624 or more: regenerate before the next word
};
static_assert(sizeof(MtState) == MT_STATE_BYTES);
static_assert(sizeof(MtState) <= RNG_STATE_AREA_BYTES);

void rng_install_mt1998(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_mt32(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_mthybrid(RngMethodTable* table, std::uint64_t stream_flags);

std::uint32_t mt_next32(void* state);
std::uint64_t mt_next64(void* state);
double mt_uniform(void* state);
double mt_uniform_legacy(void* state);
double mt_uniform_odd(void* state);
double mt_uniform_plus1(void* state);
double mt_uniform_even(void* state);

std::int32_t mt1998_seed32(void* state, std::uint32_t seed);
std::int32_t mt1998_seed64(void* state, std::uint64_t seed);
std::int32_t mt1998_seed_double(void* state, double seed);
std::int32_t mt32_seed32(void* state, std::uint32_t seed);
std::int32_t mt32_seed64(void* state, std::uint64_t seed);
std::int32_t mt32_seed_double(void* state, double seed);
std::int32_t mthybrid_seed32(void* state, std::uint32_t seed);
std::int32_t mthybrid_seed64(void* state, std::uint64_t seed);
std::int32_t mthybrid_seed_double(void* state, double seed);

std::int32_t mt_key32(void* state, std::uint32_t key);
std::int32_t mt_key64(void* state, std::uint64_t key);
std::int32_t mt_key_double(void* state, double key);
std::int32_t mt_subkey32(void* state, std::uint32_t subkey);
std::int32_t mt_subkey64(void* state, std::uint64_t subkey);

// Sets the top bit of word 0 of 624 little-endian 32-bit words (2496
// bytes) when that bit and words 1 to 623 are all zero, the vector that the
// recurrence keeps at zero. Read as 312 64-bit words, the test is the 64-bit
// twister's dead vector (bits 31 to 63 of word 0 and words 1 to 311 zero),
// and the bit set is bit 31 of word 0, which revives that one too. The
// loader below applies it after every load.
void mt_revive(void* words);

// Mode bit 0x1 copies only, 0x2 repeats the bytes; results 0 to 4.
std::int32_t mt_set_state_bytes(void* state, const void* bytes, std::int64_t length,
                                std::int32_t mode);
void mt_dump_state32(void* state, std::int64_t count);
void mt_dump_state64(void* state, std::int64_t count);

}  // namespace gx
