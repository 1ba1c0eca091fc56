// Readers of the random library's settings in the kernel's option store.
// Each reader reports a value it cannot read to the default journal and
// answers the default; with the option "OSENV.ZUL_VQNR_DEBUG" set, every read
// is traced there too.
#pragma once

#include <cstdint>
#include <span>

#include "platform/kernel.h"
#include "rng/status_ids.h"

namespace gx {

// Text read into `buffer` (capacity in units, one kept for the terminator);
// the length read, 0 when absent or unreadable.
std::int32_t vqnrtget(const char16_t* name, std::int64_t name_length, char16_t* buffer,
                      std::int32_t capacity);
double vqnrdget(const char16_t* name, std::int64_t name_length, double fallback);
// An integer, also accepted as a number written as text.
std::int64_t vqnrlget(const char16_t* name, std::int64_t name_length, std::int64_t fallback);
// Counts the option down and stores the new count back; -1 once used up.
std::int32_t vqnrlimit(const char16_t* name, std::int64_t name_length, std::int64_t initial);

struct RngKeyword {
  const char16_t* text;  // upper case
  std::int32_t value;
};
// The value of the keyword that the option's text names (trailing blanks
// dropped, case ignored), else the default.
std::int32_t vqnrlook_list(const char16_t* name, std::int64_t name_length,
                           std::int32_t fallback, std::span<const RngKeyword> keywords);
// The same with pairs of (UTF-16 keyword, 32-bit value) ended by a null keyword.
std::int32_t vqnrlook(const char16_t* name, std::int64_t name_length, std::int32_t fallback,
                      ...);

// The number syntax of the option readers: blanks, an optional sign, digits,
// an optional '.' with zeros only, blanks. Invalid texts give kInvalidNumber.
inline constexpr std::int64_t kInvalidNumber = -(std::int64_t{1} << 53);
std::int64_t parse_wide_number(const char16_t* text);
std::int64_t parse_wide_number(const char16_t* text, std::int64_t length);
// The length without trailing blanks (U+0020).
std::int64_t wide_trimmed_length(const char16_t* text, std::int64_t length);

}  // namespace gx
