#include "host/csv.h"
#include "host/host.h"

#include <fcntl.h>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <thread>

namespace host {
namespace {

constexpr std::uint64_t kMissingBits = CsvColumn::kMissingBits;
// The longest record the reader looks for an end of: far beyond any record
// of fields within the field limit in files of fewer than 512 columns.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;
// Room before each worker's read for the part of a record the chunk before
// it left over.
constexpr std::size_t kCarryRoom = std::size_t{64} << 10;
constexpr std::int64_t kWorkingMemoryBase = std::int64_t{64} << 20;
constexpr std::int64_t kWorkingMemoryPerWorker = std::int64_t{16} << 20;
constexpr std::size_t kExcerptBytes = 40;
// A read that finds fewer bytes than the file had when it was opened, or
// bytes that no longer make the records they made before.
constexpr const char* kChanged = "the file changed while it was read";

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Tables of this many rows or more take huge pages.
constexpr std::int64_t kHugePageRows = std::int64_t{1} << 17;

// Uninitialised memory; in huge pages when asked (and the system lends them).
void* allocate(std::size_t bytes, bool huge) {
  if (!huge) return std::malloc(std::max<std::size_t>(bytes, 1));
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

// A worker's read buffer: uninitialised, in huge pages.
class Bytes {
 public:
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // At least n bytes; the contents are not kept.
  void reserve(std::size_t n) {
    if (n <= size_) return;
    data_.reset(static_cast<char*>(allocate(n, n >= kHugePage)));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = n;
  }
  void swap(Bytes& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }

 private:
  std::unique_ptr<char[], FreeDeleter> data_;
  std::size_t size_ = 0;
};

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

std::string_view trim_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

std::string_view trim_trailing_blanks(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && s[e - 1] == ' ') --e;
  return s.substr(0, e);
}

// A value for a message: at most 40 bytes (never cutting a UTF-8 sequence),
// control bytes written as \xNN.
std::string excerpt(std::string_view s) {
  std::size_t n = s.size();
  if (n > kExcerptBytes) {
    n = kExcerptBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20u || c == 0x7Fu) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15u];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (n < s.size()) out += "...";
  return out;
}

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (i < s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0x94D049BB133111EBull;
    h ^= h >> 29;
  }
  return h ^ (h >> 32);
}

// Distinct texts in the order first met, each with a code. A slot of the
// table holds 32 bits of the text's hash beside the code, so that a probe
// reads the entry (and then the text) only when the hashes agree; an entry
// keeps the hash, so that the table grows, and one set joins another,
// without hashing a text again.
class TextDict {
 public:
  static constexpr std::uint32_t kMaxEntries = 0x7FFFFFFFu;

  static std::uint32_t tag_of(std::string_view s) {
    return static_cast<std::uint32_t>(hash_bytes(s) >> 32);
  }
  // The code of s, adding it when new; kMissingCode when the dictionary is full.
  std::uint32_t add(std::string_view s) { return add(s, tag_of(s)); }
  // The same, with s's tag already known.
  std::uint32_t add(std::string_view s, std::uint32_t tag) {
    if (2 * (size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        if (size() >= kMaxEntries) return CsvColumn::kMissingCode;
        const auto code = static_cast<std::uint32_t>(size());
        entries_.push_back({bytes_.size(), static_cast<std::uint32_t>(s.size()), tag});
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        slots_[i] = (std::uint64_t{tag} << 32) | (code + 1);
        return code;
      }
      if (static_cast<std::uint32_t>(slot >> 32) != tag) continue;
      const auto code = static_cast<std::uint32_t>(slot) - 1;
      if (at(code) == s) return code;
    }
  }
  std::size_t size() const { return entries_.size(); }
  std::string_view at(std::uint32_t code) const {
    const Entry& e = entries_[code];
    return {bytes_.data() + e.start, e.length};
  }
  std::uint32_t tag(std::uint32_t code) const { return entries_[code].tag; }
  std::int64_t bytes() const {
    return static_cast<std::int64_t>(bytes_.capacity() + sizeof(Entry) * entries_.capacity() +
                                     8 * slots_.capacity());
  }

 private:
  struct Entry {
    std::uint64_t start;
    std::uint32_t length;
    std::uint32_t tag;
  };
  void grow() {
    const std::size_t n = std::max<std::size_t>(16, 2 * slots_.size());
    slots_.assign(n, 0);
    const std::size_t mask = n - 1;
    for (std::uint32_t code = 0; code < size(); ++code) {
      const std::uint32_t tag = entries_[code].tag;
      std::size_t i = tag & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = (std::uint64_t{tag} << 32) | (code + 1);
    }
  }
  std::vector<char> bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;
};

// A column's distinct texts are kept in shards chosen by the high bits of
// the texts' hash tags, each with its own lock, so that several workers join
// their chunks' texts to one column at once. A text's code names its shard
// in the low bits.
constexpr std::uint32_t kShardBits = 4;
constexpr std::uint32_t kShards = 1u << kShardBits;
constexpr std::uint32_t kShardMask = kShards - 1;
// Codes in a shard stay below this, so that every code is below 2^31.
constexpr std::uint32_t kMaxShardCode = 0x7FFFFFFFu >> kShardBits;

std::uint32_t shard_of(std::uint32_t tag) { return tag >> (32 - kShardBits); }

// ---- reading one field ----

enum class NumberRead { Number, Missing, NotANumber, NotFinite, TooLarge };

// Whether a decimal number text (sign removed) that is out of range for a
// double is too small rather than too large.
bool underflows(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1 << 30);
    if (negative) exponent = -exponent;
  }
  // The decimal exponent of the first digit that is not zero.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
    if (mantissa[i] >= '1' && mantissa[i] <= '9') {
      lead = i < point ? static_cast<std::int64_t>(point - i) - 1 : static_cast<std::int64_t>(point) - static_cast<std::int64_t>(i);
      found = true;
    }
  }
  return lead + exponent < 0;
}

constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common case of a decimal number, [-]digits[.digits][e[+-]digits] whose
// digits make an integer of at most 2^53 and whose power of ten is at most
// 22 either way: both are exact doubles, so that one multiplication or
// division rounds the number correctly. False (nothing decided) otherwise.
inline bool read_simple_decimal(const char* p, const char* end, double& value) {
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  const char* digits = p;
  while (p < end && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  std::ptrdiff_t count = p - digits;
  int exponent = 0;
  if (p < end && *p == '.') {
    const char* fraction = ++p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    count += p - fraction;
    exponent = -static_cast<int>(p - fraction);
  }
  if (count == 0 || count > 19) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool minus = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const char* start = p;
    int e = 0;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10 && e < 10000) e = e * 10 + (*p++ - '0');
    if (p == start) return false;
    exponent += minus ? -e : e;
  }
  if (p != end || m > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  const double v = static_cast<double>(m);
  value = exponent < 0 ? v / kExactPowers[-exponent] : v * kExactPowers[exponent];
  if (negative) value = -value;
  return true;
}

NumberRead read_number(std::string_view field, bool quoted, double& value) {
  const std::string_view s = trim_blanks(field);
  if (s.empty() || (!quoted && s == ".")) return NumberRead::Missing;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return NumberRead::NotANumber;
  }
  if (read_simple_decimal(first, last, value)) return NumberRead::Number;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return NumberRead::NotANumber;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = *first == '-';
    if (!underflows(std::string_view(first + (negative ? 1 : 0), last))) return NumberRead::TooLarge;
    value = negative ? -0.0 : 0.0;
    return NumberRead::Number;
  }
  if (ec != std::errc()) return NumberRead::NotANumber;
  return std::isfinite(value) ? NumberRead::Number : NumberRead::NotFinite;
}

// The text of a field as a level: trailing blanks dropped; false when the
// field is missing.
bool read_text(std::string_view field, bool quoted, std::string_view& text) {
  text = trim_trailing_blanks(field);
  if (text.empty()) return false;
  return quoted || trim_blanks(text) != ".";
}

// ---- finding row boundaries ----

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
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, needle));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    total += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  for (; i < n; ++i) total += p[i] == c ? 1 : 0;
  return total;
}

struct LineEnds {
  std::int64_t count = 0;               // record ends outside quotes
  std::size_t last = std::string_view::npos;  // the last line-end byte outside quotes
};

// Counts the record ends outside quotes in [0, m), the text starting outside
// quotes; `n` bounds the look at the byte after a CR.
LineEnds count_line_ends(const char* data, std::size_t m, std::size_t n) {
  LineEnds out;
  // The last outside span with a line end: searched backwards at the end.
  std::size_t last_start = 0, last_end = 0;
  auto span = [&](std::size_t s, std::size_t e) {
    if (s >= e) return;
    const std::int64_t lf = count_byte(data + s, e - s, '\n');
    out.count += lf;
    bool any = lf > 0;
    for (const char* cr = static_cast<const char*>(std::memchr(data + s, '\r', e - s)); cr != nullptr;
         cr = static_cast<const char*>(std::memchr(cr + 1, '\r', static_cast<std::size_t>(data + e - cr - 1)))) {
      const auto at = static_cast<std::size_t>(cr - data);
      if (at + 1 >= n || data[at + 1] != '\n') ++out.count;
      any = true;
    }
    if (any) {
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
    inside = !inside;
    pos = stop + 1;
  }
  for (std::size_t i = last_end; i > last_start; --i) {
    if (is_line_end(data[i - 1])) {
      out.last = i - 1;
      break;
    }
  }
  return out;
}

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

PlainScan scan_plain(const char* p, std::size_t n) {
  PlainScan out;
  if (n == 0) return out;
  out.plain = std::memchr(p, '"', n) == nullptr && std::memchr(p, '\r', n) == nullptr;
  if (!out.plain) return out;
  out.lf = count_byte(p, n, '\n');
  if (const void* last = memrchr(p, '\n', n); last != nullptr) {
    out.last_lf = static_cast<std::size_t>(static_cast<const char*>(last) - p);
  }
  return out;
}

// The scan of a + b from the scans of a (of `a_size` bytes) and b.
PlainScan join(const PlainScan& a, std::size_t a_size, const PlainScan& b) {
  PlainScan out;
  out.plain = a.plain && b.plain;
  out.lf = a.lf + b.lf;
  out.last_lf = b.last_lf != std::string_view::npos ? a_size + b.last_lf : a.last_lf;
  return out;
}

// find_chunk_end of plain bytes, from their scan.
ChunkEnd plain_chunk_end(const char* data, std::size_t n, bool at_eof, const PlainScan& scan) {
  if (at_eof) {
    std::size_t e = n;
    while (e > 0 && data[e - 1] == '\n') --e;
    return {e, scan.lf - static_cast<std::int64_t>(n - e) + (e > 0 ? 1 : 0), true};
  }
  if (scan.last_lf == std::string_view::npos) return {};
  std::size_t b = scan.last_lf;
  while (b > 0 && data[b - 1] == '\n') --b;
  if (b == 0) return {};
  return {b + 1, scan.lf - static_cast<std::int64_t>(scan.last_lf - b), true};
}

// Where the whole records of data[0, n) end, the data starting at a record.
// Blank lines after the last record that is not blank stay for the next
// chunk, so that blank lines at the end of the file are no records. At the
// end of the file the last record needs no line end. Plain bytes take the
// shortcut of their scan, when they have one.
ChunkEnd find_chunk_end(const char* data, std::size_t n, bool at_eof, const PlainScan* scan = nullptr) {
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
  std::size_t b = ends.last;
  while (b > 0 && is_line_end(data[b - 1])) --b;
  if (b == 0) return {};
  const std::size_t end = b + (data[b] == '\r' && b + 1 < n && data[b + 1] == '\n' ? 2 : 1);
  std::int64_t after = 0;  // record ends in [end, last]
  for (std::size_t i = end; i <= ends.last; ++i) {
    const bool crlf = data[i] == '\r' && i + 1 < n && data[i + 1] == '\n';
    after += crlf ? 0 : 1;  // the LF of a CR LF ends the record
  }
  return {end, ends.count - after, true};
}

// ---- parsing records ----

struct ErrorAt {
  std::int64_t line = 0;    // from the start of the chunk, 0 for its first line
  std::int64_t column = 0;  // 1-based byte in the line; 0 when not told
  std::string message;
};

// A cursor over whole records, counting line ends (LF, CR LF, a lone CR).
struct Cursor {
  const char* data;
  std::size_t n;
  std::size_t p = 0;
  std::int64_t line = 0;
  std::size_t line_start = 0;
  std::string scratch;

  std::int64_t column_at(std::size_t pos) const { return static_cast<std::int64_t>(pos - line_start) + 1; }
  void new_line(std::size_t next) {
    ++line;
    line_start = next;
  }
};

struct Field {
  std::string_view text;
  bool quoted = false;
  std::int64_t line = 0;  // the line the field starts on
};

constexpr std::array<bool, 256> make_stops() {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>('\n')] = true;
  t[static_cast<unsigned char>('\r')] = true;
  t[static_cast<unsigned char>('"')] = true;
  t[0] = true;
  return t;
}
constexpr std::array<bool, 256> kStops = make_stops();

std::string nul_message(std::int64_t column) {
  return "a NUL byte at column " + std::to_string(column) + ": the file is binary or UTF-16 text, not CSV";
}

// A quoted field at the cursor (see read_field).
[[gnu::noinline]] bool read_quoted(Cursor& c, std::int64_t index, Field& f, ErrorAt& error) {
  const char* data = c.data;
  const std::size_t n = c.n;
  const std::size_t start = c.p;
  const std::int64_t open_line = c.line;
  const std::int64_t open_column = c.column_at(start);
  std::size_t q = start + 1;
  std::size_t piece = q;  // start of the text not yet copied to scratch
  bool escaped = false;
  std::size_t length = 0;
  for (;;) {
    if (q >= n) {
      error = {open_line, open_column, "unbalanced quote at column " + std::to_string(open_column)};
      return false;
    }
    const char ch = data[q];
    if (ch == '"') {
      if (q + 1 < n && data[q + 1] == '"') {
        if (!escaped) c.scratch.clear();
        escaped = true;
        c.scratch.append(data + piece, q + 1 - piece);
        q += 2;
        piece = q;
        ++length;
        continue;
      }
      break;
    }
    if (ch == '\n') {
      c.new_line(q + 1);
    } else if (ch == '\r' && (q + 1 >= n || data[q + 1] != '\n')) {
      c.new_line(q + 1);
    } else if (ch == '\0') {
      error = {c.line, c.column_at(q), nul_message(c.column_at(q))};
      return false;
    }
    ++q;
    if (++length > kCsvMaxField) {
      error = {open_line, open_column,
               "field " + std::to_string(index) + " (column " + std::to_string(open_column) +
                   ") is longer than 32 KiB, or its quote is unbalanced"};
      return false;
    }
  }
  if (escaped) {
    c.scratch.append(data + piece, q - piece);
    f.text = c.scratch;
  } else {
    f.text = std::string_view(data + start + 1, q - start - 1);
  }
  f.quoted = true;
  c.p = q + 1;
  if (c.p < n && data[c.p] != ',' && !is_line_end(data[c.p])) {
    const std::int64_t column = c.column_at(c.p);
    error = {c.line, column,
             data[c.p] == '\0' ? nul_message(column)
                               : "text after a closing quote in field " + std::to_string(index) +
                                     " at column " + std::to_string(column)};
    return false;
  }
  return true;
}

// The error of an unquoted field that holds a quote or a NUL byte at q, or
// is too long.
[[gnu::noinline]] bool unquoted_error(const Cursor& c, std::int64_t index, std::size_t q, ErrorAt& error) {
  if (q < c.n && c.data[q] == '"') {
    error = {c.line, c.column_at(q),
             "quote inside an unquoted field " + std::to_string(index) + " at column " +
                 std::to_string(c.column_at(q))};
  } else if (q < c.n && c.data[q] == '\0') {
    error = {c.line, c.column_at(q), nul_message(c.column_at(q))};
  } else {
    error = {c.line, c.column_at(c.p),
             "field " + std::to_string(index) + " (column " + std::to_string(c.column_at(c.p)) +
                 ") is longer than 32 KiB"};
  }
  return false;
}

// The first byte at or after q that ends an unquoted field or is not
// allowed in one (comma, line end, quote, NUL), or n.
inline std::size_t unquoted_end(const char* data, std::size_t q, std::size_t n) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i nul = _mm_setzero_si128();
  for (; q + 16 <= n; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, quote)),
                                  _mm_cmpeq_epi8(v, nul)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return q + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  while (q < n && !kStops[static_cast<unsigned char>(data[q])]) ++q;
  return q;
}

// Reads the field at the cursor (number `index`, 1-based); false with the
// error filled. Leaves the cursor on the byte after the field.
inline bool read_field(Cursor& c, std::int64_t index, Field& f, ErrorAt& error) {
  f.line = c.line;
  const std::size_t start = c.p;
  const char* data = c.data;
  if (start < c.n && data[start] == '"') return read_quoted(c, index, f, error);
  const std::size_t q = unquoted_end(data, start, c.n);
  if ((q < c.n && (data[q] == '"' || data[q] == '\0')) || q - start > kCsvMaxField) {
    return unquoted_error(c, index, q, error);
  }
  f.text = std::string_view(data + start, q - start);
  f.quoted = false;
  c.p = q;
  return true;
}

// After a field: true when another field of the record follows (the comma
// is passed); else the record's line end (if any) is passed.
bool next_in_record(Cursor& c) {
  if (c.p < c.n && c.data[c.p] == ',') {
    ++c.p;
    return true;
  }
  if (c.p < c.n) {
    c.p += c.data[c.p] == '\r' && c.p + 1 < c.n && c.data[c.p + 1] == '\n' ? 2 : 1;
    c.new_line(c.p);
  }
  return false;
}

// ---- one chunk's share of one column ----

enum class Mode : std::uint8_t { Skip, Number, Text };

struct ColumnPart {
  Mode mode = Mode::Skip;  // as the chunk was given out
  std::int64_t missing = 0;
  bool had_number = false;  // a number was read (number mode)
  bool flipped = false;     // a value that is not a number was met (number mode)
  CsvTextReason reason;     // the first such value, its line from the chunk's start
  std::size_t width = 0;
  TextDict dict;

  void start_text() {
    missing = 0;
    width = 0;
    dict = TextDict{};
  }
};

struct Chunk {
  std::int64_t index = 0;
  std::int64_t offset = 0;  // of its first byte in the input
  std::size_t size = 0;
  std::int64_t first_row = 0;
  std::int64_t rows = 0;
  bool truncated = false;   // a record that never ends: parsed only for its error
  std::int64_t lines = 0;   // line ends in the chunk
  std::optional<ErrorAt> error;
  std::vector<ColumnPart> columns;
};

// ---- the input ----

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t size() const = 0;
  // Reads up to n bytes at offset; the count read (0 at the end), -1 on error.
  virtual std::int64_t read(std::int64_t offset, char* out, std::size_t n) = 0;
};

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

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::int64_t size() const override { return size_; }
  std::int64_t read(std::int64_t offset, char* out, std::size_t n) override {
    if (faults().file_read.should_fail(nullptr)) return 0;
    std::size_t done = 0;
    while (done < n) {
      const ssize_t k = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return -1;
      if (k == 0) break;
      done += static_cast<std::size_t>(k);
    }
    return static_cast<std::int64_t>(done);
  }

 private:
  int fd_;
  std::int64_t size_;
};

// Reads exactly [offset, offset + n) into out; false when short or failing.
bool read_exact(ByteSource& source, std::int64_t offset, char* out, std::size_t n) {
  return source.read(offset, out, n) == static_cast<std::int64_t>(n);
}

// ---- memory ----

class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t limit) : limit_(limit) {}
  bool take(std::int64_t bytes) {
    const std::int64_t now = used_.fetch_add(bytes) + bytes;
    if (now > limit_) {
      used_.fetch_sub(bytes);
      return false;
    }
    return true;
  }
  std::int64_t limit() const { return limit_; }

 private:
  std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
};

std::string memory_message(const MemoryBudget& budget) {
  const std::int64_t limit = budget.limit();
  const std::string amount =
      limit >= (1 << 20) ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return "the columns need more than the " + amount + " of memory available to them";
}

}  // namespace

// ---- columns ----

void FreeDeleter::operator()(void* p) const { std::free(p); }

void CsvCells::reserve_blocks(std::int64_t max_rows, std::int64_t expected_rows) {
  shift_ = expected_rows >= kHugePageRows ? kLargeShift : kSmallShift;
  const bool huge = shift_ == kLargeShift;
  blocks_.assign(static_cast<std::size_t>(max_rows / block_rows() + 1), nullptr);
  more_.clear();
  made_ = 0;
  reserved_blocks_ = std::min<std::int64_t>(expected_rows / block_rows() + 1, static_cast<std::int64_t>(blocks_.size()));
  // Without the room at once the blocks come one by one.
  reserved_.reset(static_cast<std::uint64_t*>(
      allocate(8 * static_cast<std::size_t>(reserved_blocks_ * block_rows()), huge)));
  if (reserved_ == nullptr) reserved_blocks_ = 0;
}

bool CsvCells::extend_to(std::int64_t rows) {
  const std::int64_t need = (rows + block_rows() - 1) / block_rows();
  if (need > static_cast<std::int64_t>(blocks_.size())) return false;
  for (; made_ < need; ++made_) {
    std::uint64_t* block = nullptr;
    if (made_ < reserved_blocks_) {
      block = reserved_.get() + made_ * block_rows();
    } else {
      more_.emplace_back(static_cast<std::uint64_t*>(
          allocate(8 * static_cast<std::size_t>(block_rows()), shift_ == kLargeShift)));
      block = more_.back().get();
    }
    if (block == nullptr) return false;
    blocks_[static_cast<std::size_t>(made_)] = block;
  }
  return true;
}

std::int32_t CsvColumn::code(std::int64_t row) const {
  const auto c = static_cast<std::uint32_t>(cells_.get(row));
  return c == kMissingCode ? -1 : static_cast<std::int32_t>(c);
}

std::string_view CsvColumn::text(std::int64_t row) const {
  const std::int32_t c = code(row);
  return c < 0 ? std::string_view{} : distinct_view(c);
}

std::string_view CsvColumn::distinct_view(std::int32_t i) const {
  const auto k = static_cast<std::size_t>(i);
  return {arena_.data() + starts_[k], static_cast<std::size_t>(starts_[k + 1] - starts_[k] - 1)};
}

std::int64_t CsvColumn::bytes() const {
  return cells_.block_count() * cells_.block_rows() * 8 +
         static_cast<std::int64_t>(arena_.size() + 8 * starts_.size() + blanks_.size());
}

const CsvColumn* CsvTable::find(std::string_view name) const {
  for (const CsvColumn& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string CsvTextReason::describe() const {
  switch (kind) {
    case Kind::NotFinite:
      return "\"" + value + "\" is not a finite number";
    case Kind::TooLarge:
      return "\"" + value + "\" is too large for a number";
    case Kind::NotANumber:
      break;
  }
  return "\"" + value + "\" is not a number";
}

// Fills a column's private parts once its cells are read.
class CsvColumnBuilder {
 public:
  static CsvCells& cells(CsvColumn& c) { return c.cells_; }
  static void set_rows(CsvColumn& c, std::int64_t rows) { c.rows_ = rows; }
  // The distinct texts, sorted, into the column; the cells' codes (given in
  // the order of `texts`) become indexes of the sorted texts.
  // The shards' codes are read as (code in the shard << kShardBits) | shard;
  // ranks[shard][code] is the text's index among the sorted texts.
  static bool set_texts(CsvColumn& c, std::span<const TextDict> shards,
                        std::span<std::vector<std::uint32_t>> ranks);
};

bool CsvColumnBuilder::set_texts(CsvColumn& c, std::span<const TextDict> shards,
                                 std::span<std::vector<std::uint32_t>> ranks) {
  std::size_t n = 0;
  for (const TextDict& shard : shards) n += shard.size();
  auto text = [&](std::uint32_t code) { return shards[code & kShardMask].at(code >> kShardBits); };
  // Sorted by the first eight bytes (zero-padded, read as a big-endian
  // number: the same order as the bytes themselves), and by the whole texts
  // only where those agree, so that most comparisons touch no text.
  struct Key {
    std::uint64_t prefix;
    std::uint32_t code;
  };
  std::vector<Key> keys;
  keys.reserve(n);
  for (std::uint32_t s = 0; s < shards.size(); ++s) {
    for (std::uint32_t i = 0; i < shards[s].size(); ++i) keys.push_back({0, (i << kShardBits) | s});
  }
  for (Key& key : keys) {
    const std::string_view t = text(key.code);
    std::array<unsigned char, 8> head{};
    if (!t.empty()) std::memcpy(head.data(), t.data(), std::min<std::size_t>(t.size(), 8));
    std::uint64_t prefix = 0;
    for (unsigned char b : head) prefix = (prefix << 8) | b;
    key.prefix = prefix;
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : text(a.code) < text(b.code);
  });
  std::vector<std::uint32_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = keys[k].code;
  keys = {};
  std::size_t total = 0;
  for (const std::uint32_t code : order) total += text(code).size() + 1;
  c.arena_.clear();
  c.arena_.reserve(total + c.width);
  c.starts_.assign(n + 1, 0);
  for (std::size_t s = 0; s < shards.size(); ++s) ranks[s].assign(shards[s].size(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view t = text(order[k]);
    c.starts_[k] = c.arena_.size();
    c.arena_.insert(c.arena_.end(), t.begin(), t.end());
    c.arena_.push_back('\0');
    ranks[order[k] & kShardMask][order[k] >> kShardBits] = static_cast<std::uint32_t>(k);
  }
  c.starts_[n] = c.arena_.size();
  // Readers of a level text may read the column's width from its start.
  c.arena_.resize(c.arena_.size() + c.width, '\0');
  c.blanks_.assign(c.width, ' ');
  return true;
}

namespace {

// ---- the reader ----

struct Layout {
  std::size_t fields = 0;           // columns of the file
  std::vector<std::int32_t> slot;   // per file column: its loaded column, or -1
  std::vector<std::size_t> loaded;  // per loaded column: its file column
};

bool fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

class Reader {
 public:
  Reader(ByteSource& source, std::string_view name, const CsvReadOptions& options, CsvTable& table,
         CsvError& error)
      : source_(source),
        name_(name),
        options_(options),
        table_(table),
        error_(error),
        budget_(memory_limit(options)),
        chunk_bytes_(std::max<std::size_t>(options.chunk_bytes, 1)),
        workers_(std::max(options.workers, 1)) {}

  bool run();

 private:
  static std::int64_t memory_limit(const CsvReadOptions& o) {
    if (o.memory_limit >= 0) return o.memory_limit;
    const std::int64_t working = kWorkingMemoryBase + kWorkingMemoryPerWorker * std::max(o.workers, 1);
    return std::max<std::int64_t>(available_memory() - working, 0);
  }

  bool fail(std::string message) {
    error_.message = std::string(name_) + ": " + std::move(message);
    return false;
  }
  bool fail_at(std::int64_t line, const ErrorAt& at) {
    error_.message = std::string(name_) + ":" + std::to_string(line) + ": " + at.message;
    return false;
  }

  bool read_header();
  void work();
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
  std::unique_ptr<std::atomic<bool>[]> is_text_;
  // Per column: every distinct text the chunks met, in no fixed order.
  struct ColumnTexts {
    std::array<std::mutex, kShards> mutex;
    std::array<TextDict, kShards> shards;
  };
  std::unique_ptr<ColumnTexts[]> texts_;
  std::atomic<bool> out_of_memory_{false};
};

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
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) {
      return fail_at(1, {0, 0, "column " + std::to_string(i + 1) + " has no name"});
    }
    if (!seen.insert(names[i]).second) {
      return fail_at(1, {0, 0, "duplicate column name '" + excerpt(names[i]) + "'"});
    }
  }
  table_.header = names;
  layout_.fields = names.size();
  layout_.slot.assign(names.size(), -1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool wanted = options_.columns.empty();
    for (const std::string& w : options_.columns) wanted = wanted || fold_equal(w, names[i]);
    if (wanted) {
      layout_.slot[i] = static_cast<std::int32_t>(layout_.loaded.size());
      layout_.loaded.push_back(i);
    }
  }
  data_start_ = static_cast<std::int64_t>(next);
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
  const ChunkEnd end = find_chunk_end(data, n, at_eof, &scan);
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
    c.error = ErrorAt{0, 0, "more rows than the file can hold; the file grew while it was read"};
    finished_ = true;
    return true;
  }
  for (CsvColumn& column : table_.columns) {
    CsvCells& cells = CsvColumnBuilder::cells(column);
    const std::int64_t before = cells.block_count();
    const std::int64_t after = (next_row_ + cells.block_rows() - 1) / cells.block_rows();
    if (!budget_.take((after - before) * cells.block_rows() * 8) || !cells.extend_to(next_row_)) {
      c.error = ErrorAt{0, 0, memory_message(budget_)};
      finished_ = true;
      return true;
    }
  }
  return true;
}

void Reader::work() {
  Bytes buffer;
  try {
    for (;;) {
      std::int64_t ticket = 0, offset = 0;
      std::size_t want = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        ticket = next_ticket_++;
        offset = next_offset_;
        const std::int64_t left = std::max<std::int64_t>(source_.size() - offset, 0);
        want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk_bytes_), left));
        next_offset_ += static_cast<std::int64_t>(want);
      }
      buffer.reserve(kCarryRoom + want);
      const std::int64_t got = want > 0 ? source_.read(offset, buffer.data() + kCarryRoom, want) : 0;
      const PlainScan raw_scan = got > 0 ? scan_plain(buffer.data() + kCarryRoom, static_cast<std::size_t>(got)) : PlainScan{};
      const int read_errno = errno;
      Chunk* chunk = nullptr;
      std::size_t begin = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A worker that fails out of turn ends the sequence: the later
        // turns then have nothing to do.
        turn_cv_.wait(lock, [&] { return turn_ == ticket || finished_; });
        // A read short of the size the file had when opened: the file
        // shrank (another program rewrites it), and the bytes read so far
        // may end inside a record, or on a record boundary, with rows lost.
        if (got < 0 || static_cast<std::size_t>(got) < want) {
          if (!finished_) {
            Chunk& c = chunks_.emplace_back();
            c.index = static_cast<std::int64_t>(chunks_.size()) - 1;
            c.error = ErrorAt{0, 0,
                              got < 0 ? "cannot read the file (" + std::string(std::strerror(read_errno)) + ")"
                                      : std::string(kChanged)};
            finished_ = true;
          }
        } else {
          take_turn(offset, buffer, begin, static_cast<std::size_t>(got), raw_scan, chunk);
        }
        ++turn_;
        turn_cv_.notify_all();
      }
      if (chunk != nullptr && !chunk->error) parse(*chunk, buffer.data() + begin, true);
      if (chunk != nullptr && chunk->error) {
        // Nothing after the first error is read.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        turn_cv_.notify_all();
      }
    }
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    // A turn this worker held must not stall the others.
    turn_cv_.notify_all();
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
    }
    const std::size_t at_row = cells.empty() ? 0 : cells[0]->offset(r);
    std::int64_t index = 0;
    for (;;) {
      Field f;
      if (!read_field(c, index + 1, f, at)) {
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
              case NumberRead::Number:
                *cell = std::bit_cast<std::uint64_t>(v);
                part.had_number = true;
                break;
              case NumberRead::Missing:
                *cell = kMissingBits;
                ++part.missing;
                break;
              case NumberRead::NotANumber:
              case NumberRead::NotFinite:
              case NumberRead::TooLarge:
                part.flipped = true;
                part.reason.line = f.line;
                part.reason.value = excerpt(trim_blanks(f.text));
                part.reason.kind = kind == NumberRead::NotFinite  ? CsvTextReason::Kind::NotFinite
                                   : kind == NumberRead::TooLarge ? CsvTextReason::Kind::TooLarge
                                                                  : CsvTextReason::Kind::NotANumber;
                part.reason.after_numbers = part.had_number;
                mode[static_cast<std::size_t>(slot)] = Mode::Skip;
                is_text_[static_cast<std::size_t>(slot)] = true;
                break;
            }
          } else {
            std::string_view text;
            if (!read_text(f.text, f.quoted, text)) {
              *cell = CsvColumn::kMissingCode;
              ++part.missing;
            } else {
              const std::uint32_t code = part.dict.add(text);
              if (code == CsvColumn::kMissingCode) {
                chunk.error = ErrorAt{f.line, 0, "a column holds more than 2^31 distinct texts"};
                return false;
              }
              *cell = code;
              part.width = std::max(part.width, text.size());
            }
          }
        }
      }
      ++index;
      if (!next_in_record(c)) break;
    }
    if (index != fields) {
      chunk.error = ErrorAt{record_line, 0,
                            std::to_string(index) + " fields, the header has " + std::to_string(fields)};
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
    ColumnPart& part = chunk.columns[j];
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
    ColumnTexts& texts = texts_[j];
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
        chunk.error = ErrorAt{0, 0, memory_message(budget_)};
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
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < extra; ++w) threads.emplace_back(loop);
  loop();
  for (auto& t : threads) t.join();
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
  if (out_of_memory_) return fail("not enough memory to read the file");
  std::int64_t line = 1 + header_lines_;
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
  CsvCells& cells = CsvColumnBuilder::cells(column);
  for (const Chunk& chunk : chunks_) column.width = std::max(column.width, chunk.columns[j].width);
  column.width = std::max<std::size_t>(column.width, 1);
  std::array<std::vector<std::uint32_t>, kShards> ranks;
  CsvColumnBuilder::set_texts(column, texts_[j].shards, ranks);
  for (TextDict& shard : texts_[j].shards) shard = TextDict{};
  const std::int64_t step = cells.block_rows();
  for (std::int64_t first = 0; first < column.rows(); first += step) {
    std::uint64_t* cell = cells.block(cells.index(first));
    const std::int64_t count = std::min(step, column.rows() - first);
    for (std::int64_t i = 0; i < count; ++i) {
      const auto code = static_cast<std::uint32_t>(cell[i]);
      if (code != CsvColumn::kMissingCode) cell[i] = ranks[code & kShardMask][code >> kShardBits];
    }
  }
}

bool Reader::finish() {
  const std::int64_t rows = next_row_;
  if (rows == 0) return fail("the file has a header but no rows");
  if (!reread_text_chunks()) return false;
  std::vector<std::size_t> texts;
  for (std::size_t j = 0; j < table_.columns.size(); ++j) {
    CsvColumn& column = table_.columns[j];
    CsvColumnBuilder::set_rows(column, rows);
    column.numeric = !is_text_[j].load();
    column.missing_count = 0;
    for (const Chunk& chunk : chunks_) {
      const ColumnPart& part = chunk.columns[j];
      column.missing_count += part.missing;
      if (!column.numeric && part.flipped && !column.text_reason) {
        CsvTextReason reason = part.reason;
        std::int64_t line = 1 + header_lines_;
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
    } else {
      texts.push_back(j);
    }
  }
  run_on_workers(texts.size(), [&](std::size_t i) { sort_texts(texts[i]); });
  if (out_of_memory_) return fail("not enough memory to read the file");
  table_.rows = rows;
  return true;
}

bool Reader::run() {
  table_ = CsvTable{};
  if (!read_header()) return false;
  // Every record but the last has a line end (a well-formed one also a
  // comma per further column: the rows to expect).
  const std::int64_t body = std::max<std::int64_t>(source_.size() - data_start_, 0);
  max_rows_ = body + 1;
  const std::int64_t expected = body / static_cast<std::int64_t>(std::max<std::size_t>(layout_.fields, 1));
  table_.columns.resize(layout_.loaded.size());
  is_text_ = std::make_unique<std::atomic<bool>[]>(layout_.loaded.size());
  texts_ = std::make_unique<ColumnTexts[]>(layout_.loaded.size());
  for (std::size_t j = 0; j < layout_.loaded.size(); ++j) {
    table_.columns[j].name = table_.header[layout_.loaded[j]];
    CsvColumnBuilder::cells(table_.columns[j]).reserve_blocks(max_rows_, expected);
    is_text_[j] = false;
  }
  std::vector<std::thread> threads;
  for (std::int32_t w = 1; w < workers_; ++w) threads.emplace_back([this] { work(); });
  work();
  for (auto& t : threads) t.join();
  if (out_of_memory_) return fail("not enough memory to read the file");
  std::int64_t line = 1 + header_lines_;
  for (const Chunk& chunk : chunks_) {
    if (chunk.error) return fail_at(line + chunk.error->line, *chunk.error);
    line += chunk.lines;
  }
  return finish();
}

bool open_regular_file(const std::string& path, int& fd, std::int64_t& size, CsvError& error) {
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error.message = path + ": cannot open the file (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error.message = path + ": cannot read the file (" + std::strerror(errno) + ")";
    ::close(fd);
    return false;
  }
  const char* what = nullptr;
  if (S_ISDIR(st.st_mode)) {
    what = "is a directory";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    what = "is a device";
  } else if (S_ISFIFO(st.st_mode)) {
    what = "is a FIFO (a named pipe)";
  } else if (S_ISSOCK(st.st_mode)) {
    what = "is a socket";
  } else if (!S_ISREG(st.st_mode)) {
    what = "is not a regular file";
  }
  if (what != nullptr) {
    error.message = path + ": " + what + ", not a CSV file";
    ::close(fd);
    return false;
  }
  size = static_cast<std::int64_t>(st.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

std::int64_t read_number_file(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  return ec == std::errc() ? v : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::int64_t available_memory() {
  std::int64_t avail = std::numeric_limits<std::int64_t>::max();
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") {
      avail = kib * 1024;
      break;
    }
  }
  // The process's memory limit (cgroup v2), less what the group uses now.
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    const std::int64_t max = read_number_file(dir + "/memory.max");
    const std::int64_t current = read_number_file(dir + "/memory.current");
    if (max != std::numeric_limits<std::int64_t>::max() && current != std::numeric_limits<std::int64_t>::max()) {
      avail = std::min(avail, std::max<std::int64_t>(max - current, 0));
    }
  }
  return avail;
}

bool parse_csv(std::string_view text, std::string_view source_name, const CsvReadOptions& options,
               CsvTable& table, CsvError& error) {
  MemorySource source(text);
  try {
    return Reader(source, source_name, options, table, error).run();
  } catch (const std::bad_alloc&) {
    error.message = std::string(source_name) + ": not enough memory to read the file";
    return false;
  }
}

bool read_csv_file(const std::string& path, const CsvReadOptions& options, CsvTable& table,
                   CsvError& error) {
  int fd = -1;
  std::int64_t size = 0;
  if (!open_regular_file(path, fd, size, error)) return false;
  FileSource source(fd, size);
  try {
    return Reader(source, path, options, table, error).run();
  } catch (const std::bad_alloc&) {
    error.message = path + ": not enough memory to read the file";
    return false;
  }
}

}  // namespace host
