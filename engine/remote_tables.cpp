// Command 9: one result table of a model for a grid client. The root runs
// the result-table operation with a remote sink of its own in place of the
// caller's table writer; the sink ships the definition, the rows and the
// close to the client, which replays each step into the caller's writer and
// answers it. Clients at level 2 and above get the second form of the sink;
// older ones the first form, which re-lays every row around it.
//
// Rows go one of two ways. A client of this release (level 4 on both sides)
// takes them in batches: a header (row count, row size, the bytes of the
// cells that follow) and the cells of every row of the batch, column by
// column, so that each run of columns of one kind is read with its kind's
// description. The root does not wait for the answer to a batch before it
// sends the next one: it reads the answer to each batch after it has sent
// the next batch or the end marker (a header of zeros), so the client writes
// one batch while the root makes the next. A client whose answer was a
// failure reads the one header still due (and the cells of a batch) and
// stops. Older clients answer every row twice: its size, then its cells.
//
// Both sides keep in step by the link's rules (frame/grid_link.h), with
// these places settled:
//  - a table that never comes (the operation failed, or ended, before any
//    definition) is announced by a blob length of 0, after which the client
//    reads the final status; a final 0 gives the caller's writer the lone
//    close that a local call gives;
//  - once the client has ended its replay (a ready flag of 0, a nonzero
//    answer) the sink sends nothing more: no rows and no end marker;
//  - after a close the client answered 0 and with the information asked
//    for, the root always sends that exchange: the record, or its failure
//    as the envelope alone.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "data/dict_blob.h"
#include "data/dictionary.h"
#include "engine/grid_commands.h"
#include "engine/node_answer.h"
#include "engine/status_ids.h"
#include "frame/grid_limits.h"
#include "frame/grid_link.h"
#include "frame/grid_role.h"
#include "frame/util/pool_alloc.h"
#include "frame/versioned_record.h"
#include "tables/status_ids.h"

namespace gx {
namespace {

// 8-bit text cells travel as bytes.
constexpr TypeDescriptor kWireBytes[] = {{0, 0, 0, WIRE_BYTE}, {}};

// The client's first row buffer.
constexpr std::int64_t kFirstRowBuffer = 65536;

// An answer of -1 from an older client stands for its refusal.
constexpr GxStatus kRefusal = 0xffffffffu;

GxStatus refusal_or(GxStatus answer, GxStatus meaning) {
  return answer == kRefusal ? meaning : answer;
}

// A cell's span in a row: its width rounded up to a multiple of 8.
constexpr std::int64_t cell_span(std::int64_t width) { return (width + 7) / 8 * 8; }

// The bytes a cell takes on the wire: a number is 8 whatever its width.
std::int64_t cell_width(const VariableNode& column) {
  return column.data_type == COLUMN_TYPE_DOUBLE ? 8 : static_cast<std::int64_t>(column.width);
}

// The header of a batch of rows; all zeros is the end marker.
struct BatchHeader {
  std::int32_t rows;
  std::int32_t row_size;
  std::int64_t bytes;  // of the cells that follow: rows times a row's cells
};
static_assert(sizeof(BatchHeader) == 16 && offsetof(BatchHeader, bytes) == 8);
constexpr TypeDescriptor kBatchHeaderFields[] = {wire::kInt32, wire::kInt32, wire::kInt64};
constexpr auto kWireBatchHeader = wire::whole(kBatchHeaderFields);
static_assert(wire_record_bytes(kWireBatchHeader.data()) == sizeof(BatchHeader));

// Whether the rows go in batches between these two sides.
constexpr bool batched_level(std::int32_t level) { return level >= PROTOCOL_LEVEL_CURRENT; }

// What one row of a batch takes: the larger of its size and its cells.
constexpr std::int64_t row_extent(std::int64_t row_size, std::int64_t cell_bytes) {
  return std::max({row_size, cell_bytes, std::int64_t{1}});
}

// Rows of a batch: as many as its bytes hold, at least one.
constexpr std::int32_t batch_capacity(std::int64_t row_size, std::int64_t cell_bytes) {
  return static_cast<std::int32_t>(
      std::max<std::int64_t>(1, kLinkBatchBytes / row_extent(row_size, cell_bytes)));
}

// Whether a batch header keeps the limits both sides share, for rows whose
// cells take `cell_bytes` bytes and whose layout ends at `layout_end`.
bool batch_fits(const BatchHeader& h, std::int64_t cell_bytes, std::int64_t layout_end) {
  if (h.rows < 1 || h.row_size < 1 || h.row_size < layout_end || h.row_size > kLinkRowBytes) {
    return false;
  }
  const std::int64_t rows = h.rows;
  return (rows == 1 || rows * row_extent(h.row_size, cell_bytes) <= kLinkBatchBytes) &&
         h.bytes == rows * cell_bytes;
}

bool is_end_marker(const BatchHeader& h) { return h.rows == 0 && h.row_size == 0 && h.bytes == 0; }

// A column's cells in a batch of `rows` rows start at the cells of the
// columns before it: `before` bytes a row.
constexpr std::int64_t column_start(std::int64_t before, std::int64_t rows) { return before * rows; }

template <std::int64_t Width>
void copy_fixed(std::uint8_t* to, std::int64_t to_step, const std::uint8_t* from,
                std::int64_t from_step, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) std::memcpy(to + i * to_step, from + i * from_step, Width);
}

// Copies `count` cells of `width` bytes, each `from_step` bytes after the
// one before, to places `to_step` bytes apart: a column into a batch and
// back out.
void copy_cells(std::uint8_t* to, std::int64_t to_step, const std::uint8_t* from,
                std::int64_t from_step, std::int64_t count, std::int64_t width) {
  if (width == 8) {
    copy_fixed<8>(to, to_step, from, from_step, count);
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) {
    std::memcpy(to + i * to_step, from + i * from_step, static_cast<std::size_t>(width));
  }
}

// ============================== the root ==============================

// The second form's context.
struct RemoteSink {
  EngineInstance* instance = nullptr;
  std::int32_t client_level = 0;
  std::int32_t column_count = 0;
  std::int32_t* widths = nullptr;      // each column's cell bytes
  std::int64_t* before = nullptr;      // each column's cells: the bytes of the cells before it
  std::uint8_t* cells = nullptr;       // one row's cells, back to back; or a batch's
  std::int64_t cell_bytes = 0;         // a row's cells
  bool announced = false;  // a blob length went out
  bool defined = false;    // the client answered the definition 0
  bool ended = false;      // the client's replay is over
  bool closed = false;     // the client answered the close 0
  GxStatus failure = GX_OK;
  // The batched exchange: the rows in `cells` not yet sent, column by column
  // (a column's cells at column_start(before, capacity)).
  bool batched = false;
  std::int32_t batch_rows = 0;
  std::int32_t batch_capacity = 0;
  std::int32_t batch_row_size = 0;
  bool unanswered = false;  // a batch went out whose answer is still due

  MemoryPool* pool() const { return instance->pool; }
  void release() {
    pool_release(pool(), widths);
    pool_release(pool(), before);
    pool_release(pool(), cells);
    widths = nullptr;
    before = nullptr;
    cells = nullptr;
  }
  GxStatus end(GxStatus status) {
    ended = true;
    if (failure == GX_OK) failure = status;
    return status;
  }
};

RemoteSink* remote_of(void* context) { return static_cast<RemoteSink*>(context); }

// Keeps the cell widths of the columns before anything is sent: a table the
// client would refuse for its width is refused here. The room for a row's
// cells, or for a batch's, is made here too, so that no write runs out.
GxStatus keep_widths(RemoteSink* r, std::int32_t n, const VariableNode* const* columns) {
  r->release();
  if (n > 0 && columns == nullptr) return GX_NULL_ARGUMENT;
  if (n > 0 && ((r->widths = pool_array<std::int32_t>(r->pool(), n, 0)) == nullptr ||
                (r->before = pool_array<std::int64_t>(r->pool(), n, 0)) == nullptr)) {
    return GX_OUT_OF_MEMORY;
  }
  std::int64_t span = 0;
  std::int64_t bytes = 0;
  for (std::int32_t j = 0; j < n; ++j) {
    if (columns[j] == nullptr) return GX_NULL_ARGUMENT;
    const std::int64_t width = cell_width(*columns[j]);
    if (columns[j]->width > static_cast<std::uint64_t>(kLinkRowBytes) ||
        (span += cell_span(width)) > kLinkRowBytes) {
      return ST_TABLE_REFUSED;
    }
    r->widths[j] = static_cast<std::int32_t>(width);
    r->before[j] = bytes;
    bytes += width;
  }
  r->column_count = n;
  r->cell_bytes = bytes;
  // A batch holds at most a batch's bytes of cells, or one row's.
  const std::int64_t room = r->batched ? std::max(bytes > 0 ? kLinkBatchBytes : 0, bytes) : bytes;
  if (room > 0 && (r->cells = pool_array<std::uint8_t>(r->pool(), room, 0)) == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  return GX_OK;
}

// The columns as a dictionary blob in the instance pool, or null.
void* columns_blob(MemoryPool* pool, std::int32_t n, const VariableNode* const* columns,
                   std::int64_t* length) {
  VariableDictionary* d = nullptr;
  if (dict_create(nullptr, &d) != 0) return nullptr;
  bool ok = true;
  for (std::int32_t j = 0; ok && j < n; ++j) ok = dict_add(d, columns[j]) != nullptr;
  void* blob = ok ? dict_to_blob(d, length, pool) : nullptr;
  dict_destroy(&d, 1);
  return blob;
}

// Reads the client's ready flag: false (and the sink ended) unless it is 1.
bool client_ready(RemoteSink* r, GxStatus* status) {
  std::int32_t ready = 0;
  if ((*status = link_receive_int(r->instance, &ready)) != GX_OK) {
    r->end(*status);
    return false;
  }
  if (ready != 1) {
    *status = r->end(ST_TABLE_REFUSED);
    return false;
  }
  return true;
}

// Sends a length, waits for the client's flag, then the units.
bool send_text(RemoteSink* r, const char16_t* text, std::int32_t length, GxStatus* status) {
  EngineInstance* instance = r->instance;
  if ((*status = link_send_int(instance, length)) != GX_OK) {
    r->end(*status);
    return false;
  }
  if (!client_ready(r, status)) return false;
  if (length > 0 && (*status = link_send(instance, text, length * std::int64_t{2})) != GX_OK) {
    r->end(*status);
    return false;
  }
  return true;
}

// The pairs and the column ids of a client above level 2. False once the
// client refused or a transfer failed (the status says which).
bool send_pairs_and_ids(RemoteSink* r, const std::int32_t* ids, const KvpPair* pairs,
                        std::int32_t pair_count, GxStatus* status) {
  EngineInstance* instance = r->instance;
  auto sent = [&](GxStatus s) {
    *status = s;
    if (s != GX_OK) r->end(s);
    return s == GX_OK;
  };
  const std::int32_t count = pairs != nullptr && pair_count > 0 ? pair_count : 0;
  if (!sent(link_send_int(instance, count))) return false;
  if (count > 0 && !client_ready(r, status)) return false;
  for (std::int32_t i = 0; i < count; ++i) {
    const KvpPair& p = pairs[i];
    if (!send_text(r, p.key, p.key_length, status)) return false;
    if (!sent(link_send_int(instance, p.kind))) return false;
    if (p.kind == KVP_TEXT && !send_text(r, p.text, p.text_length, status)) return false;
    if (p.kind == KVP_NUMBER && !sent(link_send(instance, &p.number, sizeof p.number))) {
      return false;
    }
  }
  const std::int32_t n = ids != nullptr ? r->column_count : 0;
  if (!sent(link_send_int(instance, n))) return false;
  if (n > 0) {
    if (!client_ready(r, status)) return false;
    if (!sent(link_send(instance, ids, n * std::int64_t{4}))) return false;
  }
  return true;
}

// Reads the client's answer to a step: 0, or its failure (a refusal of -1
// has the given meaning); the client's replay ends with a failure.
GxStatus client_answer(RemoteSink* r, GxStatus refusal) {
  GxStatus answer = GX_OK;
  if (const GxStatus s = link_receive_status(r->instance, &answer); s != GX_OK) return r->end(s);
  if (answer != GX_OK) return r->end(refusal_or(answer, refusal));
  return GX_OK;
}

// The rows of the batch in one message: the header, then each column's
// cells, moved down to sit side by side; then the answer to the batch
// before, when one is due.
GxStatus send_batch(RemoteSink* r) {
  const std::int32_t rows = r->batch_rows;
  r->batch_rows = 0;
  if (rows < r->batch_capacity) {
    for (std::int32_t j = 1; j < r->column_count; ++j) {
      std::memmove(r->cells + column_start(r->before[j], rows),
                   r->cells + column_start(r->before[j], r->batch_capacity),
                   static_cast<std::size_t>(std::int64_t{rows} * r->widths[j]));
    }
  }
  const BatchHeader header{rows, r->batch_row_size, rows * r->cell_bytes};
  EngineInstance* instance = r->instance;
  if (const GxStatus s = link_send(instance, &header, sizeof header); s != GX_OK) return r->end(s);
  if (header.bytes > 0) {
    if (const GxStatus s = link_send(instance, r->cells, header.bytes); s != GX_OK) {
      return r->end(s);
    }
  }
  if (r->unanswered) {
    if (const GxStatus s = client_answer(r, ST_ROW_REFUSED); s != GX_OK) return s;
  }
  r->unanswered = true;
  return GX_OK;
}

// Copies `count` rows' cells into the batch after the rows it holds, each
// column's into its place.
void put_rows(RemoteSink* r, const std::uint8_t* rows, std::int32_t row_size,
              const std::int32_t* offsets, std::int32_t count) {
  for (std::int32_t j = 0; j < r->column_count; ++j) {
    const std::int64_t width = r->widths[j];
    std::uint8_t* to = r->cells + column_start(r->before[j], r->batch_capacity) +
                       std::int64_t{r->batch_rows} * width;
    copy_cells(to, width, rows + offsets[j], row_size, count, width);
  }
}

// The rows into batches; each batch goes once it is full, or once a row of
// another size comes.
GxStatus write_batched(RemoteSink* r, const std::uint8_t* rows, const std::int32_t* offsets,
                       std::int32_t row_size, std::int32_t row_count) {
  for (std::int32_t i = 0; i < row_count;) {
    if (r->batch_rows > 0 && r->batch_row_size != row_size) {
      if (const GxStatus s = send_batch(r); s != GX_OK) return s;
    }
    if (r->batch_rows == 0) {
      r->batch_row_size = row_size;
      r->batch_capacity = batch_capacity(row_size, r->cell_bytes);
    }
    const std::int32_t count = std::min(row_count - i, r->batch_capacity - r->batch_rows);
    put_rows(r, rows + static_cast<std::int64_t>(i) * row_size, row_size, offsets, count);
    r->batch_rows += count;
    i += count;
    if (r->batch_rows == r->batch_capacity) {
      if (const GxStatus s = send_batch(r); s != GX_OK) return s;
    }
  }
  return GX_OK;
}

// The end marker and the client's answer to its close; in the batched
// exchange the rows still held go first, and the answer to the last batch
// comes before the close's.
GxStatus send_end_marker(RemoteSink* r) {
  if (r->batched) {
    if (r->batch_rows > 0) {
      if (const GxStatus s = send_batch(r); s != GX_OK) return s;
    }
    const BatchHeader end{0, 0, 0};
    if (const GxStatus s = link_send(r->instance, &end, sizeof end); s != GX_OK) return r->end(s);
    if (r->unanswered) {
      r->unanswered = false;
      if (const GxStatus s = client_answer(r, ST_ROW_REFUSED); s != GX_OK) return s;
    }
  } else if (const GxStatus s = link_send_int(r->instance, 0); s != GX_OK) {
    return r->end(s);
  }
  const GxStatus answer = client_answer(r, ST_ROW_REFUSED);
  r->ended = true;
  r->closed = answer == GX_OK;
  return answer;
}

GxStatus remote_sink_define(std::int32_t column_count, const VariableNode* const* columns,
                            const std::int32_t* column_ids, std::int32_t, void* context,
                            const KvpPair* pairs, std::int32_t pair_count) {
  RemoteSink* r = remote_of(context);
  if (r->announced) return ST_SINK_ALREADY_DEFINED;
  const std::int32_t n = std::max(column_count, 0);
  // Nothing has gone out yet: a refusal here leaves the table unannounced.
  if (const GxStatus s = keep_widths(r, n, columns); s != GX_OK) return s;
  EngineInstance* instance = r->instance;
  std::int64_t length = 0;
  void* blob = columns_blob(r->pool(), n, columns, &length);
  r->announced = true;
  if (blob == nullptr) length = 0;
  GxStatus s = link_send(instance, &length, sizeof length);
  if (s == GX_OK && blob != nullptr) s = link_send(instance, blob, length);
  pool_release(r->pool(), blob);
  if (s != GX_OK) return r->end(s);
  if (blob == nullptr) return r->end(GX_OUT_OF_MEMORY);  // the client reads the final status
  if (r->client_level > 2) {
    if (!client_ready(r, &s)) return s;
    if (!send_pairs_and_ids(r, column_ids, pairs, pair_count, &s)) return s;
  }
  if ((s = client_answer(r, ST_TABLE_REFUSED)) != GX_OK) return s;
  r->defined = true;
  return GX_OK;
}

// Whether every cell of a row lies inside it.
bool cells_inside(const std::int32_t* offsets, const std::int32_t* widths, std::int32_t n,
                  std::int32_t row_size) {
  if (row_size <= 0) return false;
  for (std::int32_t j = 0; j < n; ++j) {
    if (offsets[j] < 0 || std::int64_t{offsets[j]} + widths[j] > row_size) return false;
  }
  return true;
}

GxStatus remote_sink_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                           std::int32_t row_count, std::int32_t, void* context) {
  RemoteSink* r = remote_of(context);
  if (r->ended) return r->failure != GX_OK ? r->failure : ST_SINK_NOT_DEFINED;
  if (!r->defined) return ST_SINK_NOT_DEFINED;
  const std::int32_t n = r->column_count;
  if (row_count < 1) return GX_OK;
  if (rows == nullptr || (n > 0 && offsets == nullptr) ||
      !cells_inside(offsets, r->widths, n, row_size)) {
    return ST_SINK_OFFSETS;  // nothing sent: the close still ends the table
  }
  const auto* bytes = static_cast<const std::uint8_t*>(rows);
  if (r->batched) return write_batched(r, bytes, offsets, row_size, row_count);
  EngineInstance* instance = r->instance;
  for (std::int32_t i = 0; i < row_count; ++i) {
    const std::uint8_t* row = bytes + static_cast<std::int64_t>(i) * row_size;
    if (const GxStatus s = link_send_int(instance, row_size); s != GX_OK) return r->end(s);
    if (const GxStatus s = client_answer(r, ST_ROW_REFUSED); s != GX_OK) return s;
    std::uint8_t* to = r->cells;
    for (std::int32_t j = 0; j < n; ++j) {
      std::memcpy(to, row + offsets[j], static_cast<std::size_t>(r->widths[j]));
      to += r->widths[j];
    }
    if (r->cell_bytes > 0) {
      if (const GxStatus s = link_send(instance, r->cells, r->cell_bytes); s != GX_OK) {
        return r->end(s);
      }
    }
    if (const GxStatus s = client_answer(r, ST_ROW_REFUSED); s != GX_OK) return s;
  }
  return GX_OK;
}

GxStatus remote_sink_close(std::int32_t, void* context) {
  RemoteSink* r = remote_of(context);
  // Without a definition, or once the client ended its replay, nothing goes.
  if (!r->defined || r->ended) return r->failure;
  return send_end_marker(r);
}

// The first form's context: the columns as received and as re-laid for the
// older client, and a buffer for the re-laid rows.
struct RemoteSinkV1 {
  RemoteSink* inner = nullptr;
  std::int32_t column_count = 0;
  VariableNode* received = nullptr;
  VariableNode* relaid = nullptr;
  const VariableNode** relaid_list = nullptr;
  std::int32_t* offsets = nullptr;
  std::int32_t* widths = nullptr;  // the received cells' bytes
  std::int32_t row_size = 0;
  std::uint8_t* buffer = nullptr;
  std::int64_t capacity = 0;

  MemoryPool* pool() const { return inner->pool(); }
  void release() {
    MemoryPool* p = pool();
    pool_release(p, received);
    pool_release(p, relaid);
    pool_release(p, relaid_list);
    pool_release(p, offsets);
    pool_release(p, widths);
    pool_release(p, buffer);
    received = relaid = nullptr;
    relaid_list = nullptr;
    offsets = widths = nullptr;
    buffer = nullptr;
    capacity = 0;
  }
};

RemoteSinkV1* v1_of(void* context) { return static_cast<RemoteSinkV1*>(context); }

// The re-laid width of a column: UTF-16 text widened to a multiple of 16;
// a number is 8 bytes wide whatever its column says.
std::int64_t relaid_width(const VariableNode& column) {
  const std::int64_t w = cell_width(column);
  if (column.data_type != COLUMN_TYPE_CHAR16) return w;
  return ((w + 1) / 2 * 2 + 15) / 16 * 16;
}

GxStatus remote_sink_define_v1(std::int32_t column_count, const VariableNode* const* columns,
                               const std::int32_t*, std::int32_t table_id, void* context,
                               const KvpPair*, std::int32_t) {
  RemoteSinkV1* v = v1_of(context);
  RemoteSink* r = v->inner;
  if (r->announced) return ST_SINK_ALREADY_DEFINED;
  const std::int32_t n = std::max(column_count, 0);
  if (n > 0 && columns == nullptr) return GX_NULL_ARGUMENT;
  for (std::int32_t j = 0; j < n; ++j) {
    if (columns[j] == nullptr) return GX_NULL_ARGUMENT;
    if (columns[j]->width > static_cast<std::uint64_t>(kLinkRowBytes)) return ST_TABLE_REFUSED;
  }
  MemoryPool* pool = v->pool();
  bool made = true;
  if (n > 0) {
    v->received = pool_array<VariableNode>(pool, n, 0);
    v->relaid = pool_array<VariableNode>(pool, n, 0);
    v->relaid_list = pool_array<const VariableNode*>(pool, n, 0);
    v->offsets = pool_array<std::int32_t>(pool, n, 0);
    v->widths = pool_array<std::int32_t>(pool, n, 0);
    made = v->received != nullptr && v->relaid != nullptr && v->relaid_list != nullptr &&
           v->offsets != nullptr && v->widths != nullptr;
  }
  if (!made) {
    v->release();
    r->announced = true;
    const std::int64_t none = 0;
    const GxStatus s = link_send(r->instance, &none, sizeof none);
    return r->end(s != GX_OK ? s : GX_OUT_OF_MEMORY);
  }
  std::int64_t total = 0;
  for (std::int32_t j = 0; j < n; ++j) {
    v->received[j] = *columns[j];
    v->relaid[j] = *columns[j];
    const std::int64_t width = relaid_width(*columns[j]);
    v->relaid[j].width = static_cast<std::uint64_t>(width);
    v->relaid[j].row_offset = static_cast<std::int32_t>(total);
    v->relaid_list[j] = &v->relaid[j];
    v->offsets[j] = static_cast<std::int32_t>(total);
    v->widths[j] = static_cast<std::int32_t>(cell_width(*columns[j]));
    if ((total += cell_span(width)) > kLinkRowBytes) return ST_TABLE_REFUSED;
  }
  v->column_count = n;
  v->row_size = static_cast<std::int32_t>(total);
  return remote_sink_define(n, v->relaid_list, nullptr, table_id, r, nullptr, 0);
}

// One row in the older layout: numbers as 8 bytes, every other cell over
// UTF-16 blanks, with the received bytes up to an even count.
void relay_row(const RemoteSinkV1& v, const std::uint8_t* from, const std::int32_t* offsets,
               std::uint8_t* to) {
  for (std::int32_t j = 0; j < v.column_count; ++j) {
    std::uint8_t* cell = to + v.offsets[j];
    const std::uint8_t* source = from + offsets[j];
    if (v.received[j].data_type == COLUMN_TYPE_DOUBLE) {
      std::memcpy(cell, source, 8);
      continue;
    }
    const auto width = static_cast<std::size_t>(v.relaid[j].width);
    for (std::size_t b = 0; b < width; ++b) cell[b] = b % 2 == 0 ? 0x20 : 0x00;
    std::memcpy(cell, source, static_cast<std::size_t>(v.widths[j] / 2 * 2));
  }
}

GxStatus remote_sink_write_v1(const void* rows, const std::int32_t* offsets,
                              std::int32_t row_size, std::int32_t row_count,
                              std::int32_t table_id, void* context) {
  RemoteSinkV1* v = v1_of(context);
  RemoteSink* r = v->inner;
  if (r->ended) return r->failure != GX_OK ? r->failure : ST_SINK_NOT_DEFINED;
  if (!r->defined) return ST_SINK_NOT_DEFINED;
  if (row_count < 1) return GX_OK;
  if (rows == nullptr || (v->column_count > 0 && offsets == nullptr) ||
      !cells_inside(offsets, v->widths, v->column_count, row_size)) {
    return ST_SINK_OFFSETS;
  }
  const std::int64_t need = static_cast<std::int64_t>(row_count) * v->row_size;
  if (need > v->capacity) {
    pool_release(v->pool(), v->buffer);
    v->buffer = pool_array<std::uint8_t>(v->pool(), need, 0);
    v->capacity = v->buffer != nullptr ? need : 0;
    if (v->buffer == nullptr) {
      // The client's replay ends with the close; this write fails.
      const GxStatus s = send_end_marker(r);
      return s == GX_OK ? r->end(GX_OUT_OF_MEMORY) : s;
    }
  }
  const auto* bytes = static_cast<const std::uint8_t*>(rows);
  for (std::int32_t i = 0; i < row_count; ++i) {
    relay_row(*v, bytes + static_cast<std::int64_t>(i) * row_size, offsets,
              v->buffer + static_cast<std::int64_t>(i) * v->row_size);
  }
  return remote_sink_write(v->buffer, v->offsets, v->row_size, row_count, table_id, r);
}

GxStatus remote_sink_close_v1(std::int32_t table_id, void* context) {
  RemoteSinkV1* v = v1_of(context);
  v->release();
  return remote_sink_close(table_id, v->inner);
}

// After the operation: a table that never came is announced as none, and
// one the operation left open is closed.
void finish_table(RemoteSink* r) {
  if (!r->announced) {
    r->announced = r->ended = true;
    const std::int64_t none = 0;
    link_send(r->instance, &none, sizeof none);
  } else if (r->defined && !r->ended) {
    send_end_marker(r);
  }
}

// The command's arguments as the root reads them.
struct TableArguments {
  std::int32_t model_id = 0;
  std::int32_t table_id = 0;
  std::int32_t select = 0;
  std::int32_t inform = 0;
  TreeSelection selection{};
};

GxStatus receive_arguments(EngineInstance* instance, TableArguments* a) {
  GxStatus s = link_receive_int(instance, &a->model_id);
  if (s == GX_OK) s = link_receive_int(instance, &a->table_id);
  if (s == GX_OK && instance->client_level > 0) {
    s = link_receive_int(instance, &a->select);
    if (s == GX_OK) s = link_receive_int(instance, &a->inform);
  }
  if (s == GX_OK && a->select != 0) {
    unsigned char work[kRecordMaxSize];
    s = receive_versioned_record(instance, RECORD_TREE_SELECTION, &a->selection, work);
  }
  return s;
}

// ============================== the client ==============================

// What the client holds during one replay; everything comes from the
// instance pool and goes at the end.
class Replay {
 public:
  Replay(EngineInstance* instance, const ResultSink* writer, std::int32_t table_id)
      : instance_(instance), pool_(instance->pool), writer_(writer), table_id_(table_id) {}
  ~Replay() {
    if (defined_ && !closed_) writer_->close(table_id_, writer_->close_context);
    for (std::int32_t i = 0; i < pair_count_; ++i) {
      pool_release(pool_, const_cast<char16_t*>(pairs_[i].key));
      pool_release(pool_, const_cast<char16_t*>(pairs_[i].text));
    }
    pool_release(pool_, pairs_);
    pool_release(pool_, ids_);
    pool_release(pool_, columns_);
    pool_release(pool_, offsets_);
    pool_release(pool_, row_);
    pool_release(pool_, cells_);
    dict_destroy(&dictionary_, 1);
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // The whole exchange after the arguments; the status the call returns.
  GxStatus run(ResultTableInfo* info, bool informed);

 private:
  enum class Step { Go, Left, NoTable };

  GxStatus fail(GxStatus status) {
    if (failure_ == GX_OK) failure_ = status;
    return status;
  }
  GxStatus receive_definition(Step* step);
  void take_columns(const void* blob, std::int64_t length);
  GxStatus send_ready(bool* ready);
  GxStatus receive_pairs(Step* step);
  GxStatus receive_text(const char16_t** text, std::int32_t* length, Step* step);
  GxStatus receive_ids(Step* step);
  GxStatus replay_rows();
  GxStatus receive_cells();
  GxStatus close_writer();
  GxStatus replay_batches();
  GxStatus receive_batch(const BatchHeader& header, GxStatus* answer);
  GxStatus receive_batch_cells(const BatchHeader& header);
  GxStatus skip_batch();

  EngineInstance* instance_;
  MemoryPool* pool_;
  const ResultSink* writer_;
  std::int32_t table_id_;
  GxStatus failure_ = GX_OK;
  VariableDictionary* dictionary_ = nullptr;
  std::int32_t column_count_ = 0;
  VariableNode** columns_ = nullptr;
  std::int32_t* offsets_ = nullptr;
  std::int64_t layout_end_ = 0;
  std::int64_t cell_bytes_ = 0;  // a row's cells on the wire
  std::uint8_t* cells_ = nullptr;  // a batch's cells, column by column
  std::int64_t cells_capacity_ = 0;
  std::int32_t* ids_ = nullptr;
  KvpPair* pairs_ = nullptr;
  std::int32_t pair_count_ = 0;
  std::uint8_t* row_ = nullptr;
  std::int64_t row_capacity_ = 0;
  bool defined_ = false;  // the caller's writer was asked to define
  bool closed_ = false;   // and to close
  bool replayed_ = false;  // the close was answered 0
};

// The columns of the blob in definition order, each at its offset in the
// client's row (widths rounded up to 8, as every table lays them).
void Replay::take_columns(const void* blob, std::int64_t length) {
  dictionary_ = dict_from_blob(blob, length);
  if (dictionary_ == nullptr) {
    fail(GX_OUT_OF_MEMORY);
    return;
  }
  const std::int32_t n = dictionary_->node_count;
  if (n <= 0) {
    fail(ST_TABLE_NO_COLUMNS);
    return;
  }
  columns_ = pool_array<VariableNode*>(pool_, n, 0);
  offsets_ = pool_array<std::int32_t>(pool_, n, 0);
  if (columns_ == nullptr || offsets_ == nullptr) {
    fail(GX_OUT_OF_MEMORY);
    return;
  }
  std::int64_t end = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    VariableNode probe{};
    probe.index = i;
    VariableNode* column = dict_find(dictionary_, &probe, DICT_FIND_INDEX);
    if (column == nullptr) {
      fail(ST_COLUMN_MISSING);
      return;
    }
    const std::uint32_t type = column->data_type;
    const std::uint64_t width = column->width;
    const bool readable = (type == COLUMN_TYPE_DOUBLE && width == 8) ||
                          (type == COLUMN_TYPE_CHAR16 && width % 2 == 0) ||
                          type == COLUMN_TYPE_CHAR8;
    if (!readable || width > static_cast<std::uint64_t>(kLinkRowBytes) ||
        end + cell_span(static_cast<std::int64_t>(width)) > kLinkRowBytes) {
      fail(ST_TABLE_REFUSED);
      return;
    }
    column->row_offset = static_cast<std::int32_t>(end);
    columns_[i] = column;
    offsets_[i] = static_cast<std::int32_t>(end);
    end += cell_span(static_cast<std::int64_t>(width));
    cell_bytes_ += static_cast<std::int64_t>(width);
  }
  column_count_ = n;
  layout_end_ = end;
}

GxStatus Replay::receive_definition(Step* step) {
  std::int64_t length = 0;
  if (const GxStatus s = link_receive(instance_, &length, sizeof length, kWireInt64);
      s != GX_OK) {
    return s;
  }
  if (length == 0) {
    *step = Step::NoTable;
    return GX_OK;
  }
  if (length < 0 || length >= kLinkBlobLimit) {
    break_link(instance_);  // its bytes follow at once: nothing can refuse them
    return GX_TRANSFER_FAILED;
  }
  void* blob = nullptr;
  const GxStatus s = link_receive_growing(instance_, length, nullptr, failure_ == GX_OK, &blob,
                                          &failure_);
  if (s != GX_OK) return s;
  if (blob != nullptr) {
    take_columns(blob, length);
    pool_->free(pool_, blob);
  }
  if (instance_->node_level > 2) {
    bool ready = false;
    if (const GxStatus r = send_ready(&ready); r != GX_OK) return r;
    if (!ready) {
      *step = Step::Left;
      return GX_OK;
    }
    if (const GxStatus r = receive_pairs(step); r != GX_OK || *step != Step::Go) return r;
    if (const GxStatus r = receive_ids(step); r != GX_OK || *step != Step::Go) return r;
  }
  return GX_OK;
}

GxStatus Replay::send_ready(bool* ready) {
  *ready = failure_ == GX_OK;
  return link_send_int(instance_, *ready ? 1 : 0);
}

// A key or a text: its length (refused below 1 and above the limit), the
// flag, then its units.
GxStatus Replay::receive_text(const char16_t** text, std::int32_t* length, Step* step) {
  if (const GxStatus s = link_receive_int(instance_, length); s != GX_OK) return s;
  char16_t* units = nullptr;
  if (*length < 1) {
    fail(ST_PAIR_TEXT_EMPTY);
  } else if (*length > kLinkPairUnits) {
    fail(ST_TABLE_REFUSED);
  } else if ((units = pool_array<char16_t>(pool_, *length, 0)) == nullptr) {
    fail(GX_OUT_OF_MEMORY);
  }
  *text = units;
  bool ready = false;
  if (const GxStatus s = send_ready(&ready); s != GX_OK) return s;
  if (!ready) {
    *step = Step::Left;
    return GX_OK;
  }
  return link_receive(instance_, units, *length * std::int64_t{2}, kWireUtf16);
}

GxStatus Replay::receive_pairs(Step* step) {
  std::int32_t count = 0;
  if (const GxStatus s = link_receive_int(instance_, &count); s != GX_OK) return s;
  if (count == 0) return GX_OK;
  if (count < 0 || count > kLinkPairs) {
    fail(ST_TABLE_REFUSED);
  } else if ((pairs_ = pool_array<KvpPair>(pool_, count, ALLOC_ZERO)) == nullptr) {
    fail(GX_OUT_OF_MEMORY);
  }
  bool ready = false;
  if (const GxStatus s = send_ready(&ready); s != GX_OK) return s;
  if (!ready) {
    *step = Step::Left;
    return GX_OK;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    KvpPair& p = pairs_[i];
    pair_count_ = i + 1;  // what is released at the end
    if (const GxStatus s = receive_text(&p.key, &p.key_length, step); s != GX_OK || *step != Step::Go) {
      return s;
    }
    if (const GxStatus s = link_receive_int(instance_, &p.kind); s != GX_OK) return s;
    if (p.kind == KVP_TEXT) {
      if (const GxStatus s = receive_text(&p.text, &p.text_length, step);
          s != GX_OK || *step != Step::Go) {
        return s;
      }
    } else if (p.kind == KVP_NUMBER) {
      if (const GxStatus s = link_receive(instance_, &p.number, sizeof p.number, kWireDouble);
          s != GX_OK) {
        return s;
      }
    }
  }
  return GX_OK;
}

GxStatus Replay::receive_ids(Step* step) {
  std::int32_t count = 0;
  if (const GxStatus s = link_receive_int(instance_, &count); s != GX_OK) return s;
  if (count == 0) return GX_OK;
  if (count != column_count_) {
    fail(ST_COLUMN_VALUES_COUNT);
  } else if ((ids_ = pool_array<std::int32_t>(pool_, count, 0)) == nullptr) {
    fail(GX_OUT_OF_MEMORY);
  }
  bool ready = false;
  if (const GxStatus s = send_ready(&ready); s != GX_OK) return s;
  if (!ready) {
    *step = Step::Left;
    return GX_OK;
  }
  return link_receive(instance_, ids_, count * std::int64_t{4}, kWireInt32);
}

// The cells of one row, each at its column's offset: neighbouring cells of
// one kind that stay neighbours are read together.
GxStatus Replay::receive_cells() {
  std::int32_t j = 0;
  while (j < column_count_) {
    const std::uint32_t type = columns_[j]->data_type;
    const std::int32_t start = offsets_[j];
    std::int64_t bytes = 0;
    while (j < column_count_ && columns_[j]->data_type == type &&
           offsets_[j] == start + bytes) {
      bytes += static_cast<std::int64_t>(columns_[j]->width);
      ++j;
    }
    if (bytes == 0) continue;
    const TypeDescriptor* kind = type == COLUMN_TYPE_DOUBLE   ? kWireDouble
                                 : type == COLUMN_TYPE_CHAR16 ? kWireUtf16
                                                              : kWireBytes;
    if (const GxStatus s = link_receive(instance_, row_ + start, bytes, kind); s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

// The end of the rows: the caller's writer closes, and its answer goes back.
GxStatus Replay::close_writer() {
  closed_ = true;
  const GxStatus st = writer_->close(table_id_, writer_->close_context);
  if (st != GX_OK) fail(st);
  replayed_ = st == GX_OK;
  return link_send_status(instance_, st);
}

// Makes `*block` hold at least `bytes` bytes (its contents are not kept).
bool hold(MemoryPool* pool, std::uint8_t** block, std::int64_t* capacity, std::int64_t bytes) {
  if (bytes <= *capacity) return true;
  pool_release(pool, *block);
  *block = pool_array<std::uint8_t>(pool, bytes, 0);
  *capacity = *block != nullptr ? bytes : 0;
  return *block != nullptr;
}

// A batch's cells, column by column: each run of neighbouring columns of one
// kind is read together.
GxStatus Replay::receive_batch_cells(const BatchHeader& header) {
  const std::int64_t rows = header.rows;
  std::int64_t at = 0;
  std::int32_t j = 0;
  while (j < column_count_) {
    const std::uint32_t type = columns_[j]->data_type;
    std::int64_t bytes = 0;
    while (j < column_count_ && columns_[j]->data_type == type) {
      bytes += rows * static_cast<std::int64_t>(columns_[j]->width);
      ++j;
    }
    if (bytes == 0) continue;
    const TypeDescriptor* kind = type == COLUMN_TYPE_DOUBLE   ? kWireDouble
                                 : type == COLUMN_TYPE_CHAR16 ? kWireUtf16
                                                              : kWireBytes;
    if (const GxStatus s = link_receive(instance_, cells_ + at, bytes, kind); s != GX_OK) return s;
    at += bytes;
  }
  return GX_OK;
}

// One batch that keeps the limits: its cells into the client's layout, its
// rows to the caller's writer in one write. *answer is what goes back: the
// writer's status, or the failure to make room (the cells are then read
// and thrown away). Returns the transfer's status.
GxStatus Replay::receive_batch(const BatchHeader& header, GxStatus* answer) {
  const std::int64_t rows = header.rows;
  const std::int64_t size = header.row_size;
  if (!hold(pool_, &cells_, &cells_capacity_, header.bytes) ||
      !hold(pool_, &row_, &row_capacity_, rows * size)) {
    *answer = fail(GX_OUT_OF_MEMORY);
    return link_discard(instance_, header.bytes);
  }
  if (const GxStatus s = receive_batch_cells(header); s != GX_OK) return s;
  // The bytes between and after the cells are zero; cells that fill their
  // rows leave none.
  if (size != cell_bytes_ || layout_end_ != cell_bytes_) {
    std::memset(row_, 0, static_cast<std::size_t>(rows * size));
  }
  std::int64_t before = 0;
  for (std::int32_t j = 0; j < column_count_; ++j) {
    const auto width = static_cast<std::int64_t>(columns_[j]->width);
    copy_cells(row_ + offsets_[j], size, cells_ + column_start(before, rows), width, rows, width);
    before += width;
  }
  *answer = writer_->write(row_, offsets_, header.row_size, header.rows, table_id_,
                           writer_->write_context);
  if (*answer != GX_OK) fail(*answer);
  return GX_OK;
}

// After an answer of failure the root sends one more header: the end
// marker, or a batch made before it read the answer, whose cells are read
// and thrown away.
GxStatus Replay::skip_batch() {
  BatchHeader header{};
  if (const GxStatus s = link_receive(instance_, &header, sizeof header, kWireBatchHeader.data());
      s != GX_OK) {
    return s;
  }
  if (is_end_marker(header)) return GX_OK;
  if (!batch_fits(header, cell_bytes_, layout_end_)) {
    break_link(instance_);
    return GX_TRANSFER_FAILED;
  }
  return link_discard(instance_, header.bytes);
}

GxStatus Replay::replay_batches() {
  for (;;) {
    BatchHeader header{};
    if (const GxStatus s =
            link_receive(instance_, &header, sizeof header, kWireBatchHeader.data());
        s != GX_OK) {
      return s;
    }
    if (is_end_marker(header)) return close_writer();
    if (!batch_fits(header, cell_bytes_, layout_end_)) {
      // Its cells follow at once, of a length nothing here can trust.
      fail(ST_ROW_REFUSED);
      break_link(instance_);
      return ST_ROW_REFUSED;
    }
    GxStatus answer = GX_OK;
    if (const GxStatus s = receive_batch(header, &answer); s != GX_OK) return s;
    if (const GxStatus s = link_send_status(instance_, answer); s != GX_OK) return s;
    if (answer != GX_OK) return skip_batch();
  }
}

GxStatus Replay::replay_rows() {
  if (batched_level(instance_->node_level)) return replay_batches();
  for (;;) {
    std::int32_t size = 0;
    if (const GxStatus s = link_receive_int(instance_, &size); s != GX_OK) return s;
    if (size <= 0) return close_writer();
    GxStatus answer = GX_OK;
    if (size < layout_end_ || size > kLinkRowBytes) {
      answer = ST_ROW_REFUSED;
    } else if (size > row_capacity_) {
      pool_release(pool_, row_);
      row_capacity_ = 2 * std::int64_t{size} + kFirstRowBuffer;
      row_ = pool_array<std::uint8_t>(pool_, row_capacity_, 0);
      if (row_ == nullptr) {
        row_capacity_ = 0;
        answer = GX_OUT_OF_MEMORY;
      }
    }
    if (answer != GX_OK) fail(answer);
    if (const GxStatus s = link_send_status(instance_, answer); s != GX_OK || answer != GX_OK) {
      return s;
    }
    std::memset(row_, 0, static_cast<std::size_t>(size));
    if (const GxStatus s = receive_cells(); s != GX_OK) return s;
    const GxStatus st =
        writer_->write(row_, offsets_, size, 1, table_id_, writer_->write_context);
    if (st != GX_OK) fail(st);
    if (const GxStatus s = link_send_status(instance_, st); s != GX_OK || st != GX_OK) return s;
  }
}

GxStatus Replay::run(ResultTableInfo* info, bool informed) {
  row_ = pool_array<std::uint8_t>(pool_, kFirstRowBuffer, 0);
  row_capacity_ = row_ != nullptr ? kFirstRowBuffer : 0;
  if (row_ == nullptr) fail(GX_OUT_OF_MEMORY);
  Step step = Step::Go;
  if (const GxStatus s = receive_definition(&step); s != GX_OK) return s;
  if (step == Step::Go) {
    // Below level 3 a failure of the client is its answer to the definition.
    GxStatus answer = failure_;
    if (answer == GX_OK) {
      defined_ = true;
      answer = writer_->define(column_count_, columns_, ids_, table_id_,
                               writer_->define_context, pairs_, pair_count_);
      if (answer != GX_OK) fail(answer);
    }
    if (const GxStatus s = link_send_status(instance_, answer); s != GX_OK) return s;
    if (answer == GX_OK) {
      if (const GxStatus s = replay_rows(); s != GX_OK) return s;
    }
  }
  GxStatus told = GX_OK;  // the information's own failure
  if (replayed_ && informed) {
    unsigned char work[kRecordMaxSize];
    told = receive_versioned_record(instance_, RECORD_RESULT_TABLE_INFO, info, work);
    if (link_broken(instance_)) return GX_TRANSFER_FAILED;
  }
  GxStatus final_status = GX_OK;
  if (const GxStatus s = link_receive_status(instance_, &final_status); s != GX_OK) return s;
  if (step == Step::NoTable && final_status == GX_OK && failure_ == GX_OK) {
    // A table answered without a definition: the lone close of a local call.
    closed_ = true;
    writer_->close(0, writer_->close_context);
  }
  if (failure_ != GX_OK) return failure_;
  return final_status != GX_OK ? final_status : told;
}

bool writer_usable(const ResultSink* writer) {
  return writer != nullptr && writer->define != nullptr && writer->write != nullptr &&
         writer->close != nullptr;
}

}  // namespace

GxStatus client_output_result_table(EngineMethods* handle, std::int32_t model_id,
                                    std::int32_t table_id, const ResultSink* writer,
                                    const std::int32_t* tree_selector, ResultTableInfo* info) {
  EngineInstance* instance = handle->instance;
  if (!writer_usable(writer)) return GX_NULL_ARGUMENT;
  const std::int32_t level = instance->node_level;
  const bool select = level > 0 && tree_selector != nullptr;
  const bool inform = level > 0 && info != nullptr;
  GxStatus s = link_send_int(instance, GRID_CMD_OUTPUT_RESULT_TABLE);
  if (s == GX_OK) s = link_send_int(instance, model_id);
  if (s == GX_OK) s = link_send_int(instance, table_id);
  if (s == GX_OK && level > 0) {
    s = link_send_int(instance, select ? 1 : 0);
    if (s == GX_OK) s = link_send_int(instance, inform ? 1 : 0);
  }
  if (s == GX_OK && select) {
    const TreeSelection selection{*tree_selector, 0};
    unsigned char work[kRecordMaxSize];
    s = send_versioned_record(instance, RECORD_TREE_SELECTION, &selection, work);
  }
  if (s != GX_OK) return s;
  Replay replay(instance, writer, table_id);
  return replay.run(info, inform);
}

GxStatus node_output_result_table(std::int32_t, EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  if (grid_role(instance) != GridRole::Root) {
    return agree_and_answer(instance, GX_OK, GRID_CMD_OUTPUT_RESULT_TABLE);
  }
  RemoteSink remote;
  remote.instance = instance;
  remote.client_level = instance->client_level;
  remote.batched = batched_level(instance->client_level);
  RemoteSinkV1 older;
  older.inner = &remote;
  ResultSink sink{};
  if (remote.client_level >= 2) {
    sink = {remote_sink_define, &remote, remote_sink_write, &remote, remote_sink_close, &remote};
  } else {
    sink = {remote_sink_define_v1, &older, remote_sink_write_v1, &older, remote_sink_close_v1,
            &older};
  }
  TableArguments a;
  GxStatus s = receive_arguments(instance, &a);
  if (s != GX_OK) {
    // A failed read, or the client's own refusal of its selection: the
    // client waits for nothing more.
    return grid_agree_status(instance, s);
  }
  ResultTableInfo info{};
  const OutputResultTableOp operation = handle->output_result_table;
  s = operation != nullptr
          ? operation(handle, a.model_id, a.table_id, &sink,
                      a.select != 0 ? &a.selection.selector : nullptr,
                      a.inform != 0 ? &info : nullptr)
          : OPTION_WRONG_TYPE;
  finish_table(&remote);
  older.release();
  remote.release();
  if (a.inform != 0 && remote.closed) {
    if (s == GX_OK) {
      unsigned char work[kRecordMaxSize];
      // A record the client's level lacks goes as its refusal alone.
      if (send_versioned_record(instance, RECORD_RESULT_TABLE_INFO, &info, work) ==
          GX_TRANSFER_FAILED) {
        s = GX_TRANSFER_FAILED;
      }
    } else {
      link_send_status(instance, s);
    }
  }
  return agree_and_answer(instance, s, GRID_CMD_OUTPUT_RESULT_TABLE);
}

}  // namespace gx
