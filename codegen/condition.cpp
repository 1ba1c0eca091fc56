#include "codegen/condition.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "codegen/copy_units.h"
#include "codegen/number_texts.h"
#include "codegen/split_values.h"
#include "codegen/status_ids.h"
#include "codegen/variable_text.h"
#include "frame/util/journal.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"

namespace gx {
namespace {

using namespace std::string_view_literals;

// Room for any one formatted piece: a number or catalogue text (at most 512
// units), a level text with its doubled quotes between two quotes, or a
// level's readable form.
constexpr std::int64_t kScratchUnits = std::max<std::int64_t>(2 * kLevelTextBytes + 8, kReadableLevelUnits);
constexpr std::int64_t kMaxPiece = std::numeric_limits<std::int32_t>::max();

// How a level list shows a level: quoted (code), escaped (tables), in its
// readable form (rules).
enum class LevelForm { Quoted, Escaped, Readable };

// One rule of a split node: the split itself or one of its surrogate rules.
struct Rule {
  bool is_split;
  std::int32_t input;
  std::int32_t kind;
  std::int32_t count;            // cut points, boundaries or level-map bytes
  const void* values;
  const std::uint8_t* slot_map;  // interval surrogates: child of each slot; null: the slot
};

Rule split_rule(const TreeNode* node) {
  return {true, node->split_input, node->split_kind, split_value_count(node), node->split_values,
          nullptr};
}

Rule surrogate_rule(const SurrogateRule& s) {
  return {false, s.input, s.kind, s.values == nullptr ? 0 : std::max(s.value_count, 0), s.values,
          s.kind == SPLIT_NOMINAL ? nullptr : s.child_map};
}

std::span<const std::uint8_t> level_map(const Rule& rule) {
  return {static_cast<const std::uint8_t*>(rule.values), static_cast<std::size_t>(rule.count)};
}

// The first level at or after `from` whose map byte is the child; the map's
// size when there is none. (memchr: maps run to hundreds of levels, and
// every condition reads its map twice.)
std::size_t next_level(std::span<const std::uint8_t> map, std::size_t from, std::uint8_t child) {
  if (from >= map.size()) return map.size();
  if (map[from] == child) return from;  // dense maps: the next level is often the child's
  const void* at = std::memchr(map.data() + from, child, map.size() - from);
  return at == nullptr ? map.size()
                       : static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - map.data());
}

// The end of the run of levels of the child that starts at `from`: the
// first level after it whose map byte is another, or the map's size. Eight
// bytes at a time: nominal splits send long runs of neighbouring levels to
// one child.
std::size_t run_end(std::span<const std::uint8_t> map, std::size_t from, std::uint8_t child) {
  const std::uint64_t pattern = 0x0101010101010101ull * child;
  for (; from + 8 <= map.size(); from += 8) {
    std::uint64_t word;
    std::memcpy(&word, map.data() + from, sizeof word);
    if (const std::uint64_t differ = word ^ pattern; differ != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                   : std::countl_zero(differ);
      return from + static_cast<std::size_t>(bit / 8);
    }
  }
  while (from < map.size() && map[from] == child) ++from;
  return from;
}

// The child of value slot s (0..count) of an interval rule. A rule without
// cut points sends every value to child 0, whatever its slot map says, as
// routing does.
std::int32_t slot_child(const Rule& rule, std::int32_t s) {
  return rule.slot_map != nullptr && rule.count > 0 ? rule.slot_map[s] : s;
}

// Whether a value slot or a level of the rule leads to the child. The split
// has value slots only when it has cut points (a split without values sends
// its values to its one other child); its slot c is child c.
bool leads_to(const Rule& rule, std::uint8_t child) {
  if (rule.kind == SPLIT_NOMINAL) {
    const auto map = level_map(rule);
    return next_level(map, 0, child) < map.size();
  }
  if (rule.is_split) {
    return rule.count > 0 && child <= rule.count;
  }
  for (std::int32_t s = 0; s <= rule.count; ++s) {
    if (slot_child(rule, s) == child) return true;
  }
  return false;
}

// The text of one condition, assembled in the line buffer and handed to the
// writer piece by piece. The first failure sticks: every later step does
// nothing, so no writer call follows a stop.
class EdgeText {
 public:
  EdgeText(const ConditionRequest& request, char16_t* buffer, std::int64_t position,
           std::int64_t capacity, std::uint8_t* truncated, bool own_buffer)
      : r_(request),
        buf_(buffer),
        pos_(position),
        cap_(capacity),
        flag_(truncated),
        own_buffer_(own_buffer) {}

  std::int64_t position() const { return pos_; }

  GxStatus write(const TreeNode* node, std::uint8_t child) {
    start();
    write_rule(node, split_rule(node), child);
    if (r_.style == CONDITION_CODE && node->surrogates != nullptr) {
      for (std::int32_t s = 0; s < node->surrogate_count; ++s) {
        write_surrogate(node, s, child);
      }
    }
    finish();
    return status_;
  }

 private:
  // ---- the rules ----

  void write_rule(const TreeNode* node, const Rule& rule, std::uint8_t child) {
    const bool code = r_.style == CONDITION_CODE;
    const bool table = r_.style == CONDITION_TABLE;
    const bool values = rule.count > 0;
    const bool to_missing = rule.is_split && child == node->missing_child;
    const bool has_values = leads_to(rule, child);
    // In the rules the condition of a child that takes missing values and
    // values is one bracketed term, so that the AND before it has one
    // reading.
    const bool bracketed = to_missing && has_values && r_.style == CONDITION_RULES;
    if (to_missing && !table) {
      // The child takes missing values; "alone" when it takes nothing else.
      text(bracketed ? u"(MISSING("sv : u"MISSING("sv);
      variable(test_text(rule.input));
      text(has_values ? u") OR "sv : u") "sv);
      if (!has_values) {
        close_rule();
        return;
      }
    }
    if (code) {
      text(u"NOT MISSING("sv);
      variable(name_text(rule.input));
      text(values ? u") AND "sv : u") "sv);
    }
    if (rule.is_split && !values && !to_missing) {
      if (r_.style == CONDITION_RULES) {
        text(u"NOT MISSING("sv);
        variable(test_text(rule.input));
        text(u")"sv);
      } else if (table) {
        catalogue(r_.table_id == TABLE_PATHS ? MSG_NOT_MISSING_PATHS : MSG_NOT_MISSING);
      }
    }
    if (values) {
      if (!table) text(u"("sv);
      if (rule.kind == SPLIT_NOMINAL) {
        nominal_body(rule, child);
      } else {
        interval_body(rule, child);
      }
      if (!table) text(rule.is_split ? u")"sv : u"))"sv);
      if (bracketed) text(u")"sv);
    } else if (!rule.is_split) {
      text(u")"sv);  // closes the surrogate's "OR ( "
    }
    if (table && to_missing) {
      if (!has_values) {
        catalogue(r_.table_id == TABLE_NODES_LONG ? MSG_ONLY_MISSING_LONG : MSG_ONLY_MISSING);
      } else if (r_.missing_suffix == nullptr || *r_.missing_suffix != 0) {
        text(u" "sv);
        catalogue(r_.table_id == TABLE_NODES_LONG ? MSG_ALSO_MISSING_LONG : MSG_ALSO_MISSING);
      }
    }
    close_rule();
  }

  // A surrogate rule that can send rows to the child holds when the split's
  // input and those of every earlier surrogate are missing.
  void write_surrogate(const TreeNode* node, std::int32_t index, std::uint8_t child) {
    const Rule rule = surrogate_rule(node->surrogates[index]);
    if (status_ != GX_OK || !leads_to(rule, child)) return;
    text(u"OR ( "sv);
    for (std::int32_t earlier = index - 1; earlier >= -1; --earlier) {
      const std::int32_t input =
          earlier < 0 ? node->split_input : node->surrogates[earlier].input;
      missing_word();
      text(u"("sv);
      variable(test_text(input));
      text(u") AND "sv);
    }
    write_rule(node, rule, child);
  }

  // The value slots of the child: the split's own slot, or every slot of a
  // surrogate that leads to it.
  void interval_body(const Rule& rule, std::uint8_t child) {
    const std::int32_t k = rule.count;
    std::int32_t written = 0;
    for (std::int32_t s = 0; s <= k; ++s) {
      if (rule.is_split ? s != child : slot_child(rule, s) != child) continue;
      if (r_.style == CONDITION_CODE) text(written > 0 ? u" OR ("sv : u"("sv);
      if (s > 0) {
        comparison(rule.input, u">= "sv);
        number(cut_point(rule.kind, rule.values, s - 1));
        if (s < k) text(u" AND "sv);
      }
      if (s < k) {
        comparison(rule.input, u"< "sv);
        number(cut_point(rule.kind, rule.values, s));
      }
      if (r_.style == CONDITION_CODE) text(u")"sv);
      ++written;
    }
  }

  // The levels of the input whose map byte names the child, in level order.
  // Only levels below the map's length are read; 254 and 255 name no child.
  void nominal_body(const Rule& rule, std::uint8_t child) {
    const VariableNode* variable = input(rule.input);
    const LevelRecord* record = class_level_record(variable);
    if (record == nullptr) {
      fail(ST_NO_LEVEL_TEXTS);
      return;
    }
    const auto map = level_map(rule).first(
        static_cast<std::size_t>(std::clamp(record->level_count, 0, rule.count)));
    const std::size_t first_level = next_level(map, 0, child);
    // Whether the child takes one level at most.
    const bool single = next_level(map, first_level + 1, child) >= map.size();
    switch (r_.style) {
      case CONDITION_RULES:
        if (r_.write_variable != 0) {
          comparison_text(rule.input);
          text(u" "sv);
        }
        text(single ? u"IS "sv : u"IS ONE OF "sv);
        break;
      case CONDITION_TABLE:
        if (r_.table_id == TABLE_PATHS && first_level < map.size()) text(u"= "sv);
        break;
      default:
        comparison_text(rule.input);
        text(u" IN ("sv);
        break;
    }
    const bool code = r_.style == CONDITION_CODE;
    const bool rules = r_.style == CONDITION_RULES;
    const LevelForm form = code ? LevelForm::Quoted : rules ? LevelForm::Readable : LevelForm::Escaped;
    const std::u16string_view separator = rules ? u", "sv : u","sv;
    // A level from the call's table that fits, with no new line before it,
    // is copied straight; any other goes the way of every piece.
    const LevelTexts::Row row =
        r_.level_texts != nullptr ? r_.level_texts->row(rule.input) : LevelTexts::Row{};
    const auto gap_units = static_cast<std::int64_t>(separator.size());
    std::int64_t pos = pos_;
    std::int64_t room = straight_room(code);
    bool first = true;
    for (std::size_t level = first_level; level < map.size();) {
      // The run of neighbouring levels of the child from here.
      const std::size_t last = run_end(map, level, child) - 1;
      const std::int64_t gap = first ? 0 : gap_units;
      // The code style's list of a run is one slice of the call's table:
      // copied whole when every level of it would have been copied straight
      // (the last one starts within the room and the run ends in the
      // buffer).
      const std::u16string_view run =
          code ? row.quoted_run(static_cast<std::int32_t>(level), static_cast<std::int32_t>(last))
               : std::u16string_view{};
      const std::int64_t last_start =
          pos + gap + static_cast<std::int64_t>(run.size()) -
          static_cast<std::int64_t>(row.quoted(static_cast<std::int32_t>(last)).size());
      if (run.data() != nullptr && pos + gap + static_cast<std::int64_t>(run.size()) <= cap_ &&
          last_start <= room) {
        char16_t* out = buf_ + pos;
        if (gap > 0) *out++ = u',';
        copy_units(out, run.data(), run.size());
        pos += gap + static_cast<std::int64_t>(run.size());
        first = false;
        level = next_level(map, last + 1, child);
        continue;
      }
      for (; level <= last; ++level, first = false) {
        const auto at = static_cast<std::int32_t>(level);
        const std::u16string_view made = code  ? row.quoted(at)
                                         : rules ? row.readable(at)
                                                 : row.escaped(at);
        const std::int64_t level_gap = first ? 0 : gap_units;
        const std::int64_t end = pos + level_gap + static_cast<std::int64_t>(made.size());
        if (made.data() != nullptr && end <= cap_ && pos + level_gap <= room) {
          char16_t* out = buf_ + pos;
          if (level_gap > 0) out = copy_units(out, separator.data(), separator.size());
          copy_units(out, made.data(), made.size());
          pos = end;
        } else {
          pos_ = pos;
          if (!first) text(separator);
          if (code) level_break();
          level_text(rule.input, variable, at, form);
          pos = pos_;
          room = straight_room(code);
        }
      }
      level = next_level(map, last + 1, child);
    }
    pos_ = pos;
    if (code) text(u") "sv);
  }

  // The last position at which a level may start without a new line
  // before it (and without a hand-over); below 0 once the text has failed.
  std::int64_t straight_room(bool code) const {
    if (status_ != GX_OK) return -1;
    if (!code || r_.writer == nullptr) return cap_;
    return cap_ - running_ - kLevelListRoom;
  }

  // ---- variable texts ----

  const VariableNode* input(std::int32_t index) const {
    return index >= 0 && static_cast<std::size_t>(index) < r_.inputs.size() ? r_.inputs[index]
                                                                             : nullptr;
  }
  std::u16string_view name_text(std::int32_t index) const {
    if (r_.style == CONDITION_CODE && index >= 0 &&
        static_cast<std::size_t>(index) < r_.code_names.size() &&
        r_.code_names[static_cast<std::size_t>(index)].data() != nullptr) {
      return r_.code_names[static_cast<std::size_t>(index)];
    }
    return variable_name(input(index));
  }
  // Inside MISSING( ): the label before the name in rules, in its readable
  // form; the name in code.
  std::u16string_view test_text(std::int32_t index) {
    return r_.style == CONDITION_RULES ? readable_name(index) : name_text(index);
  }
  // The label or name of the input as the rules show it: a plain word as
  // it is, else quoted as the levels are. From the call's table when it has
  // it, else made in the scratch buffer (which the caller hands on before
  // any other piece uses it).
  std::u16string_view readable_name(std::int32_t index) {
    const std::u16string_view text = variable_label_or_name(input(index));
    if (text.data() == nullptr || is_plain_word(text)) return text;
    if (r_.level_texts != nullptr) {
      const std::u16string_view made = r_.level_texts->name(index);
      if (made.data() != nullptr) return made;
    }
    std::int64_t length = 0;
    if (append_readable(text, scratch_, &length, kScratchUnits, nullptr) != GX_OK) {
      set_truncated();
      fail(TEXT_BUFFER_FULL);
      return {};
    }
    return {scratch_, static_cast<std::size_t>(length)};
  }
  void comparison_text(std::int32_t index) {
    if (index >= 0 && static_cast<std::size_t>(index) < r_.substitutes.size() &&
        r_.substitutes[index].data() != nullptr) {
      variable(r_.substitutes[index]);
    } else {
      variable(test_text(index));
    }
  }
  // The variable (where the style writes one), a blank and the operator.
  void comparison(std::int32_t index, std::u16string_view op) {
    const bool with_variable = r_.style == CONDITION_CODE ||
                               (r_.style == CONDITION_RULES && r_.write_variable != 0);
    if (with_variable) {
      comparison_text(index);
      text(u" "sv);
    }
    text(op);
  }

  // ---- formatted pieces ----

  // The node tables 0 and 11 write a cut with number_width decimals (a
  // negative count: its size, when the cut has a fraction). Table 7 takes
  // number_width as the width of the number text; a width below 1 shows no
  // number at all (every cut of 10 or more would read "*"), and the node
  // tables' own default is a count of decimals (-6), so table 7 reads such
  // a value as its twins do.
  bool fixed_point() const {
    if (r_.style != CONDITION_TABLE) return false;
    return r_.table_id == TABLE_NODES || r_.table_id == TABLE_NODES_LONG ||
           (r_.table_id == TABLE_NODES_ALT && r_.number_width < 1);
  }

  void number(double value) {
    if (status_ != GX_OK) return;
    std::int64_t length = 0;
    if (fixed_point()) {
      const GxStatus s = append_formatted_number(value, 0, 0, 0, r_.number_width, u'f',
                                                 r_.locale, scratch_, &length, kScratchUnits,
                                                 nullptr);
      if (s != GX_OK && s != TEXT_BUFFER_FULL) {
        fail(s);
        return;
      }
    } else if (r_.style == CONDITION_CODE && is_missing(value)) {
      // A missing cut has no text a program could compare against.
      fail(ST_CODE_CUT_MISSING);
      return;
    } else if (r_.style == CONDITION_CODE || (r_.style == CONDITION_RULES && !is_missing(value))) {
      // A program, and the reader of the rules, compare against the cut
      // itself: it is written in full.
      format_number_text(value, kExactNumberWidth, scratch_, kScratchUnits, &length);
      length = std::clamp<std::int64_t>(length, 0, kScratchUnits);
    } else {
      append_number_text(value, scratch_, &length, kScratchUnits, nullptr, r_.number_width);
    }
    text({scratch_, static_cast<std::size_t>(length)});
  }

  void catalogue(GxStatus id) {
    if (status_ != GX_OK) return;
    std::int64_t length = 0;
    const GxStatus s =
        r_.locale != nullptr
            ? jnl_format_message(r_.locale, id, scratch_, kPieceUnits, &length)
            : format_catalog_message(nullptr, id, scratch_, kPieceUnits, &length);
    if (s != GX_OK && s != GX_TEXT_CUT) {
      set_truncated();
      fail(s);
      return;
    }
    text({scratch_, static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, kPieceUnits))});
  }

  // A level's text: with its quotes doubled and between quotes in the code
  // style (the quoted level is one token), with its quotes doubled in the
  // table styles, in its readable form in the rules.
  void level_text(std::int32_t input, const VariableNode* variable, std::int32_t level,
                  LevelForm form) {
    if (status_ != GX_OK) return;
    if (r_.level_texts != nullptr) {
      const std::u16string_view made = form == LevelForm::Quoted   ? r_.level_texts->quoted(input, level)
                                       : form == LevelForm::Readable ? r_.level_texts->readable(input, level)
                                                                     : r_.level_texts->escaped(input, level);
      if (made.data() != nullptr) {
        text(made);
        return;
      }
    }
    std::int64_t length = 0;
    GxStatus s = GX_OK;
    if (form == LevelForm::Readable) {
      s = append_readable_level(variable, level, r_.transcoder, scratch_, &length, kScratchUnits,
                                nullptr);
    } else {
      const bool quoted = form == LevelForm::Quoted;
      if (quoted) scratch_[length++] = u'\'';
      s = append_level_text_escaped(variable, level, r_.transcoder, scratch_, &length,
                                    kScratchUnits - 1, nullptr, '\'');
      if (quoted) scratch_[length++] = u'\'';
    }
    if (s != GX_OK && s != TEXT_BUFFER_FULL) {
      fail(s);
      return;
    }
    text({scratch_, static_cast<std::size_t>(length)});
  }

  // ---- the line and its hand-overs ----

  void start() {
    if (r_.writer != nullptr) {
      hand_buffer(WRITE_CONDITION_START);
    }
  }

  // Appends a piece. Without a writer a piece that does not fit is cut at
  // the capacity (TEXT_BUFFER_FULL). With one, the full buffer goes out and
  // the piece goes on after the prefix: cut at the capacity in the rules and
  // table styles, whole in the code style.
  // The common case, a piece that fits, stays inline.
  void text(std::u16string_view piece) {
    if (status_ == GX_OK && static_cast<std::int64_t>(piece.size()) <= cap_ - pos_) {
      copy(piece);
      return;
    }
    if (status_ != GX_OK || piece.empty()) return;
    overflow(piece);
  }

  [[gnu::noinline]] void overflow(std::u16string_view piece) {
    if (r_.writer == nullptr) {
      copy({piece.data(), static_cast<std::size_t>(cap_ - pos_)});
      set_truncated();
      fail(TEXT_BUFFER_FULL);
      return;
    }
    if (r_.style == CONDITION_CODE) {
      whole(piece);
      return;
    }
    while (status_ == GX_OK) {
      const auto n = std::min(piece.size(), static_cast<std::size_t>(cap_ - pos_));
      copy({piece.data(), n});
      piece.remove_prefix(n);
      if (piece.empty()) return;
      if (flag_ != nullptr) *flag_ = 0;
      hand_buffer(WRITE_TEXT);
      prefix();
      if (status_ == GX_OK && pos_ >= cap_) {
        set_truncated();  // the prefix leaves no room to go on
        fail(TEXT_BUFFER_FULL);
      }
    }
  }

  // Code style: a piece that does not fit behind the text in the buffer.
  void whole(std::u16string_view piece) {
    if (static_cast<std::int64_t>(piece.size()) <=
        cap_ - static_cast<std::int64_t>(r_.prefix.size())) {
      hand_buffer(WRITE_TEXT);
      prefix();
      if (status_ == GX_OK) copy(piece);
      return;
    }
    // Longer than a line: it ends the line whole, after the text before it.
    if (pos_ > 0) hand_buffer(WRITE_NEAR_NAME);
    hand(piece, WRITE_TEXT);
    prefix();
  }

  // A variable text: with a writer it travels alone, after the text
  // gathered before it.
  void variable(std::u16string_view name) {
    if (status_ != GX_OK) return;
    if (r_.writer == nullptr) {
      text(name);
      return;
    }
    hand_buffer(WRITE_NEAR_NAME);
    // A name that fits the empty buffer goes from where it lies; so does
    // one longer than the line in the code style, which never cuts it.
    if (static_cast<std::int64_t>(name.size()) <= cap_ || r_.style == CONDITION_CODE) {
      hand(name, WRITE_NAME);
      return;
    }
    text(name);
    hand_buffer(WRITE_NAME);
  }

  // The end of a rule: the text since the last piece goes out, and the
  // prefix starts what follows.
  void close_rule() {
    if (status_ == GX_OK && r_.writer != nullptr &&
        running_ > static_cast<std::int64_t>(r_.prefix.size())) {
      hand_buffer(WRITE_NEAR_NAME);
      prefix();
    }
  }

  // Code style: a level list goes on in a new line once fewer than 34 units
  // of the line length remain.
  void level_break() {
    if (status_ != GX_OK || r_.writer == nullptr) return;
    if (cap_ - (running_ + pos_) < kLevelListRoom) {
      hand_buffer(WRITE_NEAR_NAME);
      hand(u""sv, WRITE_CONDITION_START);
      running_ = 0;
    }
  }

  // "MISSING" of a surrogate's opening; on a line already past the line
  // length the line ends right after it.
  void missing_word() {
    if (status_ != GX_OK) return;
    if (r_.writer != nullptr && running_ + pos_ > cap_) {
      hand_buffer(WRITE_NEAR_NAME);
      text(u"MISSING"sv);
      hand_buffer(WRITE_TEXT);
      return;
    }
    text(u"MISSING"sv);
  }

  // The call's own buffer keeps nothing for a caller: what is left in it
  // goes to the writer.
  void finish() {
    if (own_buffer_ && r_.writer != nullptr && pos_ > after_prefix_) {
      hand_buffer(WRITE_NEAR_NAME);
    }
  }

  void prefix() {
    if (status_ != GX_OK || r_.prefix.empty()) return;
    if (static_cast<std::int64_t>(r_.prefix.size()) > cap_ - pos_) {
      set_truncated();
      fail(TEXT_BUFFER_FULL);
      return;
    }
    copy(r_.prefix);
    after_prefix_ = pos_;
  }

  void hand_buffer(std::int32_t mode) {
    hand({buf_, static_cast<std::size_t>(pos_)}, mode);
    if (status_ == GX_OK) {
      pos_ = 0;
      after_prefix_ = 0;
    }
  }

  // One piece to the writer. The running count is the length of the current
  // output line before the buffer's text: a whole line (mode 0) ends it.
  void hand(std::u16string_view piece, std::int32_t mode) {
    if (status_ != GX_OK) return;
    if (static_cast<std::int64_t>(piece.size()) > kMaxPiece) {
      fail(TEXT_BUFFER_FULL);
      return;
    }
    const auto length = static_cast<std::int32_t>(piece.size());
    const std::int32_t result = r_.writer(piece.data(), length, r_.writer_data, mode);
    if (result != 0) {
      fail(static_cast<GxStatus>(result));
      return;
    }
    running_ = mode == WRITE_TEXT ? 0 : running_ + length;
  }

  void copy(std::u16string_view piece) {
    copy_units(buf_ + pos_, piece.data(), piece.size());
    pos_ += static_cast<std::int64_t>(piece.size());
  }
  void set_truncated() {
    if (flag_ != nullptr) *flag_ = 1;
  }
  void fail(GxStatus status) {
    if (status_ == GX_OK) status_ = status;
  }

  const ConditionRequest& r_;
  char16_t* buf_;
  std::int64_t pos_;
  std::int64_t cap_;
  std::uint8_t* flag_;
  bool own_buffer_;
  std::int64_t running_ = 0;
  std::int64_t after_prefix_ = 0;  // where the text after the last hand-over's prefix begins
  GxStatus status_ = GX_OK;
  char16_t scratch_[kScratchUnits];
};

}  // namespace

namespace {

GxStatus write_into(const TreeNode* node, std::uint8_t child, const ConditionRequest& request,
                    char16_t* buffer, std::int64_t capacity, bool own_buffer) {
  std::uint8_t own_flag = 0;
  std::uint8_t* truncated = request.truncated != nullptr ? request.truncated : &own_flag;
  const std::int64_t position = own_buffer || request.position == nullptr ? 0 : *request.position;
  if (position < 0 || position > capacity) {
    *truncated = 1;
    return TEXT_BUFFER_FULL;
  }
  EdgeText edge(request, buffer, position, capacity, truncated, own_buffer);
  const GxStatus status = edge.write(node, child);
  if (!own_buffer && request.position != nullptr) {
    *request.position = edge.position();
  }
  return status;
}

// The call's own line buffer lives only in this frame, so the common call
// with the caller's buffer does not reserve it.
[[gnu::noinline]] GxStatus write_into_own_buffer(const TreeNode* node, std::uint8_t child,
                                                 const ConditionRequest& request,
                                                 std::int64_t capacity) {
  char16_t own[kConditionOwnBuffer];
  return write_into(node, child, request, own, std::min(capacity, kConditionOwnBuffer), true);
}

}  // namespace

GxStatus write_path_condition(const TreeNode* node, std::uint8_t child,
                              const ConditionRequest& request) {
  if (node == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  const std::int64_t capacity = std::clamp<std::int64_t>(request.capacity, 0, kMaxPiece);
  if (request.buffer == nullptr) {
    return write_into_own_buffer(node, child, request, capacity);
  }
  return write_into(node, child, request, request.buffer, capacity, false);
}

}  // namespace gx
