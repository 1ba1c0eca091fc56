// What the training saw, carried in the scoring code: the code's conditions
// name the levels of every branch but the one of the missing values, so a
// training text that goes with the missing values is named nowhere in them.
// After the code, a comment per text input lists the texts the training
// file held, which gxgrove score reads to tell a text never seen from such
// a level; the kernel's language reads it as a comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/variable_node.h"

namespace app {

// The comment block for the scoring code `code` (UTF-8) of a model of
// `nodes` (the target, then the inputs), from the data set the run holds:
// per input the code reads as a text,
//   * TRAINING LEVELS 'name'n = 'text', 'text', ...;
// a text with a semicolon or a control character written as the hex
// literal of its UTF-8 bytes ('3B'x). Empty when the code reads no text or
// the run holds no rows (a grid's client).
std::string training_levels_comment(std::string_view code, const std::vector<gx::VariableNode>& nodes);

}  // namespace app
