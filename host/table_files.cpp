#include "host/table_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "host/host.h"
#include "host/internal.h"

namespace host {
namespace {

// Bytes gathered before they go to the file.
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;
// Scored rows gathered before they are turned into text, on as many threads
// as the machine has (at most kFormatThreads), each a share of at least
// kRowsPerFormatThread rows: the numbers' shortest texts are most of a
// large file's writing.
constexpr std::size_t kFormatRows = std::size_t{1} << 14;
constexpr std::size_t kRowsPerFormatThread = std::size_t{1} << 11;
constexpr std::size_t kFormatThreads = 8;
// Bytes of scored rows in one chunk that a thread turns into text.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

// The CSV text of `count` rows of `width` bytes.
std::string rows_text(const CsvWriter& writer, const std::uint8_t* rows, std::size_t count,
                      std::size_t width) {
  std::string text(count * writer.max_record_bytes(), '\0');
  char* at = text.data();
  for (std::size_t r = 0; r < count; ++r) at = writer.write_row(rows + r * width, at);
  text.resize(static_cast<std::size_t>(at - text.data()));
  return text;
}

// Appends the CSV text of `count` rows of `width` bytes to `out`, in
// order; parts of the rows are turned into text on threads of their own.
void format_rows(const CsvWriter& writer, const std::uint8_t* rows, std::size_t count,
                 std::size_t width, std::string& out) {
  const std::size_t machine = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  const std::size_t threads =
      std::min({machine, kFormatThreads, (count + kRowsPerFormatThread - 1) / kRowsPerFormatThread});
  if (threads <= 1) {
    for (std::size_t r = 0; r < count; ++r) writer.append_row(rows + r * width, out);
    return;
  }
  std::vector<std::string> parts(threads);
  run_indexed(threads, threads, [&](std::size_t part) {
    const std::size_t first = count * part / threads;
    const std::size_t end = count * (part + 1) / threads;
    parts[part] = rows_text(writer, rows + first * width, end - first, width);
  });
  for (const std::string& text : parts) out += text;
}

}  // namespace

// Turns chunks of scored rows into CSV text on threads of its own while the
// rows keep coming, and hands the texts back in the order of the chunks.
// At most kChunksInFlight chunks (rows and text) wait at a time; the
// caller's next chunk waits for the oldest text then. With no thread of its
// own (the system started none) a chunk is text as it is submitted.
class FormatPipeline {
 public:
  enum class Taken { None, Text, OutOfMemory };

  FormatPipeline(const CsvWriter& writer, std::size_t width) : writer_(writer), width_(width) {
    const std::size_t machine = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    const std::size_t threads = std::min(machine, kFormatThreads);
    try {
      threads_.reserve(threads);
    } catch (const std::bad_alloc&) {
      return;
    }
    while (threads_.size() < threads) {
      OwnThread thread;
      if (!start_thread(thread, "scored rows text", [this] { run(); })) break;
      threads_.push_back(std::move(thread));  // within the capacity: no allocation
    }
  }
  ~FormatPipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      work_.clear();
    }
    work_ready_.notify_all();
    for (OwnThread& t : threads_) t.join();
  }
  FormatPipeline(const FormatPipeline&) = delete;
  FormatPipeline& operator=(const FormatPipeline&) = delete;

  // Queues whole rows of the row width.
  void submit(std::vector<std::uint8_t> rows) {
    auto job = std::make_unique<Job>();
    job->rows = std::move(rows);
    Job* taken = job.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!threads_.empty()) work_.push_back(taken);
    }
    if (threads_.empty()) {
      format(*taken);
      return;
    }
    work_ready_.notify_one();
  }
  // Takes the oldest text into `text` when it is ready; waits for it when
  // `wait` or when too many chunks wait. None when there is none to take.
  Taken take(std::string& text, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (jobs_.empty()) return Taken::None;
    if (!jobs_.front()->done) {
      if (!wait && jobs_.size() <= kChunksInFlight) return Taken::None;
      text_ready_.wait(lock, [this] { return jobs_.front()->done; });
    }
    const bool failed = jobs_.front()->out_of_memory;
    text = std::move(jobs_.front()->text);
    jobs_.pop_front();
    return failed ? Taken::OutOfMemory : Taken::Text;
  }

 private:
  static constexpr std::size_t kChunksInFlight = kFormatThreads + 2;
  struct Job {
    std::vector<std::uint8_t> rows;
    std::string text;
    bool done = false;
    bool out_of_memory = false;
  };

  // A chunk's text; memory that runs out marks the chunk, never leaves the
  // thread.
  void format(Job& job) {
    std::string text;
    bool failed = false;
    try {
      text = rows_text(writer_, job.rows.data(), job.rows.size() / width_, width_);
    } catch (const std::bad_alloc&) {
      note_out_of_memory();
      failed = true;
    }
    job.rows = {};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job.text = std::move(text);
      job.out_of_memory = failed;
      job.done = true;
    }
    text_ready_.notify_all();
  }

  void run() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [this] { return stop_ || !work_.empty(); });
        if (stop_) return;
        job = work_.front();
        work_.pop_front();
      }
      format(*job);
    }
  }

  const CsvWriter& writer_;
  std::size_t width_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable text_ready_;
  std::deque<std::unique_ptr<Job>> jobs_;  // in order, formatted or not
  std::deque<Job*> work_;                  // not yet taken by a thread
  bool stop_ = false;
  std::vector<OwnThread> threads_;
};

namespace {

constexpr std::array<const char*, 28> kTableNames = {
    "nodes",              // 0
    "importance-by-kind",  // 1
    "sequence-short",      // 2
    "sequence-valid-short",  // 3
    "importance",          // 4
    "sequence",            // 5
    "sequence-valid",      // 6
    "nodes-alt",           // 7
    "sequence-summary",    // 8
    "leaf-rules",          // 9
    "leaf-rules-alt",      // 10
    "nodes-long",          // 11
    "model-info",          // 12
    "model-counts",        // 13
    "timing",              // 14
    "paths",               // 15
    "model-keys",          // 16
    "cv-best-steps",       // 17
    "cv-results",          // 18
    "cv-summary",          // 19
    "roc",                 // 20
    "confusion-train",     // 21
    "confusion-valid",     // 22
    "confusion-test",      // 23
    "data-dump",           // 24
    "confusion-merged",    // 25
    "obs-counts",          // 26
    "confusion-stored",    // 27
};

std::u16string text_of(const char16_t* text, std::int64_t length) {
  if (text == nullptr || length <= 0) return {};
  return std::u16string(text, static_cast<std::size_t>(length));
}

const char* type_name(std::uint32_t type) {
  switch (type) {
    case gx::COLUMN_TYPE_DOUBLE:
      return "number";
    case gx::COLUMN_TYPE_CHAR16:
      return "text16";
    default:
      return "text8";
  }
}

bool is_underscore_missing(const std::uint8_t* cell) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, cell, sizeof bits);
  return bits == kUnderscoreMissingBits;
}

// A number, or null for a missing one (JSON has no NaN).
nlohmann::ordered_json number_or_null(double value) {
  if (value != value) return nullptr;
  return value;
}

}  // namespace

std::string table_file_stem(std::int32_t table_id) {
  if (table_id < 0 || static_cast<std::size_t>(table_id) >= kTableNames.size()) return {};
  const std::string id = std::to_string(table_id);
  return (id.size() < 2 ? "0" + id : id) + "-" + kTableNames[static_cast<std::size_t>(table_id)];
}

// The table open between define and close.
struct TableFiles::Table {
  std::int32_t id = 0;
  std::string stem;
  ResultFile csv;
  std::vector<CsvCell> cells;
  std::unique_ptr<CsvWriter> writer;
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  std::vector<bool> underscore;
  std::int64_t rows = 0;
  std::string buffer;
  bool failed = false;
  // Rows not yet text, as they came, in the writer's layout (`stride`
  // bytes each): turned into text many at a time (format_rows).
  std::vector<std::uint8_t> pending;
  std::size_t pending_rows = 0;
  std::size_t stride = 0;

  // The pending rows as text into the buffer, the buffer to the file when
  // it is large (or `all`); false when the file refuses it.
  bool write_pending(bool all) {
    if (pending_rows > 0) format_rows(*writer, pending.data(), pending_rows, stride, buffer);
    pending.clear();
    pending_rows = 0;
    if (!all && buffer.size() < kFlushBytes) return true;
    const bool written = csv.write(buffer);
    buffer.clear();
    return written;
  }
};

TableFiles::TableFiles(std::string dir, Staging* staging) : dir_(std::move(dir)), staging_(staging) {
  sink_.define = on_define;
  sink_.write = on_write;
  sink_.close = on_close;
  sink_.define_context = sink_.write_context = sink_.close_context = this;
}

TableFiles::~TableFiles() = default;

GxStatus TableFiles::fail(const std::string& what) {
  if (table_ != nullptr) {
    table_->failed = true;
    table_->csv.discard();
  }
  if (error_.empty()) error_ = what;
  return GX_OUTPUT_WRITE_FAILED;
}

// The engine's calls: memory that runs out fails the table, never throws
// into the engine.
template <typename Call>
GxStatus TableFiles::guarded(void* context, const Call& call) {
  auto* self = static_cast<TableFiles*>(context);
  try {
    return call(*self);
  } catch (const std::bad_alloc&) {
    note_out_of_memory();
    self->fail("out of memory");
    return GX_OUT_OF_MEMORY;
  }
}

GxStatus TableFiles::on_define(std::int32_t column_count, const gx::VariableNode* const* columns,
                               const std::int32_t*, std::int32_t table_id, void* context,
                               const KvpPair* pairs, std::int32_t pair_count) {
  return guarded(context, [&](TableFiles& self) {
    return self.define(column_count, columns, table_id, pairs, pair_count);
  });
}

GxStatus TableFiles::on_write(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                              std::int32_t row_count, std::int32_t, void* context) {
  return guarded(context, [&](TableFiles& self) {
    return self.write(static_cast<const std::uint8_t*>(rows), offsets, row_size, row_count);
  });
}

GxStatus TableFiles::on_close(std::int32_t, void* context) {
  return guarded(context, [](TableFiles& self) { return self.close(); });
}

GxStatus TableFiles::define(std::int32_t column_count, const gx::VariableNode* const* columns,
                            std::int32_t table_id, const KvpPair* pairs, std::int32_t pair_count) {
  error_.clear();
  table_ = std::make_unique<Table>();
  Table& t = *table_;
  t.id = table_id;
  t.stem = table_file_stem(table_id);
  if (t.stem.empty()) return fail("table " + std::to_string(table_id) + " has no file name");
  if (column_count < 0 || (column_count > 0 && columns == nullptr) || pair_count < 0 ||
      (pair_count > 0 && pairs == nullptr)) {
    return fail("table " + t.stem + ": its definition is incomplete");
  }
  for (std::int32_t k = 0; k < column_count; ++k) {
    if (columns[k] == nullptr) return fail("table " + t.stem + ": a column is missing");
  }
  t.cells = csv_cells_of(columns, static_cast<std::size_t>(column_count));
  t.underscore.assign(t.cells.size(), false);
  try {
    for (std::int32_t k = 0; k < column_count; ++k) {
      const gx::VariableNode& c = *columns[k];
      t.columns.push_back({{"name", utf8_replacing(text_of(c.name, c.name_length))},
                           {"label", utf8_replacing(text_of(c.label, c.label_length))},
                           {"type", type_name(c.data_type)},
                           {"width", c.width}});
    }
    for (std::int32_t i = 0; i < pair_count; ++i) {
      const KvpPair& p = pairs[i];
      nlohmann::ordered_json value = p.kind == KVP_NUMBER
                                 ? number_or_null(p.number)
                                 : nlohmann::ordered_json(utf8_replacing(text_of(p.text, p.text_length)));
      t.pairs.push_back({{"key", utf8_replacing(text_of(p.key, p.key_length))},
                         {"value", std::move(value)}});
    }
  } catch (const std::exception& e) {
    return fail("table " + t.stem + ": " + e.what());
  }
  if (const std::string error = t.csv.open(dir_, t.stem + ".csv", staging_); !error.empty()) {
    return fail(error);
  }
  // The header goes out now: a table without rows is still a table.
  const CsvWriter header(t.cells);
  header.append_header(t.buffer);
  return GX_OK;
}

GxStatus TableFiles::write(const std::uint8_t* rows, const std::int32_t* offsets,
                           std::int32_t row_size, std::int32_t row_count) {
  if (table_ == nullptr) return fail("rows of a table that was not defined");
  Table& t = *table_;
  if (t.failed) return GX_OUTPUT_WRITE_FAILED;
  if (row_count < 0 || row_size < 0 || (row_count > 0 && (rows == nullptr || offsets == nullptr))) {
    return fail("table " + t.stem + ": rows without their layout");
  }
  if (row_count == 0) return GX_OK;
  // The cells stand where this write says; a writer is made for the first
  // layout and again when it changes (the rows gathered before are text by
  // then).
  bool same = t.writer != nullptr && t.stride == static_cast<std::size_t>(row_size);
  for (std::size_t k = 0; k < t.cells.size() && same; ++k) {
    const auto offset = static_cast<std::size_t>(offsets[k] < 0 ? -1 : offsets[k]);
    same = t.cells[k].offset == offset;
  }
  if (!same) {
    if (t.writer != nullptr && !t.write_pending(false)) return fail(t.csv.error());
    for (std::size_t k = 0; k < t.cells.size(); ++k) {
      t.cells[k].offset = offsets[k] < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(offsets[k]);
    }
    t.writer = std::make_unique<CsvWriter>(t.cells);
    t.stride = static_cast<std::size_t>(row_size);
    if (!t.writer->fits(t.stride)) {
      return fail("table " + t.stem + ": a cell lies outside its row");
    }
  }
  for (std::int32_t r = 0; r < row_count; ++r) {
    const std::uint8_t* row = rows + static_cast<std::size_t>(r) * t.stride;
    for (std::size_t k = 0; k < t.cells.size(); ++k) {
      if (t.cells[k].type == gx::COLUMN_TYPE_DOUBLE && !t.underscore[k] &&
          is_underscore_missing(row + t.cells[k].offset)) {
        t.underscore[k] = true;
      }
    }
  }
  t.pending.insert(t.pending.end(), rows, rows + static_cast<std::size_t>(row_count) * t.stride);
  t.pending_rows += static_cast<std::size_t>(row_count);
  if (t.pending_rows >= kFormatRows && !t.write_pending(false)) return fail(t.csv.error());
  t.rows += row_count;
  return GX_OK;
}

GxStatus TableFiles::close() {
  if (table_ == nullptr) return GX_OK;  // nothing was defined: no file
  const GxStatus status = finish();
  // The table ends here either way; an unfinished file goes with it.
  table_.reset();
  return status;
}

GxStatus TableFiles::finish() {
  Table& t = *table_;
  if (t.failed) return GX_OUTPUT_WRITE_FAILED;
  if (!t.write_pending(true)) return fail(t.csv.error());
  std::string text;
  try {
    nlohmann::ordered_json doc;
    doc["table_id"] = t.id;
    doc["name"] = t.stem;
    doc["rows"] = t.rows;
    for (std::size_t k = 0; k < t.underscore.size(); ++k) {
      t.columns[k]["underscore_missing"] = static_cast<bool>(t.underscore[k]);
    }
    doc["columns"] = std::move(t.columns);
    doc["pairs"] = std::move(t.pairs);
    text = doc.dump(1) + "\n";
  } catch (const std::exception& e) {
    return fail("table " + t.stem + ": " + e.what());
  }
  ResultFile json;
  if (std::string error = json.open(dir_, t.stem + ".json", staging_); !error.empty()) return fail(error);
  if (!json.write(text)) return fail(json.error());
  // The CSV is complete first: a JSON file never describes a table whose
  // rows are not there.
  if (std::string error = t.csv.commit(); !error.empty()) return fail(error);
  if (std::string error = json.commit(); !error.empty()) return fail(error);
  written_.push_back(t.stem + ".csv");
  written_.push_back(t.stem + ".json");
  return GX_OK;
}

// ---- the scored rows ----

ScoredRowsFile::ScoredRowsFile(std::string dir, std::string name, bool header, Staging* staging)
    : dir_(std::move(dir)), name_(std::move(name)), staging_(staging), header_(header) {}

// The pipeline's threads stop before the writer goes.
ScoredRowsFile::~ScoredRowsFile() = default;

GxStatus ScoredRowsFile::fail(const std::string& what) {
  if (error_.empty()) error_ = what;
  pipeline_.reset();
  file_.discard();
  return GX_OUTPUT_WRITE_FAILED;
}

bool ScoredRowsFile::flush() {
  if (buffer_.empty()) return true;
  if (!file_.write(buffer_)) return false;
  buffer_.clear();
  return true;
}

GxStatus ScoredRowsFile::open(const std::vector<CsvCell>& columns, std::int32_t row_width) {
  error_.clear();
  closed_ = false;
  buffer_.clear();
  pipeline_.reset();
  writer_ = std::make_unique<CsvWriter>(columns);
  row_width_ = static_cast<std::size_t>(row_width < 0 ? 0 : row_width);
  chunk_bytes_ = row_width_ == 0 ? 0 : std::max<std::size_t>(kChunkBytes / row_width_, 1) * row_width_;
  pending_.clear();
  if (const std::string error = file_.open(dir_, name_, staging_); !error.empty()) return fail(error);
  if (header_) writer_->append_header(buffer_);
  return GX_OK;
}

GxStatus ScoredRowsFile::write(const std::uint8_t* rows, std::int64_t count) {
  if (!file_.is_open() || !error_.empty()) return fail("cannot write " + dir_ + "/" + name_);
  if (interrupted()) return fail("cannot write " + dir_ + "/" + name_ + ": interrupted");
  if (count <= 0 || row_width_ == 0) return GX_OK;
  std::span<const std::uint8_t> in(rows, static_cast<std::size_t>(count) * row_width_);
  while (!in.empty()) {
    const std::size_t take = std::min(in.size(), chunk_bytes_ - pending_.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (pending_.size() < chunk_bytes_) break;
    if (pipeline_ == nullptr) pipeline_ = std::make_unique<FormatPipeline>(*writer_, row_width_);
    pipeline_->submit(std::move(pending_));
    pending_ = {};
    pending_.reserve(chunk_bytes_);
    if (!write_texts(false)) return fail(file_.error());
  }
  return GX_OK;
}

bool ScoredRowsFile::write_texts(bool all) {
  if (pipeline_ == nullptr) return true;
  std::string text;
  for (FormatPipeline::Taken taken; (taken = pipeline_->take(text, all)) != FormatPipeline::Taken::None;) {
    if (taken == FormatPipeline::Taken::OutOfMemory) {
      fail("out of memory");
      return false;
    }
    // The header (or anything before the first chunk) goes first.
    if (!flush() || !file_.write(text)) return false;
  }
  return true;
}

GxStatus ScoredRowsFile::close() {
  if (!file_.is_open() || !error_.empty()) return GX_OUTPUT_WRITE_FAILED;
  // The rows of a last part chunk after the chunks before it.
  if (pipeline_ != nullptr && !pending_.empty()) {
    pipeline_->submit(std::move(pending_));
    pending_ = {};
  }
  if (!write_texts(true)) return fail(file_.error());
  pipeline_.reset();
  const std::size_t count = pending_.size() / std::max<std::size_t>(row_width_, 1);
  for (std::size_t r = 0; r < count; ++r) writer_->append_row(pending_.data() + r * row_width_, buffer_);
  pending_.clear();
  if (!flush()) return fail(file_.error());
  closed_ = true;
  return GX_OK;
}

std::string ScoredRowsFile::commit() {
  if (!closed_) {
    fail(error_.empty() ? "the scored rows of " + dir_ + "/" + name_ + " are not complete"
                        : error_);
    return error_;
  }
  if (std::string error = file_.commit(); !error.empty()) fail(error);
  return error_;
}

std::string scored_part_name(std::int32_t rank) { return "part-" + std::to_string(rank) + ".csv"; }

GxStatus ScoredPartFile::open(const std::vector<CsvCell>& columns, std::int32_t row_width) {
  part_ = std::make_unique<ScoredRowsFile>(dir_, scored_part_name(rank_), rank_ == 0);
  return part_->open(columns, row_width);
}

GxStatus ScoredPartFile::write(const std::uint8_t* rows, std::int64_t count) {
  return part_ != nullptr ? part_->write(rows, count) : GX_OUTPUT_WRITE_FAILED;
}

GxStatus ScoredPartFile::close() {
  if (part_ == nullptr) return GX_OUTPUT_WRITE_FAILED;
  GxStatus s = part_->close();
  if (s == GX_OK && !part_->commit().empty()) s = GX_OUTPUT_WRITE_FAILED;
  part_.reset();
  return s;
}

std::string join_scored_parts(const std::string& parts_dir, std::int32_t ranks, const std::string& dir,
                              const std::string& name, Staging* staging) {
  ResultFile out;
  if (std::string error = out.open(dir, name, staging); !error.empty()) return error;
  std::string error;
  for (std::int32_t r = 0; r < ranks && error.empty(); ++r) {
    const std::string part = parts_dir + "/" + scored_part_name(r);
    // Parts are regular files the ranks made in the program's private
    // directory; a link or anything else there is refused.
    const int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      error = "rank " + std::to_string(r) + " wrote no scored rows (" + part + ")";
    }
    char buffer[1 << 16];
    for (ssize_t got = 0; error.empty() && (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0) {
        error = "cannot read " + part;
      } else if (!out.write(std::string_view(buffer, static_cast<std::size_t>(got)))) {
        error = out.error();
      }
    }
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());
  }
  if (!error.empty()) {
    out.discard();
    return error;
  }
  return out.commit();
}

}  // namespace host
