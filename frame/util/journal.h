// Thin shims from convenient variadic calls to the kernel's journal
// operations, which take argument lists.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace gx {

GxStatus jnl_post_status(Journal* journal, std::int32_t severity, GxStatus status, ...);
GxStatus jnl_print(Journal* journal, std::int32_t severity, const char16_t* format,
                   std::int64_t format_length, ...);
GxStatus jnl_format_text(Journal* journal, const char16_t* format, std::int64_t format_length,
                         char16_t* buffer, std::int64_t capacity, std::int64_t* out_length, ...);
GxStatus jnl_format_message(Journal* journal, GxStatus id, char16_t* buffer,
                            std::int64_t capacity, std::int64_t* out_length, ...);

}  // namespace gx
