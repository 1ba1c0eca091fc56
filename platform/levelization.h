// The levelization model as the data-delivery component sees it: the
// description of the run's variables handed to that component. A list of effects, each a named group of
// member variables of the model's dictionary, with the operations through
// which that component fills and finalises it.
//
// Contract with the data-delivery component. The engine hands over a model
// whose dictionary is the instance's (borrowed). The component then:
//   1. finalises the dictionary (dict_finalise) if it is not already;
//   2. adds its effects with `model_add_effect`, giving the role-0 variables
//      of the dictionary as member lists (members of other roles than 0 and
//      11, or of level kinds other than 0 and 1, are skipped);
//   3. calls `model_finalise`, after which the model's member tables hold
//      the distinct interval and class members in ascending variable index
//      and every effect's positions point into them;
//   4. fills `VariableNode.level_record` of every variable (LevelRecord for
//      class variables, IntervalLevelRecord for interval variables) and
//      `VariableNode.formatted_width`; the records stay valid until the data
//      source is closed;
//   5. may ask `model_count_by_kind` for the byte totals of the role-6
//      variables.
// The component never destroys the model; the instance releases it with
// `levelization_model_release`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dictionary.h"
#include "platform/kernel.h"
#include "platform/variable_node.h"

namespace gx {

// ModelEffect.code
inline constexpr std::int32_t EFFECT_EMPTY = 6;
inline constexpr std::int32_t EFFECT_ONE_CLASS = 7;
inline constexpr std::int32_t EFFECT_LEADING_CLASSES = 8;
inline constexpr std::int32_t EFFECT_CLASSES = 9;
inline constexpr std::int32_t EFFECT_ONE_INTERVAL = 10;
inline constexpr std::int32_t EFFECT_INTERVALS = 11;
inline constexpr std::int32_t EFFECT_MIXED_LEADING = 12;
inline constexpr std::int32_t EFFECT_MIXED = 13;

inline constexpr std::int32_t EFFECTS_DIFFERENT = 999;

struct LevelizationModel;

struct ModelEffect {
  std::int32_t name_length;
  const char16_t* name;  // terminated by a 0 unit
  std::int32_t capacity;
  std::int32_t interval_count;
  std::int32_t class_count;
  std::int32_t leading_count;
  std::int32_t other_count;
  std::int32_t* class_spare;
  std::uint64_t* interval_spare;
  std::int32_t* interval_positions;
  std::int32_t* class_positions;  // two 32-bit values per class member
  VariableNode** members;         // class members first, then interval members
  VariableNode** interval_members;
  VariableNode** class_members;
  std::int32_t code;
  std::int32_t put_count;
  ModelEffect* next;
};
static_assert(sizeof(ModelEffect) == 112);
static_assert(offsetof(ModelEffect, name) == 8);
static_assert(offsetof(ModelEffect, capacity) == 16);
static_assert(offsetof(ModelEffect, interval_count) == 20);
static_assert(offsetof(ModelEffect, class_count) == 24);
static_assert(offsetof(ModelEffect, interval_positions) == 56);
static_assert(offsetof(ModelEffect, class_positions) == 64);
static_assert(offsetof(ModelEffect, members) == 72);
static_assert(offsetof(ModelEffect, interval_members) == 80);
static_assert(offsetof(ModelEffect, class_members) == 88);
static_assert(offsetof(ModelEffect, code) == 96);
static_assert(offsetof(ModelEffect, next) == 104);

using ModelAddNamedEffectFn = ModelEffect* (*)(LevelizationModel* model, const char16_t* name,
                                               std::int32_t name_length, std::int32_t capacity,
                                               std::int32_t leading_count);
using ModelAddMainEffectsFn = std::int32_t (*)(LevelizationModel* model);
using ModelPutMemberFn = std::int32_t (*)(ModelEffect* effect, VariableNode* variable,
                                          std::int32_t slot);
using ModelAddEffectFn = ModelEffect* (*)(LevelizationModel* model, const char16_t* name,
                                          std::int32_t name_length, VariableNode* const* members,
                                          std::int32_t member_count, std::int32_t leading_count);
using ModelFinaliseFn = std::int32_t (*)(LevelizationModel* model);
using ModelFindEffectFn = ModelEffect* (*)(LevelizationModel* model, const ModelEffect* record);
using ModelCompareEffectsFn = std::int32_t (*)(const ModelEffect* a, const ModelEffect* b);
using ModelSetEffectMembersFn = ModelEffect* (*)(LevelizationModel* model, ModelEffect* effect,
                                                 VariableNode* const* members,
                                                 std::int32_t member_count,
                                                 std::int32_t leading_count);
using ModelRemoveEffectFn = std::int32_t (*)(LevelizationModel* model, ModelEffect* effect,
                                             std::int32_t free_effect);
using ModelCountByKindFn = std::int32_t (*)(const LevelizationModel* model, std::int32_t kind);

// The kinds of count_by_kind: sums over the role-6 variables of the widths,
// or of the lengths of those of one data type. Any other kind counts 0.
enum ModelCountKind : std::int32_t {
  COUNT_WIDTHS = 3,
  COUNT_TEXT8_LENGTHS = 4,
  COUNT_NUMBER_LENGTHS = 5,
  COUNT_TEXT16_LENGTHS = 6,
};
static_assert(COUNT_WIDTHS == 3 && COUNT_TEXT8_LENGTHS == 4 && COUNT_NUMBER_LENGTHS == 5 &&
              COUNT_TEXT16_LENGTHS == 6);

struct LevelizationModel {
  MemoryPool* pool;
  std::int32_t effect_count;
  std::int32_t design_code;
  ModelAddNamedEffectFn add_named_effect;
  ModelAddMainEffectsFn add_main_effects;
  ModelPutMemberFn put_member;
  ModelAddEffectFn add_effect;
  ModelFinaliseFn finalise;
  ModelFindEffectFn find_effect;
  ModelCompareEffectsFn compare_effects;
  ModelSetEffectMembersFn set_effect_members;
  ModelRemoveEffectFn remove_effect;
  VariableDictionary* dictionary;
  std::uint8_t owns_pool;
  std::uint8_t finalised;
  ModelEffect* head;
  ModelEffect* tail;
  std::int32_t interval_slots;
  std::int32_t class_slots;
  VariableNode** interval_members;
  VariableNode** class_members;
  ModelCountByKindFn count_by_kind;
  std::uint8_t dictionary_borrowed;
  std::uint8_t option_byte;
};
static_assert(sizeof(LevelizationModel) == 160);
static_assert(offsetof(LevelizationModel, add_named_effect) == 16);
static_assert(offsetof(LevelizationModel, add_main_effects) == 24);
static_assert(offsetof(LevelizationModel, put_member) == 32);
static_assert(offsetof(LevelizationModel, add_effect) == 40);
static_assert(offsetof(LevelizationModel, finalise) == 48);
static_assert(offsetof(LevelizationModel, find_effect) == 56);
static_assert(offsetof(LevelizationModel, compare_effects) == 64);
static_assert(offsetof(LevelizationModel, set_effect_members) == 72);
static_assert(offsetof(LevelizationModel, remove_effect) == 80);
static_assert(offsetof(LevelizationModel, dictionary) == 88);
static_assert(offsetof(LevelizationModel, head) == 104);
static_assert(offsetof(LevelizationModel, interval_slots) == 120);
static_assert(offsetof(LevelizationModel, interval_members) == 128);
static_assert(offsetof(LevelizationModel, class_members) == 136);
static_assert(offsetof(LevelizationModel, count_by_kind) == 144);

}  // namespace gx
