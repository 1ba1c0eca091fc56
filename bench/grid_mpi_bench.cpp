// The message-passing service over MPI against direct MPI calls, under
// mpirun with three ranks:
//   mpirun --oversubscribe -np 3 build/release/bench/grid_mpi_bench
// - allreduce MIN of one int64 through GridComm: time_ratio, target at
//   most 1.05;
// - bcast of 1 MiB from the root through GridComm: time_ratio, target at
//   most 1.05.
// Every rank runs the same fixed number of batches (an adaptive count would
// differ between ranks and the collectives would wait for ever); each
// batch starts at a barrier, the two ways alternate, and the fastest batch
// of each counts. Only the root reports.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "host/mpi/grid_mpi.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Grid, typename Direct>
void paired(benchmark::State& state, int batch, Grid through_grid, Direct direct) {
  double best_grid = std::numeric_limits<double>::infinity();
  double best_direct = best_grid;
  int first = 0;
  for (auto _ : state) {
    // Which way goes first alternates too, so that neither gains from its
    // place after the barrier.
    for (int step = 0; step < 2; ++step) {
      const int way = (first + step) % 2;
      MPI_Barrier(MPI_COMM_WORLD);
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) way == 0 ? through_grid() : direct();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      double& best = way == 0 ? best_grid : best_direct;
      best = std::min(best, ns);
    }
    first = 1 - first;
  }
  state.counters["grid_ns"] = best_grid / batch;
  state.counters["mpi_ns"] = best_direct / batch;
  state.counters["time_ratio"] = best_grid / best_direct;
}

void BM_AllreduceInt64(benchmark::State& state) {
  GridComm* g = host::mpi_grid();
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  std::int64_t value = rank;
  paired(
      state, 100,
      [&] { g->allreduce(g->in_place, &value, 1, g->type_int64, g->op_min, g->comm_world); },
      [&] { MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT64_T, MPI_MIN, MPI_COMM_WORLD); });
}
BENCHMARK(BM_AllreduceInt64)->Iterations(1000)->Unit(benchmark::kMillisecond);

void BM_Bcast1MiB(benchmark::State& state) {
  GridComm* g = host::mpi_grid();
  std::vector<unsigned char> buffer(1u << 20, 0x5a);
  const int count = static_cast<int>(buffer.size());
  paired(
      state, 2,
      [&] { g->bcast(buffer.data(), count, g->type_byte, g->root_rank, g->comm_world); },
      [&] { MPI_Bcast(buffer.data(), count, MPI_BYTE, g->root_rank, MPI_COMM_WORLD); });
}
BENCHMARK(BM_Bcast1MiB)->Iterations(1000)->Unit(benchmark::kMillisecond);

// The other ranks run the same benchmarks and keep quiet.
class QuietReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  benchmark::Initialize(&argc, argv);
  if (rank == size - 1) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    QuietReporter quiet;
    benchmark::RunSpecifiedBenchmarks(&quiet);
  }
  benchmark::Shutdown();
  MPI_Finalize();
  return 0;
}
