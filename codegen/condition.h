// The condition text of one tree edge (split node, child index): the one
// routine through which node rules, scoring code, the node table and the
// path table describe a path.
//
// Three styles, for the edges of an interval split of Age (cuts 30 and 50)
// and a nominal split of Color:
//   rules: (Age >= 30 AND Age < 50)        (Color IS ONE OF red, blue)
//   table: >= 30 AND < 50                  red,blue    (path table: = red,blue)
//   code:  NOT MISSING(Age) AND ((Age >= 30 AND Age < 50))
//          NOT MISSING(Color) AND (Color IN ('red','blue') )
// A value equal to a cut point belongs to the upper child, so lower bounds
// read ">=" and upper bounds "<". The code style writes every cut point as
// the shortest text that reads back as the same number, whatever its
// length, and refuses a missing cut (ST_CODE_CUT_MISSING); the other styles
// keep the number width of the request. Only the code style adds the node's
// surrogate rules: when the split's input is missing the first surrogate
// whose input is present decides, so the child's condition also holds
// through every surrogate that can send rows to it.
//
// The text is assembled in a bounded line buffer. Without a writer it stays
// there (cut at the capacity with TEXT_BUFFER_FULL). With a writer it leaves
// in pieces, each with its mode (platform/sinks.h):
//   - on entry, the text the caller put ahead of the condition (mode 3, even
//     when empty);
//   - every variable text alone (mode 1), after the text gathered before it
//     (mode 2);
//   - at the end of every rule, the text gathered since the last piece
//     (mode 2), then the continuation prefix goes into the buffer;
//   - a full buffer (mode 0), then the prefix and the rest. The rules and
//     table styles cut the text at the capacity. The code style never cuts a
//     token: the buffer goes before a piece that does not fit, and a piece
//     longer than the whole line goes to the writer whole (a variable text
//     in mode 1, any other piece in mode 0 after the text before it in
//     mode 2), so such a line is longer than the line length;
//   - in the code style, before a level of a list once fewer than 34 units
//     of the line length remain: the text so far (mode 2) and an empty
//     mode-3 piece; the list goes on in a new line without the prefix.
// Whatever follows the last piece stays in the caller's buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codegen/level_texts.h"
#include "platform/variable_node.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/sinks.h"
#include "tree/store.h"

namespace gx {

enum ConditionStyle : std::int32_t {
  CONDITION_RULES = 0,  // node rules
  CONDITION_TABLE = 2,  // a text cell of the node or path table
  CONDITION_CODE = 3,   // scoring code
};

// Units of the line buffer a call uses when the caller gives none (the text
// then only reaches the writer).
inline constexpr std::int64_t kConditionOwnBuffer = 4096;
// In the code style a level list goes on in a new line before a level once
// fewer units than this remain of the line length.
inline constexpr std::int64_t kLevelListRoom = 34;

struct ConditionRequest {
  ConditionStyle style = CONDITION_RULES;
  // The table style: the OutputTableType of the table written (the node
  // tables print cut points in fixed point, the path table reads "= "
  // before levels). The rules and code styles pass ~CodeKind.
  std::int32_t table_id = 0;
  std::span<VariableNode* const> inputs;  // the model's inputs by input index
  Transcoder* transcoder = nullptr;       // stored level texts to UTF-16
  // Makes catalogue texts and fixed-point numbers (the instance's journal);
  // null: the kernel's own.
  Journal* locale = nullptr;
  CodeWriter writer = nullptr;  // null: the text stays in the buffer
  void* writer_data = nullptr;
  // Appended after every hand-over of a full buffer and after every rule's
  // closing hand-over (the code style passes its indentation).
  std::u16string_view prefix;
  char16_t* buffer = nullptr;          // null: a buffer of the call's own
  std::int64_t* position = nullptr;    // where the text goes on; null: 0
  std::int64_t capacity = 0;           // units; also the code style's line length
  std::uint8_t* truncated = nullptr;   // set when a piece did not fit
  std::uint8_t write_variable = 0;     // rules style: the variable before each comparison
  // Per input, a text that stands for the variable in comparisons and level
  // lists; an entry whose data is null, or a missing entry, falls back to
  // the variable.
  std::span<const std::u16string_view> substitutes;
  // Code style: per input the variable as the program names it (a name
  // literal where the name is no identifier); an entry whose data is null,
  // or a missing entry, falls back to the variable's name.
  std::span<const std::u16string_view> code_names;
  // Width of number texts (not read by the code style); in the node tables the decimals of fixed-point
  // numbers (negative: that many only when the number has a fraction).
  std::int32_t number_width = 8;
  // The node table's wish for the "or missing" note on a child that also
  // takes values (0: none); null: the note is written.
  const std::uint8_t* missing_suffix = nullptr;
  // The level texts made once for the call, by input index; null: each
  // level text is made where it is written.
  const LevelTexts* level_texts = nullptr;
};

// Appends (or hands to the writer) the condition of the edge into `child`
// of the split node. 0, TEXT_BUFFER_FULL (no writer and the text does not
// fit; or the prefix leaves no room after a hand-over), ST_NO_LEVEL_TEXTS
// (a nominal rule on an input without level texts), the writer's nonzero
// result (nothing is written after it), or the status of a catalogue text or
// fixed-point number. Allocates nothing.
GxStatus write_path_condition(const TreeNode* node, std::uint8_t child,
                              const ConditionRequest& request);

}  // namespace gx
