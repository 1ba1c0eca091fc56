// A wait for one event without a deadline: many waiters released by one post,
// aborts that reach a task blocked in such a wait (within seconds, as does
// the program's interrupt a thread made after it), a waiter that destroys
// the event as soon as it wakes, and the wait's fault point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/internal.h"

namespace {

KernelServices* K() { return host::services(); }

Event* new_event() {
  const EventAttributes attributes{};
  return K()->create_event(&attributes, nullptr, nullptr);
}

GxStatus wait_for(Event* event) {
  Task* task = K()->current_task();
  if (task == nullptr) {
    task = K()->main_task();
  }
  return task->wait(task, 1, &event, nullptr, 1, -1);
}

// A kernel thread running `routine(argument)`; released (joined) by the caller.
Thread* start_thread(void (*routine)(void*), void* argument, Event* start) {
  ThreadAttributes attributes{};
  attributes.start_routine = routine;
  attributes.argument = argument;
  attributes.start_event = start;
  Thread* thread = K()->create_thread(&attributes, nullptr, "vqgx3Thread");
  if (thread != nullptr) {
    start->post(start, 0);
  }
  return thread;
}

// ---- one post releases every waiter ----

constexpr int kWaiters = 8;
constexpr std::uint32_t kRounds = 2000;
// On a crowded machine every step of the loops of this file waits for a
// thread that is off its processor (some milliseconds): each loop stops,
// after a least count of steps, once kRoundSeconds have passed (here the
// round being posted is then the last). A quiet machine does them whole.
constexpr std::uint32_t kMinRounds = 200;
constexpr double kRoundSeconds = 1.0;

// True once `done` is at least `least` and the time is past `until`.
bool time_is_up(int done, int least, std::chrono::steady_clock::time_point until) {
  return done >= least && std::chrono::steady_clock::now() >= until;
}

std::chrono::steady_clock::time_point budget_end() {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(kRoundSeconds));
}

struct Rounds {
  Event* go[2] = {};
  Event* done[kWaiters] = {};
  std::atomic<int> next_index{0};
  std::atomic<int> wrong_values{0};
  std::atomic<std::uint32_t> last{kRounds};  // set before the last round is posted
};

// Round r waits on go[r % 2], checks the round number it carries and reports
// on its own done event.
void round_waiter(void* argument) {
  auto* rounds = static_cast<Rounds*>(argument);
  const int index = rounds->next_index.fetch_add(1);
  for (std::uint32_t r = 1; r <= kRounds; ++r) {
    Event* go = rounds->go[r % 2];
    if (wait_for(go) != 0 || go->read(go) != r) {
      rounds->wrong_values.fetch_add(1);
    }
    rounds->done[index]->post(rounds->done[index], r);
    if (r == rounds->last.load()) break;
  }
}

TEST(HostEventWait, OnePostReleasesEveryWaiterWithItsValue) {
  Rounds rounds;
  std::vector<Event*> events;
  for (Event*& e : rounds.go) {
    e = new_event();
    events.push_back(e);
  }
  for (Event*& e : rounds.done) {
    e = new_event();
    events.push_back(e);
  }
  std::vector<Event*> starts;
  std::vector<Thread*> threads;
  for (int i = 0; i < kWaiters; ++i) {
    starts.push_back(new_event());
    threads.push_back(start_thread(round_waiter, &rounds, starts.back()));
    ASSERT_NE(threads.back(), nullptr);
  }
  const auto until = budget_end();
  for (std::uint32_t r = 1; r <= rounds.last.load(); ++r) {
    // Every waiter has left the other event's wait (it reported the round
    // before), so it may be cleared for the next round.
    Event* other = rounds.go[(r + 1) % 2];
    other->reset(other);
    if (time_is_up(static_cast<int>(r), kMinRounds, until)) rounds.last.store(r);
    rounds.go[r % 2]->post(rounds.go[r % 2], r);
    for (Event* done : rounds.done) {
      ASSERT_EQ(wait_for(done), 0u);
      EXPECT_EQ(done->read(done), r);
      done->reset(done);
    }
  }
  for (Thread* thread : threads) {
    thread->release(thread);
  }
  EXPECT_EQ(rounds.wrong_values.load(), 0);
  for (Event* e : events) {
    e->destroy(e);
  }
  for (Event* e : starts) {
    e->destroy(e);
  }
}

// ---- aborts reach a blocked waiter ----

struct Blocked {
  Event* never = nullptr;
  std::atomic<int> aborts{0};
  std::atomic<int> last_reason{0};
  std::atomic<GxStatus> waited{1};
};

void count_abort(Task*, void* argument, std::int32_t reason) {
  auto* blocked = static_cast<Blocked*>(argument);
  blocked->last_reason = reason;
  blocked->aborts.fetch_add(1);
}

// Blocks until `never` is posted, counting the aborts that reach it; the
// handler returns, so the wait goes on after each.
void blocked_waiter(void* argument) {
  auto* blocked = static_cast<Blocked*>(argument);
  Task* task = K()->current_task();
  void* handle = task->add_abort_handler(task, count_abort, blocked, 0);
  blocked->waited = wait_for(blocked->never);
  task->remove_abort_handler(task, handle);
}

// A kernel thread in blocked_waiter until free() (or the end of this
// object) posts its event.
struct BlockedThread {
  Blocked blocked;
  Event* start = new_event();
  Thread* thread = nullptr;

  BlockedThread() {
    blocked.never = new_event();
    thread = start_thread(blocked_waiter, &blocked, start);
  }
  ~BlockedThread() {
    free();
    blocked.never->destroy(blocked.never);
    start->destroy(start);
  }
  BlockedThread(const BlockedThread&) = delete;
  BlockedThread& operator=(const BlockedThread&) = delete;

  void free() {
    if (thread == nullptr) return;
    blocked.never->post(blocked.never, 0);
    thread->release(thread);
    thread = nullptr;
  }
};

TEST(HostEventWait, EveryAbortReachesATaskBlockedOnOneEvent) {
  BlockedThread b;
  ASSERT_NE(b.thread, nullptr);
  Task* task = host::task_of(b.thread);
  constexpr int kAborts = 3000;
  const auto until = budget_end();
  int sent = 0;
  for (int i = 1; i <= kAborts && !time_is_up(sent, kAborts / 10, until); ++i) {
    // Some aborts land while the waiter is between waits, some while it is
    // blocked: each one is delivered before the next is sent.
    host::abort_task(task, i);
    sent = i;
    while (b.blocked.aborts.load() != i) {
      std::this_thread::yield();
    }
    EXPECT_EQ(b.blocked.last_reason.load(), i);
  }
  b.free();
  EXPECT_EQ(b.blocked.aborts.load(), sent);
  EXPECT_EQ(b.blocked.waited.load(), 0u);
}

// ---- an abort within a bound ----

// A waiter that an abort does not reach waits for ever: each check below
// waits at most this long for the abort (generous for the sanitizer builds
// on a busy machine; a sound delivery takes microseconds), then posts the
// event to free the waiter and fails.
constexpr double kAbortSeconds = 10.0;

// Whether `holds()` comes true within kAbortSeconds.
template <typename Holds>
bool within_bound(Holds holds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(kAbortSeconds));
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Whether the task sleeps in a wait for one event without a deadline.
bool parked(Task* task) { return static_cast<host::detail::HostTask*>(task)->parked_on.load() != nullptr; }

// An abort of a task asleep in a wait for one event wakes it, and the task
// sees the abort pending and delivers it.
TEST(HostEventWait, AnAbortReachesAnAsleepWaiterWithinSeconds) {
  BlockedThread b;
  ASSERT_NE(b.thread, nullptr);
  Task* task = host::task_of(b.thread);
  const bool asleep = within_bound([task] { return parked(task); });
  host::abort_task(task, 7);
  const bool reached = within_bound([&b] { return b.blocked.aborts.load() == 1; });
  b.free();
  EXPECT_TRUE(asleep) << "the waiter never slept";
  EXPECT_TRUE(reached) << "the abort did not reach the waiter within " << kAbortSeconds << " s";
  EXPECT_EQ(b.blocked.last_reason.load(), 7);
  EXPECT_EQ(b.blocked.waited.load(), 0u);
}

// The program's interrupt holds for threads the kernel makes after it: the
// first wait of such a thread's task delivers an abort with its reason.
TEST(HostEventWait, AnInterruptReachesAThreadMadeAfterItWithinSeconds) {
  host::abort_kernel_threads(11);
  struct EndInterrupt {
    ~EndInterrupt() { host::end_kernel_interrupt(); }
  } end_interrupt;
  BlockedThread b;
  ASSERT_NE(b.thread, nullptr);
  const bool reached = within_bound([&b] { return b.blocked.aborts.load() >= 1; });
  // Its waits from here on are its own.
  host::end_kernel_interrupt();
  b.free();
  EXPECT_TRUE(reached) << "the interrupt did not reach the new thread's wait within " << kAbortSeconds << " s";
  EXPECT_EQ(b.blocked.aborts.load(), 1);
  EXPECT_EQ(b.blocked.last_reason.load(), 11);
  EXPECT_EQ(b.blocked.waited.load(), 0u);
}

// ---- a woken waiter owns the event ----

TEST(HostEventWait, AWokenWaiterMayDestroyTheEventAtOnce) {
  const auto before = host::live_counts().events;
  const auto until = budget_end();
  for (int i = 0; i < 2000 && !time_is_up(i, 200, until); ++i) {
    Event* event = new_event();
    ASSERT_NE(event, nullptr);
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      waiting = true;
      EXPECT_EQ(wait_for(event), 0u);
      event->destroy(event);  // the post may not have finished with it yet
    });
    while (!waiting.load()) {
      std::this_thread::yield();
    }
    event->post(event, 1);
    waiter.join();
  }
  EXPECT_EQ(host::live_counts().events, before);
}

// ---- the fault point still fails such a wait ----

TEST(HostEventWait, TheWaitFaultFailsAWaitOnAPostedEvent) {
  Event* event = new_event();
  event->post(event, 4);
  host::faults().task_wait.arm(1, "main");
  EXPECT_NE(wait_for(event), 0u);
  host::faults().task_wait.disarm();
  EXPECT_EQ(wait_for(event), 0u);
  EXPECT_EQ(event->read(event), 4u);
  event->destroy(event);
}

}  // namespace
