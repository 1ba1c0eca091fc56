// Where a file's records start, found without parsing them: the file is cut
// into blocks of fixed size, each block counted on its own (its quotes, its
// line ends, and the line ends outside quotes were the block to start
// outside quotes), and the counts of the blocks before a block tell whether
// it starts inside quotes. So the blocks can be counted apart (by several
// processes, each its own run of blocks), and the counts joined tell how
// many records the file has and in which block each one starts; that block
// alone is read again to find the record's byte. A record ends at LF, CR LF
// or a lone CR outside quotes, and line ends at the end of the file are no
// records, as the reader has it. The first record is the header.
#pragma once

#include "host/csv/sources.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host::csv {

inline constexpr std::int64_t kIndexBlockBytes = std::int64_t{1} << 20;

struct BlockCounts {
  std::int64_t quotes = 0;
  std::int64_t line_ends = 0;     // LF, CR LF and lone CR, inside quotes or out
  std::int64_t ends_outside = 0;  // of them outside quotes, the block starting outside
  std::uint64_t digest = 0;       // the block's sum (host/file_digest.h)
  bool operator==(const BlockCounts&) const = default;
};

// The blocks of a source of `size` bytes.
inline std::int64_t index_block_count(std::int64_t size) {
  return (size + kIndexBlockBytes - 1) / kIndexBlockBytes;
}

// The counts of the bytes p[0, n); `next` is the byte after them (0 at the
// end of the source), which tells whether a CR ending them is half of a
// CR LF.
BlockCounts count_block(const char* p, std::size_t n, char next);

// The counts of blocks [first, end) of the source (and their sums), on up to `workers`
// threads; false when the source cannot be read whole.
bool count_blocks(ByteSource& source, std::int64_t first, std::int64_t end, std::int32_t workers,
                  std::vector<BlockCounts>& out);

// A record's first byte and the line of the file it starts on (1-based).
struct RecordStart {
  std::int64_t offset = 0;
  std::int64_t line = 1;
};

class RecordIndex {
 public:
  // From every block's counts; reads the end of the source to leave out the
  // line ends there. False when the counts do not fit the source or it
  // cannot be read.
  bool build(ByteSource& source, std::span<const BlockCounts> blocks);
  // Records of the file, the header among them.
  std::int64_t records() const { return records_; }
  // Where record k starts (0 <= k < records()); false when the source
  // cannot be read, or no longer holds the records it held.
  bool start(ByteSource& source, std::int64_t k, RecordStart& out) const;
  // The rows [first_row, end_row) of the file (its records after the
  // header) as a share for the reader; false when they are not rows of the
  // file or the source cannot be read.
  bool row_range(ByteSource& source, std::int64_t first_row, std::int64_t end_row, CsvRowRange& out) const;

 private:
  struct Before {
    std::int64_t ends_outside = 0;  // record ends before the block
    std::int64_t line_ends = 0;
    bool inside = false;            // the block starts inside quotes
  };
  std::vector<BlockCounts> blocks_;
  std::vector<Before> before_;
  std::int64_t size_ = 0;
  std::int64_t records_ = 0;
};

}  // namespace host::csv
