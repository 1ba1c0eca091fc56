/*
 * Finds where whole records end in a run of bytes and counts them. find_chunk_end picks the way:
 * bytes whose PlainScan says plain go through plain_chunk_end, which works from the LF count, and
 * others through count_line_ends, which hops from quote to quote. Both ways drop blank lines from
 * the end of the chunk and take them off the count. The scans assume that the data starts outside
 * quotes.
 */
#include "host/csv/row_bounds.h"

#include "host/csv/field.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace host::csv {

std::int64_t count_line_ends_in(const char* p, std::size_t s, std::size_t e, std::size_t n, char next) {
  if (s >= e) return 0;
  // Counts the LFs, then adds the CRs that no LF follows. "a\r\nb\rc\n" has 2 LFs and 1 lone CR,
  // so 3. If e falls between a CR and its LF, the pair is not counted here, as its LF lies in the
  // next span.
  std::int64_t count = count_byte(p + s, e - s, '\n');
  for (const char* cr = static_cast<const char*>(std::memchr(p + s, '\r', e - s)); cr != nullptr;
       cr = static_cast<const char*>(std::memchr(cr + 1, '\r', static_cast<std::size_t>(p + e - cr - 1)))) {
    const auto at = static_cast<std::size_t>(cr - p);
    if ((at + 1 < n ? p[at + 1] : next) != '\n') ++count;
  }
  return count;
}

LineEnds count_line_ends(const char* data, std::size_t m, std::size_t n, char next) {
  LineEnds out;
  // The last outside span with a line end: searched backwards at the end.
  std::size_t last_start = 0, last_end = 0;
  auto span = [&](std::size_t s, std::size_t e) {
    if (s >= e) return;
    const std::int64_t ends = count_line_ends_in(data, s, e, n, next);
    out.count += ends;
    // A CR that ends the span is a line-end byte even when the LF after it
    // lies beyond the span.
    if (ends > 0 || data[e - 1] == '\r') {
      last_start = s;
      last_end = e;
    }
  };
  std::size_t pos = 0;
  bool inside = false;
  while (pos < m) {
    const void* q = std::memchr(data + pos, '"', m - pos);
    const std::size_t stop = q == nullptr ? m : static_cast<std::size_t>(static_cast<const char*>(q) - data);
    if (!inside) span(pos, stop);
    if (q == nullptr) break;
    // A doubled quote flips the state twice with an empty span between, so it needs no case of its
    // own.
    inside = !inside;
    pos = stop + 1;
  }
  // Searching just the last span that had a line end keeps this to one backward pass. Without such
  // a span both bounds are 0 and last stays npos.
  for (std::size_t i = last_end; i > last_start; --i) {
    if (is_line_end(data[i - 1])) {
      out.last = i - 1;
      break;
    }
  }
  return out;
}

namespace {

// find_chunk_end of plain bytes, from their scan.
ChunkEnd plain_chunk_end(const char* data, std::size_t n, bool at_eof, const PlainScan& scan) {
  if (at_eof) {
    std::size_t e = n;
    while (e > 0 && data[e - 1] == '\n') --e;
    // For "a\nb\n\n" e is 3 and 2 of the 3 LFs are dropped; adding 1 for the last record gives 2.
    return {e, scan.lf - static_cast<std::int64_t>(n - e) + (e > 0 ? 1 : 0), true};
  }
  if (scan.last_lf == std::string_view::npos) return {};
  // Goes back to the LF that ends the last record with text. In "a\nb\n\nc" b moves from 4 to 3,
  // so the chunk is 4 bytes with 2 records, and the blank line and c stay behind.
  std::size_t b = scan.last_lf;
  while (b > 0 && data[b - 1] == '\n') --b;
  if (b == 0) return {};
  return {b + 1, scan.lf - static_cast<std::int64_t>(scan.last_lf - b), true};
}

}  // namespace

// How many bytes of p[0, n) are c.
std::int64_t count_byte(const char* p, std::size_t n, char c) {
  std::int64_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  while (n - i >= 16) {
    // At most 255 rounds into byte counters, then summed.
    __m128i counts = _mm_setzero_si128();
    const std::size_t rounds = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t k = 0; k < rounds; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A match compares as -1, so subtracting it adds 1. A 256th round could wrap a byte counter
      // to 0.
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, needle));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    // The sums come in two halves of 8 counters each, at most 8 * 255 = 2040, so reading 16 bits
    // of the upper one is enough.
    total += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  for (; i < n; ++i) total += p[i] == c ? 1 : 0;
  return total;
}

PlainScan scan_plain(const char* p, std::size_t n) {
  PlainScan out;
  if (n == 0) return out;
  out.plain = std::memchr(p, '"', n) == nullptr && std::memchr(p, '\r', n) == nullptr;
  // lf and last_lf are left at their defaults here, so they mean something only while plain is
  // true.
  if (!out.plain) return out;
  out.lf = count_byte(p, n, '\n');
  if (const void* last = memrchr(p, '\n', n); last != nullptr) {
    out.last_lf = static_cast<std::size_t>(static_cast<const char*>(last) - p);
  }
  return out;
}

PlainScan join(const PlainScan& a, std::size_t a_size, const PlainScan& b) {
  PlainScan out;
  out.plain = a.plain && b.plain;
  out.lf = a.lf + b.lf;
  // Positions in b shift by a's size: a last LF at 3 in b, after 10 bytes of a, is at 13.
  out.last_lf = b.last_lf != std::string_view::npos ? a_size + b.last_lf : a.last_lf;
  return out;
}

ChunkEnd find_chunk_end(const char* data, std::size_t n, bool at_eof, const PlainScan* scan,
                        bool every_line) {
  if (at_eof && every_line) {
    if (scan != nullptr && scan->plain) return {n, scan->lf, true};
    return {n, count_line_ends(data, n, n).count, true};
  }
  if (scan != nullptr && scan->plain) return plain_chunk_end(data, n, at_eof, *scan);
  if (at_eof) {
    std::size_t e = n;
    while (e > 0 && is_line_end(data[e - 1])) --e;
    const LineEnds ends = count_line_ends(data, e, n);
    return {e, ends.count + (e > 0 ? 1 : 0), true};
  }
  // A CR at the very end may be the first half of a CR LF.
  const std::size_t m = n > 0 && data[n - 1] == '\r' ? n - 1 : n;
  const LineEnds ends = count_line_ends(data, m, n);
  if (ends.last == std::string_view::npos) return {};
  // The step back cannot enter a quoted field, since its closing quote would stand in between.
  std::size_t b = ends.last;
  while (b > 0 && is_line_end(data[b - 1])) --b;
  if (b == 0) return {};
  const std::size_t end = b + (data[b] == '\r' && b + 1 < n && data[b + 1] == '\n' ? 2 : 1);
  std::int64_t after = 0;  // record ends in [end, last]
  for (std::size_t i = end; i <= ends.last; ++i) {
    const bool crlf = data[i] == '\r' && i + 1 < n && data[i + 1] == '\n';
    after += crlf ? 0 : 1;  // the LF of a CR LF ends the record
  }
  // For "a\r\n\r\nb" end is 3 and the second CR LF counts once in after, so 2 - 1 = 1 record.
  return {end, ends.count - after, true};
}

}  // namespace host::csv
