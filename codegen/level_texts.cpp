/*
 * Makes the texts of class levels and variable names in the forms that generated code needs:
 * plain, quoted, and readable, which is the plain text unless quotes are needed to tell it from
 * the words and punctuation around it. LevelTexts::make builds them all in one pass into a single
 * block and keeps offsets and lengths per level and per variable. append_readable holds the
 * quoting rule; make uses it for the table, and append_readable_level applies it to a single level
 * without one.
 */
#include "codegen/level_texts.h"

#include <algorithm>

#include "codegen/variable_text.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/text_buffer.h"
#include "platform/text_escape.h"

namespace gx {
namespace {

// Room for either form of one level: the escaped text never passes half
// the level's byte bound, and the quotes come on top.
constexpr std::int64_t kLevelUnits = kLevelTextBytes + 8;

// Null also for a record without values or with a count of 0, so a record returned here has at
// least one level to list.
const LevelRecord* listed_levels(const VariableNode* variable) {
  const LevelRecord* record = class_level_record(variable);
  return record != nullptr && record->level_values != nullptr && record->level_count > 0 ? record
                                                                                          : nullptr;
}

// The plain form of one level at `out` (room for kLevelUnits); its length.
std::int32_t plain_form(const VariableNode* variable, std::int32_t level, Transcoder* transcoder,
                        char16_t* out) {
  std::int64_t length = 0;
  append_level_text(variable, level, transcoder, out, &length, kLevelUnits, nullptr);
  return static_cast<std::int32_t>(length);
}

// The quoted form of one level at `out` (room for kLevelUnits); its length.
std::int32_t quoted_form(const VariableNode* variable, std::int32_t level, Transcoder* transcoder,
                         char16_t* out) {
  std::int64_t length = 0;
  out[length++] = u'\'';
  // The bound is one unit short of the room so that the closing quote still fits after the longest
  // text.
  append_level_text_escaped(variable, level, transcoder, out, &length, kLevelUnits - 1, nullptr,
                            '\'');
  out[length++] = u'\'';
  return static_cast<std::int32_t>(length);
}

// The words of the outline and the node rules, upper case.
constexpr std::u16string_view kOwnWords[] = {
    u"IF", u"THEN", u"ELSE", u"MISSING", u"NOT", u"AND", u"OR", u"IS", u"ONE",
    u"OF", u"IN", u"[MASKED]", u"=", u"<", u"<=", u">="};

// A blank or control unit at either end of a text would be lost to a reader, so it calls for
// quotes.
bool edge_unit(char16_t c) { return c <= u' ' || c == 0x7f; }

// A unit of a quoted readable form: a quote doubled, a backslash doubled,
// a control unit as its escape, else the unit itself.
std::u16string_view quoted_unit(char16_t c, char16_t (&piece)[6]) {
  if (c == u'\'') return u"''";
  if (c == u'\\') return u"\\\\";
  return shown_unit(c, piece);
}

// Only `part` is folded to upper case, and only a to z, so `word` must be given in upper case:
// "if" matches "IF".
bool same_word(std::u16string_view part, std::u16string_view word) {
  if (part.size() != word.size()) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char16_t c = part[i] >= u'a' && part[i] <= u'z' ? static_cast<char16_t>(part[i] - 32) : part[i];
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

// Whether a text can stand without quotes. "dark red" can; "not red" cannot, because one of its
// words is in kOwnWords, and neither can "a,b", because of the comma. An empty text is not plain
// either.
bool is_plain_word(std::u16string_view text) {
  if (text.empty() || edge_unit(text.front()) || edge_unit(text.back())) return false;
  for (const char16_t c : text) {
    if (c == u',' || c == u'\'' || c == u'"' || c == u'(' || c == u')' || control_unit(c)) return false;
  }
  for (std::size_t at = 0; at < text.size();) {
    // The last word has no blank after it, so find gives npos and the minimum turns that into the
    // size. Two blanks in a row give an empty part, which matches no word.
    const std::size_t end = std::min(text.find(u' ', at), text.size());
    // at <= end <= size: a view of the word, without substr's throwing check.
    const std::u16string_view part(text.data() + at, end - at);
    for (const std::u16string_view word : kOwnWords) {
      if (same_word(part, word)) return false;
    }
    at = end + 1;
  }
  return true;
}

GxStatus append_readable(std::u16string_view text, char16_t* buffer, std::int64_t* position,
                         std::int64_t capacity, std::uint8_t* truncated) {
  auto append = [&](std::u16string_view piece) {
    return append_text(piece.data(), static_cast<std::int64_t>(piece.size()), buffer, position, capacity,
                       truncated);
  };
  if (is_plain_word(text)) return append(text);
  // An empty text comes out as two quotes, and a quote inside is doubled: it's becomes 'it''s'.
  // The first failing append ends the loop and leaves out the closing quote.
  GxStatus status = append(u"'");
  char16_t piece[6];
  for (std::size_t i = 0; status == GX_OK && i < text.size(); ++i) status = append(quoted_unit(text[i], piece));
  return status == GX_OK ? append(u"'") : status;
}

GxStatus append_readable_level(const VariableNode* variable, std::int32_t level,
                               Transcoder* transcoder, char16_t* buffer,
                               std::int64_t* position, std::int64_t capacity,
                               std::uint8_t* truncated) {
  char16_t form[kLevelUnits];
  // The quoting rule needs the whole text before its first unit is written, so the level is made
  // in a local buffer first.
  const std::int32_t length = plain_form(variable, level, transcoder, form);
  return append_readable({form, static_cast<std::size_t>(length)}, buffer, position, capacity, truncated);
}

LevelTexts::~LevelTexts() { release(); }

// Also called by make when it gives up halfway, so some of these pointers may still be null.
// Clearing pool_ makes a second call, such as the destructor's, do nothing.
void LevelTexts::release() {
  if (pool_ != nullptr) {
    pool_release(pool_, text_);
    pool_release(pool_, entries_);
    pool_release(pool_, name_units_);
    pool_release(pool_, name_at_);
    pool_release(pool_, counts_);
    pool_release(pool_, first_);
  }
  pool_ = nullptr;
  slots_ = 0;
  first_ = nullptr;
  counts_ = nullptr;
  name_at_ = nullptr;
  name_units_ = nullptr;
  entries_ = nullptr;
  text_ = nullptr;
}

GxStatus LevelTexts::make(MemoryPool* pool, std::span<VariableNode* const> inputs,
                          const VariableNode* target, Transcoder* transcoder) {
  release();
  if (pool == nullptr) return GX_OK;  // no table: the writers make each text
  pool_ = pool;
  // The extra slot is the target's and comes last: with 3 inputs the slots are 0 to 3 and the
  // target is slot 3.
  const auto slots = static_cast<std::int32_t>(inputs.size()) + 1;
  auto variable = [&](std::int32_t slot) -> const VariableNode* {
    return slot < slots - 1 ? inputs[static_cast<std::size_t>(slot)] : target;
  };
  first_ = pool_array<std::int64_t>(pool, slots, 0);
  counts_ = pool_array<std::int32_t>(pool, slots, 0);
  name_at_ = pool_array<std::int64_t>(pool, slots, 0);
  name_units_ = pool_array<std::int64_t>(pool, slots, 0);
  if (first_ == nullptr || counts_ == nullptr || name_at_ == nullptr || name_units_ == nullptr) {
    release();
    return GX_OUT_OF_MEMORY;
  }
  std::int64_t levels = 0;
  std::int64_t name_units = 0;
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    const LevelRecord* record = listed_levels(variable(slot));
    // The levels of all variables share one array, and first_ is where a variable's own begin.
    // Counts of 3, none and 2 give first_ 0, -1 and 3.
    first_[slot] = record != nullptr ? levels : -1;
    counts_[slot] = record != nullptr ? record->level_count : 0;
    name_at_[slot] = -1;
    levels += counts_[slot];
    name_units += static_cast<std::int64_t>(variable_label_or_name(variable(slot)).size()) + 2;
  }
  slots_ = slots;
  if (levels > 0) {
    entries_ = pool_array<Entry>(pool, levels, 0);
    if (entries_ == nullptr) {
      release();
      return GX_OUT_OF_MEMORY;
    }
  }
  // One block for every text, made in one pass and moved to a larger one
  // when a text might not fit: per variable its quoted forms with a comma
  // after each, then its plain forms, then the readable forms that are
  // neither; last the readable names.
  std::int64_t capacity = std::max<std::int64_t>(levels * 24 + name_units, 2 * kLevelUnits + kReadableLevelUnits + 1);
  // The size is a guess of 24 units per level plus the names, but at least the most that one level
  // is given room for, so the first call of room needs no move.
  text_ = pool_array<char16_t>(pool, capacity, 0);
  std::int64_t units = 0;
  // A move changes text_, so entries keep offsets instead of pointers, and text_ + units is worked
  // out anew after each call. When the larger block cannot be had the old one stays in text_, and
  // release returns it.
  auto room = [&](std::int64_t needed) {
    if (units + needed <= capacity) return true;
    const std::int64_t larger = std::max(2 * capacity, units + needed);
    char16_t* moved = pool_array<char16_t>(pool, larger, 0);
    if (moved == nullptr) return false;
    std::copy(text_, text_ + units, moved);
    pool_release(pool, text_);
    text_ = moved;
    capacity = larger;
    return true;
  };
  if (text_ == nullptr) {
    release();
    return GX_OUT_OF_MEMORY;
  }
  constexpr std::int64_t kLevelRoom = 2 * kLevelUnits + kReadableLevelUnits + 1;
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    // A variable without levels has first_ -1, which is raised to 0 here; its count of 0 keeps the
    // loops below from using the row.
    Entry* row = entries_ + std::max<std::int64_t>(first_[slot], 0);
    const VariableNode* v = variable(slot);
    for (std::int32_t level = 0; level < counts_[slot]; ++level) {
      if (!room(kLevelRoom)) {
        release();
        return GX_OUT_OF_MEMORY;
      }
      Entry& e = row[level];
      e.quoted_at = units;
      e.quoted = quoted_form(v, level, transcoder, text_ + units);
      units += e.quoted;
      // The comma is not counted in e.quoted, yet it makes the quoted forms of a variable one
      // ready list. For red and blue from offset 0, 'red' takes 0 to 4, its comma 5, 'blue' 6 to
      // 11 and its comma 12, so the plain forms start at 13.
      text_[units++] = u',';
    }
    for (std::int32_t level = 0; level < counts_[slot]; ++level) {
      if (!room(kLevelRoom)) {
        release();
        return GX_OUT_OF_MEMORY;
      }
      Entry& e = row[level];
      e.plain_at = units;
      e.plain = plain_form(v, level, transcoder, text_ + units);
      units += e.plain;
    }
    for (std::int32_t level = 0; level < counts_[slot]; ++level) {
      if (!room(kReadableLevelUnits)) {
        release();
        return GX_OUT_OF_MEMORY;
      }
      Entry& e = row[level];
      const std::u16string_view plain(text_ + e.plain_at, static_cast<std::size_t>(e.plain));
      const std::u16string_view quoted(text_ + e.quoted_at, static_cast<std::size_t>(e.quoted));
      std::int64_t length = 0;
      // Made at the end of the block as a trial: red equals its plain form and a,b its quoted one,
      // so the entry points there, units stays put and the next text overwrites the trial. Both
      // views are taken after room, which may have moved the block.
      append_readable(plain, text_ + units, &length, kReadableLevelUnits, nullptr);
      const std::u16string_view made(text_ + units, static_cast<std::size_t>(length));
      // Mostly the plain or the quoted form itself.
      e.readable_at = made == plain ? e.plain_at : made == quoted ? e.quoted_at : units;
      e.readable = static_cast<std::int32_t>(length);
      if (e.readable_at == units) units += length;
    }
  }
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    const VariableNode* v = variable(slot);
    if (v == nullptr) continue;
    const std::u16string_view name = variable_label_or_name(v);
    // Room for the worst case, each unit written as an escape of 6 units, plus the two quotes: a
    // name of 4 units is given 26.
    const std::int64_t most = 6 * static_cast<std::int64_t>(name.size()) + 2;
    if (!room(most)) {
      release();
      return GX_OUT_OF_MEMORY;
    }
    std::int64_t length = 0;
    append_readable(name, text_ + units, &length, most, nullptr);
    // A null variable never gets here and keeps the -1 set in the first loop.
    name_at_[slot] = units;
    name_units_[slot] = length;
    units += length;
  }
  return GX_OK;
}

}  // namespace gx
