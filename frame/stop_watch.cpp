#include "frame/stop_watch.h"

#include <algorithm>

#include "frame/status_ids.h"
#include "frame/util/cpu_pause.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"

namespace gx {
namespace {

// A wait in the kernel that waits for nothing: the worker's go event is
// reset while its task runs, and the time-out is 0. An abort pending on the
// worker's task (the program's interrupt) is delivered in it and unwinds
// the task.
void pass_an_abort_point(WorkerRecord* worker) {
  Event* event = worker->go;
  wait_for_handles(worker->task_of_thread, 1, &event, nullptr, 1, 0);
}

GxStatus look_task(WorkerRecord* worker, void*) {
  pass_an_abort_point(worker);
  return GX_OK;
}

// The worker whose thread this is; null on any other thread.
WorkerRecord* worker_of_this_thread(EngineInstance* instance) {
  Task* task = kernel()->current_task();
  if (task == nullptr || instance->workers == nullptr) return nullptr;
  for (std::int32_t i = 0; i < instance->worker_count; ++i) {
    if (instance->workers[i].task_of_thread == task) return &instance->workers[i];
  }
  return nullptr;
}

GxStatus ask_the_kernel(EngineInstance* instance) {
  if (WorkerRecord* worker = worker_of_this_thread(instance); worker != nullptr) {
    pass_an_abort_point(worker);
    return GX_OK;
  }
  if (instance->workers == nullptr || instance->worker_count < 1) return GX_OK;
  // Any other failure of the look is the next task's to tell.
  return post_worker_task(instance, WORKER_RUN_TASK, look_task, 1, nullptr, nullptr) == GX_TASK_ABORTED
             ? GX_TASK_ABORTED
             : GX_OK;
}

}  // namespace

StopWatch::StopWatch(EngineInstance* instance, StopPhase phase)
    : instance_(instance), phase_(phase), due_(cycle_ticks() + kStopLookTicks) {}

GxStatus StopWatch::look() {
  if (instance_ == nullptr) return GX_OK;
  if (const StopProbe* probe = instance_->stop_probe; probe != nullptr && probe->at_look != nullptr) {
    probe->at_look(probe->context, phase_);
  }
  const std::uint64_t now = cycle_ticks();
  if (now == 0) {
    if (++steps_ < kStopLookSteps) return GX_OK;
    steps_ = 0;
    return ask_the_kernel(instance_);
  }
  if (now < due_) return GX_OK;
  const GxStatus status = ask_the_kernel(instance_);
  const std::uint64_t after = cycle_ticks();
  due_ = after + std::max(kStopLookTicks, 16 * (after - now));
  return status;
}

}  // namespace gx
