// The kernel's national-language service: transcoding, case, character
// classes and number texts.
#pragma once

#include "platform/kernel.h"

extern "C" {

struct Transcoder {
  // Converts `length` bytes of text in the transcoder's encoding into UTF-16.
  // Capacity and out length count bytes.
  GxStatus (*transcode)(Transcoder* self, const void* text, std::int64_t length, char16_t* buffer,
                        std::int64_t capacity_bytes, std::int64_t* out_bytes, std::int64_t flags);
  void (*release)(Transcoder* self);
};

struct NumberFormatter {
  // (value, reserved 0, minimum width 1, request word 0x40000, buffer, capacity, out length)
  GxStatus (*format_integer)(NumberFormatter* self, std::int32_t value, std::int32_t reserved,
                             std::int32_t min_width, std::uint32_t request, char16_t* buffer,
                             std::int64_t capacity, std::int64_t* out_length);
  // (value, reserved 0, width, 1, buffer, capacity, out length)
  GxStatus (*format_double)(NumberFormatter* self, double value, std::int32_t reserved,
                            std::int32_t width, std::int32_t mode, char16_t* buffer,
                            std::int64_t capacity, std::int64_t* out_length);
};

inline constexpr std::uint32_t NUMBER_REQUEST_INTEGER = 0x40000u;

struct NlsService {
  // The locale object for a locale id; null when none can be made.
  Transcoder* (*transcoder)(NlsService* self, std::int32_t locale_id, std::int64_t reserved1,
                            std::int64_t reserved2);
  char16_t (*to_upper_char)(NlsService* self, char16_t c);
  char16_t (*to_lower_char)(NlsService* self, char16_t c);
  // Nonzero when the class bits of c meet the mask.
  std::uint32_t (*char_class)(NlsService* self, char16_t c, std::uint32_t mask);
  NumberFormatter* (*number_formatter)(NlsService* self);
  // The service table the service carries (its load operation fetches the
  // class component) and the slot that holds that component once loaded.
  KernelServices* services;
  void* class_component;
};

}  // extern "C"
