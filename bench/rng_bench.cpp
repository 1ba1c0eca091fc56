// Random streams: a stream's uniform against an inlined std::mt19937 with the
// same conversion (target: at most 2x), and the normal draw against
// std::normal_distribution on std::mt19937 (target: at most 1.5x).
#include <benchmark/benchmark.h>

#include <random>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "rng/stream.h"

namespace {

struct Opened {
  gx::RngStream stream{};
  // Sets the host's kernel before opening the stream, and seeds with the same number as the
  // std::mt19937 benchmarks.
  Opened() {
    gx::set_kernel(host::services());
    stream.seed_value = 12345;
    gx::rng_stream_open(&stream);
  }
};

void BM_StreamUniform(benchmark::State& state) {
  Opened o;
  double sum = 0;
  for (auto _ : state) {
    sum += o.stream.uniform(o.stream.state);
  }
  // The sum makes each draw count towards a used result, so the loop cannot be dropped; its one
  // addition per draw is timed too.
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_StreamUniform);

void BM_StdMt19937Uniform(benchmark::State& state) {
  std::mt19937 mt(12345);
  double sum = 0;
  for (auto _ : state) {
    // Maps a 32-bit word to [0, 1): 0 gives 0.0 and 2^31 gives 0.5.
    sum += mt() * 0x1p-32;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_StdMt19937Uniform);

void BM_StreamNormal(benchmark::State& state) {
  Opened o;
  double sum = 0;
  for (auto _ : state) {
    sum += o.stream.slots.normal(&o.stream);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_StreamNormal);

void BM_StdNormalDistribution(benchmark::State& state) {
  std::mt19937 mt(12345);
  // Lives outside the loop because the distribution may keep a spare value between calls.
  std::normal_distribution<double> normal;
  double sum = 0;
  for (auto _ : state) {
    sum += normal(mt);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_StdNormalDistribution);

void BM_StreamUniformFill(benchmark::State& state) {
  Opened o;
  double out[1024];
  o.stream.out_values = out;
  o.stream.out_count = 1024;
  for (auto _ : state) {
    // Each call fills the same 1024 doubles again, as the destination and count are set once
    // before the loop.
    o.stream.slots.uniform_fill(&o.stream);
    benchmark::DoNotOptimize(out);
  }
  // Counts single draws, so the reported rate is per uniform and not per fill.
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_StreamUniformFill);

}  // namespace
