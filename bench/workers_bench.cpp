// Hand-off of an empty task to the workers and back, and a plain barrier
// meeting, each against a plain standard-library counterpart with the same
// number of threads; the meeting also against the barrier blocking at once;
// the mean cost of a look for the stop per step of serial work.
#include <benchmark/benchmark.h>

#include <barrier>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/paired_timing.h"
#include "frame/springsem.h"
#include "frame/stop_watch.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "host/host.h"

namespace {

constexpr int kMeetingsPerRound = 1000;

// An instance record with started workers, in a pool of its own.
class Workers {
 public:
  explicit Workers(int n) {
    gx::set_kernel(host::services());
    host::option_set_int("host.cpucount", n);
    const PoolAttributes attributes{POOL_FLAGS_OWNED_TREE, 0, {}};
    pool_ = host::services()->create_pool(&attributes, nullptr, "bench instance pool");
    instance_ =
        static_cast<EngineInstance*>(pool_->alloc(pool_, sizeof(EngineInstance), ALLOC_ZERO));
    instance_->pool = pool_;
    instance_->params.requested_workers = n;
    ok_ = gx::start_workers(instance_) == GX_OK;
  }
  ~Workers() {
    gx::stop_workers(instance_);
    pool_->destroy(pool_);
  }
  bool ok() const { return ok_; }
  EngineInstance* get() { return instance_; }
  MemoryPool* pool() { return pool_; }

 private:
  MemoryPool* pool_ = nullptr;
  EngineInstance* instance_ = nullptr;
  bool ok_ = false;
};

// The plain counterpart: n threads that wait on one condition variable for a
// new round, run the job, and tell the poster when the last one is done.
class PlainPool {
 public:
  PlainPool(int n, std::function<void(int)> job) : job_(std::move(job)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] { loop(i); });
    }
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
      t.join();
    }
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = static_cast<int>(threads_.size());
    ++round_;
    wake_.notify_all();
    done_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void loop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) {
          return;
        }
        seen = round_;
      }
      job_(index);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) {
        done_.notify_one();
      }
    }
  }

  std::function<void(int)> job_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t round_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

GxStatus empty_task(gx::WorkerRecord*, void*) { return GX_OK; }

void BM_WorkerPoolHandOff(benchmark::State& state) {
  Workers workers(static_cast<int>(state.range(0)));
  if (!workers.ok()) {
    state.SkipWithError("the workers could not be started");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(gx::post_worker_task(workers.get(), gx::WORKER_RUN_TASK, empty_task,
                                                  1, nullptr, nullptr));
  }
}
BENCHMARK(BM_WorkerPoolHandOff)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// A look for the stop at every step of serial work on the calling thread:
// its mean cost per step, with the hand-off of a task that waits in the
// kernel once every few milliseconds. Against the empty hand-off above (the
// cost of one look that asks).
void BM_StopLookPerStep(benchmark::State& state) {
  Workers workers(static_cast<int>(state.range(0)));
  if (!workers.ok()) {
    state.SkipWithError("the workers could not be started");
    return;
  }
  gx::StopWatch stop(workers.get(), gx::StopPhase::Pruning);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stop.look());
  }
}
BENCHMARK(BM_StopLookPerStep)->Arg(2)->Arg(4)->Arg(8)->MinTime(2.0)->UseRealTime();

void BM_PlainPoolHandOff(benchmark::State& state) {
  PlainPool pool(static_cast<int>(state.range(0)), [](int) {});
  for (auto _ : state) {
    pool.run();
  }
}
BENCHMARK(BM_PlainPoolHandOff)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// Meetings: one call is one task of kMeetingsPerRound plain meetings on
// every thread. The springsem barrier (kernel) is timed in alternating
// batches against std::barrier, and against itself with waiters that block
// at once (limits); the fastest batch of each is kept, so that the ratios
// hold on a shared, busy machine. Counters: nanoseconds per meeting of each,
// and time_ratio, the springsem's time over the limit's (target at most 2
// against std::barrier; at most 1 against blocking with more threads than
// cores).
struct MeetingRound {
  gx::Springsem* barrier;
};

GxStatus meeting_task(gx::WorkerRecord*, void* context) {
  auto* round = static_cast<MeetingRound*>(context);
  GxStatus status = GX_OK;
  for (int i = 0; i < kMeetingsPerRound; ++i) {
    gx::springsem_arrive(round->barrier, nullptr, 1, &status);
  }
  return status;
}

// n workers and a barrier for them; `blocking` makes its waiters block at once.
class Meetings {
 public:
  Meetings(int n, bool blocking) : workers_(n), round_{gx::springsem_create(workers_.pool(), n)} {
    if (round_.barrier != nullptr && blocking) {
      round_.barrier->spin_ceiling = 0;
      round_.barrier->spin_budget = 0;
    }
  }
  ~Meetings() { gx::springsem_destroy(&round_.barrier); }
  bool ok() const { return workers_.ok() && round_.barrier != nullptr; }
  void run() { gx::post_barrier_task(workers_.get(), round_.barrier, meeting_task, &round_); }

 private:
  Workers workers_;
  MeetingRound round_;
};

void per_meeting(benchmark::State& state) {
  state.counters["springsem_ns_per_meeting"] = state.counters["kernel_ns"] / kMeetingsPerRound;
  state.counters["limit_ns_per_meeting"] = state.counters["limit_ns"] / kMeetingsPerRound;
}

void BM_MeetingAgainstStdBarrier(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Meetings meetings(n, false);
  if (!meetings.ok()) {
    state.SkipWithError("the workers or the barrier could not be made");
    return;
  }
  std::barrier<> barrier(n);
  PlainPool pool(n, [&](int) {
    for (int i = 0; i < kMeetingsPerRound; ++i) {
      barrier.arrive_and_wait();
    }
  });
  gx::bench::paired(state, 1, [&] { meetings.run(); }, [&] { pool.run(); });
  per_meeting(state);
}
BENCHMARK(BM_MeetingAgainstStdBarrier)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->MinTime(2.0)->UseRealTime();

void BM_MeetingAgainstBlocking(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Meetings spinning(n, false);
  Meetings blocking(n, true);
  if (!spinning.ok() || !blocking.ok()) {
    state.SkipWithError("the workers or the barriers could not be made");
    return;
  }
  gx::bench::paired(state, 1, [&] { spinning.run(); }, [&] { blocking.run(); });
  per_meeting(state);
}
BENCHMARK(BM_MeetingAgainstBlocking)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->MinTime(2.0)->UseRealTime();

}  // namespace
