// Row boundaries: where the whole records of a run of bytes end, found by a
// scan that knows quotes (a line end inside quotes is part of a field), and
// how many records end there. A record ends at LF, CR LF or a lone CR. The
// reader cuts the file into chunks at these ends, so that each chunk holds
// whole records and the chunks can be parsed apart. Bytes without a quote or
// a CR (most files) are scanned once, outside the reader's lock, and their
// scan is reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace host::csv {

struct ChunkEnd {
  std::size_t end = 0;       // the chunk's bytes: whole records
  std::int64_t records = 0;
  bool found = false;
};

// What the line ends of plain bytes (no quote, no CR) are: the LFs.
struct PlainScan {
  bool plain = true;
  std::int64_t lf = 0;
  std::size_t last_lf = std::string_view::npos;
};

// How many bytes of p[0, n) are c (16 at a time where the processor can).
std::int64_t count_byte(const char* p, std::size_t n, char c);

// The line ends of p[s, e): an LF, a CR LF (as one) and a lone CR. A CR at
// p[n - 1] is half of a CR LF when `next`, the byte after p[n - 1], is an
// LF (0 where there is none).
std::int64_t count_line_ends_in(const char* p, std::size_t s, std::size_t e, std::size_t n, char next = 0);

struct LineEnds {
  std::int64_t count = 0;                     // record ends outside quotes
  std::size_t last = std::string_view::npos;  // the last line-end byte outside quotes
};

// The record ends outside quotes in p[0, m), the text starting outside
// quotes; `n` and `next` bound the look at the byte after a CR as above.
LineEnds count_line_ends(const char* p, std::size_t m, std::size_t n, char next = 0);

// The scan of p[0, n).
PlainScan scan_plain(const char* p, std::size_t n);

// The scan of a + b from the scans of a (of `a_size` bytes) and b.
PlainScan join(const PlainScan& a, std::size_t a_size, const PlainScan& b);

// Where the whole records of data[0, n) end, the data starting at a record.
// Blank lines after the last record that is not blank stay for the next
// chunk, so that blank lines at the end of the file are no records. At the
// end of the file the last record needs no line end. Plain bytes take the
// shortcut of their scan, when they have one.
//
// A share of a file's records that ends where the next record starts has a
// line end after each of its records, blank ones too: `every_line` counts
// every line end outside quotes at its end as a record's.
ChunkEnd find_chunk_end(const char* data, std::size_t n, bool at_eof, const PlainScan* scan = nullptr,
                        bool every_line = false);

}  // namespace host::csv
