// The springsem barrier: where the worker threads of one model's task meet.
//
// Every worker arrives with its status and waits until the last one has
// arrived. The last arrival may first run a serial part alone and then arrive
// a second time to release the others. The first nonzero status handed in
// during a task sticks and is handed to every arrival, so that all workers of
// the task stop together; `springsem_reset` clears it between tasks.
//
// An arrival is one atomic subtraction from the count. A waiter first spins
// on the cycle number (bounded, with a pause instruction), and only when the
// spin runs out does it block on the kernel event of its cycle; the last
// arrival posts that event only when somebody blocks on it. How long waiters
// spin adapts to how long meetings take: a spin that pays doubles the
// budget, up to a ceiling of about a millisecond where a pause is some tens
// of nanoseconds (waking a blocked thread costs tens of microseconds, and
// the workers of a pass meet several times per pass with a spread of as
// much between them); a spin that runs out cuts it to an eighth and soon to
// nothing, and then only a probe now and then finds out whether it pays
// again, so that threads on a crowded machine block at once instead of
// burning the processors that the late arrivals need. A probe spins about as
// long as blocking and being woken costs (kSpringsemProbeTicks of the
// processor's cycle counter): where every waiter blocks, each is woken so
// late that a shorter spin never catches the next release, and the barrier
// would block for good (a meeting of eight workers then costs the wake-ups
// of seven). No probe spins while the machine is crowded: a probe that runs
// out (on a crowded machine it holds a processor a woken thread needs), a
// spin that lost its processor for longer than kSpringsemCrowdedTicks and a
// waiter woken that long after the release hold the probes off, for
// kSpringsemHoldCycles cycles the first time and twice as many each time
// again, up to kSpringsemLongestHold; a probe that pays starts over.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel.h"

namespace gx {

// A cache line: the count, the cycle number and the spin budget are written
// by different threads at different times, so each sits on a line of its own.
inline constexpr std::size_t kSpringsemLine = 64;

// The spin budget, in pause instructions: where a new barrier starts, the
// ceiling it grows to unless set otherwise, the divisor a spin that runs out
// cuts it by, and the budget a probe that pays starts again from (a cut
// below it makes the budget 0). While the budget is 0, every
// kSpringsemProbeEvery-th cycle probes.
inline constexpr std::int32_t kSpringsemSpinStart = 1024;
inline constexpr std::int32_t kSpringsemSpinCeiling = 1 << 16;
inline constexpr std::int32_t kSpringsemCut = 8;
inline constexpr std::int32_t kSpringsemProbeSpin = 256;
inline constexpr std::uint32_t kSpringsemProbeEvery = 4;
// A probe's spin in cycle-counter ticks (about 120 microseconds at 2 GHz,
// what blocking and being woken from an idle processor can cost), the lost
// processor time or wake-up delay that marks the machine crowded (about
// half a millisecond), and the cycles that hold the probes off after a mark.
inline constexpr std::uint64_t kSpringsemProbeTicks = std::uint64_t{1} << 18;
inline constexpr std::uint64_t kSpringsemCrowdedTicks = std::uint64_t{1} << 20;
inline constexpr std::uint32_t kSpringsemHoldCycles = 16;
inline constexpr std::uint32_t kSpringsemLongestHold = 4096;

struct Springsem {
  // 0 at the start of a cycle; -k after k arrivals. Every arrival subtracts 1.
  std::atomic<std::int32_t> count;
  std::int32_t limit;  // 1 - n (0 for one thread)
  std::uint8_t pad_count[kSpringsemLine - sizeof(std::int32_t) * 2];
  // The number of the current cycle: the last arrival moves it on, which
  // releases every waiter of the cycle.
  std::atomic<std::uint32_t> cycle;
  std::uint8_t pad_cycle[kSpringsemLine - sizeof(std::uint32_t)];
  // Pause instructions a waiter spins before it blocks; adapted by waiters
  // between 0 and the ceiling. A ceiling of 0 makes every waiter block at once.
  std::atomic<std::int32_t> spin_budget;
  std::int32_t spin_ceiling;
  // The cycle from which probes spin again after the machine was found
  // crowded (0 when it never was), and the cycles the next mark holds them
  // off (0: kSpringsemHoldCycles).
  std::atomic<std::uint32_t> crowded_until;
  std::atomic<std::uint32_t> probe_hold;
  // A probe's spin in cycle-counter ticks (kSpringsemProbeTicks unless set
  // otherwise).
  std::uint64_t probe_ticks;
  std::uint8_t pad_spin[kSpringsemLine - sizeof(std::int32_t) * 4 - sizeof(std::uint64_t)];
  // The first nonzero status handed in since the last reset.
  std::atomic<GxStatus> status;
  // By cycle parity: waiters that gave up spinning, the event they block on,
  // and the status the cycle released its arrivals with.
  std::atomic<std::int32_t> sleepers[2];
  Event* wake[2];
  GxStatus released_status[2];
  // By cycle parity: the cycle counter when the last arrival released it.
  std::atomic<std::uint64_t> released_at[2];
  MemoryPool* pool;  // the pool the barrier comes from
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
// A waiter that blocks can be abandoned by an abort that unwinds through its
// wait; the barrier holds no lock, so nothing is left taken.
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

// Starts a new task on the barrier: count 0, status 0, the cycles' events
// reset. Only while no thread is at the barrier (also after a task whose
// workers were aborted at it).
void springsem_reset(Springsem* barrier);

// Releases the barrier and clears the reference; nothing when it is empty.
// Only while no thread is at the barrier.
void springsem_destroy(Springsem** barrier);

}  // namespace gx
