#include "frame/springsem.h"

#include <algorithm>
#include <new>

#include "frame/util/cpu_pause.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"

namespace gx {
namespace {

// The cycle counter; 0 where there is none (a probe then spins a budget's
// worth of pauses, and nothing marks the machine crowded).
inline std::uint64_t ticks() { return cycle_ticks(); }

// Whether the cycle is among those whose probes are held off.
bool crowded(const Springsem* barrier, std::uint32_t cycle) {
  const std::uint32_t until = barrier->crowded_until.load(std::memory_order_relaxed);
  return static_cast<std::int32_t>(until - cycle) > 0;
}

// Holds the probes off from `cycle` on; the waiters of one cycle that mark
// it all hold them off as long, and the next mark twice as long.
void mark_crowded(Springsem* barrier, std::uint32_t cycle) {
  if (crowded(barrier, cycle)) return;
  const std::uint32_t hold = std::clamp(barrier->probe_hold.load(std::memory_order_relaxed),
                                        static_cast<std::uint32_t>(kSpringsemHoldCycles),
                                        static_cast<std::uint32_t>(kSpringsemLongestHold));
  barrier->crowded_until.store(cycle + hold, std::memory_order_relaxed);
  barrier->probe_hold.store(std::min(2 * hold, kSpringsemLongestHold), std::memory_order_relaxed);
}

void destroy_event(Event* event) {
  if (event != nullptr) {
    event->destroy(event);
  }
}

void release_all(Springsem* barrier) {
  destroy_event(barrier->wake[0]);
  destroy_event(barrier->wake[1]);
  MemoryPool* pool = barrier->pool;
  barrier->~Springsem();
  pool->free(pool, barrier);
}

GxStatus wait_one(Event* event) {
  return wait_for_handles(nullptr, 1, &event, nullptr, 1, -1);
}

// The pauses this waiter may spin: the budget, or (-1) now and then a probe
// when the budget has run down to nothing and the machine is not crowded.
std::int32_t spin_allowance(const Springsem* barrier, std::uint32_t cycle) {
  const std::int32_t budget = barrier->spin_budget.load(std::memory_order_relaxed);
  if (budget > 0 || barrier->spin_ceiling <= 0) {
    return budget;
  }
  return cycle % kSpringsemProbeEvery == 0 && !crowded(barrier, cycle) ? -1 : 0;
}

// The budget after a spin of `allowance` pauses that paid: twice the
// allowance, at most the ceiling.
std::int32_t grown_budget(std::int32_t allowance, std::int32_t ceiling) {
  if (allowance < kSpringsemProbeSpin) return std::min(kSpringsemProbeSpin, ceiling);
  return allowance > ceiling / 2 ? ceiling : allowance * 2;
}

// The budget after a spin of `allowance` pauses that ran out: an eighth of
// it, or 0 once that is shorter than a probe.
std::int32_t cut_budget(std::int32_t allowance) {
  const std::int32_t cut = allowance / kSpringsemCut;
  return cut < kSpringsemProbeSpin ? 0 : cut;
}

// A probe: spins until the cycle moves on, for about as long as blocking
// and being woken costs. One that pays starts the budget and the probes'
// hold-off again; one that runs out, or whose thread lost its processor
// meanwhile, marks the machine crowded. True when the cycle moved on.
bool probe_for_release(Springsem* barrier, std::uint32_t cycle) {
  const std::uint64_t start = ticks();
  std::uint64_t last = start;
  for (std::int32_t i = 0;; ++i) {
    if (barrier->cycle.load(std::memory_order_acquire) != cycle) {
      barrier->spin_budget.store(grown_budget(0, barrier->spin_ceiling), std::memory_order_relaxed);
      barrier->probe_hold.store(kSpringsemHoldCycles, std::memory_order_relaxed);
      return true;
    }
    const std::uint64_t now = ticks();
    if (now - last > kSpringsemCrowdedTicks) break;  // the spin lost its processor
    last = now;
    if (start != 0 ? now - start >= barrier->probe_ticks : i >= kSpringsemProbeSpin) break;
    cpu_pause();
  }
  mark_crowded(barrier, cycle);
  return barrier->cycle.load(std::memory_order_acquire) != cycle;
}

// Spins until the cycle moves on or the allowance runs out, and adapts the
// budget to what happened. True when the cycle moved on. The new budget is
// formed from this waiter's own allowance, not read back and changed, so
// that waiters of one cycle that fare alike store the same value instead
// of compounding each other's changes; in a cycle where some pay and some
// run out, those that pay store last (they return at the release, the
// others ran out before it).
bool spin_for_release(Springsem* barrier, std::uint32_t cycle) {
  const std::int32_t allowance = spin_allowance(barrier, cycle);
  if (allowance < 0) return probe_for_release(barrier, cycle);
  for (std::int32_t i = 0; i < allowance; ++i) {
    if (barrier->cycle.load(std::memory_order_acquire) != cycle) {
      barrier->spin_budget.store(grown_budget(allowance, barrier->spin_ceiling),
                                 std::memory_order_relaxed);
      return true;
    }
    cpu_pause();
  }
  if (allowance > 0) {
    // With more threads than free processors the late arrival needs the
    // processor this spin holds: waits that outlast the spin soon cut it to
    // nothing.
    barrier->spin_budget.store(cut_budget(allowance), std::memory_order_relaxed);
  }
  return barrier->cycle.load(std::memory_order_acquire) != cycle;
}

// A waiter whose spin ran out: it counts itself among the cycle's sleepers
// and blocks on the cycle's event unless the cycle moved on meanwhile. The
// last arrival moves the cycle on before it reads the sleepers, and a
// sleeper counts itself before it reads the cycle, so either the sleeper
// sees the new cycle or the last arrival sees the sleeper and posts.
void block_for_release(Springsem* barrier, std::uint32_t cycle) {
  const std::uint32_t parity = cycle & 1u;
  barrier->sleepers[parity].fetch_add(1, std::memory_order_seq_cst);
  bool waited = false;
  while (barrier->cycle.load(std::memory_order_seq_cst) == cycle) {
    waited = true;
    if (wait_one(barrier->wake[parity]) != GX_OK) {
      cpu_pause();  // no task to wait through: keep watching the cycle
    }
  }
  // Woken long after the release: no processor was free for this thread.
  const std::uint64_t released = barrier->released_at[parity].load(std::memory_order_relaxed);
  if (waited && released != 0 && ticks() - released > kSpringsemCrowdedTicks) {
    mark_crowded(barrier, cycle + 1);
  }
}

// The last arrival of a cycle (with wait-all): readies the next cycle,
// releases this one's spinning waiters by moving the cycle on, and posts the
// event when some waiter blocks on it.
void release_cycle(Springsem* barrier, GxStatus status) {
  const std::uint32_t cycle = barrier->cycle.load(std::memory_order_relaxed);
  const std::uint32_t parity = cycle & 1u;
  const std::uint32_t next = parity ^ 1u;
  barrier->released_status[parity] = status;
  // Every waiter of the cycle before this one has left (it arrived here), so
  // the next cycle's event and sleepers are free to clear.
  if (barrier->sleepers[next].load(std::memory_order_relaxed) != 0) {
    barrier->wake[next]->reset(barrier->wake[next]);
    barrier->sleepers[next].store(0, std::memory_order_relaxed);
  }
  barrier->count.store(0, std::memory_order_relaxed);
  barrier->released_at[parity].store(ticks(), std::memory_order_relaxed);
  barrier->cycle.store(cycle + 1, std::memory_order_seq_cst);
  if (barrier->sleepers[parity].load(std::memory_order_seq_cst) != 0) {
    barrier->wake[parity]->post(barrier->wake[parity], status);
  }
}

}  // namespace

Springsem* springsem_create(MemoryPool* pool, std::int32_t n) {
  if (n <= 0 || pool == nullptr) {
    return nullptr;
  }
  void* memory = pool->alloc(pool, sizeof(Springsem), ALLOC_ZERO);
  if (memory == nullptr) {
    return nullptr;
  }
  auto* barrier = new (memory) Springsem{};
  barrier->pool = pool;
  barrier->limit = 1 - n;
  barrier->spin_ceiling = kSpringsemSpinCeiling;
  barrier->probe_ticks = kSpringsemProbeTicks;
  barrier->spin_budget.store(kSpringsemSpinStart, std::memory_order_relaxed);
  if (n > 1) {
    KernelServices* services = kernel();
    const EventAttributes attributes{};
    for (Event*& event : barrier->wake) {
      event = services->create_event(&attributes, nullptr, "springsem event");
      if (event == nullptr) {
        release_all(barrier);
        return nullptr;
      }
    }
  }
  return barrier;
}

std::int32_t springsem_arrive(Springsem* barrier, std::uint8_t* last, std::uint8_t wait_all,
                              GxStatus* status) {
  GxStatus own_status = 0;
  GxStatus* word = status != nullptr ? status : &own_status;
  if (last != nullptr) {
    *last = 0;
  }
  if (*word != 0) {
    GxStatus none = 0;
    barrier->status.compare_exchange_strong(none, *word, std::memory_order_relaxed);
  }
  // The cycle cannot move on before this arrival counts: read it first.
  const std::uint32_t cycle = barrier->cycle.load(std::memory_order_acquire);
  const std::int32_t before = barrier->count.fetch_sub(1, std::memory_order_acq_rel);

  if (barrier->limit == 0) {
    // One thread: every arrival is last. It leaves with the barrier's status
    // like the arrivals of a larger barrier, so results do not depend on the
    // worker count.
    barrier->count.store(0, std::memory_order_relaxed);
    if (last != nullptr) {
      *last = 1;
    }
    *word = barrier->status.load(std::memory_order_relaxed);
    return before;
  }

  if (before - 1 < barrier->limit) {
    if (last != nullptr) {
      *last = 1;
    }
    const GxStatus merged = barrier->status.load(std::memory_order_relaxed);
    if (wait_all == 0) {
      // The cycle stays open for this thread's second arrival.
      barrier->count.store(before, std::memory_order_relaxed);
    } else {
      release_cycle(barrier, merged);
    }
    *word = merged;
    return before;
  }

  if (!spin_for_release(barrier, cycle)) {
    block_for_release(barrier, cycle);
  }
  *word = barrier->released_status[cycle & 1u];
  return before;
}

void springsem_reset(Springsem* barrier) {
  if (barrier == nullptr) {
    return;
  }
  barrier->count.store(0, std::memory_order_relaxed);
  barrier->status.store(0, std::memory_order_relaxed);
  for (std::uint32_t parity = 0; parity < 2; ++parity) {
    barrier->sleepers[parity].store(0, std::memory_order_relaxed);
    barrier->released_status[parity] = 0;
    if (Event* event = barrier->wake[parity]; event != nullptr) {
      event->reset(event);
    }
  }
}

void springsem_destroy(Springsem** reference) {
  if (reference == nullptr || *reference == nullptr) {
    return;
  }
  release_all(*reference);
  *reference = nullptr;
}

}  // namespace gx
