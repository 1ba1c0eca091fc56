// A result table of 100,000 rows and 10 number columns written on a
// one-process grid's root through the remote sink and replayed into the
// client's table writer over a socket pair, against the protocol's floor on
// another socket pair: per row the same bytes in two bare round trips (the
// row size out and 8 bytes back, the 80 bytes of cells out and 8 bytes
// back). time_ratio, target at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/bare_socket.h"
#include "bench/paired_timing.h"
#include "engine/grid_commands.h"
#include "host/client_link.h"
#include "platform/variable_node.h"
#include "tests/grid/one_process_grid.h"

namespace {

using gx::bench::bare_read;
using gx::bench::bare_write;

constexpr std::int32_t kRows = 100000;
constexpr std::int32_t kColumns = 10;
constexpr std::int32_t kRowSize = 8 * kColumns;

struct NumberTable {
  NumberTable() {
    for (std::int32_t k = 0; k < kColumns; ++k) {
      gx::VariableNode& c = nodes[k];
      c.data_type = gx::COLUMN_TYPE_DOUBLE;
      c.type = gx::ROLE_RESULT_COLUMN;
      c.index = k;
      names[k] = u"C" + std::u16string(1, static_cast<char16_t>(u'0' + k));
      c.name = names[k].data();
      c.name_length = 2;
      c.width = 8;
      c.row_offset = 8 * k;
      offsets[k] = 8 * k;
      list[k] = &nodes[k];
    }
  }
  std::u16string names[kColumns];
  gx::VariableNode nodes[kColumns]{};
  const gx::VariableNode* list[kColumns];
  std::int32_t offsets[kColumns];
};

const NumberTable& table() {
  static const NumberTable t;
  return t;
}

// The root's table operation: every row straight into the sink.
GxStatus write_numbers(EngineMethods*, std::int32_t, std::int32_t table_id,
                       const ResultSink* sink, const std::int32_t*, ResultTableInfo*) {
  const NumberTable& t = table();
  GxStatus s = sink->define(kColumns, t.list, nullptr, table_id, sink->define_context, nullptr, 0);
  double row[kColumns];
  for (std::int32_t i = 0; s == GX_OK && i < kRows; ++i) {
    for (std::int32_t k = 0; k < kColumns; ++k) row[k] = i + 0.125 * k;
    s = sink->write(row, t.offsets, kRowSize, 1, table_id, sink->write_context);
  }
  const GxStatus closed = sink->close(table_id, sink->close_context);
  return s != GX_OK ? s : closed;
}

// The client's writer: adds up what it gets.
struct Counting {
  double sum = 0;
  std::int64_t rows = 0;
};
GxStatus count_define(std::int32_t, const gx::VariableNode* const*, const std::int32_t*,
                      std::int32_t, void*, const KvpPair*, std::int32_t) {
  return 0;
}
GxStatus count_write(const void* row, const std::int32_t*, std::int32_t, std::int32_t,
                     std::int32_t, void* context) {
  auto* c = static_cast<Counting*>(context);
  double last = 0;
  std::memcpy(&last, static_cast<const std::uint8_t*>(row) + kRowSize - 8, 8);
  c->sum += last;
  ++c->rows;
  return 0;
}
GxStatus count_close(std::int32_t, void*) { return 0; }

// The root's side of the floor: for every table asked, every row in two
// round trips.
void bare_root(int fd) {
  std::int32_t ask = 0;
  double row[kColumns];
  while (bare_read(fd, &ask, 4)) {
    for (std::int32_t i = 0; i < kRows; ++i) {
      for (std::int32_t k = 0; k < kColumns; ++k) row[k] = i + 0.125 * k;
      const std::int32_t size = kRowSize;
      std::int64_t answer = 0;
      bare_write(fd, &size, 4);
      if (!bare_read(fd, &answer, 8)) return;
      bare_write(fd, row, kRowSize);
      if (!bare_read(fd, &answer, 8)) return;
    }
  }
}

void bare_client(int fd, Counting* counting) {
  const std::int32_t ask = 9;
  bare_write(fd, &ask, 4);
  double row[kColumns];
  const std::int64_t zero = 0;
  for (std::int32_t i = 0; i < kRows; ++i) {
    std::int32_t size = 0;
    if (!bare_read(fd, &size, 4)) std::abort();
    bare_write(fd, &zero, 8);
    if (!bare_read(fd, row, kRowSize)) std::abort();
    counting->sum += row[kColumns - 1];
    ++counting->rows;
    bare_write(fd, &zero, 8);
  }
}

void BM_RemoteTableReplay(benchmark::State& state) {
  grid_test::OneProcessGrid grid;
  grid.set_stubs({{12, reinterpret_cast<void*>(write_numbers)}});
  grid.start();
  EngineMethods* client = grid.create_client(nullptr);
  if (client == nullptr) {
    state.SkipWithError("no client instance");
    return;
  }
  auto bare = host::socket_link_pair();
  std::thread far(bare_root, bare.second->fd());
  const int near = bare.first->fd();
  Counting remote, floor;
  const ResultSink writer{count_define, &remote, count_write, &remote, count_close, &remote};
  gx::bench::paired(
      state, 1,
      [&] {
        if (gx::client_output_result_table(client, 1, 13, &writer, nullptr, nullptr) != GX_OK) {
          std::abort();
        }
      },
      [&] { bare_client(near, &floor); });
  if (remote.rows != floor.rows || remote.sum != floor.sum) std::abort();
  state.counters["rows"] = static_cast<double>(kRows);
  bare.first->shut_down(bare.first.get());
  far.join();
  client->destroy_engine_instance(&client);
  grid.stop();
}
BENCHMARK(BM_RemoteTableReplay)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
