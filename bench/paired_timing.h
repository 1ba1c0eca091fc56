// Times a routine against its limit on a shared, busy machine: the two run
// in alternating batches (kernel, limit, kernel, limit, ...) and the fastest
// batch of each is kept, so a burst of load on the machine hits both or
// neither. The counters give both times per call and their ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace gx::bench {

// Times `kernel` and `limit` in alternating batches of `batch` calls each and
// reports the fastest batch of each per call, with their ratios. `settle`
// runs, untimed, before each batch: what one batch left to finish (files on
// their way to the disk) is then not charged to the other.
template <typename Kernel, typename Limit, typename Settle>
void paired(benchmark::State& state, std::int32_t batch, Kernel kernel, Limit limit, Settle settle) {
  using Clock = std::chrono::steady_clock;
  double best_kernel = std::numeric_limits<double>::infinity();
  double best_limit = best_kernel;
  for (auto _ : state) {
    settle();
    const auto t0 = Clock::now();
    for (std::int32_t i = 0; i < batch; ++i) kernel();
    const auto t1 = Clock::now();
    settle();
    const auto t2 = Clock::now();
    for (std::int32_t i = 0; i < batch; ++i) limit();
    const auto t3 = Clock::now();
    best_kernel = std::min(best_kernel, std::chrono::duration<double, std::nano>(t1 - t0).count());
    best_limit = std::min(best_limit, std::chrono::duration<double, std::nano>(t3 - t2).count());
  }
  state.counters["kernel_ns"] = best_kernel / batch;
  state.counters["limit_ns"] = best_limit / batch;
  state.counters["time_ratio"] = best_kernel / best_limit;
  state.counters["rate_ratio"] = best_limit / best_kernel;
}

template <typename Kernel, typename Limit>
void paired(benchmark::State& state, std::int32_t batch, Kernel kernel, Limit limit) {
  paired(state, batch, kernel, limit, [] {});
}

}  // namespace gx::bench
