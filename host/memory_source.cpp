/*
 * Serves rows held in memory through the function pointers of a DataSource. The setters fill a
 * State, and the callbacks cast the DataSource pointer they receive back to that State to read it.
 * next_block turns one stored row into an array with one DataCell per column, and row_role then
 * answers for the row last handed to that worker. Variable nodes, blocks and the view all point
 * into the State, so the MemorySource must outlive their use. Set the columns before reading rows,
 * since they fix the width of each block.
 */
#include "host/memory_source.h"

#include <cstring>
#include <deque>

namespace host {

struct MemorySource::State : DataSource {
  // The record points into the vectors beside it and the entries point at the characters of
  // `texts`, so a filled ClassRecord must not be copied, moved or changed.
  struct ClassRecord {
    std::vector<std::string> texts;
    std::vector<gx::LevelEntry> entries;
    std::vector<std::int64_t> values;
    gx::LevelRecord record{};
  };
  struct Row {
    std::vector<Cell> cells;
    std::int32_t role = 0;
    std::int32_t status = 0;
  };
  struct Worker {
    std::vector<Row> rows;
    // Holds the block last handed out; the worker's next row overwrites it.
    std::vector<DataCell> buffer;
    std::int32_t last_role = -1;
    std::int32_t end_status = -1;
    std::int64_t read = 0;
  };
  std::vector<const gx::VariableNode*> columns;
  std::vector<Worker> workers;
  // Nodes keep addresses of these records. A deque leaves its elements in place when it grows at
  // the end, where a vector would move them.
  std::deque<ClassRecord> class_records;
  std::deque<gx::IntervalLevelRecord> interval_records;
  std::vector<void*> view_variables;
  DataView view{};
  std::int32_t view_status = 0;
};

namespace {

using State = MemorySource::State;

std::int64_t memory_row_count(DataSource* self) {
  auto* s = static_cast<State*>(self);
  std::int64_t n = 0;
  for (const auto& w : s->workers) n += static_cast<std::int64_t>(w.rows.size());
  return n;
}

// `received` is the row's index within the worker's own rows, so no read position is kept and
// asking for the same number again gives the same row.
const void* memory_next_block(DataSource* self, std::int64_t, std::int64_t received,
                              std::int32_t worker, std::int32_t* column_count,
                              std::int32_t* status, std::int64_t) {
  auto* s = static_cast<State*>(self);
  *status = -1;
  if (worker < 0 || static_cast<std::size_t>(worker) >= s->workers.size() || received < 0) {
    return nullptr;
  }
  auto& w = s->workers[static_cast<std::size_t>(worker)];
  // With 3 rows, `received` 0 to 2 gives rows and 3 gives null with the end status. The column
  // count is left unwritten then.
  if (static_cast<std::size_t>(received) >= w.rows.size()) {
    *status = w.end_status;
    return nullptr;
  }
  auto& row = w.rows[static_cast<std::size_t>(received)];
  // Every cell is reset first, so a row with fewer cells than columns ends in default cells
  // without a variable. Cells beyond the columns are ignored.
  w.buffer.assign(s->columns.size(), DataCell{});
  for (std::size_t c = 0; c < s->columns.size() && c < row.cells.size(); ++c) {
    MemorySource::Cell& cell = row.cells[c];
    DataCell& out = w.buffer[c];
    // The value points into the stored row, not at a copy, so adding rows for this worker or
    // clearing them can invalidate a block still in use.
    out.value = cell.is_text ? static_cast<const void*>(cell.text.data())
                             : static_cast<const void*>(&cell.number);
    out.level = cell.level;
    out.missing = cell.missing;
    out.variable = s->columns[c];
  }
  w.last_role = row.role;
  ++w.read;
  *column_count = static_cast<std::int32_t>(s->columns.size());
  *status = row.status;
  return w.buffer.data();
}

// The role is -1 until a first row is handed out, and a call past the last row leaves it
// unchanged. The worker index must be in range.
std::int32_t memory_row_role(DataSource* self, std::int64_t, std::int32_t worker) {
  auto* s = static_cast<State*>(self);
  return s->workers[static_cast<std::size_t>(worker)].last_role;
}

void* memory_open_view(DataSource* self, std::int32_t* status) {
  auto* s = static_cast<State*>(self);
  *status = s->view_status;
  return &s->view;
}

void memory_close(DataSource** self_ref) {
  if (self_ref != nullptr) *self_ref = nullptr;  // the test owns the source
}

}  // namespace

// The number of workers is fixed here. For an index outside it next_block answers null, while
// add_row, end_rows_with and rows_read throw from at().
MemorySource::MemorySource(std::int32_t workers) : state_(std::make_unique<State>()) {
  state_->row_count = memory_row_count;
  state_->next_block = memory_next_block;
  state_->row_role = memory_row_role;
  state_->open_view = memory_open_view;
  state_->close = memory_close;
  state_->workers.resize(static_cast<std::size_t>(workers));
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
MemorySource::~MemorySource() = default;

DataSource* MemorySource::source() { return state_.get(); }

void MemorySource::set_class_levels(gx::VariableNode* node, const std::vector<std::string>& texts,
                                    std::int32_t width, std::vector<std::int64_t> values) {
  auto& r = state_->class_records.emplace_back();
  for (const std::string& t : texts) {
    std::string padded = t;
    // With width 8, "abc" gets five blanks; a text longer than the width is kept whole.
    if (padded.size() < static_cast<std::size_t>(width)) padded.resize(static_cast<std::size_t>(width), ' ');
    r.texts.push_back(padded);
  }
  // A separate loop, run once `texts` has stopped growing: growth can move the strings, and a
  // short string keeps its characters inside itself, so earlier pointers would dangle.
  for (const std::string& t : r.texts) r.entries.push_back(gx::LevelEntry{t.c_str()});
  if (values.empty()) {
    for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(static_cast<std::int64_t>(i));
  }
  r.values = std::move(values);
  r.record.level_count = static_cast<std::int32_t>(texts.size());
  r.record.formatted_width = width;
  r.record.level_values = r.values.data();
  r.record.levels = r.entries.data();
  node->level_record = &r.record;
  node->formatted_width = width;
}

void MemorySource::set_level_count(gx::VariableNode* node, std::int32_t count, std::int32_t width) {
  auto& r = state_->class_records.emplace_back();
  r.record.level_count = count;
  r.record.formatted_width = width;
  node->level_record = &r.record;
  node->formatted_width = width;
}

// The same node field takes a class record or an interval record, so the last setter called for a
// node decides which it has.
void MemorySource::set_interval_stats(gx::VariableNode* node, double lo, double hi, double mean,
                                      double sd) {
  auto& r = state_->interval_records.emplace_back();
  r.stats[0] = lo;
  r.stats[1] = hi;
  r.stats[2] = mean;
  r.stats[3] = sd;
  node->level_record = &r;
}

void MemorySource::set_columns(const std::vector<const gx::VariableNode*>& nodes) {
  state_->columns = nodes;
}

void MemorySource::add_row(std::int32_t worker, std::vector<Cell> cells, std::int32_t role,
                           std::int32_t status) {
  state_->workers.at(static_cast<std::size_t>(worker))
      .rows.push_back({std::move(cells), role, status});
}

void MemorySource::end_rows_with(std::int32_t worker, std::int32_t status) {
  state_->workers.at(static_cast<std::size_t>(worker)).end_status = status;
}

// The count of rows read and the last role survive, so rows_read goes on counting across refills.
void MemorySource::clear_rows() {
  for (auto& w : state_->workers) {
    w.rows.clear();
    w.end_status = -1;
  }
}

std::int64_t MemorySource::rows_read(std::int32_t worker) const {
  return state_->workers.at(static_cast<std::size_t>(worker)).read;
}

void MemorySource::set_view(const std::vector<gx::VariableNode*>& nodes, std::int32_t status) {
  state_->view_variables.assign(nodes.begin(), nodes.end());
  state_->view.variable_count = static_cast<std::int32_t>(nodes.size());
  state_->view.variables = state_->view_variables.empty() ? nullptr : state_->view_variables.data();
  state_->view_status = status;
}

void MemorySource::drop_row_role() { state_->row_role = nullptr; }

}  // namespace host
