// Looks for the program's stop from long serial work.
//
// The kernel's interrupt aborts the tasks of its threads at their next wait,
// and a worker waits at every meeting of a task: a task on the workers ends
// at once with GX_TASK_ABORTED. Work that makes no wait of a worker for a
// long time does not see it: the serial work on the calling thread (the
// pruning, the cross-validation's search, the result tables, while the
// workers wait for a command) and a long serial part of a task (the
// growth's replay of its passes). Such work calls look() at every step; a
// look that is due (at most one every few milliseconds) asks the kernel:
// - on the calling thread, it runs a task on the workers that waits in the
//   kernel without waiting for anything, and ends the work with
//   GX_TASK_ABORTED when that task was aborted;
// - on a worker (a serial part), that worker waits so itself, which is an
//   abort point as any of its waits: its task unwinds to the worker's jump
//   point and ends with GX_TASK_ABORTED.
#pragma once

#include <cstdint>

#include "frame/engine_instance.h"
#include "platform/kernel.h"

namespace gx {

// The serial work that looks, as a probe sees it.
// The pruning is also cross-validation's: its search of the prune value
// and the pruning of its fold trees.
enum class StopPhase : std::int32_t { Replay, Pruning, Tables };

// For tests: called at every look, due or not, on the thread that looks
// (EngineInstance.stop_probe), so that a test can hold a phase at work.
struct StopProbe {
  void (*at_look)(void* context, StopPhase phase);
  void* context;
};

// Cycle-counter ticks between two looks that ask the kernel (about 20 to 35
// milliseconds at 2 to 3.5 GHz; the ARM counter runs at 24 MHz to 1 GHz),
// at least 16 times what the last one took; the steps between two looks
// where the processor has no counter.
#if defined(__aarch64__)
inline constexpr std::uint64_t kStopLookTicks = std::uint64_t{1} << 20;
#else
inline constexpr std::uint64_t kStopLookTicks = std::uint64_t{1} << 26;
#endif
inline constexpr std::uint32_t kStopLookSteps = 4096;

class StopWatch {
 public:
  // A watch that looks first one period after it is made; a null instance
  // never looks.
  StopWatch(EngineInstance* instance, StopPhase phase);

  // GX_OK, or GX_TASK_ABORTED once the stop is seen (on a worker the look
  // does not return then: its task unwinds).
  GxStatus look();

 private:
  EngineInstance* instance_;
  StopPhase phase_;
  std::uint64_t due_ = 0;   // the tick from which the next look asks
  std::uint32_t steps_ = 0;  // without a counter: steps since the last look
};

}  // namespace gx
