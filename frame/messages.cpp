#include "frame/messages.h"

#include <algorithm>
#include <cstdarg>

#include "frame/util/text_buffer.h"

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
  if (formatted != GX_OK || length <= 0) return false;
  append_text(text, std::min(length, kStatusTextUnits), instance->message_text,
              &instance->message_length, instance->message_capacity, nullptr);
  append_text(u"\n", 1, instance->message_text, &instance->message_length,
              instance->message_capacity, nullptr);
  return true;
}

}  // namespace gx
