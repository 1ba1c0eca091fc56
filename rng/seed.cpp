// Automatic seeds (debug option, hardware random instruction, clock), the
// seeds the generator modules settle from a slot's value, the clock and
// processor queries, and the congruential step of RANUNI.
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "rng/hash.h"
#include "rng/options.h"
#include "rng/stream.h"

namespace gx {
namespace {

constexpr char16_t kDebugSeedOption[] = u"vqsor.RNGSEED";
// The count leaves out the terminator: 5 letters, the dot and 7 letters make 13. It has to change
// together with the text above.
constexpr std::int64_t kDebugSeedLength = 13;
// Bounds the wait in clock_pair. A clock that stands still, as when rng_clock keeps answering 0.0,
// would otherwise hold the caller forever.
constexpr std::int64_t kClockPolls = 10000000;
constexpr double kTwo64 = 18446744073709551616.0;

#if defined(__x86_64__)
// The attribute enables the instruction for this function alone. Executing it on a processor that
// lacks it traps, and rdrand32 does not check, so the seed functions ask rdrand_supported first.
__attribute__((target("rdrnd"))) std::int32_t native_step32(std::uint32_t* value) {
  unsigned int v = 0;
  const int ok = _rdrand32_step(&v);
  *value = v;
  return ok;
}
__attribute__((target("rdrnd"))) std::int32_t native_step64(std::uint64_t* value) {
  unsigned long long v = 0;
  const int ok = _rdrand64_step(&v);
  *value = v;
  return ok;
}
#else
// Without the instruction each step reports failure, so the draws run out of tries and answer 0.
std::int32_t native_step32(std::uint32_t* value) {
  *value = 0;
  return 0;
}
std::int32_t native_step64(std::uint64_t* value) {
  *value = 0;
  return 0;
}
#endif

// Null selects the native step.
constinit RngHardwareStep32 g_step32 = nullptr;
constinit RngHardwareStep64 g_step64 = nullptr;
// rdrand_available's kept answer: -1 not asked yet, else 0 or 1.
constinit std::atomic<std::int32_t> g_hardware_known{-1};

// The debug seed, when the option holds a number in [1, 2^64); else 0.
std::uint64_t debug_seed() {
  const double v = vqnrdget(kDebugSeedOption, kDebugSeedLength, 0.0);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // upper bound keeps the cast below defined; the cast drops the fraction, so 7.9 gives 7.
  if (!(v >= 1.0 && v < kTwo64)) {
    return 0;
  }
  return static_cast<std::uint64_t>(v);
}

// Polls the clock until it moves (bounded); returns the first and last reading.
void clock_pair(double* first, double* last) {
  const double t0 = rng_clock();
  double t = t0;
  for (std::int64_t i = 0; i < kClockPolls; ++i) {
    t = rng_clock();
    if (t != t0) {
      break;
    }
  }
  *first = t0;
  *last = t;
}

// Needs a kernel, since k is used unchecked; rng_auto_seed64 returns before this point when there
// is none. A missing task or callback counts as id 0.
std::uint64_t current_task_id() {
  KernelServices* k = kernel();
  Task* task = k->current_task != nullptr ? k->current_task() : nullptr;
  return task != nullptr && task->task_id != nullptr ? task->task_id(task) : 0;
}

}  // namespace

// The step pointers are plain variables, so replace them only while no other thread draws.
// Resetting the kept answer makes the next rdrand_available query the processor again.
void rng_set_hardware_steps(RngHardwareStep32 step32, RngHardwareStep64 step64) {
  g_step32 = step32;
  g_step64 = step64;
  g_hardware_known.store(-1, std::memory_order_relaxed);
}

std::int32_t rdrand_available() {
  std::int32_t known = g_hardware_known.load(std::memory_order_relaxed);
  if (known < 0) {
    // Threads arriving together may each run the query; the last store wins, and no other data
    // hangs on it, so relaxed order is enough.
    known = rdrand_supported();
    g_hardware_known.store(known, std::memory_order_relaxed);
  }
  return known;
}

double rng_clock() {
  KernelServices* k = kernel();
  double clock[2] = {0.0, 0.0};
  if (k == nullptr || k->system_query(SYSQ_CLOCK_OR_CPU, clock, SYSQ_SEL_CLOCK) != GX_OK) {
    return 0.0;
  }
  return clock[0] - clock[1];
}

GxStatus query_cpu_info(unsigned char block[CPU_QUERY_BLOCK_BYTES]) {
  KernelServices* k = kernel();
  if (k == nullptr || block == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  return k->system_query(SYSQ_CLOCK_OR_CPU, block, SYSQ_SEL_CPU);
}

std::int32_t rdrand_supported() {
  unsigned char block[CPU_QUERY_BLOCK_BYTES] = {};
  if (query_cpu_info(block) != GX_OK) {
    return 0;
  }
  const RngProcessorRecord* record = nullptr;
  // The query leaves a pointer to the record in the block's last bytes. It is copied out because a
  // byte array promises no alignment for a pointer, and the zeroed block makes an unwritten one
  // read as null.
  std::memcpy(&record, block + CPU_QUERY_BLOCK_BYTES - sizeof record, sizeof record);
  if (record == nullptr || record->status != 0) {
    return 0;
  }
  return (record->leaf1_ecx & CPU_LEAF1_HW_RANDOM) != 0 ? 1 : 0;
}

// The instruction may report that it has no value; a draw gives up after a
// few tries and answers 0, which the automatic seeds take as "use the clock".
std::uint32_t rdrand32() {
  const RngHardwareStep32 step = g_step32 != nullptr ? g_step32 : native_step32;
  for (std::int32_t i = 0; i < kHardwareTries; ++i) {
    std::uint32_t v = 0;
    if (step(&v) != 0) {
      return v;
    }
  }
  return 0;
}

std::uint64_t rdrand64() {
  const RngHardwareStep64 step = g_step64 != nullptr ? g_step64 : native_step64;
  for (std::int32_t i = 0; i < kHardwareTries; ++i) {
    std::uint64_t v = 0;
    if (step(&v) != 0) {
      return v;
    }
  }
  return 0;
}

// Scales by 2^-64, so 2^63 gives 0.5. The conversion rounds to 53 bits, so draws next to 2^64 give
// exactly 1.0; a failed draw gives 0.0.
double rdrand_uniform() { return static_cast<double>(rdrand64()) * 0x1p-64; }

std::uint64_t rng_clock_seed64() {
  double t0 = 0.0;
  double t = 0.0;
  clock_pair(&t0, &t);
  const double nanos = t * 1e9;
  // Converting a negative, NaN or too large double would be undefined, so such readings count as
  // 0.
  const std::uint64_t ticks = nanos >= 0.0 && nanos < kTwo64 ? static_cast<std::uint64_t>(nanos) : 0;
  std::uint64_t block[25] = {};
  get_host_info(block);
  // The added 1 keeps the hash input from being 0 when the other parts all are.
  return fmix64(ticks + block[5] + 2 * current_task_id() + 1);
}

std::uint32_t rng_clock_seed32() {
  double t0 = 0.0;
  double t1 = 0.0;
  clock_pair(&t0, &t1);
  double x = t1;
  if (t1 - t0 != 0.0) {
    // Expresses the time in steps of the clock: a reading of 100.5 that moved by 0.5 gives about
    // 201. If the clock never moved, the plain reading stands.
    x = t1 * 1.0000000000000009 / (t1 - t0);
  }
  if (!std::isfinite(x)) {
    return 1;
  }
  // The remainder lies strictly between -2^32 and 2^32, so the signed conversion is defined, and
  // the unsigned one wraps negative values.
  const auto a = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::fmod(x, 0x1p32)));
  return a == 0 ? 1 : a;
}

std::uint64_t rng_auto_seed64() {
  if (kernel() == nullptr) {
    return 1;
  }
  if (const std::uint64_t v = debug_seed(); v != 0) {
    return v;
  }
  std::uint64_t r = 0;
  if (rdrand_supported() != 0) {
    r = rdrand64();
  }
  if (r == 0) {
    r = rng_clock_seed64();
  }
  // Dropping 11 bits leaves at most 53, which a double holds exactly. Values up to 2048 stay
  // whole, since the shift would turn the smaller ones into 0.
  if (r > 2048) {
    r >>= 11;
  }
  return r;
}

std::uint32_t rng_auto_seed32() {
  if (kernel() == nullptr) {
    return 1;
  }
  // Only the low 32 bits count: 4294967301 gives 5, while 2^32 gives 0 and is treated as if the
  // option were unset.
  if (const auto v = static_cast<std::uint32_t>(debug_seed()); v != 0) {
    return v;
  }
  std::uint32_t a = 0;
  if (rdrand_supported() != 0) {
    a = rdrand32();
  }
  if (a == 0) {
    a = rng_clock_seed32();
  }
  a &= 0x7fffffffu;
  // Neither 2^31 - 1 nor 0 (a cut that leaves no bits) is a seed.
  if (a == 0x7fffffffu || a == 0) {
    a = 1;
  }
  return a;
}

double ranuni_step(std::uint32_t* state) {
  if (state == nullptr) {
    return 0.0;
  }
  *state = ranuni_next(*state);
  // The divisor is 2^31 - 1, so states from 1 to 2^31 - 2 give results strictly between 0 and 1.
  return static_cast<double>(*state) / 2147483647.0;
}

std::uint32_t rng_seed32_of(std::uint32_t value) {
  return value == 0 ? rng_auto_seed32() : value;
}

std::uint32_t rng_seed32_of_wide(std::uint64_t value) {
  // Folds the high half into the low one, so seeds that differ only above bit 31 stay different:
  // 0x0000000500000003 gives 3 ^ 5 = 6.
  return value == 0 ? rng_auto_seed32() : static_cast<std::uint32_t>(value ^ (value >> 32));
}

std::uint32_t rng_seed32_of_double(double value) {
  if (is_missing(value) || !(value > 0.0)) {
    return rng_auto_seed32();
  }
  const double mapped = rng_seed_from_double(value, 0xffffffffu);
  if (!(mapped >= 1.0 && mapped < kTwo64)) {
    return rng_auto_seed32();
  }
  // Goes through 64 bits because mapped may exceed 32, where a direct conversion would be
  // undefined; the low 32 bits are kept.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(mapped));
}

std::uint64_t rng_seed64_of(std::uint64_t value) {
  return value == 0 ? rng_auto_seed64() : value;
}

std::uint64_t rng_seed64_of_double(double value) {
  if (is_missing(value) || !(value > 0.0)) {
    return rng_auto_seed64();
  }
  const double mapped = rng_seed_from_double(value, ~std::uint64_t{0});
  if (!(mapped >= 1.0 && mapped < kTwo64)) {
    return rng_auto_seed64();
  }
  return static_cast<std::uint64_t>(mapped);
}

}  // namespace gx
