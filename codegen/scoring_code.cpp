/*
 * Turns a grown tree, or one chosen tree per group, into the text of a scoring program and hands
 * it piece by piece to the caller's writer. write_scoring_code builds one ScoringProgram, which
 * owns the buffers and the naming job for the length of the call and runs its steps in a fixed
 * order: set-up, output names, a check of the names and rules it will write, then the sections.
 * The assignment section is written by a tree walk whose callbacks are the emitters at the end;
 * they share one ScoringCodeState, which carries the writer, the line buffer and the current
 * indentation. The callbacks can only return a number to the walk, so a failure's status travels
 * back in that state.
 */
#include "codegen/scoring_code.h"

#include <algorithm>
#include <string_view>

#include "codegen/code_line.h"
#include "codegen/condition.h"
#include "codegen/split_values.h"
#include "codegen/status_ids.h"
#include "codegen/variable_text.h"
#include "data/model.h"
#include "data/output_names.h"
#include "frame/messages.h"
#include "frame/util/journal.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/text_buffer.h"
#include "platform/naming.h"
#include "tree/impurity.h"

namespace gx {
namespace {

using namespace std::string_view_literals;

constexpr std::u16string_view kNameServer = u"vqfelip"sv;
// Both the longest identifier is_identifier accepts and the stride of the name slots: variable v's
// name starts at names_ + v * 32, and input i's temporary name at formatted_ + i * 32.
constexpr std::int32_t kNameUnits = 32;
constexpr std::int32_t kLabelUnits = 256;
constexpr std::int32_t kIndentationUnits = 512;
// Indentation starts at 0 and grows by two a level until it reaches 20, so blocks nested deeper
// than ten levels all stand at the same column. That keeps it far below the 512 blanks the
// indentation buffer holds.
constexpr std::int32_t kDeepestIndentation = 20;
// Capacity of a condition's line when the request asks for normalized values; write_assignments
// passes it on as state.line_capacity. The other lines keep the full CODE_LINE_MAX.
constexpr std::int64_t kNormalizedLine = 128;
// A name literal goes out as one piece of a line, with room to spare.
constexpr std::int64_t kLongestLiteral = CODE_LINE_MAX / 2;

constexpr std::u16string_view kStars =
    u"****************************************************************;"sv;
constexpr std::u16string_view kTitle =
    u"******          GX TREE (GXGROVE) SCORING CODE           ******;"sv;
constexpr std::u16string_view kLabelsBanner =
    u"******              LABELS FOR NEW VARIABLES              ******;"sv;
constexpr std::u16string_view kFormattedBanner =
    u"******      TEMPORARY VARIABLES FOR FORMATTED VALUES      ******;"sv;
constexpr std::u16string_view kAssignBanner =
    u"******             ASSIGN OBSERVATION TO NODE             ******;"sv;
constexpr std::u16string_view kEndTitle =
    u"******       END OF GX TREE (GXGROVE) SCORING CODE       ******;"sv;
// Lengths are pinned at build time, so an edit that adds or drops a blank in a banner does not
// compile. The two titles have 64 units, one less than the other lines.
static_assert(kStars.size() == 65 && kTitle.size() == 64 && kLabelsBanner.size() == 65);
static_assert(kFormattedBanner.size() == 65 && kAssignBanner.size() == 65);
static_assert(kEndTitle.size() == 64);

// ASCII letters and "_" only: an accented letter makes is_identifier fail, so an input with such a
// name is written as a name literal, and an output variable with such a name is refused.
bool letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A name the program can use as it is: a letter or "_", then letters,
// digits and "_", at most 32 units.
bool is_identifier(std::u16string_view name) {
  // The test for an empty name has to stand before name[0] is read. A name of 32 units passes, one
  // of 33 does not.
  if (name.empty() || name.size() > static_cast<std::size_t>(kNameUnits) || !letter(name[0])) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return letter(c) || digit(c); });
}

// A word that joins the terms of a condition (NOT, AND, OR, IN; any case):
// a variable of that name is read as the word where a condition names it.
bool is_condition_word(std::u16string_view name) {
  constexpr std::u16string_view kWords[] = {u"NOT", u"AND", u"OR", u"IN"};
  // Only the name's side is folded to upper case, since kWords is upper case already. The sizes
  // are compared first because std::equal gets just one end and would otherwise read past the
  // shorter word: "and" matches AND, while "ANDY" fails on its length.
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::u16string_view word) {
    return name.size() == word.size() && std::equal(name.begin(), name.end(), word.begin(), [](char16_t a, char16_t b) {
             return (a >= u'a' && a <= u'z' ? static_cast<char16_t>(a - u'a' + u'A') : a) == b;
           });
  });
}

// A name the program writes as it is (else as its name literal).
bool is_plain_name(std::u16string_view name) { return is_identifier(name) && !is_condition_word(name); }

// A format name: an identifier, or "$" and what may follow it in one.
bool is_format_name(std::u16string_view name) {
  // A lone "$" counts as a format name. After the "$" at most 31 units may follow, which holds the
  // whole to 32 like any other name.
  if (!name.empty() && name[0] == u'$') {
    name.remove_prefix(1);
    if (name.empty()) return true;
    if (name.size() >= static_cast<std::size_t>(kNameUnits)) return false;
  }
  return is_identifier(name);
}

// Covers the units below the blank and the delete character. Level texts and input names that hold
// one are refused, while in labels each is replaced by a blank.
bool control_unit(char16_t c) { return c < 0x20 || c == 0x7f; }

// Units of the name literal of a name that is no identifier: the name in
// quotes, every quote inside doubled, and "n" after it ('Wr.Hnd'n).
std::int64_t literal_units(std::u16string_view name) {
  // The 3 stands for the two outer quotes and the closing n. Cat's has five units and one quote,
  // so it takes 3 + 5 + 1 = 9 units: 'Cat''s'n. The count must match write_literal unit for unit,
  // because make_code_names sizes its block from it.
  return 3 + static_cast<std::int64_t>(name.size()) +
         static_cast<std::int64_t>(std::count(name.begin(), name.end(), u'\''));
}

// Writes the name literal of `name` at `out` (room for literal_units);
// the units written.
std::int64_t write_literal(std::u16string_view name, char16_t* out) {
  // Nothing here checks the room at `out`; the caller's count from literal_units is the only
  // bound. A change to what is written needs the same change there.
  std::int64_t at = 0;
  out[at++] = u'\'';
  for (const char16_t c : name) {
    out[at++] = c;
    if (c == u'\'') out[at++] = u'\'';
  }
  out[at++] = u'\'';
  out[at++] = u'n';
  return at;
}

// A null text or a length of zero or less gives an empty view, which is_format_name rejects. An
// input without a default format and without a usable name is therefore refused in check_program.
std::u16string_view format_name(const VariableNode* v) {
  if (v->format == nullptr || v->format_length <= 0) return {};
  return {v->format, static_cast<std::size_t>(v->format_length)};
}

// What the check before the text finds in one tree: the inputs its splits
// and surrogate rules use, and the first rule that cannot be written.
struct TreeScan {
  std::span<VariableNode* const> inputs;
  // One flag per input, owned by the ScoringProgram. The flags add up over all the trees scanned
  // and later decide which inputs need a usable name and a formatted value.
  std::uint8_t* used;
  Transcoder* transcoder;
  // Room for a level text that has to be made during the scan. scan_tree lends the line buffer for
  // it, which is free as long as no section is being written.
  char16_t* scratch;
  std::int64_t scratch_capacity;
  // Per class input where its levels start in `checked`, which marks the
  // levels already read, so that each level text is read once whatever the
  // number of rules that list it.
  const std::int64_t* level_offsets;
  std::uint8_t* checked;
  // Per class input its levels not read yet: once none is left, the
  // input's rules need no look at their maps.
  std::int32_t* unchecked;
  // The level texts made once for the call; null: each is made here.
  const LevelTexts* level_texts;
  GxStatus status = GX_OK;
  std::int32_t input = -1;  // the variable the status is about
};

// Returns true in every case, so scan_rule can record the reason and answer "cannot be written" in
// one statement.
bool refuse_rule(TreeScan& scan, GxStatus status, std::int32_t input) {
  scan.status = status;
  scan.input = input;
  return true;
}

// Whether the rule cannot be written: a missing cut point, or a level it
// lists (its map byte names a child) whose text holds a control character.
bool scan_rule(TreeScan& scan, std::int32_t input, std::int32_t kind, const void* values,
               std::int32_t count) {
  // The input is marked before the early returns below, so a rule without values still counts as a
  // use of its variable.
  if (input >= 0 && static_cast<std::size_t>(input) < scan.inputs.size()) scan.used[input] = 1;
  if (values == nullptr || count <= 0) return false;
  if (kind == SPLIT_INTERVAL) {
    const auto* cuts = static_cast<const double*>(values);
    for (std::int32_t i = 0; i < count; ++i) {
      if (is_missing(cuts[i])) return refuse_rule(scan, ST_CODE_CUT_MISSING, input);
    }
    return false;
  }
  if (kind != SPLIT_NOMINAL || input < 0 || static_cast<std::size_t>(input) >= scan.inputs.size()) {
    return false;
  }
  const VariableNode* variable = scan.inputs[static_cast<std::size_t>(input)];
  const LevelRecord* record = class_level_record(variable);
  if (record == nullptr) return false;  // the condition writer reports it
  const auto* map = static_cast<const std::uint8_t*>(values);
  // The smaller of the two counts bounds the loop, as the map may cover fewer levels than the
  // variable has, or more, and neither may be read past its end.
  const std::int32_t levels = std::min(record->level_count, count);
  const bool tracked =
      scan.checked != nullptr && scan.level_offsets != nullptr && scan.unchecked != nullptr;
  // Every level of this input has been read by earlier rules and none was refused, as a refusal
  // ends the scan. An input with 1000 levels used in 50 splits thus costs at most 1000 text
  // checks.
  if (tracked && scan.unchecked[input] == 0) return false;
  std::uint8_t* checked = tracked ? scan.checked + scan.level_offsets[input] : nullptr;
  for (std::int32_t level = 0; level < levels; ++level) {
    // Bytes from this value upward name no child, so the level is not in the rule. It stays
    // unmarked, and a later rule that does list it will still have its text read.
    if (map[level] >= LEVEL_MAP_MISSING_CHILD) continue;
    if (checked != nullptr) {
      if (checked[level] != 0) continue;
      // Mark and counter change together: the counter falls once per level, however many rules
      // list it, and reaches zero exactly when the whole stretch of `checked` is marked.
      checked[level] = 1;
      --scan.unchecked[input];
    }
    std::u16string_view text =
        scan.level_texts != nullptr ? scan.level_texts->plain(input, level) : std::u16string_view{};
    // The pointer decides, not the length: a ready text may be empty and still counts as found.
    // Only a null pointer makes the text here, in the scratch buffer, where the next level made
    // overwrites it.
    if (text.data() == nullptr) {
      std::int64_t length = 0;
      append_level_text(variable, level, scan.transcoder, scan.scratch, &length,
                        scan.scratch_capacity, nullptr);
      text = {scan.scratch, static_cast<std::size_t>(length)};
    }
    if (std::any_of(text.begin(), text.end(), control_unit)) {
      return refuse_rule(scan, ST_CODE_LEVEL_CONTROL, input);
    }
  }
  return false;
}

std::int32_t scan_split(TreeNode* node, void* data) {
  auto& scan = *static_cast<TreeScan*>(data);
  // The node's own split is tested before its surrogate rules, so the first refused rule is the
  // one reported. The reason stays in scan.status, which scan_tree reads in place of the walk's
  // result.
  if (scan_rule(scan, node->split_input, node->split_kind, node->split_values,
                split_value_count(node))) {
    return 1;
  }
  for (std::int32_t s = 0; node->surrogates != nullptr && s < node->surrogate_count; ++s) {
    const SurrogateRule& rule = node->surrogates[s];
    if (scan_rule(scan, rule.input, rule.kind, rule.values, rule.value_count)) return 1;
  }
  return 0;
}

// Everything one call holds, released on every path.
class ScoringProgram {
 public:
  // Reads trees[0] at once, so the caller must have checked that it is there. The request is kept
  // by reference and has to outlive this object; all blocks come from the first tree's pool, even
  // when other trees are chosen per group.
  explicit ScoringProgram(const CodeRequest& r)
      : r_(r), pool_(r.trees[0]->pool), first_(r.trees[0]) {}
  ~ScoringProgram() {
    // Each block obtained through take() has its entry in this list, and a new member block needs
    // one too, since nothing else gives it back to the pool.
    for (void* block : {static_cast<void*>(indentation_), static_cast<void*>(name_views_),
                        static_cast<void*>(label_lengths_), static_cast<void*>(labels_),
                        static_cast<void*>(names_),
                        static_cast<void*>(level_slots_), static_cast<void*>(base_slots_),
                        static_cast<void*>(level_texts_), static_cast<void*>(used_),
                        static_cast<void*>(level_checked_), static_cast<void*>(level_offsets_),
                        static_cast<void*>(level_unchecked_),
                        static_cast<void*>(formatted_views_), static_cast<void*>(formatted_),
                        static_cast<void*>(code_names_), static_cast<void*>(literals_),
                        static_cast<void*>(group_bases_), static_cast<void*>(group_trees_),
                        static_cast<void*>(line_)}) {
      pool_release(pool_, block);
    }
    // The job was opened by the service, so it is destroyed before the service is released.
    if (job_ != nullptr) job_->ops->destroy(&job_);
    if (service_ != nullptr) service_->header.release(service_);
  }
  // A copy would hold the same raw blocks, job and service, and both destructors would release
  // them.
  ScoringProgram(const ScoringProgram&) = delete;
  ScoringProgram& operator=(const ScoringProgram&) = delete;

  GxStatus run() {
    // Each step runs only when the one before returned GX_OK. The names must exist before the
    // check, which tests them, and the check must end before write_header, so that a refused
    // program has not sent a single piece to the writer.
    GxStatus s = set_up();
    if (s == GX_OK) s = name_variables();
    if (s == GX_OK) s = check_program();
    if (s == GX_OK) s = write_header();
    if (s == GX_OK) s = write_formatted_values();
    if (s == GX_OK) s = write_assignments();
    if (s == GX_OK) s = write_trailer();
    return s;
  }

 private:
  // ---- set-up ----

  template <typename T>
  T* take(std::int64_t count) {
    // A failed request is remembered in failed_, which is never cleared, so a row of takes needs
    // only one test after it. The blocks are asked for zeroed, and used_, level_checked_ and the
    // two slot arrays depend on that start.
    T* block = pool_array<T>(pool_, count, ALLOC_ZERO);
    if (block == nullptr) failed_ = true;
    return block;
  }

  GxStatus set_up() {
    // The result is not tested at this point; name_variables returns ST_NO_NAME_SERVER when it is
    // null.
    service_ = static_cast<NameService*>(kernel()->load_component(
        kNameServer.data(), static_cast<std::int64_t>(kNameServer.size()), nullptr));
    class_target_ = first_->target_kind != TARGET_KIND_INTERVAL;
    line_ = take<char16_t>(CODE_LINE_MAX);
    if (failed_) return GX_OUT_OF_MEMORY;
    // The presence of tree_inputs alone selects group mode: one tree and one output variable per
    // group, in place of one tree with a variable per target level.
    group_mode_ = !r_.tree_inputs.empty();
    if (group_mode_) {
      if (const GxStatus s = set_up_groups(); s != GX_OK) return s;
    } else {
      // A class target gets one variable for each level, an interval target a single one for the
      // mean.
      n_ = class_target_ ? first_->cells : 1;
      target_base_ = {variable_name(r_.target).data(),
                      static_cast<std::int32_t>(variable_name(r_.target).size()), 0};
    }
    if (n_ < 1) return GX_OUT_OF_MEMORY;
    const auto inputs = static_cast<std::int64_t>(r_.inputs.size());
    if (inputs > 0) {
      formatted_ = take<char16_t>(inputs * kNameUnits);
      formatted_views_ = take<std::u16string_view>(inputs);
      code_names_ = take<std::u16string_view>(inputs);
      used_ = take<std::uint8_t>(inputs);
      level_offsets_ = take<std::int64_t>(inputs);
      level_unchecked_ = take<std::int32_t>(inputs);
      if (failed_) return GX_OUT_OF_MEMORY;
      // Gives each input its own stretch of level_checked_. Inputs with 3, 0 and 2 levels get the
      // offsets 0, 3 and 3, and the block has 5 bytes. An input without a level record takes no
      // room and starts with nothing left to read.
      std::int64_t levels = 0;
      for (std::size_t i = 0; i < r_.inputs.size(); ++i) {
        level_offsets_[i] = levels;
        const LevelRecord* record = class_level_record(r_.inputs[i]);
        level_unchecked_[i] = record != nullptr ? std::max(record->level_count, 0) : 0;
        levels += level_unchecked_[i];
      }
      // Without any class level the pointer stays null, which scan_rule takes as "do not track".
      if (levels > 0) level_checked_ = take<std::uint8_t>(levels);
    }
    if (failed_) return GX_OUT_OF_MEMORY;
    if (!group_mode_ && class_target_) {
      if (class_level_record(r_.target) == nullptr) return ST_NO_LEVEL_TEXTS;
      if (const GxStatus s = set_up_level_texts(); s != GX_OK) return s;
    }
    // The root decides for the whole tree. With validation counts the arrays below are twice as
    // long: variables 0 to n_ - 1 belong to the training counts, n_ to 2 * n_ - 1 to the
    // validation counts.
    with_validation_ = !group_mode_ && first_->root->valid_sums != nullptr;
    const std::int64_t variables = with_validation_ ? 2 * n_ : n_;
    base_slots_ = take<const NamingText*>(n_);
    level_slots_ = take<const NamingText*>(n_);
    names_ = take<char16_t>(variables * kNameUnits);
    labels_ = take<char16_t>(variables * kLabelUnits);
    name_views_ = take<std::u16string_view>(variables);
    label_lengths_ = take<std::int32_t>(variables);
    indentation_ = take<char16_t>(kIndentationUnits);
    if (failed_) return GX_OUT_OF_MEMORY;
    // Filled with blanks once; an indentation is then just a view of the first few units, with no
    // copying.
    std::fill_n(indentation_, kIndentationUnits, u' ');
    return GX_OK;
  }

  // Per group its chosen tree and the base record of that tree's input.
  GxStatus set_up_groups() {
    const bool chosen = !r_.chosen_per_group.empty() && r_.group_count > 0;
    // With a choice per group, the shorter of the two counts wins: group_count 5 with 3 entries
    // gives 3 groups. Without one there is a group for each input, and group j takes tree j.
    n_ = chosen ? std::min(r_.group_count, static_cast<std::int32_t>(r_.chosen_per_group.size()))
                : static_cast<std::int32_t>(r_.inputs.size());
    if (n_ < 1) return ST_TREE_INDEX_RANGE;
    group_trees_ = take<TreeHeader*>(n_);
    group_bases_ = take<NamingText>(n_);
    if (failed_) return GX_OUT_OF_MEMORY;
    for (std::int32_t j = 0; j < n_; ++j) {
      const std::int32_t t = chosen ? r_.chosen_per_group[static_cast<std::size_t>(j)] : j;
      // The same index reads the tree and the input that belongs to it, so it must lie inside both
      // lists. The test for a negative value comes first, as the cast would turn it into a huge
      // number.
      if (t < 0 || static_cast<std::size_t>(t) >= r_.trees.size() ||
          static_cast<std::size_t>(t) >= r_.tree_inputs.size()) {
        return ST_TREE_INDEX_RANGE;
      }
      TreeHeader* tree = r_.trees[static_cast<std::size_t>(t)];
      const std::int32_t input = r_.tree_inputs[static_cast<std::size_t>(t)];
      if (tree == nullptr || tree->root == nullptr || input < 0 ||
          static_cast<std::size_t>(input) >= r_.inputs.size()) {
        return ST_TREE_INDEX_RANGE;
      }
      group_trees_[j] = tree;
      const std::u16string_view name = variable_name(r_.inputs[static_cast<std::size_t>(input)]);
      // Points at the input's own name instead of copying it, cut to 32 units.
      group_bases_[j] = {name.data(),
                         static_cast<std::int32_t>(std::min<std::size_t>(name.size(), kNameUnits)),
                         0};
    }
    return GX_OK;
  }

  // The text of every target level in a slot of the target's formatted width.
  GxStatus set_up_level_texts() {
    width_ = r_.target->formatted_width;
    if (width_ < 1) return TEXT_BUFFER_FULL;
    level_texts_ = take<char16_t>(static_cast<std::int64_t>(n_) * width_);
    if (failed_) return GX_OUT_OF_MEMORY;
    // When the first level is not kept, slot 0 takes level 1: with n_ = 2 the texts are those of
    // levels 1 and 2. When it is kept, slot k takes level k.
    const std::int32_t shift = r_.first_level_kept != 0 ? 0 : 1;
    for (std::int32_t k = 0; k < n_; ++k) {
      // The position starts again at 0 and the capacity is one slot, so a text cannot run into the
      // slot of the next level.
      std::int64_t position = 0;
      const GxStatus s = append_level_text(r_.target, k + shift, r_.transcoder,
                                           level_texts_ + static_cast<std::int64_t>(k) * width_,
                                           &position, width_, nullptr);
      if (s != GX_OK) return s;
    }
    return GX_OK;
  }

  // ---- names from the name service ----

  GxStatus name_variables() {
    if (service_ == nullptr) return ST_NO_NAME_SERVER;
    NamingRequest request{};
    request.text_option = r_.text_option;
    request.one = 1;
    request.locale_id = r_.locale_id;
    if (service_->open_naming == nullptr) return ST_NO_NAMING_JOB;
    job_ = service_->open_naming(service_, &request);
    if (job_ == nullptr) return ST_NO_NAMING_JOB;
    // A reference into the job itself: the block is filled in place before every run, and cleared
    // first so that no setting of an earlier run remains.
    NamingParameters& block = *job_->parameters;
    if (group_mode_) {
      // One run per group, each with its own base name and its own pair of slots to fill. Without
      // groups, a single run gets the whole slot arrays and the level texts.
      for (std::int32_t j = 0; j < n_; ++j) {
        block = NamingParameters{};
        block.base = &group_bases_[j];
        block.group_base_name = &base_slots_[j];
        block.level_parts = &level_slots_[j];
        block.flag_one = 1;
        block.value_three = 3;
        job_->ops->run(job_, 0);
      }
    } else {
      block = NamingParameters{};
      block.base = &target_base_;
      block.level_parts = level_slots_;
      block.flag_one = 1;
      block.value_three = 3;
      if (class_target_) {
        block.base_names = base_slots_;
        block.level_texts = level_texts_;
        block.level_count = n_;
        block.level_width = width_;
      } else {
        block.single = &base_slots_[0];
      }
      job_->ops->run(job_, 0);
    }
    const std::int32_t kind = group_mode_ ? 41 : 9;
    const GxStatus refused = group_mode_ ? ST_GROUP_NAME_REFUSED : ST_OUTPUT_NAME_REFUSED;
    for (std::int32_t k = 0; k < n_; ++k) {
      if (!make_name(kind, k, k)) return refused;
    }
    // The validation variables use the same slots again under another kind and are stored behind
    // the training ones. With n_ = 3, slot 1 gives the variables 1 and 4.
    for (std::int32_t k = 0; with_validation_ && k < n_; ++k) {
      if (!make_name(40, k, n_ + k)) return ST_OUTPUT_NAME_REFUSED;
    }
    return GX_OK;
  }

  // Variable v's name and label from base slot k and level-text slot k.
  bool make_name(std::int32_t kind, std::int32_t k, std::int32_t v) {
    const NamingText* base_record = base_slots_[k];
    const NamingText* part_record = level_slots_[k];
    // The slots start as null, so a name the job did not deliver shows here and refuses the
    // program.
    if (base_record == nullptr || part_record == nullptr) return false;
    const WideText base{base_record->text, base_record->length};
    const WideText part{part_record->text, part_record->length};
    char16_t* name_text = names_ + static_cast<std::int64_t>(v) * kNameUnits;
    char16_t* label_text = labels_ + static_cast<std::int64_t>(v) * kLabelUnits;
    WideBuffer name{name_text, kNameUnits};
    WideBuffer label{label_text, kLabelUnits};
    if (make_output_name(r_.message_context, kind, &base, &part, &name, &label) != 0) return false;
    // The prefix overwrites the first three units of the finished name and leaves its length as it
    // was. A prefix of "AB" puts "AB_" there; units after the third are ignored, and a name
    // shorter than three is not extended.
    if (kind == 41 && !r_.group_prefix.empty()) {
      for (std::int32_t i = 0; i < 3 && i < name.length; ++i) {
        name_text[i] = static_cast<std::size_t>(i) < r_.group_prefix.size()
                           ? r_.group_prefix[static_cast<std::size_t>(i)]
                           : u'_';
      }
    }
    // A label is a quoted literal of one line.
    std::replace_if(label_text, label_text + label.length, control_unit, u' ');
    // The view points into names_, which keeps its place until the destructor, so the emitters can
    // use it without a copy.
    name_views_[v] = {name_text, static_cast<std::size_t>(name.length)};
    label_lengths_[v] = label.length;
    return true;
  }

  // ---- the check before the first piece ----

  // Refuses the program, naming the variable in the journal and in a line
  // of the instance's messages (which a grid's root hands to its client in
  // place of the status's bare text).
  GxStatus refuse(GxStatus status, std::u16string_view name) {
    // The name is passed with its length because a view need not end in a zero. The journal entry
    // needs a locale and the message an instance; the status is returned either way, which lets
    // callers write "return refuse(...)".
    const int length = static_cast<int>(name.size());
    if (r_.locale != nullptr) {
      jnl_post_status(r_.locale, SEVERITY_ERROR, status, length, name.data());
    }
    EngineInstance* instance = r_.model != nullptr ? r_.model->instance : nullptr;
    if (append_status_message(instance, status, length, name.data())) {
      instance->message_status = status;
    }
    return status;
  }

  GxStatus scan_tree(TreeHeader* tree) {
    // The line buffer serves as scratch here, as no line is being built before write_header. The
    // marks are shared between calls, so in group mode a level read for one tree is not read again
    // for the next.
    TreeScan scan{r_.inputs, used_,           r_.transcoder, line_, CODE_LINE_MAX,
                  level_offsets_, level_checked_, level_unchecked_, r_.level_texts};
    if (scan.used == nullptr) return GX_OK;  // a model without inputs has no splits to scan
    for_each_split_node(tree->root, &scan, scan_split);
    if (scan.status == GX_OK) return GX_OK;
    return refuse(scan.status, variable_name(r_.inputs[static_cast<std::size_t>(scan.input)]));
  }

  GxStatus check_program() {
    // The scan has to come before the name checks, since it fills used_. Only the inputs a tree
    // really uses are held to the rules below; an unused one may have any name, with group mode's
    // class inputs as the exception.
    if (group_mode_) {
      for (std::int32_t j = 0; j < n_; ++j) {
        if (const GxStatus s = scan_tree(group_trees_[j]); s != GX_OK) return s;
      }
    } else if (const GxStatus s = scan_tree(first_); s != GX_OK) {
      return s;
    }
    for (std::size_t i = 0; i < r_.inputs.size(); ++i) {
      const VariableNode* input = r_.inputs[i];
      if (input == nullptr) continue;
      const bool class_input = input->level_kind == LEVEL_KIND_CLASS;
      // Group mode gives every class input a formatted value.
      const bool written = used_[i] != 0 || (group_mode_ && class_input);
      if (!written) continue;
      const std::u16string_view name = variable_name(input);
      // A name that is no identifier is written as a name literal; one
      // that a literal cannot hold either (empty, or with a control
      // character) is refused.
      if (name.empty() || std::any_of(name.begin(), name.end(), control_unit) ||
          literal_units(name) > kLongestLiteral) {
        return refuse(ST_CODE_NAME_UNUSABLE, name);
      }
      if (!class_input) continue;
      // The width goes into the LENGTH statement and the name of the temporary variable, so a
      // class input needs at least 1.
      if (input->formatted_width < 1) return refuse(ST_CODE_NAME_UNUSABLE, name);
      // formatted_value writes the format name bare in front of its width and period, so it must
      // be a proper format name. The refusal reports the format, not the variable.
      if (!has_default_format(input) && !is_format_name(format_name(input))) {
        return refuse(ST_CODE_NAME_UNUSABLE, format_name(input));
      }
    }
    const std::int32_t variables = with_validation_ ? 2 * n_ : n_;
    for (std::int32_t v = 0; v < variables; ++v) {
      // Output names are written bare, never as literals, so each must be an identifier. The names
      // are tested after the group prefix went in: a prefix such as "1AB" makes a name that starts
      // with a digit and is refused here.
      if (!is_identifier(name_views_[v])) return refuse(ST_CODE_NAME_UNUSABLE, name_views_[v]);
    }
    return make_code_names();
  }

  // Per input the name the program writes: the variable's own name when it
  // is an identifier and no word of a condition, else its name literal.
  GxStatus make_code_names() {
    // Two passes: the first adds up the units of all literals for one shared block, the second
    // writes them end to end. For AGE, and, Wr.Hnd the sum is 6 + 9 = 15 units, as AGE needs no
    // literal.
    std::int64_t units = 0;
    for (const VariableNode* input : r_.inputs) {
      const std::u16string_view name = variable_name(input);
      if (!name.empty() && !is_plain_name(name)) units += literal_units(name);
    }
    if (units > 0) {
      literals_ = take<char16_t>(units);
      if (failed_) return GX_OUT_OF_MEMORY;
    }
    std::int64_t at = 0;
    for (std::size_t i = 0; i < r_.inputs.size(); ++i) {
      const std::u16string_view name = variable_name(r_.inputs[i]);
      // An empty name is passed on as it is. check_program has already refused it for any input
      // the program writes, so such an entry belongs to an input that is left out.
      if (name.empty() || is_plain_name(name)) {
        code_names_[i] = name;
        continue;
      }
      const std::int64_t length = write_literal(name, literals_ + at);
      code_names_[i] = {literals_ + at, static_cast<std::size_t>(length)};
      at += length;
    }
    return GX_OK;
  }

  // ---- the sections ----

  GxStatus send(CodeLine& line, std::int32_t mode = WRITE_TEXT) {
    return line.send(r_.writer, r_.writer_data, mode);
  }
  GxStatus send_text(std::u16string_view text, std::int32_t mode = WRITE_TEXT) {
    // Builds in line_, the buffer the other lines use too. Whatever another CodeLine over it still
    // holds must be sent before this is called, as formatted_value does before it sends the
    // variable's name.
    CodeLine line(line_, CODE_LINE_MAX);
    line.text(text);
    return send(line, mode);
  }
  GxStatus blank_line() { return send_text(u" "sv); }

  GxStatus write_header() {
    GxStatus s = send_text(kStars);
    if (s == GX_OK) s = send_text(kTitle);
    if (s == GX_OK) s = send_text(kStars);
    if (s == GX_OK) s = blank_line();
    if (s == GX_OK) s = send_text(kLabelsBanner);
    // In group mode a leaf assigns only the group's variable, so _Node_ and _Leaf_ never appear
    // and get no label.
    if (s == GX_OK && !group_mode_) s = catalogue_label(u"LABEL _Node_ = "sv, MSG_CODE_NODE_LABEL);
    if (s == GX_OK && !group_mode_) s = catalogue_label(u"LABEL _Leaf_ = "sv, MSG_CODE_LEAF_LABEL);
    if (s == GX_OK) s = catalogue_label(u"LABEL _WARN_ = "sv, MSG_CODE_WARN_LABEL);
    const std::int32_t variables = with_validation_ ? 2 * n_ : n_;
    for (std::int32_t v = 0; s == GX_OK && v < variables; ++v) s = variable_label(v);
    if (s == GX_OK) s = blank_line();
    if (s == GX_OK) s = send_text(u"_WARN_ = ' ';"sv);
    if (s == GX_OK) s = blank_line();
    return s;
  }

  // The catalogue's text stands as it is: a complete quoted literal.
  GxStatus catalogue_label(std::u16string_view head, GxStatus id) {
    CodeLine line(line_, CODE_LINE_MAX);
    line.text(head);
    const GxStatus s = append_message_text(r_.message_context, id, line.buffer(), line.position(),
                                           line.capacity(), line.truncated());
    if (s != GX_OK) return s;
    line.text(u";"sv);
    return send(line);
  }

  GxStatus variable_label(std::int32_t v) {
    // Goes out in three pieces so that the name travels alone under WRITE_NAME and the rest
    // follows under WRITE_NEAR_NAME. The label's quotes are escaped, or one of them would end the
    // literal early.
    GxStatus s = send_text(u"LABEL "sv);
    if (s == GX_OK) s = send_text(name_views_[v], WRITE_NAME);
    if (s != GX_OK) return s;
    CodeLine line(line_, CODE_LINE_MAX);
    line.text(u" = '"sv);
    const char16_t* label = labels_ + static_cast<std::int64_t>(v) * kLabelUnits;
    s = append_text_escaped(label, label_lengths_[v], line.buffer(),
                            line.position(), line.capacity(), line.truncated(), u'\'');
    if (s != GX_OK) return s;
    line.text(u"';"sv);
    return send(line, WRITE_NEAR_NAME);
  }

  GxStatus write_formatted_values() {
    GxStatus s = send_text(kFormattedBanner);
    for (std::size_t i = 0; s == GX_OK && i < r_.inputs.size(); ++i) {
      const VariableNode* input = r_.inputs[i];
      // Inputs skipped here keep an empty entry in formatted_views_. Group mode takes every class
      // input, used or not, which is why check_program tests them all in that mode.
      if (input == nullptr || (!group_mode_ && used_[i] == 0)) continue;
      if (input->level_kind != LEVEL_KIND_CLASS) continue;
      s = formatted_value(static_cast<std::int32_t>(i), input);
    }
    if (s == GX_OK) s = blank_line();
    return s;
  }

  GxStatus formatted_value(std::int32_t i, const VariableNode* input) {
    const std::int32_t w = input->formatted_width;
    // The name is built from the input's index and width: input 3 with width 12 becomes _RT_3_12.
    // The index keeps it unique, and the longest possible form, 4 + 10 + 1 + 10 = 25 units, fits a
    // slot.
    char16_t* name_text = formatted_ + static_cast<std::int64_t>(i) * kNameUnits;
    std::int64_t length = 0;
    append_text(u"_RT_", 4, name_text, &length, kNameUnits, nullptr);
    append_integer_text(i, name_text, &length, kNameUnits, nullptr);
    append_text(u"_", 1, name_text, &length, kNameUnits, nullptr);
    append_integer_text(w, name_text, &length, kNameUnits, nullptr);
    const std::u16string_view name(name_text, static_cast<std::size_t>(length));
    formatted_views_[i] = name;

    CodeLine line(line_, CODE_LINE_MAX);
    // The length is declared ahead of the first assignment, which would otherwise settle it, and
    // DROP keeps the temporary variable out of the scored data.
    GxStatus s = send(line.text(u"LENGTH "sv).text(name).text(u" $"sv).integer(w).text(u";"sv));
    if (s == GX_OK) s = send(line.text(name).text(u" = ' ';"sv));
    if (s == GX_OK) s = send(line.text(u"DROP "sv).text(name).text(u";"sv));
    if (s == GX_OK) {
      // The parentheses opened here are closed at the end of the line: one for PUT alone, three
      // for LEFT(TRIM(PUT. For input 3, named Color, with a default character format of width 12,
      // the result is _RT_3_12 = LEFT(TRIM(PUT(Color, $12.)));
      s = send(line.text(name).text(r_.normalize != 0 ? u" = PUT("sv : u" = LEFT(TRIM(PUT("sv));
    }
    if (s == GX_OK) s = send_text(code_names_[i], WRITE_NAME);
    if (s != GX_OK) return s;
    line.text(u", "sv);
    if (has_default_format(input)) {
      if (input->data_type != COLUMN_TYPE_CHAR8) {
        line.text(u"BEST12."sv);
      } else {
        line.text(u"$"sv).integer(w).text(u"."sv);
      }
    } else {
      // Width and decimals are written only when positive, the period always. A format F with
      // width 8 and 2 decimals gives F8.2, and without either F. alone.
      line.text(format_name(input));
      if (input->format_width > 0) line.integer(static_cast<std::int32_t>(input->format_width));
      line.text(u"."sv);
      if (input->format_decimals > 0) {
        line.integer(static_cast<std::int32_t>(input->format_decimals));
      }
    }
    line.text(r_.normalize != 0 ? u");"sv : u")));"sv);
    s = send(line, WRITE_NEAR_NAME);
    if (s == GX_OK && r_.normalize != 0) {
      s = send(line.text(u"%ZQNORMIP("sv).text(name).text(u");"sv));
    }
    return s;
  }

  GxStatus write_assignments() {
    GxStatus s = send_text(kAssignBanner);
    if (s != GX_OK) return s;
    const std::int32_t variables = with_validation_ ? 2 * n_ : n_;
    const std::span<const std::u16string_view> names(name_views_,
                                                     static_cast<std::size_t>(variables));
    // The state only borrows: its views and buffers belong to this object or to the request, both
    // of which outlast the walks below.
    ScoringCodeState state;
    state.inputs = r_.inputs;
    state.target = r_.target;
    state.code_kind = r_.code_kind;
    state.model = r_.model;
    state.writer = r_.writer;
    state.writer_data = r_.writer_data;
    state.transcoder = r_.transcoder;
    state.formatted_names = {formatted_views_, r_.inputs.size()};
    state.code_names = {code_names_, r_.inputs.size()};
    state.first_names = names.first(static_cast<std::size_t>(n_));
    if (with_validation_) state.validation_names = names.subspan(static_cast<std::size_t>(n_));
    state.first_count = n_;
    state.indentation = indentation_;
    state.indentation_capacity = kIndentationUnits;
    state.line = line_;
    state.line_capacity = r_.normalize != 0 ? kNormalizedLine : CODE_LINE_MAX;
    state.tree_inputs = r_.tree_inputs;
    state.locale = r_.locale;
    state.level_texts = r_.level_texts;
    state.number_texts = r_.number_texts;
    TreeVisitor visitor{};
    // On a split node, pre opens the block of the first branch, between closes one block and opens
    // the next, and post closes the last. leaf fills the innermost block with assignments.
    visitor.pre = emit_branch_visitor;
    visitor.pre_data = &state;
    visitor.post = emit_end_block;
    visitor.post_data = &state;
    visitor.between = emit_branch_switch;
    visitor.between_data = &state;
    visitor.leaf = group_mode_ ? emit_id_assignment : emit_leaf_assignments;
    visitor.leaf_data = &state;
    const std::int32_t trees = group_mode_ ? n_ : 1;
    for (std::int32_t j = 0; j < trees; ++j) {
      state.group = j;
      // Every tree starts at the left margin; the state, and with it the line buffer, is used
      // again for each group.
      state.indentation_length = 0;
      // The child that takes missing values has to come last, since emit_branch_switch writes it
      // as a bare ELSE DO; and no ELSE IF may follow that.
      if (walk_tree_from_root(group_mode_ ? group_trees_[j] : first_, &visitor,
                              WALK_MISSING_CHILD_LAST) != 0) {
        // An emitter called without a node returns its code without storing a status, so a stopped
        // walk can leave state.status at GX_OK. The fallback keeps that from being reported as
        // success.
        return state.status != GX_OK ? state.status : GX_NULL_ARGUMENT;
      }
      if (group_mode_) {
        if (const GxStatus b = blank_line(); b != GX_OK) return b;
      }
    }
    return GX_OK;
  }

  GxStatus write_trailer() {
    GxStatus s = send_text(kStars);
    if (s == GX_OK) s = send_text(kEndTitle);
    if (s == GX_OK) s = send_text(kStars);
    return s;
  }

  const CodeRequest& r_;
  MemoryPool* pool_;
  TreeHeader* first_;
  bool failed_ = false;
  bool class_target_ = true;
  bool group_mode_ = false;
  bool with_validation_ = false;
  // Number of output variables without the validation ones: target levels, 1 for an interval
  // target, or groups. It also sizes the slot arrays, while names and labels double it when there
  // is validation.
  std::int32_t n_ = 0;
  std::int32_t width_ = 0;
  NamingText target_base_{};
  NameService* service_ = nullptr;
  NamingJob* job_ = nullptr;
  char16_t* line_ = nullptr;
  TreeHeader** group_trees_ = nullptr;
  NamingText* group_bases_ = nullptr;
  char16_t* formatted_ = nullptr;
  std::u16string_view* formatted_views_ = nullptr;
  std::u16string_view* code_names_ = nullptr;  // per input: its name, or its name literal
  char16_t* literals_ = nullptr;
  std::uint8_t* used_ = nullptr;
  std::int64_t* level_offsets_ = nullptr;
  std::uint8_t* level_checked_ = nullptr;
  std::int32_t* level_unchecked_ = nullptr;
  char16_t* level_texts_ = nullptr;
  // Filled by the naming job with pointers to its records; make_name reads them and copies nothing
  // back.
  const NamingText** base_slots_ = nullptr;
  const NamingText** level_slots_ = nullptr;
  char16_t* names_ = nullptr;
  char16_t* labels_ = nullptr;
  std::u16string_view* name_views_ = nullptr;
  std::int32_t* label_lengths_ = nullptr;
  char16_t* indentation_ = nullptr;
};

}  // namespace

GxStatus write_scoring_code(const CodeRequest& request) {
  // The constructor reads trees[0] and its pool, and set_up reads the root, so all three tests
  // must pass before the program object is made.
  if (request.trees.empty() || request.trees[0] == nullptr || request.trees[0]->root == nullptr) {
    return ST_NO_TREES;
  }
  ScoringProgram program(request);
  return program.run();
}


// ---- the emitters ----

namespace {

ScoringCodeState& state_of(void* data) { return *static_cast<ScoringCodeState*>(data); }

std::u16string_view indentation(const ScoringCodeState& s, std::int32_t length) {
  // Clamped to the buffer, so no length can give a view beyond the blanks or a negative size.
  return {s.indentation, static_cast<std::size_t>(std::clamp(length, 0, s.indentation_capacity))};
}

// The indentation of the END; and ELSE lines of the current block.
std::int32_t outer_indentation(const ScoringCodeState& s) {
  // indentation_length is the column of a block's contents and its IF stood two units to the left:
  // contents at 4 put END; at 2.
  return std::max(s.indentation_length - 2, 0);
}

// Translates a status into the walk's convention, 0 to go on and 1 to stop, and keeps it in the
// state for write_assignments.
std::int32_t stop(ScoringCodeState& s, GxStatus status) {
  if (status == GX_OK) return 0;
  s.status = status;
  return 1;
}

GxStatus send_line(ScoringCodeState& s, CodeLine& line, std::int32_t mode = WRITE_TEXT) {
  return line.send(s.writer, s.writer_data, mode);
}

// A whole piece that lies ready (an indentation, a name): to the writer
// from where it lies, with the bound of a line.
GxStatus send_text(ScoringCodeState& s, std::u16string_view text, std::int32_t mode) {
  if (static_cast<std::int64_t>(text.size()) > CODE_LINE_MAX) return TEXT_BUFFER_FULL;
  return static_cast<GxStatus>(
      s.writer(text.data(), static_cast<std::int32_t>(text.size()), s.writer_data, mode));
}

// " = {value};" of a P_ or V_ variable: the share of level k in the counts
// (the mean for an interval target), "." when there is none. The value is
// written in full (the shortest text that reads back as it), not at the
// width 8 of the other texts: a program that runs the code gives each row
// the very value the engine scores it with, in any unit of the target (at
// width 8 a mean of 2.2532806324110678e-06 would read 2.25e-06).
void append_prediction(CodeLine& line, const double* sums, const TreeHeader* tree,
                       std::int32_t k, NumberTexts* number_texts) {
  // Stays missing, and is written as ".", when the node has no counts or a class total that is not
  // above zero.
  double value = kMissing;
  if (sums != nullptr && tree != nullptr) {
    if (tree->target_kind == TARGET_KIND_INTERVAL) {
      value = node_mean_variance(sums, 1, tree->cells, nullptr, nullptr, kMissing, 1);
    } else {
      double total = 0.0;
      for (std::int32_t c = 0; c < tree->cells; ++c) total += sums[c];
      // Counts of 3 and 1 give a total of 4, so level 0 gets 3 * 0.25 = 0.75. The reciprocal is
      // multiplied rather than the count divided; the two can differ in the last bit, and exact()
      // writes that bit out.
      if (total > 0.0) value = sums[k] * (1.0 / total);
    }
  }
  line.text(u" = "sv);
  if (is_missing(value)) {
    line.text(u"."sv);
  } else {
    line.exact(value, number_texts);
  }
  line.text(u";"sv);
}

GxStatus assign_predictions(ScoringCodeState& s, const TreeNode* leaf,
                            std::span<const std::u16string_view> names, const double* sums) {
  CodeLine line(s.line, CODE_LINE_MAX);
  // An empty list writes nothing, which is how a tree without validation counts gets no validation
  // assignments. Indentation and name go straight to the writer and leave the line buffer alone.
  for (std::size_t k = 0; k < names.size(); ++k) {
    GxStatus status = send_text(s, indentation(s, s.indentation_length), WRITE_TEXT);
    if (status == GX_OK) status = send_text(s, names[k], WRITE_NAME);
    if (status != GX_OK) return status;
    append_prediction(line, sums, leaf->tree, static_cast<std::int32_t>(k), s.number_texts);
    if (const GxStatus sent = send_line(s, line, WRITE_NEAR_NAME); sent != GX_OK) return sent;
  }
  return GX_OK;
}

}  // namespace

GxStatus emit_else_if_then_do(const TreeNode* node, std::int32_t child, ScoringCodeState& state,
                              std::int32_t indent, bool with_else) {
  if (node == nullptr) return ST_NO_NODE_CONDITION;
  const std::u16string_view prefix = indentation(state, indent);
  CodeLine line(state.line, state.line_capacity);
  line.text(prefix);
  if (with_else) line.text(u"ELSE "sv);
  line.text(u"IF "sv);
  ConditionRequest request;
  request.style = CONDITION_CODE;
  request.table_id = ~state.code_kind;
  request.inputs = state.inputs;
  request.transcoder = state.transcoder;
  request.locale = state.locale;
  request.writer = state.writer;
  request.writer_data = state.writer_data;
  request.prefix = prefix;
  // The condition writer works in the same buffer and moves the same position, so the condition
  // continues right after "IF " and the text added below continues after the condition.
  request.buffer = line.buffer();
  request.position = line.position();
  request.capacity = line.capacity();
  request.truncated = line.truncated();
  request.substitutes = state.formatted_names;
  request.code_names = state.code_names;
  request.number_width = 16;
  request.level_texts = state.level_texts;
  if (const GxStatus s =
          write_path_condition(node, static_cast<std::uint8_t>(child), request);
      s != GX_OK) {
    return s;
  }
  // A condition may leave the line too full for its end: the line goes out
  // as it is and the end follows as a piece of its own. Only a line too
  // short for " THEN DO;" alone fails.
  constexpr std::u16string_view kThenDo = u" THEN DO;"sv;
  // With a capacity of 128 and the position at 121, 7 units are left for the 9 of " THEN DO;", so
  // the line is sent first. The second test leaves out lines that could not hold the ending even
  // when empty.
  if (line.capacity() - *line.position() < static_cast<std::int64_t>(kThenDo.size()) &&
      line.capacity() >= static_cast<std::int64_t>(kThenDo.size())) {
    if (const GxStatus s = send_line(state, line, WRITE_NEAR_NAME); s != GX_OK) return s;
  }
  line.text(kThenDo);
  return send_line(state, line);
}

std::int32_t emit_branch_visitor(TreeNode* node, std::int32_t child, void* data) {
  if (node == nullptr) return static_cast<std::int32_t>(ST_NO_NODE_BRANCH);
  ScoringCodeState& s = state_of(data);
  // The IF line is written before the indentation grows, so it stands at the level of the
  // surrounding block and its contents two units further in.
  if (stop(s, emit_else_if_then_do(node, child, s, s.indentation_length, false)) != 0) return 1;
  if (s.indentation_length < kDeepestIndentation) s.indentation_length += 2;
  return 0;
}

std::int32_t emit_branch_switch(TreeNode* node, std::int32_t child, void* data) {
  if (node == nullptr) return static_cast<std::int32_t>(ST_NO_NODE_BRANCH_SWITCH);
  ScoringCodeState& s = state_of(data);
  const std::int32_t m = outer_indentation(s);
  CodeLine line(s.line, CODE_LINE_MAX);
  if (stop(s, send_line(s, line.text(indentation(s, m)).text(u"END;"sv))) != 0) return 1;
  // The bare ELSE takes every row no earlier condition of this node matched. It relies on the walk
  // visiting this child last. The indentation does not change, as the new block lies at the same
  // level as the one just closed.
  if (child == node->missing_child) {
    return stop(s, send_line(s, line.text(indentation(s, m)).text(u"ELSE DO;"sv)));
  }
  return stop(s, emit_else_if_then_do(node, child, s, m, true));
}

std::int32_t emit_end_block(TreeNode* node, void* data) {
  if (node == nullptr) return static_cast<std::int32_t>(ST_NO_NODE_BRANCH);
  ScoringCodeState& s = state_of(data);
  CodeLine line(s.line, CODE_LINE_MAX);
  if (stop(s, send_line(s, line.text(indentation(s, outer_indentation(s))).text(u"END;"sv))) !=
      0) {
    return 1;
  }
  // Goes back to the node's own column by its depth instead of subtracting 2, since the growth
  // stops at 20. At depth 3 it is min(8, 6) = 6; at depth 12 it is min(20, 24) = 20, where a
  // subtraction would drift to 18.
  s.indentation_length = std::min(s.indentation_length, 2 * node->depth);
  return 0;
}

std::int32_t emit_leaf_assignments(TreeNode* leaf, void* data) {
  if (leaf == nullptr) return static_cast<std::int32_t>(ST_NO_NODE_LEAF_ASSIGNMENTS);
  ScoringCodeState& s = state_of(data);
  const std::u16string_view indent = indentation(s, s.indentation_length);
  CodeLine line(s.line, CODE_LINE_MAX);
  GxStatus status =
      send_line(s, line.text(indent).text(u"_Node_ = "sv).integer(leaf->node_number).text(u";"sv));
  if (status == GX_OK) {
    status = send_line(
        s, line.text(indent).text(u"_Leaf_ = "sv).integer(leaf->leaf_number).text(u";"sv));
  }
  // Training shares go to the first names, validation shares to the second list. A leaf that lacks
  // validation counts while the root has them still gets its assignments, each with ".".
  if (status == GX_OK) status = assign_predictions(s, leaf, s.first_names, leaf->train_sums);
  if (status == GX_OK) {
    status = assign_predictions(s, leaf, s.validation_names, leaf->valid_sums);
  }
  return stop(s, status);
}

std::int32_t emit_id_assignment(TreeNode* leaf, void* data) {
  if (leaf == nullptr) return static_cast<std::int32_t>(ST_NO_NODE_ID_ASSIGNMENT);
  ScoringCodeState& s = state_of(data);
  // The group index picks the variable this tree assigns, so it is checked against the list of
  // names before use.
  if (s.group < 0 || static_cast<std::size_t>(s.group) >= s.first_names.size()) {
    return stop(s, ST_TREE_INDEX_RANGE);
  }
  CodeLine line(s.line, CODE_LINE_MAX);
  GxStatus status = send_line(s, line.text(s.first_names[static_cast<std::size_t>(s.group)]));
  if (status == GX_OK) {
    // Numbered from one: the leaf with leaf_number 0 is written as 1. _Leaf_ in the single-tree
    // program shows leaf_number without that shift.
    line.text(u" = "sv).integer(leaf->leaf_number + 1).text(u";"sv);
    status = send_line(s, line, WRITE_NEAR_NAME);
  }
  return stop(s, status);
}

}  // namespace gx
