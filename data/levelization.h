// The levelization model's operations: the engine makes the model and
// releases it; the data-delivery component fills it through the slots of
// the record (platform/levelization.h holds the record and the contract).
#pragma once

#include <cstdint>

#include "platform/levelization.h"

namespace gx {

// 0, or 1 with *out cleared. Without a pool the model makes "WORKPOOL" and
// owns it. The name is not kept.
std::int32_t levelization_model_create(MemoryPool* pool, LevelizationModel** out,
                                       const char16_t* name, std::int64_t name_length);

ModelEffect* model_add_named_effect(LevelizationModel* model, const char16_t* name,
                                    std::int32_t name_length, std::int32_t capacity,
                                    std::int32_t leading_count);
std::int32_t model_add_main_effects(LevelizationModel* model);
std::int32_t model_put_member(ModelEffect* effect, VariableNode* variable, std::int32_t slot);
ModelEffect* model_add_effect(LevelizationModel* model, const char16_t* name,
                              std::int32_t name_length, VariableNode* const* members,
                              std::int32_t member_count, std::int32_t leading_count);
std::int32_t model_finalise(LevelizationModel* model);
ModelEffect* model_find_effect(LevelizationModel* model, const ModelEffect* record);
std::int32_t model_compare_effects(const ModelEffect* a, const ModelEffect* b);
ModelEffect* model_set_effect_members(LevelizationModel* model, ModelEffect* effect,
                                      VariableNode* const* members, std::int32_t member_count,
                                      std::int32_t leading_count);
std::int32_t model_remove_effect(LevelizationModel* model, ModelEffect* effect,
                                 std::int32_t free_effect);
std::int32_t model_count_by_kind(const LevelizationModel* model, std::int32_t kind);

// Replaces the model's own dictionary (destroyed with its nodes) by the
// instance's, which the model then only borrows.
void levelization_model_borrow(LevelizationModel* model, VariableDictionary* dictionary);

// The teardown: the dictionary is destroyed (with its nodes) only when the
// model does not borrow it, then the pool when the model owns it; otherwise
// the model's own blocks go back to the pool. Clears the handle.
void levelization_model_release(LevelizationModel** handle);

}  // namespace gx
