// The instance's message buffer holds one message per line: what the
// operations of a local instance or of the grid's root have to say, read by
// fetch messages (a client appends the root's lines to its own buffer).
#pragma once

#include "frame/engine_instance.h"

namespace gx {

// Appends the catalogue text of `status`, formatted through the instance's
// journal with the arguments that follow (those its text asks for, in
// order), and a line end, to the message buffer (bounded by its capacity).
// A control unit the text holds (a name, a level or a text given that holds
// one: the catalogue's own texts hold none) is written as append_one_line
// writes it. False when there is no journal or buffer, or the text is
// empty.
bool append_status_message(EngineInstance* instance, GxStatus status, ...);

// Appends text to the message buffer with every control unit (a line
// break, a tab, another C0 or C1 control, DEL, a line or paragraph
// separator) written as its escape, as the outline writes one, so that the
// message it is part of stays one line.
void append_one_line(EngineInstance* instance, const char16_t* text, std::int64_t length);

}  // namespace gx
