// The instance's message buffer holds one message per line: what the
// operations of a local instance or of the grid's root have to say, read by
// fetch messages (a client appends the root's lines to its own buffer).
#pragma once

#include "frame/engine_instance.h"

namespace gx {

// Appends the catalogue text of `status`, formatted through the instance's
// journal with the arguments that follow (those its text asks for, in
// order), and a line end, to the message buffer (bounded by its capacity).
// False when there is no journal or buffer, or the text is empty.
bool append_status_message(EngineInstance* instance, GxStatus status, ...);

}  // namespace gx
