// The fixed-layout records that travel between a grid client and the grid
// root, their sizes at each protocol level, and one layout description per
// record and level. The descriptions are the contract with the receive
// operations of the transport (GridComm.recv_from_client,
// FamilyServices.receive): a reader hands the description of what it reads,
// and the transport converts by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "platform/engine.h"
#include "platform/grid.h"
#include "platform/model_params.h"
#include "platform/sinks.h"

extern "C" {

struct CrossValidationItem;

// The tree selector of a result table.
struct TreeSelection {
  std::int32_t selector;  // 0: -1 the chosen tree, -2 all trees, else a tree index
  std::int32_t second_word;  // 4
};
static_assert(sizeof(TreeSelection) == 8);
static_assert(offsetof(TreeSelection, second_word) == 4);

// What a result table tells of its model: the record of platform/sinks.h,
// whose offsets the layouts below rely on.
static_assert(sizeof(ResultTableInfo) == 32);
static_assert(offsetof(ResultTableInfo, tree_count) == 4);
static_assert(offsetof(ResultTableInfo, chosen_tree) == 8);
static_assert(offsetof(ResultTableInfo, chosen_criterion) == 12);
static_assert(offsetof(ResultTableInfo, target_levels) == 16);
static_assert(offsetof(ResultTableInfo, has_validation) == 20);
static_assert(offsetof(ResultTableInfo, has_test) == 24);
static_assert(offsetof(ResultTableInfo, chosen_depth) == 28);

// The request of a cross-validation; its items travel behind it.
struct CrossValidationRequest {
  std::int32_t model_id;  // 0
  std::int32_t reserved4;
  std::uint64_t flags;       // 8: bit 0 asks for the prune-value search
  std::int32_t item_count;   // 16
  std::int32_t reserved20;
  CrossValidationItem* items;       // 24
  std::int32_t fold_count;          // 32
  std::uint8_t assess_after_search; // 36
  std::uint8_t reserved37[3];
  std::int32_t fold_method;  // 40
  std::int32_t reserved44;
};
static_assert(sizeof(CrossValidationRequest) == 48);
static_assert(offsetof(CrossValidationRequest, flags) == 8);
static_assert(offsetof(CrossValidationRequest, item_count) == 16);
static_assert(offsetof(CrossValidationRequest, items) == 24);
static_assert(offsetof(CrossValidationRequest, fold_count) == 32);
static_assert(offsetof(CrossValidationRequest, assess_after_search) == 36);
static_assert(offsetof(CrossValidationRequest, fold_method) == 40);

struct CrossValidationResult {
  std::int32_t word0;  // 0
  std::int32_t reserved4;
  double* values;  // 8: one per item
};
static_assert(sizeof(CrossValidationResult) == 16);
static_assert(offsetof(CrossValidationResult, values) == 8);

// One range of candidate prune values.
struct CrossValidationItem {
  double first;               // 0
  double last;                // 8
  double step;                // 16
  std::int32_t step_count;    // 24
  std::int32_t reserved28;
};
static_assert(sizeof(CrossValidationItem) == 32);
static_assert(offsetof(CrossValidationItem, last) == 8);
static_assert(offsetof(CrossValidationItem, step) == 16);
static_assert(offsetof(CrossValidationItem, step_count) == 24);

}  // extern "C"

namespace gx {

// ---- record types and protocol levels ----

enum VersionedRecord : std::int32_t {
  RECORD_INSTANCE_PARAMS = 0,
  RECORD_MODEL_PARAMS = 1,
  RECORD_TREE_SELECTION = 2,
  RECORD_RESULT_TABLE_INFO = 3,
  RECORD_CV_REQUEST = 4,
  RECORD_CV_RESULT = 5,
  RECORD_CV_ITEM = 6,
};
inline constexpr std::int32_t RECORD_TYPE_COUNT = 7;

// Levels 0 to 3 belong to older peers; a level-0 peer speaks no level
// exchange and sends no status ahead of its records.
inline constexpr std::int32_t PROTOCOL_LEVEL_CURRENT = 4;
inline constexpr std::int32_t PROTOCOL_LEVEL_COUNT = 5;

// Bytes of each record type at each level; 0: the record does not exist at
// that level. Every sender and receiver reads its sizes here.
inline constexpr std::int32_t kRecordSizes[RECORD_TYPE_COUNT][PROTOCOL_LEVEL_COUNT] = {
    {80, 304, 304, 304, 304},  // InstanceParams
    {272, 584, 584, 584, 584},  // ModelParams
    {0, 8, 8, 8, 8},            // TreeSelection
    {0, 12, 24, 32, 32},        // ResultTableInfo
    {0, 0, 0, 48, 48},          // CrossValidationRequest
    {0, 0, 0, 16, 16},          // CrossValidationResult
    {0, 0, 0, 32, 32},          // CrossValidationItem
};

// The size of a record type at a level; 0 for a type or level outside the
// table.
constexpr std::int32_t record_size(std::int32_t type, std::int32_t level) {
  if (type < 0 || type >= RECORD_TYPE_COUNT || level < 0 || level >= PROTOCOL_LEVEL_COUNT) {
    return 0;
  }
  return kRecordSizes[type][level];
}

static_assert(record_size(RECORD_INSTANCE_PARAMS, PROTOCOL_LEVEL_CURRENT) ==
              sizeof(InstanceParams));
static_assert(record_size(RECORD_MODEL_PARAMS, PROTOCOL_LEVEL_CURRENT) == sizeof(ModelParams));
static_assert(record_size(RECORD_TREE_SELECTION, PROTOCOL_LEVEL_CURRENT) ==
              sizeof(TreeSelection));
static_assert(record_size(RECORD_RESULT_TABLE_INFO, PROTOCOL_LEVEL_CURRENT) ==
              sizeof(ResultTableInfo));
static_assert(record_size(RECORD_CV_REQUEST, PROTOCOL_LEVEL_CURRENT) ==
              sizeof(CrossValidationRequest));
static_assert(record_size(RECORD_CV_RESULT, PROTOCOL_LEVEL_CURRENT) ==
              sizeof(CrossValidationResult));
static_assert(record_size(RECORD_CV_ITEM, PROTOCOL_LEVEL_CURRENT) ==
              sizeof(CrossValidationItem));

// The largest record: the size of a work buffer that serves every type.
inline constexpr std::int32_t kRecordMaxSize = 584;

// ---- walking a layout description ----

// The width of a kind as a record field; 0 for a kind that is no field.
constexpr std::int32_t wire_field_width(std::uint8_t kind) {
  switch (kind) {
    case WIRE_BYTE:
    case WIRE_WORD1:
      return 1;
    case WIRE_UTF16:
      return 2;
    case WIRE_INT32:
    case WIRE_STRING:
    case WIRE_WORD4:
      return 4;
    case WIRE_DOUBLE:
    case WIRE_POINTER:
    case WIRE_INT64:
      return 8;
    default:
      return 0;
  }
}

// The width of one item of a plain buffer of a kind: character data is one
// byte an item; 0 for a kind that describes no buffer.
constexpr std::int32_t wire_item_width(std::uint8_t kind) {
  return kind == WIRE_STRING ? 1 : wire_field_width(kind);
}

// One field of a record as the walk places it.
struct WireField {
  std::int32_t offset;
  std::int32_t bytes;
  std::uint8_t kind;
  std::uint8_t count;
  std::uint8_t flags;
};

// A description never has more entries than this; a longer one is malformed.
inline constexpr std::int32_t kWireMaxEntries = 256;

// Walks a record layout, placing each field at the next multiple of its
// width, and calls visit(WireField) for each. Returns the record's size,
// padded to a multiple of its widest field, or -1 when the description is
// not a well-formed record layout (no WIRE_BEGIN first, a kind that is no
// field, a field count of 0, no WIRE_END followed by the terminator).
template <typename Visit>
constexpr std::int64_t wire_walk(const TypeDescriptor* d, Visit&& visit) {
  // (No null test while the compiler evaluates: some compilers cannot
  // compare a global's address there; a null description does not compile.)
  if ((!std::is_constant_evaluated() && d == nullptr) || d[0].kind != WIRE_BEGIN ||
      d[0].count != 0) {
    return -1;
  }
  std::int64_t offset = 0;
  std::int64_t widest = 1;
  for (std::int32_t i = 1; i < kWireMaxEntries; ++i) {
    const TypeDescriptor e = d[i];
    if (e.kind == WIRE_END && e.count == 0) {
      const TypeDescriptor t = d[i + 1];
      if (t.count != 0 || t.zero != 0 || t.flags != 0 || t.kind != 0) {
        return -1;
      }
      return (offset + widest - 1) / widest * widest;
    }
    const std::int32_t width = wire_field_width(e.kind);
    if (width == 0 || e.count == 0) {
      return -1;
    }
    offset = (offset + width - 1) / width * width;
    const std::int32_t bytes = width * e.count;
    visit(WireField{static_cast<std::int32_t>(offset), bytes, e.kind, e.count, e.flags});
    offset += bytes;
    widest = width > widest ? width : widest;
  }
  return -1;
}

constexpr std::int64_t wire_record_bytes(const TypeDescriptor* d) {
  return wire_walk(d, [](const WireField&) {});
}

// ---- the layouts ----

namespace wire {

constexpr TypeDescriptor field(std::uint8_t kind, std::uint8_t count = 1,
                               std::uint8_t flags = 0) {
  return {count, 0, flags, kind};
}
inline constexpr TypeDescriptor kByte = field(WIRE_BYTE);
inline constexpr TypeDescriptor kInt32 = field(WIRE_INT32);
inline constexpr TypeDescriptor kDouble = field(WIRE_DOUBLE);
inline constexpr TypeDescriptor kPointer = field(WIRE_POINTER);
inline constexpr TypeDescriptor kInt64 = field(WIRE_INT64);
// Character data of a 4-byte word: with identity conversion an integer
// described this way arrives unchanged (InstanceParams 88 and 92,
// ModelParams 268, 272 and 284 are integers); the description is the
// contract with the receive operations and stays as it is.
inline constexpr TypeDescriptor kString4 = field(WIRE_STRING, 1, WIRE_FLAG_40);

// A record layout of the first `fields` entries of a field list.
template <std::size_t Fields, std::size_t N>
constexpr std::array<TypeDescriptor, Fields + 3> record(const TypeDescriptor (&all)[N]) {
  static_assert(Fields <= N);
  std::array<TypeDescriptor, Fields + 3> out{};
  out[0] = {0, 0, 0, WIRE_BEGIN};
  for (std::size_t i = 0; i < Fields; ++i) {
    out[i + 1] = all[i];
  }
  out[Fields + 1] = {0, 0, 0, WIRE_END};
  return out;
}

// How many leading fields of a field list begin below an offset.
template <std::size_t N>
constexpr std::size_t fields_below(const TypeDescriptor (&all)[N], std::int64_t end) {
  const auto whole = record<N>(all);
  std::size_t count = 0;
  wire_walk(whole.data(), [&](const WireField& f) {
    if (f.offset < end) {
      ++count;
    }
  });
  return count;
}

// The fields of InstanceParams, in record order.
inline constexpr TypeDescriptor kInstanceParamsFields[] = {
    kPointer,                                          // 0 client connection
    kInt32,                                            // 8 grid rank
    kPointer, kPointer, kPointer, kPointer, kPointer,  // 16..48 variable lists
    kInt32, kInt32,                                    // 56, 60
    kPointer,                                          // 64
    kInt32, kInt32,                                    // 72, 76: the last field of level 0
    kInt32, kInt32,                                    // 80, 84
    kString4, kString4,                                // 88, 92 frequency index
    kInt32, kInt32, kInt32,                            // 96, 100, 104
    kInt32, kInt32, kInt32, kInt32, kInt32, kInt32, kInt32, kInt32, kInt32,  // 108..140
    kInt64,                                                                  // 144
    kInt64, kInt64, kInt64, kInt64, kInt64, kInt64, kInt64, kInt64, kInt64,  // 152..216
    kDouble, kDouble, kDouble, kDouble, kDouble,                             // 224..256
    kDouble, kDouble, kDouble, kDouble, kDouble,                             // 264..296
};

// The fields of ModelParams, in record order. The seed at 192 is described
// as one byte, as the peers expect.
inline constexpr TypeDescriptor kModelParamsFields[] = {
    kPointer, kPointer, kPointer, kPointer, kPointer, kPointer, kPointer, kPointer,  // 0..56
    kInt32, kInt32, kInt32, kInt32, kInt32, kInt32,                                  // 64..84
    kPointer,                                                                        // 88
    kInt32, kInt32,                                                                  // 96, 100
    kDouble, kDouble, kDouble,                                                       // 104..120
    kInt32, kInt32,                                                                  // 128, 132
    kPointer, kInt32,                                                                // 136, 144
    kPointer, kInt32, kInt32, kInt32, kInt32,  // 152, 160..172
    kDouble,                                   // 176
    kInt64,                                    // 184
    kByte,                                     // 192
    kPointer, kInt32,                          // 200, 208
    kDouble, kDouble,                          // 216, 224
    kInt32, kInt32, kInt32, kInt32, kInt32,    // 232..248
    kDouble,                                   // 256
    kInt32,                                    // 264: the last field of level 0
    kString4, kString4,                        // 268, 272
    kInt32, kInt32,                            // 276, 280
    kString4,                                  // 284 leaf limit
    kInt32, kInt32,                            // 288, 292
    kDouble, kDouble,                          // 296, 304
    kInt32, kInt32,                            // 312, 316
    field(WIRE_UTF16, 3, WIRE_FLAG_40),        // 320: three UTF-16 units
    kPointer, kPointer,                        // 328, 336
    kDouble,                                   // 344
    kPointer, kInt32,                          // 352, 360
    kPointer,                                  // 368
    kInt32, kInt32, kInt32, kInt32, kInt32, kInt32, kInt32, kInt32, kInt32, kInt32,
    kInt32,                                                                          // 376..416
    kInt64, kInt64, kInt64, kInt64, kInt64, kInt64, kInt64, kInt64, kInt64, kInt64,  // 424..496
    kDouble, kDouble, kDouble, kDouble, kDouble, kDouble, kDouble, kDouble, kDouble,
    kDouble,  // 504..576
};

inline constexpr TypeDescriptor kTreeSelectionFields[] = {kInt32, kInt32};

inline constexpr TypeDescriptor kResultTableInfoFields[] = {kInt32, kInt32, kInt32, kInt32,
                                                            kInt32, kInt32, kInt32, kInt32};

inline constexpr TypeDescriptor kCvRequestFields[] = {
    kInt32,                                // 0 model id
    field(WIRE_INT64, 1, WIRE_FLAG_40),    // 8 flags
    kInt32,                                // 16 item count
    kPointer,                              // 24 items
    field(WIRE_WORD4, 1, WIRE_FLAG_40),    // 32 fold count
    field(WIRE_WORD1, 1, WIRE_FLAG_40),    // 36 assess after the search
    kInt32,                                // 40 fold method
};

inline constexpr TypeDescriptor kCvResultFields[] = {kInt32, kPointer};

inline constexpr TypeDescriptor kCvItemFields[] = {kDouble, kDouble, kDouble,
                                                   field(WIRE_WORD4, 1, WIRE_FLAG_40)};

template <std::size_t N>
constexpr auto whole(const TypeDescriptor (&all)[N]) {
  return record<N>(all);
}

inline constexpr auto kInstanceParams = whole(kInstanceParamsFields);
inline constexpr auto kInstanceParamsLevel0 =
    record<fields_below(kInstanceParamsFields, 80)>(kInstanceParamsFields);
inline constexpr auto kModelParams = whole(kModelParamsFields);
// Level 0 describes the fields up to the one at 264; its 272 bytes end in
// four bytes of padding.
inline constexpr auto kModelParamsLevel0 =
    record<fields_below(kModelParamsFields, 268)>(kModelParamsFields);
inline constexpr auto kTreeSelection = whole(kTreeSelectionFields);
inline constexpr auto kResultTableInfoLevel1 =
    record<fields_below(kResultTableInfoFields, 12)>(kResultTableInfoFields);
inline constexpr auto kResultTableInfoLevel2 =
    record<fields_below(kResultTableInfoFields, 24)>(kResultTableInfoFields);
inline constexpr auto kResultTableInfo = whole(kResultTableInfoFields);
inline constexpr auto kCvRequest = whole(kCvRequestFields);
inline constexpr auto kCvResult = whole(kCvResultFields);
inline constexpr auto kCvItem = whole(kCvItemFields);

}  // namespace wire

// The layout of each record type at each level; null where the record does
// not exist.
inline constexpr const TypeDescriptor* kRecordLayouts[RECORD_TYPE_COUNT][PROTOCOL_LEVEL_COUNT] = {
    {wire::kInstanceParamsLevel0.data(), wire::kInstanceParams.data(),
     wire::kInstanceParams.data(), wire::kInstanceParams.data(), wire::kInstanceParams.data()},
    {wire::kModelParamsLevel0.data(), wire::kModelParams.data(), wire::kModelParams.data(),
     wire::kModelParams.data(), wire::kModelParams.data()},
    {nullptr, wire::kTreeSelection.data(), wire::kTreeSelection.data(),
     wire::kTreeSelection.data(), wire::kTreeSelection.data()},
    {nullptr, wire::kResultTableInfoLevel1.data(), wire::kResultTableInfoLevel2.data(),
     wire::kResultTableInfo.data(), wire::kResultTableInfo.data()},
    {nullptr, nullptr, nullptr, wire::kCvRequest.data(), wire::kCvRequest.data()},
    {nullptr, nullptr, nullptr, wire::kCvResult.data(), wire::kCvResult.data()},
    {nullptr, nullptr, nullptr, wire::kCvItem.data(), wire::kCvItem.data()},
};

// The layout of a record type at a level; null for a type or level outside
// the table or a record the level lacks.
constexpr const TypeDescriptor* record_layout(std::int32_t type, std::int32_t level) {
  if (record_size(type, level) == 0) {
    return nullptr;
  }
  return kRecordLayouts[type][level];
}

// Every layout walks to the size of the table (the table above holds one
// exactly where the record exists).
constexpr bool record_layouts_match_sizes() {
  for (std::int32_t t = 0; t < RECORD_TYPE_COUNT; ++t) {
    for (std::int32_t l = 0; l < PROTOCOL_LEVEL_COUNT; ++l) {
      const std::int64_t want = kRecordSizes[t][l];
      if (want != 0 && wire_record_bytes(kRecordLayouts[t][l]) != want) {
        return false;
      }
    }
  }
  return true;
}
static_assert(record_layouts_match_sizes());

// ---- plain buffers ----

// 4-byte arguments, ids, lengths and ready flags.
inline constexpr TypeDescriptor kWireInt32[] = {{0, 0, 0, WIRE_INT32}, {}};
// 8-byte statuses and lengths.
inline constexpr TypeDescriptor kWireInt64[] = {{0, 0, 0, WIRE_INT64}, {}};
// UTF-16 text.
inline constexpr TypeDescriptor kWireUtf16[] = {{0, 0, 0, WIRE_UTF16}, {}};
// Statistics.
inline constexpr TypeDescriptor kWireDouble[] = {{0, 0, 0, WIRE_DOUBLE}, {}};
// Byte strings: the texts that follow ModelParams.
inline constexpr TypeDescriptor kWireString[] = {{0, 0, 0, WIRE_STRING}, {}};

}  // namespace gx
