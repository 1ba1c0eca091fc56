// The springsem barrier: where the worker threads of one model's task meet.
//
// Every worker arrives with its status and waits until the last one has
// arrived. The last arrival may first run a serial part alone and then arrive
// a second time to release the others. The first nonzero status handed in
// during a task sticks and is handed to every arrival, so that all workers of
// the task stop together; `springsem_reset` clears it between tasks.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace gx {

struct Springsem {
  Lock* lock;            // guards count, status and the choice of slot
  std::int32_t count;    // 0 at the start of a cycle; -k after k arrivals
  std::int32_t limit;    // 1 - n (0 for one thread)
  Event** events;        // n - 1 release events, then n - 1 acknowledgement events
  Event** acks;          // the second half of `events`
  Lock** event_locks;    // n - 1 slot locks
  MemoryPool* pool;      // the pool the barrier and its blocks come from
  GxStatus status;       // first nonzero status handed in since the last reset
};

// A barrier for n threads from the pool; null for n of 0 or less, and when
// memory or a host object cannot be had (nothing is left behind then).
Springsem* springsem_create(MemoryPool* pool, std::int32_t n);

// One arrival. `last` (may be null) is set when this is the cycle's n-th
// arrival; `wait_all` 0 lets that last arrival return at once, holding the
// cycle open until it arrives again with `wait_all` 1. `status` hands in the
// caller's status and receives the barrier's. Returns the count before this
// arrival (0 for the first arrival of a cycle, -k after k others).
//
// A waiting arrival can be abandoned by an abort that unwinds through it;
// every lock it holds is released on the way out.
std::int32_t springsem_arrive(Springsem* barrier, std::uint8_t* last, std::uint8_t wait_all,
                              GxStatus* status);

// One meeting with a serial part: every worker arrives with its status; the
// last to arrive runs `serial` with the barrier's status (always, so that
// every grid process makes the same calls) and hands in its result, then
// releases the others; every worker leaves with the barrier's status.
// Without a barrier the caller is the only worker and runs `serial` itself.
template <typename Serial>
GxStatus springsem_meet(Springsem* barrier, GxStatus status, Serial&& serial) {
  if (barrier == nullptr) return serial(status);
  std::uint8_t last = 0;
  springsem_arrive(barrier, &last, 0, &status);
  if (last == 0) return status;
  status = serial(status);
  springsem_arrive(barrier, nullptr, 1, &status);
  return status;
}

// Starts a new task on the barrier: count 0, status 0, every release and
// acknowledgement event reset. Only while no thread is at the barrier (also
// after a task whose workers were aborted at it).
void springsem_reset(Springsem* barrier);

// Releases the barrier and clears the reference; nothing when it is empty.
// Only while no thread is at the barrier.
void springsem_destroy(Springsem** barrier);

}  // namespace gx
