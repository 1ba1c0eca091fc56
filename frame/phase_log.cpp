/*
 * Records when each phase of an operation starts and how long it lasts, as a growing array on the
 * instance. log_phase_time gets the timing component, makes room, reads the clock once, closes the
 * last entry with that time and opens the next with it. The final phase therefore stays open until
 * one more call is made.
 */
#include "frame/phase_log.h"

#include <string_view>

#include "frame/util/kernel_ref.h"

namespace gx {
namespace {

constexpr std::u16string_view kTimingName = u"vqmuda";

TimingService* timing_of(EngineInstance* instance) {
  // Only a successful load is remembered; after a failure the next call loads again.
  if (instance->timing == nullptr) {
    instance->timing = static_cast<TimingService*>(kernel()->load_component(
        kTimingName.data(), static_cast<std::int64_t>(kTimingName.size()), instance->journal));
  }
  return instance->timing;
}

// Makes room for one more entry; the log is unchanged on failure.
GxStatus reserve_phase(EngineInstance* instance) {
  if (instance->phase_count < instance->phase_capacity) {
    return GX_OK;
  }
  MemoryPool* pool = instance->pool;
  const std::int64_t capacity =
      static_cast<std::int64_t>(instance->phase_capacity) + kPhaseLogGrowth;
  // The capacity field holds 32 bits, so growth stops before the cast below could lose any.
  if (capacity > INT32_MAX) {
    return GX_OUT_OF_MEMORY;
  }
  const auto bytes = static_cast<std::size_t>(capacity) * sizeof(PhaseEntry);
  void* log = instance->phase_count == 0 && instance->phase_log == nullptr
                  ? pool->alloc(pool, bytes, 0)
                  : pool->realloc(pool, instance->phase_log, bytes);
  if (log == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  instance->phase_log = static_cast<PhaseEntry*>(log);
  instance->phase_capacity = static_cast<std::int32_t>(capacity);
  return GX_OK;
}

}  // namespace

GxStatus log_phase_time(EngineInstance* instance, GxStatus phase_id) {
  TimingService* timing = timing_of(instance);
  if (timing == nullptr) {
    return GX_COMPONENT_MISSING;
  }
  // This comes before the clock and the old entry are touched, so a failed call changes no logged
  // time.
  if (const GxStatus status = reserve_phase(instance); status != GX_OK) {
    return status;
  }
  TimeOfDay now{};
  timing->now(timing, &now);
  const double t =
      static_cast<double>(now.seconds) + static_cast<double>(now.microseconds) * 1e-6;
  if (instance->phase_count > 0) {
    PhaseEntry& last = instance->phase_log[instance->phase_count - 1];
    last.end = t;
    // With a start of 12.5 and a new reading of 14.0, the closed phase lasts 1.5 seconds.
    last.duration = t - last.start;
  }
  PhaseEntry& entry = instance->phase_log[instance->phase_count++];
  entry.start = t;
  // An end of 0 stands until the next call fills it in.
  entry.end = 0.0;
  entry.duration = 0.0;
  entry.phase_id = gx_status_wide(phase_id);
  return GX_OK;
}

}  // namespace gx
