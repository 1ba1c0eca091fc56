// The data-representation component "vqbir": a 24-byte descriptor of this
// process's data representation (equal byte for byte between processes of
// one representation), and converters from another representation to ours.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

extern "C" {

inline constexpr std::int64_t REPRESENTATION_SIZE = 24;

// Type codes of Converter.convert.
inline constexpr std::uint32_t CONVERT_INT64 = 0x19000000u;   // 8-byte integers
inline constexpr std::uint32_t CONVERT_INT32 = 0x1b000000u;   // 4-byte integers
inline constexpr std::uint32_t CONVERT_UTF16 = 0x1f400000u;   // UTF-16 units
inline constexpr std::uint32_t CONVERT_BYTES = 0x06000000u;   // bytes, unchanged

struct ConvertType {
  std::uint32_t code;
  std::uint32_t reserved;  // 0
};

struct Converter {
  // 0 on success, nonzero when the bytes cannot be converted.
  std::int32_t (*convert)(Converter* self, const ConvertType* type, const void* source,
                          std::int64_t source_bytes, void* destination,
                          std::int64_t destination_bytes);
  void (*release)(Converter* self);
};

struct DataRepresentationService {
  ComponentHeader header;
  // Fills `size` (24) bytes with the local descriptor.
  GxStatus (*local_descriptor)(DataRepresentationService* self, void* buffer, std::int64_t size,
                               std::int64_t reserved1, std::int64_t reserved2);
  // A converter from the sender's representation to the local one, or null
  // when the sender's descriptor is not understood.
  Converter* (*create_converter)(DataRepresentationService* self, Journal* journal,
                                 const void* sender, const void* local);
};

}  // extern "C"
