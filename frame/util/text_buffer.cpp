/*
 * Appends names, labels, numbers, messages, class levels and base-62 ids to a UTF-16 buffer that
 * the caller owns. Position, capacity and cut flag travel through a chain of calls, and an append
 * writes at the position and moves it past what it wrote. Text that does not fit is cut and
 * reported as TEXT_BUFFER_FULL. Numbers and ids are formed in a local piece first, while messages
 * are formatted straight into the free room. The shared copy steps add no terminating zero, so the
 * position alone marks the end.
 */
#include "frame/util/text_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/util/journal.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/missing.h"
#include "frame/util/text.h"

namespace gx {
namespace {

constexpr std::int32_t kNumberWidth8 = 8;
constexpr std::int64_t kBase62Digits = 128;  // room for the digits of any id
constexpr std::int64_t kBase62ParseBytes = 128;
// A character's index is its digit value: 0-9, then A-Z as 10-35, then a-z as 36-61.
// parse_base62_id spells out the same order, so the two must change together.
constexpr char kBase62Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Units still free behind the position; 0 when the position is outside the
// buffer, so "capacity minus position" never goes negative.
std::int64_t room_of(const char16_t* buffer, const std::int64_t* position, std::int64_t capacity) {
  // Null pointers also give 0, so a caller that copies only when there is room never follows them.
  if (buffer == nullptr || position == nullptr || *position < 0 || *position >= capacity) {
    return 0;
  }
  return capacity - *position;
}

void set_flag(std::uint8_t* flag, std::uint8_t value) {
  if (flag != nullptr) {
    *flag = value;
  }
}

// The formatted-append rule: copy what fits, write the flag either way.
GxStatus append_piece(const char16_t* piece, std::int64_t length, char16_t* buffer,
                      std::int64_t* position, std::int64_t capacity, std::uint8_t* flag) {
  // A negative length from a formatter counts as an empty piece.
  length = std::max<std::int64_t>(length, 0);
  const std::int64_t room = room_of(buffer, position, capacity);
  const std::int64_t copied = std::min(length, room);
  if (copied > 0) {
    std::memcpy(buffer + *position, piece, static_cast<std::size_t>(copied) * sizeof(char16_t));
    *position += copied;
  }
  const bool cut = copied < length;
  // Writes 0 as well as 1, so an older value does not survive; append_text only ever sets 1.
  set_flag(flag, cut ? 1 : 0);
  return cut ? TEXT_BUFFER_FULL : GX_OK;
}

GxStatus append_missing(char16_t* buffer, std::int64_t* position, std::int64_t capacity,
                        std::uint8_t* flag) {
  return append_text(kMissingText.data(), static_cast<std::int64_t>(kMissingText.size()), buffer,
                     position, capacity, flag);
}

// Converts 8-bit text to UTF-16 through the transcoder (byte by byte when
// there is none); returns the units written, at most capacity.
std::int64_t transcode_bytes(Transcoder* transcoder, const char* bytes, std::int64_t count,
                             char16_t* out, std::int64_t capacity) {
  // Half the largest 64-bit value is the limit, so that capacity * 2, the size in bytes passed
  // below, cannot overflow.
  capacity = std::clamp<std::int64_t>(capacity, 0, std::numeric_limits<std::int64_t>::max() / 2);
  if (count <= 0 || capacity == 0) {
    return 0;
  }
  if (transcoder == nullptr) {
    const std::int64_t n = std::min(count, capacity);
    for (std::int64_t i = 0; i < n; ++i) {
      // The cast keeps bytes above 127 positive: byte 0xE9 becomes code 233 and is not
      // sign-extended.
      out[i] = static_cast<unsigned char>(bytes[i]);
    }
    return n;
  }
  std::int64_t out_bytes = 0;
  transcoder->transcode(transcoder, bytes, count, out, capacity * 2, &out_bytes, 0);
  // The transcoder counts bytes and the callers count units, so 10 bytes give 5. The clamp keeps
  // the result inside the buffer whatever count was reported.
  return std::clamp<std::int64_t>(out_bytes / 2, 0, capacity);
}

// The base-62 digits of an id, most significant first; returns the count.
std::int64_t base62_digits(std::int32_t id, char (&digits)[kBase62Digits]) {
  // Unsigned, so a negative id is written by its bit pattern: -1 counts as 4294967295. Six digits
  // are enough for any 32-bit value.
  auto value = static_cast<std::uint32_t>(id);
  char reversed[kBase62Digits];
  std::int64_t n = 0;
  // Testing at the end gives id 0 its one digit. Remainders come least significant first, hence
  // the reversal below: 125 yields 1, then 2, and is written as "21".
  do {
    reversed[n++] = kBase62Alphabet[value % 62];
    value /= 62;
  } while (value != 0 && n < kBase62Digits);
  for (std::int64_t i = 0; i < n; ++i) {
    digits[i] = reversed[n - 1 - i];
  }
  return n;
}

const LevelRecord* class_levels(const VariableNode* variable) {
  if (variable->level_kind != LEVEL_KIND_CLASS) {
    return nullptr;  // an interval variable's record holds statistics, not levels
  }
  return static_cast<const LevelRecord*>(variable->level_record);
}

// The level's 8-bit text: n bytes of the entry over blanks (a zero byte
// stays a blank), n at most 512; the escaped form doubles every quote byte
// and stops once 512 bytes are made. Returns the bytes made.
std::int64_t level_bytes(const VariableNode* variable, const LevelRecord* record,
                         std::int32_t level, char quote, char (&text)[kLevelTextBytes]) {
  // The smaller of the two widths bounds the read of the entry. A negative formatted width is
  // raised to 0 first, because as an unsigned value it would be huge.
  const std::uint64_t width =
      std::min<std::uint64_t>(variable->length,
                              static_cast<std::uint64_t>(std::max(record->formatted_width, 0)));
  const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(width, kLevelTextBytes));
  // Indexes by level without a check, so the caller must already have tested it against
  // level_count.
  const char* entry = record->levels == nullptr ? nullptr : record->levels[level].text;
  if (entry == nullptr) {
    std::memset(text, ' ', static_cast<std::size_t>(n));
    return n;  // no stored text: blanks only
  }
  std::int64_t made = 0;
  for (std::int64_t i = 0; i < n && made < kLevelTextBytes; ++i) {
    const char byte = entry[i] == 0 ? ' ' : entry[i];
    text[made++] = byte;
    // The second byte of a pair needs its own room test, since the first may have filled the
    // array. With a single quote as quote, O'N of width 3 becomes the 4 bytes O''N. A quote of 0
    // turns the doubling off.
    if (quote != 0 && byte == quote && made < kLevelTextBytes) {
      text[made++] = byte;
    }
  }
  return made;
}

}  // namespace

// Copies what fits: 8 units at position 6 of a capacity of 10 copy 4, move the position to 10 and
// return TEXT_BUFFER_FULL. A null or empty text succeeds even when the buffer is full. The flag is
// never cleared here, so it can gather a cut over several calls if the caller clears it first.
GxStatus append_text(const char16_t* text, std::int64_t length, char16_t* buffer,
                     std::int64_t* position, std::int64_t capacity, std::uint8_t* flag) {
  if (text == nullptr || length <= 0) {
    return GX_OK;
  }
  const std::int64_t room = room_of(buffer, position, capacity);
  const std::int64_t copied = std::min(length, room);
  if (copied > 0) {
    std::memcpy(buffer + *position, text, static_cast<std::size_t>(copied) * sizeof(char16_t));
    *position += copied;
  }
  if (copied < length) {
    set_flag(flag, 1);
    return TEXT_BUFFER_FULL;
  }
  return GX_OK;
}

GxStatus append_text_escaped(const char16_t* text, std::int64_t length, char16_t* buffer,
                            std::int64_t* position, std::int64_t capacity, std::uint8_t* flag,
                            char16_t quote) {
  if (quote == 0) {
    return append_text(text, length, buffer, position, capacity, flag);
  }
  for (std::int64_t i = 0; text != nullptr && i < length; ++i) {
    // A quote unit is appended twice, one unit per call. The first append that fails ends the
    // walk, and the units already written stay in the buffer.
    const std::int64_t copies = text[i] == quote ? 2 : 1;
    for (std::int64_t c = 0; c < copies; ++c) {
      if (const GxStatus status = append_text(&text[i], 1, buffer, position, capacity, flag);
          status != GX_OK) {
        return status;
      }
    }
  }
  return GX_OK;
}

GxStatus append_var_name(const VariableNode* variable, char16_t* buffer, std::int64_t* position,
                         std::int64_t capacity, std::uint8_t* flag) {
  if (variable == nullptr) {
    return GX_OK;
  }
  return append_text(variable->name, variable->name_length, buffer, position, capacity, flag);
}

GxStatus append_var_label_or_name(const VariableNode* variable, char16_t* buffer,
                                  std::int64_t* position, std::int64_t capacity,
                                  std::uint8_t* flag) {
  return append_var_label_or_name_escaped(variable, buffer, position, capacity, flag, 0);
}

GxStatus append_var_label_or_name_escaped(const VariableNode* variable, char16_t* buffer,
                                          std::int64_t* position, std::int64_t capacity,
                                          std::uint8_t* flag, char16_t quote) {
  if (variable == nullptr) {
    return GX_OK;
  }
  // Both the pointer and the length count, so a label of length 0 falls back to the name.
  if (variable->label != nullptr && variable->label_length != 0) {
    return append_text_escaped(variable->label, variable->label_length, buffer, position,
                               capacity, flag, quote);
  }
  return append_var_name(variable, buffer, position, capacity, flag);
}

GxStatus append_number_text(double number, char16_t* buffer, std::int64_t* position,
                            std::int64_t capacity, std::uint8_t* flag, std::int32_t width) {
  if (is_missing(number)) {
    return append_missing(buffer, position, capacity, flag);
  }
  char16_t piece[kPieceUnits];
  std::int64_t length = 0;
  // A width outside 1 to 16 moves to the nearer end of that range.
  format_number_text(number, std::clamp(width, 1, 16), piece, kPieceUnits, &length);
  // The reported length is capped at the size of the piece, so the copy cannot read past it.
  return append_piece(piece, std::min(length, kPieceUnits), buffer, position, capacity, flag);
}

GxStatus append_number_text8(double number, char16_t* buffer, std::int64_t* position,
                             std::int64_t capacity, std::uint8_t* flag) {
  return append_number_text(number, buffer, position, capacity, flag, kNumberWidth8);
}

GxStatus append_integer_text8(std::int64_t integer, char16_t* buffer, std::int64_t* position,
                              std::int64_t capacity, std::uint8_t* flag) {
  // A double holds integers exactly up to 2^53 in size; larger ones may be rounded before they are
  // formatted.
  return append_number_text8(static_cast<double>(integer), buffer, position, capacity, flag);
}

// Formats the integer directly, without the conversion to double that append_integer_text8 makes.
GxStatus append_integer_text(std::int32_t integer, char16_t* buffer, std::int64_t* position,
                             std::int64_t capacity, std::uint8_t* flag) {
  char16_t piece[kPieceUnits];
  std::int64_t length = 0;
  format_integer_text(integer, piece, kPieceUnits, &length);
  return append_piece(piece, std::min(length, kPieceUnits), buffer, position, capacity, flag);
}

GxStatus append_formatted_number(double number, std::uint8_t plus, std::uint8_t zero,
                                 std::int32_t width, std::int32_t precision,
                                 char16_t conversion, Journal* journal, char16_t* buffer,
                                 std::int64_t* position, std::int64_t capacity,
                                 std::uint8_t* flag) {
  if (is_missing(number)) {
    return append_missing(buffer, position, capacity, flag);
  }
  // Takes at most 7 units, as in %+0*.*f, and needs no terminating zero because its length is
  // passed along. The two stars read width and precision from the arguments, so these must come
  // before the number.
  char16_t format[8];
  std::int64_t format_length = 0;
  format[format_length++] = u'%';
  if (plus != 0) {
    format[format_length++] = u'+';
  }
  if (zero != 0) {
    format[format_length++] = u'0';
  }
  format[format_length++] = u'*';
  format[format_length++] = u'.';
  format[format_length++] = u'*';
  format[format_length++] = conversion;

  // A negative precision asks for that many decimals only when the number has a fraction: -2 gives
  // 2 for 3.25 and 0 for 3.0. A fraction of 1e-12 or less counts as none. The smallest 32-bit
  // integer cannot be negated without overflow, so it becomes the largest one.
  if (precision < 0) {
    const double fraction = number - std::trunc(number);
    precision = std::fabs(fraction) > 1e-12
                    ? (precision == std::numeric_limits<std::int32_t>::min()
                           ? std::numeric_limits<std::int32_t>::max()
                           : -precision)
                    : 0;
  }
  char16_t piece[kPieceUnits];
  std::int64_t length = 0;
  const GxStatus status =
      journal != nullptr
          ? jnl_format_text(journal, format, format_length, piece, kPieceUnits, &length, width,
                            precision, number)
          : format_text(nullptr, format, format_length, piece, kPieceUnits, &length, width,
                        precision, number);
  // Returns before the append, so a formatting failure leaves buffer, position and flag as they
  // were.
  if (status != GX_OK) {
    return status;
  }
  return append_piece(piece, std::clamp<std::int64_t>(length, 0, kPieceUnits), buffer, position,
                      capacity, flag);
}

GxStatus append_message_text(void* message_context, GxStatus id, char16_t* buffer,
                             std::int64_t* position, std::int64_t capacity, std::uint8_t* flag) {
  const std::int64_t room = room_of(buffer, position, capacity);
  // Without room the position may be null or outside the buffer, so it is not used; the formatter
  // then gets the buffer's start and a capacity of 0.
  char16_t* at = room > 0 ? buffer + *position : buffer;
  std::int64_t length = 0;
  const GxStatus status = format_catalog_message(message_context, id, at, room, &length);
  // Positive room also proves that position is not null. The clamp keeps it within the capacity
  // whatever length was reported.
  if (room > 0) {
    *position += std::clamp<std::int64_t>(length, 0, room);
  }
  // Any failure sets the flag, not only a lack of room; success leaves it as it was.
  if (status != GX_OK) {
    set_flag(flag, 1);
  }
  return status;
}

GxStatus append_level_text(const VariableNode* variable, std::int32_t level,
                           Transcoder* transcoder, char16_t* buffer, std::int64_t* position,
                           std::int64_t capacity, std::uint8_t* flag) {
  return append_level_text_escaped(variable, level, transcoder, buffer, position, capacity, flag,
                                   0);
}

GxStatus append_level_text_escaped(const VariableNode* variable, std::int32_t level,
                                   Transcoder* transcoder, char16_t* buffer,
                                   std::int64_t* position, std::int64_t capacity,
                                   std::uint8_t* flag, char quote) {
  const LevelRecord* record = variable == nullptr ? nullptr : class_levels(variable);
  // A null variable, one of another kind or a record without level values has no text to show, so
  // the level number is written. This must come before the range test, which reads the record.
  if (record == nullptr || record->level_values == nullptr) {
    return append_integer_text(level, buffer, position, capacity, flag);
  }
  // Levels run from 0 to level_count - 1. Any other number is written as missing, and this is the
  // check that level_bytes relies on.
  if (level < 0 || level >= record->level_count) {
    return append_missing(buffer, position, capacity, flag);
  }
  char bytes[kLevelTextBytes];
  const std::int64_t count = level_bytes(variable, record, level, quote, bytes);
  char16_t units[kLevelTextBytes / 2];
  const std::int64_t made =
      transcode_bytes(transcoder, bytes, count, units, kLevelTextBytes / 2);
  // level_bytes returns the full width with blanks in place of zero bytes, so the padding is cut
  // off here. A level of blanks alone appends nothing and returns GX_OK.
  const std::int64_t kept = trimmed_length(units, made, TRIM_WHITE_SPACE);
  return append_text(units, kept, buffer, position, capacity, flag);
}

GxStatus append_level_id_and_text(const VariableNode* variable, std::int32_t level,
                                  Transcoder* transcoder, char16_t* buffer,
                                  std::int64_t* position, std::int64_t capacity,
                                  std::uint8_t* flag) {
  // Level 125 with the text Yes gives "21 -Yes". The id comes first and writes the flag either
  // way, so an old value is gone before the later parts run. Each failure returns at once, so
  // nothing follows a part that was cut.
  GxStatus status = append_base62_id_at(level, transcoder, buffer, position, capacity, flag);
  if (status != GX_OK) {
    return status;
  }
  constexpr std::u16string_view kSeparator = u" -";
  status = append_text(kSeparator.data(), static_cast<std::int64_t>(kSeparator.size()), buffer,
                       position, capacity, flag);
  if (status != GX_OK) {
    return status;
  }
  return append_level_text(variable, level, transcoder, buffer, position, capacity, flag);
}

// Writes from the start of the buffer, not at a position, and hands the number of units back
// through out_length. A null buffer gives a length of 0.
GxStatus append_base62_id(std::int32_t id, char16_t* buffer, std::int64_t* out_length,
                          std::int64_t capacity, Transcoder* transcoder) {
  char digits[kBase62Digits];
  const std::int64_t count = base62_digits(id, digits);
  const std::int64_t units =
      buffer == nullptr ? 0 : transcode_bytes(transcoder, digits, count, buffer, capacity);
  if (out_length != nullptr) {
    *out_length = units;
  }
  return GX_OK;
}

GxStatus append_base62_id_at(std::int32_t id, Transcoder* transcoder, char16_t* buffer,
                             std::int64_t* position, std::int64_t capacity, std::uint8_t* flag) {
  // The digits go to a local piece first, so that append_piece can apply the cut and flag rule at
  // the caller's position.
  char16_t piece[kBase62Digits];
  std::int64_t length = 0;
  append_base62_id(id, piece, &length, kBase62Digits, transcoder);
  return append_piece(piece, length, buffer, position, capacity, flag);
}

GxStatus parse_base62_id(const char16_t* text, std::int64_t length, std::int32_t* out_value,
                         Transcoder*) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  const std::int64_t count = text == nullptr ? 0 : std::clamp<std::int64_t>(length, 0,
                                                                            kBase62ParseBytes);
  // Goes from the last digit to the first with power as the weight: "21" gives 1 * 1, then 2 * 62,
  // together 125. Null or empty text gives 0 and GX_OK.
  std::int64_t value = 0;
  std::int64_t power = 1;  // saturates above kLimit
  GxStatus status = GX_OK;
  for (std::int64_t i = count - 1; i >= 0; --i) {
    const char16_t c = text[i];
    std::int64_t digit = -1;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (c >= u'A' && c <= u'Z') {
      digit = c - u'A' + 10;
    } else if (c >= u'a' && c <= u'z') {
      digit = c - u'a' + 36;
    } else {
      // A unit above z ends the walk with 1, any other unit outside the alphabet with 2.
      status = c > u'z' ? 1u : 2u;
      break;
    }
    // Tested before the addition, so value never passes kLimit. The sixth digit from the right
    // weighs 916132832 and can be at most 2. A 0 passes at any place, so leading zeros are
    // accepted.
    if (digit != 0 && (power > kLimit || digit * power > kLimit - value)) {
      status = 2;
      break;
    }
    value += digit * power;
    // Growth stops once the weight is above kLimit; going on for up to 128 digits would overflow
    // 64 bits.
    power = power > kLimit ? power : power * 62;
  }
  // Written on failure too, with the value of the digits right of the stopping point, so a caller
  // must look at the status before using it.
  if (out_value != nullptr) {
    *out_value = static_cast<std::int32_t>(value);
  }
  return status;
}

}  // namespace gx
