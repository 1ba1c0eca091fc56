/*
 * Formats catalogue texts and appends them to the instance's message buffer, one message per line.
 * append_status_message has the journal format the text into a local array, passes it through
 * append_one_line to escape control units, and then adds the line end itself. Both share
 * message_text, message_length and message_capacity of the instance.
 */
#include "frame/messages.h"

#include <algorithm>
#include <cstdarg>

#include "frame/util/text_buffer.h"
#include "platform/text_escape.h"

namespace gx {
namespace {

// A status's text is at most this long.
constexpr std::int64_t kStatusTextUnits = 2048;

}  // namespace

bool append_status_message(EngineInstance* instance, GxStatus status, ...) {
  if (instance == nullptr || instance->journal == nullptr || instance->message_text == nullptr) {
    return false;
  }
  char16_t text[kStatusTextUnits];
  std::int64_t length = 0;
  va_list args;
  va_start(args, status);
  const GxStatus formatted = instance->journal->message_text(instance->journal, status, text,
                                                              kStatusTextUnits, &length, args);
  va_end(args);
  // A failed or empty formatting appends nothing, not even a line end.
  if (formatted != GX_OK || length <= 0) return false;
  // The length is held to the array's size, so a larger reported length cannot read past it.
  append_one_line(instance, text, std::min(length, kStatusTextUnits));
  // Added directly, because append_one_line would write the line end as an escape.
  append_text(u"\n", 1, instance->message_text, &instance->message_length,
              instance->message_capacity, nullptr);
  return true;
}

void append_one_line(EngineInstance* instance, const char16_t* text, std::int64_t length) {
  if (instance == nullptr || instance->message_text == nullptr || text == nullptr) return;
  // Runs of plain units as they are, each control unit as its escape.
  std::int64_t start = 0;
  // The extra step at i == length flushes the last run. For "ab", a tab and "c", i = 2 writes "ab"
  // and the tab's escape, and i = 4 writes "c".
  for (std::int64_t i = 0; i <= length; ++i) {
    if (i < length && !control_unit(text[i])) continue;
    append_text(text + start, i - start, instance->message_text, &instance->message_length,
                instance->message_capacity, nullptr);
    if (i < length) {
      char16_t piece[6];
      const std::u16string_view shown = shown_unit(text[i], piece);
      append_text(shown.data(), static_cast<std::int64_t>(shown.size()), instance->message_text,
                  &instance->message_length, instance->message_capacity, nullptr);
    }
    start = i + 1;
  }
}

}  // namespace gx
