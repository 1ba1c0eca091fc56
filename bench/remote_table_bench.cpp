// A result table of 100,000 rows and 10 number columns written on a
// one-process grid's root through the remote sink and replayed into the
// client's table writer over a socket pair, against the floor of the same
// cells on another socket pair: the rows made in the same pieces as a batch
// holds, streamed with plain writes and read with plain reads, and one
// 8-byte answer at the end. time_ratio, target at most 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bare_socket.h"
#include "bench/paired_timing.h"
#include "engine/grid_commands.h"
#include "frame/grid_limits.h"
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
GxStatus count_write(const void* rows, const std::int32_t*, std::int32_t row_size,
                     std::int32_t row_count, std::int32_t, void* context) {
  auto* c = static_cast<Counting*>(context);
  for (std::int32_t i = 0; i < row_count; ++i) {
    double last = 0;
    std::memcpy(&last, static_cast<const std::uint8_t*>(rows) + std::int64_t{i} * row_size +
                           kRowSize - 8,
                8);
    c->sum += last;
  }
  c->rows += row_count;
  return 0;
}
GxStatus count_close(std::int32_t, void*) { return 0; }

// Rows of a piece of the floor: as many as a batch of the link holds.
constexpr std::int32_t kPieceRows = static_cast<std::int32_t>(gx::kLinkBatchBytes / kRowSize);

// The root's side of the floor: for every table asked, the rows in pieces,
// then the client's one answer.
void bare_root(int fd) {
  std::int32_t ask = 0;
  std::vector<double> piece(static_cast<std::size_t>(kPieceRows) * kColumns);
  while (bare_read(fd, &ask, 4)) {
    for (std::int32_t first = 0; first < kRows; first += kPieceRows) {
      const std::int32_t n = std::min(kPieceRows, kRows - first);
      for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t k = 0; k < kColumns; ++k) {
          piece[static_cast<std::size_t>(i) * kColumns + k] = (first + i) + 0.125 * k;
        }
      }
      bare_write(fd, piece.data(), static_cast<std::size_t>(n) * kRowSize);
    }
    std::int64_t answer = 0;
    if (!bare_read(fd, &answer, 8)) return;
  }
}

void bare_client(int fd, Counting* counting) {
  const std::int32_t ask = 9;
  bare_write(fd, &ask, 4);
  std::vector<double> piece(static_cast<std::size_t>(kPieceRows) * kColumns);
  for (std::int32_t first = 0; first < kRows; first += kPieceRows) {
    const std::int32_t n = std::min(kPieceRows, kRows - first);
    if (!bare_read(fd, piece.data(), static_cast<std::size_t>(n) * kRowSize)) std::abort();
    for (std::int32_t i = 0; i < n; ++i) {
      counting->sum += piece[static_cast<std::size_t>(i) * kColumns + kColumns - 1];
    }
    counting->rows += n;
  }
  const std::int64_t zero = 0;
  bare_write(fd, &zero, 8);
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
