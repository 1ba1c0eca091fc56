/*
 * Counts a source block by block, then answers from the counts how many records it holds and where
 * record k begins. count_blocks fills one BlockCounts per block, on several threads;
 * RecordIndex::build turns them into running totals of what lies before each block. start searches
 * those totals for the right block and reads that block again to find the byte, and row_range asks
 * start for its places. build has to come first, since start and row_range rest on the totals and
 * the size it stores.
 */
#include "host/csv/record_index.h"

#include "host/csv/field.h"
#include "host/csv/row_bounds.h"
#include "host/file_digest.h"
#include "host/internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace host::csv {
// count_blocks takes the digest over the same bytes it counts, so both block sizes must agree or
// the sums would cover other ranges.
static_assert(static_cast<std::size_t>(kIndexBlockBytes) == kDigestBlockBytes);

namespace {

// Block b's bytes and the byte after them (0 at the end of the source).
bool read_block(ByteSource& source, std::int64_t b, std::vector<char>& bytes, char& next) {
  const std::int64_t from = b * kIndexBlockBytes;
  const std::int64_t to = std::min(source.size(), from + kIndexBlockBytes);
  // One read fetches the block and the byte behind it, which is then cut off again. With a source
  // of 1048581 bytes, block 0 reads 1048577 bytes and next is the last of them; block 1 reads 5
  // and next is 0.
  const std::int64_t with_next = std::min(source.size(), to + 1);
  bytes.resize(static_cast<std::size_t>(with_next - from));
  if (!read_exact(source, from, bytes.data(), bytes.size())) return false;
  next = with_next > to ? bytes.back() : '\0';
  bytes.resize(static_cast<std::size_t>(to - from));
  return true;
}

}  // namespace

BlockCounts count_block(const char* p, std::size_t n, char next) {
  BlockCounts c;
  c.quotes = count_byte(p, n, '"');
  c.line_ends = count_line_ends_in(p, 0, n, n, next);
  // Without a quote no line end can be inside quotes, so the slower scan that follows quotes is
  // skipped.
  c.ends_outside = c.quotes == 0 ? c.line_ends : count_line_ends(p, n, n, next).count;
  return c;
}

bool count_blocks(ByteSource& source, std::int64_t first, std::int64_t end, std::int32_t workers,
                  std::vector<BlockCounts>& out) {
  end = std::max(first, end);
  out.assign(static_cast<std::size_t>(end - first), BlockCounts{});
  std::atomic<std::int64_t> next_block{first};
  std::atomic<bool> failed{false};
  auto loop = [&] {
    std::vector<char> bytes;
    // The shared counter hands each block number to one thread, which writes that block's slot
    // alone, so out needs no lock. After a failed read the other threads stop at their next block,
    // leaving out partly filled.
    for (std::int64_t b = next_block++; b < end && !failed; b = next_block++) {
      char after = 0;
      if (!read_block(source, b, bytes, after)) {
        failed = true;
        return;
      }
      BlockCounts& c = out[static_cast<std::size_t>(b - first)];
      c = count_block(bytes.data(), bytes.size(), after);
      c.digest = digest_block(std::string_view(bytes.data(), bytes.size()));
    }
  };
  const auto threads = static_cast<std::int64_t>(std::clamp<std::int64_t>(workers, 1, std::max<std::int64_t>(end - first, 1)));
  run_on_threads("csv index", static_cast<std::size_t>(threads), loop);
  return !failed;
}

bool RecordIndex::build(ByteSource& source, std::span<const BlockCounts> blocks) {
  size_ = source.size();
  records_ = 0;
  if (static_cast<std::int64_t>(blocks.size()) != index_block_count(size_)) return false;
  blocks_.assign(blocks.begin(), blocks.end());
  before_.assign(blocks.size(), Before{});
  Before at;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const BlockCounts& c = blocks[b];
    if (c.quotes < 0 || c.line_ends < 0 || c.ends_outside < 0 || c.ends_outside > c.line_ends) return false;
    before_[b] = at;
    // A block that starts inside quotes has inside and outside swapped against its count: with 5
    // line ends, 2 of them counted outside, 3 are really outside.
    at.ends_outside += at.inside ? c.line_ends - c.ends_outside : c.ends_outside;
    at.line_ends += c.line_ends;
    // An odd number of quotes flips the state for the next block. A doubled quote counts as two
    // and so changes nothing.
    at.inside = at.inside != ((c.quotes & 1) != 0);
  }
  // The line ends at the end of the source: no records of their own.
  std::int64_t e = size_;
  std::int64_t trailing = 0;
  bool lf_after = false;  // the byte after the one looked at is an LF
  std::vector<char> tail;
  while (e > 0) {
    const std::int64_t from = std::max<std::int64_t>(0, e - 4096);
    tail.resize(static_cast<std::size_t>(e - from));
    if (!read_exact(source, from, tail.data(), tail.size())) return false;
    std::size_t i = tail.size();
    while (i > 0 && is_line_end(tail[i - 1])) {
      const char ch = tail[--i];
      // Going backwards, an LF is seen before its CR, so the CR of a CR LF adds nothing. lf_after
      // outlives the 4096-byte window, so a pair cut by it still counts once.
      trailing += ch == '\n' || !lf_after ? 1 : 0;
      lf_after = ch == '\n';
    }
    e = from + static_cast<std::int64_t>(i);
    if (i > 0) break;
  }
  if (at.inside) trailing = 0;  // an unbalanced quote holds them
  // The last record's own end is among the trailing ones or absent, hence the 1 added back. For
  // "h\na\n\n" there are 3 ends, 2 of them trailing: 1 + 1 = 2 records. A source of line ends
  // alone has none.
  records_ = std::max<std::int64_t>(at.ends_outside - trailing, 0) + (e > 0 ? 1 : 0);
  return true;
}

bool RecordIndex::start(ByteSource& source, std::int64_t k, RecordStart& out) const {
  out = RecordStart{};
  if (k <= 0 || k >= records_) return k == 0;
  // Record k starts after the k-th record end: in the last block whose
  // record ends before it number fewer than k.
  const auto after = std::upper_bound(before_.begin(), before_.end(), k - 1,
                                      [](std::int64_t want, const Before& b) { return want < b.ends_outside; });
  const auto b = static_cast<std::int64_t>(after - before_.begin()) - 1;
  if (b < 0) return false;
  const Before& base = before_[static_cast<std::size_t>(b)];
  std::vector<char> bytes;
  char next = 0;
  if (!read_block(source, b, bytes, next)) return false;
  std::int64_t wanted = k - base.ends_outside;
  std::int64_t lines = base.line_ends;
  bool inside = base.inside;
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = bytes[i];
    if (ch == '"') {
      inside = !inside;
      continue;
    }
    // This test must agree with count_line_ends_in, also for a CR on the block's last byte, or the
    // walk would stop at another record than the totals mean.
    const bool end = ch == '\n' || (ch == '\r' && (i + 1 < n ? bytes[i + 1] : next) != '\n');
    if (!end) continue;
    ++lines;
    if (!inside && --wanted == 0) {
      out.offset = b * kIndexBlockBytes + static_cast<std::int64_t>(i) + 1;
      // lines is the number of line ends passed so far, those in quotes too, so the 1-based line
      // of the next byte is one more.
      out.line = lines + 1;
      return true;
    }
  }
  return false;  // the block no longer holds what it was counted to hold
}

bool RecordIndex::row_range(ByteSource& source, std::int64_t first_row, std::int64_t end_row,
                            CsvRowRange& out) const {
  const std::int64_t rows = std::max<std::int64_t>(records_ - 1, 0);
  if (first_row < 0 || end_row < first_row || end_row > rows) return false;
  // Where record k starts; the end of the source past the last record.
  auto at = [&](std::int64_t k, RecordStart& place) {
    if (k < records_) return start(source, k, place);
    place = RecordStart{size_, 0};
    return true;
  };
  RecordStart head, begin, end;
  // Row r is record r + 1 because of the header. With 4 records, rows [1, 3) run from the start of
  // record 2 to record 4, which does not exist and so stands for the end of the source.
  if (!at(1, head) || !at(first_row + 1, begin) || !at(end_row + 1, end)) return false;
  out = CsvRowRange{head.offset, begin.offset, end.offset, begin.line};
  return true;
}

}  // namespace host::csv
