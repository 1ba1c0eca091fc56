// Component "vqmuda": the current time for the phase-timing log.
#pragma once

#include "platform/kernel.h"

extern "C" {

struct TimeOfDay {
  std::uint64_t seconds;
  std::uint64_t microseconds;
};

struct TimingService {
  ComponentHeader header;
  GxStatus (*now)(TimingService* self, TimeOfDay* out);
};
static_assert(offsetof(TimingService, now) == 3 * sizeof(void*));

}  // extern "C"
