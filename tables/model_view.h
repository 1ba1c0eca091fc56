// What the result tables read of a model and its instance, in one place.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/engine_instance.h"
#include "tree/metrics.h"
#include "tree/store.h"

namespace gx {

// The current root of tree t of the model, or null when there is none.
inline TreeNode* model_tree(const ModelContext& model, std::int32_t t) {
  if (model.trees == nullptr || t < 0 || t >= model.tree_count || model.trees[t] == nullptr) {
    return nullptr;
  }
  return model.trees[t]->root;
}

inline bool has_validation_rows(const ModelContext& model) {
  return model.validation_blocks != nullptr;
}
inline bool has_test_rows(const ModelContext& model) { return model.test_blocks != nullptr; }
inline bool is_interval_model(const ModelContext& model) { return model.target_level_count < 0; }

// The variable level of model level 0: 0 when the target kept its first
// level, 1 when create model dropped it.
inline std::int32_t first_variable_level(const ModelContext& model) {
  return model.first_level_kept != 0 ? 0 : 1;
}

// What the leaf metrics read of the model.
inline MetricModel metric_model(const ModelContext& model) {
  return {model.cells_per_entry, model.target_level_count < 0, model.params.metrics};
}

// The message context of every catalogue text and formatted number.
inline void* message_context(const EngineInstance* instance) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(instance->locale_context));
}

// The catalogue id of a split criterion's name as the model tables show it.
GxStatus criterion_text_id(std::uint32_t criterion);

}  // namespace gx
