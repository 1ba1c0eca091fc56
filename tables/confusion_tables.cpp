// The confusion tables of a class tree: one partition's matrix (ids 21, 22,
// 23) with a row per actual level and a column per predicted level, and the
// merged tables (25: every partition the model has and the stored matrix;
// 27: the stored matrix alone), which run the one-partition writer once per
// partition into a capture stage that makes one table of them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/util/text.h"
#include "frame/util/text_buffer.h"
#include "tables/level_names.h"
#include "tables/pool_memory.h"
#include "tables/sink_chain.h"
#include "tables/status_ids.h"
#include "tables/tree_tables.h"
#include "tree/confusion.h"

namespace gx {
namespace {

// Ids for the message catalog. The first three give column labels; the others are texts for the
// Partition cell, from which partition_text picks one for each pass.
constexpr GxStatus kActualValueLabel = 0x867fda5eu;
constexpr GxStatus kControlLabel = 0x867fda73u;
constexpr GxStatus kMisclassLabel = 0x867fda93u;
constexpr GxStatus kTrainingText = 0x867fda91u;
constexpr GxStatus kTrainingOnlyText = 0x867fda94u;
constexpr GxStatus kValidationText = 0x867fda90u;
constexpr GxStatus kTestText = 0x867fda92u;
constexpr GxStatus kStoredText = 0x867fda95u;

// Widths are in bytes and text is in 2-byte units, so the 64 bytes of the ActualValue cell are the
// 32 units of kLevelTextUnits. Change the two together, or put_level_text could write past its
// cell.
constexpr std::int64_t kActualValueBytes = 64;
constexpr std::int64_t kPartitionBytes = 64;
constexpr std::int64_t kControlBytes = 2;
constexpr std::int64_t kLevelTextUnits = 32;

// Writes one partition's matrix to a sink: run picks the data role from the pass id, has describe
// lay out the columns, fills the matrix, then sends define, one row per actual level, and close.
// The sink may be the caller's own or the capture stage below, which relies on the rows coming in
// level order.
class ConfusionTable {
 public:
  ConfusionTable(const TableCall& call, std::int32_t pass_id, const ResultSink* sink)
      : call_(call), pass_(pass_id), sink_(sink), pool_(call.pool()), layout_(pool_) {}
  ~ConfusionTable() {
    // Only a matrix made by run is held in matrix_. The stored one belongs to the context and is
    // used through a local pointer, so it is not released here.
    pool_release(pool_, matrix_);
    pool_release(pool_, column_ids_);
  }

  GxStatus run() {
    if (call_.interval_target()) return GX_CONFUSION_NEEDS_CLASS;
    const TreeNode* root = call_.first_root();
    DataRole role = DataRole::ROLE_TRAINING;
    if (pass_ == TABLE_CONFUSION_VALID) {
      // Whether the first root carries sums for the role decides if the partition exists. The
      // check comes before anything is allocated or sent to the sink.
      if (root->valid_sums == nullptr) return ST_NO_VALIDATION_DATA;
      role = DataRole::ROLE_VALIDATION;
    } else if (pass_ == TABLE_CONFUSION_TEST) {
      if (root->test_sums == nullptr) return ST_NO_TEST_DATA;
      role = DataRole::ROLE_TEST;
    }
    const std::int32_t levels = call_.level_count();
    // Widened before multiplying, so that the square of a large level count does not overflow 32
    // bits.
    const std::int64_t cells = static_cast<std::int64_t>(levels) * levels;
    const double* matrix = call_.context->stored_confusion;
    if (pass_ != TABLE_CONFUSION_STORED) {
      if ((matrix_ = pool_array<double>(pool_, cells)) == nullptr) return GX_OUT_OF_MEMORY;
      matrix = matrix_;
    }
    // This can only be the stored pass without a stored matrix, since a failed allocation has
    // already returned.
    if (matrix == nullptr) return GX_NULL_ARGUMENT;
    if (const GxStatus s = describe(levels); s != GX_OK) return s;
    if (pass_ != TABLE_CONFUSION_STORED) {
      // Filled before define, so a failure here leaves the sink without a table that has been
      // opened but has no rows.
      if (const GxStatus s = tree_confusion_matrix(call_.trees[0], matrix_, role); s != GX_OK) {
        return s;
      }
    }
    if (const GxStatus s = layout_.define(sink_, pass_, column_ids_); s != GX_OK) return s;
    for (std::int32_t a = 0; a < levels; ++a) {
      layout_.clear_row();
      put_level_text(a);
      for (std::int32_t j = 1; j <= levels; ++j) {
        // The matrix lies predicted level by predicted level, while the rows go by actual level.
        // With 3 levels, actual level 1 and column 3 read element 2 * 3 + 1 = 7.
        layout_.put_number(j, matrix[static_cast<std::int64_t>(j - 1) * levels + a]);
      }
      if (const GxStatus s = layout_.write_row(sink_, pass_); s != GX_OK) return s;
    }
    return sink_->close(pass_, sink_->close_context);
  }

 private:
  GxStatus describe(std::int32_t levels) {
    // One column for the actual level's text and one per predicted level. Column j stands for
    // level j - 1 throughout the class.
    if (const GxStatus s = layout_.reserve(levels + 1); s != GX_OK) return s;
    if ((column_ids_ = pool_array<std::int32_t>(pool_, levels + 1)) == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    layout_.set_text_column(0, kActualValueBytes);
    void* locale = call_.context->locale_context;
    if (const GxStatus s = name_column(layout_, 0, u"ActualValue", kActualValueLabel, locale);
        s != GX_OK) {
      return s;
    }
    for (std::int32_t j = 1; j <= levels; ++j) {
      layout_.set_number_column(j);
      column_ids_[j] = 1;
      char16_t name[kColumnNameUnits];
      // The append functions write at the position held in length and move it on, so it has to be
      // 0 before each new text.
      std::int64_t length = 0;
      append_level_column_name(call_.target, call_.variable_level(j - 1), LEVEL_PREFIX_PREDICTED,
                               0, call_.context->transcoder, name, &length, kColumnNameUnits,
                               nullptr, call_.context->first_level_kept);
      layout_.append_name(j, {name, static_cast<std::size_t>(length)});
      char16_t label[kColumnLabelUnits];
      length = 0;
      append_level_text(call_.target, call_.variable_level(j - 1), call_.context->transcoder,
                        label, &length, kColumnLabelUnits, nullptr);
      layout_.append_label(j, {label, static_cast<std::size_t>(length)});
    }
    return layout_.finish();
  }

  void put_level_text(std::int32_t a) {
    std::int64_t position = 0;
    // Writes straight into the row buffer of the layout, so clear_row has to come first or it
    // would wipe the text.
    append_level_text(call_.target, call_.variable_level(a), call_.context->transcoder,
                      layout_.text_cell(0), &position, kLevelTextUnits, nullptr);
  }

  const TableCall& call_;
  std::int32_t pass_;
  const ResultSink* sink_;
  // Declared before layout_, because members are initialized in declaration order and layout_ is
  // built from pool_.
  MemoryPool* pool_;
  TableLayout layout_;
  double* matrix_ = nullptr;
  std::int32_t* column_ids_ = nullptr;
};

// ---- the capture stage ----

constexpr std::int32_t kAddedColumns = 3;
// Each added column owns one slot of this size in added_texts: the name at its start, the label
// kColumnNameUnits later.
constexpr std::int64_t kAddedTextUnits = kColumnNameUnits + kColumnLabelUnits;

// Describes Partition, Control and LevelMisclassRate, which follow the n incoming columns. The
// descriptors point into s.added_texts, so both blocks must live as long as downstream may read
// the columns. It needs incoming_row_size, pointers and offsets to be set already.
GxStatus describe_added(MergedTableState& s, std::int32_t n) {
  s.added = pool_array<VariableNode>(s.pool, kAddedColumns);
  s.added_texts = pool_array<char16_t>(s.pool, kAddedColumns * kAddedTextUnits, false);
  if (s.added == nullptr || s.added_texts == nullptr) return GX_OUT_OF_MEMORY;
  const struct {
    std::u16string_view name;
    GxStatus label;
    std::uint32_t type;
    std::int64_t width;
  } specs[kAddedColumns] = {{u"Partition", 0, COLUMN_TYPE_CHAR16, kPartitionBytes},
                            {u"Control", kControlLabel, COLUMN_TYPE_CHAR16, kControlBytes},
                            {u"LevelMisclassRate", kMisclassLabel, COLUMN_TYPE_DOUBLE, 8}};
  // The added cells start where the incoming row ends, so an incoming row can be copied to the
  // front of the merged one unchanged. With an incoming row of 88 bytes, Partition lies at 88,
  // Control at 152 and the rate at 160.
  std::int64_t offset = s.incoming_row_size;
  for (std::int32_t i = 0; i < kAddedColumns; ++i) {
    VariableNode& c = s.added[i];
    char16_t* name = s.added_texts + i * kAddedTextUnits;
    char16_t* label = name + kColumnNameUnits;
    c.type = ROLE_RESULT_COLUMN;
    c.index = n + i;
    c.data_type = specs[i].type;
    c.width = static_cast<std::uint64_t>(specs[i].width);
    c.name = name;
    c.label = label;
    append_text(specs[i].name.data(), static_cast<std::int64_t>(specs[i].name.size()), name,
                &c.name_length, kColumnNameUnits, nullptr);
    // Partition has label id 0, so no catalog text is fetched for it.
    if (specs[i].label != 0) {
      const GxStatus st = format_catalog_message(s.locale_context, specs[i].label, label,
                                                 kColumnLabelUnits, &c.label_length);
      if (!text_ok(st)) return st;
    }
    // Partition at the incoming row size, Control 64 bytes later, the rate
    // 8 bytes after Control.
    c.row_offset = static_cast<std::int32_t>(offset);
    s.offsets[n + i] = c.row_offset;
    offset += cell_span(specs[i].width);
    s.pointers[n + i] = &c;
  }
  s.merged_row_size = static_cast<std::int32_t>(offset);
  return GX_OK;
}

GxStatus first_define(MergedTableState& s, std::int32_t n, const VariableNode* const* columns,
                      const std::int32_t* column_ids, const KvpPair* pairs,
                      std::int32_t pair_count) {
  if (n < 0 || columns == nullptr) return ST_COLUMN_MISSING;
  // The columns are copied because they belong to the layout of a ConfusionTable that ends with
  // its pass, while the later passes still need them.
  if (const GxStatus st = copy_column_descriptors(s.pool, columns, n, &s.columns); st != GX_OK) {
    return st;
  }
  s.incoming_count = n;
  s.merged_count = n + kAddedColumns;
  s.pointers = pool_array<const VariableNode*>(s.pool, s.merged_count);
  s.offsets = pool_array<std::int32_t>(s.pool, s.merged_count);
  if (s.pointers == nullptr || s.offsets == nullptr) return GX_OUT_OF_MEMORY;
  // The row size is not passed to define, so it is worked out as the furthest end of any column.
  // Every later write is checked against it.
  std::int64_t end = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    s.pointers[k] = s.columns[k];
    s.offsets[k] = s.columns[k]->row_offset;
    end = std::max<std::int64_t>(end, s.columns[k]->row_offset +
                                          cell_span(static_cast<std::int64_t>(s.columns[k]->width)));
  }
  s.incoming_row_size = static_cast<std::int32_t>(end);
  if (const GxStatus st = describe_added(s, n); st != GX_OK) return st;
  if (column_ids != nullptr) {
    if ((s.column_ids = pool_array<std::int32_t>(s.pool, s.merged_count)) == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    // Fills only the first n ids; the entries of the added columns stay as pool_array left them.
    std::copy(column_ids, column_ids + n, s.column_ids);
  }
  if ((s.row = pool_array<std::uint8_t>(s.pool, s.merged_row_size)) == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  // Set once the buffers exist, which is what merged_table_write needs. An error from downstream
  // still ends the run, as the pass returns it and the loop over the passes stops.
  s.defined = 1;
  return s.downstream->define(s.merged_count, s.pointers, s.column_ids, s.table_id,
                              s.downstream->define_context, pairs, pair_count);
}

GxStatus partition_text(const MergedTableState& s, std::int32_t pass_id) {
  switch (pass_id) {
    case TABLE_CONFUSION_TEST: return kTestText;
    case TABLE_CONFUSION_VALID: return kValidationText;
    case TABLE_CONFUSION_STORED: return kStoredText;
    // The training pass lands here. A nonzero first_partition_text replaces the plain training
    // text.
    default: return s.first_partition_text != 0 ? s.first_partition_text : kTrainingText;
  }
}

double read_number(const std::uint8_t* row, std::int32_t offset) {
  double v;
  // Copied rather than read through a cast pointer, since the row is plain bytes and its alignment
  // is not known here.
  std::memcpy(&v, row + offset, sizeof v);
  return v;
}

}  // namespace

// Called once per partition, but only the first call reaches downstream, under the merged table's
// id instead of the pass id it was given.
GxStatus merged_table_define(std::int32_t column_count, const VariableNode* const* columns,
                             const std::int32_t* column_ids, std::int32_t /*table_id*/,
                             void* context, const KvpPair* pairs, std::int32_t pair_count) {
  auto* s = static_cast<MergedTableState*>(context);
  if (s == nullptr) return ST_SINK_NO_STATE;
  // Reset for every partition, even when the define goes no further, because the counter tells
  // merged_table_write where the diagonal is.
  s->row_counter = 0;
  if (s->boundary != 0 || s->defined != 0) return GX_OK;
  return first_define(*s, column_count, columns, column_ids, pairs, pair_count);
}

// Widens each incoming row with its partition's text, the Control mark and the misclassification
// rate, then sends it downstream by itself. Here table_id is the pass id and selects the text;
// downstream gets s->table_id.
GxStatus merged_table_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                            std::int32_t row_count, std::int32_t table_id, void* context) {
  auto* s = static_cast<MergedTableState*>(context);
  if (s == nullptr) return ST_SINK_NO_STATE;
  if (s->defined == 0) return ST_SINK_NOT_DEFINED;
  const auto* bytes = static_cast<const std::uint8_t*>(rows);
  const std::int32_t n = s->incoming_count;
  for (std::int32_t i = 0; i < row_count; ++i) {
    std::memset(s->row, 0, static_cast<std::size_t>(s->merged_row_size));
    // All passes share the offsets fixed by the first define, so a row of another size cannot be
    // merged.
    if (row_size != s->incoming_row_size) return ST_MERGED_ROW_SIZE;
    const std::uint8_t* in = bytes + static_cast<std::int64_t>(i) * row_size;
    std::memcpy(s->row, in, static_cast<std::size_t>(row_size));
    const VariableNode& partition = *s->pointers[n];
    auto* cell = reinterpret_cast<char16_t*>(s->row + partition.row_offset);
    const std::int64_t units = static_cast<std::int64_t>(partition.width) / 2;
    // Blanks first, so that a text shorter than the cell is padded with spaces and not with the
    // zeros of the memset.
    fill_wide(cell, u' ', units);
    std::int64_t written = 0;
    format_catalog_message(s->locale_context, partition_text(*s, table_id), cell, units, &written);
    auto* control = reinterpret_cast<char16_t*>(s->row + s->pointers[n + 1]->row_offset);
    control[0] = u' ';
    // A 1 marks the first row after a close, which is the first row of the second and later
    // partitions. The very first row of the merged table keeps its blank.
    if (s->boundary != 0) {
      control[0] = u'1';
      s->boundary = 0;
    }
    // The share of the row's weight off its diagonal cell.
    double total = 0.0;
    double off = 0.0;
    const std::int32_t* in_offsets = offsets != nullptr ? offsets : s->offsets;
    // Starts at 1 because column 0 is the text of the actual level.
    for (std::int32_t k = 1; k < n; ++k) {
      if (s->columns[k]->data_type != COLUMN_TYPE_DOUBLE) continue;
      const double v = read_number(in, in_offsets[k]);
      total += v;
      // Row r has its diagonal in column r + 1. For the second row with cells 3, 15 and 2, the 15
      // is skipped, giving off = 5, total = 20 and a rate of 0.25.
      if (k != s->row_counter + 1) off += v;
    }
    // A level without observations has a total of 0 and gets a missing rate instead of a division
    // by zero.
    const double rate = std::fabs(total) > 1e-18 ? off / total : kMissing;
    std::memcpy(s->row + s->pointers[n + 2]->row_offset, &rate, sizeof rate);
    const ResultSink* d = s->downstream;
    if (const GxStatus st = d->write(s->row, s->offsets, s->merged_row_size, 1, s->table_id,
                                     d->write_context);
        st != GX_OK) {
      return st;
    }
    ++s->row_counter;
  }
  return GX_OK;
}

GxStatus merged_table_close(std::int32_t, void* context) {
  auto* s = static_cast<MergedTableState*>(context);
  if (s == nullptr) return ST_SINK_NO_STATE;
  // Not passed on: downstream must see a single close, which write_merged_confusion_table makes
  // after the last pass.
  s->boundary = 1;
  return GX_OK;
}

// Builds the capture stage and points the three callbacks of sink at it. The caller owns the state
// and must keep it until the last call through sink, then hand it to release_merged_table_state.
// The define logic counts on boundary and defined starting at 0.
MergedTableState* make_merged_table_state(ResultSink* sink, MemoryPool* pool,
                                          const ResultSink* downstream, void* locale_context,
                                          std::int32_t table_id) {
  auto* s = pool_array<MergedTableState>(pool, 1);
  if (s == nullptr) return nullptr;
  s->downstream = downstream;
  s->pool = pool;
  s->locale_context = locale_context;
  s->table_id = table_id;
  *sink = ResultSink{};
  sink->define = merged_table_define;
  sink->write = merged_table_write;
  sink->close = merged_table_close;
  sink->define_context = sink->write_context = sink->close_context = s;
  return s;
}

void release_merged_table_state(MergedTableState** state) {
  if (state == nullptr || *state == nullptr) return;
  MergedTableState* s = *state;
  // Taken out first, because the state that holds the pool pointer is itself the last block
  // released.
  MemoryPool* pool = s->pool;
  free_column_descriptors(pool, s->columns, s->incoming_count);
  pool_release(pool, s->pointers);
  pool_release(pool, s->offsets);
  pool_release(pool, s->added);
  pool_release(pool, s->added_texts);
  pool_release(pool, s->column_ids);
  pool_release(pool, s->row);
  pool_release(pool, *state);
}

GxStatus write_confusion_table(const TableCall& call, std::int32_t pass_id,
                               const ResultSink* sink) {
  ConfusionTable table(call, pass_id, sink);
  return table.run();
}

GxStatus write_merged_confusion_table(const TableCall& call) {
  const TreeNode* root = call.first_root();
  // Room for the longest list: training, validation, test and stored.
  std::int32_t passes[4];
  std::int32_t count = 0;
  GxStatus first_text = kStoredText;
  if (call.table_id == TABLE_CONFUSION_STORED) {
    passes[count++] = TABLE_CONFUSION_STORED;
  } else {
    passes[count++] = TABLE_CONFUSION_TRAIN;
    if (root->valid_sums != nullptr) passes[count++] = TABLE_CONFUSION_VALID;
    if (root->test_sums != nullptr) passes[count++] = TABLE_CONFUSION_TEST;
    // With 0, partition_text falls back to kTrainingText. Training alone gets kTrainingOnlyText,
    // and so does training next to a stored matrix, whatever other partitions there are.
    first_text = count == 1 ? kTrainingOnlyText : 0;
    if (call.context->stored_confusion != nullptr) {
      passes[count++] = TABLE_CONFUSION_STORED;
      first_text = kTrainingOnlyText;
    }
  }
  ResultSink capture{};
  MergedTableState* state = make_merged_table_state(&capture, call.pool(), call.sink,
                                                    call.context->locale_context, call.table_id);
  if (state == nullptr) return GX_OUT_OF_MEMORY;
  state->first_partition_text = first_text;
  GxStatus status = GX_OK;
  // Stops at the first failing pass; rows already sent downstream stay there.
  for (std::int32_t i = 0; i < count && status == GX_OK; ++i) {
    status = write_confusion_table(call, passes[i], &capture);
  }
  // The chain is closed once, here, also after a failed pass.
  const GxStatus closed = call.sink->close(call.table_id, call.sink->close_context);
  release_merged_table_state(&state);
  // A failed pass outranks the result of the close, so the first cause is the one reported.
  return status != GX_OK ? status : closed;
}

}  // namespace gx
