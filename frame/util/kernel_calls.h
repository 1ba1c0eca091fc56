// Routines that reach the kernel's catalogue, number formatting, host queries
// and waits, plus log2_exact. Each passes the kernel's status on unchanged.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace gx {

// Waits through the task given, or the calling thread's task, or the main
// task; without any, GX_NO_OWNER and no wait.
GxStatus wait_for_handles(void* task, std::int32_t count, Event** events,
                          std::int32_t* out_index, std::uint8_t wait_all,
                          std::int64_t timeout_ms);

GxStatus format_text(void* owner, const char16_t* format, std::int64_t format_length,
                     char16_t* buffer, std::int64_t capacity, std::int64_t* out_length, ...);
GxStatus format_catalog_message(void* owner, GxStatus id, char16_t* buffer,
                                std::int64_t capacity, std::int64_t* out_length, ...);

GxStatus get_host_info(std::uint64_t block[25]);
std::uint32_t host_info_word();

GxStatus format_integer_text(std::int32_t value, char16_t* buffer, std::int64_t capacity,
                             std::int64_t* out_length);
GxStatus format_number_text(double value, std::int32_t width, char16_t* buffer,
                            std::int64_t capacity, std::int64_t* out_length);

double log2_exact(double x);

}  // namespace gx
