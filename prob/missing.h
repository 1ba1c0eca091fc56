// The missing value as the probability library uses it: the helper library's
// definition (a double whose top 16 bits are all ones), plus a function form.
#pragma once

#include "frame/util/missing.h"

namespace gx {

// The ordinary missing value (0xffffd10000000000).
constexpr double missing_value() noexcept { return kMissing; }

}  // namespace gx
