// The random-number method behind the engine's draws (the data roles of
// create model, the folds of cross-validation): the one the kernel's method
// option names, else the default. The engine gives its streams a seed and
// never a key.
#pragma once

#include "frame/engine_instance.h"
#include "platform/status_ids.h"

namespace gx {

// Checks the method the engine's streams will get. With `warn` set, a
// method name the selection does not know, or a method the processor
// cannot run, adds a warning line to the instance's messages (the default
// method is then used). When the engine `draws` from the streams and the
// method steps by a key (every draw the same number without one), the
// answer is ST_RANDOM_METHOD_NEEDS_KEY, and the messages name the method;
// otherwise 0.
GxStatus check_random_method(EngineInstance* instance, bool draws, bool warn);

}  // namespace gx
