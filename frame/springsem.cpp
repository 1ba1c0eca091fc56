#include "frame/springsem.h"

#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/pool_alloc.h"

namespace gx {
namespace {

// Holds a kernel lock until it goes out of scope or is given back early. An
// abort unwinds through the barrier by exception, so every lock taken here is
// held by one of these.
class ScopedLock {
 public:
  explicit ScopedLock(Lock* lock) : lock_(lock) { lock_->acquire(lock_, 1, 1); }
  ~ScopedLock() { release(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void release() {
    if (lock_ != nullptr) {
      lock_->release(lock_);
      lock_ = nullptr;
    }
  }

 private:
  Lock* lock_;
};

std::int32_t slot_count(const Springsem* barrier) { return -barrier->limit; }

void destroy_event(Event* event) {
  if (event != nullptr) {
    event->destroy(event);
  }
}

void destroy_lock(Lock* lock) {
  if (lock != nullptr) {
    lock->destroy(lock);
  }
}

// Releases every slot object that exists and the two blocks.
void release_slots(Springsem* barrier) {
  MemoryPool* pool = barrier->pool;
  const std::int32_t slots = slot_count(barrier);
  for (std::int32_t i = 0; i < slots; ++i) {
    if (barrier->events != nullptr) {
      destroy_event(barrier->events[i]);
      destroy_event(barrier->acks[i]);
    }
    if (barrier->event_locks != nullptr) {
      destroy_lock(barrier->event_locks[i]);
    }
  }
  pool_release(pool, barrier->events);
  pool_release(pool, barrier->event_locks);
  barrier->events = nullptr;
  barrier->acks = nullptr;
  barrier->event_locks = nullptr;
}

void release_all(Springsem* barrier) {
  release_slots(barrier);
  destroy_lock(barrier->lock);
  MemoryPool* pool = barrier->pool;
  pool->free(pool, barrier);
}

bool make_slots(Springsem* barrier, std::int32_t slots) {
  MemoryPool* pool = barrier->pool;
  const auto count = static_cast<std::size_t>(slots);
  barrier->events =
      static_cast<Event**>(pool->alloc(pool, 2 * count * sizeof(Event*), ALLOC_ZERO));
  if (barrier->events == nullptr) {
    return false;
  }
  barrier->acks = barrier->events + slots;
  barrier->event_locks =
      static_cast<Lock**>(pool->alloc(pool, count * sizeof(Lock*), ALLOC_ZERO));
  if (barrier->event_locks == nullptr) {
    return false;
  }
  KernelServices* services = kernel();
  const EventAttributes event_attributes{};
  const LockAttributes lock_attributes{};
  for (std::int32_t i = 0; i < slots; ++i) {
    barrier->events[i] = services->create_event(&event_attributes, nullptr, "springsem event");
    if (barrier->events[i] == nullptr) {
      return false;
    }
    barrier->acks[i] = services->create_event(&event_attributes, nullptr, "springsem ack event");
    if (barrier->acks[i] == nullptr) {
      return false;
    }
    barrier->event_locks[i] =
        services->create_lock(&lock_attributes, nullptr, "springsem event lock");
    if (barrier->event_locks[i] == nullptr) {
      return false;
    }
  }
  return true;
}

GxStatus wait_one(Event* event) {
  return wait_for_handles(nullptr, 1, &event, nullptr, 1, -1);
}

}  // namespace

Springsem* springsem_create(MemoryPool* pool, std::int32_t n) {
  if (n <= 0 || pool == nullptr) {
    return nullptr;
  }
  auto* barrier = static_cast<Springsem*>(pool->alloc(pool, sizeof(Springsem), ALLOC_ZERO));
  if (barrier == nullptr) {
    return nullptr;
  }
  barrier->pool = pool;
  // The limit is set first: it is also the slot count that a failed
  // creation releases over (blocks that were never made are null).
  barrier->limit = 1 - n;
  const LockAttributes lock_attributes{};
  barrier->lock = kernel()->create_lock(&lock_attributes, nullptr, "springsem lock");
  if (barrier->lock == nullptr || (n > 1 && !make_slots(barrier, n - 1))) {
    release_all(barrier);
    return nullptr;
  }
  barrier->count = 0;
  barrier->status = 0;
  return barrier;
}

std::int32_t springsem_arrive(Springsem* barrier, std::uint8_t* last, std::uint8_t wait_all,
                              GxStatus* status) {
  GxStatus own_status = 0;
  GxStatus* word = status != nullptr ? status : &own_status;
  if (last != nullptr) {
    *last = 0;
  }
  ScopedLock guard(barrier->lock);
  const std::int32_t before = barrier->count;
  barrier->count = before - 1;
  if (barrier->status == 0 && *word != 0) {
    barrier->status = *word;
  }

  if (barrier->limit == 0) {
    // One thread: every arrival is last. It leaves with the barrier's status
    // like the arrivals of a larger barrier, so results do not depend on the
    // worker count.
    barrier->count = 0;
    if (last != nullptr) {
      *last = 1;
    }
    *word = barrier->status;
    return before;
  }

  if (before - 1 < barrier->limit) {
    if (last != nullptr) {
      *last = 1;
    }
    if (wait_all == 0) {
      // The cycle stays open for this thread's second arrival.
      barrier->count = before;
      *word = barrier->status;
      return before;
    }
    const std::int32_t slots = slot_count(barrier);
    wait_for_handles(nullptr, slots, barrier->acks, nullptr, 1, -1);
    for (std::int32_t i = 0; i < slots; ++i) {
      barrier->acks[i]->reset(barrier->acks[i]);
    }
    for (std::int32_t i = 0; i < slots; ++i) {
      barrier->events[i]->post(barrier->events[i], barrier->status);
    }
    barrier->count = 0;
    *word = barrier->status;
    return before;
  }

  // Not last: wait in slot k. The slot lock keeps a thread of the next cycle
  // out of this slot until this waiter has read and reset its release event.
  const std::int32_t slot = -before;
  ScopedLock slot_guard(barrier->event_locks[slot]);
  *word = barrier->status;
  guard.release();
  Event* release = barrier->events[slot];
  barrier->acks[slot]->post(barrier->acks[slot], 0);
  wait_one(release);
  *word = release->read(release);
  release->reset(release);
  return before;
}

void springsem_reset(Springsem* barrier) {
  if (barrier == nullptr) {
    return;
  }
  ScopedLock guard(barrier->lock);
  barrier->count = 0;
  barrier->status = 0;
  const std::int32_t slots = slot_count(barrier);
  for (std::int32_t i = 0; i < slots; ++i) {
    barrier->events[i]->reset(barrier->events[i]);
    barrier->acks[i]->reset(barrier->acks[i]);
  }
}

void springsem_destroy(Springsem** reference) {
  if (reference == nullptr || *reference == nullptr) {
    return;
  }
  Springsem* barrier = *reference;
  {
    ScopedLock guard(barrier->lock);
    release_slots(barrier);
  }
  destroy_lock(barrier->lock);
  barrier->lock = nullptr;
  MemoryPool* pool = barrier->pool;
  pool->free(pool, barrier);
  *reference = nullptr;
}

}  // namespace gx
