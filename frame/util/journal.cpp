/*
 * Each call packs its trailing arguments into a va_list, passes it to a function pointer held in
 * the journal, and returns that operation's status unchanged. The journal is dereferenced without
 * a check, so it must not be null.
 */
#include "frame/util/journal.h"

#include <cstdarg>

namespace gx {

GxStatus jnl_post_status(Journal* journal, std::int32_t severity, GxStatus status, ...) {
  va_list args;
  va_start(args, status);
  // The status is kept in a local because va_end has to run before the function returns.
  const GxStatus result = journal->post_status(journal, severity, status, args);
  va_end(args);
  return result;
}

GxStatus jnl_print(Journal* journal, std::int32_t severity, const char16_t* format,
                   std::int64_t format_length, ...) {
  va_list args;
  va_start(args, format_length);
  const GxStatus result = journal->print(journal, severity, format, format_length, args);
  va_end(args);
  return result;
}

GxStatus jnl_format_text(Journal* journal, const char16_t* format, std::int64_t format_length,
                         char16_t* buffer, std::int64_t capacity, std::int64_t* out_length, ...) {
  va_list args;
  // va_start names out_length because it is the last parameter before the variable arguments; a
  // parameter added after it must be named here instead.
  va_start(args, out_length);
  const GxStatus result =
      journal->format_text(journal, format, format_length, buffer, capacity, out_length, args);
  va_end(args);
  return result;
}

GxStatus jnl_format_message(Journal* journal, GxStatus id, char16_t* buffer,
                            std::int64_t capacity, std::int64_t* out_length, ...) {
  va_list args;
  va_start(args, out_length);
  const GxStatus result = journal->message_text(journal, id, buffer, capacity, out_length, args);
  va_end(args);
  return result;
}

}  // namespace gx
