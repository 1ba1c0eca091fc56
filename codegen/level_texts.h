// The level texts of a model's class inputs and of its target, made once
// per call of the code writers: a level that many rules list is transcoded
// and escaped once, not once per rule. Each level has two forms:
//   - plain: its formatted text, trailing blanks dropped;
//   - quoted: between quotes with every quote inside doubled (the code
//     style); without its outer quotes, the escaped text of the table
//     styles.
// The outline and the node rules show a level, and a variable, in its
// readable form (append_readable): the plain text when it is a plain word
// (is_plain_word), else quoted, so that a list of levels, a variable's
// name and the words around them have one reading, and every line of
// those texts is one line.
// The quoted forms of a variable's levels lie in level order, each but the
// last followed by a comma, so the code style's list of a run of
// neighbouring levels is one slice of the table.
// A writer given no table, or asking for a level the table lacks, makes the
// text itself; both roads give the same units.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frame/util/text_buffer.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/variable_node.h"

namespace gx {

// Units of the longest readable form of one level: each unit of its text
// as an escape of six units, between two quotes.
inline constexpr std::int64_t kReadableLevelUnits = 6 * (kLevelTextBytes / 2) + 2;

// Whether a text (a level, a variable's name or label) reads as itself
// among the words of the outline and the node rules: it is not empty, has
// no blank at either end and no control character (nor a line or
// paragraph separator) anywhere, holds no comma, quote or parenthesis, and
// none of its blank-separated parts is one of those texts' own words (IF,
// THEN, ELSE, MISSING, NOT, AND, OR, IS, ONE, OF, IN, [Masked], =, <, <=,
// >=; case aside).
bool is_plain_word(std::u16string_view text);

// The one quoting rule of the outline and the node rules, for levels and
// variables alike: appends a plain word as it is; any other text between
// quotes ('), each quote in it doubled, each backslash doubled and each
// control character written as an escape (\n, \r, \t, else \xHH, or \uHHHH
// above U+00FF), so that the quoted text holds no line break. Returns as
// append_text does (TEXT_BUFFER_FULL, the units that fit written, when it
// does not fit).
GxStatus append_readable(std::u16string_view text, char16_t* buffer, std::int64_t* position,
                         std::int64_t capacity, std::uint8_t* truncated);

// Appends the readable form of a level (append_readable of its plain text)
// as append_level_text does, with its statuses.
GxStatus append_readable_level(const VariableNode* variable, std::int32_t level,
                               Transcoder* transcoder, char16_t* buffer,
                               std::int64_t* position, std::int64_t capacity,
                               std::uint8_t* truncated);

class LevelTexts {
  // Where a level's two forms lie in the text block.
  struct Entry {
    std::int64_t plain_at;
    std::int64_t quoted_at;
    std::int64_t readable_at;  // the plain or the quoted form's place when it is one of them
    std::int32_t plain;
    std::int32_t quoted;
    std::int32_t readable;
  };

 public:
  // The levels of one variable, looked up once for a list of its levels.
  class Row {
   public:
    Row() = default;
    Row(const Entry* entries, const char16_t* text, std::int32_t count)
        : entries_(entries), text_(text), count_(count) {}
    // As LevelTexts::quoted and escaped.
    std::u16string_view quoted(std::int32_t level) const {
      if (level < 0 || level >= count_) return {};
      const Entry& e = entries_[level];
      return {text_ + e.quoted_at, static_cast<std::size_t>(e.quoted)};
    }
    // The quoted forms of levels first .. last, joined by commas.
    std::u16string_view quoted_run(std::int32_t first, std::int32_t last) const {
      if (first < 0 || last < first || last >= count_) return {};
      const std::int64_t begin = entries_[first].quoted_at;
      const std::int64_t end = entries_[last].quoted_at + entries_[last].quoted;
      return {text_ + begin, static_cast<std::size_t>(end - begin)};
    }
    std::u16string_view escaped(std::int32_t level) const {
      const std::u16string_view q = quoted(level);
      return q.data() == nullptr ? q : std::u16string_view(q.data() + 1, q.size() - 2);
    }
    std::u16string_view readable(std::int32_t level) const {
      if (level < 0 || level >= count_) return {};
      const Entry& e = entries_[level];
      return {text_ + e.readable_at, static_cast<std::size_t>(e.readable)};
    }

   private:
    const Entry* entries_ = nullptr;
    const char16_t* text_ = nullptr;
    std::int32_t count_ = 0;  // 0: the table has no levels of the variable
  };

  LevelTexts() = default;
  ~LevelTexts();
  LevelTexts(const LevelTexts&) = delete;
  LevelTexts& operator=(const LevelTexts&) = delete;

  // Makes the texts of every level of the class variables among `inputs`
  // and of `target` (which may be null), and the readable name of each of
  // them, in blocks of the pool. 0 (without
  // a pool: an empty table), or GX_OUT_OF_MEMORY (the table stays empty).
  GxStatus make(MemoryPool* pool, std::span<VariableNode* const> inputs,
                const VariableNode* target, Transcoder* transcoder);

  // The forms of a level of input `input` (of the target when `input` is
  // the input count); a view without data when the table has none.
  std::u16string_view plain(std::int32_t input, std::int32_t level) const {
    const Entry* e = entry(input, level);
    if (e == nullptr) return {};
    return {text_ + e->plain_at, static_cast<std::size_t>(e->plain)};
  }
  std::u16string_view quoted(std::int32_t input, std::int32_t level) const {
    const Entry* e = entry(input, level);
    if (e == nullptr) return {};
    return {text_ + e->quoted_at, static_cast<std::size_t>(e->quoted)};
  }
  std::u16string_view escaped(std::int32_t input, std::int32_t level) const {
    const std::u16string_view q = quoted(input, level);
    // A quoted form holds its two quotes at least.
    return q.data() == nullptr ? q : std::u16string_view(q.data() + 1, q.size() - 2);
  }
  std::u16string_view readable(std::int32_t input, std::int32_t level) const {
    const Entry* e = entry(input, level);
    if (e == nullptr) return {};
    return {text_ + e->readable_at, static_cast<std::size_t>(e->readable)};
  }
  // The readable form of the label (else the name) of input `input` (of
  // the target at the input count); a view without data when the table
  // has none.
  std::u16string_view name(std::int32_t input) const {
    if (input < 0 || input >= slots_ || name_at_[input] < 0) return {};
    return {text_ + name_at_[input], static_cast<std::size_t>(name_units_[input])};
  }
  std::int32_t target_slot() const { return slots_ - 1; }
  // The levels of input `input` (the target at the input count); a row
  // without levels when the table has none of it.
  Row row(std::int32_t input) const {
    if (input < 0 || input >= slots_ || first_[input] < 0) return {};
    return {entries_ + first_[input], text_, counts_[input]};
  }

 private:
  const Entry* entry(std::int32_t slot, std::int32_t level) const {
    if (slot < 0 || slot >= slots_ || first_[slot] < 0 || level < 0 || level >= counts_[slot]) {
      return nullptr;
    }
    return &entries_[first_[slot] + level];
  }
  void release();

  MemoryPool* pool_ = nullptr;
  std::int32_t slots_ = 0;               // inputs and the target
  std::int64_t* first_ = nullptr;        // per slot its first entry; -1: none
  std::int32_t* counts_ = nullptr;       // per slot its levels
  std::int64_t* name_at_ = nullptr;      // per slot its readable name; -1: none
  std::int64_t* name_units_ = nullptr;
  Entry* entries_ = nullptr;
  char16_t* text_ = nullptr;
};

}  // namespace gx
