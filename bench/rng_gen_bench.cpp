// The generator modules behind a stream against their published steps
// written inline (target: within 1.3x). Slot_Next64 and Slot_Uniform draw
// through the method table's next64 and the stream's copy of the default
// uniform; Inline_Next64 and Inline_Uniform run the same step and conversion
// in the loop itself. In both the state lives in memory (as the authors'
// global state does) and every output goes through DoNotOptimize, so the
// pairs differ only by the slot's indirect call; both convert a word with
// the frame's scaled64. RDRAND's next64 is set against a plain retry loop
// of the instruction. MT64 is set against the C++ library's
// std::mt19937_64, and the Threefry modules against the same block
// function with the same buffering.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bench/paired_timing.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "rng/gen/frame.h"
#include "rng/gen/threefry.h"
#include "rng/hash.h"
#include "rng/stream.h"

namespace {

struct Opened {
  gx::RngStream stream{};
  explicit Opened(const char* name) {
    gx::set_kernel(host::services());
    stream.seed_value = 12345;
    stream.key = 5;  // the subtract-with-key modules step by it
    stream.requested_name = name;
    gx::rng_stream_open(&stream);
  }
  // The stream runs the module asked for; the benchmark is skipped if not.
  bool installed(benchmark::State& state, const char* name) const {
    if (std::string_view(stream.method_table->name) == name) return true;
    state.SkipWithError("method not installed");
    return false;
  }
};

void Slot_Next64(benchmark::State& state, const char* name) {
  Opened o(name);
  if (!o.installed(state, name)) return;
  const gx::RngMethodTable* t = o.stream.method_table;
  void* s = o.stream.state;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->next64(s));
  }
}

void Slot_Uniform(benchmark::State& state, const char* name) {
  Opened o(name);
  if (!o.installed(state, name)) return;
  gx::RngStream* s = &o.stream;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->uniform(s->state));
  }
}

// ---- the published steps, inline ----

constexpr double kTwoM32 = 0x1p-32;


struct Xorshift64Star {
  std::uint64_t x = 12345;
  std::uint64_t next() {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 2685821657736338717ull;
  }
};

struct Xorshift128Plus {
  std::uint64_t s[2] = {12345, gx::fmix64(12346)};
  std::uint64_t next() {
    std::uint64_t s1 = s[0];
    const std::uint64_t s0 = s[1];
    s[0] = s0;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // as the module: two 8-byte stores
    s1 ^= s1 << 23;
    return (s[1] = (s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26))) + s0;
  }
};

template <int Words, int A, int B, int C, std::uint64_t M>
struct XorshiftStar {
  std::uint64_t s[Words];
  int p = 0;
  XorshiftStar() {
    for (int i = 0; i < Words; ++i) s[i] = i == 0 ? 12345 : gx::fmix64(12345 + static_cast<std::uint64_t>(i));
  }
  std::uint64_t next() {
    std::uint64_t s0 = s[p];
    std::uint64_t s1 = s[p = (p + 1) & (Words - 1)];
    s1 ^= s1 << A;
    s1 ^= s1 >> B;
    s0 ^= s0 >> C;
    return (s[p] = s0 ^ s1) * M;
  }
};
using Xorshift1024Star = XorshiftStar<16, 31, 11, 30, 1181783497276652981ull>;
using Xorshift4096Star = XorshiftStar<64, 25, 3, 49, 8372773778140471301ull>;

struct Xorgens {
  std::uint64_t x[64];
  std::uint64_t w = 0;
  int i = 63;
  Xorgens() {
    for (int k = 0; k < 64; ++k) x[k] = gx::fmix64(static_cast<std::uint64_t>(k) + 1);
  }
  std::uint64_t next() {
    std::uint64_t t = x[i = (i + 1) & 63];
    std::uint64_t v = x[(i + 11) & 63];
    t ^= t << 33;
    t ^= t >> 26;
    v ^= v << 27;
    v ^= v >> 29;
    x[i] = (v ^= t);
    w += 0x61C8864680B583EBull;
    return v + (w ^ (w >> 27));
  }
};

struct Subtract32 {
  std::uint32_t x = 12345;
  std::uint32_t k = 5u << 21;
  std::uint32_t step() { return x -= k; }
  std::uint64_t next() {
    const std::uint64_t first = step();
    return (first << 32) | step();
  }
  double uniform() {
    for (int i = 0; i < 99; ++i) {
      const std::uint32_t v = step();
      if (v != 0) return v * kTwoM32;
    }
    return 0.0;
  }
};

struct Subtract64 {
  std::uint64_t x = 12345;
  std::uint64_t k = std::uint64_t{5} << 43;
  std::uint64_t next() { return x -= k; }
};

struct Lehmer31 {
  std::uint32_t x = 12345;
  std::uint32_t step() {
    const std::uint64_t p = static_cast<std::uint64_t>(x) * 397204094u;
    std::uint64_t r = (p & 0x7fffffffu) + (p >> 31);
    if (r >= 0x7fffffffu) r -= 0x7fffffffu;
    return x = static_cast<std::uint32_t>(r);
  }
  std::uint64_t next() {
    const std::uint64_t first = step();
    return (first << 32) | step();
  }
  double uniform() {
    step();
    for (int i = 1; x == 0 && i < 99; ++i) step();
    return x / 2147483647.0;
  }
};

struct Murmur {
  std::uint64_t x = 12345;
  std::uint64_t next() { return x = gx::fmix64(x); }
};

// pcg32i and pcg64i: the step, then the output function of the new state.
struct Pcg32i {
  std::uint32_t s = 12346 + 2 * (5u << 21);
  std::uint32_t c = 2 * (5u << 21) + 1;
  std::uint32_t step() {
    s = s * 747796405u + c;
    const std::uint32_t t = ((s >> ((s >> 28) + 4)) ^ s) * 277803737u;
    return t ^ (t >> 22);
  }
  std::uint64_t next() {
    const std::uint64_t first = step();
    return (first << 32) | step();
  }
  double uniform() {
    for (int i = 0; i < 99; ++i) {
      const std::uint32_t v = step();
      if (v != 0) return v * kTwoM32;
    }
    return 0.0;
  }
};

struct Pcg64i {
  std::uint64_t s = 12346 + 2 * (std::uint64_t{5} << 43);
  std::uint64_t c = 2 * (std::uint64_t{5} << 43) + 1;
  std::uint64_t next() {
    s = s * 6364136223846793005ull + c;
    const std::uint64_t t = ((s >> ((s >> 59) + 5)) ^ s) * 12605985483714917081ull;
    return t ^ (t >> 43);
  }
};

// The C++ library's MT19937-64.
struct StdMt64 {
  std::mt19937_64 g{12345};
  std::uint64_t next() { return g(); }
};

// The same block function with the same buffering: one block per N draws.
template <class Word, int N>
struct FryInline {
  Word counter[N] = {1};
  Word key[N] = {};
  Word buffer[N] = {};
  int index = 0;
  FryInline() {
    for (int i = 0; i < N; ++i) key[i] = static_cast<Word>(gx::fmix64(12345u + static_cast<unsigned>(i)));
  }
  Word step() {
    if (index == 0) {
      const auto b = gx::threefry_block<Word, N>(counter, key);
      for (int i = 0; i < N; ++i) buffer[i] = b[static_cast<std::size_t>(i)];
    }
    const Word r = buffer[index];
    if (++index == N) {
      index = 0;
      for (int i = 0; i < N && ++counter[i] == 0; ++i) {
      }
    }
    return r;
  }
  std::uint64_t next() {
    if constexpr (sizeof(Word) == 8) {
      return step();
    } else {
      const std::uint64_t first = step();
      return (first << 32) | step();
    }
  }
  double uniform()
    requires(sizeof(Word) == 4)
  {
    for (int i = 0; i < 99; ++i) {
      const Word v = step();
      if (v != 0) return v * kTwoM32;
    }
    return 0.0;
  }
};
using Fry2x64Inline = FryInline<std::uint64_t, 2>;
using Fry2x32Inline = FryInline<std::uint32_t, 2>;
using Fry4x64Inline = FryInline<std::uint64_t, 4>;

// The 64-bit modules' default uniform: the open conversion with its bound.
template <class G>
double uniform64(G* g) {
  for (int i = 0; i < 99; ++i) {
    const std::uint64_t u = g->next();
    if (u - 1 < gx::kRoundsToTwo64 - 1) return gx::scaled64(u);  // neither 0 nor, rounded, 1
  }
  return 0.0;
}

// The generator's own uniform where it has one, else the 64-bit default.
template <class G>
double inline_uniform(G* g) {
  if constexpr (requires { g->uniform(); }) {
    return g->uniform();
  } else {
    return uniform64(g);
  }
}

template <class G>
void Inline_Next64(benchmark::State& state) {
  G g;
  G* p = &g;
  benchmark::DoNotOptimize(p);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->next());
  }
}

template <class G>
void Inline_Uniform(benchmark::State& state) {
  G g;
  G* p = &g;
  benchmark::DoNotOptimize(p);
  for (auto _ : state) {
    benchmark::DoNotOptimize(inline_uniform(p));
  }
}

// The slot and the inline step in alternating batches, the fastest batch
// of each kept (bench/paired_timing.h): the ratio holds on a busy machine.
constexpr std::int32_t kPairedBatch = 4096;

template <class G, class Name>
void Paired_Next64(benchmark::State& state) {
  const char* name = Name::value;
  Opened o(name);
  if (!o.installed(state, name)) return;
  const gx::RngMethodTable* t = o.stream.method_table;
  void* s = o.stream.state;
  G g;
  G* p = &g;
  benchmark::DoNotOptimize(p);
  gx::bench::paired(
      state, kPairedBatch, [&] { benchmark::DoNotOptimize(t->next64(s)); },
      [&] { benchmark::DoNotOptimize(p->next()); });
}

template <class G, class Name>
void Paired_Uniform(benchmark::State& state) {
  const char* name = Name::value;
  Opened o(name);
  if (!o.installed(state, name)) return;
  gx::RngStream* s = &o.stream;
  G g;
  G* p = &g;
  benchmark::DoNotOptimize(p);
  gx::bench::paired(
      state, kPairedBatch, [&] { benchmark::DoNotOptimize(s->uniform(s->state)); },
      [&] { benchmark::DoNotOptimize(inline_uniform(p)); });
}

#define GEN_PAIR(NAME, TYPE)                                                  \
  BENCHMARK_CAPTURE(Slot_Next64, NAME, #NAME);                                \
  BENCHMARK_TEMPLATE(Inline_Next64, TYPE)->Name("Inline_Next64/" #NAME);      \
  BENCHMARK_CAPTURE(Slot_Uniform, NAME, #NAME);                               \
  BENCHMARK_TEMPLATE(Inline_Uniform, TYPE)->Name("Inline_Uniform/" #NAME);    \
  struct NAME##_Name {                                                        \
    static constexpr const char* value = #NAME;                               \
  };                                                                          \
  BENCHMARK_TEMPLATE2(Paired_Next64, TYPE, NAME##_Name)->Name("Paired_Next64/" #NAME); \
  BENCHMARK_TEMPLATE2(Paired_Uniform, TYPE, NAME##_Name)->Name("Paired_Uniform/" #NAME)

GEN_PAIR(XOR64, Xorshift64Star);
GEN_PAIR(XOR128, Xorshift128Plus);
GEN_PAIR(XOR1024, Xorshift1024Star);
GEN_PAIR(XOR4096, Xorshift4096Star);
GEN_PAIR(XORGENS, Xorgens);
GEN_PAIR(SUBKEY32, Subtract32);
GEN_PAIR(SUBKEY64, Subtract64);
GEN_PAIR(RANUNI, Lehmer31);
GEN_PAIR(MH3, Murmur);
GEN_PAIR(PCG32I, Pcg32i);
GEN_PAIR(PCG64I, Pcg64i);
GEN_PAIR(MT64, StdMt64);
GEN_PAIR(FRY2X64, Fry2x64Inline);
GEN_PAIR(FRY2X32, Fry2x32Inline);
GEN_PAIR(FRY4X64, Fry4x64Inline);

// What the call itself costs, apart from the module: the published step
// behind a plain function pointer (`Call`) against the same step inline,
// and the slot against that plain call. A call whose callee reads back the
// state the previous call stored runs, on some processors, at one of two
// speeds that change from run to run; the plain call shows the same two
// speeds as the slot, and the slot against the plain call what the module
// adds to the call.
template <class G>
[[gnu::noinline]] std::uint64_t called_next(void* g) {
  return static_cast<G*>(g)->next();
}

template <class G>
[[gnu::noinline]] double called_uniform(void* g) {
  return inline_uniform(static_cast<G*>(g));
}

template <class G, class Name>
void Paired_SlotAgainstCall(benchmark::State& state) {
  const char* name = Name::value;
  Opened o(name);
  if (!o.installed(state, name)) return;
  gx::RngStream* s = &o.stream;
  const gx::RngMethodTable* t = o.stream.method_table;
  G g;
  void* p = &g;
  auto next = &called_next<G>;
  auto uniform = &called_uniform<G>;
  benchmark::DoNotOptimize(next);
  benchmark::DoNotOptimize(uniform);
  if (state.range(0) == 0) {
    gx::bench::paired(
        state, kPairedBatch, [&] { benchmark::DoNotOptimize(t->next64(s->state)); },
        [&] { benchmark::DoNotOptimize(next(p)); });
  } else {
    gx::bench::paired(
        state, kPairedBatch, [&] { benchmark::DoNotOptimize(s->uniform(s->state)); },
        [&] { benchmark::DoNotOptimize(uniform(p)); });
  }
}

template <class G>
void Paired_CallAgainstInline(benchmark::State& state) {
  G g;
  G* p = &g;
  benchmark::DoNotOptimize(p);
  auto next = &called_next<G>;
  auto uniform = &called_uniform<G>;
  benchmark::DoNotOptimize(next);
  benchmark::DoNotOptimize(uniform);
  if (state.range(0) == 0) {
    gx::bench::paired(
        state, kPairedBatch, [&] { benchmark::DoNotOptimize(next(p)); },
        [&] { benchmark::DoNotOptimize(p->next()); });
  } else {
    gx::bench::paired(
        state, kPairedBatch, [&] { benchmark::DoNotOptimize(uniform(p)); },
        [&] { benchmark::DoNotOptimize(inline_uniform(p)); });
  }
}

// Arg 0: next64; arg 1: the default uniform.
BENCHMARK_TEMPLATE2(Paired_SlotAgainstCall, Pcg64i, PCG64I_Name)
    ->Name("Paired_SlotAgainstCall/PCG64I")
    ->Arg(0)
    ->Arg(1);
BENCHMARK_TEMPLATE(Paired_CallAgainstInline, Pcg64i)
    ->Name("Paired_CallAgainstInline/PCG64I")
    ->Arg(0)
    ->Arg(1);

// ---- the hardware instruction ----

#if defined(__x86_64__)
__attribute__((target("rdrnd"))) std::uint64_t retry_rdrand64() {
  unsigned long long v = 0;
  while (_rdrand64_step(&v) == 0) {
  }
  return v;
}
#endif

bool has_rdrand() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("rdrnd") != 0;
#else
  return false;
#endif
}

void Inline_Next64_RDRAND(benchmark::State& state) {
  if (!has_rdrand()) {
    state.SkipWithError("no hardware random instruction");
    return;
  }
#if defined(__x86_64__)
  for (auto _ : state) {
    benchmark::DoNotOptimize(retry_rdrand64());
  }
#endif
}
BENCHMARK_CAPTURE(Slot_Next64, RDRAND, "RDRAND");
BENCHMARK(Inline_Next64_RDRAND)->Name("Inline_Next64/RDRAND");

}  // namespace
