// The texts of a variable as views: what the generated text shows for it.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/variable_node.h"

namespace gx {

inline std::u16string_view variable_name(const VariableNode* variable) {
  if (variable == nullptr || variable->name == nullptr || variable->name_length <= 0) return {};
  return {variable->name, static_cast<std::size_t>(variable->name_length)};
}

// The label when the variable has one, else the name.
inline std::u16string_view variable_label_or_name(const VariableNode* variable) {
  if (variable != nullptr && variable->label != nullptr && variable->label_length > 0) {
    return {variable->label, static_cast<std::size_t>(variable->label_length)};
  }
  return variable_name(variable);
}

// The level record of a class variable; null for a variable without one
// (an interval variable's record holds statistics, not levels).
inline const LevelRecord* class_level_record(const VariableNode* variable) {
  if (variable == nullptr || variable->level_kind != LEVEL_KIND_CLASS) return nullptr;
  return static_cast<const LevelRecord*>(variable->level_record);
}

}  // namespace gx
