// Column parts: what one chunk learns of one column as it is parsed. A
// column is read as numbers until a value that is not one is met; then the
// chunk's part of it is read again as text, and every other chunk's too.
// A part counts its missing cells, keeps the first value that was no number
// (and why), and collects its distinct texts in a dictionary whose codes the
// chunk's cells hold until the texts join the column's.
#pragma once

#include "host/csv.h"
#include "host/csv/records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace host::csv {

inline std::uint64_t hash_bytes(std::string_view s) {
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
  // The code of s, adding it when new; kMissingCode when the dictionary is
  // full. Both forms run once a text cell, inside the reader's loops over
  // the cells, so they are inlined there.
  [[gnu::always_inline]] std::uint32_t add(std::string_view s) { return add(s, tag_of(s)); }
  // The same, with s's tag already known.
  [[gnu::always_inline]] std::uint32_t add(std::string_view s, std::uint32_t tag) {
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
inline constexpr std::uint32_t kShardBits = 4;
inline constexpr std::uint32_t kShards = 1u << kShardBits;
inline constexpr std::uint32_t kShardMask = kShards - 1;
// Codes in a shard stay below this, so that every code is below 2^31.
inline constexpr std::uint32_t kMaxShardCode = 0x7FFFFFFFu >> kShardBits;

inline std::uint32_t shard_of(std::uint32_t tag) { return tag >> (32 - kShardBits); }

// How a chunk reads a column: not at all, as numbers or as text. A column
// read as numbers that meets a text turns Flipped for the rest of that
// pass: its cells are read again as text in a second pass, and meanwhile
// each of its texts is only checked to be UTF-8, so that the first error of
// a chunk is found in file order wherever the chunk begins.
enum class Mode : std::uint8_t { Skip, Number, Text, Flipped };

// What a chunk learns of a column beyond whether it read numbers: its
// missing cells, and its texts. Most columns of most chunks have none of
// it, so a part holds it only once it has some.
struct PartDetail {
  std::int64_t missing = 0;
  std::int64_t non_finite = 0;     // inf, -inf and nan among the missing (number mode)
  std::int64_t missing_words = 0;  // words of missing values among the missing
  std::uint32_t words = 0;         // bit k: kMissingWords[k] was met
  std::int64_t too_small = 0;      // numbers too small for a double, read as 0 (number mode)
  CsvTextReason reason;            // the first value that was no number, its line from the chunk's start
  std::size_t width = 0;
  TextDict dict;
};

// One chunk's share of one column: a few bytes, as a chunk holds one for
// every column of the file.
struct ColumnPart {
  Mode mode = Mode::Skip;   // as the chunk was given out
  bool had_number = false;  // a number was read (number mode)
  bool flipped = false;     // a value that is not a number was met (number mode)
  std::unique_ptr<PartDetail> detail;

  // The detail, made when first needed.
  PartDetail& more() {
    if (detail == nullptr) detail = std::make_unique<PartDetail>();
    return *detail;
  }
  std::int64_t missing() const { return detail != nullptr ? detail->missing : 0; }
  std::int64_t non_finite() const { return detail != nullptr ? detail->non_finite : 0; }
  std::int64_t missing_words() const { return detail != nullptr ? detail->missing_words : 0; }
  std::uint32_t words() const { return detail != nullptr ? detail->words : 0; }
  std::int64_t too_small() const { return detail != nullptr ? detail->too_small : 0; }
  std::size_t width() const { return detail != nullptr ? detail->width : 0; }

  // Read again as text: what the number pass counted goes, the reason it
  // turned stays.
  void start_text() {
    if (detail == nullptr) return;
    CsvTextReason reason = std::move(detail->reason);
    *detail = PartDetail{};
    detail->reason = std::move(reason);
  }
};
static_assert(sizeof(ColumnPart) <= 16);

// A run of whole records that one worker parses: where it lies in the
// input, its rows, and its part of every column read.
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

}  // namespace host::csv
