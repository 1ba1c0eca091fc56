/*
 * Builds a result table's column descriptions and its one reusable row, and hands both to a sink.
 * The calls have an order: reserve wires up the records, the set and append methods fill them,
 * finish fixes the offsets and allocates the row, and define announces the table. Then each row is
 * cleared, filled by the put methods and sent with write_row. Closing the table is left to the
 * caller, as nothing here calls the sink's close.
 */
#include "tables/table_layout.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/util/text.h"
#include "frame/util/text_buffer.h"
#include "tables/pool_memory.h"
#include "tables/sink_chain.h"

namespace gx {

TableLayout::~TableLayout() {
  pool_release(pool_, row_);
  pool_release(pool_, offsets_);
  pool_release(pool_, labels_);
  pool_release(pool_, names_);
  pool_release(pool_, pointers_);
  pool_release(pool_, records_);
}

// Call it once, before any other method: the setters index these arrays without a check. After a
// failure the blocks already obtained stay in their members until the destructor releases them.
GxStatus TableLayout::reserve(std::int32_t count) {
  count_ = std::max(count, 0);
  records_ = pool_array<VariableNode>(pool_, count_);
  pointers_ = pool_array<const VariableNode*>(pool_, count_);
  names_ = pool_array<char16_t>(pool_, count_ * kColumnNameUnits, false);
  labels_ = pool_array<char16_t>(pool_, count_ * kColumnLabelUnits, false);
  offsets_ = pool_array<std::int32_t>(pool_, count_);
  if (records_ == nullptr || pointers_ == nullptr || names_ == nullptr || labels_ == nullptr ||
      offsets_ == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  for (std::int32_t k = 0; k < count_; ++k) {
    VariableNode& c = records_[k];
    c.type = ROLE_RESULT_COLUMN;
    c.index = k;
    c.name = name_at(k);
    c.label = label_at(k);
    // Points into records_ rather than at a copy, so types, names and labels set later still reach
    // the sink at define.
    pointers_[k] = &c;
  }
  return GX_OK;
}

void TableLayout::set_column(std::int32_t k, std::uint32_t type, std::int64_t width) {
  records_[k].data_type = type;
  // The width field is unsigned, so a negative width would turn into a huge one; it becomes 0
  // instead.
  records_[k].width = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0));
}

void TableLayout::append_name(std::int32_t k, std::u16string_view text) {
  VariableNode& c = records_[k];
  append_text(text.data(), static_cast<std::int64_t>(text.size()), name_at(k), &c.name_length,
              kColumnNameUnits, nullptr);
}

void TableLayout::append_name_integer(std::int32_t k, std::int32_t value) {
  append_integer_text(value, name_at(k), &records_[k].name_length, kColumnNameUnits, nullptr);
}

void TableLayout::append_label(std::int32_t k, std::u16string_view text) {
  append_text(text.data(), static_cast<std::int64_t>(text.size()), label_at(k),
              &records_[k].label_length, kColumnLabelUnits, nullptr);
}

void TableLayout::append_label_integer(std::int32_t k, std::int32_t value) {
  append_integer_text(value, label_at(k), &records_[k].label_length, kColumnLabelUnits,
                      nullptr);
}

void TableLayout::append_label_number(std::int32_t k, double value) {
  append_number_text8(value, label_at(k), &records_[k].label_length, kColumnLabelUnits, nullptr);
}

// Widths must be final here, as later changes do not move the offsets. Widths 8, 10 and 8 give
// offsets 0, 8 and 24 and a row size of 32.
GxStatus TableLayout::finish() {
  std::int64_t total = 0;
  for (std::int32_t k = 0; k < count_; ++k) {
    records_[k].row_offset = static_cast<std::int32_t>(total);
    offsets_[k] = static_cast<std::int32_t>(total);
    total += cell_span(static_cast<std::int64_t>(records_[k].width));
    // Checked after every column in 64 bits, so the next offset and the row size fit their 32-bit
    // fields.
    if (total > std::numeric_limits<std::int32_t>::max()) return GX_OUT_OF_MEMORY;
  }
  row_size_ = static_cast<std::int32_t>(total);
  row_ = pool_array<std::uint8_t>(pool_, total);
  return row_ != nullptr ? GX_OK : GX_OUT_OF_MEMORY;
}

void TableLayout::clear_row() {
  std::memset(row_, 0, static_cast<std::size_t>(row_size_));
  for (std::int32_t k = 0; k < count_; ++k) {
    const VariableNode& c = records_[k];
    if (c.data_type == COLUMN_TYPE_CHAR16) {
      // Only the declared width is blanked; the padding up to the next multiple of 8 stays zero.
      fill_wide(text_cell(k), u' ', cell_units(k));
    } else if (c.data_type == COLUMN_TYPE_CHAR8) {
      std::memset(row_ + offsets_[k], 0x20, static_cast<std::size_t>(c.width));
    }
  }
}

void TableLayout::put_number(std::int32_t k, double value) {
  std::memcpy(row_ + offsets_[k], &value, sizeof value);
}

char16_t* TableLayout::text_cell(std::int32_t k) {
  return reinterpret_cast<char16_t*>(row_ + offsets_[k]);
}

std::int64_t TableLayout::cell_units(std::int32_t k) const {
  return static_cast<std::int64_t>(records_[k].width) / 2;
}

// Writes no blanks after the text, so clear_row must come first or the tail of a longer earlier
// text remains. A 10-byte cell takes 5 units of an 8-unit text.
void TableLayout::put_text(std::int32_t k, const char16_t* text, std::int64_t length) {
  const std::int64_t n = std::min(std::max<std::int64_t>(length, 0), cell_units(k));
  if (text != nullptr && n > 0) {
    std::memcpy(text_cell(k), text, static_cast<std::size_t>(n) * sizeof(char16_t));
  }
}

GxStatus TableLayout::put_message(std::int32_t k, void* context, GxStatus id,
                                  std::int64_t units) {
  std::int64_t written = 0;
  return format_catalog_message(context, id, text_cell(k), std::min(units, cell_units(k)),
                                &written);
}

GxStatus TableLayout::define(const ResultSink* sink, std::int32_t table_id,
                             const std::int32_t* column_ids) const {
  return sink->define(count_, pointers_, column_ids, table_id, sink->define_context, nullptr, 0);
}

// The next row overwrites this buffer, so a sink that holds rows back must copy them before it
// returns.
GxStatus TableLayout::write_row(const ResultSink* sink, std::int32_t table_id) const {
  return sink->write(row_, offsets_, row_size_, 1, table_id, sink->write_context);
}

}  // namespace gx
