// The reader: reads the header, then hands the file out to the workers in
// chunks of whole records, in file order. A worker reads its bytes outside
// the lock; under its turn it joins them to what the chunk before left over,
// finds where the chunk's whole records end, and takes the chunk's rows;
// then it parses the chunk straight into the columns. A column read as
// numbers in a chunk that met no value that was not a number, but that
// another chunk found to hold text, is read again as text at the end; the
// texts of each text column are then sorted, and the cells' codes become
// indexes of the sorted texts. The first error of the file (in file order)
// is the one reported, with its line; a worker out of memory stops the read.
#include "host/csv.h"
#include "host/internal.h"
#include "host/name_index.h"

#include "host/csv/column_builder.h"
#include "host/csv/column_part.h"
#include "host/csv/field.h"
#include "host/csv/memory.h"
#include "host/csv/reader.h"
#include "host/csv/records.h"
#include "host/csv/row_bounds.h"
#include "host/csv/sources.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <thread>

namespace host::csv {
namespace {

constexpr std::uint64_t kMissingBits = CsvColumn::kMissingBits;
// The longest record the reader looks for an end of: far beyond any record
// of fields within the field limit in files of fewer than 512 columns.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;
// Room before each worker's read for the part of a record the chunk before
// it left over.
constexpr std::size_t kCarryRoom = std::size_t{64} << 10;
// A default chunk with its carry room fills one huge page.
static_assert(kCarryRoom + kDefaultCsvChunkBytes == csv::kHugePage);
// A table of this many columns or more keeps its cells in an arena.
constexpr std::size_t kWideColumns = 1024;
// A read that finds fewer bytes than the file had when it was opened, or
// bytes that no longer make the records they made before.
constexpr const char* kChanged = "the file changed while it was read";

struct Layout {
  std::size_t fields = 0;           // columns of the file
  std::vector<std::int32_t> slot;   // per file column: its loaded column, or -1
  std::vector<std::size_t> loaded;  // per loaded column: its file column
};

// The rows a body of `body` bytes holds, as its first rows (`sample`, the
// bytes after the header that the first read brought) promise: the body's
// bytes over the sample's bytes a line, and a sixteenth more; never more
// than a well-formed file can hold (a byte a field), which is also the
// answer when the sample holds no line end. A file whose later rows are
// shorter holds more: its columns grow as its rows come.
std::int64_t expected_rows(std::string_view sample, std::int64_t body, std::size_t fields) {
  const std::int64_t most = body / static_cast<std::int64_t>(std::max<std::size_t>(fields, 1)) + 1;
  std::int64_t lines = 0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const bool lone_cr = sample[i] == '\r' && (i + 1 == sample.size() || sample[i + 1] != '\n');
    if (sample[i] == '\n' || lone_cr) ++lines;
  }
  if (lines == 0) return most;
  const double bytes_a_line = static_cast<double>(sample.size()) / static_cast<double>(lines);
  const double promised = static_cast<double>(body) / bytes_a_line * 1.0625 + 1;
  return promised < static_cast<double>(most) ? static_cast<std::int64_t>(promised) : most;
}

// What a file that starts with these bytes is packed as (a gzip stream, a
// zip archive), or null for none of them.
const char* compressed(std::string_view start) {
  if (start.size() >= 2 && start[0] == '\x1f' && start[1] == '\x8b') return "gzip-compressed";
  if (start.size() >= 4 && start.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "a zip archive";
  return nullptr;
}

// The first name of the list that an earlier one spells the same, or npos
// for none. (A list of names sorted, a few bytes a name.)
std::size_t first_repeated(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&names](std::uint32_t a, std::uint32_t b) {
    const int c = names[a].compare(names[b]);
    return c < 0 || (c == 0 && a < b);
  });
  std::size_t first = std::string_view::npos;
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (names[order[k]] == names[order[k - 1]]) first = std::min<std::size_t>(first, order[k]);
  }
  return first;
}

class Reader {
 public:
  // `share_inside`: the source is a share of a file's records that ends
  // before the file does (its last line end ends a record, blank or not).
  // `plain_numbers`: fields that are plain numbers take the shortcut (tests
  // turn it off to compare).
  Reader(ByteSource& source, std::string_view name, const CsvReadOptions& options, CsvTable& table,
         CsvError& error, bool share_inside = false, bool plain_numbers = true)
      : share_inside_(share_inside),
        plain_numbers_(plain_numbers),
        source_(source),
        name_(name),
        options_(options),
        table_(table),
        error_(error),
        budget_(column_memory_limit(options)),
        chunk_bytes_(std::max<std::size_t>(options.chunk_bytes, 1)),
        workers_(std::max(options.workers, 1)),
        reads_ahead_(2 * static_cast<std::int64_t>(workers_)) {}

  bool run();

 private:
  bool fail(std::string message) {
    error_.message = std::string(name_) + ": " + std::move(message);
    return false;
  }
  bool fail_at(std::int64_t line, const ErrorAt& at) {
    error_.message = std::string(name_) + ":" + std::to_string(line) + ": " + at.message;
    if (at.out_of_memory) note_out_of_memory(error_.message);
    error_.out_of_memory = at.out_of_memory;
    return false;
  }
  bool fail_out_of_memory() {
    error_.out_of_memory = true;
    fail("not enough memory to read the file");
    note_out_of_memory(error_.message);
    return false;
  }

  bool read_header();
  std::string not_utf8(std::size_t field, std::string_view text) const;
  std::string too_long(std::size_t field, bool quoted) const;
  bool utf8_text(Chunk& chunk, const Field& f, std::int64_t index, std::string_view text) const;
  bool utf8_field(Chunk& chunk, const Field& f, std::int64_t index) const;
  void work();
  void take_ready_turns();
  bool take_turn(std::int64_t raw_offset, Bytes& buffer, std::size_t& begin, std::size_t raw,
                 const PlainScan& raw_scan, Chunk*& chunk);
  void merge_texts(Chunk& chunk, std::span<const Mode> modes);
  void parse(Chunk& chunk, const char* data, bool redo_flips);
  bool parse_records(Chunk& chunk, const char* data, std::span<const Mode> modes, bool write);
  bool finish();
  bool reread_text_chunks();
  void sort_texts(std::size_t column);
  template <typename Task>
  void run_on_workers(std::size_t tasks, const Task& task);

  bool share_inside_;
  bool plain_numbers_;
  ByteSource& source_;
  std::string_view name_;
  const CsvReadOptions& options_;
  CsvTable& table_;
  CsvError& error_;
  MemoryBudget budget_;
  std::size_t chunk_bytes_;
  std::int32_t workers_;
  Layout layout_;
  std::int64_t header_lines_ = 0;  // line ends up to the first row
  std::int64_t first_line_ = 1;    // the line of the first row in the file
  std::int64_t data_start_ = 0;    // offset of the first row

  // The sequence of chunks, under mutex_.
  std::mutex mutex_;
  std::condition_variable turn_cv_;
  std::int64_t next_ticket_ = 0;
  std::int64_t turn_ = 0;
  std::int64_t next_offset_ = 0;
  std::vector<char> carry_;
  std::int64_t carry_offset_ = 0;
  std::int64_t next_row_ = 0;
  std::int64_t max_rows_ = 0;
  bool finished_ = false;
  std::deque<Chunk> chunks_;
  // Reads done whose turn has not come (at most reads_ahead_ tickets are
  // out beyond the turn), chunks whose turn is taken and that wait for a
  // parse, each with its bytes, and buffers to read into again.
  struct PendingRead {
    std::int64_t ticket = 0;
    std::int64_t offset = 0;
    std::size_t want = 0;
    std::int64_t got = 0;
    PlainScan scan;
    int read_errno = 0;
    std::unique_ptr<Bytes> bytes;
  };
  struct ReadyChunk {
    Chunk* chunk = nullptr;
    std::unique_ptr<Bytes> bytes;
    std::size_t begin = 0;
  };
  std::int64_t reads_ahead_ = 1;
  std::vector<PendingRead> pending_;
  std::deque<ReadyChunk> ready_;
  std::vector<std::unique_ptr<Bytes>> spare_;
  std::unique_ptr<std::atomic<bool>[]> is_text_;
  // Per column: every distinct text the chunks met, in no fixed order.
  struct ColumnTexts {
    std::array<std::mutex, kShards> mutex;
    std::array<TextDict, kShards> shards;
  };
  // Each column's texts, made when a chunk first brings it some: their
  // shards and locks take some 2 KB, which a file of a million number
  // columns would otherwise pay a million times.
  class TextsByColumn {
   public:
    explicit TextsByColumn(std::size_t columns)
        : texts_(std::make_unique<std::atomic<ColumnTexts*>[]>(columns)), columns_(columns) {}
    TextsByColumn(const TextsByColumn&) = delete;
    TextsByColumn& operator=(const TextsByColumn&) = delete;
    ~TextsByColumn() {
      for (std::size_t j = 0; j < columns_; ++j) delete texts_[j].load();
    }
    // Column j's texts, made by whichever worker comes first.
    ColumnTexts& made(std::size_t j) {
      ColumnTexts* have = texts_[j].load(std::memory_order_acquire);
      if (have != nullptr) return *have;
      auto fresh = std::make_unique<ColumnTexts>();
      if (texts_[j].compare_exchange_strong(have, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
      return *have;
    }
    // Null where no chunk brought column j a text.
    ColumnTexts* find(std::size_t j) const { return texts_[j].load(std::memory_order_acquire); }

   private:
    std::unique_ptr<std::atomic<ColumnTexts*>[]> texts_;
    std::size_t columns_;
  };
  std::unique_ptr<TextsByColumn> texts_;
  std::atomic<bool> out_of_memory_{false};
};

// The refusal of a field of a column read that is longer than the field
// limit, naming its column.
std::string Reader::too_long(std::size_t field, bool quoted) const {
  return too_long_field(table_.header[field], quoted);
}

// The refusal of a text field that is not UTF-8, naming its column.
std::string Reader::not_utf8(std::size_t field, std::string_view text) const {
  return not_utf8_field(table_.header[field], text);
}

bool Reader::read_header() {
  const std::int64_t size = source_.size();
  std::vector<char> buffer;
  std::size_t have = 0;
  // The first read leaves at most the room before a worker's read for the
  // rows after the header.
  std::size_t want = std::min(chunk_bytes_, kCarryRoom);
  std::size_t end = std::string_view::npos;
  bool at_eof = false;
  std::size_t skip = 0;
  for (;;) {
    want = std::min<std::size_t>(want, static_cast<std::size_t>(size));
    buffer.resize(want);
    if (want > have) {
      const std::int64_t k = source_.read(static_cast<std::int64_t>(have), buffer.data() + have, want - have);
      if (k < 0) return fail("cannot read the file (" + std::string(std::strerror(errno)) + ")");
      // The file is shorter than it was when opened: what is left of it is
      // not the file.
      if (static_cast<std::size_t>(k) < want - have) return fail(kChanged);
      have += static_cast<std::size_t>(k);
    }
    at_eof = static_cast<std::int64_t>(have) >= size;
    if (const char* packed = compressed(std::string_view(buffer.data(), have)); packed != nullptr) {
      return fail(std::string("the file is ") + packed + ", not CSV text: unpack it first");
    }
    skip = have >= 3 && std::memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    // The header ends at its first line end outside quotes.
    bool inside = false;
    for (std::size_t i = skip; i < have && end == std::string_view::npos; ++i) {
      if (buffer[i] == '"') inside = !inside;
      if (!inside && is_line_end(buffer[i])) end = i;
    }
    // Blank lines alone may still be an empty file: read on.
    std::size_t content = skip;
    while (content < have && is_line_end(buffer[content])) ++content;
    if (content < have && end != std::string_view::npos &&
        (buffer[end] == '\n' || end + 1 < have || at_eof)) {
      break;
    }
    end = std::string_view::npos;
    if (at_eof) break;
    if (have > kMaxRecordBytes) {
      return fail_at(1, {0, 0, "the header row is longer than 16 MiB"});
    }
    want = 2 * have;
  }
  std::size_t content = skip;
  while (content < have && is_line_end(buffer[content])) ++content;
  if (content >= have) return fail("the file is empty");

  if (end == std::string_view::npos) end = have;
  Cursor c{buffer.data() + skip, end - skip};
  std::vector<std::string> names;
  ErrorAt at;
  for (std::int64_t index = 1;; ++index) {
    Field f;
    if (!read_field(c, index, f, at)) return fail_at(1 + at.line, at);
    names.emplace_back(f.text);
    if (!next_in_record(c)) break;
  }
  std::size_t next = end;
  if (next < have) {
    next += buffer[next] == '\r' && next + 1 < have && buffer[next + 1] == '\n' ? 2 : 1;
    header_lines_ = c.line + 1;
  } else {
    header_lines_ = c.line;
  }
  // Names are unique. Names alike but for case are kept: a name asked for
  // finds the column spelled exactly so before those that differ in case.
  const std::size_t repeated = first_repeated(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) {
      // R's write.csv writes its row names first, and pandas' to_csv its
      // index, under an empty name.
      const bool index = i == 0 && names.size() > 1;
      return fail_at(1, {0, 0, "column " + std::to_string(i + 1) + " has no name" +
                                   (index ? std::string(": it looks like the row names R's write.csv writes or the "
                                                        "row index of pandas' to_csv (write the file with "
                                                        "row.names = FALSE in R, index=False in pandas)")
                                          : std::string())});
    }
    if (invalid_utf8_at(names[i]) != std::string_view::npos) {
      return fail_at(1, {0, 0, "the name of column " + std::to_string(i + 1) + " is not UTF-8 text: '" +
                                   excerpt(names[i]) + "' (the file is read as UTF-8)"});
    }
    if (i == repeated) {
      return fail_at(1, {0, 0, "duplicate column name '" + excerpt(names[i]) + "'"});
    }
  }
  table_.header = std::move(names);
  const std::vector<std::string>& header = table_.header;
  layout_.fields = header.size();
  layout_.slot.assign(header.size(), -1);
  const std::vector<bool> asked = named_columns(options_.columns, header);
  for (std::size_t i = 0; i < header.size(); ++i) {
    const bool wanted = options_.columns.empty() || asked[i];
    if (wanted) {
      layout_.slot[i] = static_cast<std::int32_t>(layout_.loaded.size());
      layout_.loaded.push_back(i);
    }
  }
  data_start_ = static_cast<std::int64_t>(next);
  first_line_ = options_.range ? options_.range->first_line : 1 + header_lines_;
  next_offset_ = static_cast<std::int64_t>(have);
  carry_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(next), buffer.begin() + static_cast<std::ptrdiff_t>(have));
  carry_offset_ = data_start_;
  return true;
}

// Under the sequence's turn: joins the carried part and the worker's read,
// finds the chunk's whole records and gives them their rows. `begin` and the
// buffer describe the chunk's bytes on return; false when no chunk came of
// this turn.
bool Reader::take_turn(std::int64_t raw_offset, Bytes& buffer, std::size_t& begin,
                       std::size_t raw, const PlainScan& raw_scan, Chunk*& chunk) {
  chunk = nullptr;
  if (finished_) return false;
  // The carried bytes go right before the read ones.
  if (carry_.size() <= kCarryRoom) {
    begin = kCarryRoom - carry_.size();
  } else {
    Bytes bigger;
    bigger.reserve(carry_.size() + raw);
    std::memcpy(bigger.data() + carry_.size(), buffer.data() + kCarryRoom, raw);
    buffer.swap(bigger);
    begin = 0;
  }
  if (!carry_.empty()) std::memcpy(buffer.data() + begin, carry_.data(), carry_.size());
  const std::size_t n = carry_.size() + raw;
  const char* data = buffer.data() + begin;
  const std::int64_t offset = carry_offset_;
  const bool at_eof = raw_offset + static_cast<std::int64_t>(raw) >= source_.size();
  // The read bytes were scanned before the turn; only the carried ones are
  // scanned in it.
  const PlainScan scan = join(scan_plain(data, carry_.size()), carry_.size(), raw_scan);
  const ChunkEnd end = find_chunk_end(data, n, at_eof, &scan, share_inside_);
  const bool truncated = !end.found && n > kMaxRecordBytes;
  if (at_eof && end.records == 0) {
    finished_ = true;
    return false;
  }
  if (!end.found && !truncated) {
    carry_.assign(data, data + n);
    return false;
  }
  Chunk& c = chunks_.emplace_back();
  c.index = static_cast<std::int64_t>(chunks_.size()) - 1;
  c.offset = offset;
  c.size = truncated ? n : end.end;
  c.first_row = next_row_;
  c.rows = truncated ? 0 : end.records;
  c.truncated = truncated;
  c.columns.resize(layout_.loaded.size());
  for (std::size_t j = 0; j < c.columns.size(); ++j) {
    c.columns[j].mode = is_text_[j].load() ? Mode::Text : Mode::Number;
  }
  chunk = &c;
  if (truncated || at_eof) {
    finished_ = true;
    carry_.clear();
  } else {
    carry_.assign(data + end.end, data + n);
    carry_offset_ = offset + static_cast<std::int64_t>(end.end);
  }
  if (truncated) return true;
  next_row_ += c.rows;
  // Room for the chunk's rows in every column.
  if (next_row_ > max_rows_) {
    c.error = ErrorAt{0, 0, "more rows than the file can hold: records of fewer fields than the header's, or the "
                         "file grew while it was read"};
    finished_ = true;
    return true;
  }
  // The arena maps the groups of the rows as they come.
  CsvArena* arena = table_.arena.get();
  if (arena != nullptr && !arena->grow_to((next_row_ + arena->group_rows() - 1) >> arena->shift())) {
    c.error = ErrorAt{0, 0, "the system gives no more memory for the columns", true};
    finished_ = true;
    return true;
  }
  for (CsvColumn& column : table_.columns) {
    CsvCells& cells = CsvColumnBuilder::cells(column);
    const std::int64_t before = cells.block_count();
    const std::int64_t after = (next_row_ + cells.block_rows() - 1) / cells.block_rows();
    if (!budget_.take((after - before) * cells.block_rows() * 8)) {
      c.error = ErrorAt{0, 0, memory_message(budget_), true};
      finished_ = true;
      return true;
    }
    // Within the budget, yet the system gave no memory (a limit of this
    // process's address space, say).
    if (!cells.extend_to(next_row_)) {
      c.error = ErrorAt{0, 0, "the system gives no more memory for the columns", true};
      finished_ = true;
      return true;
    }
  }
  return true;
}

// A read is taken by ticket, in file order, and done outside the lock. The
// turn of a read (in ticket order, under the lock) is taken by whichever
// worker finds it ready: the one that finishes the read whose turn it is
// takes that turn and every later one whose read is done. So no worker ever
// waits for the one before it to come back to a processor; a worker that
// the scheduler sets aside holds only its own read or parse while the
// others go on. A chunk whose turn is taken is parsed by whichever worker
// comes for work first. The reads ahead of the turn are bounded, so that a
// worker set aside mid-read holds at most that many buffers of bytes.
void Reader::work() {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!ready_.empty()) {
        ReadyChunk ready = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        parse(*ready.chunk, ready.bytes->data() + ready.begin, true);
        lock.lock();
        spare_.push_back(std::move(ready.bytes));
        // Nothing after the first error is read.
        if (ready.chunk->error) finished_ = true;
        turn_cv_.notify_all();
        continue;
      }
      if (finished_) return;
      if (next_ticket_ - turn_ >= reads_ahead_) {
        turn_cv_.wait(lock, [&] { return finished_ || !ready_.empty() || next_ticket_ - turn_ < reads_ahead_; });
        continue;
      }
      PendingRead read;
      read.ticket = next_ticket_++;
      read.offset = next_offset_;
      const std::int64_t left = std::max<std::int64_t>(source_.size() - read.offset, 0);
      read.want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk_bytes_), left));
      next_offset_ += static_cast<std::int64_t>(read.want);
      if (!spare_.empty()) {
        read.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      lock.unlock();
      if (read.bytes == nullptr) read.bytes = std::make_unique<Bytes>();
      read.bytes->reserve(kCarryRoom + read.want);
      read.got = read.want > 0 ? source_.read(read.offset, read.bytes->data() + kCarryRoom, read.want) : 0;
      if (read.got > 0) read.scan = scan_plain(read.bytes->data() + kCarryRoom, static_cast<std::size_t>(read.got));
      read.read_errno = errno;
      lock.lock();
      pending_.push_back(std::move(read));
      take_ready_turns();
      turn_cv_.notify_all();
    }
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    // The turns wait for no read any more, nor the workers for room.
    turn_cv_.notify_all();
  }
}

// Under the lock: the turns of every read done, in ticket order from the
// current turn on; the chunks they make wait for a parse.
void Reader::take_ready_turns() {
  for (;;) {
    const auto at = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const PendingRead& r) { return r.ticket == turn_; });
    if (at == pending_.end()) return;
    PendingRead read = std::move(*at);
    pending_.erase(at);
    ++turn_;
    // A read short of the size the file had when opened: the file shrank
    // (another program rewrites it), and the bytes read so far may end
    // inside a record, or on a record boundary, with rows lost.
    if (read.got < 0 || static_cast<std::size_t>(read.got) < read.want) {
      if (!finished_) {
        Chunk& c = chunks_.emplace_back();
        c.index = static_cast<std::int64_t>(chunks_.size()) - 1;
        c.error = ErrorAt{0, 0,
                          read.got < 0 ? "cannot read the file (" + std::string(std::strerror(read.read_errno)) + ")"
                                       : std::string(kChanged)};
        finished_ = true;
      }
      spare_.push_back(std::move(read.bytes));
      continue;
    }
    Chunk* chunk = nullptr;
    std::size_t begin = 0;
    take_turn(read.offset, *read.bytes, begin, static_cast<std::size_t>(read.got), read.scan, chunk);
    if (chunk == nullptr || chunk->error) {
      // A chunk that failed in its turn is not parsed, and ends the read.
      if (chunk != nullptr) finished_ = true;
      spare_.push_back(std::move(read.bytes));
      continue;
    }
    ready_.push_back(ReadyChunk{chunk, std::move(read.bytes), begin});
  }
}

// Parses a chunk into its rows; a column of the chunk that meets a value
// that is not a number is parsed again as text.
void Reader::parse(Chunk& chunk, const char* data, bool redo_flips) {
  std::vector<Mode> modes(chunk.columns.size());
  for (std::size_t j = 0; j < modes.size(); ++j) modes[j] = chunk.columns[j].mode;
  if (!parse_records(chunk, data, modes, !chunk.truncated)) return;
  if (chunk.truncated) {
    chunk.error = ErrorAt{0, 0, "a record runs past 16 MiB without ending (an unbalanced quote?)"};
    return;
  }
  if (!redo_flips) return;
  bool again = false;
  for (std::size_t j = 0; j < modes.size(); ++j) {
    const bool flipped = chunk.columns[j].flipped;
    modes[j] = flipped ? Mode::Text : Mode::Skip;
    if (flipped) {
      chunk.columns[j].start_text();
      again = true;
    }
  }
  if (again) parse_records(chunk, data, modes, true);
}

// Whether `text`, read from field `index` of a record, is UTF-8; else the
// chunk takes the error.
bool Reader::utf8_text(Chunk& chunk, const Field& f, std::int64_t index, std::string_view text) const {
  if (invalid_utf8_at(text) == std::string_view::npos) return true;
  chunk.error = ErrorAt{f.line, 0, not_utf8(static_cast<std::size_t>(index), text)};
  return false;
}

// Whether field `index` of a record reads as UTF-8 text (a missing cell
// does); else the chunk takes the error.
bool Reader::utf8_field(Chunk& chunk, const Field& f, std::int64_t index) const {
  std::string_view text;
  return !read_text(f.text, f.quoted, text) || utf8_text(chunk, f, index, text);
}

// One pass over a chunk's records, writing the columns whose mode says so.
// False when the chunk has an error (kept in the chunk).
bool Reader::parse_records(Chunk& chunk, const char* data, std::span<const Mode> modes, bool write) {
  Cursor c{data, chunk.size};
  std::vector<Mode> mode(modes.begin(), modes.end());
  std::vector<CsvCells*> cells(table_.columns.size());
  for (std::size_t j = 0; j < cells.size(); ++j) cells[j] = &CsvColumnBuilder::cells(table_.columns[j]);
  // Each column's block of the current row.
  std::vector<std::uint64_t*> block(cells.size(), nullptr);
  std::size_t block_index = std::numeric_limits<std::size_t>::max();
  const auto fields = static_cast<std::int64_t>(layout_.fields);
  // Per field of the file whose column the chunk reads as numbers: the
  // column's block of the current row and its part; a field there that is
  // a plain number goes straight to its cell.
  struct Plain {
    std::uint64_t* block = nullptr;
    ColumnPart* part = nullptr;
  };
  std::vector<Plain> plain(layout_.fields);
  auto aim_plain = [&] {
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const std::int32_t slot = layout_.slot[i];
      const auto j = static_cast<std::size_t>(slot);
      plain[i] = plain_numbers_ && slot >= 0 && mode[j] == Mode::Number ? Plain{block[j], &chunk.columns[j]} : Plain{};
    }
  };
  std::int64_t row = 0;
  ErrorAt at;
  while (c.p < c.n) {
    const std::int64_t record_line = c.line;
    if (write && row >= chunk.rows) {
      chunk.error = ErrorAt{record_line, 0, kChanged};
      return false;
    }
    const std::int64_t r = chunk.first_row + row;
    if (write && !cells.empty() && cells[0]->index(r) != block_index) {
      block_index = cells[0]->index(r);
      for (std::size_t j = 0; j < cells.size(); ++j) block[j] = cells[j]->block(block_index);
      aim_plain();
    }
    const std::size_t at_row = cells.empty() ? 0 : cells[0]->offset(r);
    std::int64_t index = 0;
    for (;;) {
      if (index < fields) {
        const Plain& to = plain[static_cast<std::size_t>(index)];
        double v = 0;
        const char* end = to.block != nullptr ? read_plain_number(c.data, c.data + c.p, c.data + c.n, v) : nullptr;
        if (end != nullptr) {
          to.block[at_row] = std::bit_cast<std::uint64_t>(v);
          to.part->had_number = true;
          c.p = static_cast<std::size_t>(end - c.data);
          ++index;
          if (!next_in_record(c)) break;
          continue;
        }
      }
      Field f;
      // Only the fields of the columns read keep to the field limit.
      const bool read_column = index < fields && layout_.slot[static_cast<std::size_t>(index)] >= 0;
      if (!read_field(c, index + 1, f, at, read_column || index >= fields ? kCsvMaxField : kNoFieldLimit)) {
        if (at.too_long && index < fields) {
          at.message = too_long(static_cast<std::size_t>(index), c.p < c.n && c.data[c.p] == '"');
        }
        chunk.error = at;
        return false;
      }
      if (write && index < fields) {
        const std::int32_t slot = layout_.slot[static_cast<std::size_t>(index)];
        if (slot >= 0 && mode[static_cast<std::size_t>(slot)] != Mode::Skip) {
          ColumnPart& part = chunk.columns[static_cast<std::size_t>(slot)];
          std::uint64_t* cell = block[static_cast<std::size_t>(slot)] + at_row;
          if (mode[static_cast<std::size_t>(slot)] == Mode::Number) {
            double v = 0;
            const NumberRead kind = read_number(f.text, f.quoted, v);
            switch (kind) {
              case NumberRead::TooSmall:
                ++part.more().too_small;
                [[fallthrough]];
              case NumberRead::Number:
                *cell = std::bit_cast<std::uint64_t>(v);
                part.had_number = true;
                break;
              case NumberRead::Missing:
                *cell = kMissingBits;
                ++part.more().missing;
                break;
              case NumberRead::MissingWord: {
                // NA, null, ... (as R and pandas write a missing value).
                *cell = kMissingBits;
                PartDetail& d = part.more();
                ++d.missing;
                ++d.missing_words;
                d.words |= 1u << missing_word(trim_blanks(f.text));
                break;
              }
              case NumberRead::NotFinite:
                // inf, -inf and nan in a column of numbers: missing values.
                *cell = kMissingBits;
                ++part.more().missing;
                ++part.detail->non_finite;
                break;
              case NumberRead::NotANumber:
              case NumberRead::TooLarge: {
                part.flipped = true;
                CsvTextReason& reason = part.more().reason;
                reason.line = f.line;
                reason.value = excerpt(trim_blanks(f.text));
                reason.kind = kind == NumberRead::TooLarge ? CsvTextReason::Kind::TooLarge
                                                           : CsvTextReason::Kind::NotANumber;
                reason.after_numbers = part.had_number;
                mode[static_cast<std::size_t>(slot)] = Mode::Flipped;
                plain[static_cast<std::size_t>(index)] = Plain{};
                is_text_[static_cast<std::size_t>(slot)] = true;
                if (!utf8_field(chunk, f, index)) return false;
                break;
              }
            }
          } else if (mode[static_cast<std::size_t>(slot)] == Mode::Flipped) {
            if (!utf8_field(chunk, f, index)) return false;
          } else {
            std::string_view text;
            int word = -1;
            PartDetail& d = part.more();
            if (!read_text(f.text, f.quoted, text)) {
              *cell = CsvColumn::kMissingCode;
              ++d.missing;
            } else if (!f.quoted && (word = missing_word(text)) >= 0) {
              // NA, null, ... unquoted: a missing value as R and pandas
              // write it (quoted, it is the text a writer meant).
              *cell = CsvColumn::kMissingCode;
              ++d.missing;
              ++d.missing_words;
              d.words |= 1u << word;
            } else {
              const std::size_t known = d.dict.size();
              const std::uint32_t code = d.dict.add(text);
              if (code == CsvColumn::kMissingCode) {
                chunk.error = ErrorAt{f.line, 0, "a column holds more than 2^31 distinct texts"};
                return false;
              }
              // The file is UTF-8 text: each new text of the chunk is looked at once.
              if (d.dict.size() != known && !utf8_text(chunk, f, index, text)) return false;
              *cell = code;
              d.width = std::max(d.width, text.size());
            }
          }
        }
      }
      ++index;
      if (!next_in_record(c)) break;
    }
    if (index != fields) {
      chunk.error = ErrorAt{record_line, 0,
                            std::to_string(index) + " fields, the header has " + std::to_string(fields) +
                                semicolon_hint(table_.header)};
      return false;
    }
    ++row;
  }
  chunk.lines = c.line;
  if (write && row != chunk.rows) {
    chunk.error = ErrorAt{c.line, 0, kChanged};
    return false;
  }
  if (write) merge_texts(chunk, modes);
  return !chunk.error;
}

// A chunk's texts of the columns it read as text join the column's texts
// (which count against the memory the columns may take); the chunk's cells
// take the column's codes.
void Reader::merge_texts(Chunk& chunk, std::span<const Mode> modes) {
  for (std::size_t j = 0; j < modes.size() && !chunk.error; ++j) {
    if (modes[j] != Mode::Text) continue;
    if (chunk.columns[j].detail == nullptr) continue;  // no cell of the chunk
    PartDetail& part = *chunk.columns[j].detail;
    const auto n = static_cast<std::uint32_t>(part.dict.size());
    // The chunk's codes by shard.
    std::array<std::uint32_t, kShards + 1> first{};
    for (std::uint32_t code = 0; code < n; ++code) ++first[shard_of(part.dict.tag(code)) + 1];
    for (std::uint32_t s = 0; s < kShards; ++s) first[s + 1] += first[s];
    std::vector<std::uint32_t> by_shard(n);
    std::array<std::uint32_t, kShards> next{};
    std::copy(first.begin(), first.end() - 1, next.begin());
    for (std::uint32_t code = 0; code < n; ++code) by_shard[next[shard_of(part.dict.tag(code))]++] = code;
    std::vector<std::uint32_t> map(n);
    ColumnTexts& texts = texts_->made(j);
    // Workers holding consecutive chunks start at different shards.
    for (std::uint32_t k = 0; k < kShards; ++k) {
      const auto s = static_cast<std::uint32_t>((static_cast<std::uint64_t>(chunk.index) + k) & kShardMask);
      if (first[s] == first[s + 1]) continue;
      std::lock_guard<std::mutex> lock(texts.mutex[s]);
      TextDict& shard = texts.shards[s];
      const std::int64_t before = shard.bytes();
      for (std::uint32_t i = first[s]; i < first[s + 1]; ++i) {
        const std::uint32_t code = by_shard[i];
        const std::uint32_t local = shard.add(part.dict.at(code), part.dict.tag(code));
        if (local == CsvColumn::kMissingCode || local > kMaxShardCode) {
          chunk.error = ErrorAt{0, 0, "a column holds more than 2^31 distinct texts"};
          return;
        }
        map[code] = (local << kShardBits) | s;
      }
      if (!budget_.take(shard.bytes() - before)) {
        chunk.error = ErrorAt{0, 0, memory_message(budget_), true};
        return;
      }
    }
    part.dict = TextDict{};
    CsvCells& cells = CsvColumnBuilder::cells(table_.columns[j]);
    for (std::int64_t r = chunk.first_row; r < chunk.first_row + chunk.rows; ++r) {
      std::uint64_t* cell = cells.block(cells.index(r)) + cells.offset(r);
      const auto code = static_cast<std::uint32_t>(*cell);
      if (code != CsvColumn::kMissingCode) *cell = map[code];
    }
  }
}

template <typename Task>
void Reader::run_on_workers(std::size_t tasks, const Task& task) {
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    try {
      for (std::size_t i = next++; i < tasks; i = next++) task(i);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      next = tasks;
    }
  };
  const auto extra = static_cast<std::size_t>(std::min<std::int64_t>(workers_, static_cast<std::int64_t>(tasks))) -
                     (tasks > 0 ? 1 : 0);
  run_on_threads("csv reader", extra + 1, loop);
}

// Chunks read as numbers for a column that turned out to hold text are read
// again, as text, for that column.
bool Reader::reread_text_chunks() {
  std::vector<std::size_t> todo;
  for (Chunk& chunk : chunks_) {
    bool any = false;
    for (std::size_t j = 0; j < chunk.columns.size(); ++j) {
      ColumnPart& part = chunk.columns[j];
      if (is_text_[j].load() && part.mode == Mode::Number && !part.flipped) any = true;
    }
    if (any) todo.push_back(static_cast<std::size_t>(chunk.index));
  }
  run_on_workers(todo.size(), [&](std::size_t i) {
    Chunk& chunk = chunks_[todo[i]];
    std::vector<Mode> modes(chunk.columns.size(), Mode::Skip);
    for (std::size_t j = 0; j < chunk.columns.size(); ++j) {
      ColumnPart& part = chunk.columns[j];
      if (is_text_[j].load() && part.mode == Mode::Number && !part.flipped) {
        modes[j] = Mode::Text;
        part.start_text();
      }
    }
    std::vector<char> bytes(chunk.size);
    if (!read_exact(source_, chunk.offset, bytes.data(), chunk.size)) {
      chunk.error = ErrorAt{0, 0, kChanged};
      return;
    }
    parse_records(chunk, bytes.data(), modes, true);
  });
  if (out_of_memory_) return fail_out_of_memory();
  std::int64_t line = first_line_;
  for (const Chunk& chunk : chunks_) {
    if (chunk.error) return fail_at(line + chunk.error->line, *chunk.error);
    line += chunk.lines;
  }
  return true;
}

// A column's texts sorted into the column; the cells' codes become indexes
// of the sorted texts.
void Reader::sort_texts(std::size_t j) {
  CsvColumn& column = table_.columns[j];
  for (const Chunk& chunk : chunks_) column.width = std::max(column.width, chunk.columns[j].width());
  column.width = std::max<std::size_t>(column.width, 1);
  std::array<std::vector<std::uint32_t>, kShards> ranks;
  std::array<TextDict, kShards> none;
  ColumnTexts* texts = texts_->find(j);
  CsvColumnBuilder::set_texts(column, texts != nullptr ? texts->shards : none, ranks);
  if (texts != nullptr) {
    for (TextDict& shard : texts->shards) shard = TextDict{};
  }
  // The cells whose text reads as a number are counted on the way.
  const std::vector<bool> numbers = CsvColumnBuilder::texts_that_are_numbers(column);
  std::int64_t number_cells = 0;
  CsvColumnBuilder::remap_codes(column, [&](std::uint32_t code) {
    const std::uint32_t rank = ranks[code & kShardMask][code >> kShardBits];
    number_cells += numbers[rank] ? 1 : 0;
    return rank;
  });
  column.number_cells = number_cells;
}

bool Reader::finish() {
  const std::int64_t rows = next_row_;
  if (rows == 0 && !options_.range) return fail("the file has a header but no rows");
  if (!reread_text_chunks()) return false;
  std::vector<std::size_t> texts;
  for (std::size_t j = 0; j < table_.columns.size(); ++j) {
    CsvColumn& column = table_.columns[j];
    CsvColumnBuilder::set_rows(column, rows);
    // The pages past the last row hold no row.
    CsvCells& cells = CsvColumnBuilder::cells(column);
    if (!cells.in_arena()) cells.discard(rows, cells.block_count() * cells.block_rows());
    column.numeric = !is_text_[j].load();
    column.missing_count = 0;
    column.non_finite_count = 0;
    column.missing_word_count = 0;
    column.missing_words = 0;
    column.too_small_count = 0;
    for (const Chunk& chunk : chunks_) {
      const ColumnPart& part = chunk.columns[j];
      column.missing_count += part.missing();
      column.missing_word_count += part.missing_words();
      column.missing_words |= part.words();
      if (column.numeric) {
        column.non_finite_count += part.non_finite();
        column.too_small_count += part.too_small();
      }
      if (!column.numeric && part.flipped && !column.text_reason) {
        CsvTextReason reason = part.detail->reason;
        std::int64_t line = first_line_;
        for (const Chunk& before : chunks_) {
          if (before.index == chunk.index) break;
          line += before.lines;
          reason.after_numbers = reason.after_numbers || before.columns[j].had_number;
        }
        reason.line += line;
        column.text_reason = reason;
      }
    }
    if (column.numeric) {
      column.width = 8;
      column.number_cells = rows - column.missing_count;
    } else {
      texts.push_back(j);
    }
  }
  run_on_workers(texts.size(), [&](std::size_t i) { sort_texts(texts[i]); });
  if (out_of_memory_) return fail_out_of_memory();
  table_.rows = rows;
  if (table_.arena != nullptr) table_.arena->set_rows(rows);
  return true;
}

bool Reader::run() {
  table_ = CsvTable{};
  if (!read_header()) return false;
  // Every record but the last has a line end (a well-formed one also a
  // comma per further column).
  const std::int64_t body = std::max<std::int64_t>(source_.size() - data_start_, 0);
  // A record of the header's fields takes a byte a field at least (its
  // commas and its line end): a wide table's columns take room for no more
  // rows than that (a file of many records shorter than its header is
  // refused for its rows then, whichever record is short).
  max_rows_ = layout_.fields >= kWideColumns ? body / static_cast<std::int64_t>(layout_.fields) + 1 : body + 1;
  const std::int64_t expected = expected_rows({carry_.data(), carry_.size()}, body, layout_.fields);
  table_.columns.resize(layout_.loaded.size());
  // A large table's cells lie in an arena, a group of rows of every column
  // together.
  // So does a table of many columns, in groups of the rows it promises
  // (1 to 2^12): its columns' blocks of their own would take a block and a
  // table of blocks apiece, and a group of more rows than a file of a few
  // rows holds would take room for them in every column. And a table whose
  // cells fill a huge page: its columns' own blocks would come in small
  // pages, each brought in by a fault of its own, which costs more than
  // reading the numbers on them.
  const bool fills_huge_page = static_cast<double>(expected) * static_cast<double>(layout_.loaded.size()) * 8 >=
                               static_cast<double>(kHugePage);
  if (expected >= kHugePageRows || layout_.loaded.size() >= kWideColumns || fills_huge_page) {
    int shift = CsvArena::shift_for(layout_.loaded.size());
    if (expected < kHugePageRows) {
      shift = 0;
      while (shift < CsvCells::kSmallShift && (std::int64_t{1} << shift) < expected) ++shift;
    }
    const std::int64_t groups = std::min(expected, max_rows_) / (std::int64_t{1} << shift) + 1;
    table_.arena = std::make_unique<CsvArena>(layout_.loaded.size(), shift, groups);
    if (!table_.arena->ok()) table_.arena.reset();
  }
  is_text_ = std::make_unique<std::atomic<bool>[]>(layout_.loaded.size());
  texts_ = std::make_unique<TextsByColumn>(layout_.loaded.size());
  const std::vector<bool> as_text = named_columns(options_.text_columns, table_.header);
  for (std::size_t j = 0; j < layout_.loaded.size(); ++j) {
    table_.columns[j].name = table_.header[layout_.loaded[j]];
    CsvCells& cells = CsvColumnBuilder::cells(table_.columns[j]);
    if (table_.arena != nullptr) {
      cells.reserve_in(*table_.arena, j, max_rows_);
    } else {
      cells.reserve_blocks(max_rows_, expected);
    }
    // A column asked for as text is read as text from the start.
    is_text_[j] = as_text[layout_.loaded[j]];
  }
  // Workers take the file's chunks in turn: fewer threads read them all.
  run_on_threads("csv reader", static_cast<std::size_t>(std::max(workers_, 1)), [this] { work(); });
  if (out_of_memory_) return fail_out_of_memory();
  std::int64_t line = first_line_;
  for (const Chunk& chunk : chunks_) {
    if (chunk.error) return fail_at(line + chunk.error->line, *chunk.error);
    line += chunk.lines;
  }
  return finish();
}

}  // namespace
}  // namespace host::csv

namespace host {

std::vector<bool> named_columns(const std::vector<std::string>& asked, const std::vector<std::string>& header) {
  std::vector<bool> named(header.size(), false);
  if (asked.empty()) return named;
  const NameIndex<char> columns(header);
  // A name no column spells exactly so names those alike but for case.
  NameIndex<char> unspelled;
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const std::size_t at = columns.exact(asked[k]);
    if (at != NameIndex<char>::npos) {
      named[at] = true;
    } else {
      unspelled.add(asked[k], k);
    }
  }
  for (std::size_t j = 0; j < header.size(); ++j) {
    if (!named[j] && unspelled.alike(header[j]).count > 0) named[j] = true;
  }
  return named;
}

namespace {

// Reads the source, or the share of its records the options ask for.
bool read_source(csv::ByteSource& source, std::string_view name, const CsvReadOptions& options,
                 CsvTable& table, CsvError& error, bool plain_numbers = true) {
  try {
    if (!options.range) return csv::Reader(source, name, options, table, error, false, plain_numbers).run();
    const CsvRowRange& r = *options.range;
    const std::int64_t size = source.size();
    if (r.head < 0 || r.head > size || r.begin < r.head || r.end < r.begin || r.end > size) {
      error.message = std::string(name) + ": the rows asked for lie outside the file";
      return false;
    }
    csv::SplicedSource share(source, r.head, r.begin, r.end);
    return csv::Reader(share, name, options, table, error, r.end < size, plain_numbers).run();
  } catch (const std::bad_alloc&) {
    error.message = std::string(name) + ": not enough memory to read the file";
    error.out_of_memory = true;
    note_out_of_memory(error.message);
    return false;
  }
}

}  // namespace

bool parse_csv(std::string_view text, std::string_view source_name, const CsvReadOptions& options,
               CsvTable& table, CsvError& error) {
  csv::MemorySource source(text);
  return read_source(source, source_name, options, table, error);
}

bool csv::parse_csv_general(std::string_view text, std::string_view source_name, const CsvReadOptions& options,
                            CsvTable& table, CsvError& error) {
  csv::MemorySource source(text);
  return read_source(source, source_name, options, table, error, false);
}

bool csv::read_csv_source(ByteSource& source, std::string_view source_name, const CsvReadOptions& options,
                          CsvTable& table, CsvError& error) {
  return read_source(source, source_name, options, table, error);
}

bool read_csv_file(const std::string& path, const CsvReadOptions& options, CsvTable& table,
                   CsvError& error) {
  int fd = -1;
  std::int64_t size = 0;
  if (!csv::open_regular_file(path, fd, size, error)) return false;
  csv::FileSource source(fd, size);
  return read_source(source, path, options, table, error);
}

}  // namespace host
