// Many meetings in a row at one barrier, with random delays before every
// arrival. Plain meetings alternate with meetings whose serial part bumps a
// plain counter; every worker writes down the count it sees after each
// meeting. Run by CI under ThreadSanitizer as well.
//
// On a crowded machine a meeting waits for a worker that is off its
// processor (a time slice, some milliseconds): the workers then stop after
// kMinCycles once kStressSeconds have passed, which a quiet machine never
// reaches before kCycles. The count of cycles changes; what each worker
// must see does not.
#include <chrono>
#include <thread>

#include "frame/springsem.h"
#include "support.h"

namespace {

using gx::WorkerRecord;
using workers_test::CpuCount;
using workers_test::TestInstance;

constexpr int kCycles = 120000;  // about a minute for all three under ThreadSanitizer
constexpr int kMinCycles = 400;
constexpr double kStressSeconds = 2.0;

// A little random delay: a spin of up to a few hundred steps, now and then a
// yield of the processor.
class Jitter {
 public:
  explicit Jitter(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  void operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    if ((state_ & 7u) == 0) {
      std::this_thread::yield();
      return;
    }
    const unsigned spins = static_cast<unsigned>((state_ >> 8) & 511u);
    for (unsigned i = 0; i < spins; ++i) {
      sink_ = sink_ + i;
    }
  }

 private:
  std::uint64_t state_;
  volatile unsigned sink_ = 0;  // keeps the spin from being optimised away
};

struct Stress {
  gx::Springsem* barrier = nullptr;
  long counter = 0;  // plain on purpose: only serial parts write it
  // Set by a serial part once time is up; read by every worker after that
  // meeting, so that all stop after the same cycle.
  bool stop = false;
  std::chrono::steady_clock::time_point until;
  std::vector<std::vector<long>> seen;
  std::vector<int> cycles;  // per worker, the cycles it went through
};

GxStatus stress_task(WorkerRecord* worker, void* context) {
  auto* s = static_cast<Stress*>(context);
  auto& seen = s->seen[static_cast<std::size_t>(worker->index)];
  Jitter jitter(static_cast<std::uint64_t>(worker->index) + 1);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    jitter();
    GxStatus status = GX_OK;
    if (cycle % 2 == 0) {
      gx::springsem_arrive(s->barrier, nullptr, 1, &status);
    } else {
      std::uint8_t last = 0;
      gx::springsem_arrive(s->barrier, &last, 0, &status);
      if (last != 0) {
        ++s->counter;
        s->stop = cycle + 1 >= kMinCycles && std::chrono::steady_clock::now() >= s->until;
        jitter();
        gx::springsem_arrive(s->barrier, nullptr, 1, &status);
      }
    }
    if (status != GX_OK) {
      return status;
    }
    seen[static_cast<std::size_t>(cycle)] = s->counter;
    s->cycles[static_cast<std::size_t>(worker->index)] = cycle + 1;
    if (cycle % 2 == 1 && s->stop) break;
  }
  return GX_OK;
}

class BarrierStress : public workers_test::HostTest,
                      public ::testing::WithParamInterface<std::int32_t> {
 protected:
  CpuCount cpus_{4};
};

TEST_P(BarrierStress, EveryWorkerSeesTheCountOfItsOwnCycle) {
  const std::int32_t n = GetParam();
  TestInstance instance(n);
  ASSERT_EQ(gx::start_workers(instance.get()), GX_OK);
  ASSERT_EQ(instance->worker_count, n);
  Stress stress;
  stress.barrier = gx::springsem_create(instance.pool(), n);
  ASSERT_NE(stress.barrier, nullptr);
  stress.seen.assign(static_cast<std::size_t>(n), std::vector<long>(kCycles, -1));
  stress.cycles.assign(static_cast<std::size_t>(n), 0);
  stress.until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(kStressSeconds));

  EXPECT_EQ(gx::post_barrier_task(instance.get(), stress.barrier, stress_task, &stress), GX_OK);

  const int cycles = stress.cycles[0];
  EXPECT_GE(cycles, kMinCycles);
  EXPECT_EQ(cycles % 2, 0);
  EXPECT_EQ(stress.counter, cycles / 2);
  for (std::int32_t w = 0; w < n; ++w) {
    EXPECT_EQ(stress.cycles[static_cast<std::size_t>(w)], cycles) << "worker " << w;
    int wrong = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      // After meeting c the serial parts of meetings 1, 3, ..., c have run.
      const long expected = (cycle + 1) / 2;
      const long got = stress.seen[static_cast<std::size_t>(w)][static_cast<std::size_t>(cycle)];
      if (got != expected && wrong++ < 5) {
        ADD_FAILURE() << "worker " << w << " saw " << got << " after meeting " << cycle
                      << ", expected " << expected;
      }
    }
    EXPECT_EQ(wrong, 0) << "worker " << w;
  }
  EXPECT_EQ(stress.barrier->count.load(), 0);
  gx::springsem_destroy(&stress.barrier);
}

INSTANTIATE_TEST_SUITE_P(Workers, BarrierStress, ::testing::Values(2, 3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

}  // namespace
