// Sources: the bytes the reader reads, from memory or from a file, at any
// offset and from several workers at once. A file is opened only when it is
// a regular file (not a directory, device, FIFO or socket), and its size is
// taken once, at the open: a read that then finds fewer bytes tells the
// reader the file changed while it was read.
#pragma once

#include "host/csv.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace host::csv {

// Bytes that the reader's workers read at any offset, at the same time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t size() const = 0;
  // Reads up to n bytes at offset; the count read (0 at the end), -1 on error.
  virtual std::int64_t read(std::int64_t offset, char* out, std::size_t n) = 0;
};

// Bytes held in memory (not copied: they outlive the source).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(text_.size()); }
  std::int64_t read(std::int64_t offset, char* out, std::size_t n) override {
    if (offset < 0 || offset >= size()) return 0;
    const std::size_t k = std::min(n, text_.size() - static_cast<std::size_t>(offset));
    std::memcpy(out, text_.data() + offset, k);
    return static_cast<std::int64_t>(k);
  }

 private:
  std::string_view text_;
};

// A file held open, read with pread.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::int64_t size() const override { return size_; }
  std::int64_t read(std::int64_t offset, char* out, std::size_t n) override;

 private:
  int fd_;
  std::int64_t size_;
};

// A share of a file's records read as a file of its own: the file's bytes
// up to its first record (the header), then the share's bytes [begin, end).
// A header that ends with a lone CR reads as ending with an LF, so that the
// share's first byte stays its own.
class SplicedSource final : public ByteSource {
 public:
  SplicedSource(ByteSource& file, std::int64_t head, std::int64_t begin, std::int64_t end)
      : file_(file), head_(head), begin_(begin), end_(std::max(begin, end)) {}
  std::int64_t size() const override { return head_ + (end_ - begin_); }
  std::int64_t read(std::int64_t offset, char* out, std::size_t n) override;

 private:
  ByteSource& file_;
  std::int64_t head_;
  std::int64_t begin_;
  std::int64_t end_;
};

// Reads exactly [offset, offset + n) into out; false when short or failing.
inline bool read_exact(ByteSource& source, std::int64_t offset, char* out, std::size_t n) {
  return source.read(offset, out, n) == static_cast<std::int64_t>(n);
}

// Opens the file at `path` for reading, when it is a regular file, and
// tells its size; false with the error filled otherwise.
bool open_regular_file(const std::string& path, int& fd, std::int64_t& size, CsvError& error);

}  // namespace host::csv
