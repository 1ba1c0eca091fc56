// The columns and the row buffer of one result table as its writer builds
// them: a description per column (a zero-filled VariableNode with its type,
// width, type code 10, column number, name and label), the offsets (running
// sums of the widths, each rounded up to 8 bytes), the row size and one row
// that every write reuses. Names are built in 32 units, labels in 256.
// Everything comes from one pool and goes back when the layout is dropped.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/variable_node.h"
#include "frame/util/kernel_calls.h"
#include "platform/kernel.h"
#include "platform/sinks.h"

namespace gx {

inline constexpr std::int64_t kColumnNameUnits = 32;
inline constexpr std::int64_t kColumnLabelUnits = 256;

class TableLayout {
 public:
  explicit TableLayout(MemoryPool* pool) : pool_(pool) {}
  ~TableLayout();
  TableLayout(const TableLayout&) = delete;
  TableLayout& operator=(const TableLayout&) = delete;

  // Room for `count` columns; GX_OUT_OF_MEMORY when the pool fails.
  GxStatus reserve(std::int32_t count);
  std::int32_t column_count() const { return count_; }

  // Column k: its type and width in bytes (8 for a number).
  void set_column(std::int32_t k, std::uint32_t type, std::int64_t width);
  void set_number_column(std::int32_t k) { set_column(k, COLUMN_TYPE_DOUBLE, 8); }
  void set_text_column(std::int32_t k, std::int64_t bytes) {
    set_column(k, COLUMN_TYPE_CHAR16, bytes);
  }

  // Pieces of a column's name and label, each cut at the room left.
  void append_name(std::int32_t k, std::u16string_view text);
  void append_name_integer(std::int32_t k, std::int32_t value);
  void append_label(std::int32_t k, std::u16string_view text);
  void append_label_integer(std::int32_t k, std::int32_t value);
  // The number in the width-8 number text ("MISSING" for the missing value).
  void append_label_number(std::int32_t k, double value);
  // The catalogue text of the id, with its arguments; the catalogue's status
  // (GX_TEXT_CUT when the text was cut).
  template <typename... Args>
  GxStatus append_label_message(std::int32_t k, void* context, GxStatus id, Args... args) {
    std::int64_t written = 0;
    std::int64_t& length = records_[k].label_length;
    const GxStatus status = format_catalog_message(context, id, label_at(k) + length,
                                                   kColumnLabelUnits - length, &written, args...);
    length += written;
    return status;
  }

  // Lays the columns out and makes the row buffer.
  GxStatus finish();
  std::int32_t row_size() const { return row_size_; }
  const std::int32_t* offsets() const { return offsets_; }
  const VariableNode* column(std::int32_t k) const { return &records_[k]; }

  // ---- the row ----
  // Zeros the row and fills every text cell with blanks.
  void clear_row();
  void put_number(std::int32_t k, double value);
  // Text cut at the cell's width; the rest stays blank.
  void put_text(std::int32_t k, const char16_t* text, std::int64_t length);
  void put_text(std::int32_t k, std::u16string_view text) {
    put_text(k, text.data(), static_cast<std::int64_t>(text.size()));
  }
  // A text cell of a UTF-16 column and its room in units.
  char16_t* text_cell(std::int32_t k);
  std::int64_t cell_units(std::int32_t k) const;
  // The catalogue text of the id in the cell, cut at `units` (at most the
  // cell's room); the catalogue's status.
  GxStatus put_message(std::int32_t k, void* context, GxStatus id, std::int64_t units);

  // ---- the sink protocol: one row per write ----
  GxStatus define(const ResultSink* sink, std::int32_t table_id,
                  const std::int32_t* column_ids = nullptr) const;
  GxStatus write_row(const ResultSink* sink, std::int32_t table_id) const;

 private:
  char16_t* name_at(std::int32_t k) const { return names_ + k * kColumnNameUnits; }
  char16_t* label_at(std::int32_t k) const { return labels_ + k * kColumnLabelUnits; }

  MemoryPool* pool_;
  std::int32_t count_ = 0;
  std::int32_t row_size_ = 0;
  VariableNode* records_ = nullptr;
  const VariableNode** pointers_ = nullptr;
  char16_t* names_ = nullptr;
  char16_t* labels_ = nullptr;
  std::int32_t* offsets_ = nullptr;
  std::uint8_t* row_ = nullptr;
};

}  // namespace gx
