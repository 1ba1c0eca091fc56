// Shared internals of the host layer.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/output_table.h"

namespace host {

// UTF-8 to UTF-16 as widen does, into a bounded buffer: returns the units
// the whole text needs, of which at most `capacity` are written.
std::size_t widen_into(std::string_view text, char16_t* out, std::size_t capacity);

// Room for any text format_double_into writes.
inline constexpr std::size_t kDoubleTextBytes = 64;
// format_double's text written into `out` (kDoubleTextBytes bytes), without
// an allocation; returns its length.
std::size_t format_double_into(double value, int width, char* out);

// `bytes` (a multiple of the page size) of fresh zero memory of its own
// mapping, aligned to `align` (a huge page or a multiple of one) and asking
// for huge pages; null when the system refuses. munmap(p, bytes) ends it.
void* map_huge_aligned(std::size_t bytes, std::size_t align);

// A host service the engine calls: an allocation the system refuses ends
// the call with `on_memory` (and is noted: note_out_of_memory), never with
// an exception through the engine's frames.
template <typename Result, typename Call>
Result guard_memory(Result on_memory, const Call& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    note_out_of_memory();
    return on_memory;
  }
}

// Runs body() on this thread and on up to threads - 1 more, as many as the
// system starts (a thread it cannot start is one fewer: the work is shared
// by those that run), and waits for them all. An exception a body throws is
// thrown again here once every thread is done; none leaves its thread.
template <typename Body>
void run_on_threads(const char* name, std::size_t threads, const Body& body) {
  std::vector<OwnThread> helpers;
  try {
    helpers.reserve(threads > 1 ? threads - 1 : 0);
  } catch (const std::bad_alloc&) {
    // no helpers then
  }
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto guarded = [&] {
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  while (helpers.size() + 1 < threads && helpers.size() < helpers.capacity()) {
    OwnThread helper;
    if (!start_thread(helper, name, guarded)) break;
    helpers.push_back(std::move(helper));  // within the capacity: no allocation
  }
  guarded();
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Runs task(i) for every i of [0, tasks) on up to `threads` threads, this
// one among them, each taking the next index as it finishes one; after an
// exception no further index is taken, and it is thrown again here.
template <typename Task>
void run_indexed(std::size_t tasks, std::size_t threads, const Task& task) {
  std::atomic<std::size_t> next{0};
  const std::size_t count = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(tasks, 1));
  run_on_threads("host helper", count, [&] {
    try {
      for (std::size_t i = next++; i < tasks; i = next++) task(i);
    } catch (...) {
      next = tasks;
      throw;
    }
  });
}

}  // namespace host

namespace host::detail {

struct Counters {
  std::atomic<std::int64_t> pools{0}, blocks{0}, events{0}, locks{0}, threads{0}, journals{0},
      components{0};
};
Counters& counters();

// A task that waits for one event without a deadline waits on the event's
// own word (an atomic wait), and no lock is taken unless an abort is pending.
// Every other wait, abort delivery and the handler lists share one mutex;
// each task then waits on its own condition variable, so a post wakes only
// the tasks waiting on that event.
std::mutex& sync_mutex();

struct HostTask;

// A manual-reset event. Its word holds the posted flag and, above it, a kick
// count that an abort moves on to wake a task waiting on the word.
struct HostEvent : Event {
  static constexpr std::uint32_t kPosted = 1;
  static constexpr std::uint32_t kKick = 2;
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> value{0};
  std::atomic<std::int32_t> posting{0};         // posts in progress
  std::atomic<std::int32_t> locked_waiters{0};  // tasks in `waiters`
  std::vector<HostTask*> waiters;               // guarded by sync_mutex
};

struct HostTask : Task {
  std::condition_variable cv;
  std::vector<std::pair<AbortHandler, void*>> handlers;  // guarded by sync_mutex
  std::deque<std::int32_t> pending_aborts;                // guarded by sync_mutex
  // Set with the mutex held whenever an abort is pending; read by a task
  // waiting without the lock, which then takes it and delivers.
  std::atomic<bool> abort_pending{false};
  // The event whose word this task waits on without the lock (null when it
  // waits on none): an abort kicks that word to wake it.
  std::atomic<HostEvent*> parked_on{nullptr};
  std::uint64_t id = 0;
  bool kernel_thread = false;   // the task of a thread the kernel made
  bool stop_requested = false;  // the thread is being released
  std::string name;             // "main", or the name its thread was made with
};
HostTask* make_task(std::string name);
void set_current_task(HostTask* task);
HostTask* current_host_task();
// Runs the abort handlers of pending aborts; called with the lock held, drops
// it around each handler. A handler may unwind (TaskUnwind).
void deliver_aborts(HostTask* task, std::unique_lock<std::mutex>& lock);

Journal* default_journal();
NlsService* nls_service();
HostEnvironment* host_environment();
void* load_component(const char16_t* name, std::int64_t length, Journal* journal);

void* make_family(Journal* journal);

// The output table of one family services object (host/output_table.cpp).
struct FamilyOutput {
  std::shared_ptr<OutputWriter> selected;  // took the request, not yet open
  std::shared_ptr<OutputWriter> writer;    // the open table's writer
  std::int32_t row_width = 0;
};
GxStatus output_select(FamilyOutput& output, std::int32_t kind, std::int32_t option,
                       void* request);
GxStatus output_put(FamilyOutput& output, const void* value);
// Rows; (null, 0) closes the table.
GxStatus output_write(FamilyOutput& output, const void* rows, std::int64_t bytes);
GxStatus output_close(FamilyOutput& output);
void* make_data_service(Journal* journal);

bool fixed_clock_reading(std::uint64_t* seconds, std::uint64_t* microseconds);

}  // namespace host::detail
