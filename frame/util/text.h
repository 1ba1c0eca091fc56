// Text, case and character routines over 8-bit and UTF-16 text. Texts carry
// an explicit length unless a routine says it reads up to a terminating zero.
// Where the kernel's national-language service exists it decides case and
// class above code 127; otherwise, and always up to 127, built-in tables do.
#pragma once

#include <cstdint>

namespace gx {

// ---- lengths, fills, copies ----

// Bytes before the terminating zero; 0 for null.
std::int64_t narrow_length(const char* text);
// Units before the terminating zero; 0 for null.
std::int64_t wide_length(const char16_t* text);
// Writes count copies of the unit (nothing for a count of 0 or below).
void fill_wide(char16_t* buffer, char16_t unit, std::int64_t count);
// Writes count copies of the byte.
void fill_bytes(void* buffer, std::uint8_t byte, std::int64_t count);

// Copy up to and including the terminating zero. A null source writes an
// empty text; a null destination does nothing. The _unchecked forms take
// both as valid.
void copy_narrow(char* dest, const char* source);
void copy_narrow_unchecked(char* dest, const char* source);
void copy_wide(char16_t* dest, const char16_t* source);
void copy_wide_unchecked(char16_t* dest, const char16_t* source);

// Forward copy of count bytes; move_bytes allows overlapping areas.
void copy_bytes(void* dest, const void* source, std::int64_t count);
void move_bytes(void* dest, const void* source, std::int64_t count);

// ---- comparisons and searches ----

// -1, 0 or 1: the first differing unit decides, compared as unsigned 16-bit
// values; 0 for a count of 0.
std::int32_t compare_wide(const char16_t* a, const char16_t* b, std::int64_t count);
// The same over unsigned bytes.
std::int32_t compare_bytes(const void* a, const void* b, std::int64_t count);

// 1 when all count bytes (units) equal the given one; 1 for a count of 0.
std::int32_t all_bytes_equal(const void* data, std::int64_t count, std::uint8_t byte);
std::int32_t all_wide_equal(const char16_t* text, std::int64_t count, char16_t unit);

// Index of the first byte that equals / differs from the byte; -1 when there
// is none, for a count of 0 or for null data.
std::int64_t find_byte(const void* data, std::int64_t count, std::uint8_t byte);
std::int64_t find_byte_not(const void* data, std::int64_t count, std::uint8_t byte);
// Index of the first unit that differs from the unit; -1 when none does.
std::int64_t find_wide_not(const char16_t* text, std::int64_t count, char16_t unit);
// Index of the first unit that is not in the set; -1 when all are.
std::int64_t span_not_in_set(const char16_t* text, std::int64_t count, const char16_t* set,
                             std::int64_t set_count);

// 1 when the lengths are equal and all units are equal.
std::int32_t wide_equal(const char16_t* a, std::int64_t length_a, const char16_t* b,
                        std::int64_t length_b);
// 1 when the first count units of the two texts are equal.
std::int32_t wide_equal_prefix(const char16_t* a, const char16_t* b, std::int64_t count);

// ---- case ----

// Case of one code through the built-in small tables (and their exception
// lists); codes outside the tables' blocks are unchanged.
char16_t builtin_upper(char16_t c);
char16_t builtin_lower(char16_t c);
// The same through the larger tables, which cover the whole BMP.
char16_t builtin_upper_full(char16_t c);
char16_t builtin_lower_full(char16_t c);

// Upper/lower-cases count units in place: codes above 127 go to the
// national-language service when there is one, all others to the built-in
// tables.
void wide_upper_in_place(char16_t* text, std::int64_t count);
void wide_lower_in_place(char16_t* text, std::int64_t count);
// Upper/lower-cases count units in place through the larger tables.
void wide_upper_in_place_full(char16_t* text, std::int64_t count);
void wide_lower_in_place_full(char16_t* text, std::int64_t count);

// Changes only the ASCII letters of a zero-terminated 8-bit text, or of
// count bytes.
void narrow_upper_in_place(char* text);
void narrow_lower_in_place(char* text);
void narrow_upper_in_place_n(char* text, std::int64_t count);
void narrow_lower_in_place_n(char* text, std::int64_t count);

// 1 when the lengths are equal and every unit pair is equal after
// lower-casing both through the built-in lower-case table; else 0.
std::int32_t wide_equal_nocase(const char16_t* a, std::int64_t length_a, const char16_t* b,
                               std::int64_t length_b);
// 1 when the lengths are equal and the texts are equal after
// wide_lower_in_place on copies of both; else 0.
std::int32_t wide_equal_nocase_nls(const char16_t* a, std::int64_t length_a, const char16_t* b,
                                   std::int64_t length_b);
// Blank-padded comparison: 0 equal, -1 or 1 equal apart from case (the first
// case difference gives the sign), -2 or 2 different.
std::int32_t compare_padded_nocase(const char16_t* a, std::int64_t length_a, const char16_t* b,
                                   std::int64_t length_b);

// ---- classes ----

// 1 when the code is in the class, else 0.
std::int32_t wide_is_digit(char16_t c);
std::int32_t wide_is_lower(char16_t c);
std::int32_t wide_is_upper(char16_t c);
std::int32_t wide_is_alpha(char16_t c);
std::int32_t wide_is_alnum(char16_t c);
std::int32_t wide_is_print(char16_t c);
std::int32_t wide_is_xdigit(char16_t c);
std::int32_t wide_is_punct(char16_t c);
std::int32_t wide_is_graph(char16_t c);
std::int32_t wide_is_cntrl(char16_t c);
// The white-space test never asks the service: 9-13, 32, 133, 160, 5760,
// 8192-8202, 8232, 8233, 8239, 8287, 12288.
std::int32_t wide_is_space(char16_t c);

// Spaces of trimmed_length: mode 0 the blank only; mode 2 the blank and the
// space separators; any other mode the white-space test.
enum TrimMode : std::int32_t {
  TRIM_BLANK = 0,
  TRIM_WHITE_SPACE = 1,
  TRIM_SEPARATORS = 2,
};
// The length without trailing units of the mode's space set.
std::int64_t trimmed_length(const char16_t* text, std::int64_t length, std::int32_t mode);

constexpr std::int32_t min_int(std::int32_t a, std::int32_t b) { return a < b ? a : b; }

}  // namespace gx
