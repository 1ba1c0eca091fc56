// Shared internals of the host layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"

namespace host {

// UTF-8 to UTF-16 as widen does, into a bounded buffer: returns the units
// the whole text needs, of which at most `capacity` are written.
std::size_t widen_into(std::string_view text, char16_t* out, std::size_t capacity);

}  // namespace host

namespace host::detail {

struct Counters {
  std::atomic<std::int64_t> pools{0}, blocks{0}, events{0}, locks{0}, threads{0}, journals{0},
      components{0};
};
Counters& counters();

// All events and task waits share one mutex; each task has its own condition
// variable, so a post wakes only the tasks waiting on that event.
std::mutex& sync_mutex();

struct HostTask : Task {
  std::condition_variable cv;
  std::vector<std::pair<AbortHandler, void*>> handlers;  // guarded by sync_mutex
  std::deque<std::int32_t> pending_aborts;                // guarded by sync_mutex
  std::uint64_t id = 0;
  bool stop_requested = false;  // the thread is being released
};
HostTask* make_task();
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
void* make_data_service(Journal* journal);

bool fixed_clock_reading(std::uint64_t* seconds, std::uint64_t* microseconds);

}  // namespace host::detail
