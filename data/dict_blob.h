// The dictionary blob: a dictionary as one contiguous block in the sender's
// data representation, headed by the 24-byte descriptor of that
// representation. A receiver of another representation converts every field
// through the data-representation component.
//
// Layout (integers in the sender's representation; fields unaligned from
// the first record on, so they are read and written with memcpy):
//   0  24 bytes  representation descriptor
//   24 int64     total length in bytes, header included
//   32 int32     node count
//   36 int32     bytes per text unit (the writer stores 2)
//   40 uint32    the dictionary's flags
//   44           the first node record
// Each node: an 80-byte record of twenty 32-bit fields, then the name,
// format name and label (units x unit width bytes each) and the extra bytes.
// The blob keeps only the low 32 bits of width, length and the text
// lengths: larger values do not cross between processes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/dictionary.h"

namespace gx {

inline constexpr std::size_t BLOB_REPRESENTATION = 0;
inline constexpr std::size_t BLOB_TOTAL_LENGTH = 24;
inline constexpr std::size_t BLOB_NODE_COUNT = 32;
inline constexpr std::size_t BLOB_UNIT_WIDTH = 36;
inline constexpr std::size_t BLOB_FLAGS = 40;
inline constexpr std::size_t BLOB_HEADER_SIZE = 44;

// Offsets within a node record.
inline constexpr std::size_t BLOB_NODE_DATA_TYPE = 0;
inline constexpr std::size_t BLOB_NODE_LEVEL_KIND = 4;
inline constexpr std::size_t BLOB_NODE_ROLE = 8;
inline constexpr std::size_t BLOB_NODE_LIST_CODE = 12;
inline constexpr std::size_t BLOB_NODE_HOST_A = 16;
inline constexpr std::size_t BLOB_NODE_INDEX = 20;
inline constexpr std::size_t BLOB_NODE_NAME_LENGTH = 24;
inline constexpr std::size_t BLOB_NODE_FORMAT_LENGTH = 28;
inline constexpr std::size_t BLOB_NODE_FLAGS = 32;
inline constexpr std::size_t BLOB_NODE_WIDTH = 36;
inline constexpr std::size_t BLOB_NODE_LENGTH = 40;
inline constexpr std::size_t BLOB_NODE_FORMAT_WIDTH = 44;
inline constexpr std::size_t BLOB_NODE_FORMAT_DECIMALS = 48;
inline constexpr std::size_t BLOB_NODE_EXTRA_LENGTH = 52;
inline constexpr std::size_t BLOB_NODE_HOST_B = 56;
inline constexpr std::size_t BLOB_NODE_ROW_OFFSET = 60;
inline constexpr std::size_t BLOB_NODE_HOST_E = 64;
inline constexpr std::size_t BLOB_NODE_LABEL_LENGTH = 68;
inline constexpr std::size_t BLOB_NODE_HOST_F = 72;
inline constexpr std::size_t BLOB_NODE_RESERVED = 76;
inline constexpr std::size_t BLOB_NODE_SIZE = 80;
static_assert(BLOB_NODE_RESERVED + 4 == BLOB_NODE_SIZE);
static_assert(BLOB_FLAGS + 4 == BLOB_HEADER_SIZE);

inline constexpr std::int64_t BLOB_MAX_LENGTH = 0x7fffffff;

// The blob, allocated from `pool` (not zero-filled), or null. The total
// length goes to *out_length when given.
void* dict_to_blob(VariableDictionary* dictionary, std::int64_t* out_length, MemoryPool* pool);

// A new finalised dictionary in a pool of its own, or null. `received` is
// the number of bytes that arrived: the blob's total length must equal it,
// and nothing beyond it is read. The blob is only read and may be freed
// afterwards.
VariableDictionary* dict_from_blob(const void* blob, std::int64_t received);

}  // namespace gx
