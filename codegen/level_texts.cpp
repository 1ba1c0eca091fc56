#include "codegen/level_texts.h"

#include <algorithm>

#include "codegen/variable_text.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/text_buffer.h"

namespace gx {
namespace {

// Room for either form of one level: the escaped text never passes half
// the level's byte bound, and the quotes come on top.
constexpr std::int64_t kLevelUnits = kLevelTextBytes + 8;

const LevelRecord* listed_levels(const VariableNode* variable) {
  const LevelRecord* record = class_level_record(variable);
  return record != nullptr && record->level_values != nullptr && record->level_count > 0 ? record
                                                                                          : nullptr;
}

// The two forms of one level, written at `plain_out` and `quoted_out` when
// they are not null; their lengths either way.
void level_forms(const VariableNode* variable, std::int32_t level, Transcoder* transcoder,
                 char16_t* plain_out, char16_t* quoted_out, std::int32_t* plain,
                 std::int32_t* quoted) {
  char16_t scratch[kLevelUnits];
  char16_t* at = plain_out != nullptr ? plain_out : scratch;
  std::int64_t length = 0;
  append_level_text(variable, level, transcoder, at, &length, kLevelUnits, nullptr);
  *plain = static_cast<std::int32_t>(length);
  at = quoted_out != nullptr ? quoted_out : scratch;
  length = 0;
  at[length++] = u'\'';
  append_level_text_escaped(variable, level, transcoder, at, &length, kLevelUnits - 1, nullptr,
                            '\'');
  at[length++] = u'\'';
  *quoted = static_cast<std::int32_t>(length);
}

}  // namespace

LevelTexts::~LevelTexts() { release(); }

void LevelTexts::release() {
  if (pool_ != nullptr) {
    pool_release(pool_, text_);
    pool_release(pool_, entries_);
    pool_release(pool_, counts_);
    pool_release(pool_, first_);
  }
  pool_ = nullptr;
  slots_ = 0;
  first_ = nullptr;
  counts_ = nullptr;
  entries_ = nullptr;
  text_ = nullptr;
}

GxStatus LevelTexts::make(MemoryPool* pool, std::span<VariableNode* const> inputs,
                          const VariableNode* target, Transcoder* transcoder) {
  release();
  if (pool == nullptr) return GX_OK;  // no table: the writers make each text
  pool_ = pool;
  const auto slots = static_cast<std::int32_t>(inputs.size()) + 1;
  auto variable = [&](std::int32_t slot) -> const VariableNode* {
    return slot < slots - 1 ? inputs[static_cast<std::size_t>(slot)] : target;
  };
  first_ = pool_array<std::int64_t>(pool, slots, 0);
  counts_ = pool_array<std::int32_t>(pool, slots, 0);
  if (first_ == nullptr || counts_ == nullptr) {
    release();
    return GX_OUT_OF_MEMORY;
  }
  std::int64_t levels = 0;
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    const LevelRecord* record = listed_levels(variable(slot));
    first_[slot] = record != nullptr ? levels : -1;
    counts_[slot] = record != nullptr ? record->level_count : 0;
    levels += counts_[slot];
  }
  slots_ = slots;
  if (levels == 0) return GX_OK;
  entries_ = pool_array<Entry>(pool, levels, 0);
  if (entries_ == nullptr) {
    release();
    return GX_OUT_OF_MEMORY;
  }
  // The lengths first, then one block for every text: per variable its
  // quoted forms with a comma after each but the last, then its plain forms.
  std::int64_t units = 0;
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    Entry* row = entries_ + std::max<std::int64_t>(first_[slot], 0);
    for (std::int32_t level = 0; level < counts_[slot]; ++level) {
      Entry& e = row[level];
      level_forms(variable(slot), level, transcoder, nullptr, nullptr, &e.plain, &e.quoted);
      e.quoted_at = units;
      units += e.quoted + 1;
    }
    for (std::int32_t level = 0; level < counts_[slot]; ++level) {
      row[level].plain_at = units;
      units += row[level].plain;
    }
  }
  text_ = pool_array<char16_t>(pool, std::max<std::int64_t>(units, 1), 0);
  if (text_ == nullptr) {
    release();
    return GX_OUT_OF_MEMORY;
  }
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    Entry* row = entries_ + std::max<std::int64_t>(first_[slot], 0);
    for (std::int32_t level = 0; level < counts_[slot]; ++level) {
      Entry& e = row[level];
      level_forms(variable(slot), level, transcoder, text_ + e.plain_at, text_ + e.quoted_at,
                  &e.plain, &e.quoted);
      text_[e.quoted_at + e.quoted] = u',';
    }
  }
  return GX_OK;
}

}  // namespace gx
