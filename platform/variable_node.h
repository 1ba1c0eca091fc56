// The record of one variable, and of one result-table or scoring-output
// column. Its layout is external: the caller's table writer reads result
// columns at fixed byte offsets, so every offset below is pinned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gx {

// `VariableNode.data_type` values (ColumnType).
inline constexpr std::uint32_t COLUMN_TYPE_CHAR8 = 0;   // 8-bit characters
inline constexpr std::uint32_t COLUMN_TYPE_DOUBLE = 1;  // an 8-byte number
inline constexpr std::uint32_t COLUMN_TYPE_CHAR16 = 2;  // UTF-16 characters

// `VariableNode.level_kind` values.
inline constexpr std::uint32_t LEVEL_KIND_INTERVAL = 0;
inline constexpr std::uint32_t LEVEL_KIND_CLASS = 1;

// Role codes (`VariableNode.type`) used by this system.
inline constexpr std::uint32_t ROLE_INPUT = 0;          // target, inputs, partition
inline constexpr std::uint32_t ROLE_RESULT_COLUMN = 10;  // result-table and output columns
inline constexpr std::uint32_t ROLE_COUNT = 12;          // roles 0..11 are interpreted

// One level of a class variable: its formatted 8-bit text.
struct LevelEntry {
  const char* text;
};
static_assert(sizeof(LevelEntry) == 8);

// The level record of a class variable, supplied by the data-delivery
// component and read by prepare inputs and the text writers.
struct LevelRecord {
  std::int32_t level_count;
  std::int32_t formatted_width;
  const std::int64_t* level_values;  // one per level, or null
  const LevelEntry* levels;          // one per level, or null
};
static_assert(sizeof(LevelRecord) == 24);
static_assert(offsetof(LevelRecord, formatted_width) == 4);
static_assert(offsetof(LevelRecord, level_values) == 8);
static_assert(offsetof(LevelRecord, levels) == 16);

// The level record of an interval variable: its four statistics first.
struct IntervalLevelRecord {
  double stats[4];
};
static_assert(sizeof(IntervalLevelRecord) == 32);

// Fixed fields of a node; in a dictionary the node's texts follow in the
// same block (name, format name, label, extra bytes, no gaps).
struct VariableNode {
  std::uint32_t data_type;  // ColumnType
  std::uint32_t level_kind;  // 1 class, 0 interval
  std::uint32_t type;        // role code 0..11
  std::uint32_t list_code;
  std::uint32_t host_a;
  std::int32_t index;
  const char16_t* name;
  std::int64_t name_length;  // UTF-16 units
  const char16_t* format;
  std::int64_t format_length;
  std::uint32_t flags;
  std::uint32_t pad60;
  std::uint64_t width;   // bytes of one value in a row
  std::uint64_t length;  // display length
  std::uint32_t format_width;
  std::uint32_t format_decimals;
  std::int32_t extra_length;  // bytes
  std::uint32_t host_b;
  const std::uint8_t* extra;
  std::uint64_t host_c;
  std::uint64_t host_d;
  VariableNode* next;
  VariableNode* prev;
  std::uint64_t reserved136;
  std::int32_t row_offset;
  // Run fields: filled after the node is added, never copied by add and
  // never kept in a blob.
  std::int32_t list_position;
  std::int32_t kind_position;
  std::int32_t formatted_width;  // from the level record
  void* level_record;            // LevelRecord or IntervalLevelRecord, or null
  std::uint64_t run_reserved[7];
  std::uint32_t host_e;
  std::uint32_t pad228;
  const char16_t* label;
  std::int64_t label_length;
  std::uint32_t host_f;
  std::uint32_t pad252;
};

static_assert(sizeof(VariableNode) == 256);
static_assert(alignof(VariableNode) == 8);
static_assert(offsetof(VariableNode, data_type) == 0);
static_assert(offsetof(VariableNode, level_kind) == 4);
static_assert(offsetof(VariableNode, type) == 8);
static_assert(offsetof(VariableNode, list_code) == 12);
static_assert(offsetof(VariableNode, host_a) == 16);
static_assert(offsetof(VariableNode, index) == 20);
static_assert(offsetof(VariableNode, name) == 24);
static_assert(offsetof(VariableNode, name_length) == 32);
static_assert(offsetof(VariableNode, format) == 40);
static_assert(offsetof(VariableNode, format_length) == 48);
static_assert(offsetof(VariableNode, flags) == 56);
static_assert(offsetof(VariableNode, width) == 64);
static_assert(offsetof(VariableNode, length) == 72);
static_assert(offsetof(VariableNode, format_width) == 80);
static_assert(offsetof(VariableNode, format_decimals) == 84);
static_assert(offsetof(VariableNode, extra_length) == 88);
static_assert(offsetof(VariableNode, host_b) == 92);
static_assert(offsetof(VariableNode, extra) == 96);
static_assert(offsetof(VariableNode, host_c) == 104);
static_assert(offsetof(VariableNode, host_d) == 112);
static_assert(offsetof(VariableNode, next) == 120);
static_assert(offsetof(VariableNode, prev) == 128);
static_assert(offsetof(VariableNode, reserved136) == 136);
static_assert(offsetof(VariableNode, row_offset) == 144);
static_assert(offsetof(VariableNode, list_position) == 148);
static_assert(offsetof(VariableNode, kind_position) == 152);
static_assert(offsetof(VariableNode, formatted_width) == 156);
static_assert(offsetof(VariableNode, level_record) == 160);
static_assert(offsetof(VariableNode, run_reserved) == 168);
static_assert(offsetof(VariableNode, host_e) == 224);
static_assert(offsetof(VariableNode, label) == 232);
static_assert(offsetof(VariableNode, label_length) == 240);
static_assert(offsetof(VariableNode, host_f) == 248);

// The run fields start here and end before `host_e`; add clears them.
inline constexpr std::size_t kRunFieldsBegin = offsetof(VariableNode, list_position);
inline constexpr std::size_t kRunFieldsEnd = offsetof(VariableNode, host_e);

}  // namespace gx
