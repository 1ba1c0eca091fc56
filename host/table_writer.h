// A caller's table writer that records everything it receives: every
// define's column descriptions, ids and key/value pairs, every row, every
// close, in the order of the calls. It can be made to fail at its Nth call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/variable_node.h"
#include "platform/sinks.h"

namespace host {

struct RecordedColumn {
  std::u16string name;
  std::u16string label;
  std::uint32_t type = 0;       // ColumnType
  std::uint32_t type_code = 0;  // VariableNode.type
  std::int32_t index = 0;
  std::uint64_t width = 0;
  std::int32_t offset = 0;
};

struct RecordedPair {
  std::u16string key;
  std::int32_t kind = 0;
  std::u16string text;
  double number = 0.0;
};

struct RecordedTable {
  std::int32_t table_id = 0;
  std::vector<RecordedColumn> columns;
  std::optional<std::vector<std::int32_t>> column_ids;
  std::vector<RecordedPair> pairs;
  std::int32_t row_size = 0;
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::int32_t> offsets;  // of the last write
  bool closed = false;

  // The column with the name, or -1.
  std::int32_t column(std::u16string_view name) const;
  std::vector<std::u16string> column_names() const;
  // A number cell; a text cell without its trailing blanks; the raw units.
  double number(std::size_t row, std::int32_t column) const;
  std::u16string text(std::size_t row, std::int32_t column) const;
  std::u16string raw_text(std::size_t row, std::int32_t column) const;
  const RecordedPair* pair(std::u16string_view key) const;
};

class RecordingTableWriter {
 public:
  enum class Call { Define, Write, Close };
  struct Event {
    Call call;
    std::int32_t table_id;
  };

  RecordingTableWriter();
  RecordingTableWriter(const RecordingTableWriter&) = delete;
  RecordingTableWriter& operator=(const RecordingTableWriter&) = delete;

  // The sink record to hand to the engine.
  const ResultSink* sink() const { return &sink_; }
  ResultSink* mutable_sink() { return &sink_; }

  // The nth call (counted from 1 over define, write and close) answers the
  // status and records nothing; 0 disarms.
  void fail_at(std::int64_t nth, GxStatus status);
  std::int64_t calls() const { return calls_; }

  // Which rows of each table are kept: all (the default), or only the
  // first or the last `count` received; the others are passed over, so a
  // reader that looks at a row or two of a long table holds no more.
  enum class Kept { All, First, Last };
  void keep_rows(Kept which, std::size_t count);

  const std::vector<Event>& events() const { return events_; }
  std::int32_t count(Call call) const;
  // Every table defined so far, in order; closes without a define are
  // counted in events only.
  const std::vector<RecordedTable>& tables() const { return tables_; }
  const RecordedTable& last() const { return tables_.back(); }
  void clear();

 private:
  static GxStatus on_define(std::int32_t column_count, const gx::VariableNode* const* columns,
                            const std::int32_t* column_ids, std::int32_t table_id,
                            void* context, const KvpPair* pairs, std::int32_t pair_count);
  static GxStatus on_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                           std::int32_t row_count, std::int32_t table_id, void* context);
  static GxStatus on_close(std::int32_t table_id, void* context);
  bool failing();

  ResultSink sink_{};
  std::int64_t calls_ = 0;
  std::int64_t fail_at_ = 0;
  GxStatus fail_status_ = 0;
  Kept kept_ = Kept::All;
  std::size_t kept_count_ = 0;
  std::vector<Event> events_;
  std::vector<RecordedTable> tables_;
};

}  // namespace host
