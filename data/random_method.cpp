/*
 * Asks the random-number layer which method the streams will get and reports on it in the
 * instance's messages. A bad status only adds a warning line; a method that needs a key is refused
 * when the engine draws.
 */
#include "data/random_method.h"

#include "data/status_ids.h"
#include "frame/messages.h"
#include "frame/util/text_buffer.h"
#include "rng/status_ids.h"
#include "rng/stream.h"

namespace gx {
namespace {

// A warning line of the messages: the program shows these apart from the
// notes.
void append_warning(EngineInstance* instance, const RngMethodCheck& check) {
  if (instance->message_text == nullptr) return;
  const std::int64_t before = instance->message_length;
  append_text(u"WARNING: ", 9, instance->message_text, &instance->message_length,
              instance->message_capacity, nullptr);
  const bool written =
      check.status == RNG_UNKNOWN_METHOD
          ? append_status_message(instance, ST_RANDOM_METHOD_UNKNOWN, check.asked_length,
                                  check.asked, check.name)
          : append_status_message(instance, check.status);
  // Without its status text the prefix would stand alone, so the length goes back to its value
  // before the prefix.
  if (!written) instance->message_length = before;
}

}  // namespace

GxStatus check_random_method(EngineInstance* instance, bool draws, bool warn) {
  RngMethodCheck check;
  rng_check_method(&check);
  if (warn && check.status != GX_OK) append_warning(instance, check);
  if (!draws || !check.needs_key) return GX_OK;
  // The refusal is returned even when its message could not be added.
  if (append_status_message(instance, ST_RANDOM_METHOD_NEEDS_KEY, check.name)) {
    instance->message_status = ST_RANDOM_METHOD_NEEDS_KEY;
  }
  return ST_RANDOM_METHOD_NEEDS_KEY;
}

}  // namespace gx
