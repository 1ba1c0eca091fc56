// Events, locks, threads and tasks.
//
// Events are manual-reset and carry a 32-bit value that survives until reset.
// Waits are made by tasks: every kernel thread has one, and so has the thread
// that first built the service table (the main task). An abort is delivered
// on the target thread the next time it waits in the kernel: its handlers run
// there, and a handler that calls Task.long_jump unwinds by exception.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "host/internal.h"

namespace host {
namespace detail {
namespace {

HostEvent* as_event(Event* e) { return static_cast<HostEvent*>(e); }

// The program's interrupt (abort_kernel_threads): while it holds, every wait
// of a kernel thread's task delivers an abort with its reason first.
std::atomic<bool> g_kernel_interrupted{false};
std::atomic<std::int32_t> g_kernel_interrupt{0};

// A task waits on an event's word with the futex itself, not with the
// standard library's atomic wait: that one first yields the processor a few
// times, and on a crowded machine each yield hands the processor to another
// program for a time slice, so that a waiter comes back to a post long
// after it was made. A task asleep on the futex is woken at the post.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while the word holds `seen`; may return early (a signal, a wake
// meant for an earlier value): the caller reads the word again.
void sleep_on_word(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_word(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool is_posted(const HostEvent* event) {
  return (event->word.load(std::memory_order_seq_cst) & HostEvent::kPosted) != 0;
}

// Counts a post in progress for as long as it touches the event: a waiter it
// wakes may go on to destroy the event, and the destroy waits for it.
struct PostInProgress {
  HostEvent* event;
  explicit PostInProgress(HostEvent* e) : event(e) {
    event->posting.fetch_add(1, std::memory_order_relaxed);
  }
  ~PostInProgress() { event->posting.fetch_sub(1, std::memory_order_release); }
  PostInProgress(const PostInProgress&) = delete;
  PostInProgress& operator=(const PostInProgress&) = delete;
};

GxStatus event_post(Event* self, std::uint32_t value) {
  HostEvent* event = as_event(self);
  const PostInProgress guard(event);
  event->value.store(value, std::memory_order_relaxed);
  // Posted after the value, so a waiter that sees the flag reads the value.
  // A waiter that counts itself among the locked waiters does so before it
  // reads the flag, and the count is read after the flag is set: either the
  // waiter sees the flag or the post sees the waiter.
  event->word.fetch_or(HostEvent::kPosted, std::memory_order_seq_cst);
  wake_word(event->word);
  if (event->locked_waiters.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard<std::mutex> lock(sync_mutex());
    for (HostTask* waiter : event->waiters) {
      waiter->cv.notify_all();
    }
  }
  return GX_OK;
}

std::uint32_t event_read(Event* self) {
  return as_event(self)->value.load(std::memory_order_acquire);
}

GxStatus event_reset(Event* self) {
  HostEvent* event = as_event(self);
  event->word.fetch_and(~HostEvent::kPosted, std::memory_order_seq_cst);
  event->value.store(0, std::memory_order_relaxed);
  return GX_OK;
}

void event_destroy(Event* self) {
  HostEvent* event = as_event(self);
  while (event->posting.load(std::memory_order_acquire) != 0) {
    std::this_thread::yield();
  }
  {
    // An abort kicks the word of the event a task waits on with the lock
    // held: the event is not freed under it.
    std::lock_guard<std::mutex> lock(sync_mutex());
  }
  delete event;
  --counters().events;
}

// Wakes a task that waits on an event's word without the lock, so that it
// sees its pending abort. Called with the lock held, after the flag is set.
void kick_parked(HostTask* task) {
  if (HostEvent* event = task->parked_on.load(std::memory_order_seq_cst); event != nullptr) {
    event->word.fetch_add(HostEvent::kKick, std::memory_order_seq_cst);
    wake_word(event->word);
  }
}

void note_abort(HostTask* task, std::int32_t reason) {
  task->pending_aborts.push_back(reason);
  task->abort_pending.store(true, std::memory_order_seq_cst);
  task->cv.notify_all();
  kick_parked(task);
}

// Delivers the task's pending aborts (a handler may unwind) and clears its
// flag once none is left. Called with the lock held.
void deliver_pending(HostTask* task, std::unique_lock<std::mutex>& lock) {
  deliver_aborts(task, lock);
  task->abort_pending.store(false, std::memory_order_seq_cst);
}

constexpr GxStatus kWaitTimedOut = 0x803fc0a1u;
// What a wait made to fail answers.
constexpr GxStatus kWaitFailed = GX_NO_OWNER;

// Adds the task to the event's locked waiters (or takes it off). Called with
// the lock held; the count is raised before the caller reads the flag.
void attach_waiter(HostEvent* event, HostTask* task, bool on) {
  if (on) {
    event->waiters.push_back(task);
    event->locked_waiters.fetch_add(1, std::memory_order_seq_cst);
  } else {
    event->waiters.erase(std::find(event->waiters.begin(), event->waiters.end(), task));
    event->locked_waiters.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Waits for one event without a deadline on the event's own word; takes the
// lock only to deliver an abort. The task names the event it waits on before
// it reads its abort flag, and an abort sets the flag before it reads that
// name (both sequentially consistent): either the task sees the abort or the
// abort kicks the word the task waits on.
GxStatus wait_parked(HostTask* task, HostEvent* event) {
  for (;;) {
    if (task->abort_pending.load(std::memory_order_seq_cst)) {
      std::unique_lock<std::mutex> lock(sync_mutex());
      deliver_pending(task, lock);  // may unwind
      continue;
    }
    const std::uint32_t seen = event->word.load(std::memory_order_acquire);
    if ((seen & HostEvent::kPosted) != 0) {
      return GX_OK;
    }
    task->parked_on.store(event, std::memory_order_seq_cst);
    if (!task->abort_pending.load(std::memory_order_seq_cst)) {
      sleep_on_word(event->word, seen);
    }
    task->parked_on.store(nullptr, std::memory_order_seq_cst);
  }
}

// Waits until the events are posted (all, or any), an abort arrives, or the
// deadline passes. Called with the lock held.
GxStatus wait_locked(HostTask* task, std::unique_lock<std::mutex>& lock, std::int32_t count,
                     Event** events, std::int32_t* out_index, bool all, std::int64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  auto satisfied = [&]() -> bool {
    if (all) {
      return std::all_of(events, events + count, [](Event* e) { return is_posted(as_event(e)); });
    }
    for (std::int32_t i = 0; i < count; ++i) {
      if (is_posted(as_event(events[i]))) {
        if (out_index != nullptr) {
          *out_index = i;
        }
        return true;
      }
    }
    return false;
  };
  auto attach = [&](bool on) {
    for (std::int32_t i = 0; i < count; ++i) {
      attach_waiter(as_event(events[i]), task, on);
    }
  };
  attach(true);
  struct Detach {
    decltype(attach)& fn;
    ~Detach() { fn(false); }
  } detach{attach};
  for (;;) {
    if (!task->pending_aborts.empty()) {
      deliver_pending(task, lock);  // may unwind; Detach runs with the lock held
      continue;
    }
    if (satisfied()) {
      return GX_OK;
    }
    if (timeout_ms < 0) {
      task->cv.wait(lock);
    } else if (task->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
               !satisfied()) {
      return kWaitTimedOut;
    }
  }
}

GxStatus task_wait(Task* self, std::int32_t count, Event** events, std::int32_t* out_index,
                   std::int32_t all, std::int64_t timeout_ms) {
  if (count <= 0 || events == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  auto* task = static_cast<HostTask*>(self);
  if (faults().task_wait.should_fail(task->name.c_str())) {
    return kWaitFailed;
  }
  if (task->kernel_thread && g_kernel_interrupted.load(std::memory_order_relaxed)) {
    // One abort at a time: one still queued (the interrupt's own) serves.
    std::lock_guard<std::mutex> lock(sync_mutex());
    if (task->pending_aborts.empty()) note_abort(task, g_kernel_interrupt.load(std::memory_order_relaxed));
  }
  if (count == 1 && timeout_ms < 0) {
    if (out_index != nullptr) {
      *out_index = 0;
    }
    return wait_parked(task, as_event(events[0]));
  }
  std::unique_lock<std::mutex> lock(sync_mutex());
  return wait_locked(task, lock, count, events, out_index, all != 0, timeout_ms);
}

void* task_add_abort_handler(Task* self, AbortHandler handler, void* argument, std::int32_t) {
  auto* task = static_cast<HostTask*>(self);
  std::lock_guard<std::mutex> lock(sync_mutex());
  task->handlers.emplace_back(handler, argument);
  // The handle names the entry by its handler and argument.
  return reinterpret_cast<void*>(handler);
}

GxStatus task_remove_abort_handler(Task* self, void* handle) {
  auto* task = static_cast<HostTask*>(self);
  std::lock_guard<std::mutex> lock(sync_mutex());
  auto& h = task->handlers;
  auto it = std::find_if(h.begin(), h.end(), [&](const auto& entry) {
    return reinterpret_cast<void*>(entry.first) == handle;
  });
  if (it != h.end()) {
    h.erase(it);
  }
  return GX_OK;
}

void task_long_jump(Task*, void* jump_buffer) { throw TaskUnwind{jump_buffer}; }

std::uint64_t task_id(Task* self) { return static_cast<HostTask*>(self)->id; }

std::atomic<std::uint64_t> g_next_task_id{1};

// ---- locks ----

struct HostLock : Lock {
  std::shared_mutex mutex;
  std::atomic<std::thread::id> exclusive_owner{};
};

GxStatus lock_acquire(Lock* self, std::int32_t exclusive, std::int32_t wait) {
  auto* l = static_cast<HostLock*>(self);
  if (exclusive != 0) {
    if (wait != 0) {
      l->mutex.lock();
    } else if (!l->mutex.try_lock()) {
      return 1;
    }
    l->exclusive_owner = std::this_thread::get_id();
    return GX_OK;
  }
  if (wait != 0) {
    l->mutex.lock_shared();
  } else if (!l->mutex.try_lock_shared()) {
    return 1;
  }
  return GX_OK;
}

GxStatus lock_release(Lock* self) {
  auto* l = static_cast<HostLock*>(self);
  if (l->exclusive_owner.load() == std::this_thread::get_id()) {
    l->exclusive_owner = std::thread::id{};
    l->mutex.unlock();
  } else {
    l->mutex.unlock_shared();
  }
  return GX_OK;
}

void lock_destroy(Lock* self) {
  delete static_cast<HostLock*>(self);
  --counters().locks;
}

// ---- threads ----

struct HostThread : Thread {
  host::OwnThread thread;
  HostTask* task = nullptr;
  ThreadRoutine routine = nullptr;
  void* argument = nullptr;
  Event* start_event = nullptr;
  Event* exit_event = nullptr;
};

void thread_body(HostThread* t) {
  set_current_task(t->task);
  bool run = false;
  {
    std::unique_lock<std::mutex> lock(sync_mutex());
    auto* start = as_event(t->start_event);
    attach_waiter(start, t->task, true);
    t->task->cv.wait(lock, [&] { return is_posted(start) || t->task->stop_requested; });
    attach_waiter(start, t->task, false);
    run = is_posted(start);
  }
  if (run) {
    try {
      t->routine(t->argument);
    } catch (const TaskUnwind&) {
      // An abort with no jump point left to catch it ends the thread.
    } catch (const std::bad_alloc&) {
      // Nothing in the engine waits to be told: the process ends cleanly.
      end_out_of_memory();
    }
  }
  if (t->exit_event != nullptr) {
    event_post(t->exit_event, 0);
  }
  set_current_task(nullptr);
}

// The threads the kernel made and has not released yet (under the sync
// mutex): an interrupt aborts their tasks.
std::vector<HostThread*>& live_threads() {
  static std::vector<HostThread*> threads;
  return threads;
}

void thread_release(Thread* self) {
  auto* t = static_cast<HostThread*>(self);
  {
    std::lock_guard<std::mutex> lock(sync_mutex());
    auto& live = live_threads();
    live.erase(std::remove(live.begin(), live.end(), t), live.end());
    t->task->stop_requested = true;
    t->task->cv.notify_all();
  }
  if (t->thread.joinable()) {
    t->thread.join();
  }
  delete t->task;
  delete t;
  --counters().threads;
}

thread_local HostTask* t_current_task = nullptr;

}  // namespace

std::mutex& sync_mutex() {
  static std::mutex m;
  return m;
}

HostTask* make_task(std::string name) {
  auto* task = new HostTask;
  task->name = std::move(name);
  task->wait = task_wait;
  task->add_abort_handler = task_add_abort_handler;
  task->remove_abort_handler = task_remove_abort_handler;
  task->long_jump = task_long_jump;
  task->task_id = detail::task_id;
  task->id = g_next_task_id++;
  return task;
}

void set_current_task(HostTask* task) { t_current_task = task; }
HostTask* current_host_task() { return t_current_task; }

void deliver_aborts(HostTask* task, std::unique_lock<std::mutex>& lock) {
  while (!task->pending_aborts.empty()) {
    const std::int32_t reason = task->pending_aborts.front();
    task->pending_aborts.pop_front();
    const auto handlers = task->handlers;
    lock.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& l;
      ~Relock() { l.lock(); }
    } relock{lock};
    for (const auto& [handler, argument] : handlers) {
      handler(task, argument, reason);
    }
  }
}

Event* create_event(const EventAttributes* attributes, Journal*, const char* name) {
  if (faults().event_create.should_fail(name == nullptr ? "" : name)) {
    return nullptr;
  }
  auto* event = new HostEvent;
  event->post = event_post;
  event->read = event_read;
  event->reset = event_reset;
  event->destroy = event_destroy;
  if (attributes != nullptr && attributes->initially_set != 0) {
    event->word.store(HostEvent::kPosted, std::memory_order_relaxed);
  }
  ++counters().events;
  return event;
}

Lock* create_lock(const LockAttributes*, Journal*, const char* name) {
  if (faults().lock_create.should_fail(name == nullptr ? "" : name)) {
    return nullptr;
  }
  auto* l = new HostLock;
  l->acquire = lock_acquire;
  l->release = lock_release;
  l->destroy = lock_destroy;
  ++counters().locks;
  return l;
}

namespace {

Thread* make_thread(const ThreadAttributes* attributes, const char* name) {
  if (attributes == nullptr || attributes->start_routine == nullptr ||
      attributes->start_event == nullptr) {
    return nullptr;
  }
  // A thread the system cannot start: the kernel's threads come from the
  // same memory as everything else.
  if (faults().thread_create.should_fail(name == nullptr ? "" : name)) {
    note_out_of_memory();
    return nullptr;
  }
  auto* t = new HostThread;
  t->release = thread_release;
  t->task = make_task(name == nullptr ? "" : name);
  t->task->kernel_thread = true;
  t->routine = attributes->start_routine;
  t->argument = attributes->argument;
  t->start_event = attributes->start_event;
  t->exit_event = attributes->exit_event;
  try {
    std::lock_guard<std::mutex> lock(sync_mutex());
    live_threads().push_back(t);
  } catch (...) {
    delete t->task;
    delete t;
    return nullptr;
  }
  if (!t->thread.start([t] { thread_body(t); })) {
    note_out_of_memory();
    {
      std::lock_guard<std::mutex> lock(sync_mutex());
      auto& live = live_threads();
      live.erase(std::remove(live.begin(), live.end(), t), live.end());
    }
    delete t->task;
    delete t;
    return nullptr;
  }
  ++counters().threads;
  return t;
}

}  // namespace

Thread* create_thread(const ThreadAttributes* attributes, Journal*, const char* name) {
  return guard_memory(static_cast<Thread*>(nullptr), [&] { return make_thread(attributes, name); });
}

}  // namespace detail

namespace {
std::atomic<bool> g_out_of_memory{false};
std::atomic<void (*)()> g_out_of_memory_end{nullptr};
// Where memory ran out first: written once (g_where_taken), read once set.
char g_where[256];
std::atomic<bool> g_where_taken{false};
std::atomic<bool> g_where_set{false};
}  // namespace

void note_out_of_memory(std::string_view where) {
  if (!where.empty() && !g_where_taken.exchange(true)) {
    const std::size_t n = std::min(where.size(), sizeof g_where - 1);
    std::memcpy(g_where, where.data(), n);
    g_where[n] = '\0';
    g_where_set.store(true);
  }
  g_out_of_memory.store(true);
}

std::string_view out_of_memory_where() { return g_where_set.load() ? std::string_view(g_where) : std::string_view(); }

void set_out_of_memory_end(void (*handler)()) { g_out_of_memory_end.store(handler); }

void end_out_of_memory() {
  note_out_of_memory();
  if (void (*handler)() = g_out_of_memory_end.load(); handler != nullptr) handler();
  std::_Exit(1);
}

bool memory_ran_out() { return g_out_of_memory.load(); }
void clear_out_of_memory() {
  g_out_of_memory.store(false);
  g_where_set.store(false);
  g_where_taken.store(false);
}

bool thread_start_allowed(const char* name) { return !faults().thread_create.should_fail(name); }

void abort_kernel_threads(std::int32_t reason) {
  std::lock_guard<std::mutex> lock(detail::sync_mutex());
  detail::g_kernel_interrupt.store(reason, std::memory_order_seq_cst);
  detail::g_kernel_interrupted.store(true, std::memory_order_seq_cst);
  for (detail::HostThread* thread : detail::live_threads()) {
    detail::note_abort(thread->task, reason);
  }
}

void end_kernel_interrupt() {
  std::lock_guard<std::mutex> lock(detail::sync_mutex());
  detail::g_kernel_interrupted.store(false, std::memory_order_seq_cst);
}

void abort_task(Task* task, std::int32_t reason) {
  auto* t = static_cast<detail::HostTask*>(task);
  std::lock_guard<std::mutex> lock(detail::sync_mutex());
  detail::note_abort(t, reason);
}

void abort_tasks(std::span<Task* const> tasks, std::int32_t reason) {
  std::lock_guard<std::mutex> lock(detail::sync_mutex());
  for (Task* task : tasks) {
    detail::note_abort(static_cast<detail::HostTask*>(task), reason);
  }
}

Task* task_of(Thread* thread) { return static_cast<detail::HostThread*>(thread)->task; }

}  // namespace host
