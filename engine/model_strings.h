// The byte strings of the model parameters that travel behind the record
// from a grid client to the root, in the order they travel, and typed
// access to a field by its offset.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/model_params.h"

namespace gx {

struct ModelString {
  std::size_t pointer;
  std::size_t count;
};
inline constexpr ModelString kModelStrings[] = {
    {offsetof(ModelParams, event_level), offsetof(ModelParams, event_level_length)},
    {offsetof(ModelParams, training_level), offsetof(ModelParams, training_level_length)},
    {offsetof(ModelParams, validation_level), offsetof(ModelParams, validation_level_length)},
    {offsetof(ModelParams, test_level), offsetof(ModelParams, test_level_length)},
};

template <typename T>
T model_field(const ModelParams& params, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&params) + offset, sizeof value);
  return value;
}

template <typename T>
void set_model_field(ModelParams* params, std::size_t offset, T value) {
  std::memcpy(reinterpret_cast<unsigned char*>(params) + offset, &value, sizeof value);
}

}  // namespace gx
