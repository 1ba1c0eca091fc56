// Text, case and character routines over 8-bit and UTF-16 text.
#pragma once

#include <cstdint>

namespace gx {

// Units before the terminating zero; 0 for null.
std::int64_t wide_length(const char16_t* text);
// -1, 0 or 1: the first differing unit decides, compared as unsigned 16-bit
// values; 0 for a count of 0.
std::int32_t compare_wide(const char16_t* a, const char16_t* b, std::int64_t count);

}  // namespace gx
