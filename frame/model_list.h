// The instance's own state: the model list, the message buffer and the
// phase-timing log.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/engine.h"

extern "C" {

// One phase of the timing log: start, end and duration in seconds, and the
// phase id (a catalogue id) sign-extended.
struct PhaseEntry {
  double start;
  double end;
  double duration;
  std::int64_t phase_id;
};
static_assert(sizeof(PhaseEntry) == 32);

}  // extern "C"

namespace gx {

inline constexpr GxStatus ST_MODEL_NOT_FOUND = 0x867fd806u;
inline constexpr GxStatus ST_MODEL_FOUND = 0x867fd807u;

inline constexpr GxStatus PHASE_CREATE_START = 0x867fdddcu;
inline constexpr GxStatus PHASE_IDLE = 0x867fddddu;
inline constexpr std::int32_t kPhaseLogGrowth = 1024;

// Opens a phase and closes the one before it; 0, GX_OUT_OF_MEMORY when the
// log cannot grow (the log is then unchanged), or GX_COMPONENT_MISSING when
// there is no timing component.
GxStatus log_phase_time(EngineInstance* instance, GxStatus phase_id);

ModelContext* find_model(EngineInstance* instance, std::int32_t model_id);
// Puts a made model at the head of the list with the next id.
void link_model_at_head(EngineInstance* instance, ModelContext* model);
// Releases one model that is already out of the list.
void free_model_context(EngineInstance* instance, ModelContext* model);

GxStatus delete_model(EngineMethods* handle, std::int32_t model_id);
GxStatus release_models(EngineMethods* handle);
GxStatus model_exists(EngineMethods* handle, std::int32_t model_id);
GxStatus fetch_messages(EngineMethods* handle, std::int32_t* length, const char16_t** text);

}  // namespace gx
