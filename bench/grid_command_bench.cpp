// A model-exists round trip from a grid client to a one-process grid over a
// socket pair (the proxy, the root's node loop with its broadcasts and
// agreements, the handler and the answer) against the same bytes exchanged
// bare on another socket pair (4 + 4 bytes out, 8 back): time_ratio, target
// at most 2.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/bare_socket.h"
#include "bench/paired_timing.h"
#include "data/status_ids.h"
#include "engine/grid_commands.h"
#include "host/client_link.h"
#include "tests/grid/one_process_grid.h"

namespace {

using gx::bench::bare_read;
using gx::bench::bare_write;

// The far side of the bare pair: reads the code and the id, answers 8 bytes,
// until the pair closes.
void echo(int fd) {
  for (;;) {
    std::int32_t code = 0, id = 0;
    if (!bare_read(fd, &code, 4) || !bare_read(fd, &id, 4)) return;
    const std::int64_t status = gx_status_wide(gx::ST_MODEL_NOT_FOUND);
    bare_write(fd, &status, 8);
  }
}

void BM_ModelExistsRoundTrip(benchmark::State& state) {
  grid_test::OneProcessGrid grid;
  grid.start();
  EngineMethods* client = grid.create_client(nullptr);
  if (client == nullptr) {
    state.SkipWithError("no client instance");
    return;
  }
  auto bare = host::socket_link_pair();
  std::thread far(echo, bare.second->fd());
  const int near = bare.first->fd();
  gx::bench::paired(
      state, 2000,
      [&] {
        if (gx::client_model_exists(client, 1) != gx::ST_MODEL_NOT_FOUND) std::abort();
      },
      [&] {
        const std::int32_t out[2] = {7, 1};
        bare_write(near, out, sizeof out);
        std::int64_t status = 0;
        if (!bare_read(near, &status, 8)) std::abort();
        benchmark::DoNotOptimize(status);
      });
  bare.first->shut_down(bare.first.get());
  far.join();
  client->destroy_engine_instance(&client);
  grid.stop();
}
BENCHMARK(BM_ModelExistsRoundTrip)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
