// Whether a variable's format is the bare default, which generated output
// leaves unnamed: "BEST" for a number, "$" for a text (unit by unit, case
// sensitive, nothing more). A variable without any format text reads as
// the default too: there is no name to write for it.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/variable_node.h"

namespace gx {

inline bool has_default_format(const VariableNode* variable) {
  if (variable == nullptr) return false;
  if (variable->format == nullptr || variable->format_length <= 0) return true;
  const std::u16string_view format(variable->format,
                                   static_cast<std::size_t>(variable->format_length));
  return variable->data_type == COLUMN_TYPE_DOUBLE ? format == u"BEST" : format == u"$";
}

}  // namespace gx
