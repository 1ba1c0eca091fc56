// A CSV reader for files larger than the reader's working memory: a header
// row, then rows of fields (quoted fields with doubled quotes and line breaks,
// CRLF, LF or CR line ends, a UTF-8 byte-order mark skipped). The file is read
// in chunks that end on row boundaries (found by a quote-aware scan); the
// chunks are converted on worker threads straight into the columns, in file
// order. Only the columns asked for are converted; the others are stepped
// over.
//
// A field that is empty, all blanks, or an unquoted "." is missing. A column
// is numeric when every other field reads as a number (blanks around it and
// a leading "+" allowed; a value too small for a double reads as 0), else
// text; in a numeric column inf, -inf and nan (any case) are missing values
// too, counted apart, and so are the unquoted words of missing values that R
// and pandas write (NA, N/A, NULL and null as written), in a text column
// too (quoted, they are texts). Header names are unique (names that differ in case
// alone are distinct columns). A numeric column holds 8 bytes a row; a text column holds each
// distinct text once (the blanks at either end dropped), sorted bytewise, and per row
// the index of its text.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

inline constexpr std::size_t kCsvMaxField = 32 * 1024;

// Memory from malloc, given back with free.
struct FreeDeleter {
  void operator()(void* p) const;
};

// The cells of the columns of a large table, a group of rows at a time: the
// cells of every column for the 2^shift rows of a group lie together, one
// column after the other, so that a reader done with some groups of rows
// leaves whole huge pages behind, which go back to the system in one call
// each (a later huge page of the process is likely to reuse them, already
// backed by the machine). Address space for the groups the file's first rows
// promise is mapped at the start, and more as the rows come, in parts of
// their own (a group lies in one part); a page takes memory when a row first
// reaches it.
class CsvArena {
 public:
  // Mapped for `groups` groups of 2^shift rows of `columns` columns; ok()
  // is false when the system refuses.
  CsvArena(std::size_t columns, int shift, std::int64_t groups);
  ~CsvArena();
  CsvArena(const CsvArena&) = delete;
  CsvArena& operator=(const CsvArena&) = delete;

  // The shift of a table of this many columns: a group of every column
  // within about one huge page, of 2^12 to 2^18 rows.
  static int shift_for(std::size_t columns);

  bool ok() const { return !parts_.empty(); }
  int shift() const { return shift_; }
  // The groups mapped so far.
  std::int64_t groups() const { return groups_; }
  std::int64_t group_rows() const { return std::int64_t{1} << shift_; }
  // Cells from one column's block of a group to the next column's.
  std::size_t stride() const { return columns_ << shift_; }
  // Maps more groups, so that there are at least `groups`: a part of an
  // eighth of the groups so far or more, so that a file whose rows are
  // shorter than its first ones maps few parts. False when the system
  // refuses (the groups mapped stay). Not while another thread calls block.
  bool grow_to(std::int64_t groups);
  // The cells of `column` in group g (below groups()): 2^shift of them.
  std::uint64_t* block(std::size_t column, std::int64_t g) const;

  // The table holds `rows` rows: the groups that hold them are the ones
  // finish_group counts (a huge page past them never goes back before the
  // arena ends).
  void set_rows(std::int64_t rows);
  std::int64_t used_groups() const { return used_groups_; }
  // A reader is done with every row of group g in every column (each group
  // at most once, after set_rows): the huge pages that hold only finished
  // groups go back to the system, as whole pages. Safe from several threads
  // for different groups. The bytes given back.
  std::int64_t finish_group(std::int64_t g);

 private:
  // A mapping of whole groups, aligned to a huge page and rounded up to one.
  struct Part {
    char* base = nullptr;
    std::size_t bytes = 0;
    std::int64_t first_group = 0;
    std::int64_t groups = 0;
    std::size_t first_page = 0;  // of the arena's huge pages, counted over the parts
  };
  bool map_part(std::int64_t groups);
  const Part& part_of(std::int64_t g) const;
  std::size_t group_bytes() const { return stride() * 8; }
  // The arena's huge pages that hold group g: [first, last].
  std::pair<std::size_t, std::size_t> pages_of(std::int64_t g) const;
  std::vector<Part> parts_;
  std::size_t columns_ = 0;
  int shift_ = 0;
  std::int64_t groups_ = 0;
  std::int64_t used_groups_ = 0;
  // Per huge page of the used groups: the groups on it not finished yet.
  std::unique_ptr<std::atomic<std::int64_t>[]> pending_;
  std::size_t pages_ = 0;
};

// A table of block pointers in zero pages of its own, sized once for the
// most blocks a column can have: only the pages the made blocks reach take
// memory. Throws std::bad_alloc when the system refuses.
class CsvBlockTable {
 public:
  CsvBlockTable() = default;
  CsvBlockTable(CsvBlockTable&& other) noexcept { swap(other); }
  CsvBlockTable& operator=(CsvBlockTable&& other) noexcept {
    swap(other);
    return *this;
  }
  ~CsvBlockTable() { release(); }
  void assign(std::size_t size);
  std::size_t size() const { return size_; }
  std::uint64_t*& operator[](std::size_t i) const { return slots_[i]; }

 private:
  void release();
  void swap(CsvBlockTable& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(size_, other.size_);
  }
  std::uint64_t** slots_ = nullptr;
  std::size_t size_ = 0;
};

// The cells of one column, 8 bytes a row, in blocks that are made as the
// rows arrive (never moved, never copied). A large table's blocks lie in
// its arena, a small one's are blocks of 2^12 rows of its own. The blocks
// for the rows the file's first rows promise are set aside at the start
// (address space only: a page takes memory when a row first reaches it).
class CsvCells {
 public:
  static constexpr int kSmallShift = 12;
  // The smallest blocks of a column of its own: 64 rows (512 bytes).
  static constexpr int kLeastShift = 6;

  // Room for the pointers of every block a column of at most `max_rows` rows
  // can have (made once, so that readers never see the table move), and the
  // blocks set aside for `expected_rows` rows, of the column's own: blocks
  // of 2^12 rows, or of fewer where fewer rows are expected, so that a file
  // of many columns and few rows takes memory for its cells alone.
  void reserve_blocks(std::int64_t max_rows, std::int64_t expected_rows);
  // The same with the blocks in a table's arena: those of column `column`
  // of each of its groups (the arena grows before a block of a group it
  // lacks is made).
  void reserve_in(const CsvArena& arena, std::size_t column, std::int64_t max_rows);
  // Makes the blocks that hold rows [0, rows); false when out of room.
  bool extend_to(std::int64_t rows);
  // Gives the whole pages that hold only rows of [first, end) back to the
  // system: they read as zero bits afterwards. The bytes returned.
  std::int64_t discard(std::int64_t first, std::int64_t end);
  std::int64_t block_count() const { return made_; }
  std::int64_t block_rows() const { return std::int64_t{1} << shift_; }
  bool in_arena() const { return in_arena_; }

  std::uint64_t get(std::int64_t row) const { return blocks_[index(row)][offset(row)]; }
  const std::uint64_t* address(std::int64_t row) const { return blocks_[index(row)] + offset(row); }
  std::uint64_t* block(std::size_t b) { return blocks_[b]; }
  std::size_t index(std::int64_t row) const { return static_cast<std::size_t>(row >> shift_); }
  std::size_t offset(std::int64_t row) const {
    return static_cast<std::size_t>(row & (block_rows() - 1));
  }

 private:
  CsvBlockTable blocks_;
  // In an arena: the arena and the column's place in its groups.
  const CsvArena* arena_ = nullptr;
  std::size_t arena_column_ = 0;
  // Not in an arena: the blocks set aside, one after the other, then those
  // made one by one beyond them.
  std::unique_ptr<std::uint64_t[], FreeDeleter> reserved_;
  std::int64_t reserved_blocks_ = 0;
  std::vector<std::unique_ptr<std::uint64_t[], FreeDeleter>> more_;
  std::int64_t made_ = 0;
  int shift_ = kSmallShift;
  bool in_arena_ = false;
};

// Why a column holds text: the first line (in file order) whose value is not
// a number, that value (shortened, control bytes escaped) and the reason.
struct CsvTextReason {
  enum class Kind { NotANumber, NotFinite, TooLarge };
  std::int64_t line = 0;
  std::string value;
  Kind kind = Kind::NotANumber;
  bool after_numbers = false;  // earlier lines of the column held numbers
  std::string describe() const;  // "1e400 is too large for a number", ...
};

class CsvColumn {
 public:
  static constexpr std::uint32_t kMissingCode = 0xFFFFFFFFu;
  static constexpr std::uint64_t kMissingBits = 0xffffd10000000000ull;  // the missing value

  std::string name;
  bool numeric = true;
  std::size_t width = 0;  // text columns: the longest text (at least 1); numbers: 8
  std::int64_t missing_count = 0;
  // Numeric columns: the cells of inf, -inf or nan, read as missing (and
  // counted in missing_count too).
  std::int64_t non_finite_count = 0;
  // The cells of a word of missing values as R and pandas write them,
  // unquoted (NA, N/A, null, ...: missing_word_list), read as missing (and
  // counted in missing_count too), and the words met (bit k: the word k).
  std::int64_t missing_word_count = 0;
  std::uint32_t missing_words = 0;
  // The cells that hold a number: those not missing of a numeric column;
  // those of a text column whose text reads as a number (a column that
  // turned to text for a few cells among many numbers).
  std::int64_t number_cells = 0;
  // Numeric columns: the cells of numbers too small for a double (below
  // about 4.9e-324 in size), read as 0.
  std::int64_t too_small_count = 0;
  std::optional<CsvTextReason> text_reason;  // text columns that held a non-number

  std::int64_t rows() const { return rows_; }
  // Numeric columns: the number, or the missing value where missing.
  double number(std::int64_t row) const { return std::bit_cast<double>(cells_.get(row)); }
  bool is_missing(std::int64_t row) const {
    const std::uint64_t bits = cells_.get(row);
    return numeric ? bits == kMissingBits : static_cast<std::uint32_t>(bits) == kMissingCode;
  }
  // Text columns: the index of the row's text among the distinct texts, or
  // -1 where missing; the text itself ("" where missing).
  std::int32_t code(std::int64_t row) const;
  std::string_view text(std::int64_t row) const;
  // The address of the row's 8-byte number (numeric columns).
  const void* cell_address(std::int64_t row) const { return cells_.address(row); }
  // Rows [b * block_rows(), (b + 1) * block_rows()) lie one after the other.
  std::int64_t block_rows() const { return cells_.block_rows(); }
  // Calls f(cells, count) for the rows in order, a block at a time: the raw
  // 8-byte cells (a number's bits, or a text's index in the low 32 bits).
  template <typename F>
  void for_each_block(F&& f) const {
    const std::int64_t step = cells_.block_rows();
    for (std::int64_t first = 0; first < rows_; first += step) {
      f(cells_.address(first), static_cast<std::size_t>(std::min(step, rows_ - first)));
    }
  }

  // Text columns: the distinct texts in bytewise order, each followed by a
  // zero byte. Reading `width` bytes from the start of any of them stays
  // inside the column's memory.
  std::int32_t distinct_count() const {
    return starts_.empty() ? 0 : static_cast<std::int32_t>(starts_.size() - 1);
  }
  const char* distinct_text(std::int32_t i) const { return arena_.data() + starts_[static_cast<std::size_t>(i)]; }
  std::string_view distinct_view(std::int32_t i) const;
  // `width` blanks and a zero byte: the value of a missing text cell.
  const char* blanks() const { return blanks_.c_str(); }

  // Bytes the column holds.
  std::int64_t bytes() const;

  // For a reader that is done with rows [first, end): their cells' memory
  // goes back to the system (whole pages only), and reading those rows
  // afterwards gives zero bits. The bytes given back.
  std::int64_t discard_rows(std::int64_t first, std::int64_t end) {
    return cells_.discard(std::max<std::int64_t>(first, 0), std::min(end, rows_));
  }

 private:
  friend class CsvColumnBuilder;
  std::int64_t rows_ = 0;
  CsvCells cells_;
  std::vector<char> arena_;
  std::vector<std::uint64_t> starts_;  // of each text, then the end of the last
  std::string blanks_;
};

// The words of the bits of CsvColumn::missing_words, in their order:
// "NA, N/A or null".
std::string missing_word_list(std::uint32_t words);

// For a header of one name that holds a tab (a spreadsheet's tab-delimited
// text) or a semicolon (a file separated by semicolons, as spreadsheets
// write it where the decimal mark is a comma), what to add to a message
// that the file's fields or names do not fit: "; the file looks separated
// by semicolons, ..."; else empty.
std::string semicolon_hint(const std::vector<std::string>& header);

struct CsvTable {
  std::vector<std::string> header;  // every column of the file, in file order
  // The cells of a large table's columns (null for a small one); it outlives
  // the columns that point into it.
  std::unique_ptr<CsvArena> arena;
  std::vector<CsvColumn> columns;   // the columns read, in file order
  std::int64_t rows = 0;
  const CsvColumn* find(std::string_view name) const;
};

struct CsvError {
  std::string message;  // names the file, and the line and column where known
  // The file could not be read for want of memory (note_out_of_memory,
  // host/host.h, is told so too).
  bool out_of_memory = false;
};

// The chunk a reader's worker reads at a time by default: with the 64 KiB
// it keeps for a record carried over from the chunk before, its buffer is
// one huge page (2 MiB), so that the workers' buffers together stay small
// beside the columns (at 4 MiB a chunk they took three huge pages each).
inline constexpr std::size_t kDefaultCsvChunkBytes = (std::size_t{2} << 20) - (std::size_t{64} << 10);

// A share of a file's records: the bytes [begin, end), whole records, of a
// file whose first record (the header) ends at `head`; `first_line` is the
// file's line where the share starts, so that messages name the file's
// lines. A share may hold no rows.
struct CsvRowRange {
  std::int64_t head = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int64_t first_line = 1;
};

struct CsvReadOptions {
  // The columns to read, empty: all. A name means the column spelled
  // exactly so, else those that differ from it in the case of ASCII
  // letters alone.
  std::vector<std::string> columns;
  // Columns read as text whatever their values (names as in `columns`):
  // every field keeps its own text, numbers too.
  std::vector<std::string> text_columns;
  std::int32_t workers = 1;
  // Bytes read at a time by each worker (at least 1; small values serve
  // tests that cross many chunk boundaries).
  std::size_t chunk_bytes = kDefaultCsvChunkBytes;
  // Bytes the columns may take; below 0: what the machine has available
  // less the reader's working memory.
  std::int64_t memory_limit = -1;
  // Only these records of the file (read_csv_file); none: every record.
  std::optional<CsvRowRange> range;
};

// Per column of `header`, whether one of `asked` names it as the options'
// `columns` name columns: the column spelled exactly so, or where no column
// is, every column that differs from it in the case of ASCII letters alone.
std::vector<bool> named_columns(const std::vector<std::string>& asked, const std::vector<std::string>& header);

// Both return false with the error filled when the input cannot be read.
bool parse_csv(std::string_view text, std::string_view source_name, const CsvReadOptions& options,
               CsvTable& table, CsvError& error);
bool read_csv_file(const std::string& path, const CsvReadOptions& options, CsvTable& table,
                   CsvError& error);
inline bool parse_csv(std::string_view text, std::string_view source_name, CsvTable& table,
                      CsvError& error) {
  return parse_csv(text, source_name, CsvReadOptions{}, table, error);
}
inline bool read_csv_file(const std::string& path, CsvTable& table, CsvError& error) {
  return read_csv_file(path, CsvReadOptions{}, table, error);
}

// The memory the machine can give now (the smaller of the system's available
// memory and the room left under this process's memory limit), in bytes.
std::int64_t available_memory();

}  // namespace host
