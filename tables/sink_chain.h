// The stages of the result-table chain that stand in front of the caller's
// table writer: a column filter that keeps, orders and repacks the columns a
// list names, and a buffered stage that holds a text table back, measures
// its longest texts and hands it on at close with narrowed columns. Both are
// ResultSink records; so is the key/value stage between them (kvp_stage.h).
//
// A stage copies what it keeps of a define (descriptions, ids, pairs): what
// define receives lives only until define returns. Every record and copy
// comes from the pool the stage was made with (the instance pool).
#pragma once

#include <cstdint>

#include "platform/variable_node.h"
#include "platform/kernel.h"
#include "platform/sinks.h"

namespace gx {

class StopWatch;

// Rows of one chunk of the buffered stage.
inline constexpr std::int32_t kRowsPerChunk = 2043;

// The width of a cell in a row: the declared width rounded up to 8 bytes.
constexpr std::int64_t cell_span(std::int64_t width) { return (width + 7) & ~std::int64_t{7}; }

// ---- copies of what a define receives ----

// A copy of `count` pairs, keys and texts in blocks of their own. A pair
// whose key is missing or empty is refused (ST_PAIR_WITHOUT_KEY); a text
// pair with an empty or missing text copies as an empty text. No pairs (a
// null array or a count of 0 or below) copy as null. On failure nothing is
// left behind and *out is null.
GxStatus copy_kvp_pairs(MemoryPool* pool, const KvpPair* pairs, std::int32_t count,
                        KvpPair** out);
// Frees every key and text, the array, and clears the reference.
void free_kvp_pairs(MemoryPool* pool, KvpPair** pairs, std::int32_t count);

// A copy of `count` column descriptions in three blocks (the pointers, the
// records, all their texts): each record whole, its name, format and label
// copied into the text block, its references into the dictionary and the
// caller's memory cleared. A missing description or one without a name is
// refused (ST_COLUMN_MISSING); a failed allocation gives GX_OUT_OF_MEMORY.
GxStatus copy_column_descriptors(MemoryPool* pool, const VariableNode* const* columns,
                                 std::int32_t count, VariableNode*** out);
void free_column_descriptors(MemoryPool* pool, VariableNode** copy, std::int32_t count);

// ---- the column filter ----

// An entry of a keep or drop list. With a name (a pointer and a length of at
// least 1) it names a column, compared without regard to case; without one
// and with an id of at least 1 it names the columns of that id; the first
// entry that is neither ends the list.
struct ColumnListEntry {
  const char16_t* name;
  std::int64_t name_length;
  std::int32_t id;
  std::int32_t reserved;
};

struct ColumnFilterState;

// Fills the sink record with the filter's operations and a new state. Exactly
// one of the lists is given; both: ST_FILTER_TWO_LISTS. On failure the sink
// record is zero.
GxStatus make_column_filter_sink(ResultSink* sink, MemoryPool* pool, const ResultSink* downstream,
                                 const ColumnListEntry* keep, const ColumnListEntry* drop);
// Whether the filter's table is defined and not yet closed.
bool column_filter_defined(const ResultSink* sink);
// The table id the filter was defined with.
std::int32_t column_filter_table_id(const ResultSink* sink);
// Frees the state and everything it holds; the record is zeroed.
void release_column_filter_sink(ResultSink* sink);

GxStatus column_filter_define(std::int32_t column_count, const VariableNode* const* columns,
                              const std::int32_t* column_ids, std::int32_t table_id,
                              void* context, const KvpPair* pairs, std::int32_t pair_count);
GxStatus column_filter_write(const void* rows, const std::int32_t* offsets,
                             std::int32_t row_size, std::int32_t row_count,
                             std::int32_t table_id, void* context);
GxStatus column_filter_close(std::int32_t table_id, void* context);

// ---- the buffered stage ----

enum SinkState : std::int32_t {
  SINK_STATE_NEW = 0,
  SINK_STATE_DEFINED = 1,
  SINK_STATE_CLOSED = 2,
};

// A block of held rows; the rows follow the header in the same allocation.
// A row is held packed: per text column (in the order of their offsets) the
// bytes its text keeps before its trailing blanks, then the row's bytes
// without those blanks.
struct RowChunk {
  std::int32_t row_count;
  std::int32_t reserved;
  std::int64_t used;  // bytes of packed rows
  std::int64_t capacity;
  RowChunk* next;
};

struct BufferedSinkState {
  MemoryPool* pool;
  std::int32_t column_count;
  std::int32_t table_id;
  VariableNode** columns;        // the copied descriptions (buffering only)
  std::int32_t* offsets;         // the offsets of the first write
  std::int32_t* measured;        // the widest cell per column, in bytes
  std::int32_t* text_columns;    // the columns measured row by row
  std::int32_t text_column_count;
  std::int32_t reserved_text;
  std::int32_t* column_ids;      // the copied ids, or null
  std::int32_t rows_per_chunk;
  std::int32_t row_size;         // 0 until the first write
  const ResultSink* downstream;  // the caller's table writer
  KvpPair* pairs;
  std::int32_t pair_count;
  SinkState state;
  std::uint8_t pass_through;     // every column is a number: nothing is held
  std::uint8_t downstream_defined;  // the downstream sink was asked to define the table
  std::uint8_t reserved[6];
  RowChunk* first;
  RowChunk* last;
  std::int64_t rows_held;
  // Looked at before every write (the rows of a text table are only held
  // until the close, so no writer downstream fails them after a stop);
  // null: none. GX_TASK_ABORTED from it fails the write.
  StopWatch* stop;
  // The text columns by offset, whose trailing blanks are not held; none
  // when their cells overlap or leave the row (rows are then held whole).
  std::int32_t* packed_columns;
  std::int32_t packed_count;
  std::int32_t reserved_packed;
};

// A zero-filled state from the pool, set up in front of the downstream sink,
// and the sink record that names it; null when the pool fails.
BufferedSinkState* make_buffered_sink(ResultSink* sink, MemoryPool* pool,
                                      const ResultSink* downstream);
// Frees what the state holds and the state itself.
void release_buffered_sink(BufferedSinkState** state);

GxStatus buffered_sink_define(std::int32_t column_count, const VariableNode* const* columns,
                              const std::int32_t* column_ids, std::int32_t table_id,
                              void* context, const KvpPair* pairs, std::int32_t pair_count);
GxStatus buffered_sink_write(const void* rows, const std::int32_t* offsets,
                             std::int32_t row_size, std::int32_t row_count,
                             std::int32_t table_id, void* context);
// Closes with the table id held since define. The downstream sink receives
// exactly one close from the stage whatever ends it (this close, or a
// failure in define); when it was never asked to define the table, the close
// carries table id 0.
GxStatus buffered_sink_close(std::int32_t table_id, void* context);

}  // namespace gx
