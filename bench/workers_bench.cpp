// Hand-off of an empty task to the workers and back, and a plain barrier
// meeting, each against a plain standard-library counterpart with the same
// number of threads.
#include <benchmark/benchmark.h>

#include <barrier>
#include <condition_variable>
#include <functional>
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

// Meetings: each round runs kMeetingsPerRound plain meetings on every thread;
// the time per meeting is the time per item.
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

void BM_SpringsemMeeting(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workers workers(n);
  MeetingRound round{gx::springsem_create(workers.pool(), n)};
  if (!workers.ok() || round.barrier == nullptr) {
    state.SkipWithError("the workers or the barrier could not be made");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        gx::post_barrier_task(workers.get(), round.barrier, meeting_task, &round));
  }
  state.SetItemsProcessed(state.iterations() * kMeetingsPerRound);
  gx::springsem_destroy(&round.barrier);
}
BENCHMARK(BM_SpringsemMeeting)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

void BM_StdBarrierMeeting(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::barrier<> barrier(n);
  PlainPool pool(n, [&](int) {
    for (int i = 0; i < kMeetingsPerRound; ++i) {
      barrier.arrive_and_wait();
    }
  });
  for (auto _ : state) {
    pool.run();
  }
  state.SetItemsProcessed(state.iterations() * kMeetingsPerRound);
}
BENCHMARK(BM_StdBarrierMeeting)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
