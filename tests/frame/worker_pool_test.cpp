// The worker pool: posting and collecting, contexts, commands, the worker
// count, the start that fails cleanly, and the stop that leaves nothing.
#include "engine/status_ids.h"
#include "frame/springsem.h"
#include "frame/status_ids.h"
#include "prune/status_ids.h"
#include "support.h"

namespace {

using gx::WorkerRecord;
using workers_test::CpuCount;
using workers_test::TestInstance;
using workers_test::describe;
using workers_test::same_counts;
using workers_test::wait_event;

constexpr GxStatus kA = gx::ST_NO_HOLDOUT_CHAINS;
constexpr GxStatus kB = gx::ST_FIRST_LIST_VARIABLE_MISSING;
constexpr std::int32_t kSharedTag = 100;

// What the three workers of a scripted task do: worker i records the tag of
// the context it was given and returns status[i]; worker 1 first waits until
// worker 2 has posted its status, so the last in worker order finishes first.
struct Script {
  GxStatus status[3] = {0, kA, kB};
  std::int32_t seen_tag[3] = {-1, -1, -1};
};

struct Probe {
  Script* script;
  std::int32_t tag;
};

GxStatus scripted_task(WorkerRecord* worker, void* context) {
  auto* probe = static_cast<Probe*>(context);
  Script* script = probe->script;
  script->seen_tag[worker->index] = probe->tag;
  if (worker->index == 1) {
    wait_event(worker->instance->done_events[2]);
  }
  return script->status[worker->index];
}

// Each worker returns its status of the script at once.
GxStatus status_task(WorkerRecord* worker, void* context) {
  return static_cast<Probe*>(context)->script->status[worker->index];
}

GxStatus empty_task(WorkerRecord*, void*) { return GX_OK; }

enum class Contexts { Shared, PerWorker, Both };

struct PoolCase {
  const char* name;
  std::int32_t command;
  gx::WorkerTask task;
  bool wait;
  Contexts contexts;
  GxStatus from_post;
  GxStatus from_collect;  // when the post does not wait
  std::int32_t tags[3];   // the context tag each worker saw (-1: no task ran)
};

// Cases print by their names in test output.
void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

const PoolCase kPoolCases[] = {
    {"WaitingPostReturnsTheFirstFailureInWorkerOrder", gx::WORKER_RUN_TASK, scripted_task, true,
     Contexts::Shared, kA, 0, {kSharedTag, kSharedTag, kSharedTag}},
    {"PostWithoutWaitReturnsAtOnceAndCollectGivesTheFirstFailure", gx::WORKER_RUN_TASK,
     scripted_task, false, Contexts::Shared, 0, kA, {kSharedTag, kSharedTag, kSharedTag}},
    {"PerWorkerContextsGiveWorkerIItsElement", gx::WORKER_RUN_TASK, scripted_task, true,
     Contexts::PerWorker, kA, 0, {0, 1, 2}},
    {"SharedContextGoesToAllEvenWithAnArray", gx::WORKER_RUN_TASK, scripted_task, true,
     Contexts::Both, kA, 0, {kSharedTag, kSharedTag, kSharedTag}},
    {"UnknownCommandIsAnswered", 7, scripted_task, true, Contexts::Shared, gx::ST_WORKER_BAD_COMMAND, 0,
     {-1, -1, -1}},
    {"RunWithoutATaskIsAnswered", gx::WORKER_RUN_TASK, nullptr, true, Contexts::Shared,
     gx::ST_WORKER_NO_TASK, 0, {-1, -1, -1}},
};

class PoolTest : public workers_test::HostTest, public ::testing::WithParamInterface<PoolCase> {
 protected:
  CpuCount cpus_{4};
};

TEST_P(PoolTest, Case) {
  const PoolCase& c = GetParam();
  TestInstance instance(3);
  ASSERT_EQ(gx::start_workers(instance.get()), GX_OK);
  ASSERT_EQ(instance->worker_count, 3);

  Script script;
  Probe shared{&script, kSharedTag};
  Probe own[3] = {{&script, 0}, {&script, 1}, {&script, 2}};
  void* per_worker[3] = {&own[0], &own[1], &own[2]};
  void* shared_context = c.contexts == Contexts::PerWorker ? nullptr : &shared;
  void** worker_contexts = c.contexts == Contexts::Shared ? nullptr : per_worker;

  EXPECT_EQ(gx::post_worker_task(instance.get(), c.command, c.task, c.wait ? 1 : 0,
                                 shared_context, worker_contexts),
            c.from_post);
  if (!c.wait) {
    EXPECT_EQ(gx::wait_workers(instance.get(), 1, 0), c.from_collect);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(script.seen_tag[i], c.tags[i]) << "worker " << i;
    EXPECT_EQ(instance.worker(i).command, c.command) << "worker " << i;
  }
  // The workers take the next task as usual.
  EXPECT_EQ(gx::post_worker_task(instance.get(), gx::WORKER_RUN_TASK, empty_task, 1, nullptr,
                                 nullptr),
            GX_OK);
}

INSTANTIATE_TEST_SUITE_P(WorkerPool, PoolTest, ::testing::ValuesIn(kPoolCases),
                         [](const auto& info) { return std::string(info.param.name); });

class WorkerPool : public workers_test::HostTest {
 protected:
  CpuCount cpus_{4};
};

TEST_F(WorkerPool, StartFillsEveryRecord) {
  TestInstance instance(4);
  ASSERT_EQ(gx::start_workers(instance.get()), GX_OK);
  ASSERT_EQ(instance->worker_count, 4);
  for (int i = 0; i < 4; ++i) {
    const WorkerRecord& w = instance.worker(i);
    EXPECT_EQ(w.index, i);
    EXPECT_EQ(w.instance, instance.get());
    EXPECT_EQ(w.exited, 0);
    EXPECT_EQ(instance->done_events[i], w.done);
    EXPECT_NE(w.block_pool, nullptr);
    EXPECT_NE(w.work_pool, nullptr);
    EXPECT_NE(w.jump_buffer, nullptr);
    EXPECT_NE(w.abort_handle, nullptr);
    EXPECT_NE(w.thread, nullptr);
  }
}

TEST_F(WorkerPool, WaitForOneWorkerGivesThatWorkersStatus) {
  TestInstance instance(3);
  ASSERT_EQ(gx::start_workers(instance.get()), GX_OK);
  Script script;
  Probe shared{&script, kSharedTag};
  ASSERT_EQ(gx::post_worker_task(instance.get(), gx::WORKER_RUN_TASK, status_task, 0, &shared,
                                 nullptr),
            GX_OK);
  // Collected last to first: each worker's own status, not the first failure.
  EXPECT_EQ(gx::wait_workers(instance.get(), 0, 2), kB);
  EXPECT_EQ(gx::wait_workers(instance.get(), 0, 1), kA);
  EXPECT_EQ(gx::wait_workers(instance.get(), 0, 0), 0u);
  EXPECT_EQ(gx::wait_workers(instance.get(), 0, 3), GX_NULL_ARGUMENT);
  EXPECT_EQ(gx::wait_workers(instance.get(), 0, -1), GX_NULL_ARGUMENT);
}

TEST_F(WorkerPool, WorkerCountRule) {
  struct Case {
    std::int64_t cpus;  // 0: the option is absent
    std::int32_t requested;
    std::int32_t expected;
  };
  const Case cases[] = {
      {4, 0, 4},  {4, 1, 1},  {4, 8, 8},  {4, 9, 9},   {4, -1, 4},
      {4, 4096, 4096},  {4, 4097, 4},
      {0, 0, 1},  {0, 2, 2},  {0, 3, 3},
      {-5, 0, 1},  // a processor count below 1 counts as 1
  };
  for (const Case& c : cases) {
    if (c.cpus == 0) {
      host::option_remove("host.cpucount");
    } else {
      host::option_set_int("host.cpucount", c.cpus);
    }
    EXPECT_EQ(gx::worker_count_for(c.requested), c.expected)
        << "processors " << c.cpus << ", requested " << c.requested;
  }
}

// Results of a barrier task do not depend on the worker count: a failure at
// the barrier fails that task only; the next task starts with a clean barrier.
struct BarrierTaskContext {
  gx::Springsem* barrier;
  GxStatus worker0_status;
};

GxStatus meeting_task(WorkerRecord* worker, void* context) {
  auto* c = static_cast<BarrierTaskContext*>(context);
  GxStatus status = worker->index == 0 ? c->worker0_status : 0;
  gx::springsem_arrive(c->barrier, nullptr, 1, &status);
  return status;
}

TEST_F(WorkerPool, BarrierTaskAfterAFailedOneSucceedsForEveryWorkerCount) {
  for (std::int32_t n : {1, 2, 4}) {
    SCOPED_TRACE("workers " + std::to_string(n));
    TestInstance instance(n);
    ASSERT_EQ(gx::start_workers(instance.get()), GX_OK);
    BarrierTaskContext context{gx::springsem_create(instance.pool(), n), kA};
    ASSERT_NE(context.barrier, nullptr);
    EXPECT_EQ(gx::post_barrier_task(instance.get(), context.barrier, meeting_task, &context), kA);
    context.worker0_status = 0;
    EXPECT_EQ(gx::post_barrier_task(instance.get(), context.barrier, meeting_task, &context), 0u);
    gx::springsem_destroy(&context.barrier);
  }
}

TEST_F(WorkerPool, StopJoinsEveryThreadAndReleasesEverything) {
  const host::LiveCounts before = host::live_counts();
  {
    TestInstance instance(4);
    ASSERT_EQ(gx::start_workers(instance.get()), GX_OK);
    const host::LiveCounts running = host::live_counts();
    EXPECT_EQ(running.threads - before.threads, 4);
    EXPECT_EQ(running.events - before.events, 16);
    EXPECT_EQ(running.pools - before.pools, 1 + 8);
    ASSERT_EQ(gx::post_worker_task(instance.get(), gx::WORKER_RUN_TASK, empty_task, 1, nullptr,
                                   nullptr),
              GX_OK);
    EXPECT_EQ(gx::stop_workers(instance.get()), GX_OK);
    const host::LiveCounts stopped = host::live_counts();
    EXPECT_EQ(stopped.threads, before.threads);
    EXPECT_EQ(stopped.events, before.events);
    EXPECT_EQ(stopped.pools, before.pools + 1);  // the instance pool only
    for (int i = 0; i < 4; ++i) {
      const WorkerRecord& w = instance.worker(i);
      EXPECT_EQ(w.exited, 1);
      EXPECT_EQ(w.thread, nullptr);
      EXPECT_EQ(w.done, nullptr);
      EXPECT_EQ(w.block_pool, nullptr);
      EXPECT_EQ(instance->done_events[i], nullptr);
    }
    EXPECT_EQ(gx::stop_workers(instance.get()), GX_OK);  // a second stop finds nothing to do
  }
  const host::LiveCounts after = host::live_counts();
  EXPECT_TRUE(same_counts(before, after))
      << "before " << describe(before) << ", after " << describe(after);
}

// A start that cannot make something, whatever it is and whichever worker it
// belongs to, fails with GX_OUT_OF_MEMORY, stops the workers already started
// and leaves nothing behind. A worker makes its own two pools and jump point
// and reports its setup before it takes commands, so a worker's failed pool
// cannot leave a poster waiting for it.
TEST_F(WorkerPool, FailedStartStopsTheOthersAndLeaksNothing) {
  struct Case {
    const char* what;
    host::FaultPoint* point;
    std::int64_t calls;  // such calls of a start of three workers
  };
  host::Faults& faults = host::faults();
  const Case cases[] = {
      {"worker pool", &faults.pool_create, 6},
      {"block (arrays, then jump points)", &faults.alloc, 5},
      {"event", &faults.event_create, 12},
      {"thread", &faults.thread_create, 3},
  };
  for (const Case& c : cases) {
    for (std::int64_t nth = 1; nth <= c.calls; ++nth) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(nth));
      const host::LiveCounts before = host::live_counts();
      {
        TestInstance instance(3);
        const host::LiveCounts with_instance = host::live_counts();
        c.point->arm(nth);
        EXPECT_EQ(gx::start_workers(instance.get()), GX_OUT_OF_MEMORY);
        EXPECT_EQ(c.point->calls(), nth) << "the fault was not reached";
        host::reset_faults();
        EXPECT_EQ(instance->workers, nullptr);
        EXPECT_EQ(instance->done_events, nullptr);
        EXPECT_EQ(instance->worker_count, 0);
        const host::LiveCounts after_start = host::live_counts();
        EXPECT_TRUE(same_counts(with_instance, after_start))
            << "before " << describe(with_instance) << ", after " << describe(after_start);
        // Nothing is stuck: the instance can start its workers afterwards.
        ASSERT_EQ(gx::start_workers(instance.get()), GX_OK);
        EXPECT_EQ(gx::post_worker_task(instance.get(), gx::WORKER_RUN_TASK, empty_task, 1,
                                       nullptr, nullptr),
                  GX_OK);
      }
      EXPECT_TRUE(same_counts(before, host::live_counts()));
    }
  }
}

}  // namespace
