// Random streams: the stream record with its inline method table, the
// generator-module contract, seeding, selection, automatic seeds, messages
// and the distribution slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"
#include "rng/status_ids.h"

namespace gx {

// ---- method table ----

inline constexpr std::uint64_t RNG_HAS_DESCRIPTION = 0x1;
inline constexpr std::uint64_t RNG_REPEATABLE = 0x2;
inline constexpr std::uint64_t RNG_SET_STATE = 0x4;
inline constexpr std::uint64_t RNG_SEED32 = 0x8;
inline constexpr std::uint64_t RNG_SEED64 = 0x10;
inline constexpr std::uint64_t RNG_KEY32 = 0x20;
inline constexpr std::uint64_t RNG_KEY64 = 0x40;
inline constexpr std::uint64_t RNG_SUBKEY32 = 0x80;
inline constexpr std::uint64_t RNG_SUBKEY64 = 0x100;
inline constexpr std::uint64_t RNG_SEEK32 = 0x200;
inline constexpr std::uint64_t RNG_SEEK64 = 0x400;
inline constexpr std::uint64_t RNG_NATIVE32 = 0x800;
inline constexpr std::uint64_t RNG_NATIVE64 = 0x1000;
inline constexpr std::uint64_t RNG_FLAG_2000 = 0x2000;  // the 32-bit twisters and RDRAND

inline constexpr std::int32_t RNG_NAME_CAPACITY = 16;
inline constexpr std::int32_t RNG_DESCRIPTION_CAPACITY = 64;
inline constexpr std::size_t RNG_STATE_AREA_BYTES = 2512;

using RngStateSizeFn = std::uint64_t (*)();
using RngDumpFn = void (*)(void* state, std::int64_t count);
using RngSetStateFn = std::int32_t (*)(void* state, const void* bytes, std::int64_t length,
                                       std::int32_t mode);
using RngSet32Fn = std::int32_t (*)(void* state, std::uint32_t value);
using RngSet64Fn = std::int32_t (*)(void* state, std::uint64_t value);
using RngSetDoubleFn = std::int32_t (*)(void* state, double value);
using RngNext32Fn = std::uint32_t (*)(void* state);
using RngNext64Fn = std::uint64_t (*)(void* state);
using RngUniformFn = double (*)(void* state);

struct RngMethodTable {
  std::int32_t name_capacity;
  std::int32_t description_capacity;
  char name[RNG_NAME_CAPACITY];
  char description[RNG_DESCRIPTION_CAPACITY];
  char16_t wide_name[RNG_NAME_CAPACITY];
  std::uint64_t settable_state_bytes;
  std::int32_t settable_state_bits;
  std::int32_t word_bits;
  std::uint64_t flags;
  std::uint64_t max_seed;
  std::uint64_t max_key;
  // The 36 operation slots, in order.
  RngStateSizeFn state_size;
  RngDumpFn dump_state32;
  RngDumpFn dump_state64;
  RngSetStateFn set_state_bytes;
  RngSet32Fn seed32;
  RngSet64Fn seed64;
  RngSetDoubleFn seed_double;
  RngSet32Fn key32;
  RngSet64Fn key64;
  RngSetDoubleFn key_double;
  RngSet32Fn subkey32;
  RngSet64Fn subkey64;
  RngSet32Fn seek32;
  RngSet64Fn seek64;
  RngNext32Fn next32;
  RngNext64Fn next64;
  RngUniformFn uniform;
  RngUniformFn uniform_legacy;
  RngUniformFn uniform_raw;
  void* unused_slot;
  RngUniformFn uniform32_open;
  RngUniformFn uniform32_odd;
  RngUniformFn uniform32_plus1;
  RngUniformFn uniform32_plain;
  RngUniformFn uniform32_even;
  RngUniformFn uniform53_open;
  RngUniformFn uniform53_odd;
  RngUniformFn uniform53_plus1;
  RngUniformFn uniform53_plain;
  RngUniformFn uniform53_even;
  RngUniformFn uniform64_open;
  RngUniformFn uniform64_odd;
  RngUniformFn uniform64_plus1;
  RngUniformFn uniform64_plain;
  RngUniformFn uniform64_even;
  RngUniformFn uniform_full_precision;
};
static_assert(offsetof(RngMethodTable, settable_state_bytes) == 120);
static_assert(offsetof(RngMethodTable, state_size) == 160);
static_assert(sizeof(RngMethodTable) == 160 + 36 * sizeof(void*));

// A filler describes one generator module in a table (Part of the module
// contract: zero-fill, capacities, flags, names, description note, limits
// and slots). The stream flags are ignored.
using RngFiller = void (*)(RngMethodTable* table, std::uint64_t stream_flags);

// The shared stubs of operations a module does not offer.
template <class R, class... A>
R return_zero(A...) noexcept {
  return R{};
}
template <class... A>
void empty_routine(A...) noexcept {}

// ---- caches of the distributions ----

struct BetaCache {
  double a;
  double b;
  double k[8];
};
static_assert(sizeof(BetaCache) == 80);

struct GammaCache {
  double shape;
  double cheng_a;
  double cheng_b;
  double cheng_c;
  double frac;
  double frac_minus_one;
  double inv_frac;
  double p_low;
  std::int32_t whole;
};

struct BinomialCache {
  double p;
  double np;
  double sd;
  double first;
  double ratio;
  double ratio_n1;
  std::int32_t n;
  std::uint8_t underflow_seen;
};

struct PoissonCache {
  double mean;
  double cum_limit;
  double exp_neg_mean;
  double exp_frac;
  double cum_at_m;
  double pmf_at_m;
  double m;
  std::int32_t mode;
};

struct NormalCache {
  std::uint8_t have_second;
  double second;
};

// ---- distribution slots ----

enum RngDistribution : std::int32_t {
  RNG_DIST_BERNOULLI = 0,
  RNG_DIST_BETA,
  RNG_DIST_BINOMIAL,
  RNG_DIST_CAUCHY,
  RNG_DIST_CHI_SQUARE,
  RNG_DIST_ERLANG,
  RNG_DIST_EXPONENTIAL,
  RNG_DIST_F,
  RNG_DIST_GAMMA,
  RNG_DIST_GEOMETRIC,
  RNG_DIST_HYPERGEOMETRIC,
  RNG_DIST_LOGNORMAL,
  RNG_DIST_NEGATIVE_BINOMIAL,
  RNG_DIST_NORMAL,
  RNG_DIST_POISSON,
  RNG_DIST_TABLE,
  RNG_DIST_T,
  RNG_DIST_TRIANGULAR,
  RNG_DIST_UNIFORM,
  RNG_DIST_WEIBULL,
  RNG_DIST_COUNT
};

struct RngStream;

// One-value methods, then the array methods, in the order of RngDistribution.
struct DistributionSlots {
  double (*bernoulli)(RngStream*, double p);
  double (*beta)(RngStream*, double a, double b);
  double (*binomial)(RngStream*, std::int32_t n, double p);
  double (*cauchy)(RngStream*);
  double (*chi_square)(RngStream*, double df);
  double (*erlang)(RngStream*, std::int32_t k);
  double (*exponential)(RngStream*);
  double (*f)(RngStream*, double df1, double df2);
  double (*gamma)(RngStream*, double shape);
  double (*geometric)(RngStream*, double p);
  double (*hypergeometric)(RngStream*, std::int32_t population, std::int32_t successes,
                           std::int32_t draws);
  double (*lognormal)(RngStream*);
  double (*negative_binomial)(RngStream*, double p, double r);
  double (*normal)(RngStream*);
  double (*poisson)(RngStream*, double mean);
  double (*table)(RngStream*, std::int32_t count, const double* probabilities);
  double (*t)(RngStream*, double df);
  double (*triangular)(RngStream*, double mode);
  double (*uniform)(RngStream*);
  double (*weibull)(RngStream*, double shape, double scale);

  std::int32_t (*bernoulli_fill)(RngStream*, double p);
  std::int32_t (*beta_fill)(RngStream*, double a, double b);
  std::int32_t (*binomial_fill)(RngStream*, std::int32_t n, double p);
  std::int32_t (*cauchy_fill)(RngStream*);
  std::int32_t (*chi_square_fill)(RngStream*, double df);
  std::int32_t (*erlang_fill)(RngStream*, std::int32_t k);
  std::int32_t (*exponential_fill)(RngStream*);
  std::int32_t (*f_fill)(RngStream*, double df1, double df2);
  std::int32_t (*gamma_fill)(RngStream*, double shape);
  std::int32_t (*geometric_fill)(RngStream*, double p);
  std::int32_t (*hypergeometric_fill)(RngStream*, std::int32_t population,
                                      std::int32_t successes, std::int32_t draws);
  std::int32_t (*lognormal_fill)(RngStream*);
  std::int32_t (*negative_binomial_fill)(RngStream*, double p, double r);
  std::int32_t (*normal_fill)(RngStream*);
  std::int32_t (*poisson_fill)(RngStream*, double mean);
  std::int32_t (*table_fill)(RngStream*, std::int32_t count, const double* probabilities);
  std::int32_t (*t_fill)(RngStream*, double df);
  std::int32_t (*triangular_fill)(RngStream*, double mode);
  std::int32_t (*uniform_fill)(RngStream*);
  std::int32_t (*weibull_fill)(RngStream*, double shape, double scale);
};
static_assert(sizeof(DistributionSlots) == 40 * sizeof(void*));

// ---- the stream ----

inline constexpr std::uint64_t RNG_STREAM_MAGIC = 123456789;
inline constexpr std::uint64_t RNG_STREAM_WIDE_NAME = 0x1;
inline constexpr std::uint64_t RNG_STREAM_NOTE_WRITTEN = 0x2;
inline constexpr std::uint64_t RNG_STREAM_NOTE_WANTED = 0x4;

// Made zero-filled by its user (RngStream s{} or a zeroed pool block), then
// opened in place with rng_stream_open. An opened stream points into itself,
// so it is neither copied nor moved.
struct RngStream {
  RngStream() = default;
  RngStream(const RngStream&) = delete;
  RngStream& operator=(const RngStream&) = delete;

  std::uint64_t magic;
  char16_t method_name[RNG_NAME_CAPACITY];
  std::uint64_t seed;
  std::uint64_t key;
  std::uint64_t subkey;
  std::uint64_t flags;
  std::int64_t out_count;
  double* out_values;
  GxStatus status;
  std::uint8_t ready;
  std::uint64_t state_bytes;
  void* state;
  void* state_aux[2];
  RngUniformFn uniform;
  RngMethodTable* method_table;
  Journal* journal;
  BetaCache beta_cache;
  GammaCache gamma_cache;
  BinomialCache binomial_cache;
  PoissonCache poisson_cache;
  NormalCache normal_cache;
  std::uint64_t seed_in_use;
  std::uint32_t seed_hash;
  const void* requested_name;
  double seed_value;
  double key_value;
  RngMethodTable inline_table;
  alignas(8) unsigned char state_area[RNG_STATE_AREA_BYTES];
  DistributionSlots slots;
};

// Writes a message under the library's severity and count-limit options.
GxStatus rng_message(std::int32_t severity, GxStatus code, ...);

// ---- stream initialisation and seeding ----

GxStatus rng_stream_init(RngStream* stream);
GxStatus rng_apply_seed(RngStream* stream);
double rng_seed_from_double(double seed, std::uint64_t max_seed);
std::int64_t rng_to_wide_name(const char* text, char16_t* buffer, std::int64_t length);

// ---- selection ----

GxStatus rng_select_method(const void* name, std::int64_t length, RngMethodTable* table,
                           std::uint64_t stream_flags);
// The filler a method name installs (case ignored), or null for a name that
// is unknown.
RngFiller rng_find_filler(const char16_t* name, std::int64_t length);

// The method a stream opened without a name gets (the one the method option
// names, else the default) and how its selection went.
struct RngMethodCheck {
  GxStatus status;  // 0, RNG_UNKNOWN_METHOD or RNG_METHOD_UNAVAILABLE
  // The method steps by the stream's key (SUBKEY32, SUBKEY64): without a
  // key every draw gives the same number.
  bool needs_key;
  char name[RNG_NAME_CAPACITY];       // the method installed, zero-terminated
  char16_t asked[RNG_NAME_CAPACITY];  // the option's text as read (at most 14 units)
  std::int32_t asked_length;
};
void rng_check_method(RngMethodCheck* out);

// Shared part of every filler: zero-fill, capacities, flags, names and
// description, the description note.
void rng_fill_identity(RngMethodTable* table, const char* name, const char* description,
                       std::uint64_t flags);

// ---- automatic seeds, clock, hardware ----

std::uint64_t rng_auto_seed64();
std::uint32_t rng_auto_seed32();
std::uint64_t rng_clock_seed64();
std::uint32_t rng_clock_seed32();
double rng_clock();
GxStatus query_cpu_info(unsigned char block[CPU_QUERY_BLOCK_BYTES]);
std::int32_t rdrand_supported();
// The first answer of rdrand_supported, kept for the hardware module's draws
// (the processor does not change under a running process) until
// rng_set_hardware_steps forgets it.
std::int32_t rdrand_available();
std::uint32_t rdrand32();
std::uint64_t rdrand64();
double rdrand_uniform();

// One step of the 31-bit congruential generator: 397204094 x mod (2^31 - 1),
// valid for every 32-bit x, without a division.
constexpr std::uint32_t ranuni_next(std::uint32_t x) {
  constexpr std::uint64_t kModulus = 0x7fffffffu;
  const std::uint64_t product = static_cast<std::uint64_t>(x) * 397204094u;
  std::uint64_t r = (product & kModulus) + (product >> 31);
  if (r >= kModulus) {
    r -= kModulus;
  }
  return static_cast<std::uint32_t>(r);
}
// The step in place; returns the new x / (2^31 - 1).
double ranuni_step(std::uint32_t* state);

// ---- seeds as the generator modules settle them ----
// A seeding slot's value becomes the seed its module expands: 0 (and for a
// double the missing value, 0 or less, or a value that maps to no integer
// seed) takes the automatic seed of the module's width.
std::uint32_t rng_seed32_of(std::uint32_t value);
// A 64-bit value folds into 32 bits as its low half XOR its high half.
std::uint32_t rng_seed32_of_wide(std::uint64_t value);
std::uint32_t rng_seed32_of_double(double value);
std::uint64_t rng_seed64_of(std::uint64_t value);
std::uint64_t rng_seed64_of_double(double value);

// One step of the hardware random instruction: 1 with a value, 0 when the
// instruction reported no value. Draws retry at most kHardwareTries times.
using RngHardwareStep32 = std::int32_t (*)(std::uint32_t* value);
using RngHardwareStep64 = std::int32_t (*)(std::uint64_t* value);
inline constexpr std::int32_t kHardwareTries = 10;
// Replaces the hardware steps (null restores the processor's own) and
// forgets the kept answer of rdrand_available; for tests.
void rng_set_hardware_steps(RngHardwareStep32 step32, RngHardwareStep64 step64);

// ---- opening a stream and the distributions ----

std::int32_t rng_stream_open(RngStream* stream);

}  // namespace gx
