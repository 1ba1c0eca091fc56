#include "frame/worker_pool.h"

#include <limits>

#include "frame/springsem.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/pool_alloc.h"

namespace gx {
namespace {

constexpr std::uint32_t kThreadFlags = 0x80000000u;
constexpr char16_t kCpuCountOption[] = u"host.cpucount";
constexpr std::int64_t kCpuCountOptionLength = sizeof(kCpuCountOption) / sizeof(char16_t) - 1;
// Twice the processor count must still be a 32-bit count.
constexpr std::int64_t kMaxProcessors = std::numeric_limits<std::int32_t>::max() / 2;

GxStatus wait_one(Event* event) { return wait_for_handles(nullptr, 1, &event, nullptr, 1, -1); }

// Waits for a worker's done event and takes its value off it.
GxStatus collect(Event* done) {
  const GxStatus waited = wait_one(done);
  if (waited != GX_OK) {
    return waited;
  }
  const GxStatus status = done->read(done);
  done->reset(done);
  return status;
}

std::int32_t worker_total(const EngineInstance* instance) {
  return instance->workers == nullptr ? 0 : instance->worker_count;
}

GxStatus collect_all(EngineInstance* instance) {
  GxStatus first = GX_OK;
  const std::int32_t count = worker_total(instance);
  for (std::int32_t i = 0; i < count; ++i) {
    const GxStatus status = collect(instance->done_events[i]);
    if (first == GX_OK) {
      first = status;
    }
  }
  return first;
}

std::int64_t processor_count() {
  std::int64_t value = 0;
  std::int64_t size = sizeof value;
  if (kernel()->option_get(kCpuCountOption, kCpuCountOptionLength, OPTION_TYPE_INT64, &value,
                           &size) != GX_OK) {
    return 1;
  }
  if (value < 1) {
    return 1;
  }
  return value > kMaxProcessors ? kMaxProcessors : value;
}

// The task run under the worker's jump point. An abort unwinds the task by an
// exception of the kernel's that ends here; nothing else in the module throws.
GxStatus run_task(WorkerRecord* worker) {
  JumpPoint* jump_point = worker->jump_buffer;
  jump_point->armed = 1;
  GxStatus status = GX_OK;
  bool aborted = false;
  try {
    status = worker->task(worker, worker->task_context);
  } catch (...) {
    aborted = true;
  }
  jump_point->armed = 0;
  if (aborted) {
    host_info_word();  // the kernel expects the query after an abort; its answer is not used
    status = GX_TASK_ABORTED;
  }
  return status;
}

GxStatus run_command(WorkerRecord* worker) {
  if (worker->command != WORKER_RUN_TASK) {
    return ST_WORKER_BAD_COMMAND;
  }
  if (worker->task == nullptr) {
    return ST_WORKER_NO_TASK;
  }
  return run_task(worker);
}

// The worker's own setup: its two pools and its jump point.
GxStatus set_up_worker(WorkerRecord* worker) {
  KernelServices* services = kernel();
  PoolAttributes attributes{};
  attributes.flags = POOL_FLAGS_WORKER_FIRST;
  worker->block_pool = services->create_pool(&attributes, nullptr, nullptr);
  if (worker->block_pool == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  attributes.flags = 0;
  worker->work_pool = services->create_pool(&attributes, nullptr, nullptr);
  if (worker->work_pool == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  MemoryPool* pool = worker->block_pool;
  worker->jump_buffer =
      static_cast<JumpPoint*>(pool->alloc(pool, sizeof(JumpPoint), ALLOC_ZERO));
  return worker->jump_buffer == nullptr ? GX_OUT_OF_MEMORY : GX_OK;
}

void thread_entry(void* record) { worker_thread_main(static_cast<WorkerRecord*>(record)); }

Event* make_event() {
  const EventAttributes attributes{};
  return kernel()->create_event(&attributes, nullptr, nullptr);
}

// The four events and the thread of one worker.
bool make_worker(WorkerRecord* worker) {
  worker->done = make_event();
  worker->go = make_event();
  worker->exit_event = make_event();
  worker->start_event = make_event();
  if (worker->done == nullptr || worker->go == nullptr || worker->exit_event == nullptr ||
      worker->start_event == nullptr) {
    return false;
  }
  ThreadAttributes attributes{};
  attributes.start_routine = thread_entry;
  attributes.argument = worker;
  attributes.start_event = worker->start_event;
  attributes.exit_event = worker->exit_event;
  attributes.flags = kThreadFlags;
  worker->thread = kernel()->create_thread(&attributes, nullptr, "vqgx3Thread");
  return worker->thread != nullptr;
}

void destroy_event(Event*& event) {
  if (event != nullptr) {
    event->destroy(event);
    event = nullptr;
  }
}

void destroy_pool(MemoryPool*& pool) {
  if (pool != nullptr) {
    pool->destroy(pool);
    pool = nullptr;
  }
}

// Frees the worker arrays of a start that failed; the instance's worker
// fields are empty again.
void drop_worker_arrays(EngineInstance* instance) {
  MemoryPool* pool = instance->pool;
  pool_release(pool, instance->workers);
  pool_release(pool, instance->done_events);
  instance->workers = nullptr;
  instance->done_events = nullptr;
  instance->worker_count = 0;
}

}  // namespace

GxStatus worker_thread_main(WorkerRecord* worker) {
  Task* task = kernel()->current_task();
  GxStatus setup = task == nullptr ? GX_NO_OWNER : set_up_worker(worker);
  if (setup == GX_OK) {
    worker->abort_handle = task->add_abort_handler(task, worker_abort_handler, worker, 0);
    worker->task_of_thread = task;
  }
  if (setup != GX_OK) {
    // The flag is set before the report: the starter reads it once it has
    // the report, and this thread touches the record no more.
    worker->exited = 1;
    worker->done->post(worker->done, setup);
    return setup;
  }
  worker->done->post(worker->done, GX_OK);

  GxStatus last = GX_OK;
  for (;;) {
    wait_one(worker->go);
    const auto command = static_cast<std::int32_t>(worker->go->read(worker->go));
    worker->go->reset(worker->go);
    worker->command = command;
    if (command == WORKER_EXIT) {
      break;
    }
    last = run_command(worker);
    worker->done->post(worker->done, last);
  }
  if (worker->abort_handle != nullptr) {
    task->remove_abort_handler(task, worker->abort_handle);
    worker->abort_handle = nullptr;
  }
  worker->exited = 1;
  return last;
}

void worker_abort_handler(Task* task, void* argument, std::int32_t reason) {
  auto* worker = static_cast<WorkerRecord*>(argument);
  if (worker == nullptr || worker->jump_buffer == nullptr || worker->jump_buffer->armed == 0) {
    return;  // no task runs: there is nothing to abandon
  }
  worker->abort_mark = -1;
  worker->abort_reason = reason;
  worker->jump_buffer->armed = 0;
  task->long_jump(task, worker->jump_buffer);
}

std::int32_t worker_count_for(std::int32_t requested) {
  if (requested > 0 && requested <= kMaxRequestedWorkers) {
    return requested;
  }
  return static_cast<std::int32_t>(processor_count());
}

GxStatus start_workers(EngineInstance* instance) {
  const std::int32_t count = worker_count_for(instance->params.requested_workers);
  const auto n = static_cast<std::size_t>(count);
  MemoryPool* pool = instance->pool;
  instance->workers =
      static_cast<WorkerRecord*>(pool->alloc(pool, n * sizeof(WorkerRecord), ALLOC_ZERO));
  instance->done_events = instance->workers == nullptr
                              ? nullptr
                              : static_cast<Event**>(pool->alloc(pool, n * sizeof(Event*),
                                                                 ALLOC_ZERO));
  if (instance->done_events == nullptr) {
    drop_worker_arrays(instance);
    return GX_OUT_OF_MEMORY;
  }
  instance->worker_count = count;

  bool made_all = true;
  std::int32_t started = 0;
  for (; started < count; ++started) {
    WorkerRecord* worker = &instance->workers[started];
    worker->index = started;
    worker->instance = instance;
    worker->exited = 1;  // no loop runs on the record until its start is posted
    const bool made = make_worker(worker);
    instance->done_events[started] = worker->done;
    if (!made) {
      made_all = false;
      break;
    }
    // Cleared before the start: a worker that ends at once sets it again.
    worker->exited = 0;
    worker->start_event->post(worker->start_event, 0);
  }

  // Every started worker reports its setup before it takes commands.
  bool set_up_all = true;
  for (std::int32_t i = 0; i < started; ++i) {
    if (collect(instance->done_events[i]) != GX_OK) {
      set_up_all = false;
    }
  }
  if (made_all && set_up_all) {
    return GX_OK;
  }
  stop_workers(instance);
  drop_worker_arrays(instance);
  return GX_OUT_OF_MEMORY;
}

GxStatus post_worker_task(EngineInstance* instance, std::int32_t command, WorkerTask task,
                          std::uint8_t wait, void* shared_context, void** worker_contexts) {
  const std::int32_t count = worker_total(instance);
  for (std::int32_t i = 0; i < count; ++i) {
    WorkerRecord* worker = &instance->workers[i];
    worker->command = command;
    if (command == WORKER_RUN_TASK) {
      worker->task = task;
      if (shared_context != nullptr) {
        worker->task_context = shared_context;
      } else {
        worker->task_context = worker_contexts != nullptr ? worker_contexts[i] : nullptr;
      }
    } else {
      worker->task = nullptr;
    }
    worker->go->post(worker->go, static_cast<std::uint32_t>(command));
  }
  return wait != 0 ? collect_all(instance) : GX_OK;
}

GxStatus wait_workers(EngineInstance* instance, std::uint8_t all, std::int32_t index) {
  if (all != 0) {
    return collect_all(instance);
  }
  if (index < 0 || index >= worker_total(instance)) {
    return GX_NULL_ARGUMENT;  // no such worker
  }
  return collect(instance->done_events[index]);
}

GxStatus stop_workers(EngineInstance* instance) {
  const std::int32_t count = worker_total(instance);
  for (std::int32_t i = 0; i < count; ++i) {
    WorkerRecord* worker = &instance->workers[i];
    if (worker->thread != nullptr && worker->exited == 0) {
      worker->go->post(worker->go, static_cast<std::uint32_t>(WORKER_EXIT));
      wait_one(worker->exit_event);
    }
    // The thread is joined before its events go: a worker that ended on its
    // own (failed setup) may still be on its way out, and the kernel posts
    // the exit event after the routine returns.
    if (worker->thread != nullptr) {
      worker->thread->release(worker->thread);
      worker->thread = nullptr;
    }
    destroy_event(worker->done);
    destroy_event(worker->go);
    destroy_event(worker->start_event);
    destroy_event(worker->exit_event);
    if (instance->done_events != nullptr) {
      instance->done_events[i] = nullptr;
    }
    worker->exited = 1;
    worker->jump_buffer = nullptr;  // freed with the block pool
    destroy_pool(worker->block_pool);
    destroy_pool(worker->work_pool);
  }
  return GX_OK;
}

GxStatus post_barrier_task(EngineInstance* instance, Springsem* barrier, WorkerTask task,
                           void* context) {
  springsem_reset(barrier);
  return post_worker_task(instance, WORKER_RUN_TASK, task, 1, context, nullptr);
}

}  // namespace gx
