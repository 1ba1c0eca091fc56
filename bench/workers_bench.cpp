// Hand-off of an empty task to the workers and back, and a plain barrier
// meeting, each against a plain standard-library counterpart with the same
// number of threads; the meeting also against the barrier blocking at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/springsem.h"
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

void BM_PlainPoolHandOff(benchmark::State& state) {
  PlainPool pool(static_cast<int>(state.range(0)), [](int) {});
  for (auto _ : state) {
    pool.run();
  }
}
BENCHMARK(BM_PlainPoolHandOff)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// Meetings: one batch is one task of kMeetingsPerRound plain meetings on
// every thread. The springsem barrier, std::barrier and a springsem barrier
// whose waiters block at once are timed in alternating batches and the
// fastest batch of each is kept, so that the ratios hold on a shared, busy
// machine. Counters: nanoseconds per meeting of each, and the springsem's
// time over std::barrier's (target at most 2) and over blocking at once
// (more threads than cores: at most 1).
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

void BM_Meeting(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int n = static_cast<int>(state.range(0));
  Workers workers(n);
  MeetingRound spinning{gx::springsem_create(workers.pool(), n)};
  MeetingRound blocking{gx::springsem_create(workers.pool(), n)};
  if (!workers.ok() || spinning.barrier == nullptr || blocking.barrier == nullptr) {
    state.SkipWithError("the workers or the barriers could not be made");
    return;
  }
  blocking.barrier->spin_ceiling = 0;
  blocking.barrier->spin_budget = 0;
  std::barrier<> barrier(n);
  PlainPool pool(n, [&](int) {
    for (int i = 0; i < kMeetingsPerRound; ++i) {
      barrier.arrive_and_wait();
    }
  });
  auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count() / kMeetingsPerRound;
  };
  double best_spinning = std::numeric_limits<double>::infinity();
  double best_std = best_spinning;
  double best_blocking = best_spinning;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    gx::post_barrier_task(workers.get(), spinning.barrier, meeting_task, &spinning);
    const auto t1 = Clock::now();
    pool.run();
    const auto t2 = Clock::now();
    gx::post_barrier_task(workers.get(), blocking.barrier, meeting_task, &blocking);
    const auto t3 = Clock::now();
    best_spinning = std::min(best_spinning, seconds(t0, t1));
    best_std = std::min(best_std, seconds(t1, t2));
    best_blocking = std::min(best_blocking, seconds(t2, t3));
  }
  state.counters["springsem_ns"] = best_spinning;
  state.counters["std_barrier_ns"] = best_std;
  state.counters["blocking_ns"] = best_blocking;
  state.counters["over_std"] = best_spinning / best_std;
  state.counters["over_blocking"] = best_spinning / best_blocking;
  gx::springsem_destroy(&spinning.barrier);
  gx::springsem_destroy(&blocking.barrier);
}
BENCHMARK(BM_Meeting)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->MinTime(2.0)->UseRealTime();

}  // namespace
