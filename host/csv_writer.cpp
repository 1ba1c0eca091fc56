/*
 * Writes rows of fixed-width binary cells as CSV records that end in CR LF: numbers in shortest
 * form, texts trimmed and quoted where needed, UTF-16 turned into UTF-8. CsvWriter encodes the
 * names and works out the longest possible record once, and CsvFile gathers records in a buffer
 * with room for at least one such record. The write functions do not check the space left as they
 * go, so field_bound must cover the most they can produce. Those bounds hold for cells that fits()
 * accepts.
 */
#include "host/csv_writer.h"

#include "host/csv/field.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace host {
namespace {

// A text cell wider than this is refused: no real value needs it, and every
// bound below stays far from overflow.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
constexpr std::size_t kNumberBytes = 8;
// The longest shortest-form double ("-2.2250738585072014e-308") and some room.
constexpr std::size_t kNumberText = 32;
constexpr std::size_t kFileBuffer = std::size_t{1} << 16;

// NaN alone differs from itself, so every NaN counts as missing, whatever its payload.
bool is_missing_bits(double value) { return value != value; }

bool needs_quotes(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

// A text that reads as a missing value unquoted (NA, null, ...: R's and
// pandas' words) is quoted, so that it reads back as the text it is.
bool missing_word_text(const char* text, std::size_t n) {
  return csv::missing_word(std::string_view(text, n)) >= 0;
}

// Units are narrowed only when they are ASCII: U+014E cut to a byte is 'N', and with an 'A' after
// it would pass for NA.
bool missing_word_units(const char16_t* text, std::size_t n) {
  char bytes[4];
  if (n > sizeof bytes) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] >= 0x80) return false;
    bytes[i] = static_cast<char>(text[i]);
  }
  return missing_word_text(bytes, n);
}

// Trailing blanks and NUL units are padding.
template <typename Unit>
std::size_t trimmed(const Unit* text, std::size_t n) {
  while (n > 0 && (text[n - 1] == Unit(' ') || text[n - 1] == Unit(0))) --n;
  // 0 for a text of padding alone; blanks before or inside a text stay.
  return n;
}

// The text a"b becomes "a""b", 6 bytes, within the 2 * 3 + 2 = 8 that field_bound allows for 3
// bytes.
char* write_bytes(const char* text, std::size_t n, char* out) {
  bool quote = missing_word_text(text, n);
  for (std::size_t i = 0; i < n && !quote; ++i) quote = needs_quotes(text[i]);
  if (!quote) {
    std::memcpy(out, text, n);
    return out + n;
  }
  *out++ = '"';
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '"') *out++ = '"';
    *out++ = text[i];
  }
  *out++ = '"';
  return out;
}

// Takes a code point up to U+10FFFF, surrogates already replaced by the caller, and returns the
// end of its 1 to 4 bytes. U+20AC gives E2 82 AC.
char* put_utf8(std::uint32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// UTF-16 units as UTF-8; a surrogate without its partner becomes U+FFFD.
char* write_units(const char16_t* text, std::size_t n, char* out) {
  bool quote = missing_word_units(text, n);
  for (std::size_t i = 0; i < n && !quote; ++i) {
    // The range is tested before the cast, or U+012C cut to a byte would look like a comma.
    quote = text[i] < 0x80 && needs_quotes(static_cast<char>(text[i]));
  }
  if (quote) *out++ = '"';
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xE000) {
      if (c < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The pair takes 4 bytes, less
        // than the 3 a unit that field_bound counts.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    if (c == '"' && quote) *out++ = '"';
    out = put_utf8(c, out);
  }
  if (quote) *out++ = '"';
  return out;
}

// A missing value is an empty field. The cell is copied out because it may stand at any address,
// and to_chars without a format gives the shortest text that reads back as the same double.
char* write_number(const std::uint8_t* cell, char* out) {
  double value;
  std::memcpy(&value, cell, sizeof value);
  if (is_missing_bits(value)) return out;
  return std::to_chars(out, out + kNumberText, value).ptr;
}

// Gives the text write_number gives, but through the cache; a NaN returns before it and takes no
// slot.
char* write_repeated(const std::uint8_t* cell, char* out, CsvNumberTexts& texts) {
  double value;
  std::memcpy(&value, cell, sizeof value);
  if (is_missing_bits(value)) return out;
  return texts.write(value, out);
}

char* write_text8(const std::uint8_t* cell, std::size_t width, char* out) {
  const auto* text = reinterpret_cast<const char*>(cell);
  return write_bytes(text, trimmed(text, width), out);
}

char* write_text16(const std::uint8_t* cell, std::size_t width, char* out) {
  // Cells may stand at any address: the units are copied out first.
  constexpr std::size_t kChunk = 256;
  // Up to 256 units (512 bytes) stay on the stack; a wider cell costs an allocation each time it
  // is written.
  char16_t local[kChunk];
  std::unique_ptr<char16_t[]> heap;
  const std::size_t n = width / 2;
  char16_t* units = local;
  if (n > kChunk) {
    heap = std::make_unique<char16_t[]>(n);
    units = heap.get();
  }
  std::memcpy(units, cell, n * sizeof(char16_t));
  return write_units(units, trimmed(units, n), out);
}

// Stops at the largest size instead of wrapping, so that a bound too large never turns into a
// small one.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

// The most bytes a cell's field can take.
std::size_t field_bound(const CsvCell& c) {
  // Capped so that the products below cannot overflow; fits() refuses the wider cells.
  const std::size_t width = c.width > kMaxTextBytes ? kMaxTextBytes : c.width;
  switch (c.type) {
    case gx::COLUMN_TYPE_DOUBLE:
      return kNumberText;
    case gx::COLUMN_TYPE_CHAR16:
      return (width / 2) * 6 + 2;  // 3 bytes a unit, each quote doubled
    default:
      return width * 2 + 2;
  }
}

}  // namespace

// Each value has one slot, picked by the top 10 bits of a multiplicative hash, and a new value
// simply replaces the one there. Length 0 marks an unused slot, as no number has an empty text.
// Bits are compared, not values, so 0 and -0 keep their own texts. Writing changes the slots, so
// threads must not share one object without a lock.
char* CsvNumberTexts::write(double value, char* out) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  Slot& slot = slots_[static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ull) >> 54) & (kSlots - 1)];
  if (slot.length == 0 || slot.bits != bits) {
    char* end = std::to_chars(slot.text, slot.text + sizeof slot.text, value).ptr;
    slot.bits = bits;
    slot.length = static_cast<std::uint8_t>(end - slot.text);
  }
  std::memcpy(out, slot.text, slot.length);
  return out + slot.length;
}

std::vector<CsvCell> csv_cells_of(const gx::VariableNode* const* columns, std::size_t count) {
  std::vector<CsvCell> cells;
  cells.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const gx::VariableNode* v = columns[i];
    CsvCell c;
    if (v->name != nullptr && v->name_length > 0) {
      c.name.assign(v->name, static_cast<std::size_t>(v->name_length));
    }
    c.type = v->data_type;
    // A negative offset becomes the largest size, which fits() then refuses as beyond the row.
    c.offset = v->row_offset < 0 ? std::numeric_limits<std::size_t>::max()
                                 : static_cast<std::size_t>(v->row_offset);
    c.width = static_cast<std::size_t>(v->width);
    cells.push_back(std::move(c));
  }
  return cells;
}

// Both bounds start at 2 for the CR LF, and each field adds one byte for a comma. A number and an
// 8-byte text give 2 + 33 + 19 = 54.
CsvWriter::CsvWriter(std::vector<CsvCell> cells) : cells_(std::move(cells)) {
  std::size_t header = 2;
  std::size_t row = 2;
  for (const CsvCell& c : cells_) {
    // Sized for the worst case, 3 bytes a unit, each doubled, and two quotes, then cut to what was
    // written.
    std::string name(c.name.size() * 6 + 2, '\0');
    name.resize(static_cast<std::size_t>(write_units(c.name.data(), c.name.size(), name.data()) -
                                         name.data()));
    header = saturating_add(header, name.size() + 1);
    row = saturating_add(row, saturating_add(field_bound(c), 1));
    names_.push_back(std::move(name));
  }
  // The larger of the two, so that one buffer size serves the header and the rows.
  max_record_ = header > row ? header : row;
}

bool CsvWriter::fits(std::size_t row_width) const {
  for (const CsvCell& c : cells_) {
    switch (c.type) {
      case gx::COLUMN_TYPE_DOUBLE:
        if (c.width != kNumberBytes) return false;
        break;
      case gx::COLUMN_TYPE_CHAR8:
        if (c.width < 1 || c.width > kMaxTextBytes) return false;
        break;
      case gx::COLUMN_TYPE_CHAR16:
        if (c.width < 2 || c.width > kMaxTextBytes) return false;
        break;
      default:
        return false;
    }
    // The offset is tested first, so the subtraction cannot wrap: in a row of 24 bytes a cell at
    // 16 may be 8 wide, not 9.
    if (c.offset > row_width || c.width > row_width - c.offset) return false;
  }
  return true;
}

// `out` needs room for max_record_ bytes; the result is the end of what was written.
char* CsvWriter::write_header(char* out) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) *out++ = ',';
    std::memcpy(out, names_[i].data(), names_[i].size());
    out += names_[i].size();
  }
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// Needs the same room as write_header, and cells that fits() accepted for this row's width.
// Without `texts`, columns marked as repeating are formatted afresh like the others.
char* CsvWriter::write_row(const std::uint8_t* row, char* out, CsvNumberTexts* texts) const {
  bool first = true;
  for (const CsvCell& c : cells_) {
    if (!first) *out++ = ',';
    first = false;
    const std::uint8_t* cell = row + c.offset;
    switch (c.type) {
      case gx::COLUMN_TYPE_DOUBLE:
        out = c.repeats && texts != nullptr ? write_repeated(cell, out, *texts) : write_number(cell, out);
        break;
      case gx::COLUMN_TYPE_CHAR16:
        out = write_text16(cell, c.width, out);
        break;
      default:
        out = write_text8(cell, c.width, out);
        break;
    }
  }
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// Grows the string by the longest record, writes in place and cuts off the rest. The pointer is
// taken after the resize, which may move the bytes.
void CsvWriter::append_header(std::string& out) const {
  const std::size_t start = out.size();
  out.resize(start + max_record_);
  out.resize(static_cast<std::size_t>(write_header(out.data() + start) - out.data()));
}

void CsvWriter::append_row(const std::uint8_t* row, std::string& out) const {
  const std::size_t start = out.size();
  out.resize(start + max_record_);
  out.resize(static_cast<std::size_t>(write_row(row, out.data() + start) - out.data()));
}

// ---- the file ----

CsvFile::CsvFile(CsvWriter writer) : writer_(std::move(writer)) {}

// The result of close() is lost here: a caller who must know that the last rows were written calls
// close() itself.
CsvFile::~CsvFile() { close(); }

// Closes a file still open and forgets its failure. The header goes to stdio at once, so the
// buffer starts empty for the rows.
bool CsvFile::open(const std::string& path) {
  close();
  failed_ = false;
  capacity_ = kFileBuffer > writer_.max_record_bytes() ? kFileBuffer : writer_.max_record_bytes();
  buffer_ = std::make_unique<char[]>(capacity_);
  used_ = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  used_ = static_cast<std::size_t>(writer_.write_header(buffer_.get()) - buffer_.get());
  return flush();
}

// The buffer is emptied even on failure, and the failure stays until the next open, so later rows
// are refused rather than written after a gap.
bool CsvFile::flush() {
  if (used_ > 0 && !failed_ && std::fwrite(buffer_.get(), 1, used_, file_) != used_) {
    failed_ = true;
  }
  used_ = 0;
  return !failed_;
}

bool CsvFile::write_rows(const std::uint8_t* rows, std::size_t count, std::size_t row_width) {
  if (file_ == nullptr || failed_) return false;
  const std::size_t bound = writer_.max_record_bytes();
  for (std::size_t r = 0; r < count; ++r) {
    // Flushed while a longest record might not fit, not when the buffer is full: with 65536 bytes
    // and a bound of 100, once more than 65436 are used. The capacity is never below the bound, so
    // the row fits after a flush.
    if (capacity_ - used_ < bound && !flush()) return false;
    used_ = static_cast<std::size_t>(writer_.write_row(rows + r * row_width, buffer_.get() + used_) -
                                     buffer_.get());
  }
  return true;
}

// fclose can fail on bytes stdio still held, so the file is known to be written only when this
// returns true. A second call repeats the first one's result.
bool CsvFile::close() {
  if (file_ == nullptr) return !failed_;
  flush();
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace host
