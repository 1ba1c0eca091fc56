/*
 * Makes chosen calls fail on demand and reports the counts of live objects. A FaultPoint is armed
 * with a countdown, should_fail takes one off per matching call, and reset_faults disarms the
 * points it lists and empties the list of missing components.
 */
#include <algorithm>

#include "host/internal.h"

namespace host {

void FaultPoint::arm(std::int64_t nth, std::string_view name_filter, bool sticky) {
  std::lock_guard<std::mutex> lock(mutex_);
  filter_ = std::string(name_filter);
  sticky_ = sticky;
  tripped_ = false;
  calls_ = 0;
  countdown_ = nth;
}

void FaultPoint::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  countdown_ = 0;
  tripped_ = false;
  filter_.clear();
}

// Armed with nth 3, the first two matching calls pass and the third fails; later ones fail too
// only if sticky. With a filter set, a call with another name or null passes uncounted. The first
// test keeps an idle point off the mutex.
bool FaultPoint::should_fail(const char* name) {
  if (countdown_.load(std::memory_order_relaxed) <= 0 && !tripped_) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!filter_.empty() && (name == nullptr || filter_ != name)) {
    return false;
  }
  if (tripped_) {
    return sticky_;
  }
  if (countdown_ <= 0) {
    return false;
  }
  ++calls_;
  if (--countdown_ == 0) {
    tripped_ = true;
    return true;
  }
  return false;
}

Faults& faults() {
  static Faults instance;
  return instance;
}

void reset_faults() {
  Faults& f = faults();
  // A new FaultPoint must be added here, or it stays armed after a reset.
  for (FaultPoint* p : {&f.pool_create, &f.alloc, &f.event_create, &f.lock_create,
                        &f.thread_create, &f.journal_create, &f.option_store, &f.link_send,
                        &f.link_receive, &f.task_wait, &f.tree_insert, &f.file_read,
                        &f.result_write, &f.result_swap, &f.result_sync}) {
    p->disarm();
  }
  std::lock_guard<std::mutex> lock(f.mutex);
  f.missing_components.clear();
}

void set_component_missing(std::string_view name, bool missing) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto& list = f.missing_components;
  // Erasing first keeps a name in the list at most once.
  list.erase(std::remove(list.begin(), list.end(), name), list.end());
  if (missing) {
    list.emplace_back(name);
  }
}

namespace detail {
Counters& counters() {
  static Counters c;
  return c;
}
}  // namespace detail

LiveCounts live_counts() {
  auto& c = detail::counters();
  return {c.pools.load(),   c.blocks.load(),   c.events.load(),    c.locks.load(),
          c.threads.load(), c.journals.load(), c.components.load()};
}

}  // namespace host
