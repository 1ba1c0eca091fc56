// The caller's table writer that puts every result table into a directory
// as files: the rows as CSV (host/csv_writer.h) and beside them a JSON file
// that describes the table: its id, the columns by position (name, label,
// type, width, and whether a number column held the special missing value
// "_"), the row count and the key/value pairs in their order (text, or a
// number with null for a missing one).
//
// File names are fixed by the table id ("11-nodes-long.csv" and
// "11-nodes-long.json"), never made of data. Both files are written under
// temporary names and renamed when the table closes complete; a failed
// write stops the table with GX_OUTPUT_WRITE_FAILED and removes them. A
// table that is never defined leaves no file.
//
// Also: the output writer of the family services that writes the scored
// rows to a result file, renamed only when the program says the rows are
// complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/csv_writer.h"
#include "host/output_table.h"
#include "host/result_files.h"
#include "platform/sinks.h"

namespace host {

// The bit pattern of the special missing value "_" (an undefined ratio in
// the importance table); the CSV holds it as an empty field.
inline constexpr std::uint64_t kUnderscoreMissingBits = 0xffffd20000000000ull;

// The file name of a table id without its extension ("11-nodes-long"), or
// empty for an id no table has.
std::string table_file_stem(std::int32_t table_id);

class TableFiles {
 public:
  // `staging`: the staging of the result folder whose staging folder `dir`
  // is in, handed to each file (ResultFile::open); null for another folder.
  explicit TableFiles(std::string dir, Staging* staging = nullptr);
  ~TableFiles();
  TableFiles(const TableFiles&) = delete;
  TableFiles& operator=(const TableFiles&) = delete;

  const ResultSink* sink() const { return &sink_; }

  // What stopped the last table (empty when nothing did).
  const std::string& error() const { return error_; }
  // The names of the files completed so far (relative to the directory).
  const std::vector<std::string>& written() const { return written_; }

 private:
  struct Table;
  static GxStatus on_define(std::int32_t column_count, const gx::VariableNode* const* columns,
                            const std::int32_t* column_ids, std::int32_t table_id, void* context,
                            const KvpPair* pairs, std::int32_t pair_count);
  static GxStatus on_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                           std::int32_t row_count, std::int32_t table_id, void* context);
  static GxStatus on_close(std::int32_t table_id, void* context);
  template <typename Call>
  static GxStatus guarded(void* context, const Call& call);
  GxStatus define(std::int32_t column_count, const gx::VariableNode* const* columns,
                  std::int32_t table_id, const KvpPair* pairs, std::int32_t pair_count);
  GxStatus write(const std::uint8_t* rows, const std::int32_t* offsets, std::int32_t row_size,
                 std::int32_t row_count);
  GxStatus close();
  GxStatus finish();
  GxStatus fail(const std::string& what);

  std::string dir_;
  Staging* staging_;
  ResultSink sink_{};
  std::unique_ptr<Table> table_;
  std::string error_;
  std::vector<std::string> written_;
};

class FormatPipeline;

// Writes the scored rows of the family services' output table as CSV into
// a result file; commit() renames it once scoring has succeeded. Rows
// after a failure or an interrupt are refused with GX_OUTPUT_WRITE_FAILED.
// Many rows are turned into text on threads of the writer's own, chunk by
// chunk while the rows keep coming, and written in order in large writes.
class ScoredRowsFile : public OutputWriter {
 public:
  // Without `header` the file holds the rows alone (a part of a grid's
  // file after the first). `staging` as TableFiles takes it.
  ScoredRowsFile(std::string dir, std::string name, bool header = true, Staging* staging = nullptr);
  ~ScoredRowsFile() override;
  GxStatus open(const std::vector<CsvCell>& columns, std::int32_t row_width) override;
  GxStatus write(const std::uint8_t* rows, std::int64_t count) override;
  GxStatus close() override;
  // Empty, or what went wrong (the temporary file is removed then).
  std::string commit();
  void discard() { file_.discard(); }
  const std::string& error() const { return error_; }

 private:
  GxStatus fail(const std::string& what);
  bool flush();
  // The texts of the chunks formatted so far, in order, to the file (all
  // of them: waits for the last); false when the file refuses one.
  bool write_texts(bool all);

  std::string dir_;
  std::string name_;
  Staging* staging_;
  ResultFile file_;
  std::unique_ptr<CsvWriter> writer_;
  std::size_t row_width_ = 0;
  std::size_t chunk_bytes_ = 0;        // whole rows of about kChunkBytes
  std::vector<std::uint8_t> pending_;  // rows not yet text, as they came
  std::unique_ptr<FormatPipeline> pipeline_;  // made at the first full chunk
  std::string buffer_;                 // the header, or the text of few rows
  bool header_ = true;
  bool closed_ = false;
  std::string error_;
};

// A grid rank's share of the scored rows: each table opened is written to
// DIR/part-RANK.csv (the header in rank 0's part only) and committed when
// it closes. The grid's client joins the parts in rank order, which is the
// order of the rows in the file.
class ScoredPartFile : public OutputWriter {
 public:
  ScoredPartFile(std::string dir, std::int32_t rank) : dir_(std::move(dir)), rank_(rank) {}
  GxStatus open(const std::vector<CsvCell>& columns, std::int32_t row_width) override;
  GxStatus write(const std::uint8_t* rows, std::int64_t count) override;
  GxStatus close() override;

 private:
  std::string dir_;
  std::int32_t rank_;
  std::unique_ptr<ScoredRowsFile> part_;
};

// The name of rank r's part.
std::string scored_part_name(std::int32_t rank);

// Joins the parts of ranks 0 to ranks - 1 of `parts_dir` into the result
// file dir/name (`staging` as TableFiles takes it), each removed once read.
// Empty, or what went wrong.
std::string join_scored_parts(const std::string& parts_dir, std::int32_t ranks, const std::string& dir,
                              const std::string& name, Staging* staging = nullptr);

}  // namespace host
