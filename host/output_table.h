// The output tables of the family services ("vqgxs"): the engine opens one
// with select_service (SERVICE_OUTPUT_TABLE_KIND/OPTION) and put_value
// (FAMILY_VALUE_OUTPUT_TABLE), writes its rows with write_rows and closes it
// with write_rows(null, 0). Where the rows go is the program's choice: an
// OutputWriter set here, such as a CSV file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/csv_writer.h"
#include "platform/status_ids.h"

namespace host {

// Receives the tables the family services open. Called on the thread that
// writes the rows; one table at a time: open, writes, close.
class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  // The engine's request arrived through select_service: a nonzero status
  // refuses it.
  virtual GxStatus select() { return GX_OK; }
  // The row width the family services report for the columns' layout.
  virtual std::int32_t reported_width(std::int32_t width) { return width; }
  // The table opens with its columns (checked against the row width).
  virtual GxStatus open(const std::vector<CsvCell>& columns, std::int32_t row_width) = 0;
  // `count` rows of the open table, each of the row width.
  virtual GxStatus write(const std::uint8_t* rows, std::int64_t count) = 0;
  virtual GxStatus close() = 0;
};

// Where the tables opened from now on go; null: nowhere (opening answers
// GX_COMPONENT_MISSING).
void set_output_writer(std::shared_ptr<OutputWriter> writer);
std::shared_ptr<OutputWriter> output_writer();

// Writes each table it opens to the file at the path, as CSV (a later table
// replaces the file). GX_OUTPUT_WRITE_FAILED when the file cannot be made or
// written.
std::shared_ptr<OutputWriter> csv_file_output(std::string path);

// Keeps what the engine wrote, for tests: the columns, every row, the
// closes; can refuse the request or fail its Nth row write, and can keep
// nothing (a writer that discards, for benchmarks).
class RecordingOutput : public OutputWriter {
 public:
  explicit RecordingOutput(bool keep_rows = true) : keep_rows_(keep_rows) {}

  GxStatus select() override { return select_status_; }
  std::int32_t reported_width(std::int32_t width) override {
    return width_override_ >= 0 ? width_override_ : width;
  }
  GxStatus open(const std::vector<CsvCell>& columns, std::int32_t row_width) override;
  GxStatus write(const std::uint8_t* rows, std::int64_t count) override;
  GxStatus close() override;

  // The nth write from now (counted from 1 over the calls with rows)
  // answers the status and keeps nothing; 0 disarms.
  void fail_write(std::int64_t nth, GxStatus status) {
    fail_at_ = nth > 0 ? writes + nth : 0;
    fail_status_ = status;
  }
  // Called at every write with its number, before it is kept or failed.
  std::function<void(std::int64_t)> on_write;
  void refuse_select(GxStatus status) { select_status_ = status; }
  void refuse_open(GxStatus status) { open_status_ = status; }
  // Reports this row width instead of the layout's (-1: the layout's).
  void report_width(std::int32_t width) { width_override_ = width; }

  std::int32_t opens = 0;
  std::int32_t closes = 0;
  std::int64_t writes = 0;    // write calls with rows
  std::int64_t row_count = 0;  // rows received (kept or not)
  std::vector<CsvCell> columns;
  std::int32_t row_width = 0;
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::int64_t> batch_sizes;

  // Cell readers of a kept row.
  double number(std::size_t row, std::size_t column) const;
  std::string text(std::size_t row, std::size_t column) const;  // UTF-8, trailing blanks off
  std::int32_t column(std::u16string_view name) const;           // -1 when none
  // The kept rows as the CSV writer writes them, header first.
  std::string csv() const;

 private:
  bool keep_rows_;
  std::int64_t fail_at_ = 0;
  GxStatus fail_status_ = GX_OK;
  GxStatus select_status_ = GX_OK;
  GxStatus open_status_ = GX_OK;
  std::int32_t width_override_ = -1;
};

}  // namespace host
