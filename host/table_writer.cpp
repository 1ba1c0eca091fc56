/*
 * Three static callbacks, reached through the function pointers of a sink record, copy what the
 * engine passes into plain vectors that can be read afterwards. A define appends a table, and
 * later writes and closes go to the table defined last, since their table id is only logged in the
 * event. Each callback logs its event first and then asks the shared call counter whether to fail.
 * The reading methods find cells by the column offsets taken at define time.
 */
#include "host/table_writer.h"

#include "host/internal.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

// Copies by length, so no terminator is needed; a null pointer or a length of zero or less gives
// an empty string.
std::u16string text_of(const char16_t* text, std::int64_t length) {
  if (text == nullptr || length <= 0) return {};
  return std::u16string(text, static_cast<std::size_t>(length));
}

}  // namespace

// With duplicate names the first column wins.
std::int32_t RecordedTable::column(std::u16string_view name) const {
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k].name == name) return static_cast<std::int32_t>(k);
  }
  return -1;
}

std::vector<std::u16string> RecordedTable::column_names() const {
  std::vector<std::u16string> names;
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// The -1 from column() becomes a huge index here, so at() throws instead of reading a wrong cell.
// The bytes are copied because a cell in a byte row need not be aligned for a double.
double RecordedTable::number(std::size_t row, std::int32_t column) const {
  double v = 0.0;
  std::memcpy(&v, rows.at(row).data() + columns.at(static_cast<std::size_t>(column)).offset,
              sizeof v);
  return v;
}

std::u16string RecordedTable::raw_text(std::size_t row, std::int32_t column) const {
  const RecordedColumn& c = columns.at(static_cast<std::size_t>(column));
  // The width counts bytes and a unit takes two, so a width of 16 gives 8 units.
  std::u16string out(static_cast<std::size_t>(c.width / 2), u'\0');
  std::memcpy(out.data(), rows.at(row).data() + c.offset, out.size() * sizeof(char16_t));
  return out;
}

std::u16string RecordedTable::text(std::size_t row, std::int32_t column) const {
  std::u16string out = raw_text(row, column);
  while (!out.empty() && out.back() == u' ') out.pop_back();
  return out;
}

// The pointer leads into this table's own vector and lasts only as long as that vector is
// unchanged; null means no such key.
const RecordedPair* RecordedTable::pair(std::u16string_view key) const {
  for (const auto& p : pairs) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

RecordingTableWriter::RecordingTableWriter() {
  sink_.define = on_define;
  sink_.write = on_write;
  sink_.close = on_close;
  // The contexts hold this object's address, which is why the class can't be copied.
  sink_.define_context = sink_.write_context = sink_.close_context = this;
}

void RecordingTableWriter::fail_at(std::int64_t nth, GxStatus status) {
  fail_at_ = nth;
  fail_status_ = status;
}

void RecordingTableWriter::keep_rows(Kept which, std::size_t count) {
  kept_ = which;
  kept_count_ = count;
}

// Must run exactly once per callback, since asking advances the count. Equality makes the failure
// fire once: with 3 armed, calls 1, 2 and 4 pass.
bool RecordingTableWriter::failing() { return ++calls_ == fail_at_; }

std::int32_t RecordingTableWriter::count(Call call) const {
  return static_cast<std::int32_t>(std::count_if(
      events_.begin(), events_.end(), [call](const Event& e) { return e.call == call; }));
}

// The armed failure and the row limit stay in force, and the nth call is counted from 1 again.
void RecordingTableWriter::clear() {
  calls_ = 0;
  events_.clear();
  tables_.clear();
}

GxStatus RecordingTableWriter::on_define(std::int32_t column_count,
                                         const gx::VariableNode* const* columns,
                                         const std::int32_t* column_ids, std::int32_t table_id,
                                         void* context, const KvpPair* pairs,
                                         std::int32_t pair_count) {
  return guard_memory(GX_OUT_OF_MEMORY, [&]() -> GxStatus {
    auto* self = static_cast<RecordingTableWriter*>(context);
    self->events_.push_back({Call::Define, table_id});
    // A define that fails here leaves its event but no table.
    if (self->failing()) return self->fail_status_;
    RecordedTable table;
    table.table_id = table_id;
    for (std::int32_t k = 0; k < column_count; ++k) {
      const gx::VariableNode& c = *columns[k];
      RecordedColumn r;
      r.name = text_of(c.name, c.name_length);
      r.label = text_of(c.label, c.label_length);
      r.type = c.data_type;
      r.type_code = c.type;
      r.index = c.index;
      r.width = c.width;
      r.offset = c.row_offset;
      table.columns.push_back(std::move(r));
    }
    // Null ids leave the optional unset, which stays distinct from an empty list.
    if (column_ids != nullptr) {
      table.column_ids = std::vector<std::int32_t>(column_ids, column_ids + column_count);
    }
    for (std::int32_t i = 0; pairs != nullptr && i < pair_count; ++i) {
      RecordedPair p;
      p.key = text_of(pairs[i].key, pairs[i].key_length);
      p.kind = pairs[i].kind;
      p.text = text_of(pairs[i].text, pairs[i].text_length);
      p.number = pairs[i].number;
      table.pairs.push_back(std::move(p));
    }
    // Added only when fully built, so an exception on the way leaves no partial table.
    self->tables_.push_back(std::move(table));
    return GX_OK;
  });
}

GxStatus RecordingTableWriter::on_write(const void* rows, const std::int32_t* offsets,
                                        std::int32_t row_size, std::int32_t row_count,
                                        std::int32_t table_id, void* context) {
  return guard_memory(GX_OUT_OF_MEMORY, [&]() -> GxStatus {
    auto* self = static_cast<RecordingTableWriter*>(context);
    self->events_.push_back({Call::Write, table_id});
    if (self->failing()) return self->fail_status_;
    if (self->tables_.empty()) return GX_OK;
    RecordedTable& table = self->tables_.back();
    table.row_size = row_size;
    // The caller must pass one offset per defined column; each write replaces the previous list.
    table.offsets.assign(offsets, offsets + table.columns.size());
    const auto* bytes = static_cast<const std::uint8_t*>(rows);
    std::int32_t first = 0;
    std::int32_t end = row_count;
    if (self->kept_ == Kept::First) {
      // The inner minimum keeps the unsigned subtraction from wrapping. With a limit of 5 and 3
      // rows held, room is 2, so a block of 4 adds its first 2.
      const std::size_t room = self->kept_count_ - std::min(self->kept_count_, table.rows.size());
      end = static_cast<std::int32_t>(std::min<std::size_t>(room, static_cast<std::size_t>(std::max(row_count, 0))));
    } else if (self->kept_ == Kept::Last && static_cast<std::size_t>(std::max(row_count, 0)) > self->kept_count_) {
      // Skips rows the trim below would drop anyway: with a limit of 5, a block of 8 starts at row
      // 3.
      first = row_count - static_cast<std::int32_t>(self->kept_count_);
    }
    for (std::int32_t i = first; i < end; ++i) {
      const std::uint8_t* row = bytes + static_cast<std::size_t>(i) * row_size;
      table.rows.emplace_back(row, row + row_size);
    }
    // Older rows go from the front: 5 held plus 5 new under a limit of 5 erases the first 5.
    if (self->kept_ == Kept::Last && table.rows.size() > self->kept_count_) {
      table.rows.erase(table.rows.begin(),
                       table.rows.begin() + static_cast<std::ptrdiff_t>(table.rows.size() - self->kept_count_));
    }
    return GX_OK;
  });
}

GxStatus RecordingTableWriter::on_close(std::int32_t table_id, void* context) {
  return guard_memory(GX_OUT_OF_MEMORY, [&]() -> GxStatus {
    auto* self = static_cast<RecordingTableWriter*>(context);
    self->events_.push_back({Call::Close, table_id});
    // Set before the failure check, so a close made to fail still marks the table closed.
    if (!self->tables_.empty()) self->tables_.back().closed = true;
    if (self->failing()) return self->fail_status_;
    return GX_OK;
  });
}

}  // namespace host
