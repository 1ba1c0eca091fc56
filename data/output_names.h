// Names and labels of the columns that scoring, generated code and result
// tables add to the data they write: a fixed prefix of the output kind put
// over the first units of a base name, and a catalogue label naming the
// target.
#pragma once

#include <cstdint>
#include <string_view>

#include "data/status_ids.h"
#include "platform/kernel.h"

namespace gx {

// Output kinds 0 to 50 (`OutputNameKind`); the ones this system's own
// callers use are named.
enum class OutputNameKind : std::int32_t {
  PredictedProbability = 9,  // "P_"
  Warnings = 39,             // "_WARN_"
  LowerConfidence = 37,      // "PLC_", takes a confidence level
  UpperConfidence = 38,      // "PUC_", takes a confidence level
  Value = 40,                // "V_"
  Group = 41,                // "GRP_"
  Last = 50,
};

// A text argument: UTF-16 units and their count.
struct WideText {
  const char16_t* text;
  std::int32_t length;
};

// An out text: on entry `length` is the buffer's capacity in units, on
// return the length of what was written.
struct WideBuffer {
  char16_t* text;
  std::int32_t length;
};

// The prefix of a kind (empty for kinds without one and for kinds above 50).
std::u16string_view output_prefix(std::int32_t kind);

// The label message id of a kind: MSG_OUTPUT_LABEL_FIRST + kind for 0 to 49,
// 0 for 50.
constexpr GxStatus output_label_id(std::int32_t kind) {
  return kind >= 0 && kind < 50 ? MSG_OUTPUT_LABEL_FIRST + static_cast<GxStatus>(kind) : 0u;
}

// Makes the name and/or the label of an output column. 0 on success, 1 on
// failure: a kind above 50 (unsigned), kind 39 without both outputs, a label
// the catalogue cannot make in the buffer's room, or a name that does not
// fit: the base name longer than the name buffer, a negative length, or a
// base name shorter than the kind's prefix. Nothing is ever written past a
// buffer's capacity; on failure of the name the label is left unmade.
// `confidence` is read for kinds 37 and 38 only: the label gets
// confidence x 100, and a confidence outside [0, 1] raises the overflow
// condition (the label is made all the same).
std::int32_t make_output_name(void* message_context, std::int32_t kind, const WideText* base,
                              const WideText* target, WideBuffer* name, WideBuffer* label,
                              double confidence = 0.0);

}  // namespace gx
