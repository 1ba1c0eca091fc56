// The caller's callbacks through which results leave the engine.
#pragma once

#include "platform/kernel.h"

extern "C" {

// Receives one line of generated text; a nonzero result stops the generation.
using CodeWriter = std::int32_t (*)(const char16_t* text, std::int64_t length, void* data,
                                    std::int32_t mode);
inline constexpr std::int64_t CODE_LINE_MAX = 4096;

// One stage of the result-table chain; the caller's table writer has the same
// shape. Each operation comes with its own context.
struct ResultSink {
  GxStatus (*define)(void* context, std::int32_t column_count, const void* columns,
                     const std::int32_t* column_ids, std::int32_t table_id, const void* pairs,
                     std::int32_t pair_count);
  void* define_context;
  GxStatus (*write)(void* context, const void* row, const std::int32_t* offsets,
                    std::int64_t row_size, std::int64_t row_count, std::int32_t table_id);
  void* write_context;
  GxStatus (*close)(void* context, std::int32_t table_id);
  void* close_context;
};

}  // extern "C"
