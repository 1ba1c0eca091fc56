// The IF/THEN/ELSE outline of one tree, for a reader:
//
//   IF Age < 30 THEN
//       IF Color = red, blue THEN
//           Species = setosa
//       ELSE
//           Species = versicolor
//   ELSE
//       Species = virginica
//
// An interval split gives one branch line per child, each followed by the
// outline of the subtree it leads to. A split on a class input gives one
// branch line per child that some level leads to, in child order, listing
// those levels in level order ("IF Color = red, blue"), then one
// "[Masked]" line for the levels that lead to no child (those an ancestor
// split on the same input sent elsewhere); so the outline has at most one
// line per node and one masked line per split, however many levels the
// inputs have. A level list longer than a line goes on in further lines
// indented like its branch line, each line but the last ending in a comma.
// Leaves give one line with the prediction. The outline indents four
// blanks per level down to the tenth and keeps forty below. Surrogate rules
// are not shown.
//
// An interval branch reads "IF Age < 30": a value equal to a cut point
// belongs to the next child, as in the node rules and the scoring code. A
// branch without a cut point of its own (the values above the last cut
// when a separate child takes missing values, or a split without cut
// points) reads "IF NOT MISSING(Age)"; the last branch of a split is
// always "ELSE" alone, with no condition and no THEN.
//
// Every branch line has one reading and is one line: a level, and the
// variable (its label, else its name), is shown in its readable form
// (level_texts.h: quoted, with its quotes doubled and its line breaks
// escaped, unless it is a plain word: "IF 'lwt < 120' < 114 THEN "), and
// the branch that takes the rows whose split value is missing says so,
// "IF Age < 30 or MISSING THEN ", "ELSE or MISSING" for the last branch,
// "IF MISSING(Color) THEN " for a child that takes nothing else; the
// levels of no child read "ELSE [Masked]". An input's level of missing values (its level 0 when
// `first_level_missing` marks it) is no level of a list: it goes with the
// missing values.
//
// Every line goes to the writer in mode 0 the moment it is complete, before
// the subtree below it. Once the writer answers CODE_WRITER_FULL it gets
// each further line as an empty piece of mode 0, the line's numbers and
// names not formatted where the line surely fits (so a writer that counts
// lines counts those of the whole text); a line that would fail to be made
// still fails. The walk keeps its place in a list of frames, not on
// the machine stack, so a tree of any depth can be written.
#pragma once

#include <cstdint>
#include <span>

#include "codegen/level_texts.h"
#include "platform/variable_node.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/sinks.h"
#include "tree/store.h"

namespace gx {

// 0 after the whole tree; the writer's result at once (but
// CODE_WRITER_FULL, which only asks for no more text); TEXT_BUFFER_FULL for
// a line over 4096 units that cannot go on in another (not handed over,
// nothing after it);
// ST_NO_LEVEL_TEXTS for a split on a class input without level texts;
// GX_OUT_OF_MEMORY when a tree deeper than the walk's own room cannot get
// more from the tree's pool. A null node writes nothing. `level_texts`,
// when given, holds the level texts of the inputs and the target;
// `first_level_missing`, per input, is nonzero when the input's level 0
// holds its missing values (the model's input_has_missing).
GxStatus write_if_then_else_text(const TreeNode* root, std::span<VariableNode* const> inputs,
                                 const VariableNode* target, CodeWriter writer,
                                 void* writer_data, Transcoder* transcoder,
                                 std::uint8_t first_level_kept,
                                 const LevelTexts* level_texts = nullptr,
                                 std::span<const std::uint8_t> first_level_missing = {});

}  // namespace gx
