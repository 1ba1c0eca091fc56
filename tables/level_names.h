// Names of the per-level columns of the result tables: the short names a
// prefix, a level number and a level text make, and the P_ and V_ names of
// the predicted probabilities that the name server forms.
//
// Model level k is variable level k of the target when the model's
// first-level flag is 1 and variable level k + 1 when it is 0.
#pragma once

#include <cstdint>

#include "platform/variable_node.h"
#include "platform/kernel.h"
#include "platform/nls.h"

namespace gx {

// The prefixes of append_level_column_name by kind.
enum LevelPrefixKind : std::int32_t {
  LEVEL_PREFIX_PREDICTED = -2,  // "Predicted"
  LEVEL_PREFIX_SELECTED = -1,   // "Selected"
  LEVEL_PREFIX_TARGET = 0,      // "T" (also every kind not listed)
  LEVEL_PREFIX_VALIDATION = 1,  // "V"
  LEVEL_PREFIX_EVENT = 2,       // "E"
};

// Appends the prefix of the kind; then "Response" when the response flag is
// set; else the level number (i + 1 with the number flag, else i) and, for
// "T", "V" and "E", "_" and the text of variable level i. Every unit written
// from the start position on that is not a letter, a digit or "_" becomes
// "_". When the truncated flag is given and already set after the prefix,
// nothing more is appended. 0, or TEXT_BUFFER_FULL with the flag set when
// the capacity ran out (what fits stays).
GxStatus append_level_column_name(const VariableNode* variable, std::int32_t level,
                                  std::int32_t prefix_kind, std::uint8_t response,
                                  Transcoder* transcoder, char16_t* buffer,
                                  std::int64_t* position, std::int64_t capacity,
                                  std::uint8_t* truncated, std::uint8_t number_flag);

// Where make_probability_names puts the names and labels of L levels: level
// k's text at k times the capacity of its buffer, its length in entry k.
struct LevelNameBuffers {
  char16_t* names;
  std::int32_t* name_lengths;
  char16_t* labels;
  std::int32_t* label_lengths;
};

struct ProbabilityNameRequest {
  std::int32_t level_count;        // L (1 for an interval target)
  const VariableNode* target;
  LevelNameBuffers p;              // the P_ names
  const LevelNameBuffers* v;       // the V_ names, or null when not asked for
  std::int32_t name_capacity;      // units per name (32)
  std::int32_t label_capacity;     // units per label (256)
  std::uint8_t first_level_kept;
  std::uint8_t interval_target;
  MemoryPool* pool;
  Transcoder* transcoder;
  std::int32_t locale_id;
  void* locale_context;
  std::int32_t text_option;
};

// Asks the name server ("vqfelip") for the base names and label parts of
// the levels and makes the P_ (and V_) names and labels from them. 0, or
// ST_NO_LEVEL_TEXTS (class target without a level record),
// ST_NO_LEVELS_TO_NAME (no levels), GX_OUT_OF_MEMORY (no server, or an
// allocation failed), ST_NO_NAMING_JOB, TEXT_BUFFER_FULL (a level text
// longer than the target's formatted width), ST_OUTPUT_NAME_REFUSED. The
// job and the server are released on every path.
GxStatus make_probability_names(const ProbabilityNameRequest& request);

}  // namespace gx
