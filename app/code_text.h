// The generated text of a model through the method table: the engine's
// pieces become lines in host::CodeText.
#pragma once

#include <cstdint>

#include "host/code_text.h"
#include "platform/engine.h"
#include "platform/status_ids.h"

namespace app {

// Generates the code kind of the model through the method table's code 6.
GxStatus generate_text(EngineMethods* methods, std::int32_t model_id, std::int32_t kind,
                       host::CodeText& text);

}  // namespace app
