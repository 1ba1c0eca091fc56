// The largest lengths and counts a side of the client link accepts from its
// peer. Every length or count that arrives over the link is held against
// these before it sizes a buffer or indexes memory.
#pragma once

#include <cstdint>

#include "platform/sinks.h"

namespace gx {

// Units of the note text the grid may send during the version check.
inline constexpr std::int64_t kLinkNoteUnits = 2048;
// Units of one piece of generated code.
inline constexpr std::int64_t kLinkCodeUnits = CODE_LINE_MAX;
// Units of message text one fetch brings.
inline constexpr std::int64_t kLinkFetchUnits = 4096;
// Bytes of one string of a request.
inline constexpr std::int64_t kLinkStringBytes = 32 * 1024;
// Items of one array of a request.
inline constexpr std::int64_t kLinkItems = std::int64_t{1} << 24;
// A blob is shorter than this.
inline constexpr std::int64_t kLinkBlobLimit = std::int64_t{1} << 31;
// Key/value pairs of one result table's definition.
inline constexpr std::int32_t kLinkPairs = 4096;
// Units of one key or text of such a pair.
inline constexpr std::int32_t kLinkPairUnits = 4096;
// Bytes of one row of a result table (its layout included).
inline constexpr std::int64_t kLinkRowBytes = std::int64_t{1} << 24;
// Bytes of one batch of result-table rows (a client of this release takes
// the rows of a table in batches): its rows times the larger of a row's size
// and its cells' bytes. A batch of one row may be larger, up to a row's
// limit above.
inline constexpr std::int64_t kLinkBatchBytes = std::int64_t{1} << 20;
// Pieces, and units of their text, of one batch of generated code.
inline constexpr std::int32_t kLinkCodeBatchPieces = 4096;
inline constexpr std::int32_t kLinkCodeBatchUnits = 65536;
// A piece always fits an empty batch.
static_assert(kLinkCodeUnits <= kLinkCodeBatchUnits);
// The largest worker count the root may announce.
inline constexpr std::int32_t kLinkWorkersMax = 65536;

}  // namespace gx
