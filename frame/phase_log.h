// The phase-timing log of an instance: one entry per phase of an operation,
// opened when the phase starts and closed when the next one opens.
#pragma once

#include <cstdint>

#include "frame/engine_instance.h"
#include "frame/status_ids.h"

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

inline constexpr std::int32_t kPhaseLogGrowth = 1024;

// Opens a phase and closes the one before it; 0, GX_OUT_OF_MEMORY when the
// log cannot grow (the log is then unchanged), or GX_COMPONENT_MISSING when
// there is no timing component.
GxStatus log_phase_time(EngineInstance* instance, GxStatus phase_id);

}  // namespace gx
