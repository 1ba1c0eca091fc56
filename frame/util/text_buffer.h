// Bounded text buffers: every text the engine composes is built by
// appending pieces to a caller's UTF-16 buffer of fixed capacity. The
// buffer is described by four values that every append takes: the buffer,
// the position (units already used; read and advanced), the capacity, and an
// optional truncation flag. The text is not terminated.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/util/status_ids.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/variable_node.h"

namespace gx {

// The text of a missing number.
inline constexpr std::u16string_view kMissingText = u"MISSING";

// The longest piece a formatted append makes, and the longest 8-bit level
// text (the transcoded level text is at most this many bytes too).
inline constexpr std::int64_t kPieceUnits = 512;
inline constexpr std::int64_t kLevelTextBytes = 512;

// Plain append: stores the units that fit; when the capacity is reached
// before the end, sets the flag (when given) and returns TEXT_BUFFER_FULL.
// A length of 0 or below, or a null text, appends nothing. The flag is only
// ever set here, never cleared.
GxStatus append_text(const char16_t* text, std::int64_t length, char16_t* buffer,
                     std::int64_t* position, std::int64_t capacity, std::uint8_t* flag);

// As append_text, writing every quote unit twice (0: no quote, plain
// append). When the buffer fills before a unit, the units written so far
// stay, the flag is set and TEXT_BUFFER_FULL is returned.
GxStatus append_text_escaped(const char16_t* text, std::int64_t length, char16_t* buffer,
                            std::int64_t* position, std::int64_t capacity, std::uint8_t* flag,
                            char16_t quote);

// The variable's name; its label when it has one, else its name.
GxStatus append_var_name(const VariableNode* variable, char16_t* buffer, std::int64_t* position,
                         std::int64_t capacity, std::uint8_t* flag);
GxStatus append_var_label_or_name(const VariableNode* variable, char16_t* buffer,
                                  std::int64_t* position, std::int64_t capacity,
                                  std::uint8_t* flag);
// As append_var_label_or_name, doubling each quote unit in the label (0:
// none); the name is appended unchanged.
GxStatus append_var_label_or_name_escaped(const VariableNode* variable, char16_t* buffer,
                                          std::int64_t* position, std::int64_t capacity,
                                          std::uint8_t* flag, char16_t quote);

// Formatted appends: the piece is made in a local text of at most 512 units
// and cut at the capacity; the flag (when given) is written with 1 when cut
// and 0 otherwise. A missing number appends "MISSING" by the plain rule.
//
// The number through the host's number formatter, width clamped to 1..16.
GxStatus append_number_text(double number, char16_t* buffer, std::int64_t* position,
                            std::int64_t capacity, std::uint8_t* flag, std::int32_t width);
GxStatus append_number_text8(double number, char16_t* buffer, std::int64_t* position,
                             std::int64_t capacity, std::uint8_t* flag);
GxStatus append_integer_text8(std::int64_t integer, char16_t* buffer, std::int64_t* position,
                              std::int64_t capacity, std::uint8_t* flag);
GxStatus append_integer_text(std::int32_t integer, char16_t* buffer, std::int64_t* position,
                             std::int64_t capacity, std::uint8_t* flag);
// The number through the printf-style format "%[+][0]*.*<conversion>" of
// the formatting journal (the process-wide formatter when there is none). A
// negative precision p means |p| decimals when the number has a fractional
// part above 1e-12 in magnitude, else 0. A failing format is returned and
// nothing is appended.
GxStatus append_formatted_number(double number, std::uint8_t plus, std::uint8_t zero,
                                 std::int32_t width, std::int32_t precision,
                                 char16_t conversion, Journal* journal, char16_t* buffer,
                                 std::int64_t* position, std::int64_t capacity,
                                 std::uint8_t* flag);

// The catalogue text of a message, written behind the position with the
// remaining room; a nonzero catalogue status sets the flag and is returned.
GxStatus append_message_text(void* message_context, GxStatus id, char16_t* buffer,
                             std::int64_t* position, std::int64_t capacity, std::uint8_t* flag);

// The formatted text of a class variable's level, trailing blanks dropped;
// "MISSING" for an index outside the levels; the index as an integer when
// the variable has no level list. The escaped form doubles every byte equal
// to the quote character (0: none).
GxStatus append_level_text(const VariableNode* variable, std::int32_t level,
                           Transcoder* transcoder, char16_t* buffer, std::int64_t* position,
                           std::int64_t capacity, std::uint8_t* flag);
GxStatus append_level_text_escaped(const VariableNode* variable, std::int32_t level,
                                   Transcoder* transcoder, char16_t* buffer,
                                   std::int64_t* position, std::int64_t capacity,
                                   std::uint8_t* flag, char quote);
// The level index in base 62, then " -", then the level text.
GxStatus append_level_id_and_text(const VariableNode* variable, std::int32_t level,
                                  Transcoder* transcoder, char16_t* buffer,
                                  std::int64_t* position, std::int64_t capacity,
                                  std::uint8_t* flag);

// Writes the id in base 62 (0-9, A-Z, a-z; most significant first) from the
// start of the buffer; out_length receives the units written. A negative id
// is taken as its unsigned 32-bit value. Returns 0.
GxStatus append_base62_id(std::int32_t id, char16_t* buffer, std::int64_t* out_length,
                          std::int64_t capacity, Transcoder* transcoder);
// The base-62 id appended at the position by the formatted-append rule.
GxStatus append_base62_id_at(std::int32_t id, Transcoder* transcoder, char16_t* buffer,
                             std::int64_t* position, std::int64_t capacity, std::uint8_t* flag);
// Reads a base-62 id (at most its first 128 units). Returns 0; 1 at a
// character beyond "z"; 2 at any other character that is not a digit, or
// when the value passes 2^31-1. The value read so far is stored in every
// case; an empty text gives 0.
GxStatus parse_base62_id(const char16_t* text, std::int64_t length, std::int32_t* out_value,
                         Transcoder* transcoder);

}  // namespace gx
