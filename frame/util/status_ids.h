// The status ids the helpers (frame/util/) answers, each under a comment
// that quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "platform/status_ids.h"

namespace gx {

// "The text does not fit its buffer and was truncated."
// A piece of text did not fit in the buffer and was cut.
inline constexpr GxStatus TEXT_BUFFER_FULL = 0x867fd828u;

}  // namespace gx
