#include "host/csv/few_rows.h"

#include "host/csv/field.h"
#include "host/csv/memory.h"
#include "host/csv/records.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace host::csv {
namespace {

// The first read, and the longest header or row looked at: well below the
// longest record the reader looks for an end of (16 MiB), so that a record
// this reading takes is one the reader takes whole too.
constexpr std::size_t kFirstRead = std::size_t{64} << 10;
constexpr std::size_t kLongestRecord = std::size_t{14} << 20;
// The largest file whose every row this reading reads.
constexpr std::size_t kLongestFile = std::size_t{256} << 20;

// The file's bytes, read as far as they are looked at, in pages of their
// own (mapped once for a header and a row at their longest, taken as they
// are read, given back to the system at the end whatever the allocator
// does with its free memory, so that a file left to the reader finds the
// process as it was). Once the room is full, the bytes before the offset
// keep_from names make room for later ones.
class Prefix {
 public:
  explicit Prefix(ByteSource& source)
      : source_(source),
        size_(static_cast<std::size_t>(std::max<std::int64_t>(source.size(), 0))),
        room_(std::min(size_, 2 * kLongestRecord + kFirstRead)),
        bytes_(room_ > 0 ? static_cast<char*>(map_pages(room_)) : nullptr) {
    if (bytes_ == nullptr) room_ = 0;
  }
  ~Prefix() { unmap_pages(bytes_, room_); }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;
  std::size_t size() const { return size_; }
  // Whether byte i is in the file, read by now; false past the end, or
  // past the room, or when a read fails.
  bool has(std::size_t i) {
    while (i >= read_) {
      if (read_ >= size_ || failed_) return false;
      if (read_ - base_ >= room_) {
        if (keep_ <= base_) return false;
        std::memmove(bytes_, bytes_ + (keep_ - base_), read_ - keep_);
        base_ = keep_;
      }
      const std::size_t want =
          std::min({read_ + std::max(kFirstRead, read_ - base_), size_, base_ + room_});
      if (!read_exact(source_, static_cast<std::int64_t>(read_), bytes_ + (read_ - base_), want - read_)) {
        failed_ = true;
        return false;
      }
      read_ = want;
    }
    return i >= base_;
  }
  // The bytes before `offset` are not looked at again.
  void keep_from(std::size_t offset) { keep_ = offset; }
  // Whether the whole file was read (each byte looked at was).
  bool whole(std::size_t end) const { return !failed_ && end >= size_; }
  char operator[](std::size_t i) const { return bytes_[i - base_]; }
  // The bytes from `offset` on (read by now).
  const char* at(std::size_t offset) const { return bytes_ + (offset - base_); }

 private:
  ByteSource& source_;
  std::size_t size_;
  std::size_t room_;
  char* bytes_;
  std::size_t base_ = 0;  // the offset of bytes_[0]
  std::size_t read_ = 0;  // the offset after the last byte read
  std::size_t keep_ = 0;
  bool failed_ = false;
};

// The first line end at or after `from` outside quotes; the file's size
// when the file ends first; npos when none lies within `longest` bytes, or
// the bytes could not be read.
std::size_t record_end(Prefix& bytes, std::size_t from, std::size_t longest) {
  bool inside = false;
  std::size_t i = from;
  for (; i - from <= longest && bytes.has(i); ++i) {
    if (bytes[i] == '"') inside = !inside;
    if (!inside && is_line_end(bytes[i])) return i;
  }
  return i - from <= longest && bytes.whole(i) ? bytes.size() : FewRows::npos;
}

// The byte after the line end at `end` (CR LF, LF or a lone CR).
std::size_t after_line_end(Prefix& bytes, std::size_t end) {
  return end + (bytes[end] == '\r' && bytes.has(end + 1) && bytes[end + 1] == '\n' ? 2 : 1);
}

// Whether every byte from `from` to the end is a line end; false also when
// they are more than the room.
bool blank_to_end(Prefix& bytes, std::size_t from) {
  std::size_t i = from;
  while (bytes.has(i) && is_line_end(bytes[i])) ++i;
  return bytes.whole(i);
}

}  // namespace

class FewRowsReader {
 public:
  FewRowsReader(ByteSource& source, std::string_view name, const CsvReadOptions& options, FewRows& file,
                CsvError& error)
      : bytes_(source), name_(name), options_(options), file_(file), error_(error) {}

  FewRowsRead run(bool every_row) {
    file_ = FewRows{};
    if (!options_.text_columns.empty() || options_.range) return FewRowsRead::Left;
    if (!find_header() || !read_names() || !mark_read_columns()) return FewRowsRead::Left;
    // A header alone, or followed by blank lines only: no row.
    if (blank_to_end(bytes_, data_start_)) {
      error_.message = std::string(name_) + ": the file has a header but no rows";
      return FewRowsRead::Failed;
    }
    const std::size_t next = next_record(data_start_);
    if (next == FewRows::npos) return FewRowsRead::Left;
    if (blank_to_end(bytes_, next)) {
      file_.cells_.assign(file_.columns(), FewRows::kNumber);
      const FewRowsRead read = read_record(data_start_, next, true);
      if (read == FewRowsRead::Read) file_.rows_ = 1;
      return read;
    }
    // Two rows or more: which the reader reads, every one of them when asked.
    file_.rows_ = 2;
    return every_row ? read_every_row() : FewRowsRead::Read;
  }

 private:
  // Where the header ends and the rows start; false for a file the reader
  // tells of (a packed or empty one), or a header longer than this reading
  // looks.
  bool find_header() {
    if (!bytes_.has(0)) return false;
    // A packed file, an empty one: the reader tells.
    if (bytes_.has(1) && bytes_[0] == '\x1f' && bytes_[1] == '\x8b') return false;
    if (bytes_.has(3) && std::string_view(bytes_.at(0), 4) == std::string_view("PK\x03\x04", 4)) return false;
    const std::size_t skip =
        bytes_.has(2) && bytes_[0] == '\xEF' && bytes_[1] == '\xBB' && bytes_[2] == '\xBF' ? 3 : 0;
    if (!bytes_.has(skip) || is_line_end(bytes_[skip])) return false;
    const std::size_t end = record_end(bytes_, skip, kLongestRecord);
    if (end == FewRows::npos) return false;
    skip_ = skip;
    header_end_ = end;
    data_start_ = end < bytes_.size() ? after_line_end(bytes_, end) : end;
    return true;
  }

  // The header's names, each checked as the reader checks it; false when
  // the reader would refuse them.
  bool read_names() {
    const std::size_t end = header_end_;
    Cursor c{bytes_.at(skip_), end - skip_};
    // Room for the names at once (a name a comma at most).
    file_.names_.reserve(end - skip_);
    file_.ends_.reserve(static_cast<std::size_t>(std::count(c.data, c.data + c.n, ',')) + 1);
    ErrorAt at;
    for (std::int64_t index = 1;; ++index) {
      Field f;
      if (!read_field(c, index, f, at)) return false;
      if (f.text.empty() || invalid_utf8_at(f.text) != std::string_view::npos) return false;
      file_.names_ += f.text;
      file_.ends_.push_back(static_cast<std::uint32_t>(file_.names_.size()));
      if (!next_in_record(c)) break;
    }
    header_lines_ = end < bytes_.size() ? c.line + 1 : c.line;
    // Names are unique.
    const std::size_t n = file_.ends_.size();
    file_.by_name_.resize(n);
    for (std::size_t j = 0; j < n; ++j) file_.by_name_[j] = static_cast<std::uint32_t>(j);
    std::sort(file_.by_name_.begin(), file_.by_name_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return file_.name(a) < file_.name(b); });
    for (std::size_t k = 1; k < n; ++k) {
      if (file_.name(file_.by_name_[k - 1]) == file_.name(file_.by_name_[k])) return false;
    }
    return true;
  }

  // The columns the options read: every one, or those named exactly so
  // (a name that finds its column by case alone is left to the reader).
  bool mark_read_columns() {
    read_.assign(file_.columns(), options_.columns.empty());
    for (const std::string& asked : options_.columns) {
      const std::size_t j = file_.find(asked);
      if (j == FewRows::npos) return false;
      read_[j] = true;
    }
    return true;
  }

  // The offset after the record at `start` (its line end passed), or npos
  // for a blank line (a record of its own, before a row) or a record longer
  // than this reading looks.
  std::size_t next_record(std::size_t start) {
    if (!bytes_.has(start) || is_line_end(bytes_[start])) return FewRows::npos;
    const std::size_t end = record_end(bytes_, start, kLongestRecord);
    if (end == FewRows::npos) return FewRows::npos;
    return end < bytes_.size() ? after_line_end(bytes_, end) : end;
  }

  // Every record of a file of two rows or more, as the reader reads them
  // (their fields, their bytes, their count): the rows when each one is
  // read without a refusal, else the file is left to the reader (which
  // refuses it, and tells its first fault in its own order).
  FewRowsRead read_every_row() {
    if (bytes_.size() > kLongestFile) return FewRowsRead::Left;
    std::int64_t rows = 0;
    std::size_t start = data_start_;
    for (;;) {
      bytes_.keep_from(start);
      if (blank_to_end(bytes_, start)) break;
      const std::size_t next = next_record(start);
      if (next == FewRows::npos || read_record(start, next, false) != FewRowsRead::Read) return FewRowsRead::Left;
      ++rows;
      start = next;
    }
    file_.rows_ = rows;
    return FewRowsRead::Read;
  }

  FewRowsRead fail_at(std::int64_t line, const std::string& message) {
    error_.message = std::string(name_) + ":" + std::to_string(first_line() + line) + ": " + message;
    return FewRowsRead::Failed;
  }
  std::int64_t first_line() const { return 1 + header_lines_; }

  // The record [start, next), field by field as the reader reads it: the
  // first fault of the record in its order is the refusal (as the first
  // row's; its lines counted from there). `keep`: its cells are the row's.
  FewRowsRead read_record(std::size_t start, std::size_t next, bool keep) {
    const std::size_t fields = file_.columns();
    Cursor c{bytes_.at(start), next - start};
    ErrorAt at;
    std::size_t index = 0;
    for (;; ++index) {
      Field f;
      const bool read_column = index >= fields || read_[index];
      if (!read_field(c, static_cast<std::int64_t>(index) + 1, f, at, read_column ? kCsvMaxField : kNoFieldLimit)) {
        if (at.too_long && index < fields) {
          at.message = too_long_field(file_.name(index), c.p < c.n && c.data[c.p] == '"');
        }
        return fail_at(at.line, at.message);
      }
      if (index < fields && read_[index]) {
        std::uint32_t cell = FewRows::kNumber;
        double v = 0;
        switch (read_number(f.text, f.quoted, v)) {
          case NumberRead::Number:
          case NumberRead::TooSmall:
            break;
          case NumberRead::Missing:
          case NumberRead::MissingWord:
          case NumberRead::NotFinite:
            cell = FewRows::kMissing;
            break;
          case NumberRead::NotANumber:
          case NumberRead::TooLarge: {
            std::string_view text;
            if (!read_text(f.text, f.quoted, text)) {
              cell = FewRows::kMissing;
              break;
            }
            if (invalid_utf8_at(text) != std::string_view::npos) {
              return fail_at(f.line, not_utf8_field(file_.name(index), text));
            }
            cell = static_cast<std::uint32_t>(text.size());
            break;
          }
        }
        if (keep) file_.cells_[index] = cell;
      }
      if (!next_in_record(c)) break;
    }
    ++index;
    if (c.p != c.n) return FewRowsRead::Left;  // the row ended elsewhere than its line end
    if (index != fields) {
      const std::vector<std::string> one_name =
          fields == 1 ? std::vector<std::string>{std::string(file_.name(0))} : std::vector<std::string>{};
      return fail_at(0, std::to_string(index) + " fields, the header has " + std::to_string(fields) +
                            semicolon_hint(one_name));
    }
    return FewRowsRead::Read;
  }

  Prefix bytes_;
  std::string_view name_;
  const CsvReadOptions& options_;
  FewRows& file_;
  CsvError& error_;
  std::size_t skip_ = 0;        // a byte-order mark's bytes
  std::size_t header_end_ = 0;  // the header's line end (or the file's end)
  std::int64_t header_lines_ = 0;
  std::size_t data_start_ = 0;
  std::vector<bool> read_;
};

std::size_t FewRows::find(std::string_view name) const {
  const auto at = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [this](std::uint32_t j, std::string_view n) { return this->name(j) < n; });
  return at != by_name_.end() && this->name(*at) == name ? *at : npos;
}

FewRowsRead read_few_rows(ByteSource& source, std::string_view name, const CsvReadOptions& options, FewRows& file,
                          CsvError& error, bool every_row) {
  try {
    return FewRowsReader(source, name, options, file, error).run(every_row);
  } catch (const std::bad_alloc&) {
    file = FewRows{};
    return FewRowsRead::Left;
  }
}

FewRowsRead read_few_rows(const std::string& path, const CsvReadOptions& options, FewRows& file, CsvError& error,
                          bool every_row) {
  int fd = -1;
  std::int64_t size = 0;
  CsvError unopened;
  if (!open_regular_file(path, fd, size, unopened)) return FewRowsRead::Left;  // the reader tells why
  FileSource source(fd, size);
  return read_few_rows(source, path, options, file, error, every_row);
}

}  // namespace host::csv
