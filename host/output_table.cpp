/*
 * Carries result rows from the family services to a writer chosen by the program. The chosen
 * writer sits in a mutex-guarded global; output_select pins it in the FamilyOutput, output_put
 * checks the column layout and opens the table, output_write passes on batches of whole rows, and
 * output_close ends it. Each FamilyOutput holds its own reference, so changing the global writer
 * does not disturb a table already selected or open. Two writers are defined here: one makes a CSV
 * file, the other records what it receives in memory.
 */
#include "host/output_table.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "host/internal.h"
#include "platform/components.h"
#include "platform/dictionary.h"

namespace host {
namespace {

std::mutex g_output_mutex;
std::shared_ptr<OutputWriter> g_output;

// Every output column stands at the sum of the widths before it, each
// raised to a multiple of 8 bytes.
constexpr std::uint64_t kCellAlign = 8;
// More output columns than this is not a table but a fault.
constexpr std::size_t kMaxColumns = std::size_t{1} << 20;

// Rounds up to the next multiple of 8: 12 becomes 16, while 8 stays 8.
std::uint64_t aligned(std::uint64_t width) { return (width + kCellAlign - 1) / kCellAlign * kCellAlign; }

// The columns of the request's dictionary, in the order they were added,
// and the width of their row; false when they are not laid out as the
// engine lays them out or a cell is of no known form.
bool read_columns(const OutputTableRequest& request, std::vector<CsvCell>& cells,
                  std::int32_t& width) {
  const auto* dict = static_cast<const gx::VariableDictionary*>(request.column_dictionary);
  std::vector<const gx::VariableNode*> nodes;
  for (const gx::VariableNode* v = dict->head; v != nullptr; v = v->next) {
    // Also ends the walk if the list loops back on itself.
    if (nodes.size() >= kMaxColumns) return false;
    nodes.push_back(v);
  }
  std::uint64_t sum = 0;
  for (const gx::VariableNode* v : nodes) {
    // Each offset must equal the sum so far. Widths 8, 12 and 8 need offsets 0, 8 and 24 and make
    // a row of 32 bytes, the padding after the last column included.
    if (v->row_offset < 0 || static_cast<std::uint64_t>(v->row_offset) != sum ||
        v->width > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    sum += aligned(v->width);
    if (sum > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
  }
  cells = csv_cells_of(nodes.data(), nodes.size());
  width = static_cast<std::int32_t>(sum);
  return CsvWriter(cells).fits(static_cast<std::size_t>(width));
}

// Each open starts a new CsvFile, which lives until close. A write without one fails, while a
// close without one succeeds.
class CsvFileOutput : public OutputWriter {
 public:
  explicit CsvFileOutput(std::string path) : path_(std::move(path)) {}

  GxStatus open(const std::vector<CsvCell>& columns, std::int32_t row_width) override {
    file_ = std::make_unique<CsvFile>(CsvWriter(columns));
    row_width_ = static_cast<std::size_t>(row_width);
    return file_->open(path_) ? GX_OK : GX_OUTPUT_WRITE_FAILED;
  }
  GxStatus write(const std::uint8_t* rows, std::int64_t count) override {
    if (file_ == nullptr) return GX_OUTPUT_WRITE_FAILED;
    return file_->write_rows(rows, static_cast<std::size_t>(count), row_width_)
               ? GX_OK
               : GX_OUTPUT_WRITE_FAILED;
  }
  GxStatus close() override {
    if (file_ == nullptr) return GX_OK;
    const bool ok = file_->close();
    // Dropped even when closing failed, so the failure is reported once and a later close answers
    // GX_OK.
    file_.reset();
    return ok ? GX_OK : GX_OUTPUT_WRITE_FAILED;
  }

 private:
  std::string path_;
  std::unique_ptr<CsvFile> file_;
  std::size_t row_width_ = 0;
};

}  // namespace

void set_output_writer(std::shared_ptr<OutputWriter> writer) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  g_output = std::move(writer);
}

// Returns a shared reference, so the writer stays alive for the caller even if another replaces it
// meanwhile.
std::shared_ptr<OutputWriter> output_writer() {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  return g_output;
}

std::shared_ptr<OutputWriter> csv_file_output(std::string path) {
  return std::make_shared<CsvFileOutput>(std::move(path));
}

// ---- the recording writer ----

GxStatus RecordingOutput::open(const std::vector<CsvCell>& cells, std::int32_t width) {
  // A refused open is not counted and leaves the previous table's record as it was.
  if (open_status_ != GX_OK) return open_status_;
  ++opens;
  columns = cells;
  row_width = width;
  // Only the rows and batch sizes start afresh; writes and row_count run on across tables, and
  // fail_write counts from that running number.
  rows.clear();
  batch_sizes.clear();
  return GX_OK;
}

GxStatus RecordingOutput::write(const std::uint8_t* data, std::int64_t count) {
  // Counted before anything else, so a failed write has a number too but adds nothing to row_count
  // or batch_sizes. After 3 writes, fail_write(2, s) makes the 5th answer s; the 6th passes again.
  ++writes;
  if (on_write) on_write(writes);
  if (fail_at_ > 0 && writes == fail_at_) return fail_status_;
  row_count += count;
  batch_sizes.push_back(count);
  if (keep_rows_) {
    const auto w = static_cast<std::size_t>(row_width);
    for (std::int64_t r = 0; r < count; ++r) {
      const std::uint8_t* row = data + static_cast<std::size_t>(r) * w;
      rows.emplace_back(row, row + w);
    }
  }
  return GX_OK;
}

GxStatus RecordingOutput::close() {
  ++closes;
  return GX_OK;
}

// Copies the 8 bytes at the column's offset without checking the column's type. A row or column
// that does not exist, or rows that were not kept, make at() throw.
double RecordingOutput::number(std::size_t row, std::size_t column) const {
  double value;
  std::memcpy(&value, rows.at(row).data() + columns.at(column).offset, sizeof value);
  return value;
}

std::string RecordingOutput::text(std::size_t row, std::size_t column) const {
  const CsvCell& c = columns.at(column);
  const std::uint8_t* cell = rows.at(row).data() + c.offset;
  std::string out;
  if (c.type == gx::COLUMN_TYPE_CHAR16) {
    // The width is in bytes, so a 12-byte cell holds 6 units.
    std::u16string units(c.width / 2, u' ');
    std::memcpy(units.data(), cell, units.size() * sizeof(char16_t));
    while (!units.empty() && units.back() == u' ') units.pop_back();
    return narrow(units);
  }
  out.assign(reinterpret_cast<const char*>(cell), c.width);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Names must match exactly; among duplicates the first column wins.
std::int32_t RecordingOutput::column(std::u16string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::string RecordingOutput::csv() const {
  const CsvWriter writer(columns);
  std::string out;
  writer.append_header(out);
  for (const auto& row : rows) writer.append_row(row.data(), out);
  return out;
}

// ---- the family services' side ----

namespace detail {

GxStatus output_select(FamilyOutput& output, std::int32_t, std::int32_t, void* request) {
  if (request == nullptr) return GX_NULL_ARGUMENT;
  std::shared_ptr<OutputWriter> writer = output_writer();
  if (writer == nullptr) return GX_COMPONENT_MISSING;
  // Pinned here so that output_put opens this same writer, whatever set_output_writer does in
  // between.
  output.selected = writer;
  return writer->select();
}

GxStatus output_put(FamilyOutput& output, const void* value) {
  if (value == nullptr) return GX_NULL_ARGUMENT;
  OutputTableRequest* request = nullptr;
  // The value is the address of a pointer to the request, so the pointer itself is copied out
  // first.
  std::memcpy(&request, value, sizeof request);
  if (request == nullptr || request->column_dictionary == nullptr) return GX_NULL_ARGUMENT;
  std::shared_ptr<OutputWriter> writer = output.selected != nullptr ? output.selected : output_writer();
  if (writer == nullptr) return GX_COMPONENT_MISSING;
  // A table still open ends before the new one is checked, so the writer sees its close before the
  // next open. If a later step fails, no table is open.
  output_close(output);
  std::vector<CsvCell> cells;
  std::int32_t width = 0;
  if (!read_columns(*request, cells, width)) return GX_OUTPUT_LAYOUT_REFUSED;
  // The request gets the width the writer reports, while output.row_width keeps the real one, by
  // which output_write divides.
  request->row_width = writer->reported_width(width);
  if (const GxStatus s = writer->open(cells, width); s != GX_OK) return s;
  output.writer = std::move(writer);
  output.selected.reset();
  output.row_width = width;
  return GX_OK;
}

GxStatus output_write(FamilyOutput& output, const void* rows, std::int64_t bytes) {
  // Tested before the writer, so the end mark is accepted even when no table is open.
  if (rows == nullptr && bytes == 0) return output_close(output);
  if (output.writer == nullptr) return GX_COMPONENT_MISSING;
  // The width is tested before the remainder is taken, which avoids a division by zero. With
  // 32-byte rows, 96 bytes are 3 rows and 100 bytes are refused.
  if (rows == nullptr || bytes < 0 || output.row_width <= 0 || bytes % output.row_width != 0) {
    return GX_OUTPUT_LAYOUT_REFUSED;
  }
  return output.writer->write(static_cast<const std::uint8_t*>(rows), bytes / output.row_width);
}

GxStatus output_close(FamilyOutput& output) {
  if (output.writer == nullptr) return GX_OK;
  const GxStatus s = output.writer->close();
  // Cleared whatever the writer answered, so a second close does nothing and returns GX_OK.
  output.writer.reset();
  output.row_width = 0;
  return s;
}

}  // namespace detail
}  // namespace host
