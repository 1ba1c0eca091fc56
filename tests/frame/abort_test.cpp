// Aborts of workers: in the middle of a task, while idle, and of every worker
// of a task that meets at the barrier. Each case is bounded by the ctest
// time-out; a worker that hangs or ends shows as a time-out.
#include <array>
#include <atomic>
#include <thread>

#include "frame/springsem.h"
#include "support.h"

namespace {

using gx::WorkerRecord;
using workers_test::CpuCount;
using workers_test::TestEvent;
using workers_test::TestInstance;

constexpr std::int32_t kReason = 42;

struct Blocking {
  TestEvent entered;
  TestEvent never;  // nobody posts it
};

// Worker 1 blocks in a host wait; the others return at once.
GxStatus blocking_task(WorkerRecord* worker, void* context) {
  auto* blocking = static_cast<Blocking*>(context);
  if (worker->index == 1) {
    blocking->entered.post();
    blocking->never.wait();
  }
  return GX_OK;
}

struct Ran {
  std::array<int, 4> count{};
};

GxStatus counting_task(WorkerRecord* worker, void* context) {
  ++static_cast<Ran*>(context)->count[static_cast<std::size_t>(worker->index)];
  return GX_OK;
}

class WorkerAbort : public workers_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    instance_ = std::make_unique<TestInstance>(3);
    ASSERT_EQ(gx::start_workers(instance_->get()), GX_OK);
  }
  void TearDown() override {
    instance_.reset();
    HostTest::TearDown();
  }
  // Every worker runs the next task, and worker i runs it exactly once.
  void expect_next_task_runs() {
    Ran ran;
    EXPECT_EQ(gx::post_worker_task(instance_->get(), gx::WORKER_RUN_TASK, counting_task, 1, &ran,
                                   nullptr),
              GX_OK);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ran.count[static_cast<std::size_t>(i)], 1) << "worker " << i;
    }
  }

  CpuCount cpus_{4};
  std::unique_ptr<TestInstance> instance_;
};

TEST_F(WorkerAbort, WorkerBlockedInATaskReportsAbortedAndTakesTheNextTask) {
  Blocking blocking;
  ASSERT_EQ(gx::post_worker_task(instance_->get(), gx::WORKER_RUN_TASK, blocking_task, 0,
                                 &blocking, nullptr),
            GX_OK);
  blocking.entered.wait();
  host::abort_task(instance_->task_of(1), kReason);
  EXPECT_EQ(gx::wait_workers(instance_->get(), 1, 0), GX_TASK_ABORTED);
  EXPECT_EQ(instance_->worker(1).abort_mark, -1);
  EXPECT_EQ(instance_->worker(1).abort_reason, kReason);
  EXPECT_EQ(instance_->worker(0).abort_mark, 0);
  expect_next_task_runs();
}

TEST_F(WorkerAbort, AbortOfAnIdleWorkerIsIgnored) {
  // The abort reaches worker 1 while it waits for a command, before it can
  // take the next one.
  host::abort_task(instance_->task_of(1), kReason);
  expect_next_task_runs();
  expect_next_task_runs();
  EXPECT_EQ(instance_->worker(1).abort_mark, 0);
  EXPECT_EQ(instance_->worker(1).exited, 0);
}

// The program's interrupt, which holds until it is ended.
struct Interrupt {
  Interrupt() { host::abort_kernel_threads(kReason); }
  ~Interrupt() { host::end_kernel_interrupt(); }
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
};

struct Busy {
  TestEvent entered;
  std::atomic<bool> go_on{false};
  TestEvent never;  // nobody posts it
};

// Worker 1 computes (spins, making no kernel call) until told to go on, then
// waits in the host; the others return at once.
GxStatus busy_task(WorkerRecord* worker, void* context) {
  auto* busy = static_cast<Busy*>(context);
  if (worker->index == 1) {
    busy->entered.post();
    while (!busy->go_on.load()) std::this_thread::yield();
    busy->never.wait();
  }
  return GX_OK;
}

TEST_F(WorkerAbort, AnInterruptReachesABusyWorkerAtItsNextWait) {
  Busy busy;
  ASSERT_EQ(gx::post_worker_task(instance_->get(), gx::WORKER_RUN_TASK, busy_task, 0, &busy, nullptr),
            GX_OK);
  busy.entered.wait();
  {
    const Interrupt interrupt;
    busy.go_on.store(true);
    EXPECT_EQ(gx::wait_workers(instance_->get(), 1, 0), GX_TASK_ABORTED);
  }
  EXPECT_EQ(instance_->worker(1).abort_reason, kReason);
  expect_next_task_runs();
}

TEST_F(WorkerAbort, AnInterruptReachesWorkersStartedAfterIt) {
  instance_.reset();
  {
    const Interrupt interrupt;
    instance_ = std::make_unique<TestInstance>(3);
    ASSERT_EQ(gx::start_workers(instance_->get()), GX_OK);
    // Idle, each worker lets its abort pass; in the task, its first wait
    // ends the task.
    Blocking blocking;
    EXPECT_EQ(gx::post_worker_task(instance_->get(), gx::WORKER_RUN_TASK, blocking_task, 1,
                                   &blocking, nullptr),
              GX_TASK_ABORTED);
    EXPECT_EQ(instance_->worker(1).abort_reason, kReason);
    EXPECT_EQ(instance_->worker(0).abort_mark, 0);
  }
  expect_next_task_runs();
}

// Two workers wait at a meeting with a serial part while the third, inside
// the serial part, waits in the host. The interrupt aborts all three.
struct SerialMeeting {
  gx::Springsem* barrier;
  TestEvent serial_entered;
  TestEvent never;
  int serial_runs = 0;  // touched only inside serial parts
  bool block_in_serial = true;
};

GxStatus serial_meeting_task(WorkerRecord*, void* context) {
  auto* m = static_cast<SerialMeeting*>(context);
  GxStatus status = GX_OK;
  std::uint8_t last = 0;
  gx::springsem_arrive(m->barrier, &last, 0, &status);
  if (last != 0) {
    ++m->serial_runs;
    if (m->block_in_serial) {
      m->serial_entered.post();
      m->never.wait();
    }
    gx::springsem_arrive(m->barrier, nullptr, 1, &status);
  }
  if (status != GX_OK) {
    return status;
  }
  gx::springsem_arrive(m->barrier, nullptr, 1, &status);  // a plain meeting
  return status;
}

TEST_F(WorkerAbort, AbortOfEveryWorkerAtASerialMeetingLeavesTheBarrierUsable) {
  SerialMeeting meeting;
  meeting.barrier = gx::springsem_create(instance_->pool(), 3);
  ASSERT_NE(meeting.barrier, nullptr);
  gx::springsem_reset(meeting.barrier);
  ASSERT_EQ(gx::post_worker_task(instance_->get(), gx::WORKER_RUN_TASK, serial_meeting_task, 0,
                                 &meeting, nullptr),
            GX_OK);
  meeting.serial_entered.wait();
  const std::array<Task*, 3> tasks = {instance_->task_of(0), instance_->task_of(1),
                                      instance_->task_of(2)};
  host::abort_tasks(tasks, kReason);
  EXPECT_EQ(gx::wait_workers(instance_->get(), 1, 0), GX_TASK_ABORTED);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(instance_->worker(i).abort_mark, -1) << "worker " << i;
  }
  // The next task on the same barrier meets twice and completes: every lock
  // was given back on the way out and the post's reset cleared the rest.
  meeting.block_in_serial = false;
  meeting.serial_runs = 0;
  EXPECT_EQ(gx::post_barrier_task(instance_->get(), meeting.barrier, serial_meeting_task,
                                  &meeting),
            GX_OK);
  EXPECT_EQ(meeting.serial_runs, 1);
  EXPECT_EQ(meeting.barrier->count.load(), 0);
  expect_next_task_runs();
  gx::springsem_destroy(&meeting.barrier);
}

}  // namespace
