/*
 * Two stages of a chain of result sinks, each answering the same define, write and close calls and
 * passing its own on to a downstream sink. The column filter copies the column descriptions at
 * define, picks and orders the kept ones, and rebuilds each row in a one-row buffer before
 * forwarding it. The buffered stage forwards at once when every column is a double; otherwise it
 * holds all rows in packed form, measures the widest text of each column, and at close defines the
 * downstream with narrowed columns and replays the rows. Both keep their state in pool memory
 * reached through the sink's context pointers, and both need a define before a write. The copy and
 * free helpers at the top let descriptions and pairs outlive the define call that brought them.
 */
#include "tables/sink_chain.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/stop_watch.h"
#include "frame/util/text.h"
#include "tables/pool_memory.h"
#include "tables/status_ids.h"

namespace gx {
namespace {

// The empty text of a text pair copied without one.
constexpr char16_t kEmptyText[] = u"";

// A null pointer and a length of zero or less both count as no text, so callers need one test for
// a missing text.
std::int64_t text_units(const char16_t* text, std::int64_t length) {
  return text != nullptr && length > 0 ? length : 0;
}

// Answers the position just past the copied units, so that successive texts can be laid end to end
// in one block. The length must not be negative, because it is converted to an unsigned size.
char16_t* copy_units(char16_t* into, const char16_t* text, std::int64_t length) {
  std::memcpy(into, text, static_cast<std::size_t>(length) * sizeof(char16_t));
  return into + length;
}

// The bytes of a cell that count as written: up to and including the last
// unit (byte) that is not a blank. Only the part past `known` bytes is
// looked at: a width the column already reached cannot shrink. Four units
// are compared at a time.
std::int64_t widest_wide(const std::uint8_t* cell, std::int64_t units, std::int64_t known) {
  // Each unit is loaded in the machine's own order and all four are equal, so the comparison holds
  // whatever the byte order.
  constexpr std::uint64_t kFourBlanks = 0x0020002000200020ull;
  // With `known` 0, "abcde" in a cell of 10 units goes like this: units 6 to 9 are blank, so u
  // becomes 6; units 2 to 5 are not all blank, so the loop breaks; the unit loop then skips the
  // blank at 5, finds the 'e' at 4 and answers 10 bytes.
  std::int64_t u = units;
  const std::int64_t floor_units = known / 2;
  // The test keeps a whole group of four above the floor; fewer than four remaining units are left
  // to the loop below.
  while (u - 4 >= floor_units) {
    std::uint64_t word;
    std::memcpy(&word, cell + 2 * (u - 4), sizeof word);
    if (word != kFourBlanks) break;
    u -= 4;
  }
  for (; u > floor_units; --u) {
    char16_t c;
    std::memcpy(&c, cell + 2 * (u - 1), sizeof c);
    // Only U+0020 is a blank here. A zero unit counts as written, so a cell padded with zeros
    // measures its full width.
    if (c != u' ') return 2 * u;
  }
  return known;
}

// The same backward scan for one-byte text; answering `known` when nothing is found past it makes
// the result a running maximum over the rows.
std::int64_t widest_narrow(const std::uint8_t* cell, std::int64_t bytes, std::int64_t known) {
  for (std::int64_t b = bytes; b > known; --b) {
    if (cell[b - 1] != 0x20) return b;
  }
  return known;
}

// The bytes a cell of the column takes when it is copied whole.
std::int64_t copied_bytes(const VariableNode& column) {
  // An odd UTF-16 width is rounded down to whole units, so 7 gives 6. A double is 8 bytes whatever
  // width it declares, and a column of any other type copies nothing.
  const auto width = static_cast<std::int64_t>(column.width);
  switch (column.data_type) {
    case COLUMN_TYPE_DOUBLE:
      return 8;
    case COLUMN_TYPE_CHAR16:
      return width & ~std::int64_t{1};
    case COLUMN_TYPE_CHAR8:
      return width;
    default:
      return 0;
  }
}

// Row sizes and offsets are passed between sinks as 32-bit integers, so a sum kept in 64 bits is
// tested here before it is narrowed.
bool fits_row(std::int64_t bytes) { return bytes <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

// ---- copies ----

GxStatus copy_kvp_pairs(MemoryPool* pool, const KvpPair* pairs, std::int32_t count,
                        KvpPair** out) {
  *out = nullptr;
  // No pairs is a success with a null result, so callers must read null together with the status.
  if (pairs == nullptr || count <= 0) return GX_OK;
  // Every key is checked before anything is allocated, so a pair without a key is refused with
  // nothing to undo.
  for (std::int32_t i = 0; i < count; ++i) {
    if (text_units(pairs[i].key, pairs[i].key_length) == 0) return ST_PAIR_WITHOUT_KEY;
  }
  KvpPair* copy = pool_array<KvpPair>(pool, count);
  if (copy == nullptr) return GX_OUT_OF_MEMORY;
  for (std::int32_t i = 0; i < count; ++i) {
    const KvpPair& from = pairs[i];
    KvpPair& to = copy[i];
    to.kind = from.kind;
    to.number = from.number;
    char16_t* key = pool_array<char16_t>(pool, from.key_length, false);
    if (key == nullptr) {
      // Pair i has no key yet, so only the i finished pairs before it are freed along with the
      // array.
      free_kvp_pairs(pool, &copy, i);
      return GX_OUT_OF_MEMORY;
    }
    copy_units(key, from.key, from.key_length);
    to.key = key;
    to.key_length = from.key_length;
    // Pairs of other kinds carry their value in `number`; their text fields are not written here,
    // so they depend on the array starting out zeroed.
    if (from.kind != KVP_TEXT) continue;
    const std::int64_t units = text_units(from.text, from.text_length);
    // Set before the allocation below, so that a failure there leaves a pointer the free routine
    // knows to skip. An empty text thus ends up non-null with length 0.
    to.text = kEmptyText;
    if (units > 0) {
      char16_t* text = pool_array<char16_t>(pool, units, false);
      if (text == nullptr) {
        // Pair i already owns its key here, hence i + 1.
        free_kvp_pairs(pool, &copy, i + 1);
        return GX_OUT_OF_MEMORY;
      }
      copy_units(text, from.text, units);
      to.text = text;
      to.text_length = static_cast<std::int32_t>(units);
    }
  }
  *out = copy;
  return GX_OK;
}

void free_kvp_pairs(MemoryPool* pool, KvpPair** pairs, std::int32_t count) {
  if (pairs == nullptr || *pairs == nullptr) return;
  KvpPair* array = *pairs;
  for (std::int32_t i = 0; i < count; ++i) {
    pool_release(pool, array[i].key);
    // The shared empty text is static storage and is recognised by its address; handing it to the
    // pool would release memory the pool does not own.
    if (array[i].text != nullptr && array[i].text != kEmptyText) pool_release(pool, array[i].text);
  }
  pool_release(pool, *pairs);
}

// Makes three blocks: the pointer array, the records, and all names, formats and labels end to
// end. The first pass validates the columns and counts the units, and the second must copy exactly
// the texts counted there or it would run past the block. No terminators are added, so the stored
// lengths are the only ends of the texts.
GxStatus copy_column_descriptors(MemoryPool* pool, const VariableNode* const* columns,
                                 std::int32_t count, VariableNode*** out) {
  *out = nullptr;
  if (count < 0 || (count > 0 && columns == nullptr)) return ST_COLUMN_MISSING;
  std::int64_t units = 0;
  for (std::int32_t k = 0; k < count; ++k) {
    const VariableNode* c = columns[k];
    if (c == nullptr || text_units(c->name, c->name_length) == 0) return ST_COLUMN_MISSING;
    units += c->name_length + text_units(c->format, c->format_length) +
             text_units(c->label, c->label_length);
  }
  auto** pointers = pool_array<VariableNode*>(pool, count);
  // Zero columns still yield a non-null array, which keeps an empty definition distinct from a
  // failed one.
  if (count == 0) {
    *out = pointers;
    return pointers != nullptr ? GX_OK : GX_OUT_OF_MEMORY;
  }
  auto* records = pool_array<VariableNode>(pool, count, false);
  auto* texts = pool_array<char16_t>(pool, units, false);
  if (pointers == nullptr || records == nullptr || texts == nullptr) {
    pool_release(pool, texts);
    pool_release(pool, records);
    pool_release(pool, pointers);
    return GX_OUT_OF_MEMORY;
  }
  char16_t* at = texts;
  for (std::int32_t k = 0; k < count; ++k) {
    const VariableNode& from = *columns[k];
    VariableNode& to = records[k];
    // The whole record is copied first, then each pointer in it is redirected into the text block
    // or cleared.
    to = from;
    to.name = at;
    at = copy_units(at, from.name, from.name_length);
    to.format = nullptr;
    to.format_length = 0;
    if (const std::int64_t n = text_units(from.format, from.format_length); n > 0) {
      to.format = at;
      to.format_length = n;
      at = copy_units(at, from.format, n);
    }
    to.label = nullptr;
    to.label_length = 0;
    if (const std::int64_t n = text_units(from.label, from.label_length); n > 0) {
      to.label = at;
      to.label_length = n;
      at = copy_units(at, from.label, n);
    }
    // Nothing of the copy points into the dictionary or the caller's memory.
    to.next = nullptr;
    to.prev = nullptr;
    to.extra = nullptr;
    to.extra_length = 0;
    to.list_position = 0;
    to.kind_position = 0;
    to.level_record = nullptr;
    pointers[k] = &to;
  }
  *out = pointers;
  return GX_OK;
}

// Finds the other two blocks through the first pointer, so nobody may reorder the array or change
// the first record's name while the copy lives. `count` must be the count it was copied with:
// passing 0 for a non-empty copy would leave the records and texts unreleased.
void free_column_descriptors(MemoryPool* pool, VariableNode** copy, std::int32_t count) {
  if (copy == nullptr) return;
  if (count > 0 && copy[0] != nullptr) {
    // The first record starts the record block; its name starts the texts.
    const char16_t* texts = copy[0]->name;
    VariableNode* records = copy[0];
    pool_release(pool, texts);
    pool_release(pool, records);
  }
  pool_release(pool, copy);
}

// ---- the column filter ----

struct ColumnFilterState {
  MemoryPool* pool;
  // Borrowed, not copied: the downstream sink must stay where it is for as long as this one is
  // used.
  const ResultSink* downstream;
  // Set after the downstream define succeeds; cleared by a new define and by the close.
  std::uint8_t defined;
  // 1 when the list names the columns to keep, 0 when it names those to drop. Without any list it
  // is 0 and the empty list drops nothing.
  std::uint8_t keep_mode;
  std::int32_t table_id;
  std::int32_t column_count;
  VariableNode** columns;       // the copied incoming descriptions
  VariableNode** kept;          // the kept descriptions, in output order
  std::int32_t* kept_positions;  // their positions in the incoming definition
  std::int32_t* taken;          // per incoming column: its output position, or -1
  // Indexed by output position, and passed downstream as the offsets of each rebuilt row.
  std::int32_t* new_offsets;
  std::int32_t kept_count;
  std::int32_t new_width;
  ColumnListEntry* list;        // the copied list, a zero entry at its end
  // One block with the names of all name entries, which the copied list points into.
  char16_t* list_names;
  // Room for one output row; writes are refused while it is null.
  std::uint8_t* row;
};

namespace {

// An entry with a usable name counts as a name even when it also carries an id. An entry that is
// neither a name nor a positive id ends the list.
bool is_name_entry(const ColumnListEntry& e) { return e.name != nullptr && e.name_length >= 1; }
bool is_id_entry(const ColumnListEntry& e) { return !is_name_entry(e) && e.id >= 1; }

// Frees what one define built and leaves the list, so the filter can be defined again. It reads
// `column_count`, so it has to run before that is overwritten with a new count.
void release_define(ColumnFilterState* f) {
  free_column_descriptors(f->pool, f->columns, f->column_count);
  f->columns = nullptr;
  pool_release(f->pool, f->kept);
  pool_release(f->pool, f->kept_positions);
  pool_release(f->pool, f->taken);
  pool_release(f->pool, f->new_offsets);
  pool_release(f->pool, f->row);
  f->kept_count = 0;
  f->new_width = 0;
}

bool name_matches(const ColumnListEntry& e, const VariableNode& column) {
  return wide_equal_nocase(e.name, e.name_length, column.name, column.name_length) != 0;
}

// Whether incoming column k has an id the run of id entries names.
bool id_in_run(const ColumnListEntry* run, std::int32_t run_length, std::int32_t id) {
  for (std::int32_t i = 0; i < run_length; ++i) {
    if (run[i].id == id) return true;
  }
  return false;
}

// Records both directions at once: the output position of incoming column k, and k at that output
// position. The order of the calls is the output order.
void take(ColumnFilterState* f, std::int32_t k) {
  f->taken[k] = f->kept_count;
  f->kept_positions[f->kept_count++] = k;
}

// Builds the output order from the keep list. A name takes the first matching column not yet
// taken, so listing a name twice can take two columns of that name. Consecutive ids act as one set
// and are taken in incoming order: with ids 7, 5, 9 and the entries 9, 7, the output is 7 then 9.
// A name entry between those two would split the run and give 9 first.
void walk_keep_list(ColumnFilterState* f, const std::int32_t* ids) {
  const std::int32_t n = f->column_count;
  const ColumnListEntry* e = f->list;
  while (is_name_entry(*e) || is_id_entry(*e)) {
    if (is_name_entry(*e)) {
      for (std::int32_t k = 0; k < n; ++k) {
        // In a keep list a name reaches only columns without an id; numbered columns have to be
        // named by id.
        const bool unnumbered = ids == nullptr || ids[k] == 0;
        if (f->taken[k] < 0 && unnumbered && name_matches(*e, *f->columns[k])) {
          take(f, k);
          break;
        }
      }
      ++e;
      continue;
    }
    std::int32_t run = 0;
    while (is_id_entry(e[run])) ++run;
    for (std::int32_t k = 0; ids != nullptr && k < n; ++k) {
      if (f->taken[k] < 0 && id_in_run(e, run, ids[k])) take(f, k);
    }
    e += run;
  }
}

// Unlike the keep list, a name here matches a column whether or not it has an id, and one entry
// drops every column it matches.
bool dropped(const ColumnFilterState* f, const std::int32_t* ids, std::int32_t k) {
  for (const ColumnListEntry* e = f->list; is_name_entry(*e) || is_id_entry(*e); ++e) {
    if (is_name_entry(*e) ? name_matches(*e, *f->columns[k])
                          : (ids != nullptr && ids[k] == e->id)) {
      return true;
    }
  }
  return false;
}

ColumnFilterState* filter_of(void* context) { return static_cast<ColumnFilterState*>(context); }

}  // namespace

GxStatus make_column_filter_sink(ResultSink* sink, MemoryPool* pool, const ResultSink* downstream,
                                 const ColumnListEntry* keep, const ColumnListEntry* drop) {
  *sink = ResultSink{};
  // The two lists exclude each other. With neither, every column passes; with an empty keep list,
  // none does.
  if (keep != nullptr && drop != nullptr) return ST_FILTER_TWO_LISTS;
  const ColumnListEntry* list = keep != nullptr ? keep : drop;
  std::int32_t entries = 0;
  std::int64_t units = 0;
  // Counts the entries up to the terminator and the units of their names, so that the list and its
  // names can be copied in one allocation each.
  for (; list != nullptr && (is_name_entry(list[entries]) || is_id_entry(list[entries]));
       ++entries) {
    if (is_name_entry(list[entries])) units += list[entries].name_length;
  }
  auto* f = pool_array<ColumnFilterState>(pool, 1);
  if (f == nullptr) return GX_OUT_OF_MEMORY;
  f->pool = pool;
  f->downstream = downstream;
  f->keep_mode = keep != nullptr ? 1 : 0;
  // One entry more than counted: the walks stop at that last entry, which must stay zero.
  f->list = pool_array<ColumnListEntry>(pool, entries + 1);
  f->list_names = pool_array<char16_t>(pool, units, false);
  if (f->list == nullptr || f->list_names == nullptr) {
    pool_release(pool, f->list_names);
    pool_release(pool, f->list);
    pool_release(pool, f);
    return GX_OUT_OF_MEMORY;
  }
  char16_t* at = f->list_names;
  for (std::int32_t i = 0; i < entries; ++i) {
    // The id is copied along with the rest; only the name pointer is replaced, so the caller's
    // list need not outlive this call.
    f->list[i] = list[i];
    if (is_name_entry(list[i])) {
      f->list[i].name = at;
      at = copy_units(at, list[i].name, list[i].name_length);
    }
  }
  sink->define = column_filter_define;
  sink->write = column_filter_write;
  sink->close = column_filter_close;
  // All three calls share one state, and the query and release functions find it through
  // `define_context`.
  sink->define_context = sink->write_context = sink->close_context = f;
  return GX_OK;
}

bool column_filter_defined(const ResultSink* sink) {
  const auto* f = static_cast<const ColumnFilterState*>(sink->define_context);
  return f != nullptr && f->defined != 0;
}

std::int32_t column_filter_table_id(const ResultSink* sink) {
  const auto* f = static_cast<const ColumnFilterState*>(sink->define_context);
  return f != nullptr ? f->table_id : 0;
}

void release_column_filter_sink(ResultSink* sink) {
  ColumnFilterState* f = filter_of(sink->define_context);
  if (f != nullptr) {
    MemoryPool* pool = f->pool;
    release_define(f);
    pool_release(pool, f->list_names);
    pool_release(pool, f->list);
    pool_release(pool, f);
  }
  *sink = ResultSink{};
}

GxStatus column_filter_define(std::int32_t column_count, const VariableNode* const* columns,
                              const std::int32_t* column_ids, std::int32_t table_id,
                              void* context, const KvpPair* pairs, std::int32_t pair_count) {
  ColumnFilterState* f = filter_of(context);
  if (f == nullptr) return ST_SINK_NO_STATE;
  // A second define replaces the first, so what the earlier one built goes before the new count is
  // stored.
  release_define(f);
  f->defined = 0;
  const std::int32_t n = std::max(column_count, 0);
  MemoryPool* pool = f->pool;
  // The ids in output order are needed only during the downstream define and are released right
  // after it.
  std::int32_t* kept_ids = nullptr;
  if (column_ids != nullptr && (kept_ids = pool_array<std::int32_t>(pool, n)) == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  f->column_count = n;
  const GxStatus copied = copy_column_descriptors(pool, columns, n, &f->columns);
  f->kept = pool_array<VariableNode*>(pool, n);
  f->new_offsets = pool_array<std::int32_t>(pool, n);
  f->kept_positions = pool_array<std::int32_t>(pool, n);
  f->taken = pool_array<std::int32_t>(pool, n);
  if (copied != GX_OK || f->kept == nullptr || f->new_offsets == nullptr ||
      f->kept_positions == nullptr || f->taken == nullptr) {
    pool_release(pool, kept_ids);
    release_define(f);
    return copied != GX_OK ? copied : GX_OUT_OF_MEMORY;
  }
  // -1 marks a column as not taken; `walk_keep_list` tests for a negative value so that no column
  // is kept twice.
  std::fill(f->taken, f->taken + n, -1);
  f->table_id = table_id;
  if (f->keep_mode != 0) {
    walk_keep_list(f, column_ids);
  } else {
    for (std::int32_t k = 0; k < n; ++k) {
      if (!dropped(f, column_ids, k)) take(f, k);
    }
  }
  std::int64_t width = 0;
  for (std::int32_t j = 0; j < f->kept_count; ++j) {
    const std::int32_t k = f->kept_positions[j];
    VariableNode* column = f->columns[k];
    // These are the filter's own copies, so the caller's descriptions keep their old offsets and
    // indexes.
    column->row_offset = static_cast<std::int32_t>(width);
    column->index = j;
    f->new_offsets[j] = static_cast<std::int32_t>(width);
    f->kept[j] = column;
    if (kept_ids != nullptr) kept_ids[j] = column_ids[k];
    width += cell_span(static_cast<std::int64_t>(column->width));
    // Stops before the next offset could overflow 32 bits. The row is then not allocated, and the
    // define fails with the out-of-memory status.
    if (!fits_row(width)) break;
  }
  f->row = fits_row(width) ? pool_array<std::uint8_t>(pool, width) : nullptr;
  if (f->row == nullptr) {
    pool_release(pool, kept_ids);
    return GX_OUT_OF_MEMORY;
  }
  f->new_width = static_cast<std::int32_t>(width);
  const ResultSink* next = f->downstream;
  const GxStatus status = next->define(f->kept_count, f->kept, kept_ids, table_id,
                                       next->define_context, pairs, pair_count);
  if (status == GX_OK) f->defined = 1;
  pool_release(pool, kept_ids);
  return status;
}

GxStatus column_filter_write(const void* rows, const std::int32_t* offsets,
                             std::int32_t row_size, std::int32_t row_count,
                             std::int32_t table_id, void* context) {
  ColumnFilterState* f = filter_of(context);
  if (f == nullptr) return ST_SINK_NO_STATE;
  if (f->row == nullptr) return ST_SINK_NOT_DEFINED;
  const ResultSink* next = f->downstream;
  const auto* bytes = static_cast<const std::uint8_t*>(rows);
  GxStatus status = GX_OK;
  for (std::int32_t i = 0; i < row_count; ++i) {
    const std::uint8_t* row = bytes + static_cast<std::int64_t>(i) * row_size;
    // Clears the gaps between cells and the cells of columns that `copied_bytes` leaves at 0, so
    // that nothing of the previous row shows through.
    std::memset(f->row, 0, static_cast<std::size_t>(f->new_width));
    for (std::int32_t j = 0; j < f->kept_count; ++j) {
      // The incoming offsets are indexed by incoming position k and the new ones by output
      // position j.
      const std::int32_t k = f->kept_positions[j];
      std::memcpy(f->row + f->new_offsets[j], row + offsets[k],
                  static_cast<std::size_t>(copied_bytes(*f->kept[j])));
    }
    // Rows go on one at a time from the same buffer, which the next row overwrites. The first
    // status other than success ends the call, with the earlier rows already delivered.
    status = next->write(f->row, f->new_offsets, f->new_width, 1, table_id, next->write_context);
    if (status != GX_OK) return status;
  }
  return status;
}

// Clears the defined mark but keeps the copied descriptions until the next define or the release.
GxStatus column_filter_close(std::int32_t table_id, void* context) {
  ColumnFilterState* f = filter_of(context);
  if (f == nullptr) return ST_SINK_NO_STATE;
  f->defined = 0;
  const ResultSink* next = f->downstream;
  return next->close(table_id, next->close_context);
}

// ---- the buffered stage ----

namespace {

BufferedSinkState* buffered_of(void* context) { return static_cast<BufferedSinkState*>(context); }

std::uint8_t* chunk_rows(RowChunk* chunk) { return reinterpret_cast<std::uint8_t*>(chunk + 1); }

// Everything held goes; the state stays, closed.
void release_held(BufferedSinkState* b) {
  MemoryPool* pool = b->pool;
  for (RowChunk* c = b->first; c != nullptr;) {
    RowChunk* next = c->next;
    pool_release(pool, c);
    c = next;
  }
  b->first = b->last = nullptr;
  b->rows_held = 0;
  free_column_descriptors(pool, b->columns, b->column_count);
  b->columns = nullptr;
  // `offsets` is the start of the block; the other arrays are pointers into it and are not
  // released themselves.
  pool_release(pool, b->offsets);  // the measured widths and text columns with them
  b->measured = nullptr;
  b->text_columns = nullptr;
  pool_release(pool, b->column_ids);
  // Needs the pair count, so the count is cleared afterwards.
  free_kvp_pairs(pool, &b->pairs, b->pair_count);
  b->pair_count = 0;
  b->state = SINK_STATE_CLOSED;
}

// The one close the downstream sink receives, whatever ended the stage: with
// the table id when it was asked to define the table, else with 0.
GxStatus close_downstream(BufferedSinkState* b, GxStatus status) {
  const ResultSink* next = b->downstream;
  const GxStatus closed =
      next->close(b->downstream_defined != 0 ? b->table_id : 0, next->close_context);
  // Leaves the state closed, so a later close is refused instead of reaching the downstream a
  // second time.
  release_held(b);
  // An earlier failure wins over the status of the close.
  return status != GX_OK ? status : closed;
}

// With no columns the answer is true, so an empty table is passed straight through. A missing
// column gives false, which leads to the copying path, where it is reported.
bool all_numbers(std::int32_t n, const VariableNode* const* columns) {
  for (std::int32_t k = 0; k < n; ++k) {
    if (columns == nullptr || columns[k] == nullptr ||
        columns[k]->data_type != COLUMN_TYPE_DOUBLE) {
      return false;
    }
  }
  return true;
}

// The text columns whose trailing blanks a held row leaves out, by offset,
// with their widths beside them: every text column when their cells lie
// apart inside the row, else none. A UTF-16 cell of an odd width is held
// whole, so none then either.
void plan_packing(BufferedSinkState* b) {
  std::int32_t* order = b->packed_columns;
  std::int32_t* widths = order + b->column_count;
  // Stays 0 through every early return, and rows are then held whole: packing applies to all text
  // columns or to none.
  b->packed_count = 0;
  std::int32_t count = 0;
  for (std::int32_t t = 0; t < b->text_column_count; ++t) {
    const std::int32_t k = b->text_columns[t];
    const VariableNode& column = *b->columns[k];
    const std::int32_t offset = b->offsets[k];
    // The width is compared as unsigned before it is cast, so a huge value cannot turn negative
    // and slip through the sum below.
    if (column.width > static_cast<std::uint64_t>(b->row_size) || offset < 0 ||
        static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(column.width) > b->row_size ||
        (column.data_type == COLUMN_TYPE_CHAR16 && column.width % 2 != 0)) {
      return;
    }
    order[count++] = k;
  }
  // Packing and unpacking sweep a row once from front to back, so the cells must be in offset
  // order whatever the column order is.
  std::sort(order, order + count, [b](std::int32_t x, std::int32_t y) { return b->offsets[x] < b->offsets[y]; });
  std::int64_t end = 0;
  for (std::int32_t j = 0; j < count; ++j) {
    const std::int32_t k = order[j];
    // For example, a cell at 0 that is 16 wide followed by one at 8 gives 8 < 16. Cutting blanks
    // from either could then lose bytes of the other.
    if (b->offsets[k] < end) return;  // cells overlap
    widths[j] = static_cast<std::int32_t>(b->columns[k]->width);
    end = static_cast<std::int64_t>(b->offsets[k]) + widths[j];
  }
  b->packed_count = count;
}

// At the first write: the kept offsets, the measured widths (a number or a
// column of another type is 8 wide whatever it holds), the list of text
// columns that are measured row by row and the packing of a held row, in
// one block.
GxStatus start_measuring(BufferedSinkState* b, const std::int32_t* offsets,
                         std::int32_t row_size) {
  const std::int32_t n = b->column_count;
  // The parts are n offsets, n measured widths, n text column numbers, and 2n for packing: the
  // columns in offset order, then their widths. The measured widths of text columns are not set
  // here and rely on starting at 0.
  b->offsets = pool_array<std::int32_t>(b->pool, 5 * static_cast<std::int64_t>(n));
  if (b->offsets == nullptr) return GX_OUT_OF_MEMORY;
  b->measured = b->offsets + n;
  b->text_columns = b->offsets + 2 * n;
  b->packed_columns = b->offsets + 3 * n;
  std::copy(offsets, offsets + n, b->offsets);
  b->text_column_count = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    const std::uint32_t type = b->columns[k]->data_type;
    if (type == COLUMN_TYPE_CHAR16 || type == COLUMN_TYPE_CHAR8) {
      b->text_columns[b->text_column_count++] = k;
    } else {
      b->measured[k] = 8;
    }
  }
  // Set before the packing plan, which checks cells against it. A non-zero value also tells later
  // writes that the layout is fixed.
  b->row_size = row_size;
  plan_packing(b);
  return GX_OK;
}

void measure_row(BufferedSinkState* b, const std::uint8_t* row) {
  for (std::int32_t t = 0; t < b->text_column_count; ++t) {
    const std::int32_t k = b->text_columns[t];
    const VariableNode& column = *b->columns[k];
    const auto width = static_cast<std::int64_t>(column.width);
    const std::uint8_t* cell = row + b->offsets[k];
    // Passing the width reached so far lets each scan stop there, so long columns cost little once
    // a wide value has been seen.
    b->measured[k] = static_cast<std::int32_t>(
        column.data_type == COLUMN_TYPE_CHAR16 ? widest_wide(cell, width / 2, b->measured[k])
                                               : widest_narrow(cell, width, b->measured[k]));
  }
}

// The bytes of a packed cell that its text keeps: those before its trailing
// blanks.
std::int32_t kept_bytes(const VariableNode& column, const std::uint8_t* cell, std::int32_t width) {
  // The known width is 0 because this is the length in this one row, not the running maximum.
  return static_cast<std::int32_t>(column.data_type == COLUMN_TYPE_CHAR16 ? widest_wide(cell, width / 2, 0)
                                                                          : widest_narrow(cell, width, 0));
}

// The most bytes a held row can take.
std::int64_t packed_row_limit(const BufferedSinkState* b) {
  return static_cast<std::int64_t>(sizeof(std::int32_t)) * b->packed_count + b->row_size;
}

// Packs a row at `out`: the kept bytes of each packed cell, then the row
// without the trailing blanks of those cells. Answers the bytes written.
std::int64_t pack_row(const BufferedSinkState* b, const std::uint8_t* row, std::uint8_t* out) {
  const std::int32_t* order = b->packed_columns;
  const std::int32_t* widths = order + b->column_count;
  std::uint8_t* to = out + sizeof(std::int32_t) * static_cast<std::size_t>(b->packed_count);
  std::int64_t from = 0;
  for (std::int32_t j = 0; j < b->packed_count; ++j) {
    const std::int32_t offset = b->offsets[order[j]];
    const std::int32_t kept = kept_bytes(*b->columns[order[j]], row + offset, widths[j]);
    // Held rows follow each other without alignment, so the lengths are moved with memcpy rather
    // than through a pointer to int.
    std::memcpy(out + sizeof(std::int32_t) * static_cast<std::size_t>(j), &kept, sizeof kept);
    // Covers everything since the last packed cell, including numbers and gaps, plus the kept
    // start of this cell.
    const auto before = static_cast<std::size_t>(offset - from + kept);
    std::memcpy(to, row + from, before);
    to += before;
    from = static_cast<std::int64_t>(offset) + widths[j];
  }
  const auto rest = static_cast<std::size_t>(b->row_size - from);
  std::memcpy(to, row + from, rest);
  return (to + rest) - out;
}

// Unpacks a held row at `held` into `row` (row_size bytes), its left-out
// blanks put back; answers the bytes the held row took.
std::int64_t unpack_row(const BufferedSinkState* b, const std::uint8_t* held, std::uint8_t* row) {
  const std::int32_t* order = b->packed_columns;
  const std::int32_t* widths = order + b->column_count;
  const std::uint8_t* from = held + sizeof(std::int32_t) * static_cast<std::size_t>(b->packed_count);
  std::int64_t to = 0;
  for (std::int32_t j = 0; j < b->packed_count; ++j) {
    const std::int32_t offset = b->offsets[order[j]];
    std::int32_t kept = 0;
    std::memcpy(&kept, held + sizeof(std::int32_t) * static_cast<std::size_t>(j), sizeof kept);
    const auto before = static_cast<std::size_t>(offset - to + kept);
    std::memcpy(row + to, from, before);
    from += before;
    std::uint8_t* blanks = row + offset + kept;
    const std::int32_t blank_bytes = widths[j] - kept;
    if (b->columns[order[j]]->data_type == COLUMN_TYPE_CHAR16) {
      // The blank bytes are even here: `plan_packing` refuses odd UTF-16 widths, and the kept
      // length is a whole number of units.
      for (std::int32_t u = 0; u < blank_bytes / 2; ++u) {
        constexpr char16_t kBlank = u' ';
        std::memcpy(blanks + 2 * static_cast<std::size_t>(u), &kBlank, sizeof kBlank);
      }
    } else {
      std::memset(blanks, 0x20, static_cast<std::size_t>(blank_bytes));
    }
    to = static_cast<std::int64_t>(offset) + widths[j];
  }
  const auto rest = static_cast<std::size_t>(b->row_size - to);
  std::memcpy(row + to, from, rest);
  return (from + rest) - held;
}

GxStatus hold_row(BufferedSinkState* b, const std::uint8_t* row) {
  const std::int64_t limit = packed_row_limit(b);
  // Room is tested against the largest possible packed row, since the real size is known only
  // after packing. A chunk may therefore be left with some unused bytes at its end.
  if (b->last == nullptr || b->last->capacity - b->last->used < limit) {
    // A chunk of room for a chunk's rows held whole, at most a mebibyte
    // (and at least one row).
    constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
    // With a limit of 100 bytes and 500 rows per chunk the capacity is 50,000; a limit of two
    // mebibytes gets a chunk of just that size. Packed rows are often shorter, so a chunk can hold
    // more rows than `rows_per_chunk`.
    const std::int64_t capacity =
        std::max(limit, std::min(static_cast<std::int64_t>(b->rows_per_chunk) * limit, kChunkBytes));
    const std::int64_t bytes = static_cast<std::int64_t>(sizeof(RowChunk)) + capacity;
    auto* chunk = pool_array<std::uint8_t>(b->pool, bytes, false);
    if (chunk == nullptr) return GX_OUT_OF_MEMORY;
    auto* c = reinterpret_cast<RowChunk*>(chunk);
    c->row_count = 0;
    c->used = 0;
    c->capacity = capacity;
    c->next = nullptr;
    // Appended at the end, because the replay walks from `first` and must deliver the rows in the
    // order they came.
    if (b->last != nullptr) {
      b->last->next = c;
    } else {
      b->first = c;
    }
    b->last = c;
  }
  RowChunk* c = b->last;
  c->used += pack_row(b, row, chunk_rows(c) + c->used);
  ++c->row_count;
  ++b->rows_held;
  return GX_OK;
}

// The width a column reaches the caller with.
std::int64_t narrowed_width(const VariableNode& column, std::int32_t measured, bool any_rows) {
  // With no rows there is nothing to measure, so the declared width stands.
  if (!any_rows) return static_cast<std::int64_t>(column.width);
  // A text column that was blank in every row measures 0 and gets the width of one character
  // instead.
  if (measured > 0) return measured;
  switch (column.data_type) {
    case COLUMN_TYPE_CHAR16:
      return 2;
    case COLUMN_TYPE_CHAR8:
      return 1;
    default:
      return 8;
  }
}

// Defines the caller's writer with the narrowed columns and replays the rows.
GxStatus hand_over(BufferedSinkState* b) {
  const std::int32_t n = b->column_count;
  // When no row is held the measured widths may not exist, so they are read only behind this flag.
  const bool any_rows = b->rows_held > 0;
  MemoryPool* pool = b->pool;
  // Per column its new offset and the bytes a replayed cell takes; then the
  // copies of a replayed row, neighbouring cells that stay neighbours in one
  // copy (from, to, bytes).
  std::int32_t* layout = pool_array<std::int32_t>(pool, 5 * static_cast<std::int64_t>(n));
  if (layout == nullptr) return GX_OUT_OF_MEMORY;
  std::int32_t* offsets = layout;
  std::int32_t* cell_bytes = layout + n;
  std::int32_t* copy_from = layout + 2 * n;
  std::int32_t* copy_to = layout + 3 * n;
  std::int32_t* copy_bytes = layout + 4 * n;
  std::int64_t total = 0;
  for (std::int32_t k = 0; k < n && fits_row(total); ++k) {
    const VariableNode& column = *b->columns[k];
    const std::int64_t width = narrowed_width(column, any_rows ? b->measured[k] : 0, any_rows);
    const std::int64_t declared = column.data_type == COLUMN_TYPE_DOUBLE
                                      ? 8
                                      : static_cast<std::int64_t>(column.width);
    offsets[k] = static_cast<std::int32_t>(total);
    // Never more than the incoming cell holds. A column that is neither text nor double and is
    // declared 4 wide becomes 8 wide; 4 bytes are copied and the rest stay zero.
    cell_bytes[k] = static_cast<std::int32_t>(std::min(width, declared));
    total += cell_span(width);
  }
  // Without a write the row size is still 0, and the comparison below would refuse any table with
  // columns.
  if (!any_rows && fits_row(total)) b->row_size = static_cast<std::int32_t>(total);
  std::uint8_t* row = nullptr;
  std::uint8_t* whole = nullptr;  // a held row unpacked
  GxStatus status = GX_OK;
  if (!fits_row(total) || total > b->row_size) {
    status = ST_SINK_NARROW_WIDER;
  } else if ((row = pool_array<std::uint8_t>(pool, total)) == nullptr ||
             (any_rows && (whole = pool_array<std::uint8_t>(pool, b->row_size, false)) == nullptr)) {
    status = GX_OUT_OF_MEMORY;
  }
  if (status != GX_OK) {
    pool_release(pool, row);
    pool_release(pool, layout);
    return status;
  }
  std::int32_t copies = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    VariableNode& column = *b->columns[k];
    column.width = static_cast<std::uint64_t>(
        narrowed_width(column, any_rows ? b->measured[k] : 0, any_rows));
    column.row_offset = offsets[k];
    if (!any_rows || cell_bytes[k] == 0) continue;
    // A cell extends the previous copy when it follows it directly in both rows: after 8 bytes
    // from 0 to 0, a 5-byte cell at 8 in both makes one copy of 13. Only the latest copy is tried,
    // so columns out of offset order just make more copies.
    const bool joins = copies > 0 &&
                       copy_from[copies - 1] + copy_bytes[copies - 1] == b->offsets[k] &&
                       copy_to[copies - 1] + copy_bytes[copies - 1] == offsets[k];
    if (joins) {
      copy_bytes[copies - 1] += cell_bytes[k];
    } else {
      copy_from[copies] = b->offsets[k];
      copy_to[copies] = offsets[k];
      copy_bytes[copies++] = cell_bytes[k];
    }
  }
  const ResultSink* next = b->downstream;
  // Set before the call, so that a define that fails is still closed with its table id.
  b->downstream_defined = 1;
  status = next->define(n, b->columns, b->column_ids, b->table_id, next->define_context, b->pairs,
                        b->pair_count);
  for (RowChunk* c = b->first; status == GX_OK && c != nullptr; c = c->next) {
    const std::uint8_t* held = chunk_rows(c);
    for (std::int32_t i = 0; status == GX_OK && i < c->row_count; ++i) {
      // `unpack_row` answers the packed size, which is the only way to find the next row, as no
      // row lengths are stored.
      held += unpack_row(b, held, whole);
      std::memset(row, 0, static_cast<std::size_t>(total));
      for (std::int32_t c = 0; c < copies; ++c) {
        std::memcpy(row + copy_to[c], whole + copy_from[c], static_cast<std::size_t>(copy_bytes[c]));
      }
      status = next->write(row, offsets, static_cast<std::int32_t>(total), 1, b->table_id,
                           next->write_context);
    }
  }
  pool_release(pool, whole);
  pool_release(pool, row);
  pool_release(pool, layout);
  return status;
}

}  // namespace

// The caller keeps the returned state and frees it with `release_buffered_sink`; null means out of
// memory, with the sink left empty.
BufferedSinkState* make_buffered_sink(ResultSink* sink, MemoryPool* pool,
                                      const ResultSink* downstream) {
  *sink = ResultSink{};
  auto* b = pool_array<BufferedSinkState>(pool, 1);
  if (b == nullptr) return nullptr;
  b->pool = pool;
  b->downstream = downstream;
  b->rows_per_chunk = kRowsPerChunk;
  b->state = SINK_STATE_NEW;
  sink->define = buffered_sink_define;
  sink->write = buffered_sink_write;
  sink->close = buffered_sink_close;
  sink->define_context = sink->write_context = sink->close_context = b;
  return b;
}

// Frees the held rows without closing the downstream. The sink still points at the state
// afterwards and must not be called again.
void release_buffered_sink(BufferedSinkState** state) {
  if (state == nullptr || *state == nullptr) return;
  BufferedSinkState* b = *state;
  MemoryPool* pool = b->pool;
  release_held(b);
  pool_release(pool, b);
  *state = nullptr;
}

GxStatus buffered_sink_define(std::int32_t column_count, const VariableNode* const* columns,
                              const std::int32_t* column_ids, std::int32_t table_id,
                              void* context, const KvpPair* pairs, std::int32_t pair_count) {
  BufferedSinkState* b = buffered_of(context);
  if (b == nullptr) return ST_SINK_NO_STATE;
  // This stage serves one table: after a define or a close, a further define is refused.
  if (b->state != SINK_STATE_NEW) return ST_SINK_ALREADY_DEFINED;
  const std::int32_t n = std::max(column_count, 0);
  b->column_count = n;
  b->table_id = table_id;
  if (all_numbers(n, columns)) {
    // Nothing is held: the caller's writer is defined now and gets every row
    // as it comes.
    b->pass_through = 1;
    const ResultSink* next = b->downstream;
    b->downstream_defined = 1;
    const GxStatus status = next->define(column_count, columns, column_ids, table_id,
                                         next->define_context, pairs, pair_count);
    if (status != GX_OK) return close_downstream(b, status);
    b->state = SINK_STATE_DEFINED;
    return GX_OK;
  }
  b->pass_through = 0;
  GxStatus status = GX_OK;
  if (column_ids != nullptr) {
    b->column_ids = pool_array<std::int32_t>(b->pool, n, false);
    if (b->column_ids == nullptr) {
      status = GX_OUT_OF_MEMORY;
    } else {
      std::copy(column_ids, column_ids + n, b->column_ids);
    }
  }
  if (status == GX_OK) status = copy_column_descriptors(b->pool, columns, n, &b->columns);
  if (status == GX_OK) {
    status = copy_kvp_pairs(b->pool, pairs, pair_count, &b->pairs);
    // Null stands for both no pairs and a failed copy, and the count must then be 0 to match.
    b->pair_count = b->pairs != nullptr ? pair_count : 0;
  }
  // The downstream was not defined on this path, so it is closed with table id 0 at once; the
  // caller's own close is then answered as already closed.
  if (status != GX_OK) return close_downstream(b, status);
  b->state = SINK_STATE_DEFINED;
  return GX_OK;
}

GxStatus buffered_sink_write(const void* rows, const std::int32_t* offsets,
                             std::int32_t row_size, std::int32_t row_count,
                             std::int32_t table_id, void* context) {
  BufferedSinkState* b = buffered_of(context);
  if (b == nullptr) return ST_SINK_NO_STATE;
  if (b->state != SINK_STATE_DEFINED) return ST_SINK_NOT_DEFINED;
  if (b->stop != nullptr) {
    if (const GxStatus s = b->stop->look(); s != GX_OK) return s;
  }
  if (b->pass_through != 0) {
    const ResultSink* next = b->downstream;
    return next->write(rows, offsets, row_size, row_count, table_id, next->write_context);
  }
  // An empty write returns before the layout is fixed, so its offsets and row size do not bind
  // later writes.
  if (row_count < 1) return GX_OK;
  const std::int32_t n = b->column_count;
  // The first write with rows sets the row size and offsets; later ones must repeat them, because
  // one layout is used to unpack every held row.
  if (b->row_size == 0) {
    if (const GxStatus s = start_measuring(b, offsets, row_size); s != GX_OK) return s;
  } else if (row_size != b->row_size) {
    return ST_SINK_ROW_SIZE;
  } else if (!std::equal(offsets, offsets + n, b->offsets)) {
    return ST_SINK_OFFSETS;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(rows);
  for (std::int32_t i = 0; i < row_count; ++i) {
    const std::uint8_t* row = bytes + static_cast<std::int64_t>(i) * row_size;
    // Held before it is measured, so a failed allocation does not leave widths counted for a row
    // that was not kept.
    if (const GxStatus s = hold_row(b, row); s != GX_OK) return s;
    measure_row(b, row);
  }
  return GX_OK;
}

// The table id passed in is ignored; the one stored at define is used.
GxStatus buffered_sink_close(std::int32_t, void* context) {
  BufferedSinkState* b = buffered_of(context);
  if (b == nullptr) return ST_SINK_NO_STATE;
  switch (b->state) {
    case SINK_STATE_CLOSED:
      return ST_SINK_ALREADY_CLOSED;
    case SINK_STATE_NEW:
      // Nothing was defined: the close goes on alone.
      return close_downstream(b, GX_OK);
    case SINK_STATE_DEFINED:
      break;
  }
  if (b->pass_through != 0) return close_downstream(b, GX_OK);
  // The replay runs first, and its status goes into the close, so the downstream is closed even
  // when the define or a row failed.
  return close_downstream(b, hand_over(b));
}

}  // namespace gx
