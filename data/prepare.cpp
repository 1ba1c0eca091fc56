#include "data/prepare.h"

#include <cstring>
#include <limits>

#include "data/dictionary.h"
#include "data/grid_share.h"
#include "data/levelization.h"
#include "data/model.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/util/pool_alloc.h"
#include "platform/variable_node.h"

namespace gx {
namespace {

constexpr std::uint32_t kFlaggedClass = 0x800u;

bool is_class(const VariableNode* v) { return v->level_kind == LEVEL_KIND_CLASS; }

VariableDictionary* prepared_dictionary(EngineInstance* instance) {
  if (instance->levelization != nullptr && instance->levelization->dictionary != nullptr) {
    return instance->levelization->dictionary;
  }
  return instance->dictionary;
}

// Drops the tables of an earlier preparation.
void drop_tables(EngineInstance* instance) {
  MemoryPool* pool = instance->pool;
  pool_release(pool, instance->storage_codes);
  pool_release(pool, instance->level_counts);
  pool_release(pool, instance->level_offsets);
  pool_release(pool, instance->level_values);
  pool_release(pool, instance->level_values_wide);
  pool_release(pool, instance->interval_stats);
  instance->storage_codes = nullptr;
  instance->level_counts = nullptr;
  instance->level_offsets = nullptr;
  instance->level_values = nullptr;
  instance->level_values_wide = nullptr;
  instance->interval_stats = nullptr;
  instance->class_count = 0;
  instance->class_flagged_count = 0;
  instance->interval_count = 0;
  instance->level_total = 0;
}

// Numbers the variables (list and kind positions), counts them by kind and
// finds the frequency variable.
std::int32_t number_variables(EngineInstance* instance, VariableDictionary* dict) {
  std::int32_t position = 0;
  std::int32_t classes = 0;
  std::int32_t intervals = 0;
  const std::int32_t frequency = instance->params.frequency_index;
  for (VariableNode* v = dict->head; v != nullptr; v = v->next) {
    v->list_position = position++;
    if (is_class(v)) {
      v->kind_position = classes++;
      if ((v->flags & kFlaggedClass) != 0) {
        ++instance->class_flagged_count;
      } else {
        ++instance->class_count;
      }
    } else {
      v->kind_position = intervals++;
      ++instance->interval_count;
    }
    if (frequency >= 0 && v->index == frequency) {
      instance->frequency_variable = v;
    }
  }
  return position;
}

std::int32_t class_variable_count(const EngineInstance* instance) {
  return instance->class_count + instance->class_flagged_count;
}

bool fits_32_bits(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

// The storage code, level count and level values of one class variable
// (not of role 10).
GxStatus describe_class(EngineInstance* instance, VariableNode* v, bool& wide) {
  const auto* record = static_cast<const LevelRecord*>(v->level_record);
  if (record == nullptr) {
    return ST_NO_LEVEL_RECORD;
  }
  const std::int32_t n = record->level_count;
  instance->storage_codes[v->list_position] = storage_code_for_levels(n);
  if (n <= 0) {
    return ST_NO_LEVELS;
  }
  instance->level_counts[v->kind_position] = n;
  if (record->level_values != nullptr) {
    for (std::int32_t i = 0; i < n && !wide; ++i) {
      wide = !fits_32_bits(record->level_values[i]);
    }
  }
  const std::uint64_t declared = v->length;
  const std::int64_t formatted = record->formatted_width;
  const std::int64_t narrower =
      declared < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
              static_cast<std::int64_t>(declared) < formatted
          ? static_cast<std::int64_t>(declared)
          : formatted;
  return narrower > kMaxFormattedWidth ? ST_LEVEL_TOO_WIDE : GX_OK;
}

// Every variable's storage code, and its level count (class) or its four
// statistics (interval).
GxStatus describe_variables(EngineInstance* instance, VariableDictionary* dict, bool& wide) {
  for (VariableNode* v = dict->head; v != nullptr; v = v->next) {
    if (!is_class(v)) {
      const auto* record = static_cast<const IntervalLevelRecord*>(v->level_record);
      if (record == nullptr) {
        return ST_NO_LEVEL_RECORD;
      }
      instance->storage_codes[v->list_position] = STORAGE_DOUBLE;
      std::memcpy(instance->interval_stats + 4 * static_cast<std::int64_t>(v->kind_position),
                  record->stats, sizeof(record->stats));
      continue;
    }
    if (v->type == ROLE_RESULT_COLUMN) {
      instance->storage_codes[v->list_position] = STORAGE_TWO_LEVELS;
      instance->level_counts[v->kind_position] = 0;
      continue;
    }
    if (const GxStatus s = describe_class(instance, v, wide); s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

// The level values of the class variables laid end to end, with each
// variable's offset, by kind position.
void fill_level_values(EngineInstance* instance, VariableDictionary* dict) {
  std::int64_t stored = 0;
  for (VariableNode* v = dict->head; v != nullptr; v = v->next) {
    if (!is_class(v)) continue;
    instance->level_offsets[v->kind_position] = static_cast<std::int32_t>(stored);
    if (v->type == ROLE_RESULT_COLUMN) continue;
    const auto* record = static_cast<const LevelRecord*>(v->level_record);
    const std::int32_t n = instance->level_counts[v->kind_position];
    if (record == nullptr || record->level_values == nullptr) continue;
    for (std::int32_t i = 0; i < n; ++i, ++stored) {
      const std::int64_t value = record->level_values[i];
      if (instance->level_values_wide != nullptr) {
        instance->level_values_wide[stored] = static_cast<double>(value);
      } else {
        instance->level_values[stored] = static_cast<std::int32_t>(value);
      }
    }
  }
}

// The tables the root computed (and the width of the level values) reach
// every grid process.
GxStatus share_variable_tables(EngineInstance* instance, std::int32_t variables,
                               std::uint8_t* wide) {
  GxStatus s = grid_share(instance, wide, 1, GridItem::Byte);
  if (s == GX_OK) s = grid_share(instance, instance->storage_codes, variables, GridItem::Int32);
  if (s == GX_OK) {
    s = grid_share(instance, instance->level_counts, class_variable_count(instance),
                   GridItem::Int32);
  }
  if (s == GX_OK) {
    s = grid_share(instance, instance->interval_stats, 4 * static_cast<std::int64_t>(instance->interval_count),
                   GridItem::Double);
  }
  return s;
}

GxStatus share_level_values(EngineInstance* instance) {
  GxStatus s = grid_share(instance, instance->level_offsets, class_variable_count(instance),
                          GridItem::Int32);
  if (s != GX_OK) return s;
  return instance->level_values_wide != nullptr
             ? grid_share(instance, instance->level_values_wide, instance->level_total,
                          GridItem::Double)
             : grid_share(instance, instance->level_values, instance->level_total,
                          GridItem::Int32);
}

// On a grid the root computes the tables and every process receives them;
// each step that can fail is combined, so that all leave together.
GxStatus build_tables(EngineInstance* instance, VariableDictionary* dict) {
  MemoryPool* pool = instance->pool;
  const std::int32_t variables = number_variables(instance, dict);
  const std::int32_t classes = class_variable_count(instance);
  const std::int32_t intervals = instance->interval_count;
  // The tables by kind.
  instance->interval_stats = pool_array<double>(pool, 4 * static_cast<std::int64_t>(intervals), 0);
  instance->level_counts = pool_array<std::int32_t>(pool, classes, ALLOC_ZERO);
  instance->level_offsets = pool_array<std::int32_t>(pool, classes, ALLOC_ZERO);
  instance->storage_codes = pool_array<std::uint32_t>(pool, variables, ALLOC_ZERO);
  GxStatus s = GX_OK;
  if ((intervals > 0 && instance->interval_stats == nullptr) ||
      (classes > 0 && (instance->level_counts == nullptr || instance->level_offsets == nullptr)) ||
      (variables > 0 && instance->storage_codes == nullptr)) {
    s = GX_OUT_OF_MEMORY;
  }
  if ((s = combine_grid_status(instance, s)) != GX_OK) return s;
  // What the variables hold: computed by a local instance or the grid root,
  // then received by every other grid process.
  bool wide = false;
  if (decides_for_grid(instance)) s = describe_variables(instance, dict, wide);
  if ((s = combine_grid_status(instance, s)) != GX_OK) return s;
  std::uint8_t wide_byte = wide ? 1 : 0;
  s = share_variable_tables(instance, variables, &wide_byte);
  if ((s = combine_grid_status(instance, s)) != GX_OK) return s;
  wide = wide_byte != 0;
  // The level total is summed wide so that no count can wrap it.
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < classes; ++i) {
    total += instance->level_counts[i];
  }
  if (total > std::numeric_limits<std::int32_t>::max()) {
    s = ST_TOO_MANY_LEVELS;
  } else {
    instance->level_total = static_cast<std::int32_t>(total);
    if (wide) {
      instance->level_values_wide = pool_array<double>(pool, total, 0);
    } else {
      instance->level_values = pool_array<std::int32_t>(pool, total, 0);
    }
    if (total > 0 && instance->level_values_wide == nullptr && instance->level_values == nullptr) {
      s = GX_OUT_OF_MEMORY;
    }
  }
  if ((s = combine_grid_status(instance, s)) != GX_OK) return s;
  if (decides_for_grid(instance)) fill_level_values(instance, dict);
  return combine_grid_status(instance, share_level_values(instance));
}

}  // namespace

GxStatus prepare_inputs(EngineMethods* handle) {
  if (handle == nullptr || handle->instance == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  EngineInstance* instance = handle->instance;
  instance->inputs_prepared = 0;
  // Earlier models lose their meaning with the new tables.
  free_all_models(instance);
  // The data view of the source.
  if (const GxStatus s = combine_grid_status(instance, log_phase_time(instance, PHASE_PREPARE_VIEW));
      s != GX_OK) {
    return s;
  }
  std::int32_t view_status = 0;
  DataSource* source = instance->data_source;
  instance->data_view =
      source != nullptr && source->open_view != nullptr ? source->open_view(source, &view_status)
                                                        : nullptr;
  // No source, because memory ran out as the instance was made: no variable
  // would get its levels, and the want of memory is what to report.
  if (source == nullptr) view_status = static_cast<std::int32_t>(instance->data_source_lack);
  if (const GxStatus s = combine_grid_status(instance, static_cast<GxStatus>(view_status));
      s != GX_OK) {
    return s;
  }
  // The tables of the variables, remade.
  if (const GxStatus s = combine_grid_status(instance, log_phase_time(instance, PHASE_PREPARE_TABLES));
      s != GX_OK) {
    return s;
  }
  drop_tables(instance);
  instance->frequency_variable = nullptr;
  VariableDictionary* dict = prepared_dictionary(instance);
  if (dict != nullptr) {
    if (const GxStatus s = build_tables(instance, dict); s != GX_OK) {
      return s;
    }
  }
  // A reduce factor the host left unset takes its default.
  if (instance->reduce_chunk <= 0) {
    instance->reduce_chunk = 2;
  }
  instance->inputs_prepared = 1;
  // The operation ends in the idle phase.
  return log_phase_time(instance, PHASE_IDLE);
}

}  // namespace gx
