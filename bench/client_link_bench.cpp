// The client link against bare write and read on the same socket pair:
// - an 8-byte round trip through ClientConnection.send and
//   GridComm.recv_from_client: time_ratio, target at most 1.2;
// - 64 MiB one way: time_ratio, target at most 1.1.
// The two ways are timed in alternating batches and the fastest batch of
// each is kept, so that the ratio holds on a shared, busy machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "bench/bare_socket.h"
#include "host/client_link.h"
#include "host/host.h"
#include "platform/versioned_records.h"

namespace {

using Clock = std::chrono::steady_clock;

using gx::bench::bare_write;

// A read that must bring every byte.
void bare_read(int fd, void* data, std::size_t n) {
  if (!gx::bench::bare_read(fd, data, n)) std::abort();
}

// How the far side of the pair serves a message: through the link or bare.
enum class Way : std::uint64_t { Link = 1, Bare = 2, Stop = 3 };

void serve_one(host::SocketLink* far, GridComm* grid, Way way, std::vector<unsigned char>& buffer,
               std::size_t answer) {
  const std::size_t bytes = buffer.size();
  if (way == Way::Link) {
    if (grid->recv_from_client(far, buffer.data(), static_cast<std::int64_t>(bytes),
                               bytes == 8 ? gx::kWireInt64 : nullptr) != GX_OK ||
        far->send(far, buffer.data(), static_cast<std::int64_t>(answer)) != GX_OK) {
      std::abort();
    }
  } else {
    bare_read(far->fd(), buffer.data(), bytes);
    bare_write(far->fd(), buffer.data(), answer);
  }
}

// The far side of the pair: each batch is announced by a header (the way,
// the byte count, the number of messages), read bare before the batch is
// timed; then every message is read the announced way and answered with
// its first 8 bytes (a round trip) or one byte (a long transfer), sent the
// same way.
void serve(host::SocketLink* far) {
  GridComm* grid = host::local_grid();
  std::vector<unsigned char> buffer;
  for (;;) {
    std::uint64_t header[3];
    bare_read(far->fd(), header, sizeof header);
    const auto way = static_cast<Way>(header[0]);
    if (way == Way::Stop) return;
    const std::size_t bytes = header[1];
    const std::size_t answer = bytes == 8 ? 8 : 1;
    buffer.resize(bytes);
    for (std::uint64_t m = 0; m < header[2]; ++m) {
      serve_one(far, grid, way, buffer, answer);
    }
  }
}

class Pair {
 public:
  Pair() {
    auto p = host::socket_link_pair();
    near_ = std::move(p.first);
    far_ = std::move(p.second);
    server_ = std::thread(serve, far_.get());
  }
  ~Pair() {
    const std::uint64_t stop[3] = {static_cast<std::uint64_t>(Way::Stop), 0, 0};
    bare_write(near_->fd(), stop, sizeof stop);
    server_.join();
  }
  // Announces a batch of messages of one size, served one way.
  void announce(Way way, std::size_t bytes, int count) {
    const std::uint64_t header[3] = {static_cast<std::uint64_t>(way), bytes,
                                     static_cast<std::uint64_t>(count)};
    bare_write(near_->fd(), header, sizeof header);
  }
  host::SocketLink* near() { return near_.get(); }

 private:
  std::unique_ptr<host::SocketLink> near_, far_;
  std::thread server_;
};

// One message and its answer, the way given.
void exchange(Pair& pair, Way way, const std::vector<unsigned char>& message,
              std::vector<unsigned char>& answer) {
  host::SocketLink* near = pair.near();
  const std::size_t back = message.size() == 8 ? 8 : 1;
  if (way == Way::Link) {
    GridComm* grid = host::local_grid();
    if (near->send(near, message.data(), static_cast<std::int64_t>(message.size())) != GX_OK ||
        grid->recv_from_client(near, answer.data(), static_cast<std::int64_t>(back), nullptr) !=
            GX_OK) {
      std::abort();
    }
  } else {
    bare_write(near->fd(), message.data(), message.size());
    bare_read(near->fd(), answer.data(), back);
  }
}

void paired(benchmark::State& state, std::size_t bytes, int batch) {
  Pair pair;
  const std::vector<unsigned char> message(bytes, 0x5a);
  std::vector<unsigned char> answer(8);
  double best_link = std::numeric_limits<double>::infinity();
  double best_bare = best_link;
  for (auto _ : state) {
    for (const Way way : {Way::Link, Way::Bare}) {
      pair.announce(way, bytes, batch);
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) exchange(pair, way, message, answer);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      double& best = way == Way::Link ? best_link : best_bare;
      best = std::min(best, ns);
    }
  }
  state.counters["link_ns"] = best_link / batch;
  state.counters["bare_ns"] = best_bare / batch;
  state.counters["time_ratio"] = best_link / best_bare;
}

void BM_RoundTrip8(benchmark::State& state) { paired(state, 8, 2000); }
BENCHMARK(BM_RoundTrip8)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_OneWay64MiB(benchmark::State& state) { paired(state, 64u << 20, 1); }
BENCHMARK(BM_OneWay64MiB)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
