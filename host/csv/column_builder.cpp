/*
 * Holds a column's cells in fixed-size blocks reached through a pointer table, and turns the texts
 * met while reading into one sorted store per text column. Room is reserved first, then blocks are
 * made in row order as the row count grows, and a reader may hand pages back once it is done with
 * them. A text cell keeps an index in its low 32 bits, which leads through the start offsets to
 * the bytes in the column's arena. Cells, offsets and arena therefore have to change together: the
 * functions that swap the texts either supply the new index of each old one or copy all three.
 */
#include "host/csv/column_builder.h"

#include "host/csv/field.h"
#include "host/csv/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace host {

void FreeDeleter::operator()(void* p) const { std::free(p); }

namespace {
// A table of at most this many bytes is zeroed memory of malloc's, not
// pages of its own: a file of many columns maps no page per column.
constexpr std::size_t kMappedTableBytes = 4096;
}  // namespace

// Drops the old pointers and leaves every slot null, whichever source the memory comes from.
// Because the release comes first, a throw leaves an empty table.
void CsvBlockTable::assign(std::size_t size) {
  release();
  if (size == 0) return;
  if (size > SIZE_MAX / sizeof(std::uint64_t*)) throw std::bad_alloc();
  const std::size_t bytes = size * sizeof(std::uint64_t*);
  void* p = nullptr;
  if (bytes <= kMappedTableBytes) {
    p = std::calloc(size, sizeof(std::uint64_t*));
    if (p == nullptr) throw std::bad_alloc();
  } else {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  }
  slots_ = static_cast<std::uint64_t**>(p);
  size_ = size;
}

// The size alone tells which call made the memory, so this threshold must stay the same as the one
// in assign. Clearing both fields makes a second release do nothing.
void CsvBlockTable::release() {
  if (slots_ != nullptr) {
    const std::size_t bytes = size_ * sizeof(std::uint64_t*);
    if (bytes <= kMappedTableBytes) {
      std::free(slots_);
    } else {
      ::munmap(slots_, bytes);
    }
  }
  slots_ = nullptr;
  size_ = 0;
}

void CsvCells::reserve_blocks(std::int64_t max_rows, std::int64_t expected_rows) {
  shift_ = kSmallShift;
  // Smaller blocks while they hold the rows expected, and the table of
  // their pointers stays within a page.
  while (shift_ > kLeastShift && (std::int64_t{1} << (shift_ - 1)) >= expected_rows &&
         (max_rows >> (shift_ - 1)) < static_cast<std::int64_t>(kMappedTableBytes / sizeof(std::uint64_t*))) {
    --shift_;
  }
  in_arena_ = false;
  arena_ = nullptr;
  blocks_.assign(static_cast<std::size_t>(max_rows / block_rows() + 1));
  more_.clear();
  made_ = 0;
  reserved_blocks_ = std::min<std::int64_t>(expected_rows / block_rows() + 1, static_cast<std::int64_t>(blocks_.size()));
  // Without the room at once the blocks come one by one.
  reserved_.reset(static_cast<std::uint64_t*>(
      csv::allocate(8 * static_cast<std::size_t>(reserved_blocks_ * block_rows()), false)));
  // A zero count sends extend_to to separate allocations from the first block on.
  if (reserved_ == nullptr) reserved_blocks_ = 0;
}

void CsvCells::reserve_in(const CsvArena& arena, std::size_t column, std::int64_t max_rows) {
  shift_ = arena.shift();
  in_arena_ = true;
  arena_ = &arena;
  arena_column_ = column;
  blocks_.assign(static_cast<std::size_t>(max_rows / block_rows() + 1));
  more_.clear();
  made_ = 0;
  reserved_.reset();
  reserved_blocks_ = 0;
}

bool CsvCells::extend_to(std::int64_t rows) {
  // Rounds up: 4097 rows in blocks of 4096 need two blocks. If a later step fails, the blocks made
  // so far stay counted, and another call goes on from there.
  const std::int64_t need = (rows + block_rows() - 1) / block_rows();
  if (need > static_cast<std::int64_t>(blocks_.size())) return false;
  const std::size_t bytes = 8 * static_cast<std::size_t>(block_rows());
  for (; made_ < need; ++made_) {
    std::uint64_t* block = nullptr;
    if (arena_ != nullptr) {
      // The arena is only read here, so whoever calls this must have grown it to enough groups
      // beforehand.
      if (made_ >= arena_->groups()) return false;
      block = arena_->block(arena_column_, made_);
    } else if (made_ < reserved_blocks_) {
      block = reserved_.get() + static_cast<std::size_t>(made_ * block_rows());
    } else {
      more_.emplace_back(static_cast<std::uint64_t*>(csv::allocate(bytes, bytes >= csv::kHugePage)));
      block = more_.back().get();
    }
    if (block == nullptr) return false;
    blocks_[static_cast<std::size_t>(made_)] = block;
  }
  return true;
}

std::int64_t CsvCells::discard(std::int64_t first, std::int64_t end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::int64_t given = 0;
  // Blocks that follow each other in memory (those set aside at the start)
  // are given back as one range, so that only its two ends keep a page.
  std::uintptr_t run_from = 0;
  std::uintptr_t run_to = 0;
  auto give = [&] {
    // The start is rounded up and the end down, so that cells of rows outside the range that share
    // a page survive. With pages of 4096 bytes, a run from 4100 to 12300 gives back only 8192 to
    // 12288. The initial empty run gives nothing.
    const std::uintptr_t low = (run_from + page - 1) / page * page;
    const std::uintptr_t high = run_to / page * page;
    if (low < high && ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED) == 0) {
      given += static_cast<std::int64_t>(high - low);
    }
  };
  for (; first < end;) {
    const std::size_t b = index(first);
    if (static_cast<std::int64_t>(b) >= made_) break;
    const std::int64_t block_end = std::min(end, (static_cast<std::int64_t>(b) + 1) << shift_);
    const auto from = reinterpret_cast<std::uintptr_t>(blocks_[b] + offset(first));
    // Taken from the last row plus one, because the offset of a block's end wraps to 0: for
    // 4096-row blocks, offset(4095) + 1 is 4096 but offset(4096) is 0.
    const auto to = reinterpret_cast<std::uintptr_t>(blocks_[b] + offset(block_end - 1) + 1);
    if (from != run_to) {
      give();
      run_from = from;
    }
    run_to = to;
    first = block_end;
  }
  give();
  return given;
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
  // The next start lies one past this text's zero byte, hence the extra 1. For "a" and "bc" the
  // starts are 0, 2, 5, and the second length is 5 - 2 - 1 = 2.
  return {arena_.data() + starts_[k], static_cast<std::size_t>(starts_[k + 1] - starts_[k] - 1)};
}

std::int64_t CsvColumn::bytes() const {
  // Counts the made blocks in full, including pages already discarded; blocks set aside but not
  // yet made are left out.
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

// Gives every text of the shards its place in one bytewise order and stores the texts in that
// order. Equal texts are not merged, so a text should occur in one shard only. The cells are not
// touched: ranks[s][i] receives the final index of text i of shard s. The column's width must be
// set before, since set_arena pads by it.
bool CsvColumnBuilder::set_texts(CsvColumn& c, std::span<const csv::TextDict> shards,
                                 std::span<std::vector<std::uint32_t>> ranks) {
  using csv::kShardBits;
  using csv::kShardMask;
  std::size_t n = 0;
  for (const csv::TextDict& shard : shards) n += shard.size();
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
    // "ab" becomes 0x6162000000000000, which sorts below "abc" at 0x6162630000000000.
    for (unsigned char b : head) prefix = (prefix << 8) | b;
    key.prefix = prefix;
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : text(a.code) < text(b.code);
  });
  std::vector<std::uint32_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = keys[k].code;
  keys = {};
  for (std::size_t s = 0; s < shards.size(); ++s) ranks[s].assign(shards[s].size(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    // Inverts the order: if place 0 holds text 5 of shard 2, ranks[2][5] becomes 0.
    ranks[order[k] & kShardMask][order[k] >> kShardBits] = static_cast<std::uint32_t>(k);
  }
  set_arena(c, n, [&](std::size_t k) { return text(order[k]); });
  return true;
}

// The texts are stored in the order given, so the caller must pass them sorted bytewise. An old
// code with no entry in the map becomes missing.
void CsvColumnBuilder::replace_texts(CsvColumn& c, std::span<const std::string> texts,
                                     std::span<const std::uint32_t> map) {
  set_arena(c, texts.size(), [&](std::size_t k) { return std::string_view(texts[k]); });
  remap_codes(c, [&](std::uint32_t code) { return code < map.size() ? map[code] : CsvColumn::kMissingCode; });
}

std::vector<bool> CsvColumnBuilder::texts_that_are_numbers(const CsvColumn& c) {
  std::vector<bool> out(static_cast<std::size_t>(c.distinct_count()));
  for (std::int32_t i = 0; i < c.distinct_count(); ++i) {
    double v = 0;
    out[static_cast<std::size_t>(i)] = csv::read_number(c.distinct_view(i), false, v) == csv::NumberRead::Number;
  }
  return out;
}

// Each distinct text is parsed once and the rows only look up its flag, so the cost of parsing
// does not grow with repeated values.
std::int64_t CsvColumnBuilder::count_number_cells(const CsvColumn& c) {
  const std::vector<bool> numbers = texts_that_are_numbers(c);
  std::int64_t n = 0;
  c.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto code = static_cast<std::uint32_t>(cells[i]);
      if (code != CsvColumn::kMissingCode && code < numbers.size() && numbers[code]) ++n;
    }
  });
  return n;
}

// The row count is not copied, and the target's blocks must already be made: only rows that both
// columns have are written. The codes stay valid unchanged because the arena and starts are copied
// as they are.
void CsvColumnBuilder::take_texts(CsvColumn& into, const CsvColumn& from) {
  into.numeric = false;
  into.width = from.width;
  into.missing_count = from.missing_count;
  into.non_finite_count = 0;
  into.missing_word_count = from.missing_word_count;
  into.missing_words = from.missing_words;
  into.number_cells = from.number_cells;
  into.too_small_count = 0;
  into.text_reason = from.text_reason;
  into.arena_ = from.arena_;
  into.starts_ = from.starts_;
  into.blanks_ = from.blanks_;
  CsvCells& cells = into.cells_;
  const std::int64_t step = cells.block_rows();
  for (std::int64_t first = 0; first < into.rows_ && first < from.rows_; first += step) {
    std::uint64_t* cell = cells.block(cells.index(first));
    const std::int64_t count = std::min({step, into.rows_ - first, from.rows_ - first});
    // Read row by row through get, since the source may use another block size than the target.
    for (std::int64_t i = 0; i < count; ++i) cell[i] = from.cells_.get(first + i);
  }
}

// Calls text_at twice for each index, first to size the arena and then to fill it, so both calls
// must give the same text. That text must not lie in the column's own arena, which is cleared in
// between.
template <typename TextAt>
void CsvColumnBuilder::set_arena(CsvColumn& c, std::size_t n, const TextAt& text_at) {
  std::size_t total = 0;
  for (std::size_t k = 0; k < n; ++k) total += text_at(k).size() + 1;
  c.arena_.clear();
  c.arena_.reserve(total + c.width);
  c.starts_.assign(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view t = text_at(k);
    c.starts_[k] = c.arena_.size();
    c.arena_.insert(c.arena_.end(), t.begin(), t.end());
    c.arena_.push_back('\0');
  }
  // Set before the padding is added, so that the last text's length leaves the padding out.
  c.starts_[n] = c.arena_.size();
  // Readers of a level text may read the column's width from its start.
  c.arena_.resize(c.arena_.size() + c.width, '\0');
  c.blanks_.assign(c.width, ' ');
}

}  // namespace host
